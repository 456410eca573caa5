#include "tornel/route/router.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tornel/auth/digest.h"
#include "tornel/cgi/cgi_process.h"
#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/embed/request_view.h"
#include "tornel/embed/url_call.h"
#include "tornel/embed/websocket.h"
#include "tornel/files/dir_listing.h"
#include "tornel/files/static_file.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/path.h"
#include "tornel/http/reply.h"
#include "tornel/route/routes.h"
#include "tornel/tornel.h"

namespace tornel {

AliasEntry* find_alias(const Server& s, const char* uri) {
  // Every request asks, and most match no alias at their first bytes: the
  // comparison stops at the first byte that differs, without measuring the
  // prefix first.
  for (AliasEntry* a = s.aliases.get(); a; a = a->next) {
    const char* p = a->prefix;
    const char* u = uri;
    while (*p != '\0' && *p == *u) ++p, ++u;
    if (*p == '\0') return a;
  }
  return nullptr;
}

namespace {

void free_aliases(AliasEntry* a) {
  while (a) {
    AliasEntry* next = a->next;
    std::free(a->prefix);
    std::free(a->dir);
    std::free(a);
    a = next;
  }
}

}  // namespace

int add_alias(Server& s, const char* prefix, const char* dir) {
  if (!prefix || !dir) return -1;
  HeapText p(strdup(prefix)), d(strdup(dir));
  auto* a = static_cast<AliasEntry*>(std::calloc(1, sizeof(AliasEntry)));
  if (!p || !d || !a) {
    std::free(a);
    return -1;
  }
  // Aliases live as long as their server.
  a->prefix = p.release();
  a->dir = d.release();
  a->next = s.aliases.get();
  s.aliases.replace_head(a, free_aliases);
  return 0;
}

extern "C" void tornel_addalias(const char* prefix, const char* dir) { add_alias(the_default_server(), prefix, dir); }

bool alias_path(const AliasEntry* a, const char* uri, char* path, size_t size) {
  const char* rest = uri + strlen(a->prefix);
  size_t prefix_len = strlen(a->prefix), dir_len = strlen(a->dir);
  // "/static/" to "www/static" must give "www/static/a.txt", not
  // "www/statica.txt".
  bool joint = prefix_len > 0 && a->prefix[prefix_len - 1] == '/' && dir_len > 0 && a->dir[dir_len - 1] != '/' &&
               rest[0] != '/';
  TextOut out(path, size);
  out.add(a->dir);
  if (joint) out.add("/");
  size_t from = out.length();
  out.add(rest);
  remove_double_dots(path + from);
  return dir_len + (joint ? 1 : 0) + strlen(rest) < size;
}

int is_cgi(const Connection* c, const char* path) {
  const char* ext = opt_text(c, kCgiExtention);
  if (!ext) return 0;
  size_t n = strlen(ext), len = strlen(path);
  return len > n && same_folded(path + len - n, ext, n) ? 1 : 0;
}

int find_index_file(Connection* c, char* path, size_t size) {
  const char* list = opt_text(c, kIndexFiles);
  if (!list) return -1;
  while (*list != '\0') {
    size_t len = strcspn(list, ",");
    char name[kPathSize];
    copy_string(name, list, len + 1 < sizeof name ? len + 1 : sizeof name);
    char candidate[kPathSize];
    Snprintf(log_target(c), candidate, sizeof candidate, "%s%s", path, name);
    FileStat st;
    // A candidate cut to fit would be some other file.
    bool fits = strlen(path) + strlen(name) < sizeof candidate;
    if (fits && stat_path(files_of(c), candidate, &st) == 0) {
      copy_string(path, candidate, size);
      // The URI names the index file too (a script's SCRIPT_NAME, the MIME
      // type). It is short here: the path it is part of fitted.
      size_t ulen = strlen(c->req.uri.get()), nlen = strlen(name);
      if (HeapText longer{static_cast<char*>(std::malloc(ulen + nlen + 1))}) {
        memcpy(longer.get(), c->req.uri.get(), ulen);
        memcpy(longer.get() + ulen, name, nlen + 1);
        c->req.uri = std::move(longer);
      }
      c->resp.file_stat = st;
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

Refusal route_request(Connection* c) {
  logmsg(c, kDebugLevel, "%s: [%s], uri [%s]", "handle", c->remote.buf, c->req.uri.get());

  if (char* q = strchr(c->req.uri.get(), '?')) {
    *q = '\0';
    c->req.query.reset(strdup(q + 1));
  }
  url_decode(c->req.uri.get(), c->req.uri.get());
  // Dot segments are resolved in the URI itself, so that the registered
  // URLs, the aliases, the protect entries and the file system all see the
  // one path the request names; none of them ever sees a "..".
  remove_double_dots(c->req.uri.get());
  // A method that no route could take came this far only for the
  // program's error page to answer its 501.
  if (c->req.method == kOther && !server_of(c).any_method_routed) return Refusal(ReplyKind::kMethodNotImplemented);
  // The program's hook and pages read the request's header lines when its
  // answer is made, after a body or a script may have used `remote`.
  if (program_answers(c) && !keep_head_lines(c)) return Refusal(ReplyKind::kNoMemory);

  // A path cut to fit would name some other file: such a URI is refused.
  const char* root = opt_text(c, kDocumentRoot);
  char path[kPathSize];
  const size_t root_len = strlen(root), uri_len = strlen(c->req.uri.get());
  TextOut(path, sizeof path).add(root, root_len).add(c->req.uri.get(), uri_len);
  bool fits = root_len + uri_len < sizeof path;
  AliasEntry* alias = find_alias(server_of(c), c->req.uri.get());
  if (alias) fits = alias_path(alias, c->req.uri.get(), path, sizeof path);
  if (!fits) return Refusal(ReplyKind::kUriTooLong);

  // A program that serves only what it registered (and its aliases'
  // folders) does not publish its working folder: the passwords files in
  // it protect nothing, and no request looks for them there.
  const bool published = alias || opt_int(c, kServeFiles) != 0;
  int allowed = check_authorization(c, path, published);
  if (allowed == -1) return Refusal(ReplyKind::kPermissionDenied);
  if (allowed != 1) return ask_for_credentials(c);

  // A WebSocket endpoint takes the requests that ask to upgrade; its path
  // may also be a page for the others.
  WsEndpoint* ws = websocket_endpoints_exist(server_of(c)) ? find_websocket(server_of(c), c->req.uri.get()) : nullptr;
  if (ws && asks_websocket(c)) return start_websocket(c, ws);

  // An exact route beats a registration, which beats a prefix route.
  char allow[kHeaderLineSize];
  RouteMatch routed = find_route(c, allow, sizeof allow);
  if (routed.route && !routed.route->under && !routed.route->params) return start_registered_url(c, routed.route);
  if (c->req.method != kOther)
    if (RegisteredUrl* u = find_user_url(server_of(c), c->req.uri.get())) return start_registered_url(c, u);
  if (routed.route) return start_registered_url(c, routed.route);
  if (ws) return refusal_with_line(ReplyKind::kWsUpgradeRequired, "Upgrade: websocket");
  if (routed.path_known) return refusal_with_line(ReplyKind::kRouteMethod, allow);
  // Only a route takes a method other than GET, POST and HEAD. One that
  // some route takes, asked of a path that nothing serves (no
  // registration, no file or folder), names nothing here; asked of one
  // that something serves for other methods, or of a method that nothing
  // takes, it is not implemented.
  if (c->req.method == kOther) {
    FileStat st;
    bool served = find_user_url(server_of(c), c->req.uri.get()) ||
                  (published && stat_path(files_of(c), path, &st) == 0);
    return Refusal(!served && method_routed(c) ? ReplyKind::kNotFound : ReplyKind::kMethodNotImplemented);
  }

  if (!published) return Refusal(ReplyKind::kNotFound);

  if (contains_passwords_name(path)) return Refusal(ReplyKind::kPermissionDenied);

  // A file named as if it were a folder ("/a.txt/") passes the status test,
  // which looks past one trailing '/', but no such folder exists.
  size_t path_len = strlen(path);
  if (stat_path(files_of(c), path, &c->resp.file_stat) != 0 ||
      (!c->resp.file_stat.is_dir && path_len > 0 && path[path_len - 1] == '/'))
    return Refusal(ReplyKind::kNotFound);

  if (c->resp.file_stat.is_dir && (path_len == 0 || path[path_len - 1] != '/')) {
    char safe_uri[kHeaderLineSize];
    copy_header_safe(safe_uri, c->req.uri.get(), sizeof safe_uri);
    char line[kHeaderLineSize];
    Snprintf(log_target(c), line, sizeof line, "Location: %s/", safe_uri);
    return refusal_with_line(ReplyKind::kMovedToFolder, line);
  }

  if (c->resp.file_stat.is_dir && find_index_file(c, path, sizeof path - 1) == -1 &&
      opt_int(c, kListDirectories) == 0)
    return Refusal(ReplyKind::kListingDenied);

  if (c->resp.file_stat.is_dir && opt_int(c, kListDirectories) != 0) {
    c->resp.dir_path.reset(strdup(path));
    if (!c->resp.dir_path) return Refusal(ReplyKind::kNoMemory);
    return start_listing(c);
  }

  if (c->resp.file_stat.is_dir) {
    logmsg(c, kWarningLevel, "handle: %s: Denied", path);
    return Refusal(ReplyKind::kIndexIsFolder);
  }

  if (is_cgi(c, path)) return start_script(c, path);

  // A file cannot take a request body. Refusing the method tells the client
  // its data went nowhere, where sending the file would pass for having
  // accepted it (RFC 9110, 15.5.6; the Allow line is required there).
  if (c->req.method == kPost) return Refusal(ReplyKind::kMethodNotAllowed);

  if (c->req.ims_time != 0 && c->req.ims_time >= c->resp.file_stat.mtime) {
    char a[64], b[64];
    logmsg(c, kDebugLevel, "handle: %s: %lu > %lu (%s>%s) (Not Modified)", path,
           static_cast<unsigned long>(c->req.ims_time), static_cast<unsigned long>(c->resp.file_stat.mtime),
           format_log_time(c->req.ims_time, a, sizeof a), format_log_time(c->resp.file_stat.mtime, b, sizeof b));
    return Refusal(ReplyKind::kNotModified);
  }

  return start_file(c, path);
}

}  // namespace tornel
