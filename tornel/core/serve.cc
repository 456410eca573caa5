// The service step: read the request, hand a complete head to the parser,
// let the response source fill `local`, send it, and decide the end.
#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/tls.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

int readremote(Connection* c, char* place, uint32_t allowed) {
  int n;
  bool blocked = false;
  if (c->ssl && !(c->flags & kTlsAccepted)) {
    handshake(c);
    n = -1;
    blocked = true;
  } else if (c->ssl) {
    n = tls_read(c->ssl, place, static_cast<int>(allowed), &blocked);
  } else {
    n = static_cast<int>(pf::recv_some(c->sock, place, allowed));
    if (n < 0) blocked = pf::would_block(pf::last_error());
  }
  logmsg(kDebugLevel, "readremote: recv(%d, %u) = %d (%d)", c->sock, allowed, n, pf::last_error());
  if (n == 0 || (n < 0 && !blocked)) c->remote.done = 1;
  return n;
}

int writeremote(Connection* c, const char* bytes, uint32_t count) {
  if (c->send_length != 0) {
    uint32_t limit = c->header_length + c->send_length;
    if (c->bytes_sent + count > limit) count = c->bytes_sent < limit ? limit - c->bytes_sent : 0;
  }
  int n;
  bool blocked = false;
  if (count == 0) {
    n = 0;  // the limit is reached: nothing more goes to this client
  } else if (c->ssl) {
    n = tls_write(c->ssl, bytes, static_cast<int>(count), &blocked);
  } else {
    n = static_cast<int>(pf::send_some(c->sock, bytes, count));
    if (n < 0) blocked = pf::would_block(pf::last_error());
  }
  if (n > 0) {
    c->bytes_sent += static_cast<uint32_t>(n);
  } else if (n == 0) {
    c->remote.done = 1;
  } else if (!blocked) {
    c->remote.done = 1;
  } else if (c->send_length != 0 && c->bytes_sent >= c->header_length + c->send_length) {
    c->remote.done = 1;
  }
  return n;
}

// Bytes moved for this connection: it may live kTimeToLive seconds from now.
// Activity never adds up, so however many pieces a client dribbles in, it
// is released kTimeToLive seconds after the last of them.
static void renew_life(Connection* c) {
  if (c->expire_time < current_time + kTimeToLive) c->expire_time = current_time + kTimeToLive;
}

namespace {

// A reply may go out before the client has sent all of its request body
// (an error such as 405 or 413 refuses it unread). Closing a socket with
// unread bytes, or with bytes still arriving, makes the kernel answer with a
// reset, which can destroy the reply before the client has read it. So such
// a connection first shuts down its sending side (the client sees the end of
// the reply) and reads and drops what still comes, until the client closes,
// kLingerBytes have come or kLingerMs have passed; then it is closed. Some
// clients (curl among them) go on sending a refused body and read the reply
// only once they have sent it all: the byte bound is as large as a body the
// server would take whole.
constexpr int64_t kLingerMs = 2000;
constexpr uint32_t kLingerBytes = 16u << 20;

bool start_linger(Connection* c) {
  // A TLS connection ends with its close alert, sent at the release.
  if (c->ssl || !c->body_unread || c->remote.done) return false;
  if (pf::shutdown_send(c->sock) != 0) return false;
  // Nothing else may wake the wait meanwhile.
  pf::close_if_open(&c->wakeup[0]);
  pf::close_if_open(&c->wakeup[1]);
  c->linger_until_ms = pf::monotonic_ms() + kLingerMs;
  c->remote.nread = c->remote.nwritten = 0;
  return true;
}

void linger(Connection* c, const pf::WaitSet& sets) {
  if (sets.readable(c->sock)) {
    long n = pf::recv_some(c->sock, c->remote.buf, sizeof c->remote.buf);
    if (n > 0)
      c->linger_dropped += static_cast<uint32_t>(n);
    else if (n == 0 || !pf::would_block(pf::last_error()))
      c->remote.done = 1;
  }
  if (c->remote.done || c->linger_dropped >= kLingerBytes || pf::monotonic_ms() >= c->linger_until_ms)
    c->flags |= kFinished;
}

}  // namespace

void serve(Connection* c, const pf::WaitSet& sets) {
  TORNEL_ASSERT(c->sock != -1);

  if (c->linger_until_ms != 0) {
    linger(c, sets);
    return;
  }

  uint32_t room = kIoBufferSize - 1 - c->remote.nread;
  // Bytes the TLS library already took off the socket do not make it
  // readable; they are read as if they had just arrived.
  if (room > 0 && (sets.readable(c->sock) || tls_has_buffered(c))) {
    int n = readremote(c, c->remote.buf + c->remote.nread, room);
    if (n > 0) {
      c->remote.nread += static_cast<uint32_t>(n);
      c->remote.buf[c->remote.nread] = '\0';
      renew_life(c);
    } else if (!(c->flags & kHeadParsed) && c->remote.done) {
      c->flags |= kFinished;
    }
    logmsg(kDebugLevel, "serve: readremote returned %d", n);
  }

  if (!(c->flags & kHeadParsed) && !(c->flags & kFinished) && c->local.done == 0) {
    // Only the bytes that came since the last look are looked at: a head
    // dribbled in a byte at a time costs no more than one sent whole.
    c->reqlen = getreqlen_from(c->remote.buf, c->remote.nread, &c->head_scanned);
    if (c->reqlen == -1)
      senderr(c, 400, "Bad Request", "", "Bad request");
    else if (c->reqlen == 0 && c->remote.nread >= kIoBufferSize - 1)
      senderr(c, 400, "Bad Request", "", "Request is too big");
    else if (c->reqlen > 0)
      parse_request(c, c->remote.buf);
  }

  if (c->io_handler && c->local.nread != kIoBufferSize) {
    logmsg(kDebugLevel, "serve: calling local io");
    uint32_t filled = c->local.nread;
    int done = c->local.done;
    c->io_handler(c);
    // A handler is called every pass while `local` has room; only a call
    // that produced something, or ended the response, counts as activity.
    // Otherwise a script that neither writes nor ends would keep itself and
    // its client alive for ever.
    if (c->local.nread > filled || c->local.done != done) renew_life(c);
  }

  // Bytes that came into `local` during this pass were not there when the
  // wait was set up, so the wait could not say whether the socket takes
  // them: they are sent at once (a socket that is full answers "would
  // block", which changes nothing) instead of a whole pass later.
  uint32_t pending = c->local.nread - c->local.nwritten;
  if (pending > 0 && (sets.writable(c->sock) || !sets.watched_for_write(c->sock))) {
    int r = writeremote(c, c->local.buf + c->local.nwritten, pending);
    if (r > 0) {
      io_consume(&c->local, static_cast<uint32_t>(r));
      renew_life(c);
    }
    logmsg(kDebugLevel, "serve: writeremote returned %d", r);
  }

  if (c->remote.done && c->remote.nread == 0)
    c->flags |= kFinished;
  else if (c->local.done && c->local.nread == 0 && !start_linger(c))
    c->flags |= kFinished;
}
