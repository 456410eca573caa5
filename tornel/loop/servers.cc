// Servers as values: their making and freeing, options, listeners and
// registrations, and their run: the start, a loop per thread sharing the
// listeners, the handler pool, the stop from any thread, and the end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tornel/auth/digest.h"
#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"
#include "tornel/core/text.h"
#include "tornel/embed/handler_pool.h"
#include "tornel/embed/url_call.h"
#include "tornel/embed/websocket.h"
#include "tornel/http/mime.h"
#include "tornel/http/ws_protocol.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/server_handle.h"
#include "tornel/loop/tls.h"
#include "tornel/platform/listen_fds.h"
#include "tornel/platform/platform.h"
#include "tornel/route/router.h"
#include "tornel/route/routes.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

namespace tornel {

namespace {

// The public header's names for the loops (the servers' are in
// server_handle.h): only names the program holds.
Loop* record_of(::tornel_loop* l) { return reinterpret_cast<Loop*>(l); }
::tornel_loop* handle_of(Loop* l) { return reinterpret_cast<::tornel_loop*>(l); }

// Registrations and options are the program's until the run begins.
bool settled(Server& s) {
  // Both flags count. running is set before start(), so options are already closed while the
  // server is being made ready, and ran keeps them closed after the run has ended. A start that
  // failed leaves neither set, so the program may change its options and run again.
  std::lock_guard<std::mutex> hold(s.run_lock);
  return s.ran || s.running;
}

// Takes one optional sign and then digits alone: "-5" and "+12" pass, while "", "-" and "1k" do
// not. The value may not be null; tornel_server_setopt looks at that first.
bool is_decimal(const char* v) {
  const char* p = v;
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// ---- the run --------------------------------------------------------------

// Makes the server ready to serve, as tornel_init does for the default
// server, with every failure returned instead of ending the program.
int start(Server& s) {
  // The defaults come first, since every option read below, here and later in the run, counts on
  // them being in place.
  set_defaults(&s.options);
  if (!opt_text(s, kDocumentRoot)) {
    char* cwd = pf::current_directory();
    if (!cwd) return fail(s, errno, "the current directory for document_root: " + std::string(strerror(errno)));
    // The options table holds texts as pointers in integer slots, hence the cast. The slot is
    // filled in, so the rest of the run finds a document root as if one had been given.
    s.options.value[kDocumentRoot] = reinterpret_cast<intptr_t>(cwd);
  }
  if (const char* path = opt_text(s, kErrorLog)) {
    // Opened to append, so a new run adds to the file. The two logs differ in weight: without its
    // error log the server does not start, while an access log that cannot be opened costs a
    // warning and the run goes on with access_log null.
    s.error_log = fopen(path, "ab");
    if (!s.error_log) return fail(s, errno, std::string("cannot open logfile ") + path + ": " + strerror(errno));
  }
  if (const char* path = opt_text(s, kAccessLog)) {
    s.access_log = fopen(path, "ab");
    if (!s.access_log) logmsg(s, kWarningLevel, "cannot open log file %s: %s", path, pf::error_text(errno));
  }
  char error[1024];
  free_mime_types(s);  // a start that failed before may have left some
  if (const char* path = opt_text(s, kMimeTypes)) {
    // Whatever the reader found wrong, errno is ENOENT; the text in error tells the cases apart.
    if (!read_mime_types(s, path, error, sizeof error)) return fail(s, ENOENT, error);
  } else {
    setbuiltinmimetypes(s);
  }
  TlsSettings settings;
  std::string why;
  if (!tls_settings_from_options(s, &settings, &why)) return fail(s, EINVAL, why);
  // With no TLS setting among the options the library is never loaded here and s.tls is not set by
  // this start. Listeners with a certificate of their own have their sites already, from listen_on
  // or tornel_server_listen_fd.
  if (settings.any()) {
    if (!load_tls_library(kTlsLibraryFile, error, sizeof error)) return fail(s, EINVAL, error);
    void* site = tls_site_new(&s, settings, error, sizeof error);
    if (!site) return fail(s, EINVAL, error);
    s.tls.set(site, tls_site_free);
  }
  return 0;
}

// What the run opened goes with it: the logs close once every connection
// has written its line.
void finish(Server& s) {
  // Either log may be null, when its option was not set, when it could not be opened or when the
  // start failed before it, and fclose takes no null.
  if (s.access_log) fclose(s.access_log);
  if (s.error_log) fclose(s.error_log);
  // Cleared because a failed start ends here too and the server may be run again: a second finish
  // must not close the same files twice.
  s.access_log = s.error_log = nullptr;
}

// One loop's life on its thread: passes until the stop, then its handlers
// out on the pool are waited for and its connections closed.
void serve_loop(Loop& loop, const std::vector<ListenerRef>& listeners) {
  Server& s = *loop.server;
  // From here tornel_loop_run and the broadcasts can reach this loop, until refuse_handed_calls
  // below turns them away.
  accept_handed_calls(loop);
  fs_cache::start(*loop.files, &s, opt_int(s, kFileCache) != 0);
  while (!s.stop_requested.load()) run_pass(loop, listeners.data(), listeners.size(), 0xffffffffu);
  // Calls are refused before the wait for the pool, so no new ones come in while the loop drains.
  // The passes after this get no listeners, and so they take no new connections.
  refuse_handed_calls(loop);
  // The handlers out on the pool write into their connections' records:
  // those stay until the answers are back.
  while (loop.pool_jobs > 0) run_pass(loop, nullptr, 0, 0xffffffffu);
  // Connections are closed before the file cache stops, and only once pool_jobs is down to 0.
  close_all_connections(loop);
  forget_file_events(loop);
  fs_cache::stop(*loop.files);
}

// A listener's own TLS site wins; one without takes the server's, made by start() from the
// options, and only with neither is it plain. This must therefore run after start(). The refs
// borrow descriptors and sites, which stay with the server.
std::vector<ListenerRef> listeners_of(const Server& s) {
  std::vector<ListenerRef> refs;
  for (const auto& l : s.listeners) refs.push_back(ListenerRef{l->fd, l->tls.get() ? l->tls.get() : s.tls.get()});
  return refs;
}

int workers_of(const Server& s) {
  int workers = opt_int(s, kWorkers);
  // hardware_concurrency may answer 0 when the system does not tell, hence the second check. With
  // the option at 0, a machine with 8 threads gets 8 loops and one that does not tell gets 1, both
  // within kMostLoops.
  if (workers <= 0) workers = static_cast<int>(std::thread::hardware_concurrency());
  if (workers <= 0) workers = 1;
  // The cap is the room tornel_server_new reserves in s.loops. A loop beyond it would make the
  // vector move its places while another thread is reading them in tornel_server_stop.
  return workers > Server::kMostLoops ? Server::kMostLoops : workers;
}

// Makes the server's loops up to `workers` and starts each but the first
// on a thread of its own; 0, or the errno of a loop or thread the system
// refused (the stop is then asked: the ones begun end at once).
int start_loops(Server& s, int workers, const std::vector<ListenerRef>& listeners, std::vector<std::thread>* threads) {
  try {
    // Counts on from the loops already there. A new server has one, so with 4 workers this makes
    // loops 1, 2 and 3, and the threads below take those three while loop 0 stays with the caller.
    for (int i = static_cast<int>(s.loops.size()); i < workers; ++i) {
      s.loops.push_back(std::make_unique<Loop>(&s));
      // Stored after the push: other threads read this count and then index s.loops up to it, so
      // it may never run ahead of the vector.
      s.loops_ready.store(static_cast<int>(s.loops.size()));
    }
    // All loops are made before the first thread begins. The threads hold a reference to
    // listeners, not a copy, so the caller must join them before its vector goes.
    for (int i = 1; i < workers; ++i)
      threads->emplace_back(serve_loop, std::ref(*s.loops[static_cast<size_t>(i)]), std::cref(listeners));
  } catch (const std::system_error&) {
    s.stop_requested.store(true);
    return EAGAIN;
  } catch (const std::bad_alloc&) {
    s.stop_requested.store(true);
    return ENOMEM;
  }
  return 0;
}

// Tells whether the run needs a handler pool at all: one route registered with TORNEL_ON_POOL is
// enough.
bool routes_on_pool(const Server& s) {
  for (const RegisteredUrl* r = s.routes.get(); r; r = r->next)
    if (r->on_pool) return true;
  return false;
}

int run(Server& s) {
  {
    std::lock_guard<std::mutex> hold(s.run_lock);
    if (s.ran || s.running) return fail(s, EBUSY, "tornel_server_run: a server runs once");
    // Set under the same lock as the test above, so of two threads calling at once one gets the
    // run and the other EBUSY.
    s.running = true;
  }
  // Ends the run on every return below. It is declared before listeners and threads, so it is
  // destroyed after them: by the time running turns false nothing of this call uses the server any
  // more.
  struct EndOfRun {
    Server& s;
    ~EndOfRun() {
      finish(s);
      // Told under the lock: a free waiting for it may take the server's
      // memory the moment the lock is let go, and nothing here is touched
      // after that.
      std::lock_guard<std::mutex> hold(s.run_lock);
      s.running = false;
      // Wakes a tornel_server_free waiting on run_ended; it looks at running again under the lock
      // before it goes on.
      s.run_ended.notify_all();
    }
  } end_of_run{s};

  if (s.listeners.empty()) return fail(s, EINVAL, "tornel_server_run: no listener (tornel_server_listen)");
  if (start(s) != 0) return -1;  // the server stays as it was, to be mended and run
  {
    std::lock_guard<std::mutex> hold(s.run_lock);
    // Set only once start() has succeeded. A failure after this point, in the pool or in a loop's
    // thread, counts as the server's one run, and a later call gets EBUSY.
    s.ran = true;
  }
  const int workers = workers_of(s);
  if (routes_on_pool(s)) {
    int threads = opt_int(s, kPoolThreads);
    // At least one thread, even with the option at 0 or below, since a route on the pool needs
    // someone to run it.
    if (start_handler_pool(s, threads > 0 ? threads : 1) != 0)
      return fail(s, errno, "tornel_server_run: the handler pool's threads: " + std::string(strerror(errno)));
  }
  const std::vector<ListenerRef> listeners = listeners_of(s);
  std::vector<std::thread> threads;
  int err = start_loops(s, workers, listeners, &threads);
  // The first loop runs on the calling thread, so tornel_server_run does not return until the
  // stop. When some loop or thread was refused it does not serve at all.
  if (err == 0) serve_loop(*s.loops.front(), listeners);
  // Joined after a failure as well: a std::thread destroyed while joinable ends the program.
  for (std::thread& t : threads) t.join();
  // The pool must outlive the loops, which wait in serve_loop for their jobs to come back from it.
  // It can stop only after the joins.
  stop_handler_pool(s);
  if (err != 0) return fail(s, err, "tornel_server_run: a loop's thread: " + std::string(strerror(err)));
  return 0;
}

}  // namespace

// Serves the default server's one socket with several loops. Loops 1 and up live in serve_loop on
// their own threads, while the first gets bare passes on the calling thread. If start_loops fails
// it has set stop_requested, so the passes below are skipped and its errno is returned after the
// joins.
int serve_default_with_workers(int listen_sock) {
  Server& s = the_default_server();
  Loop& first = *s.loops.front();
  const std::vector<ListenerRef> listeners{ListenerRef{listen_sock, s.tls.get()}};
  std::vector<std::thread> threads;
  int err = start_loops(s, workers_of(s), listeners, &threads);
  // The first loop is the short form's, started by tornel_init and ended
  // by tornel_fini.
  while (!s.stop_requested.load()) run_pass(first, listeners.data(), listeners.size(), 0xffffffffu);
  for (std::thread& t : threads) t.join();
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void stop_default_loops() {
  // Null until there is a default server; then there is nothing to stop.
  Server* s = default_server.load(std::memory_order_acquire);
  if (!s) return;
  // The flag goes before the wakes: a loop woken first could find it unset and go back to waiting
  // with no time limit.
  s->stop_requested.store(true);
  int ready = s->loops_ready.load();
  for (int i = 0; i < ready; ++i) wake_loop(*s->loops[static_cast<size_t>(i)]);
}

namespace {

// ---- broadcasts -----------------------------------------------------------

// One message for every loop's sockets of a path: each loop sends it in a
// call handed to it; the last call frees it.
struct Broadcast {
  std::string path;
  // The bytes are copied out of the caller's buffer, since the loops send them after
  // tornel_server_ws_broadcast has returned. Several loops may read one Broadcast at once without
  // a lock, because nothing writes to it after it is handed out.
  std::string data;
  bool binary = false;
};

void send_to(::tornel_ws* ws, void* arg) {
  auto* b = static_cast<Broadcast*>(arg);
  tornel_ws_send(ws, b->data.data(), b->data.size(), b->binary ? 1 : 0);
}

void broadcast_on(Loop& loop, Broadcast* b) {
  ws_each(loop, b->path.c_str(), send_to, b);
}

// One loop's share of a broadcast. Each loop gets its own call, and the shared pointer keeps the
// message until the last of them is gone.
struct BroadcastCall {
  Loop* loop;
  std::shared_ptr<Broadcast> message;
};

void run_broadcast(void* arg) {
  // Takes over the call released by tornel_server_ws_broadcast, so it is freed here, and with it
  // this loop's hold on the message.
  std::unique_ptr<BroadcastCall> call(static_cast<BroadcastCall*>(arg));
  broadcast_on(*call->loop, call->message.get());
}

}  // namespace

// ---- the calls ------------------------------------------------------------

extern "C" ::tornel_server* tornel_server_new(void) {
  try {
    auto s = std::make_unique<Server>();
    // Room for every loop the server may ever have, so later pushes in start_loops do not move the
    // vector's places. tornel_server_stop reads them from other threads without a lock and depends
    // on this.
    s->loops.reserve(Server::kMostLoops);
    s->loops.push_back(std::make_unique<Loop>(s.get()));
    // The first loop exists from the beginning, so a stop asked before the run already has a loop
    // to wake.
    s->loops_ready.store(1);
    return reinterpret_cast<::tornel_server*>(s.release());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" void tornel_server_free(::tornel_server* server) {
  if (!server) return;
  Server* s = record_of(server);
  {
    // Waits out a run on another thread. It must not be called from a handler of this server, on a
    // loop or on the pool: the run cannot end before that handler returns, and the wait would
    // never finish.
    std::unique_lock<std::mutex> hold(s->run_lock);
    if (s->running) {
      s->stop_requested.store(true);
      for (int i = 0; i < s->loops_ready.load(); ++i) wake_loop(*s->loops[static_cast<size_t>(i)]);
      // wait lets go of run_lock while it sleeps, which run() needs both to set ran and to tell
      // its end.
      s->run_ended.wait(hold, [s] { return !s->running; });
    }
  }
  // Freed outside the block above, because run_lock is part of the server and must be unlocked
  // before it is destroyed.
  std::unique_ptr<Server> gone(s);
}

extern "C" const char* tornel_server_error(const ::tornel_server* server) {
  return server ? record_of(server)->error.c_str() : "";
}

extern "C" int tornel_server_setopt(::tornel_server* server, const char* name, const char* value) {
  Server& s = *record_of(server);
  const Option* row = name ? find_option(name) : nullptr;
  if (!row) return fail(s, EINVAL, std::string("tornel_server_setopt: no option ") + (name ? name : "(null)"));
  // A null value skips both checks of form and goes to set_option as it is.
  if (value && row->type == kInteger && !is_decimal(value))
    return fail(s, EINVAL, std::string("tornel_server_setopt: ") + name + " takes a number, not '" + value + "'");
  if (value && row->type == kBoolean && strcmp(value, "0") != 0 && strcmp(value, "1") != 0)
    return fail(s, EINVAL, std::string("tornel_server_setopt: ") + name + " takes 0 or 1, not '" + value + "'");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_setopt: the server runs");
  // row points into the options table, so its distance from the start of the table is the option's
  // index.
  if (!set_option(&s.options, static_cast<int>(row - options), value, kExplicit))
    return fail(s, ENOMEM, "tornel_server_setopt: no memory");
  return 0;
}

extern "C" int tornel_server_config(::tornel_server* server, const char* path) {
  Server& s = *record_of(server);
  if (!path) return fail(s, EINVAL, "tornel_server_config: no file");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_config: the server runs");
  char error[1024];
  if (!read_config_file(&s, &s.options, path, error, sizeof error)) return fail(s, EINVAL, error);
  return 0;
}

namespace {

int listen_on(Server& s, const char* address, int port, const TlsSettings* tls) {
  const char* shown = address && address[0] != '\0' ? address : "*";
  char where[128];
  // The address is cut at 60 characters to keep the text within its buffer: 21 for the name and
  // bracket, 60, 2, at most 11 for the port and 1 make 95, plus the closing zero. It is written
  // before the port is checked, so any int must fit.
  snprintf(where, sizeof where, "tornel_server_listen(%.60s, %d)", shown, port);
  if (settled(s)) return fail(s, EBUSY, std::string(where) + ": the server runs");
  if (port < 0 || port > 65535) return fail(s, EINVAL, std::string(where) + ": the port is not 0 to 65535");
  std::unique_ptr<Listener> l;
  try {
    l = std::make_unique<Listener>();
  } catch (const std::bad_alloc&) {
    return fail(s, ENOMEM, std::string(where) + ": no memory");
  }
  if (tls) {
    char error[1200];
    if (!tls->any()) return fail(s, EINVAL, std::string(where) + ": the TLS settings name no certificate");
    if (!load_tls_library(kTlsLibraryFile, error, sizeof error)) return fail(s, EINVAL, std::string(where) + ": " + error);
    // The TLS site is made before the socket is opened, so a certificate that cannot be used fails
    // the call without the port having been taken.
    void* site = tls_site_new(&s, *tls, error, sizeof error);
    if (!site) return fail(s, EINVAL, std::string(where) + ": " + error);
    l->tls.set(site, tls_site_free);
  }
  const char* step = "";
  l->fd = pf::listen_tcp(address, static_cast<uint16_t>(port), &step);
  if (l->fd < 0) {
    // Kept at once: building the message may call into the system and change the last error.
    int err = pf::last_error();
    return fail(s, err, std::string(where) + ": " + step + ": " + pf::error_text(err));
  }
  // Asked of the socket and not copied from the argument: with port 0 the system picks one, and
  // tornel_server_port then gives the real number.
  l->port = pf::socket_port(l->fd);
  try {
    s.listeners.push_back(std::move(l));
  } catch (const std::bad_alloc&) {
    return fail(s, ENOMEM, std::string(where) + ": no memory");
  }
  // The index of the new listener, 0 for the first, as tornel_server_port takes it.
  return static_cast<int>(s.listeners.size() - 1);
}

}  // namespace

int listen_with_tls(Server& s, const char* address, int port, const TlsSettings* tls) {
  return listen_on(s, address, port, tls);
}

extern "C" int tornel_server_listen(::tornel_server* server, const char* address, int port, const char* certificate) {
  // Without a certificate the listener gets no site of its own, but it still speaks TLS if the
  // server's options set that up; listeners_of decides at the run.
  if (!certificate) return listen_on(*record_of(server), address, port, nullptr);
  TlsSettings tls;
  tls.certificate = certificate;
  return listen_on(*record_of(server), address, port, &tls);
}

// A listener the program made or was handed: the server takes the
// descriptor once it is known to be one, and closes it when freed.
extern "C" int tornel_server_listen_fd(::tornel_server* server, int fd, const char* certificate) {
  Server& s = *record_of(server);
  char where[64];
  snprintf(where, sizeof where, "tornel_server_listen_fd(%d)", fd);
  if (settled(s)) return fail(s, EBUSY, std::string(where) + ": the server runs");
  std::unique_ptr<Listener> l;
  try {
    l = std::make_unique<Listener>();
  } catch (const std::bad_alloc&) {
    return fail(s, ENOMEM, std::string(where) + ": no memory");
  }
  if (certificate) {
    char error[1200];
    TlsSettings tls;
    tls.certificate = certificate;
    if (!load_tls_library(kTlsLibraryFile, error, sizeof error)) return fail(s, EINVAL, std::string(where) + ": " + error);
    void* site = tls_site_new(&s, tls, error, sizeof error);
    if (!site) return fail(s, EINVAL, std::string(where) + ": " + error);
    l->tls.set(site, tls_site_free);
  }
  const char* why = "";
  if (!pf::adopt_listener(fd, &why)) return fail(s, EINVAL, std::string(where) + ": " + why);
  l->port = pf::socket_port(fd);  // -1 for a socket without a port (a Unix socket)
  try {
    s.listeners.push_back(std::move(l));
  } catch (const std::bad_alloc&) {
    return fail(s, ENOMEM, std::string(where) + ": no memory");  // the descriptor is still the caller's
  }
  // Set only after the listener is in the list. On the failures above, the Listener destroyed
  // there does not hold the descriptor yet, so it stays open for the caller.
  s.listeners.back()->fd = fd;
  return static_cast<int>(s.listeners.size() - 1);
}

extern "C" int tornel_server_port(const ::tornel_server* server, int index) {
  const Server& s = *record_of(server);
  // An index out of range gives -1, the same answer as for a listener without a port, and leaves
  // errno and the server's error text alone.
  if (index < 0 || static_cast<size_t>(index) >= s.listeners.size()) return -1;
  return s.listeners[static_cast<size_t>(index)]->port;
}

extern "C" int tornel_server_run(::tornel_server* server) { return run(*record_of(server)); }

extern "C" void tornel_server_stop(::tornel_server* server) {
  Server* s = record_of(server);
  // A flag and the wakes: nothing here takes a lock, so a signal handler
  // may call it. The loops' places do not move while more are made.
  s->stop_requested.store(true);
  // A loop added after this count is read gets no wake and needs none: serve_loop looks at the
  // flag before its first pass.
  int ready = s->loops_ready.load();
  for (int i = 0; i < ready; ++i) wake_loop(*s->loops[static_cast<size_t>(i)]);
}

extern "C" int tornel_server_route(::tornel_server* server, const char* method, const char* pattern,
                                   tornel_url_handler handler, void* user_data, int flags) {
  Server& s = *record_of(server);
  if (settled(s)) return fail(s, EBUSY, "tornel_server_route: the server runs");
  // Bits other than TORNEL_ON_POOL are refused, not ignored.
  if ((flags & ~TORNEL_ON_POOL) != 0) return fail(s, EINVAL, "tornel_server_route: an unknown flag");
  if (int r = register_route(s, method, pattern, handler, user_data); r != 0) {
    // register_route tells want of memory by -2; its other failures mean that the route itself was
    // not accepted.
    int err = r == -2 ? ENOMEM : EINVAL;
    return fail(s, err, std::string("tornel_server_route: ") + (pattern ? pattern : "(null)") +
                            (err == EINVAL ? ": not a route this server reads" : ": no memory"));
  }
  // Takes the head of s.routes to be the route just registered. If register_route ever added
  // elsewhere in the list, the flag would land on another route.
  s.routes.get()->on_pool = (flags & TORNEL_ON_POOL) != 0;
  return 0;
}

extern "C" int tornel_server_url(::tornel_server* server, const char* uri, tornel_url_handler handler, void* user_data) {
  Server& s = *record_of(server);
  if (!uri || !handler) return fail(s, EINVAL, "tornel_server_url: no URI or no handler");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_url: the server runs");
  if (!register_url(s, uri, handler, user_data)) return fail(s, ENOMEM, "tornel_server_url: no memory");
  return 0;
}

extern "C" int tornel_server_alias(::tornel_server* server, const char* prefix, const char* dir) {
  Server& s = *record_of(server);
  if (!prefix || !dir) return fail(s, EINVAL, "tornel_server_alias: no prefix or no folder");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_alias: the server runs");
  if (add_alias(s, prefix, dir) != 0) return fail(s, ENOMEM, "tornel_server_alias: no memory");
  return 0;
}

extern "C" int tornel_server_protect(::tornel_server* server, const char* prefix, const char* htpasswd_file) {
  Server& s = *record_of(server);
  if (!prefix || !htpasswd_file) return fail(s, EINVAL, "tornel_server_protect: no prefix or no file");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_protect: the server runs");
  if (add_protect(s, prefix, htpasswd_file) != 0) return fail(s, ENOMEM, "tornel_server_protect: no memory");
  return 0;
}

// The program's part in every answer (http/answer_lines.h,
// embed/error_page.h).
extern "C" int tornel_server_head_hook(::tornel_server* server, tornel_head_hook hook, void* user_data) {
  Server& s = *record_of(server);
  if (settled(s)) return fail(s, EBUSY, "tornel_server_head_hook: the server runs");
  s.head_hook = hook;
  // Without a hook the data is dropped too, so no pointer of the program's is kept that nothing
  // would use.
  s.head_hook_data = hook ? user_data : nullptr;
  return 0;
}

extern "C" int tornel_server_error_page(::tornel_server* server, tornel_error_page page, void* user_data) {
  Server& s = *record_of(server);
  if (settled(s)) return fail(s, EBUSY, "tornel_server_error_page: the server runs");
  s.error_page = page;
  s.error_page_data = page ? user_data : nullptr;
  return 0;
}

extern "C" int tornel_register_head_hook(tornel_head_hook hook, void* user_data) {
  Server& s = the_default_server();
  s.head_hook = hook;
  s.head_hook_data = hook ? user_data : nullptr;
  return 0;
}

extern "C" int tornel_register_error_page(tornel_error_page page, void* user_data) {
  Server& s = the_default_server();
  s.error_page = page;
  s.error_page_data = page ? user_data : nullptr;
  return 0;
}

extern "C" int tornel_server_websocket(::tornel_server* server, const char* path,
                                       const tornel_ws_callbacks* callbacks, void* user_data) {
  Server& s = *record_of(server);
  if (!path || path[0] != '/' || !callbacks) return fail(s, EINVAL, "tornel_server_websocket: not a path or no callbacks");
  if (settled(s)) return fail(s, EBUSY, "tornel_server_websocket: the server runs");
  if (register_websocket(s, path, callbacks, user_data) != 0) return fail(s, ENOMEM, "tornel_server_websocket: no memory");
  return 0;
}

extern "C" int tornel_server_ws_broadcast(::tornel_server* server, const char* path, const void* data, size_t len,
                                          int is_binary) {
  Server& s = *record_of(server);
  if (!path || !find_websocket(s, path) || (!data && len != 0)) {
    // The failures in this call set errno alone. fail() would also write s.error, which no lock
    // guards, and broadcasts may come from several threads at once.
    errno = EINVAL;
    return -1;
  }
  if (!is_binary) {
    Utf8Check u;
    // WebSocket text must be valid UTF-8. The second test catches a message that stops inside a
    // character, such as the first two bytes of a three-byte one.
    if (!utf8_take(&u, static_cast<const uint8_t*>(data), len) || !utf8_complete(u)) {
      errno = EINVAL;
      return -1;
    }
  }
  int ready = s.loops_ready.load();
  {
    std::lock_guard<std::mutex> hold(s.run_lock);
    // Before the run and after it there are no sockets to send to, and the caller is told so by
    // ESRCH.
    if (!s.running) {
      errno = ESRCH;
      return -1;
    }
  }
  std::shared_ptr<Broadcast> message;
  try {
    message = std::make_shared<Broadcast>();
    message->path = path;
    message->data.assign(static_cast<const char*>(data), len);
    message->binary = is_binary != 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  for (int i = 0; i < ready; ++i) {
    Loop* loop = s.loops[static_cast<size_t>(i)].get();
    std::unique_ptr<BroadcastCall> call;
    try {
      // The call is released only when the loop has taken it, and run_broadcast then frees it.
      // Refused, it is freed here at the end of the turn, and the broadcast goes on to the next
      // loop.
      call = std::make_unique<BroadcastCall>(BroadcastCall{loop, message});
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    // A loop that has begun to stop takes no call: its sockets are closing.
    if (hand_to_loop(*loop, run_broadcast, call.get()) == 0) (void)call.release();
  }
  return 0;
}

extern "C" ::tornel_loop* tornel_loop_of(::Connection* connection) {
  return connection ? handle_of(tornel::record_of(connection)->loop) : nullptr;
}

// Has fn run on the loop's own thread, by the same hand-over the broadcasts use, so arg must stay
// valid until then. A loop that is stopping refuses, and the caller still owns arg.
extern "C" int tornel_loop_run(::tornel_loop* loop, void (*fn)(void*), void* arg) {
  if (!loop) return -1;
  return hand_to_loop(*record_of(loop), fn, arg);
}

extern "C" void tornel_loop_wake(::tornel_loop* loop) {
  if (loop) wake_loop(*record_of(loop));
}

extern "C" int tornel_loop_ws_each(::tornel_loop* loop, const char* path, void (*fn)(::tornel_ws* ws, void* arg),
                                   void* arg) {
  if (!loop) return -1;
  // Runs at once on the calling thread, with no hand-over. The broadcasts reach ws_each from
  // inside a call on the loop's thread, and a program gets there with tornel_loop_run.
  return ws_each(*record_of(loop), path, fn, arg);
}

}  // namespace tornel
