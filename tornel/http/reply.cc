#include "tornel/http/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/text.h"

namespace tornel {

HeadOut::HeadOut(char* buf, size_t size, unsigned status, const char* reason) : TextOut(buf, size) {
  add("HTTP/1.1 ").add_uint(status).add(" ").add(reason).add("\r\n");
}

HeadOut& HeadOut::header(const char* name, const char* value) {
  add(name).add(": ").add(value).add("\r\n");
  return *this;
}

HeadOut& HeadOut::header(const char* name, unsigned long long value) {
  add(name).add(": ").add_uint(value).add("\r\n");
  return *this;
}

HeadOut& HeadOut::line(const char* text) {
  if (text[0] != '\0') add(text).add("\r\n");
  return *this;
}

void senderr(Connection* c, int status, const char* reason, const char* extra, const char* fmt, ...) {
  // Composed apart from `local`, whose bytes a message may quote, then
  // copied over them. One thread: one work area serves every call.
  static char out[kIoBufferSize];
  const size_t size = sizeof out;
  // The reply replaces whatever was answering: its source gives back what it
  // holds and fills no more.
  release_source(c);
  // The status number and its space open the body, and count as head.
  HeadOut h(out, size, static_cast<unsigned>(status), reason);
  h.line(extra).end();
  int head = static_cast<int>(h.add_uint(static_cast<unsigned>(status)).add(" ").length());
  c->resp.header_length = static_cast<uint32_t>(head);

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

  if (!reserve_local(c)) return;
  memcpy(c->local.buf, out, total + 1);
  c->local.nread = total;
  c->local.nwritten = 0;
  logmsg(kDebugLevel, "%s: [%s]", "senderr", c->local.buf);
  c->resp.status = status;
  c->local.done += 1;
}

void send_kept_reply(Connection* c, int status, const char* reason, const char* extra, const char* message) {
  release_source(c);
  if (!reserve_local(c)) return;
  char body[kHeaderLineSize] = "";
  size_t body_len = 0;
  if (status != 304) {
    TextOut b(body, sizeof body);
    body_len = b.add_uint(static_cast<unsigned>(status)).add(" ").add(message).length();
  }
  HeadOut h(c->local.buf, kIoBufferSize, static_cast<unsigned>(status), reason);
  h.line(extra).header("Connection", "keep-alive");
  if (status != 304) h.header("Content-Length", body_len);
  c->resp.header_length = static_cast<uint32_t>(h.end());
  c->local.nread = static_cast<uint32_t>(h.add(body, body_len).length());
  c->local.nwritten = 0;
  logmsg(kDebugLevel, "%s: [%s]", "send_kept_reply", c->local.buf);
  c->resp.status = status;
  c->resp.keep = true;
  c->local.done += 1;
}

}  // namespace tornel
