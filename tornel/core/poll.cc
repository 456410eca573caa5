// The poll pass: the wait, the accept, one service step per connection and
// the release of finished or expired connections, with their access-log line.
#include <cstring>
#include <memory>
#include <new>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/tls.h"
#include "tornel/http/date.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

Connection* connections = nullptr;
int64_t current_time = 0;

namespace {
pf::WaitSet wait_set;

// After an accept failed for want of descriptors or memory the listener
// stays readable, and a wait that includes it would return at once, pass
// after pass, at full CPU. It is left out of the wait until a connection is
// released or this long has passed, whichever comes first.
constexpr int64_t kAcceptPauseMs = 1000;
int64_t accept_resume_ms = 0;   // monotonic time to try again; 0 when not paused
// One warning per episode: from the first such failure until a wait finds
// nobody left waiting on the listener.
bool accept_failure_logged = false;

// Clients taken from a non-blocking listener in one pass: a burst is taken
// in a few passes, while one pass never spends long on accepting alone.
constexpr int kMaxAcceptsPerPass = 64;

// True when a client was taken.
bool accept_one(int listen_sock) {
  pf::PeerAddress peer;
  int s = pf::accept_client(listen_sock, &peer);
  if (s != -1) {
    newconnection(s, peer);
    return true;
  }
  int err = pf::last_error();
  if (!pf::out_of_resources(err)) return false;  // nobody left, the client gave up, or a retry will do
  accept_resume_ms = pf::monotonic_ms() + kAcceptPauseMs;
  if (!accept_failure_logged)
    logmsg(kWarningLevel, "accept: %s; new clients wait until a connection is released",
           pf::error_text(err));
  accept_failure_logged = true;
  return false;
}
}  // namespace

namespace {

// Released records kept for the next accepts. A record is 256 KiB: handing
// one back to the allocator and asking again for every request costs the
// allocator's work and, whenever the heap shrinks and grows back, fresh pages
// to fault in. A few are kept, each made a new record again as it is put back.
constexpr int kSpareRecords = 8;
std::unique_ptr<Connection> spare_records[kSpareRecords];
int spare_count = 0;

// A record as make_unique_for_overwrite gives one: the fields with
// initializers set, the large texts and buffers as they were.
std::unique_ptr<Connection> take_record() {
  if (spare_count > 0) return std::move(spare_records[--spare_count]);
  return std::make_unique_for_overwrite<Connection>();
}

void put_back_record(std::unique_ptr<Connection> c) {
  if (spare_count == kSpareRecords) return;  // released here
  // Ending the record's life releases its owned texts; making a new one in
  // its place with default initialization sets every field that has an
  // initializer and leaves the buffers unzeroed.
  Connection* p = c.get();
  std::destroy_at(p);
  ::new (static_cast<void*>(p)) Connection;
  spare_records[spare_count++] = std::move(c);
}

}  // namespace

void io_consume(IoBuffer* io, uint32_t n) {
  TORNEL_ASSERT(io->nwritten <= io->nread);
  TORNEL_ASSERT(io->nread <= sizeof(io->buf));
  io->nwritten += n;
  TORNEL_ASSERT(io->nwritten <= io->nread);
  if (io->nwritten == io->nread) io->nwritten = io->nread = 0;
}

// Adds every connection's descriptors. Returns true when some connection
// has work that no descriptor will announce: decrypted bytes held by the TLS
// library, or a response source with more to give while `local` has room.
// The pass must not sleep then.
static bool build_sets(pf::WaitSet* sets) {
  bool busy = false;
  for (Connection* c = connections; c; c = c->next) {
    // The client socket is watched for reading only while `remote` has room
    // to read into: with no room the service step reads nothing, and bytes
    // waiting on the socket would end every wait at once, pass after pass.
    // A client that goes away meanwhile is still noticed: a send to it fails,
    // and expiry applies as ever.
    if (c->remote.nread < kIoBufferSize - 1) {
      if (tls_has_buffered(c)) busy = true;
      sets->add_read(c->sock);
    }
    if (c->flags & kPipelined) busy = true;
    if (c->local.nread != c->local.nwritten) sets->add_write(c->sock);
    if (c->local.nread != kIoBufferSize && c->resp.io_handler) {
      if (c->resp.wait_fd != -1) {
        sets->add_read(c->resp.wait_fd);
        // Body bytes, or the input's end, wait for the script to take them.
        if (c->resp.wait_write) sets->add_write(c->resp.wait_fd);
      } else if (c->resp.ready) {
        busy = true;
      }
    }
  }
  return busy;
}

