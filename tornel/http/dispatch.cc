/*
 * Turns a parsed request into an answer. handle() cuts off the query, decodes the URI, maps it to
 * a path under the document root or an alias directory, then tries the possible answers in a fixed
 * order and returns at the first that fits. The steps share their results through the Connection:
 * uri, query, file_stat and, for a plain file, rfd. The order matters: authorization comes before
 * any handler, script or file is reached, and file_stat must be filled before the directory and
 * date checks read it.
 */
#include "tornel/http/dispatch.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tornel/auth/digest.h"
#include "tornel/cgi/cgi_process.h"
#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/date.h"
#include "tornel/http/dir_listing.h"
#include "tornel/http/reply.h"
#include "tornel/http/static_file.h"
#include "tornel/http/text.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

AliasEntry* aliases = nullptr;

// Keeps one dot of each run of dots: "/a/../b" becomes "/a/./b". The result is never longer than
// the input, so it fits back in place.
void remove_double_dots(char* path) {
  char work[kPathSize];
  size_t out = 0;
  for (const char* p = path; *p != '\0' && out + 1 < sizeof work; ++p) {
    work[out++] = *p;
    if (*p == '.')
      while (p[1] == '.') ++p;
  }
  work[out] = '\0';
  memcpy(path, work, out + 1);
}

AliasEntry* find_alias(const char* uri) {
  for (AliasEntry* a = aliases; a; a = a->next)
    if (strncmp(a->prefix, uri, strlen(a->prefix)) == 0) return a;
  return nullptr;
}

extern "C" void tornel_addalias(const char* prefix, const char* dir) {
  HeapText p(strdup(prefix)), d(strdup(dir));
  auto* a = static_cast<AliasEntry*>(std::calloc(1, sizeof(AliasEntry)));
  // The three allocations are checked together. Until release(), the HeapText holders still own
  // the copies, so a failure frees them on return and leaves the list unchanged.
  if (!p || !d || !a) {
    std::free(a);
    return;
  }
  // Aliases live as long as the program.
  a->prefix = p.release();
  a->dir = d.release();
  // Added at the head, so when two prefixes both match a URI, find_alias meets the later one
  // first.
  a->next = aliases;
  aliases = a;
}

void convert_slashes(const char* src, char* dst, size_t size) { copy_string(dst, src, size); }

int open_path(const char* path, int flags, int mode) {
  char native[kPathSize];
  convert_slashes(path, native, sizeof native);
  return tornel::platform::open_file(native, flags, mode);
}

int stat_path(const char* path, FileStat* st) {
  char native[kPathSize];
  convert_slashes(path, native, sizeof native);
  size_t len = strlen(native);
  // "/var/www/" is looked up as "/var/www"; the length test keeps "/" itself from becoming empty.
  if (len > 1 && native[len - 1] == '/') native[len - 1] = '\0';
  tornel::platform::FileInfo info;
  if (tornel::platform::stat_file(native, &info) != 0) return -1;
  st->is_dir = info.is_dir;
  st->size = info.size;
  st->mtime = info.mtime;
  return 0;
}

int is_cgi(const char* path) {
  const char* ext = opt_text(kCgiExtention);
  if (!ext) return 0;
  size_t n = strlen(ext), len = strlen(path);
  // The strict comparison asks for at least one character before the extension: with ".cgi",
  // "a.cgi" matches and ".cgi" alone does not.
  return len > n && ncasecmp(path + len - n, ext, n) == 0 ? 1 : 0;
}

int find_index_file(Connection* c, char* path, size_t size) {
  const char* list = opt_text(kIndexFiles);
  if (!list) return -1;
  while (*list != '\0') {
    size_t len = strcspn(list, ",");
    char name[kPathSize];
    // The size len + 1 ends the copy at the comma: from "a.html,b.html" the first round takes 6
    // characters and the NUL.
    copy_string(name, list, len + 1 < sizeof name ? len + 1 : sizeof name);
    char candidate[kPathSize];
    Snprintf(candidate, sizeof candidate, "%s%s", path, name);
    FileStat st;
    if (stat_path(candidate, &st) == 0) {
      // Path, URI and status change together, and only on a hit, so after -1 the caller still has
      // the directory it asked about.
      copy_string(path, candidate, size);
      size_t ulen = strlen(c->uri);
      copy_string(c->uri + ulen, name, sizeof c->uri - ulen);
      c->file_stat = st;
      return 0;
    }
    list += len;
    if (*list == ',') ++list;
  }
  return -1;
}

// Header lines carry text from the request: a decoded CR or LF there would
// let a client write headers of its own. Control bytes are percent-encoded.
static void copy_header_safe(char* dst, const char* src, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (; *src != '\0' && o + 1 < size; ++src) {
    unsigned char ch = static_cast<unsigned char>(*src);
    if (ch < 0x20 || ch == 0x7f) {
      // An escape needs three characters and the final NUL. Stopping here when they don't fit
      // means the text never ends in half an escape. A line feed comes out as "%0A".
      if (o + 4 > size) break;
      dst[o++] = '%';
      dst[o++] = kHex[ch >> 4];
      dst[o++] = kHex[ch & 15];
    } else {
      dst[o++] = static_cast<char>(ch);
    }
  }
  dst[o] = '\0';
}

