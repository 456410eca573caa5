// The records a server and each of its loops own: every piece of the
// library's state that changes lives in one of them, so that servers are
// values and loops run on threads of their own. A server holds what the
// program set and registered; a loop what one thread serving it needs.
// Every part of the library reads these fields; their meaning is fixed here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tornel/core/date.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/options.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace tornel {

}  // namespace tornel

struct RegisteredUrl;  // the public header's name: embed/url_call.h

namespace tornel {

struct Connection;
struct Loop;
struct MimeEntry;
struct AliasEntry;
struct ProtectEntry;
struct WsEndpoints;
struct LoopScratch;
struct TemplateCache;
struct FileHeads;
struct WsSocket;

// What a record holds of a kind that a folder above core makes and knows:
// the maker gives its release with it, which runs when the holder goes or
// holds something else (as a connection holds its WebSocket).
template <class T>
class Part {
 public:
  Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() { reset(); }
  T* get() const { return p_; }
  // Gives back what is held, then holds p (null: nothing).
  void set(T* p, void (*release)(T*)) {
    reset();
    p_ = p;
    release_ = release;
  }
  // Holds p in the place of what is held, which p now owns (a list's new
  // head, whose release frees the whole list).
  void replace_head(T* p, void (*release)(T*)) {
    p_ = p;
    release_ = release;
  }
  void reset() {
    if (p_ && release_) release_(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
  void (*release_)(T*) = nullptr;
};

// A listening socket a server opened, plain or TLS with its own context.
struct Listener {
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  int fd = -1;
  int port = 0;     // the port it is bound to
  Part<void> tls;   // the TLS site (loop/tls.h), or none for plain HTTP
};

// What a pass listens on: a socket and the TLS site its clients get
// (null: plain).
struct ListenerRef {
  int fd;
  void* tls;
};

struct HandlerPool;

struct Server {
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  OptionValues options;
  FILE* error_log = nullptr;   // the error_log option's file, once open
  FILE* access_log = nullptr;  // the access_log option's file, once open
  Part<void> tls;              // the TLS site of the ssl_* options, once made (loop/tls.h)
  // A connection's TLS facts by name (loop/tls.h's tls_variable), set once
  // a site is made, for the sources below the loop (scripts' variables).
  int (*tls_variable)(const Connection*, const char*, char*, size_t) = nullptr;
  // A reload of the TLS files asked (from a signal handler too): the first
  // loop makes it in its next pass.
  std::atomic<bool> tls_reload_requested{false};
  // The MIME list (http/mime.h), newest first; its longest extension; a
  // count of its changes, which the loops' kept answers compare.
  Part<MimeEntry> mime_list;
  size_t mime_longest_ext = 0;
  uint64_t mime_generation = 1;

  // What the program registered, each list newest first: URLs
  // (embed/url_call.h), routes (route/routes.h; any_method_routed once one
  // takes a method other than GET, POST and HEAD), aliases
  // (route/router.h), protected prefixes (auth/digest.h) and WebSocket
  // endpoints (embed/websocket.h).
  Part<RegisteredUrl> user_urls;
  Part<RegisteredUrl> routes;
  bool any_method_routed = false;
  Part<AliasEntry> aliases;
  Part<ProtectEntry> protect_list;
  Part<WsEndpoints> websockets;
  // The program's part in every answer: the hook that adds header lines to
  // each head (http/answer_lines.h), and the page that answers the
  // server's refusals in its place (embed/error_page.h); null for none.
  tornel_head_hook head_hook = nullptr;
  void* head_hook_data = nullptr;
  tornel_error_page error_page = nullptr;
  void* error_page_data = nullptr;
  // Its loops: the first is made with the server and serves the short
  // calls' passes (tornel_poll); a run makes the others. Room for the most
  // is kept from the start, so that a loop's place never moves: a signal
  // handler may wake the first loops_ready of them while more are made.
  static constexpr int kMostLoops = 256;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<int> loops_ready{0};

  // A server value's own (loop/servers.cc): its listeners, the stop asked
  // from any thread or a signal handler, its run's state (under run_lock),
  // the text of its last failure, the pool its routes marked so run their
  // handlers on (embed/handler_pool.h).
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<bool> stop_requested{false};
  std::mutex run_lock;
  std::condition_variable run_ended;  // signalled as a run returns
  bool ran = false;       // a run began: registrations and options are fixed
  bool running = false;   // a run has not returned yet
  std::string error;
  Part<HandlerPool> pool;
};

// The answer of a loop's last MIME lookup (http/mime.h's find_mime_type),
// of its server's list as its generation was.
struct MimeMemo {
  uint64_t generation = 0;
  size_t len = 0;
  char tail[32] = {};
  const char* type = nullptr;
};

// Blocks of the two buffer sizes (1 KiB and 64 KiB) given back and kept
// for the next taker (core/io_buffer.cc).
struct BlockPool {
  static constexpr int kSpareFull = 16;
  static constexpr int kSpareFirst = 64;
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
  char* full[kSpareFull] = {};
  int full_count = 0;
  char* first[kSpareFirst] = {};
  int first_count = 0;
};

// A call handed to a loop from another thread (tornel_run_on_loop).
struct HandedCall {
  void (*fn)(void*);
  void* arg;
};

struct Loop {
  explicit Loop(Server* s);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  Server* const server;
  Connection* connections = nullptr;  // the live connections, newest first
  int64_t current_time = 0;           // seconds since the epoch, taken at the start of every pass
  MimeMemo mime_memo;
  BlockPool blocks;  // for its connections' buffers
  DateMemo dates;    // core/date.h
  const fs_cache::CachePtr files = fs_cache::make_cache();  // core/fs_cache.h
  const std::unique_ptr<LoopScratch> scratch;  // core/connection.h
  Part<TemplateCache> templates;               // embed/template.cc: the pages kept in memory
  Part<FileHeads> file_heads;                  // files/file_head.cc: whole files' head lines

  // The wait of its passes, and the connection each descriptor it watches
  // belongs to, by descriptor number (core/watch.h).
  tornel::platform::EventWait wait;
  std::vector<Connection*> owners;

  // The pass (loop/poll.cc): connections with work that no descriptor will
  // announce (served next pass, which then does not sleep); connections
  // whose source has nothing now and no descriptor to wake it (asked again
  // at a wake, or once the pass's timeout has passed since asked_at_ms);
  // those a pass serves; the order of lives (loop/expiry.cc, a heap).
  std::vector<Connection*> ready_list;
  std::vector<Connection*> asked_list;
  int64_t asked_at_ms = 0;
  std::vector<Connection*> active;
  std::vector<Connection*> expiry_heap;
  uint64_t pass_number = 0;
  uint64_t accept_serial = 0;
  int releases_since_give_back = 0;
  std::vector<int> watched_listeners;  // the listeners the wait watches
  int watched_events = -1;    // the file cache's events descriptor the wait watches, or -1
  int known_listener = -1;    // the listener whose blocking mode is known
  bool known_nonblocking = false;
  int64_t accept_resume_ms = 0;  // after the process ran out of descriptors: accept again then
  bool accept_failure_logged = false;
  // Released records kept for the next accepts.
  static constexpr int kSpareRecords = 8;
  std::unique_ptr<Connection> spare_records[kSpareRecords];
  int spare_count = 0;

  // The wake, from any thread or a signal handler: the mark, and the
  // descriptor that ends the wait (made by the first pass, -1 before).
  std::atomic<int> wake_fd{-1};
  std::atomic<bool> wake_requested{false};
  // Calls handed from other threads, run in the next pass in the order they
  // were handed; refused from the start of the stop until the next start.
  std::mutex handed_lock;
  std::vector<HandedCall> handed_calls;  // under handed_lock
  bool handing_refused = false;          // under handed_lock
  std::atomic<bool> calls_handed{false};  // set with each call, so that a pass with none takes no lock
  // Connections whose handler returned on the server's pool (under
  // handed_lock; calls_handed is set with each), and how many are out.
  std::vector<Connection*> pool_answers;
  int pool_jobs = 0;
  std::vector<Connection*> pool_leaving;  // marked for the pool in this pass, handed over at its end

  // WebSockets whose queue grew outside their own step, and the accepted
  // sockets of each of the server's endpoints, newest first, by the
  // endpoint's place (embed/websocket.h).
  std::vector<WsSocket*> ws_dirty;
  std::vector<WsSocket*> ws_sockets;
};

// The server that the short calls (tornel_init, tornel_setopt, tornel_poll,
// tornel_register_url, ...) act on, made at its first use with one loop,
// and that loop. It lives as long as the program.
extern std::atomic<Server*> default_server;
Server& make_default_server();
// Asked on every pass of the short form: the made server at once.
inline Server& the_default_server() {
  Server* s = default_server.load(std::memory_order_acquire);
  return s ? *s : make_default_server();
}
inline Loop& default_loop() { return *the_default_server().loops.front(); }

// The code other threads enter (with a signal handler's wake): the wake
// marks the loop's request and makes its descriptor readable, so that the
// pass that is waiting returns at once (or the next one does not wait);
// safe from any thread and in a signal handler. A handed call runs on the
// loop's thread in its next pass, in order; -1 when fn is null, memory ran
// out, or the loop refuses calls (its stop has begun).
void wake_loop(Loop& loop);
int hand_to_loop(Loop& loop, void (*fn)(void*), void* arg);

// The option accessors for a server.
inline int opt_int(const Server& s, int index) { return opt_int(s.options, index); }
inline const char* opt_text(const Server& s, int index) { return opt_text(s.options, index); }

}  // namespace tornel