extern "C" void tornel_poll(int listen_sock, unsigned timeout_ms) {
  current_time = pf::now_seconds();
  wait_set.clear();
  bool listening = listen_sock != -1;
  if (listening && accept_resume_ms != 0) {
    int64_t left = accept_resume_ms - pf::monotonic_ms();
    if (left <= 0) {
      accept_resume_ms = 0;
    } else {
      listening = false;
      if (static_cast<int64_t>(timeout_ms) > left) timeout_ms = static_cast<unsigned>(left);
    }
  }
  if (listening) wait_set.add_read(listen_sock);
  if (build_sets(&wait_set)) timeout_ms = 0;

  if (wait_set.wait(timeout_ms) < 0) {
    logmsg(kDebugLevel, "select: %s", pf::error_text(pf::last_error()));
    return;
  }

  if (listening) {
    if (wait_set.readable(listen_sock)) {
      // A blocking listener (one the embedding program made) would block the
      // pass once its queue is empty: it gets one accept per pass.
      int most = pf::is_nonblocking(listen_sock) ? kMaxAcceptsPerPass : 1;
      for (int i = 0; i < most && accept_one(listen_sock); ++i) {
      }
    } else
      accept_failure_logged = false;  // nobody is waiting: the episode is over
  }

  Connection** link = &connections;
  while (Connection* c = *link) {
    serve(c, wait_set);
    if ((c->flags & kFinished) || c->expire_time < current_time)
      disconnect(c, link);  // *link now points at the successor
    else
      link = &c->next;
  }
}

void newconnection(int sock, const pf::PeerAddress& peer) {
  if (pf::set_nonblocking(sock) != 0) {
    logmsg(kWarningLevel, "newconnection: nonblock: %s", pf::error_text(pf::last_error()));
    pf::close_fd(sock);
    return;
  }
  void* ssl = nullptr;
  if (tls_enabled()) {
    ssl = tls_new(sock);
    if (!ssl) {
      pf::close_fd(sock);
      return;
    }
  }
  std::unique_ptr<Connection> owned;
  try {
    // Zeroing the buffers at every accept would cost more than the rest of
    // a small request: they start empty by their lengths instead.
    owned = take_record();
  } catch (const std::bad_alloc&) {
    pf::close_fd(sock);
    tls_free(ssl);
    logmsg(kWarningLevel, "newconnection: calloc: %s", strerror(ENOMEM));
    return;
  }
  Connection* c = owned.release();  // the list owns it; disconnect() releases it
  c->req.uri[0] = c->req.saved_uri[0] = '\0';
  c->local.buf[0] = c->remote.buf[0] = '\0';
  c->next = connections;
  connections = c;
  c->peer = peer;
  c->sock = sock;
  c->ssl = ssl;
  if (c->ssl) handshake(c);
  c->expire_time = current_time + kTimeToLive;
  logmsg(kDebugLevel, "%p %d connected.", static_cast<void*>(c), sock);
}

void log_access(const Connection* c) {
  char addr[pf::kPeerTextSize];
  pf::format_peer(c->peer, addr, sizeof addr);
  char when[64];
  format_log_time(current_time, when, sizeof when);
  unsigned long body = c->resp.bytes_sent > c->resp.header_length ? c->resp.bytes_sent - c->resp.header_length : 0;
  fprintf(access_log_file, "%s - %s [%s] \"%s %s %s\" %d %lu ", addr,
          c->req.user ? c->req.user.get() : "-", when, c->req.method_name, c->req.saved_uri, c->req.protocol, c->resp.status,
          body);
  if (c->req.referer)
    fprintf(access_log_file, "\"%s\"", c->req.referer.get());
  else
    fputc('-', access_log_file);
  fputc(' ', access_log_file);
  if (c->req.user_agent)
    fprintf(access_log_file, "\"%s\" ", c->req.user_agent.get());
  else
    fputc('-', access_log_file);
  fputc('\n', access_log_file);
  fflush(access_log_file);
}

void disconnect(Connection* c, Connection** prev_link) {
  logmsg(kDebugLevel, "disconnecting %p", static_cast<void*>(c));
  *prev_link = c->next;
  accept_resume_ms = 0;  // descriptors come free: accepting may succeed again
  // A kept connection that waits for its next request has logged every
  // request it carried.
  bool in_request = c->responses == 0 || c->req.head_parsed || c->remote.nread > 0;
  if (access_log_file && in_request) log_access(c);
  // The response's source gives back what it holds; the owned texts go
  // with the record.
  end_response(c);
  if (c->ssl) {
    // A body that ends with the close must not look cut short to the client.
    tls_close_notify(c->ssl);
    tls_free(c->ssl);
  }
  c->ssl = nullptr;
  pf::close_if_open(&c->sock);
  put_back_record(std::unique_ptr<Connection>(c));
}

void close_all_connections() {
  while (connections) disconnect(connections, &connections);
}

void reset_request(Request* r) {
  std::destroy_at(r);
  ::new (static_cast<void*>(r)) Request;
  r->uri[0] = r->saved_uri[0] = '\0';
}

void release_source(Connection* c) {
  c->resp.io_handler = nullptr;
  c->resp.wait_fd = -1;
  c->resp.ready = false;
  if (IoHandler release = c->resp.release) {
    c->resp.release = nullptr;
    release(c);
  }
}

void end_response(Connection* c) {
  release_source(c);
  c->resp = Response{};
}
