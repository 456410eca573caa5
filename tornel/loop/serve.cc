// The service step: read the request, hand a complete head to the parser,
// let the response source fill `local`, send it, and decide the end.
#include <cerrno>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/embed/error_page.h"
#include "tornel/embed/websocket.h"
#include "tornel/http/body.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/tls.h"
#include "tornel/platform/platform.h"
#include "tornel/route/router.h"

namespace pf = tornel::platform;

namespace tornel {

int readremote(Connection* c, char* place, uint32_t allowed) {
  int n;
  bool blocked = false;
  if (c->ssl && !(c->flags & kTlsAccepted)) {
    handshake(c);
    n = -1;
    blocked = true;
  } else if (c->ssl) {
    n = tls_read(c, place, static_cast<int>(allowed), &blocked);
  } else {
    n = static_cast<int>(pf::recv_some(c->sock, place, allowed));
    if (n < 0) blocked = pf::would_block(pf::last_error());
    if (n > 0 && static_cast<uint32_t>(n) < allowed) c->flags |= kDrained;
  }
  logmsg(c, kDebugLevel, "readremote: recv(%d, %u) = %d (%d)", c->sock, allowed, n, pf::last_error());
  // The end of the client's input is not the client leaving: a client may
  // shut its sending side and still read every reply it is owed. A failed
  // read (a reset) is the client gone.
  if (n == 0 || (n < 0 && !blocked)) c->remote.done = true;
  if (n < 0 && !blocked) c->flags |= kFinished;
  return n;
}

int writeremote(Connection* c, const char* bytes, uint32_t count) {
  if (c->resp.send_length != 0) {
    uint32_t limit = c->resp.header_length + c->resp.send_length;
    if (c->resp.bytes_sent + count > limit) count = c->resp.bytes_sent < limit ? limit - c->resp.bytes_sent : 0;
  }
  int n;
  bool blocked = false;
  if (count == 0) {
    n = 0;  // the limit is reached: nothing more goes to this client
  } else if (c->ssl) {
    n = tls_write(c, bytes, static_cast<int>(count), &blocked);
  } else {
    n = static_cast<int>(pf::send_some(c->sock, bytes, count));
    if (n < 0) blocked = pf::would_block(pf::last_error());
  }
  if (n > 0) {
    c->resp.bytes_sent += static_cast<uint32_t>(n);
  } else if (count != 0 && (n == 0 || !blocked)) {
    // Nothing can reach this client any more: the socket would read as
    // ready for writing in every wait from now on. The connection ends with
    // this pass.
    c->flags |= kFinished;
  }
  return n;
}

constexpr uint64_t kFilePiece = 256 * 1024;
// Pieces of `local` a step fills and sends over TLS, at most, as long as the
// socket takes them whole: as much as kFilePiece.
constexpr int kTlsPiecesPerStep = 4;

// The strict_transport_security option: every answer over TLS tells the
// browser to use only HTTPS with this site for that many seconds. The line
// goes after the status line of a head about to be sent, whoever made the
// head (a file, a handler, a script, the server's own reply), once: a head
// that already has it right there is left as it is.
static void add_transport_security(Connection* c) {
  int seconds = opt_int(c, kStrictTransportSecurity);
  IoBuffer* l = &c->local;
  if (seconds <= 0 || c->resp.bytes_sent != 0 || l->nwritten != 0 || l->nread < 9 || !l->buf ||
      memcmp(l->buf, "HTTP/1.", 7) != 0)
    return;
  // The status line ends at the head's first line end, a CRLF.
  const char* lf = static_cast<const char*>(memchr(l->buf, '\n', l->nread));
  if (!lf || lf[-1] != '\r') return;
  const char* end = lf - 1;
  static const char kName[] = "Strict-Transport-Security: ";
  size_t at = static_cast<size_t>(end - l->buf) + 2;
  if (l->nread - at >= sizeof kName - 1 && memcmp(l->buf + at, kName, sizeof kName - 1) == 0) return;
  char line[80];
  int n = snprintf(line, sizeof line, "%smax-age=%d\r\n", kName, seconds);
  if (n <= 0 || l->nread + static_cast<uint32_t>(n) > l->size) return;  // no room: the head goes as it is
  memmove(l->buf + at + n, l->buf + at, l->nread - at);
  memcpy(l->buf + at, line, static_cast<size_t>(n));
  l->nread += static_cast<uint32_t>(n);
  c->resp.header_length += static_cast<uint32_t>(n);
}

// Sends the next part of a file body that goes from its descriptor to the
// socket; what writeremote is for bytes in `local`. Returns the bytes sent.
static long send_file_body(Connection* c) {
  uint64_t end = uint64_t{c->resp.header_length} + c->resp.send_length;
  uint64_t left = end > c->resp.bytes_sent ? end - c->resp.bytes_sent : 0;
  if (left == 0) return 0;
  // At most kFilePiece a step, as a file read into `local` moves at most a
  // buffer: one large file does not hold the pass from the others.
  long n = pf::send_file_part(c->sock, c->resp.rfd, c->resp.file_at,
                              static_cast<size_t>(left < kFilePiece ? left : kFilePiece));
  if (n > 0) {
    c->resp.bytes_sent += static_cast<uint32_t>(n);
    c->resp.file_at += static_cast<uint64_t>(n);
  } else if (n == 0) {
    // The file ended before the length its head announced (it shrank while
    // being sent): the connection ends after what was sent, as when a
    // file read into `local` comes short.
    logmsg(c, kWarningLevel, "get_file: %s: the file ended before its length", c->req.uri.get());
    c->resp.keep = false;
    c->resp.complete = true;
    c->resp.send_from_file = false;
  } else if (!pf::would_block(pf::last_error())) {
    c->flags |= kFinished;  // the client has gone
  }
  return n;
}

// Bytes moved for this connection: it may live kTimeToLive seconds from now.
// Activity never adds up, so however many pieces a client dribbles in, it
// is released kTimeToLive seconds after the last of them. A request head
// gets no more than kTimeToLive seconds from its first byte, however it
// dribbles: a byte now and then must not hold a connection for ever.
static void renew_life(Connection* c) {
  int64_t until = now_of(c) + kTimeToLive;
  if (!c->req.head_parsed && c->head_deadline != 0 && until > c->head_deadline) until = c->head_deadline;
  if (c->expire_time < until) c->expire_time = until;
}

bool renew_if_draining(Connection* c) {
  bool waiting = c->local.nread != c->local.nwritten || c->resp.send_from_file || tls_has_unsent(c);
  if (!waiting || c->unacked < 0 || (c->flags & kFinished)) return false;
  long now = pf::unacked_bytes(c->sock);
  bool taking = now >= 0 && now < c->unacked;
  c->unacked = now;
  if (taking) renew_life(c);
  return taking;
}

// The request head allows another request after this one, and the server
// keeps connections.
static bool wants_keep_alive(const Connection* c) {
  if (opt_int(c, kKeepAlive) == 0 || c->responses + 1 >= kMaxKeptResponses) return false;
  // A body that no source will read would be taken for the next request:
  // a POST's is read (by a registered URL, a route or a script), and so is
  // that of another method, which only a route takes. One that ends up
  // unread keeps no connection (send_own_reply).
  if (request_has_body(c->req) && (c->req.method == kGet || c->req.method == kHead)) return false;
  return c->req.head_allows_keep;
}

// The response has been sent and the connection stays: the request is
// finished and made new. Bytes the client sent after the request (and its
// body) are the start of the next one.
static void start_next_request(Connection* c) {
  finish_request(c);
  reset_request(&c->req);
  uint32_t from = c->remote.nwritten;
  uint32_t left = c->remote.nread - from;
  if (left > 0) {
    memmove(c->remote.buf, c->remote.buf + from, left);
    c->remote.nread = left;
    c->remote.nwritten = 0;
    c->remote.buf[left] = '\0';
  } else {
    io_release(&c->remote, blocks_of(c));  // waiting for the next request costs no buffer
  }
  io_release(&c->local, blocks_of(c));
  ++c->responses;
  c->unacked = -1;
  // Waiting for a next request is cheaper than waiting for the rest of one.
  // A next request already begun has its head's time from now on.
  int idle = opt_int(c, kKeepAliveTimeout);
  c->head_deadline = left > 0 ? now_of(c) + kTimeToLive : 0;
  c->expire_time = now_of(c) + (left > 0 ? kTimeToLive : idle);
}

// Looks for the end of the head in what has come, and once it is there
// parses and routes it; the refusal to send instead, if any.
static Refusal answer_head(Connection* c) {
  // Only the bytes that came since the last look are looked at: a head
  // dribbled in a byte at a time costs no more than one sent whole.
  c->req.reqlen = getreqlen_from(c->remote.buf, c->remote.nread, &c->req.head_scanned);
  if (c->req.reqlen == -1) return Refusal(ReplyKind::kBadHead);
  if (c->req.reqlen == 0)
    return c->remote.nread >= kIoBufferSize - 1 ? Refusal(ReplyKind::kHeadTooBig) : Refusal();
  Refusal refused = parse_request(c, c->remote.buf);
  if (refused || !c->req.head_parsed) return refused;
  c->req.keep_alive = wants_keep_alive(c);
  // The head is taken; what follows it is the body or the next request,
  // and stays for the source and for start_next_request (or, on a
  // connection that ends with this response, tells that the client sent
  // more than it will be answered).
  c->remote.nwritten = static_cast<uint32_t>(c->req.reqlen);
  return route_request(c);
}

// Fills and sends of one step while a source has more at once and the
// socket takes all of it: up to a MiB of a large answer a step.
static constexpr int kFillBurst = 16;

// Whole requests that one pass serves on one connection, one after the
// other; a client that sends more in one go is served on in later passes.
static constexpr int kRequestsPerPass = 16;

namespace {

// Where a read goes when `remote` has no full block: its bytes are then
// moved into a block of the size they need. One area serves every
// connection of the loop.
char* read_scratch(const Connection* c) { return scratch_of(c).read; }

// Reads into `remote`, at most room bytes, as readremote does. A connection
// that has sent nothing holds no block: the first bytes are read aside and
// take a first block, or a full one when they do not fit it; a head that
// outgrows the first block moves into a full one. Memory running out ends
// the connection without a reply (-1).
int read_request_bytes(Connection* c, uint32_t room) {
  IoBuffer* r = &c->remote;
  if (r->size == kIoBufferSize) return readremote(c, r->buf + r->nread, room);
  int n = readremote(c, read_scratch(c), room);
  if (n <= 0) return n;
  uint32_t need = r->nread + static_cast<uint32_t>(n) + 1;  // the NUL after the bytes
  if (!io_reserve(r, need <= kFirstBlockSize ? kFirstBlockSize : kIoBufferSize, blocks_of(c))) {
    logmsg(c, kWarningLevel, "serve: %s", strerror(ENOMEM));
    r->done = 1;
    c->flags |= kFinished;
    return -1;
  }
  memcpy(r->buf + r->nread, read_scratch(c), static_cast<size_t>(n));
  return n;
}

// A connection may end while its client is still sending: a reply that
// refuses a body unread (405, 413), the last response a connection may
// carry with more requests pipelined behind it, a closing response followed
// by more requests. Closing a socket with unread bytes, or with bytes still
// arriving, makes the kernel answer with a reset, which can destroy the
// reply before the client has read it. So such a connection first shuts
// down its sending side (the client sees the end of the reply) and reads and
// drops what still comes, until the client closes, kLingerBytes have come
// or kLingerMs have passed; then it is closed. Some clients (curl among
// them) go on sending a refused body and read the reply only once they have
// sent it all: the byte bound is as large as a body the server would take
// whole.
constexpr int64_t kLingerMs = 2000;
constexpr uint32_t kLingerBytes = 16u << 20;

bool start_linger(Connection* c, bool may_still_send = false) {
  // A TLS connection ends with its close alert, sent at the release; but a
  // WebSocket client that may be in the middle of a message gets the alert
  // now and the linger after it (its bytes are dropped unread). A client
  // whose input has ended sends nothing that could cause a reset.
  if ((c->ssl && !may_still_send) || c->remote.done) return false;
  // Input not read: a body, bytes read past the request, or bytes waiting
  // on the socket; or a client that may be sending still (a WebSocket
  // client in the middle of a message when its socket failed).
  // A read of this very step that came short took all there was: the
  // system need not be asked again.
  bool unread = may_still_send || c->req.body_unread || c->remote.nread > c->remote.nwritten ||
                (!(c->flags & kDrained) && pf::unread_bytes(c->sock) > 0);
  if (!unread) return false;
  if (c->ssl) tls_close_notify(c->ssl);
  if (pf::shutdown_send(c->sock) != 0) return false;
  // Nothing else may wake the wait meanwhile.
  release_source(c);
  c->linger_until_ms = pf::monotonic_ms() + kLingerMs;
  // A client that neither sends nor closes wakes nothing: its life ends the
  // linger.
  c->expire_time = now_of(c) + (kLingerMs + 999) / 1000;
  io_release(&c->remote, blocks_of(c));
  io_release(&c->local, blocks_of(c));
  return true;
}

void linger(Connection* c, const SocketEvents& ev) {
  if (ev.readable) {
    long n = pf::recv_some(c->sock, read_scratch(c), kIoBufferSize);
    if (n > 0)
      c->linger_dropped += static_cast<uint32_t>(n);
    else if (n == 0 || !pf::would_block(pf::last_error()))
      c->remote.done = true;
  }
  if (c->remote.done || c->linger_dropped >= kLingerBytes || pf::monotonic_ms() >= c->linger_until_ms)
    c->flags |= kFinished;
}

}  // namespace

uint32_t reading_room(const Connection* c) {
  if (c->remote.done) return 0;
  if (c->ws.socket) return ws_wants_input(c->ws.socket) ? kIoBufferSize : 0;
  // While a request is answered, what the client sends after it waits in
  // the socket, not in memory: a client that pipelines requests and reads
  // nothing would otherwise hold a full buffer of them. A body being
  // gathered is read, as the answer needs it.
  if (c->req.head_parsed && !body_awaited(c)) return 0;
  uint32_t room = kIoBufferSize - 1 - c->remote.nread;
  // A head is read into the first block, and into a full one only when it
  // outgrows it.
  if (!c->req.head_parsed && c->remote.size != kIoBufferSize && c->remote.nread < kFirstBlockSize - 1)
    room = kFirstBlockSize - 1 - c->remote.nread;
  return room;
}

namespace {

// Sends what the socket has queued, as much as the client takes now.
void flush_websocket(Connection* c) {
  WsSocket* s = c->ws.socket;
  const char* bytes = nullptr;
  size_t n;
  while (!(c->flags & kFinished) && (n = ws_pending(s, &bytes)) > 0) {
    uint32_t count = n > (1u << 20) ? 1u << 20 : static_cast<uint32_t>(n);
    int r = writeremote(c, bytes, count);
    if (r <= 0) break;
    ws_sent(s, static_cast<size_t>(r));
  }
}

// The step of a connection that has become a WebSocket: its timers, the
// frames that came, what is queued, and the end once the socket is over.
// No HTTP rule applies any more: its life is the socket's deadline.
void serve_websocket(Connection* c, const SocketEvents& ev) {
  WsSocket* s = c->ws.socket;
  ws_timers(s, now_of(c));
  if (ws_wants_input(s) && (ev.readable || tls_has_buffered(c))) {
    // A few reads a pass: one client sending without pause does not hold
    // the pass.
    for (int i = 0; i < 4 && ws_wants_input(s); ++i) {
      int n = readremote(c, read_scratch(c), kIoBufferSize);
      if (n > 0) ws_take_input(s, reinterpret_cast<uint8_t*>(read_scratch(c)), static_cast<size_t>(n));
      if (n < static_cast<int>(kIoBufferSize) && !tls_has_buffered(c)) break;
    }
    if (c->remote.done || (c->flags & kFinished)) ws_input_ended(s);
  }
  flush_websocket(c);
  if (tls_has_unsent(c) && !(c->flags & kFinished)) tls_flush(c);
  if (c->flags & kFinished) {
    ws_input_ended(s);
    return;
  }
  // The close frame goes before the close, over TLS too.
  if (ws_over(s, now_of(c)) && !tls_has_unsent(c)) {
    bool may_send = ws_client_may_send(s);
    ws_finish(c);
    // The close frame has gone: the close, after a linger when the client
    // may still send, so that no reset destroys it.
    if (!start_linger(c, may_send)) c->flags |= kFinished;
    return;
  }
  c->expire_time = ws_deadline(s, now_of(c));
}

// The 101 is queued and on_open has accepted: the request is over (its
// access-log line says 101), and what the client sent after its head is
// its first frames.
void enter_websocket(Connection* c) {
  WsSocket* s = c->ws.socket;
  c->resp.status = 101;
  c->resp.header_length = ws_head_length(s);
  if (c->remote.nread > c->remote.nwritten)
    ws_take_input(s, reinterpret_cast<uint8_t*>(c->remote.buf + c->remote.nwritten),
                  c->remote.nread - c->remote.nwritten);
  finish_request(c);
  reset_request(&c->req);
  io_release(&c->remote, blocks_of(c));
  io_release(&c->local, blocks_of(c));
  // The request has been logged: the end of the connection logs nothing more.
  c->responses = 1;
  c->head_deadline = 0;
  c->unacked = -1;
}

}  // namespace

void serve(Connection* c, const SocketEvents& ev) {
  TORNEL_ASSERT(c->sock != -1);
  // Its handler runs on the pool: the record is the handler's.
  if (c->flags & kOnPool) return;

  if (c->linger_until_ms != 0) {
    linger(c, ev);
    return;
  }
  if (c->ws.socket) {
    serve_websocket(c, ev);
    return;
  }

  uint32_t room = reading_room(c);
  // Bytes the TLS library already took off the socket do not make it
  // readable; they are read as if they had just arrived.
  char* body_place = nullptr;
  uint32_t body_room = 0;
  if (room > 0 && (ev.readable || tls_has_buffered(c)) && body_read_place(c, &body_place, &body_room)) {
    // A sized body that waits in memory takes its bytes straight from the
    // socket, as many as have come.
    int n = readremote(c, body_place, body_room);
    if (n > 0) {
      body_bytes_read(c, static_cast<uint32_t>(n));
      renew_life(c);
    }
  } else if (room > 0 && (ev.readable || tls_has_buffered(c))) {
    int n = read_request_bytes(c, room);
    if (n > 0) {
      c->remote.nread += static_cast<uint32_t>(n);
      c->remote.buf[c->remote.nread] = '\0';
      if (c->head_deadline == 0) c->head_deadline = now_of(c) + kTimeToLive;
      renew_life(c);
    }
    logmsg(c, kDebugLevel, "serve: readremote returned %d", n);
  }

  c->flags &= ~kPipelined;
  for (int round = 1;; ++round) {
    if (!c->req.head_parsed && !(c->flags & kFinished) && !c->resp.complete) {
      if (Refusal r = answer_head(c)) send_refusal(c, r);
      if (c->ws.socket) {
        enter_websocket(c);
        serve_websocket(c, SocketEvents{});
        return;
      }
      // The head is complete: from here its answer has a life of its own.
      if (c->req.head_parsed) renew_life(c);
    }

    // A source that has more at once (a framed answer's rest, a stream
    // that keeps giving, a file's next piece) while the socket takes all it
    // is given fills and sends again in this step, a few times: a large
    // answer does not wait a pass for each buffer of it, and the wait's
    // interest stays as it is.
    bool moved = false;
    for (int burst = 0;; ++burst) {
      // Before a source fills the rest of `local`: the head has its room.
      if (c->ssl && c->resp.bytes_sent == 0 && c->local.nread != 0) add_transport_security(c);
      if (c->resp.fill && c->local.nread != kIoBufferSize) {
        logmsg(c, kDebugLevel, "serve: calling local io");
        uint32_t filled = c->local.nread;
        bool complete = c->resp.complete;
        if (Refusal r = c->resp.fill(c)) send_refusal(c, r);
        // A source is asked every pass while `local` has room; only a call
        // that produced something, or ended the response, counts as activity.
        // Otherwise a script that neither writes nor ends would keep itself
        // and its client alive for ever.
        if (c->local.nread > filled || c->resp.complete != complete) renew_life(c);
      }

      // Bytes that came into `local` during this pass were not there when the
      // wait was set up, so the wait could not say whether the socket takes
      // them: they are sent at once (a socket that is full answers "would
      // block", which changes nothing) instead of a whole pass later.
      if (c->ssl && c->resp.bytes_sent == 0 && c->local.nread != 0) add_transport_security(c);
      uint32_t pending = c->local.nread - c->local.nwritten;
      bool sent_all = false;
      if (pending > 0 && (ev.writable || !ev.write_watched)) {
        int r = writeremote(c, c->local.buf + c->local.nwritten, pending);
        if (r > 0) {
          io_consume(&c->local, static_cast<uint32_t>(r));
          renew_life(c);
          moved = true;
          sent_all = static_cast<uint32_t>(r) == pending;
        }
        logmsg(c, kDebugLevel, "serve: writeremote returned %d", r);
      } else if (pending == 0 && tls_has_unsent(c) && (ev.writable || !ev.write_watched)) {
        // Records made from bytes already taken still wait for the socket.
        tls_flush(c);
      }
      if (!sent_all || c->local.nread != 0 || (c->ssl && tls_unsent(c)) || !c->resp.fill || !c->resp.ready || c->resp.complete ||
          (c->flags & kFinished) || burst == (c->ssl ? kTlsPiecesPerStep : kFillBurst) - 1)
        break;
    }
    if (c->resp.send_from_file && c->local.nread == c->local.nwritten && !(c->flags & kFinished) &&
        (ev.writable || !ev.write_watched || moved)) {
      if (send_file_body(c) > 0) {
        renew_life(c);
        moved = true;
      }
    }
    // A response ends at its send limit: bytes a source produced beyond it
    // (file bytes read past a range) are not the client's, and left in
    // `local` they would keep the socket watched for writing with nothing
    // that may be sent.
    if (c->resp.send_length != 0 && c->resp.bytes_sent >= c->resp.header_length + c->resp.send_length) {
      c->local.nread = c->local.nwritten = 0;
      if (!c->resp.complete) {
        c->resp.complete = true;
        release_source(c);
      }
    }
    // A socket with a large send buffer takes nothing new until much of it
    // has gone, which for a client that reads slowly can take longer than a
    // life. While it waits, a client that is still taking bytes is alive:
    // the bytes the kernel holds unacknowledged fall. The measure starts
    // when the socket stops taking everything offered.
    if (c->local.nread == c->local.nwritten && !c->resp.send_from_file && !tls_has_unsent(c)) {
      c->unacked = -1;
    } else if (!(c->flags & kFinished)) {
      // A step that moved bytes only takes a new measure.
      if (moved || c->unacked < 0)
        c->unacked = pf::unacked_bytes(c->sock);
      else
        renew_if_draining(c);
    }

    // Over TLS the last records may still wait for the socket.
    bool sent = c->resp.complete && c->local.nread == 0 && !tls_has_unsent(c);
    if (!sent || !c->resp.keep || !c->req.keep_alive || (c->flags & kFinished)) break;
    start_next_request(c);
    if (c->remote.nread == 0) {
      // Idle until the next request comes, unless none can come.
      if (c->remote.done) c->flags |= kFinished;
      return;
    }
    if (round == kRequestsPerPass) {
      c->flags |= kPipelined;
      return;
    }
  }

  if (c->flags & kFinished) return;
  if (c->resp.complete && c->local.nread == 0 && !tls_has_unsent(c)) {
    // Sent, and the connection does not stay.
    if (!start_linger(c)) c->flags |= kFinished;
  } else if (c->remote.done && (!c->req.head_parsed || body_awaited(c))) {
    // The input has ended short of a whole request: no reply is owed, and
    // none will be. A request being answered is answered whole first.
    c->flags |= kFinished;
  }
}

}  // namespace tornel
