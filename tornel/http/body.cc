#include "tornel/http/body.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/http/request.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

const char* spool_folder() {
  const char* folder = opt_text(kTempFolder);
  return folder && folder[0] != '\0' ? folder : pf::system_temp_folder();
}

// Moves what `remote` holds of the body into it; false when the file
// refused the bytes.
bool take_pending(Connection* c) {
  Request& r = c->req;
  uint32_t n = c->remote.nread - c->remote.nwritten;
  if (n > r.content_length - r.body_taken) n = r.content_length - r.body_taken;
  const char* from = c->remote.buf + c->remote.nwritten;
  if (r.body_file.is_open()) {
    if (n != 0 && pf::write_at(r.body_file.get(), from, n, r.body_taken) != 0) {
      logmsg(kWarningLevel, "body: cannot write to a file in %s: %s", spool_folder(),
             pf::error_text(pf::last_error()));
      return false;
    }
  } else if (n != 0) {
    memcpy(r.body.get() + r.body_taken, from, n);
  }
  r.body_taken += n;
  if (r.keep_alive)
    io_consume(&c->remote, n);  // what follows the body is the next request
  else
    c->remote.nread = c->remote.nwritten = 0;
  // A body that waits in a file holds no read block between its pieces: a
  // slow client sending a large body costs its record, not 64 KiB.
  if (r.body_file.is_open() && c->remote.nread == 0) io_release(&c->remote);
  return true;
}

}  // namespace

Refusal start_body(Connection* c, size_t limit) {
  Request& r = c->req;
  size_t size = static_cast<size_t>(r.content_length) + 1;
  if (size > limit) return Refusal(ReplyKind::kBodyTooLarge);
  if (r.content_length <= kBodyInMemory) {
    r.body.reset(static_cast<char*>(std::malloc(size)));
    if (!r.body) return Refusal(ReplyKind::kBodyTooLarge);
  } else {
    const char* folder = spool_folder();
    r.body_file.reset(pf::open_unnamed_file(folder));
    if (!r.body_file.is_open()) {
      logmsg(kWarningLevel, "body: cannot make a file in %s: %s", folder, pf::error_text(pf::last_error()));
      return Refusal(ReplyKind::kInternalError);
    }
  }
  r.body_taken = 0;
  // The head is taken; what follows it in `remote` is the body.
  c->remote.nwritten = static_cast<uint32_t>(r.reqlen);
  if (!take_pending(c)) {
    drop_body(&r);
    return Refusal(ReplyKind::kInternalError);
  }
  if (r.body_taken < r.content_length && r.expects_continue) queue_continue(c);
  return Refusal();
}

bool take_body(Connection* c, Refusal* refused) {
  Request& r = c->req;
  if (r.body_taken < r.content_length && !take_pending(c)) {
    drop_body(&r);
    *refused = Refusal(ReplyKind::kInternalError);
    return false;
  }
  if (r.body_taken < r.content_length) return false;
  if (r.body) r.body.get()[r.content_length] = '\0';
  r.body_unread = false;
  // The interim reply goes out first, and is no part of the response.
  if (c->local.nread != 0) return false;
  c->resp.bytes_sent = 0;
  return true;
}

bool has_body(const Request& r) { return r.body || r.body_file.is_open(); }

char* body_text(Connection* c) {
  Request& r = c->req;
  if (r.body) return r.body.get();
  if (!r.body_file.is_open()) return nullptr;
  if (!r.body_map.data()) {
    // One byte more than the body, which the file reads as zero: the NUL
    // that ends the text, with no copy of the body to make room for it.
    size_t size = static_cast<size_t>(r.content_length) + 1;
    if (pf::resize_file(r.body_file.get(), size) != 0 || r.body_map.map(r.body_file.get(), size) != 0) {
      logmsg(kWarningLevel, "body: cannot map a file in %s: %s", spool_folder(), pf::error_text(pf::last_error()));
      return nullptr;
    }
  }
  return r.body_map.data();
}

long body_piece(Connection* c, uint32_t at, const char** piece, char* scratch, size_t size) {
  Request& r = c->req;
  if (at >= r.content_length) return 0;
  uint32_t left = r.content_length - at;
  if (r.body) {
    *piece = r.body.get() + at;
    return static_cast<long>(left);
  }
  if (!r.body_file.is_open()) return 0;
  long n = pf::read_at(r.body_file.get(), scratch, left < size ? left : size, at);
  if (n <= 0) {
    // The file held the body whole: coming short is a failure of the disk.
    logmsg(kWarningLevel, "body: cannot read a file in %s: %s", spool_folder(),
           n < 0 ? pf::error_text(pf::last_error()) : "it ends early");
    return -1;
  }
  *piece = scratch;
  return n;
}

void drop_body(Request* r) {
  r->body.reset();
  r->body_map.reset();
  r->body_file.reset();
}

bool body_awaited(const Connection* c) { return has_body(c->req) && c->req.body_taken < c->req.content_length; }

}  // namespace tornel
