// Decides whether a request needs HTTP Digest credentials and whether the
// ones it carries match a passwords file. Files are read afresh on every
// request, so edits take effect at once; nothing is cached.
//
// Beyond the response itself, an answer must name the very URI it was sent
// with (else one captured answer would open every URI) and carry a nonce this
// server issued at most kNonceLifetime seconds ago (else it could be replayed
// for ever). The nonce stays the plain decimal time of the challenge: clients
// treat it as opaque, and a forged one gains nothing, since the response is
// bound to it and only the password holder can compute that.
#include "tornel/auth/digest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tornel/auth/md5.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/path.h"
#include "tornel/http/reply.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace tornel {


namespace {

const char* realm_option(const Connection* c) {
  const char* realm = opt_text(c, kAuthRealm);
  return realm ? realm : "";
}

// Equal texts of equal length, in time that does not depend on where they
// differ: a response compare must not tell a prober how close it came.
bool same_secret(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < la; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The passwords file that applies to a request, if any. One that applies but
// cannot be opened (a configured name that is missing, a ".htpasswd" that
// exists but cannot be read) refuses the request rather than letting it
// through: a typing error or a lost file never opens what it protected.
struct AuthFile {
  FILE* fp = nullptr;
  bool unreadable = false;  // a file applies but cannot be opened
};

// Opens a file that a protect entry or global_htpasswd names.
AuthFile open_named(const Connection* c, const char* name) {
  AuthFile f;
  f.fp = fopen(name, "r");
  if (!f.fp) {
    int err = errno;
    f.unreadable = true;
    logmsg(c, kWarningLevel, "check_authorization: %s: %s", name, tornel::platform::error_text(err));
  }
  return f;
}

// Whether the folder that holds path may be looked into: the status of its
// "." entry can be taken only then.
bool folder_searchable(const Connection* c, const char* path) {
  char name[kPathSize + 16];
  TextOut out(name, sizeof name);
  if (const char* slash = strrchr(path, '/')) out.add(path, static_cast<size_t>(slash - path) + 1);
  out.add(".");
  FileStat st;
  return stat_path(files_of(c), name, &st) == 0 || errno != EACCES;
}

}  // namespace

namespace {

void free_protect_list(ProtectEntry* e) {
  while (e) {
    ProtectEntry* next = e->next;
    std::free(e->prefix);
    std::free(e->file);
    std::free(e);
    e = next;
  }
}

}  // namespace

int add_protect(Server& s, const char* prefix, const char* htpasswd_file) {
  if (!prefix || !htpasswd_file) return -1;
  HeapText p(strdup(prefix)), f(strdup(htpasswd_file));
  auto* e = static_cast<ProtectEntry*>(std::calloc(1, sizeof(ProtectEntry)));
  if (!p || !f || !e) {
    std::free(e);
    return -1;
  }
  // Entries live as long as their server.
  e->prefix = p.release();
  e->file = f.release();
  e->next = s.protect_list.get();
  s.protect_list.replace_head(e, free_protect_list);
  return 0;
}

extern "C" void tornel_protect(const char* prefix, const char* htpasswd_file) {
  add_protect(the_default_server(), prefix, htpasswd_file);
}

void normalize_uri_path(const char* uri, char* out, size_t size) {
  if (size == 0) return;
  size_t o = 0;
  for (const char* p = uri; *p != '\0' && o + 1 < size; ++p) {
    if (*p == '/' && o > 0 && out[o - 1] == '/') continue;  // "//" names what "/" names
    out[o++] = *p;
  }
  out[o] = '\0';
  // Dot segments as the request path resolves them; dots inside names stay.
  remove_double_dots(out);
}

FILE* open_auth_file(const Connection* c, const char* path) {
  if (const char* global = opt_text(c, kGlobalHtpasswd)) return tornel::platform::open_read_stream(global);

  // The translated path holds at most 259 characters, so its directory part
  // (through its last '/') and ".htpasswd" always fit here: the name is
  // never cut. A path without a folder names the working directory's.
  static const char kName[] = ".htpasswd";
  char name[kPathSize + 16];
  const char* slash = strrchr(path, '/');
  size_t folder_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (folder_len > kPathSize) folder_len = kPathSize;  // cannot be: a translated path is shorter
  memcpy(name, path, folder_len);
  memcpy(name + folder_len, kName, sizeof kName);
  // Asked on every request to a folder, and nearly always missing: its
  // absence is remembered until the folder changes.
  tornel::platform::FileInfo info;
  if (fs_cache::active(files_of(c)) && fs_cache::stat(files_of(c), name, &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return nullptr;
  return tornel::platform::open_read_stream(name);
}

void fetchfield(const Server* log_to, const char** cursor, char* field, int size, int keyword_len) {
  *cursor += keyword_len;
  bool quoted = **cursor == '"';
  const char* value = quoted ? *cursor + 1 : *cursor;

  char format[32];
  snprintf(format, sizeof format, quoted ? "%%%d[^\"]%%n" : "%%%d[^ \t,]%%n", size - 1);
  logmsg(log_to, kDebugLevel, "fetchfield: [%s] [%s]", format, value);

  // What that scan format takes, without rescanning the rest of the header
  // on every call.
  size_t limit = static_cast<size_t>(size - 1), n = 0;
  while (n < limit && value[n] != '\0' &&
         (quoted ? value[n] != '"' : value[n] != ' ' && value[n] != '\t' && value[n] != ','))
    ++n;
  if (n == 0) return;
  memcpy(field, value, n);
  field[n] = '\0';
  *cursor = value + n;
}

int parse_authorization(Connection* c, DigestParams* dp) {
  const char* header = c->req.auth_header.get();
  if (!header || ncasecmp(header, "Digest ", 7) != 0) return 0;

  dp->username[0] = dp->uri[0] = dp->cnonce[0] = dp->nonce[0] = '\0';
  dp->response[0] = dp->qop[0] = dp->nc[0] = '\0';

  struct Keyword {
    const char* text;
    char* field;
    int size;
  };
  const Keyword keywords[] = {
      {"username=", dp->username, sizeof dp->username},
      {"nonce=", dp->nonce, sizeof dp->nonce},
      {"response=", dp->response, sizeof dp->response},
      {"uri=", dp->uri, sizeof dp->uri},
      {"qop=", dp->qop, sizeof dp->qop},
      {"cnonce=", dp->cnonce, sizeof dp->cnonce},
      {"nc=", dp->nc, sizeof dp->nc},
  };

  const char* end = header + strlen(header);
  for (const char* p = header + 7; p < end; ++p) {
    for (const Keyword& k : keywords) {
      size_t len = strlen(k.text);
      if (ncasecmp(p, k.text, len) == 0) {
        fetchfield(log_target(c), &p, k.field, k.size, static_cast<int>(len));
        break;
      }
    }
  }

  logmsg(c, kDebugLevel, "[%s] [%s] [%s] [%s] [%s] [%s]", dp->username, dp->uri, dp->response,
         dp->qop, dp->cnonce, dp->nc);
  return 1;
}

int checkpass(const Connection* c, const char* ha1, const DigestParams* dp) {
  if (strlen(dp->response) != 32) return 0;

  char ha2[kMd5HexSize], expected[kMd5HexSize];
  md5_hex(ha2, c->req.method_name, ":", dp->uri, nullptr);
  md5_hex(expected, ha1, ":", dp->nonce, ":", dp->nc, ":", dp->cnonce, ":", dp->qop, ":", ha2,
          nullptr);
  logmsg(c, kDebugLevel, "checkpass: [%s] [%s]", expected, dp->response);
  return same_secret(expected, dp->response) ? 1 : 0;
}

int nonce_is_fresh(const char* nonce, int64_t now) {
  // At most 18 digits: no overflow, and far beyond any time we issue.
  size_t len = strlen(nonce);
  if (len == 0 || len > 18 || strspn(nonce, "0123456789") != len) return 0;
  int64_t issued = strtoll(nonce, nullptr, 10);
  return issued <= now && now - issued <= kNonceLifetime ? 1 : 0;
}

int check_authorization(Connection* c, const char* path, bool folder_files) {
  c->req.nonce_stale = false;

  // Protect prefixes are compared with the URI as received and with the
  // decoded, normalised path: "/%61dmin", "//admin" and "/./admin" reach the
  // same files and handlers as "/admin" and must not slip past its entry.
  // Too large for a small stack, and needed only while there are entries.
  std::unique_ptr<char[]> normalized_block;
  const char* normalized = "";
  const ProtectEntry* protect_list = server_of(c).protect_list.get();
  if (protect_list) {
    normalized_block = std::make_unique_for_overwrite<char[]>(kUriSize);
    normalize_uri_path(c->req.uri.get(), normalized_block.get(), kUriSize);
    normalized = normalized_block.get();
  }
  AuthFile file;
  bool named = false;
  for (const ProtectEntry* e = protect_list; e; e = e->next) {
    size_t n = strlen(e->prefix);
    if (strncmp(e->prefix, c->req.saved_uri.get(), n) == 0 || strncmp(e->prefix, normalized, n) == 0) {
      file = open_named(c, e->file);
      named = true;
      break;
    }
  }
  if (!named && !folder_files && !opt_text(c, kGlobalHtpasswd)) return 1;
  if (!named && !(file.fp = open_auth_file(c, path))) {
    // No ".htpasswd" in the directory means no protection; one that exists
    // but cannot be read still protects, and so does a global file.
    int err = errno;
    const char* global = opt_text(c, kGlobalHtpasswd);
    if (!global && err == EACCES && !folder_searchable(c, path)) {
      // The server may not look into the folder at all: whether a passwords
      // file would apply is unknown, and nothing in it can be served to
      // anyone. Credentials would not help, so none are asked for.
      logmsg(c, kWarningLevel, "check_authorization: folder of %s: %s", path, tornel::platform::error_text(err));
      return -1;
    }
    if (global || (err != ENOENT && err != ENOTDIR)) {
      file.unreadable = true;
      logmsg(c, kWarningLevel, "check_authorization: passwords file for %s: %s", global ? global : path,
             tornel::platform::error_text(err));
    }
  }
  if (!file.fp) return file.unreadable ? 0 : 1;

  int result = 0;
  // The record is too large for a small stack.
  auto params = std::make_unique_for_overwrite<DigestParams>();
  DigestParams& dp = *params;
  if (c->req.auth_header && parse_authorization(c, &dp) == 1 &&
      (c->req.user.reset(strdup(dp.username)), c->req.user)) {
    const char* realm = realm_option(c);
    char line[512];
    while (fgets(line, sizeof line, file.fp)) {
      char user[65], line_realm[65], ha1[65];
      if (sscanf(line, "%64[^:]:%64[^:]:%64s", user, line_realm, ha1) != 3) continue;
      if (strcmp(user, c->req.user.get()) != 0 || strcmp(line_realm, realm) != 0) continue;
      if (checkpass(c, ha1, &dp) != 1) {
        result = 0;
      } else if (strcmp(dp.uri, c->req.saved_uri.get()) != 0) {
        logmsg(c, kDebugLevel, "check_authorization: uri [%s] answered for [%s]", dp.uri, c->req.saved_uri.get());
        result = 0;
      } else if (nonce_is_fresh(dp.nonce, now_of(c)) != 1) {
        c->req.nonce_stale = true;
        result = 0;
      } else {
        result = 1;
      }
      break;
    }
  }
  fclose(file.fp);
  return result;
}

Refusal ask_for_credentials(Connection* c) {
  bool stale = c->req.nonce_stale;
  c->req.nonce_stale = false;
  char line[kHeaderLineSize];
  Snprintf(log_target(c), line, sizeof line,
           "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"%s", realm_option(c),
           static_cast<unsigned long>(now_of(c)), stale ? ", stale=true" : "");
  return refusal_with_line(ReplyKind::kUnauthorized, line);
}

}  // namespace tornel
