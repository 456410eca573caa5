// The poll pass: the wait, the accept, a service step for each connection
// that has something to do, and the release of finished or expired
// connections, with their access-log line. A pass costs what its active
// connections cost: the wait watches each descriptor for what its connection
// needs now (changed only when that changes), the connections with work and
// no descriptor to announce it are on a list, and lives end in the order of
// a heap.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/watch.h"
#include "tornel/embed/error_page.h"
#include "tornel/embed/handler_pool.h"
#include "tornel/embed/websocket.h"
#include "tornel/http/reply.h"
#include "tornel/loop/expiry.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/tls.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

namespace tornel {

// Makes the record of a client socket that is non-blocking already.
static void new_client(Loop& loop, int sock, const pf::PeerAddress& peer, void* tls);

namespace {

// Runs the calls handed so far, outside the lock: a call may hand another,
// which then runs in the next pass. Then the connections whose handler
// returned on the pool get the rest of their answer, and are served in this
// pass.
void run_handed_calls(Loop& loop) {
  if (!loop.calls_handed.exchange(false)) return;
  std::vector<HandedCall> calls;
  std::vector<Connection*> answers;
  {
    std::lock_guard<std::mutex> hold(loop.handed_lock);
    calls.swap(loop.handed_calls);
    answers.swap(loop.pool_answers);
  }
  for (HandedCall& call : calls) call.fn(call.arg);
  if (!calls.empty()) fs_cache::note_outside_code(*loop.files);  // they may have changed files
  for (Connection* c : answers) {
    if (Refusal r = finish_pool_call(c)) send_refusal(c, r);
    if (!(c->flags & kQueued)) {
      c->flags |= kQueued;
      loop.ready_list.push_back(c);
    }
  }
}

// Makes the wake descriptor once, and watches it. It is kept for the life
// of the loop, as the wait itself is.
void ready_wake(Loop& loop) {
  if (loop.wake_fd.load() != -1) return;
  int fd = pf::make_wake_fd();
  if (fd == -1) return;  // tornel_wake then only marks the request: the next pass sees it
  if (loop.wait.watch(fd, true, false) != 0) {
    pf::close_fd(fd);
    return;
  }
  loop.wake_fd.store(fd);
}

// Connections released since the heap's free pages were last handed back.
// After a burst (many connections gone) the first pass that finds nothing
// to do hands them back: the allocator keeps freed memory for the process
// otherwise, and a server that once held a thousand busy connections would
// stay that large while idle.
constexpr int kReleasesBeforeGivingBack = 16;

// The file cache's change events: watched by the wait, and taken in the
// pass that finds them, before any connection is served. The poll() wait
// looks at its descriptors one after the other, so a change reported while
// it looks may show after a client's request made later: with it the
// events are taken in every pass.
void take_file_events(Loop& loop) {
  const pf::EventWait& w = loop.wait;
  int fd = fs_cache::events_fd(*loop.files);
  if (fd != loop.watched_events) {
    if (loop.watched_events != -1) loop.wait.forget(loop.watched_events);
    loop.watched_events = -1;
    if (fd != -1 && loop.wait.watch(fd, true, false) == 0) loop.watched_events = fd;
    if (fd != -1) fs_cache::take_events(*loop.files);
    return;
  }
  if (fd != -1 && (w.kind() == pf::WaitKind::kPoll || w.readable(fd))) fs_cache::take_events(*loop.files);
}

// The listener's blocking mode, asked once per listener rather than once
// per pass.
bool listener_nonblocking(Loop& loop, int fd) {
  if (fd != loop.known_listener) {
    loop.known_listener = fd;
    loop.known_nonblocking = pf::is_nonblocking(fd);
  }
  return loop.known_nonblocking;
}

// The wait watches these listeners (none while accepting is paused), each
// one shared with the server's other loops when it has more than one.
void set_listeners(Loop& loop, const ListenerRef* refs, size_t n) {
  std::vector<int>& watched = loop.watched_listeners;
  if (watched.size() == n && (n == 0 || watched[0] == refs[0].fd)) {
    // Asked every pass, and nearly always the same one listener.
    bool same = true;
    for (size_t i = 1; same && i < n; ++i) same = watched[i] == refs[i].fd;
    if (same) return;
  }
  for (int fd : watched) loop.wait.forget(fd);
  watched.clear();
  const bool shared = loop.server->loops_ready.load() > 1;
  // Set here rather than where the listeners are made, so that it covers
  // the program's own listeners handed to tornel_poll too, and a value set
  // after tornel_server_listen. A client that sends its request with its
  // connection (browsers and load tools do) then comes with its bytes, and
  // is served in the pass that accepts it instead of in a second one.
  const int defer = opt_int(*loop.server, kDeferAccept);
  for (size_t i = 0; i < n; ++i) {
    if (defer > 0 && pf::defer_accept(refs[i].fd, defer) != 0)
      logmsg(loop, kWarningLevel, "defer_accept: %s", pf::error_text(pf::last_error()));
    if (loop.wait.watch(refs[i].fd, true, false, shared) == 0) watched.push_back(refs[i].fd);
  }
}

// After an accept failed for want of descriptors or memory the listener
// stays readable, and a wait that includes it would return at once, pass
// after pass, at full CPU. It is left out of the wait until a connection is
// released or this long has passed, whichever comes first. One warning per
// episode: from the first such failure until a wait finds nobody left
// waiting on the listener.
constexpr int64_t kAcceptPauseMs = 1000;

// Clients taken from a non-blocking listener in one pass: a burst is taken
// in a few passes, while one pass never spends long on accepting alone.
// A listener that several loops share gives each a few at a time, so that
// a burst spreads over them.
constexpr int kMaxAcceptsPerPass = 64;
constexpr int kMaxSharedAcceptsPerPass = 4;

// True when a client was taken.
bool accept_one(Loop& loop, const ListenerRef& listener) {
  pf::PeerAddress peer;
  int s = pf::accept_client(listener.fd, &peer);
  if (s != -1) {
    new_client(loop, s, peer, listener.tls);
    return true;
  }
  int err = pf::last_error();
  if (!pf::out_of_resources(err)) return false;  // nobody left, the client gave up, or a retry will do
  // Descriptors the file cache holds are given back first.
  if (fs_cache::counts(*loop.files).descriptors > 0) {
    fs_cache::release_descriptors(*loop.files);
    return true;
  }
  loop.accept_resume_ms = pf::monotonic_ms() + kAcceptPauseMs;
  if (!loop.accept_failure_logged)
    logmsg(loop, kWarningLevel, "accept: %s; new clients wait until a connection is released",
           pf::error_text(err));
  loop.accept_failure_logged = true;
  return false;
}

// Released records kept for the next accepts, each made a new record again
// as it is put back (its buffer blocks go back to their own spares then).
// A record with every field at its first value.
std::unique_ptr<Connection> take_record(Loop& loop) {
  if (loop.spare_count > 0) return std::move(loop.spare_records[--loop.spare_count]);
  return std::make_unique_for_overwrite<Connection>();
}

void put_back_record(Loop& loop, std::unique_ptr<Connection> c) {
  // Its buffer blocks go back to the loop's spares first.
  io_release(&c->remote, &loop.blocks);
  io_release(&c->local, &loop.blocks);
  if (loop.spare_count == Loop::kSpareRecords) return;  // released here
  // Ending the record's life releases its owned texts and buffer blocks;
  // making a new one in its place with default initialization sets every
  // field (each has an initializer).
  Connection* p = c.get();
  std::destroy_at(p);
  ::new (static_cast<void*>(p)) Connection;
  loop.spare_records[loop.spare_count++] = std::move(c);
}

}  // namespace

namespace {

// After a service step (or the accept): the wait watches the connection's
// descriptors for what it needs now, it goes on the list when it has work
// that no descriptor will announce, and its place in the expiry order
// follows its life.
void settle(Connection* c) {
  Loop& loop = *c->loop;
  c->flags &= ~kDrained;  // what a read found holds for its step only
  pf::EventWait& w = loop.wait;
  // The client socket is watched for reading only while the service step
  // would read: otherwise bytes waiting on the socket would end every wait
  // at once, pass after pass. A client that goes away meanwhile is still
  // noticed: a send to it fails, and expiry applies as ever. The end of the
  // input is seen once: a socket at its end reads as ready in every wait,
  // and a client that shut its sending side and does not read its reply
  // would make every wait return at once.
  bool room = c->linger_until_ms != 0 ? !c->remote.done : reading_room(c) > 0;
  const char* queued = nullptr;
  bool pending = c->local.nread != c->local.nwritten || c->resp.send_from_file ||
                 (c->ws.socket && ws_pending(c->ws.socket, &queued) > 0) || tls_has_unsent(c);
  if (w.watch(c->sock, room, pending) != 0) {
    logmsg(c, kWarningLevel, "wait: %s", pf::error_text(pf::last_error()));
    c->flags |= kFinished;
  }

  int source = -1;
  bool source_write = false;
  // A connection that ended outside a service step (its TLS handshake
  // failed at the accept) is released by the next one.
  bool busy = (c->flags & (kPipelined | kFinished)) || (room && tls_has_buffered(c));
  bool ask = false;
  if (c->local.nread != kIoBufferSize && c->resp.fill) {
    if (c->resp.wait_fd != -1) {
      source = c->resp.wait_fd;
      // Body bytes, or the input's end, wait for the script to take them.
      source_write = c->resp.wait_write;
    } else if (c->resp.ready) {
      busy = true;
    } else if (c->resp.ask_again) {
      ask = true;
    }
  }
  if (source != c->watched_source) {
    unwatch(loop, c->watched_source);
    c->watched_source = -1;
    if (source != -1) {
      watch_new(loop, source, c, true, source_write);
      c->watched_source = source;
    }
  } else if (source != -1) {
    w.watch(source, true, source_write);
  }

  if (busy && !(c->flags & kQueued)) {
    c->flags |= kQueued;
    loop.ready_list.push_back(c);
  } else if (ask && !(c->flags & kAsked)) {
    c->flags |= kAsked;
    loop.asked_list.push_back(c);
  }
  expiry_update(c);
}

// WebSockets with bytes queued outside their own step (a send from a call
// handed to the loop, a broadcast from another socket's message) send them
// now, not a wait later. A step here reads nothing, so it calls no
// callback but an on_close, whose sends join the list.
void serve_dirty_websockets(Loop& loop) {
  while (Connection* c = ws_next_dirty(loop)) {
    serve(c, SocketEvents{});
    if ((c->flags & kFinished) || c->expire_time < loop.current_time)
      disconnect(c);
    else
      settle(c);
  }
}

// Milliseconds until the first life ends, at most `limit`.
unsigned until_first_expiry(const Loop& loop, unsigned limit) {
  Connection* first = expiry_first(loop);
  if (!first) return limit;
  // A life ends in the first pass later than its last second; a few
  // milliseconds more cover a wall clock read at a coarser grain.
  int64_t left = (first->expire_time + 1) * 1000 + 5 - pf::now_ms();
  if (left <= 0) return 0;
  return static_cast<uint64_t>(left) < limit ? static_cast<unsigned>(left) : limit;
}

// Ends the lives that have run out, but not that of a client still taking
// a response from a full socket.
void release_expired(Loop& loop) {
  while (Connection* c = expiry_first(loop)) {
    if (c->expire_time >= loop.current_time) break;
    if (c->flags & kOnPool) {
      // Its handler runs: the record is the handler's until it returns.
      c->expire_time = loop.current_time + kTimeToLive;
      expiry_update(c);
      continue;
    }
    if (renew_if_draining(c) && c->expire_time >= loop.current_time) {
      expiry_update(c);
      continue;
    }
    if (c->ws.socket && !(c->flags & kFinished)) {
      // A WebSocket's life is its timers': pings, a close's wait, a full
      // queue's grace.
      serve(c, SocketEvents{});
      if (!(c->flags & kFinished) && c->expire_time >= loop.current_time) {
        settle(c);
        continue;
      }
    }
    disconnect(c);
  }
}

}  // namespace

extern "C" void tornel_wake(void) {
  // Nothing to wake before the default server is made; a signal handler
  // must not make it.
  if (Server* s = default_server.load(std::memory_order_acquire)) wake_loop(*s->loops.front());
}

extern "C" int tornel_run_on_loop(void (*fn)(void*), void* arg) { return hand_to_loop(default_loop(), fn, arg); }

void refuse_handed_calls(Loop& loop) {
  std::vector<HandedCall> calls;
  {
    // One lock for the refusal and the last calls taken: a call is either
    // among these or refused.
    std::lock_guard<std::mutex> hold(loop.handed_lock);
    loop.handing_refused = true;
    calls.swap(loop.handed_calls);
    loop.calls_handed.store(false);
  }
  for (HandedCall& call : calls) call.fn(call.arg);
}

void accept_handed_calls(Loop& loop) {
  std::lock_guard<std::mutex> hold(loop.handed_lock);
  loop.handing_refused = false;
}

void forget_file_events(Loop& loop) {
  if (loop.watched_events != -1) loop.wait.forget(loop.watched_events);
  loop.watched_events = -1;
}

void run_pass(Loop& loop, const ListenerRef* listeners, size_t listener_count, unsigned timeout_ms) {
  ready_wake(loop);
  unsigned caller_timeout = timeout_ms;
  bool listening = listener_count != 0;
  if (listening && loop.accept_resume_ms != 0) {
    int64_t left = loop.accept_resume_ms - pf::monotonic_ms();
    if (left <= 0) {
      loop.accept_resume_ms = 0;
    } else {
      listening = false;
      if (static_cast<int64_t>(timeout_ms) > left) timeout_ms = static_cast<unsigned>(left);
    }
  }
  set_listeners(loop, listeners, listening ? listener_count : 0);
  if (!loop.ready_list.empty() || loop.wake_requested.load() || ws_has_dirty(loop)) timeout_ms = 0;
  if (!loop.asked_list.empty()) {
    int64_t left = loop.asked_at_ms + caller_timeout - pf::monotonic_ms();
    if (left < static_cast<int64_t>(timeout_ms)) timeout_ms = left > 0 ? static_cast<unsigned>(left) : 0;
  }
  timeout_ms = until_first_expiry(loop, timeout_ms);

  pf::EventWait& w = loop.wait;
  if (w.wait(timeout_ms > 0x7fffffffu ? -1 : static_cast<int>(timeout_ms)) < 0) {
    logmsg(loop, kDebugLevel, "select: %s", pf::error_text(pf::last_error()));
    return;
  }
  // The clock of the pass, read once the wait is over: what it serves came
  // during the wait.
  loop.current_time = pf::now_seconds();
  ++loop.pass_number;
  if (w.ready().empty() && loop.releases_since_give_back >= kReleasesBeforeGivingBack) {
    pf::give_back_memory();
    loop.releases_since_give_back = 0;
  }
  int wfd = loop.wake_fd.load();
  if (wfd != -1 && w.readable(wfd)) pf::drain_wake_fd(wfd);
  bool woken = loop.wake_requested.exchange(false);
  take_file_events(loop);
  // Before the connections: what a call makes ready (a stream's answer) is
  // served in this pass.
  run_handed_calls(loop);
  // A reload of the certificates asked from a signal handler (or any
  // thread) is made here, by the server's first loop, between two steps.
  Server& server = *loop.server;
  if (server.tls_reload_requested.load(std::memory_order_relaxed) && &loop == server.loops.front().get() &&
      server.tls_reload_requested.exchange(false)) {
    std::string ignored;  // the reasons are logged
    reload_server_tls(server, &ignored);
  }

  if (listening) {
    bool waiting = false;
    for (size_t l = 0; l < listener_count; ++l) {
      if (!w.readable(listeners[l].fd)) continue;
      waiting = true;
      const bool shared = loop.server->loops_ready.load(std::memory_order_relaxed) > 1;
      // A blocking listener (one the embedding program made) would block the
      // pass once its queue is empty: it gets one accept per pass.
      int most = !listener_nonblocking(loop, listeners[l].fd) ? 1 : shared ? kMaxSharedAcceptsPerPass : kMaxAcceptsPerPass;
      for (int i = 0; i < most && accept_one(loop, listeners[l]); ++i) {
      }
    }
    if (!waiting) loop.accept_failure_logged = false;  // nobody is waiting: the episode is over
  }

  std::vector<Connection*>& active = loop.active;
  const uint64_t pass_number = loop.pass_number;
  active.clear();
  for (int fd : w.ready()) {
    Connection* c = owner_of(loop, fd);
    if (c && c->served_pass != pass_number) {
      c->served_pass = pass_number;
      active.push_back(c);
    }
  }
  for (Connection* c : loop.ready_list) {
    c->flags &= ~kQueued;
    if (c->served_pass != pass_number) {
      c->served_pass = pass_number;
      active.push_back(c);
    }
  }
  loop.ready_list.clear();
  int64_t now_ms = pf::monotonic_ms();
  if (!loop.asked_list.empty() && (woken || now_ms - loop.asked_at_ms >= caller_timeout)) {
    loop.asked_at_ms = now_ms;
    for (Connection* c : loop.asked_list) {
      c->flags &= ~kAsked;
      if (c->served_pass != pass_number) {
        c->served_pass = pass_number;
        active.push_back(c);
      }
    }
    loop.asked_list.clear();
  } else if (loop.asked_list.empty()) {
    // A source that starts waiting now is first asked again a whole
    // timeout later.
    loop.asked_at_ms = now_ms;
  }
  // The newest connection first, as the list of connections is kept.
  std::sort(active.begin(), active.end(), [](const Connection* a, const Connection* b) { return a->serial > b->serial; });

  for (Connection* c : active) {
    SocketEvents ev;
    ev.readable = w.readable(c->sock);
    ev.writable = w.writable(c->sock);
    ev.write_watched = w.watched_for_write(c->sock);
    serve(c, ev);
    if ((c->flags & kFinished) || c->expire_time < loop.current_time)
      disconnect(c);
    else
      settle(c);
  }
  if (ws_has_dirty(loop)) serve_dirty_websockets(loop);
  release_expired(loop);
  if (!loop.pool_leaving.empty()) hand_jobs_to_pool(loop);
}

extern "C" void tornel_poll(int listen_sock, unsigned timeout_ms) {
  Loop& loop = default_loop();
  // The program's own listener; its clients get TLS when the
  // ssl_certificate option gave the server a context.
  ListenerRef listener{listen_sock, loop.server->tls.get()};
  run_pass(loop, &listener, listen_sock != -1 ? 1 : 0, timeout_ms);
}

static void new_client(Loop& loop, int sock, const pf::PeerAddress& peer, void* tls) {
  std::unique_ptr<Connection> owned;
  try {
    owned = take_record(loop);
  } catch (const std::bad_alloc&) {
    pf::close_fd(sock);
    logmsg(loop, kWarningLevel, "newconnection: calloc: %s", strerror(ENOMEM));
    return;
  }
  owned->loop = &loop;
  owned->server = loop.server;
  owned->sock = sock;
  // Every answer is written whole or in large pieces: nothing gains from
  // holding its last segment back until the client acknowledges the one
  // before (over TLS each record would wait so).
  pf::set_no_delay(sock);
  if (tls) {
    owned->ssl = tls_new(owned.get(), tls);
    if (!owned->ssl) {
      pf::close_fd(sock);
      put_back_record(loop, std::move(owned));
      return;
    }
  }
  Connection* c = owned.release();  // the list owns it; disconnect() releases it
  c->next = loop.connections;
  if (loop.connections) loop.connections->prev = c;
  loop.connections = c;
  c->serial = ++loop.accept_serial;
  c->peer = peer;
  c->expire_time = loop.current_time + kTimeToLive;
  logmsg(c, kDebugLevel, "%p %d connected.", static_cast<void*>(c), sock);
  if (c->ssl) {
    handshake(c);
    watch_new(loop, sock, c, true, false);
    settle(c);
    return;
  }
  // A client's request has most often come with its connection: it is read
  // and answered now, and a connection that ends with its answer is never
  // put in the wait. One whose bytes have not come is watched from here.
  pf::EventWait& w = loop.wait;
  if (w.watched_for_read(sock) || w.watched_for_write(sock)) w.forget(sock);  // a number closed unwatched
  set_owner(loop, sock, c);
  SocketEvents ev;
  ev.readable = true;
  serve(c, ev);
  if ((c->flags & kFinished) || c->expire_time < loop.current_time)
    disconnect(c);
  else
    settle(c);
}

// A text of the request in the access log, where the client chose it: a
// quote, a backslash and any byte outside printable ASCII are written as
// \", \\ and \xHH, so that no client can end a quoted field early and
// write fields (or lines) of its own.
static void log_text(FILE* f, const char* s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* p = s;; ++p) {
    const char* plain = p;
    while (*p >= 0x20 && *p <= 0x7e && *p != '"' && *p != '\\') ++p;
    fwrite(plain, 1, static_cast<size_t>(p - plain), f);
    if (*p == '\0') return;
    unsigned char ch = static_cast<unsigned char>(*p);
    char esc[4] = {'\\', static_cast<char>(ch), 0, 0};
    size_t n = 2;
    if (ch != '"' && ch != '\\') {
      esc[1] = 'x';
      esc[2] = kHex[ch >> 4];
      esc[3] = kHex[ch & 15];
      n = 4;
    }
    fwrite(esc, 1, n, f);
  }
}

