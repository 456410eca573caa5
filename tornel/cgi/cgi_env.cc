// The environment a CGI script learns its request from (RFC 3875, section 4.1).
// The script does not inherit the server's environment: it gets exactly these
// variables, four of them copied from the server's own.
#include "tornel/cgi/cgi_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"
#include "tornel/platform/platform.h"

namespace tornel {

bool addenv(char** cursor, int* room, const char* format, ...) {
  char text[kCgiEnvSize];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;  // cut, as Snprintf does
  if (n <= 0 || n >= *room - 1) return false;
  memcpy(*cursor, text, static_cast<size_t>(n) + 1);
  *cursor += n + 1;
  *room -= n + 1;
  return true;
}

namespace {

bool name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
}

bool space_char(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Reads one header line as "NAME: value" and writes "HTTP_NAME=value" into
// out (room for size bytes, cut to fit). The name is ASCII letters, digits and
// '-' directly followed by ':'; then any white space, line ends included (so
// a line with an empty value takes the next line as its value); then a value
// of at least one character up to the next CR or LF. False when the line
// does not read so.
bool header_variable(const char* line, char* out, size_t size) {
  const char* p = line;
  while (name_char(*p)) ++p;
  size_t name_len = static_cast<size_t>(p - line);
  if (name_len == 0 || *p != ':') return false;
  // A script would take HTTP_PROXY for its own proxy setting: a client must
  // not be able to choose where the script's outgoing requests go (httpoxy).
  if (name_len == 5 && ncasecmp(line, "Proxy", 5) == 0) return false;
  ++p;
  while (space_char(*p)) ++p;
  const char* value = p;
  while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
  size_t value_len = static_cast<size_t>(p - value);
  if (value_len == 0) return false;

  size_t o = 0;
  for (const char* s = "HTTP_"; *s != '\0' && o + 1 < size; ++s) out[o++] = *s;
  for (size_t i = 0; i < name_len && o + 1 < size; ++i) {
    char ch = line[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch == '-') ch = '_';
    out[o++] = ch;
  }
  if (o + 1 < size) out[o++] = '=';
  for (size_t i = 0; i < value_len && o + 1 < size; ++i) out[o++] = value[i];
  out[o] = '\0';
  return true;
}

}  // namespace

void build_cgi_env(const Connection* c, const char* path, char (&env)[kCgiEnvSize]) {
  // One header variable at a time; as large as the request buffer, so no
  // header line can overflow it.
  char (&var)[kIoBufferSize] = scratch_of(c).cgi_env_var;

  char* cursor = env;
  int n = static_cast<int>(sizeof env) - 1;  // room; one byte stays for the final NUL
  int k = 0;  // variables tried

  addenv(&cursor, &n, "%s", "GATEWAY_INTERFACE=CGI/1.1"), ++k;
  addenv(&cursor, &n, "%s", "SERVER_PROTOCOL=HTTP/1.1"), ++k;
  addenv(&cursor, &n, "%s", "REDIRECT_STATUS=200"), ++k;
  // The configured port, not necessarily the one an embedding program opened.
  if (opt_int(c, kListenPort) != 0) addenv(&cursor, &n, "SERVER_PORT=%d", opt_int(c, kListenPort)), ++k;
  if (const char* v = opt_text(c, kAuthRealm)) addenv(&cursor, &n, "SERVER_NAME=%s", v), ++k;
  if (const char* v = opt_text(c, kDocumentRoot)) addenv(&cursor, &n, "DOCUMENT_ROOT=%s", v), ++k;
  addenv(&cursor, &n, "REQUEST_METHOD=%s", c->req.method_name), ++k;
  if (c->req.query) addenv(&cursor, &n, "QUERY_STRING=%s", c->req.query.get()), ++k;
  char addr[tornel::platform::kPeerTextSize];
  tornel::platform::format_peer(c->peer, addr, sizeof addr);
  if (addr[0] != '\0') addenv(&cursor, &n, "REMOTE_ADDR=%s", addr), ++k;
  addenv(&cursor, &n, "SCRIPT_NAME=%s", c->req.uri.get()), ++k;
  if (c->req.content_type) addenv(&cursor, &n, "CONTENT_TYPE=%s", c->req.content_type.get()), ++k;
  if (path) addenv(&cursor, &n, "PATH_TRANSLATED=%s", path), ++k;
  if (c->req.content_length != 0)
    addenv(&cursor, &n, "CONTENT_LENGTH=%lu", static_cast<unsigned long>(c->req.content_length)), ++k;
  if (const char* v = getenv("PATH")) addenv(&cursor, &n, "PATH=%s", v), ++k;
  if (const char* v = getenv("COMSPEC")) addenv(&cursor, &n, "COMSPEC=%s", v), ++k;
  if (const char* v = getenv("LD_LIBRARY_PATH")) addenv(&cursor, &n, "LD_LIBRARY_PATH=%s", v), ++k;
  if (const char* v = getenv("PERLLIB")) addenv(&cursor, &n, "PERLLIB=%s", v), ++k;
  if (c->ssl && c->server->tls_variable) {
    // As other servers name them, so that a script reads a client
    // certificate's check and subject the way it is used to.
    addenv(&cursor, &n, "%s", "HTTPS=on"), ++k;
    static const char* const kTlsNames[] = {"SSL_PROTOCOL", "SSL_CLIENT_VERIFY", "SSL_CLIENT_S_DN", "SSL_CLIENT_I_DN",
                                            "SSL_CLIENT_FINGERPRINT", "SSL_TLS_SNI"};
    for (const char* name : kTlsNames) {
      char value[1024];
      if (c->server->tls_variable(c, name, value, sizeof value) >= 0) addenv(&cursor, &n, "%s=%s", name, value), ++k;
    }
  }
  if (c->req.user) {
    addenv(&cursor, &n, "REMOTE_USER=%s", c->req.user.get()), ++k;
    addenv(&cursor, &n, "%s", "AUTH_TYPE=Digest"), ++k;
  }

  // The header lines, from the one after the request line to the empty line.
  const char* line = c->req.head_parsed ? c->remote.buf + c->req.headers_at : nullptr;
  while (line && k < kCgiMaxVars && n > 2 && !at_fields_end(line)) {
    // The variable's own reading of the line: its name, then a value that
    // may begin on the next line when this one has none.
    if (header_variable(line, var, sizeof var)) addenv(&cursor, &n, "%s", var), ++k;
    line = next_header_line(line, nullptr);
  }

  *cursor = '\0';
  TORNEL_ASSERT(k <= kCgiMaxVars);
  TORNEL_ASSERT(n > 0);
  TORNEL_ASSERT(n < (int) sizeof(env));
}

void put_body_length(char* env, size_t size, uint32_t length) {
  static const char kCoding[] = "HTTP_TRANSFER_ENCODING=";
  char* to = env;
  for (char* p = env; *p != '\0';) {
    size_t n = strlen(p) + 1;
    if (strncmp(p, kCoding, sizeof kCoding - 1) != 0) {
      memmove(to, p, n);
      to += n;
    }
    p += n;
  }
  *to = '\0';
  if (length == 0) return;
  char var[kBodyLengthRoom];
  int n = snprintf(var, sizeof var, "CONTENT_LENGTH=%lu", static_cast<unsigned long>(length));
  // The variable, its NUL and the block's final NUL.
  if (n <= 0 || static_cast<size_t>(to - env) + static_cast<size_t>(n) + 2 > size) return;
  memcpy(to, var, static_cast<size_t>(n) + 1);
  to[n + 1] = '\0';
}

}  // namespace tornel
