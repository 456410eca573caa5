// Replies of the server's own making: status line, an optional header line,
// an empty line, and a body of the status number, a space and a message.
#pragma once

#include <cstddef>

#include "tornel/core/text.h"

namespace tornel {

struct Connection;

// Every response head the server writes is put together here: the status
// line, header lines, and the empty line that ends the head. What does not
// fit in the buffer is cut, by TextOut's rule.
class HeadOut : public TextOut {
 public:
  // Starts with "HTTP/1.1 <status> <reason>\r\n".
  HeadOut(char* buf, size_t size, unsigned status, const char* reason);
  // "name: value\r\n".
  HeadOut& header(const char* name, const char* value);
  HeadOut& header(const char* name, unsigned long long value);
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

// Replaces whatever `local` held with the reply and marks the response
// complete. extra is one header line without its line end, or "".
void senderr(Connection* c, int status, const char* reason, const char* extra, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A reply of the server's own making after which the connection stays
// open for the next request: the client must be able to tell where it ends.
// It says "Connection: keep-alive" and carries its body's length; a 304 has
// no body at all (RFC 9110, 15.4.5). extra is one header line, or "".
void send_kept_reply(Connection* c, int status, const char* reason, const char* extra, const char* message);

}  // namespace tornel
