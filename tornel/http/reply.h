// Replies of the server's own making: the response head builder every
// response uses, and the table that turns a refusal into its reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/refusal.h"
#include "tornel/core/text.h"

namespace tornel {

struct Connection;

// Every response head the server writes is put together here: the status
// line, header lines, and the empty line that ends the head. What does not
// fit in the buffer is cut, by TextOut's rule.
class HeadOut : public TextOut {
 public:
  // Starts with "HTTP/1.1 <status> <reason>\r\n". Inline, as are the
  // header lines: every response writes its head with them, and here the
  // lengths of the literals they are given are known at compile time.
  HeadOut(char* buf, size_t size, unsigned status, const char* reason) : TextOut(buf, size) {
    add("HTTP/1.1 ").add_uint(status).add(" ").add(reason).add("\r\n");
  }
  // "name: value\r\n".
  HeadOut& header(const char* name, const char* value) {
    add(name).add(": ").add(value).add("\r\n");
    return *this;
  }
  HeadOut& header(const char* name, unsigned long long value) {
    add(name).add(": ").add_uint(value).add("\r\n");
    return *this;
  }
  // One header line given whole, without its line end; "" adds nothing.
  HeadOut& line(const char* text);
  // Header lines given as they are, each already ending in "\r\n".
  HeadOut& lines(const char* text) {
    add(text);
    return *this;
  }
  // The empty line. Returns the length of the head.
  size_t end() {
    add("\r\n");
    return length();
  }
};

// The standard reason phrase of a status code (RFC 9110, 15), or "" for a
// code it does not name.
const char* reason_phrase(int status);

// A refusal with a header line of its own (copied, cut to fit).
Refusal refusal_with_line(ReplyKind kind, const char* line);

// What the server's own reply to a refusal is: its status, its reason
// phrase and the header line every such reply carries (or ""); whether the
// client asked to keep its connection (and the server keeps connections),
// and whether the connection stays after the reply.
struct OwnReply {
  unsigned status = 0;
  const char* reason = "";
  const char* fixed_line = "";
  bool asked_to_keep = false;
  bool kept = false;
};
OwnReply own_reply_of(const Connection* c, const Refusal& r);

// Sends any reply of the server's own making: whatever was answering stops
// (its source is released) and `local` holds the reply alone, complete.
// A reply that may keep the connection does so when the request allows
// it: it then says "Connection: keep-alive" and carries its type
// (text/plain) and its body's length (a 304 has no body at all, RFC 9110,
// 15.4.5). Otherwise the body is the status number, a space and the
// message, and the close ends it; a client that asked to keep the
// connection is told "Connection: close". The program's head hook adds its
// lines to either.
void send_own_reply(Connection* c, const Refusal& r);

// What a response written by an embedding program's handler says of
// itself, for its access-log line: the number of its status line ("HTTP/"
// and a version, a space, three digits; else 0), and the length of its head
// up to and including the empty line (0 when no head ends in buf[0, len),
// so that every byte counts as body).
void measure_response_head(const char* buf, size_t len, int* status, uint32_t* head_length);

}  // namespace tornel
