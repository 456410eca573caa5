/*
 * Asks the server's head hook for extra header lines, checks them and splices them into a head
 * already built in `local`. add_program_lines runs the whole path: program_lines has the hook
 * write into a stack buffer, and program_lines_sound accepts or rejects the text as a whole, so
 * one bad line drops them all. `local` is changed only after that check and the room check, so a
 * failure leaves the head as it was.
 */
#include "tornel/http/answer_lines.h"

#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/http/header_line.h"

namespace tornel {

bool program_lines_sound(const char* p, size_t n) {
  const char* end = p + n;
  if (memchr(p, '\0', n)) return false;
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // Every line ends in CRLF, and holds no CR of its own.
    if (!eol || eol == p || eol[-1] != '\r') return false;
    const char* cr = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(eol - p)));
    // The check above found a CR just before the LF, so cr is not null here; an earlier one means
    // a stray CR inside the line.
    if (cr != eol - 1) return false;
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(eol - p)));
    if (!colon) return false;
    size_t name = static_cast<size_t>(colon - p);
    if (!is_token(p, name)) return false;
    // Comparing lengths first refuses whole names only: "Connection-Id", 13 characters, passes.
    if ((name == 14 && same_folded(p, "Content-Length", 14)) ||
        (name == 17 && same_folded(p, "Transfer-Encoding", 17)) || (name == 10 && same_folded(p, "Connection", 10)))
      return false;
    p = eol + 1;
  }
  return true;
}

bool program_answers(const Connection* c) {
  const Server& s = server_of(c);
  return s.head_hook || s.error_page;
}

size_t program_lines(Connection* c, int status, char* buf, size_t size) {
  buf[0] = '\0';
  const Server& s = server_of(c);
  if (!s.head_hook) return 0;
  // The request calls read the header lines of a head that was parsed; a
  // head refused before that has none to give.
  if (!c->req.head_parsed && c->req.header_count < 0) c->req.header_count = 0;
  size_t room = size - 1 < kProgramLinesSize ? size - 1 : kProgramLinesSize;
  int n = s.head_hook(public_handle(c), status, buf, static_cast<int>(room), s.head_hook_data);
  if (n <= 0) {
    buf[0] = '\0';
    return 0;
  }
  // A returned length above room is cut to it, which keeps the check and the NUL inside buf.
  size_t len = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  if (!program_lines_sound(buf, len)) {
    logmsg(c, kWarningLevel,
           "head_hook: %s: a line is no field line ending in CRLF, or names a line the server writes; none added",
           c->req.saved_uri ? c->req.saved_uri.get() : "");
    buf[0] = '\0';
    return 0;
  }
  buf[len] = '\0';
  return len;
}

void add_program_lines(Connection* c) {
  if (!server_of(c).head_hook || c->resp.header_length == 0 || c->local.nwritten != 0) return;
  char lines[kProgramLinesSize + 1];
  size_t n = program_lines(c, c->resp.status, lines, sizeof lines);
  if (n == 0) return;
  char* eol = static_cast<char*>(memchr(c->local.buf, '\n', c->resp.header_length));
  if (!eol || c->local.nread + n > kIoBufferSize) {
    logmsg(c, kWarningLevel, "head_hook: %s: no room for the lines beside the response; none added",
           c->req.saved_uri ? c->req.saved_uri.get() : "");
    return;
  }
  // After "HTTP/1.1 200 OK\r\n" the LF is at 16, so the lines go in at 17.
  uint32_t at = static_cast<uint32_t>(eol + 1 - c->local.buf);
  // The two ranges can overlap, so memcpy would not do.
  memmove(c->local.buf + at + n, c->local.buf + at, c->local.nread - at);
  memcpy(c->local.buf + at, lines, n);
  c->local.nread += static_cast<uint32_t>(n);
  c->resp.header_length += static_cast<uint32_t>(n);
  if (c->resp.announced_end != 0) c->resp.announced_end += static_cast<uint32_t>(n);
}

}  // namespace tornel