void log_access(const Connection* c) {
  FILE* f = server_of(c).access_log;
  if (!f) return;
  char addr[pf::kPeerTextSize];
  pf::format_peer(c->peer, addr, sizeof addr);
  char when[64];
  format_log_time(now_of(c), when, sizeof when);
  unsigned long body = c->resp.bytes_sent > c->resp.header_length ? c->resp.bytes_sent - c->resp.header_length : 0;
  // A connection that never sent a request has no URI: an empty text.
  const char* uri = c->req.saved_uri ? c->req.saved_uri.get() : "";
  // The server's loops share its log: a line is written whole under the
  // file's lock, so that lines of two threads do not mix.
  pf::lock_stream(f);
  fprintf(f, "%s - ", addr);
  log_text(f, c->req.user ? c->req.user.get() : "-");
  fprintf(f, " [%s] \"", when);
  log_text(f, c->req.method_name);
  fputc(' ', f);
  log_text(f, uri);
  fputc(' ', f);
  log_text(f, c->req.protocol);
  fprintf(f, "\" %d %lu ", c->resp.status, body);
  if (c->req.referer) {
    fputc('"', f);
    log_text(f, c->req.referer.get());
    fputc('"', f);
  } else {
    fputc('-', f);
  }
  fputc(' ', f);
  if (c->req.user_agent) {
    fputc('"', f);
    log_text(f, c->req.user_agent.get());
    fputs("\" ", f);
  } else {
    fputc('-', f);
  }
  fputc('\n', f);
  fflush(f);
  pf::unlock_stream(f);
}

