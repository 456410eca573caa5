#include "tornel/http/body.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/http/request.h"

namespace tornel {

namespace {

// Moves what `remote` holds of the body into it.
void take_pending(Connection* c) {
  Request& r = c->req;
  uint32_t n = c->remote.nread - c->remote.nwritten;
  if (n > r.content_length - r.body_taken) n = r.content_length - r.body_taken;
  memcpy(r.body.get() + r.body_taken, c->remote.buf + c->remote.nwritten, n);
  r.body_taken += n;
  if (r.keep_alive)
    io_consume(&c->remote, n);  // what follows the body is the next request
  else
    c->remote.nread = c->remote.nwritten = 0;
}

}  // namespace

Refusal start_body(Connection* c, size_t limit) {
  Request& r = c->req;
  size_t size = static_cast<size_t>(r.content_length) + 1;
  char* block = size <= limit ? static_cast<char*>(std::malloc(size)) : nullptr;
  if (!block) return Refusal(ReplyKind::kBodyTooLarge);
  r.body.reset(block);
  r.body_taken = 0;
  // The head is taken; what follows it in `remote` is the body.
  c->remote.nwritten = static_cast<uint32_t>(r.reqlen);
  take_pending(c);
  if (r.body_taken < r.content_length && r.expects_continue) queue_continue(c);
  return Refusal();
}

bool take_body(Connection* c) {
  Request& r = c->req;
  if (r.body_taken < r.content_length) take_pending(c);
  if (r.body_taken < r.content_length) return false;
  r.body.get()[r.content_length] = '\0';
  r.body_unread = false;
  // The interim reply goes out first, and is no part of the response.
  if (c->local.nread != 0) return false;
  c->resp.bytes_sent = 0;
  return true;
}

bool body_awaited(const Connection* c) { return c->req.body && c->req.body_taken < c->req.content_length; }

}  // namespace tornel