// Whether ".htpasswd" appears anywhere in the path, in any case: such a
// file is never served, wherever it sits.
static bool contains_passwords_name(const char* path) {
  static const char kName[] = ".htpasswd";
  for (const char* p = strchr(path, '.'); p; p = strchr(p + 1, '.'))
    if (ncasecmp(p, kName, sizeof kName - 1) == 0) return true;
  return false;
}

void handle(Connection* c) {
  logmsg(kDebugLevel, "%s: [%s], uri [%s]", "handle", c->remote.buf, c->uri);

  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives the query "x=1" and the path "/a?b".
  if (char* q = strchr(c->uri, '?')) {
    *q = '\0';
    c->query.reset(strdup(q + 1));
  }
  url_decode(c->uri, c->uri);

  const char* root = opt_text(kDocumentRoot);
  char path[kPathSize];
  TextOut(path, sizeof path).add(root).add(c->uri);
  // Only the part from the request is rewritten, so dots in the configured root survive. The clamp
  // keeps the offset inside the buffer when the root alone would fill it.
  size_t root_len = strlen(root) < sizeof path - 1 ? strlen(root) : sizeof path - 1;
  remove_double_dots(path + root_len);

  if (AliasEntry* a = find_alias(c->uri)) {
    TextOut(path, sizeof path).add(a->dir).add(c->uri + strlen(a->prefix));
    size_t dir_len = strlen(a->dir) < sizeof path - 1 ? strlen(a->dir) : sizeof path - 1;
    remove_double_dots(path + dir_len);
  }

  if (check_authorization(c, path) != 1) {
    send_authorization_request(c);
    return;
  }

  if (RegisteredUrl* u = find_user_url(c->uri)) {
    c->user_url = u;
    c->io_handler = call_user_url;
    return;
  }

  // Tested before the file's status is read, so the answer is the same whether or not such a file
  // exists.
  if (contains_passwords_name(path)) {
    senderr(c, 403, "Forbidden", "", "Permission Denied");
    return;
  }

  if (stat_path(path, &c->file_stat) != 0) {
    senderr(c, 404, "Not Found", "", "Not Found");
    return;
  }

  size_t len = strlen(path);
  // Past this redirect a directory path ends in '/', which find_index_file relies on when it
  // appends a name directly.
  if (c->file_stat.is_dir && (len == 0 || path[len - 1] != '/')) {
    char safe_uri[kHeaderLineSize];
    copy_header_safe(safe_uri, c->uri, sizeof safe_uri);
    char line[kHeaderLineSize];
    Snprintf(line, sizeof line, "Location: %s/", safe_uri);
    senderr(c, 301, "Moved Permanently", line, "Moved, %s", line);
    return;
  }

  // A hit replaces path and file_stat, so the checks below then judge the index file instead of
  // the directory.
  if (c->file_stat.is_dir && find_index_file(c, path, sizeof path - 1) == -1 &&
      opt_int(kListDirectories) == 0) {
    senderr(c, 403, "Forbidden", "", "Directory Listing Denied");
    return;
  }

  if (c->file_stat.is_dir && opt_int(kListDirectories) != 0) {
    c->dir_path.reset(strdup(path));
    if (!c->dir_path)
      senderr(c, 500, "Error", "", "strdup");
    else
      get_dir(c);
    return;
  }

  // Reached with listings off when the index name found is itself a directory: the search
  // succeeded, but is_dir is still set.
  if (c->file_stat.is_dir) {
    logmsg(kWarningLevel, "handle: %s: Denied", path);
    senderr(c, 403, "Forbidden", "", "Directory listing denied");
    return;
  }

  if (is_cgi(path)) {
    run_cgi(c, path);
    return;
  }

  // A file cannot take a request body. Refusing the method tells the client
  // its data went nowhere, where sending the file would pass for having
  // accepted it (RFC 9110, 15.5.6; the Allow line is required there).
  if (c->method == 1) {
    senderr(c, 405, "Method Not Allowed", "Allow: GET, HEAD", "Method Not Allowed");
    return;
  }

  // Zero means there is no date to compare. Equal times count as unchanged: 1000 against 1000
  // gives 304, while a file modified at 1001 is sent.
  if (c->ims_time != 0 && c->ims_time >= c->file_stat.mtime) {
    char a[64], b[64];
    logmsg(kDebugLevel, "handle: %s: %lu > %lu (%s>%s) (Not Modified)", path,
           static_cast<unsigned long>(c->ims_time), static_cast<unsigned long>(c->file_stat.mtime),
           format_log_time(c->ims_time, a, sizeof a), format_log_time(c->file_stat.mtime, b, sizeof b));
    senderr(c, 304, "Not Modified", "", "%s", "");
    return;
  }

  c->rfd = open_path(path, tornel::platform::kOpenReadOnly, 0644);
  if (c->rfd == -1) {
    // The reply goes out before the connection ends: the end rule closes it
    // once `local` has been sent.
    senderr(c, 500, "Error", "", "Internal Error");
    return;
  }
  get_file(c);
}