void finish_request(Connection* c) {
  // A kept connection that waits for its next request has logged every
  // request it carried.
  bool in_request = c->responses == 0 || c->req.head_parsed || c->remote.nread > 0;
  if (in_request && server_of(c).access_log) log_access(c);
  // The response's source gives back what it holds.
  end_response(c);
}

void disconnect(Connection* c) {
  Loop& loop = *c->loop;
  TORNEL_ASSERT(!(c->flags & kOnPool));
  logmsg(c, kDebugLevel, "disconnecting %p", static_cast<void*>(c));
  if (WsSocket* s = c->ws.socket) {
    // The server stops, or the connection failed: a close frame goes when
    // the client can still take it, and the program hears of the end.
    ws_going_away(s);
    const char* bytes = nullptr;
    size_t n = ws_pending(s, &bytes);
    if (n > 0 && !(c->flags & kFinished)) writeremote(c, bytes, n > (1u << 20) ? 1u << 20 : static_cast<uint32_t>(n));
    ws_finish(c);
  }
  if (c->prev)
    c->prev->next = c->next;
  else if (loop.connections == c)
    loop.connections = c->next;
  if (c->next) c->next->prev = c->prev;
  expiry_remove(c);
  if (c->flags & kQueued) std::erase(loop.ready_list, c);
  if (c->flags & kAsked) std::erase(loop.asked_list, c);
  loop.accept_resume_ms = 0;  // descriptors come free: accepting may succeed again
  ++loop.releases_since_give_back;
  finish_request(c);
  if (c->ssl) {
    // A body that ends with the close must not look cut short to the client.
    tls_close_notify(c->ssl);
    tls_free(c->ssl);
  }
  c->ssl = nullptr;
  if (c->sock != -1 && owner_of(loop, c->sock) == c) {
    // The client socket is never shared (close-on-exec, and a script is
    // started with the server waiting until it runs its own program), so
    // its close takes it out of the kernel's set.
    loop.wait.closing(c->sock);
    set_owner(loop, c->sock, nullptr);
  }
  pf::close_if_open(&c->sock);
  put_back_record(loop, std::unique_ptr<Connection>(c));
}

void close_all_connections(Loop& loop) {
  while (loop.connections) disconnect(loop.connections);
}

}  // namespace tornel
