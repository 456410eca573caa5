// Responses the server frames for a handler (tornel_respond): the status
// line, the Content-Length and the connection line are the server's, so no
// handler can get them wrong, and the body may be of any length.
#include "tornel/embed/respond.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/embed/coded_answer.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/answer_lines.h"
#include "tornel/http/header_line.h"
#include "tornel/http/reply.h"

namespace tornel {

namespace {

// The counts of a response are 32 bits: a body must leave room for its head.
constexpr size_t kMaxFramedBody = UINT32_MAX - kIoBufferSize;

// The lines the server writes itself: a second one from the caller would
// leave the response's end, or the connection's, in doubt.
bool server_writes(const char* name, size_t n) {
  return (n == 14 && same_folded(name, "Content-Length")) || (n == 17 && same_folded(name, "Transfer-Encoding")) ||
         (n == 10 && same_folded(name, "Connection"));
}

// The caller's header lines: each a token, a colon and a value, ending in
// CRLF, with no other CR or LF in it, and none the server writes itself.
// A value that brought a line end of its own (a query's text put in a
// header line) would otherwise add lines of the client's choosing, or an
// empty line that ends the head before the server's own lines.
bool header_lines_fit(const char* headers) {
  if (!headers) return true;
  for (const char* p = headers; *p != '\0';) {
    // The name is read once: its token bytes end at its colon, or the line
    // is no field line (CR, LF and the NUL are no token bytes either).
    const char* colon = token_end(p);
    if (colon == p || *colon != ':') return false;
    if (server_writes(p, static_cast<size_t>(colon - p))) return false;
    const char* eol = strpbrk(colon + 1, "\r\n");
    if (!eol || eol[0] != '\r' || eol[1] != '\n') return false;
    p = eol + 2;
  }
  return true;
}

}  // namespace

extern "C" int tornel_respond(UrlHandlerArg* arg, int status, const char* headers, const void* body, size_t len) {
  Connection* c = arg ? record_of(arg->connection) : nullptr;
  // Only inside the handler's call, once, and not beside a stream.
  // An error page's call (refusal_lines set) answers the same way.
  if (!c || (c->resp.fill != fill_registered_url && !c->resp.refusal_lines) || c->resp.framed_length >= 0 ||
      c->resp.stream.fill)
    return -1;
  // A 1xx is no answer; other codes are three digits.
  if (status < 200 || status > 999 || (!body && len != 0) || len > kMaxFramedBody) return -1;
  if (!header_lines_fit(headers) || arg->out_buf != c->local.buf) return -1;
  const char* reason = reason_phrase(status);
  // These have no body (RFC 9110, 15.3.5 and 15.4.5), and a 204 no length.
  bool bodiless = status == 204 || status == 304;
  size_t size = static_cast<size_t>(arg->out_len) < kIoBufferSize ? static_cast<size_t>(arg->out_len) : kIoBufferSize;
  // With compression on, a body of a listed type may go coded: the coded
  // bytes are then the body the rest frames. The encoder is made only
  // then: an answer that goes as written pays nothing for it.
  std::optional<Encoder> encoder;
  char coding[64];
  coding[0] = '\0';
  if (opt_int(c, kCompression) && code_framed_body(c, status, headers, body, len, &encoder.emplace(), coding) &&
      encoder->ended()) {
    body = encoder->pending();
    len = encoder->pending_size();
  }
  char program[kProgramLinesSize + 1];
  program[0] = '\0';
  if (server_of(c).head_hook) program_lines(c, status, program, sizeof program);  // most programs set none
  HeadOut h(arg->out_buf, size, static_cast<unsigned>(status), reason);  // "" for a code it does not name
  // The program's and the coding's lines are mostly none: not measured then.
  if (program[0] != '\0') h.lines(program);
  if (headers) h.lines(headers);
  if (coding[0] != '\0') h.lines(coding);
  if (c->resp.refusal_lines) h.lines(c->resp.refusal_lines);
  if (!bodiless) h.header("Content-Length", static_cast<unsigned long long>(len));
  if (!c->req.keep_alive)
    h.header("Connection", "close");
  else if (same_folded(c->req.protocol, "HTTP/1.0", 9))  // the NUL too: the whole token
    h.header("Connection", "keep-alive");
  size_t head = h.end();
  if (head >= size - 1) return -1;  // the head was cut: it does not fit
  size_t put = 0;
  if (!bodiless && c->req.method != kHead && len != 0) {
    put = len < size - head ? len : size - head;
    memcpy(arg->out_buf + head, body, put);
    if (put < len) {
      // The rest is the server's to keep until it has gone.
      c->resp.framed_rest.reset(static_cast<char*>(std::malloc(len - put)));
      if (!c->resp.framed_rest) return -1;
      memcpy(c->resp.framed_rest.get(), static_cast<const char*>(body) + put, len - put);
      c->resp.framed_rest_len = len - put;
      c->resp.framed_rest_at = 0;
    }
  }
  c->resp.framed_length = static_cast<int>(head + put);
  c->resp.framed_status = status;
  c->resp.framed_head = static_cast<uint32_t>(head);
  return c->resp.framed_length;
}

Refusal fill_framed_rest(Connection* c) {
  size_t room = kIoBufferSize - c->local.nread;
  size_t left = c->resp.framed_rest_len - c->resp.framed_rest_at;
  size_t n = left < room ? left : room;
  memcpy(c->local.buf + c->local.nread, c->resp.framed_rest.get() + c->resp.framed_rest_at, n);
  c->local.nread += static_cast<uint32_t>(n);
  c->resp.framed_rest_at += n;
  c->resp.ready = true;
  if (c->resp.framed_rest_at == c->resp.framed_rest_len) {
    c->resp.framed_rest.reset();
    c->resp.fill = nullptr;
    c->resp.ready = false;
    c->resp.complete = true;
  }
  return Refusal();
}

void take_framed_answer(Connection* c) {
  c->local.nread = static_cast<uint32_t>(c->resp.framed_length);
  c->resp.status = c->resp.framed_status;
  c->resp.header_length = c->resp.framed_head;
  c->resp.fill = c->resp.framed_rest ? fill_framed_rest : nullptr;
  c->resp.ready = c->resp.fill != nullptr;
  c->resp.complete = c->resp.fill == nullptr;
  c->resp.keep = c->req.keep_alive;
}

}  // namespace tornel
