// The record's lifecycle: the making new of a request and the end of a
// response.
#include "tornel/core/connection.h"

#include <memory>

#include "tornel/core/watch.h"

namespace tornel {

void reset_request(Request* r) {
  std::destroy_at(r);
  ::new (static_cast<void*>(r)) Request;
}

void release_source(Connection* c) {
  // The source's descriptor leaves the wait before its release closes it: a
  // descriptor opened later under the same number is not mistaken for it.
  if (c->watched_source != -1) {
    unwatch(*c->loop, c->watched_source);
    c->watched_source = -1;
  }
  c->resp.fill = nullptr;
  c->resp.wait_fd = -1;
  c->resp.ready = false;
  c->resp.send_from_file = false;
  if (ReleaseFunction release = c->resp.release) {
    c->resp.release = nullptr;
    release(c);
  }
}

void end_response(Connection* c) {
  release_source(c);
  // Made new in place, as reset_request does: cheaper than a new record
  // moved in field by field.
  std::destroy_at(&c->resp);
  ::new (static_cast<void*>(&c->resp)) Response;
}

}  // namespace tornel
