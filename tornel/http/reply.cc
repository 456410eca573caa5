#include "tornel/http/reply.h"

#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/header_line.h"

namespace tornel {

HeadOut& HeadOut::line(const char* text) {
  if (text[0] != '\0') add(text).add("\r\n");
  return *this;
}

namespace {

// What each refusal says. Every reason phrase and message here is the
// server's own text, sent byte for byte as clients and logs have always
// seen it: odd spellings and capitals included.
struct ReplyRow {
  unsigned status;
  const char* reason;
  const char* fixed_line;  // a header line every such reply carries, or ""
  const char* message;     // the body after "<status> "; a quoting reply puts its quote after it
  const char* after_quote; // what follows the quote, or ""
  // The connection may stay after it, when the request allows: the
  // request's end is known and nothing of it is left in doubt. A broken or
  // unread body, a head that broke the rules, a script that failed in its
  // output or memory that ran out end it.
  bool may_keep;
};

constexpr ReplyRow kReplies[] = {
    /* kNone */ {200, "OK", "", "", "", false},
    /* kBadHead */ {400, "Bad Request", "", "Bad request", "", false},  // lower-case "request": the server's own text
    /* kHeadTooBig */ {400, "Bad Request", "", "Request is too big", "", false},
    /* kBadRequestLine */ {400, "Bad Request", "", "Bad Request", "", false},
    /* kBadProtocol */ {501, "Bad Protocol", "", "Procotol Not Supported", "", false},  // "Procotol": the server's own text
    /* kMethodNotImplemented */ {501, "Not Implemented", "", "Method Not Implemented", "", true},
    /* kUriTooLong */ {414, "URI Too Long", "", "URI Too Long", "", true},
    /* kPermissionDenied */ {403, "Forbidden", "", "Permission Denied", "", true},
    /* kUnauthorized */ {401, "Unauthorized", "", "Authorization required", "", true},
    /* kNotFound */ {404, "Not Found", "", "Not Found", "", true},
    /* kMovedToFolder */ {301, "Moved Permanently", "", "Moved, ", "", true},  // quotes its own Location line
    /* kListingDenied */ {403, "Forbidden", "", "Directory Listing Denied", "", true},
    /* kIndexIsFolder */ {403, "Forbidden", "", "Directory listing denied", "", true},  // lower case: the server's own text
    /* kNoMemory */ {500, "Error", "", "strdup", "", false},  // "strdup": the server's own text
    /* kMethodNotAllowed */ {405, "Method Not Allowed", "Allow: GET, HEAD", "Method Not Allowed", "", true},
    /* kNotModified */ {304, "Not Modified", "", "", "", true},
    /* kInternalError */ {500, "Error", "", "Internal Error", "", true},
    /* kFileTooLarge */ {500, "Error", "", "File too large", "", true},
    /* kRangeNotSatisfiable */ {416, "Range Not Satisfiable", "", "Range Not Satisfiable", "", true},
    /* kCannotOpenFolder */ {500, "Error", "", "Cannot open dir", "", true},  // "dir": the server's own text
    /* kCannotRunScript */ {500, "Server Error", "", "Cannot exec CGI", "", true},
    /* kLengthRequired */ {411, "Length Required", "", "Length Required", "", false},
    /* kBodyTooLarge */ {413, "Too Large", "", "", "", false},  // reason "Too Large", no message: the server's own text
    /* kBadScriptHead */ {500, "CGI Error", "", "Script sent invalid headers", "", false},
    /* kScriptEndedInHead */ {500, "CGI Error", "", "Bad headers sent:\n\"", "\"\n", false},
    /* kMisdirected */ {421, "Misdirected Request", "",
                        "Misdirected Request: this server answers only its loopback name", "", false},
    /* kRouteMethod */ {405, "Method Not Allowed", "", "Method Not Allowed", "", true},
    /* kBadChunks */ {400, "Bad Request", "", "Malformed chunked body", "", false},
    /* kLengthInDoubt */ {400, "Bad Request", "", "Both Transfer-Encoding and Content-Length", "", false},
    /* kWsBadHandshake */ {400, "Bad Request", "", "Bad WebSocket handshake", "", true},
    /* kWsUpgradeRequired */ {426, "Upgrade Required", "Sec-WebSocket-Version: 13", "Upgrade Required", "", true},
    /* kWsRefused */ {403, "Forbidden", "", "WebSocket refused", "", true},
    /* kTooManyHeaderLines */ {431, "Request Header Fields Too Large", "", "Too many header lines", "", false},
    /* kBodyRefused */ {400, "Bad Request", "", "Request body refused", "", false},
    /* kBadForm */ {400, "Bad Request", "", "Malformed multipart/form-data body", "", false},
};
static_assert(sizeof kReplies / sizeof kReplies[0] == static_cast<size_t>(ReplyKind::kCount),
              "a row for every kind of refusal");

// The reply that ends with the close: status line, its header lines, the
// empty line, then "<status> <message>". The status number and its space
// open the body, and count as head.
// A client that asked to keep the connection is told that it ends.
bool send_closing_reply(Connection* c, const ReplyRow& row, const Refusal& r, const char* program, bool say_close) {
  // Composed apart from `local`, whose bytes a message may quote, then
  // copied over them.
  char* out = scratch_of(c).reply;
  HeadOut h(out, kIoBufferSize, row.status, row.reason);
  h.lines(program).line(row.fixed_line).line(r.line);
  if (say_close) h.header("Connection", "close");
  h.end();
  size_t head = h.add_uint(row.status).add(" ").length();
  h.add(row.message);
  if (r.kind == ReplyKind::kMovedToFolder) h.add(r.line);
  if (r.quote) h.add(r.quote, strnlen(r.quote, r.quote_len)).add(row.after_quote);
  uint32_t total = static_cast<uint32_t>(h.length());

  if (!reserve_local(c)) return false;
  memcpy(c->local.buf, out, total + 1);
  c->local.nread = total;
  c->local.nwritten = 0;
  c->resp.header_length = static_cast<uint32_t>(head);
  logmsg(c, kDebugLevel, "%s: [%s]", "senderr", c->local.buf);
  return true;
}

// Room a kept reply's head keeps beside its body: the status line, the
// refusal's lines, the program's and the server's.
constexpr size_t kKeptHeadRoom = 2 * kRefusalLineSize + kProgramLinesSize + 512;

// The reply after which the connection stays: its client must be able to
// tell where it ends. A 304 has no body at all (RFC 9110, 15.4.5).
bool send_kept_reply(Connection* c, const ReplyRow& row, const Refusal& r, const char* program) {
  // The body first, apart from `local`, whose bytes a message may quote.
  char* body = scratch_of(c).reply;
  size_t body_len = 0;
  if (row.status != 304) {
    TextOut b(body, kIoBufferSize - kKeptHeadRoom);
    b.add_uint(row.status).add(" ").add(row.message);
    if (r.kind == ReplyKind::kMovedToFolder) b.add(r.line);
    if (r.quote) b.add(r.quote, strnlen(r.quote, r.quote_len)).add(row.after_quote);
    body_len = b.length();
  }
  if (!reserve_local(c)) return false;
  HeadOut h(c->local.buf, kIoBufferSize, row.status, row.reason);
  h.lines(program).line(row.fixed_line).line(r.line).header("Connection", "keep-alive");
  if (row.status != 304) h.header("Content-Type", "text/plain").header("Content-Length", body_len);
  c->resp.header_length = static_cast<uint32_t>(h.end());
  // A reply to HEAD is its head alone; its Content-Length tells the body a
  // GET would get (RFC 9110, 9.3.2).
  if (c->req.method != kHead) h.add(body, body_len);
  c->local.nread = static_cast<uint32_t>(h.length());
  c->local.nwritten = 0;
  logmsg(c, kDebugLevel, "%s: [%s]", "send_kept_reply", c->local.buf);
  c->resp.keep = true;
  return true;
}

const ReplyRow& row_of(const Refusal& r) {
  TORNEL_ASSERT(r.kind != ReplyKind::kNone && r.kind < ReplyKind::kCount);
  return kReplies[static_cast<size_t>(r.kind)];
}

}  // namespace

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Refusal refusal_with_line(ReplyKind kind, const char* line) {
  Refusal r(kind);
  copy_string(r.line, line, sizeof r.line);
  return r;
}

OwnReply own_reply_of(const Connection* c, const Refusal& r) {
  const ReplyRow& row = row_of(r);
  OwnReply o;
  o.status = row.status;
  o.reason = row.reason;
  o.fixed_line = row.fixed_line;
  o.asked_to_keep = c->req.head_allows_keep && opt_int(c, kKeepAlive) != 0;
  // A body nobody read would be taken for the next request.
  o.kept = row.may_keep && c->req.keep_alive && !c->req.body_unread;
  return o;
}

void send_own_reply(Connection* c, const Refusal& r) {
  const ReplyRow& row = row_of(r);
  // The reply replaces whatever was answering: its source gives back what it
  // holds and fills no more.
  release_source(c);
  c->resp.keep = false;
  OwnReply o = own_reply_of(c, r);
  char program[kProgramLinesSize + 1];
  program_lines(c, static_cast<int>(row.status), program, sizeof program);
  bool sent = o.kept ? send_kept_reply(c, row, r, program) : send_closing_reply(c, row, r, program, o.asked_to_keep);
  if (!sent) return;  // no memory for it
  c->resp.status = static_cast<int>(row.status);
  c->resp.complete = true;
}

void measure_response_head(const char* buf, size_t len, int* status, uint32_t* head_length) {
  *status = 0;
  *head_length = 0;
  if (len < 5 || memcmp(buf, "HTTP/", 5) != 0) return;
  const char* end = buf + len;
  const char* p = buf + 5;
  while (p < end && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  if (end - p >= 4 && p[0] == ' ') {
    int n = 0, digits = 0;
    const char* d = p + 1;
    for (; d < end && digits < 4 && *d >= '0' && *d <= '9'; ++d, ++digits) n = n * 10 + (*d - '0');
    if (digits == 3) *status = n;
  }
  // The head ends at its empty line, whatever bytes its lines hold (a
  // handler may write any header it likes).
  for (const char* line = next_header_line(buf, end); line < end; line = next_header_line(line, end)) {
    if (*line == '\n' || (line[0] == '\r' && line + 1 < end && line[1] == '\n')) {
      *head_length = static_cast<uint32_t>(line + (*line == '\n' ? 1 : 2) - buf);
      return;
    }
  }
}

}  // namespace tornel
