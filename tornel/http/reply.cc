#include "tornel/http/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/http/text.h"

void senderr(Connection* c, int status, const char* reason, const char* extra, const char* fmt, ...) {
  // Composed apart from `local`, whose bytes a message may quote, then
  // copied over them. One thread: one work area serves every call.
  static char out[kIoBufferSize];
  const size_t size = sizeof out;
  int head = Snprintf(out, size, "HTTP/1.1 %d %s\r\n%s%s\r\n%d ", status, reason, extra,
                      extra[0] != '\0' ? "\r\n" : "", status);
  c->header_length = static_cast<uint32_t>(head);

  size_t room = size - static_cast<size_t>(head);
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(out + head, room, fmt, ap);
  va_end(ap);
  if (m < 0) {
    m = 0;
    out[head] = '\0';
  } else if (static_cast<size_t>(m) > room - 1) {
    m = static_cast<int>(room - 1);
  }
  uint32_t total = static_cast<uint32_t>(head + m);

  memcpy(c->local.buf, out, total + 1);
  c->local.nread = total;
  c->local.nwritten = 0;
  logmsg(kDebugLevel, "%s: [%s]", "senderr", c->local.buf);
  c->status = status;
  c->local.done += 1;
}
