// tornel for C++: a server object that owns what it registers, routes and
// WebSocket endpoints taking lambdas, a request view and a response to fill.
// Header-only (C++17) and optional: every call forwards to the C calls of
// tornel/tornel.h, whose rules (threads, ownership, limits) hold here too.
//
//   tornel::Server s;
//   s.set("keep_alive", "1");
//   s.get("/hello", [](const tornel::Request&, tornel::Response& res) {
//     res.set_content("Hello, world!\n", "text/plain");
//   });
//   if (!s.listen("127.0.0.1", 8080)) { fprintf(stderr, "%s\n", s.error()); return 1; }
//   tornel::stop_on_signals(s, {SIGINT, SIGTERM});
//   return s.run() ? 0 : 1;
//
// What the layer keeps:
//  - A lambda given to a registration is moved into the server object and
//    destroyed once, when the object is, after the C server has stopped and
//    been freed (so no handler runs during or after its destruction).
//  - No exception crosses into the C library: a handler that throws gets
//    its client a 500 and the server's error log a line naming the request
//    and the exception; a stream's provider that throws ends its answer
//    (the connection closes); a WebSocket callback that throws refuses the
//    socket (on_open) or closes it with 1011; a call handed to a loop that
//    throws is logged. Registrations and posts report their failures with
//    false, never with an exception of their own.
//  - A handler fills a Response; its C call (tornel_respond, or the head and
//    tornel_stream) is made once the handler returns, so the order of its
//    settings does not matter.
#ifndef TORNEL_TORNEL_HPP
#define TORNEL_TORNEL_HPP

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tornel/tornel.h"

namespace tornel {
// The library's own code lives in namespace tornel too, with names such as
// Server and Request of its own: this inline namespace gives the face's
// classes names of their own at link time (a program that links the archive
// links both), while a program still writes tornel::Server.
inline namespace cpp_face {

class Request;
class Response;
class Sink;
class Socket;

// A registration's flag: the handler runs on the server's handler pool
// (the pool_threads option) instead of the loop (TORNEL_ON_POOL).
constexpr int on_pool = TORNEL_ON_POOL;

// A loop of a server: the one that serves a request or a socket. Handles
// are plain values; the loop lives as long as its server.
class Loop {
 public:
  explicit Loop(::tornel_loop* loop = nullptr) : loop_(loop) {}
  // Hands fn to the loop: it runs on the loop's thread in its next pass,
  // where the loop's requests and sockets may be touched (any thread; not a
  // signal handler). False when the loop's server has begun to stop, or
  // memory ran out: fn is then destroyed here and never runs.
  bool post(std::function<void()> fn) const;
  // Wakes the loop: streams that said "nothing now" are asked again. Any
  // thread, and a signal handler.
  void wake() const { tornel_loop_wake(loop_); }
  // Calls fn(socket) for every open socket of the WebSocket endpoint `path`
  // that this loop serves, newest first; on the loop's thread only. The
  // number of calls, or -1 for a path that is not an endpoint.
  template <class F>
  int each_socket(const char* path, F&& fn) const;
  ::tornel_loop* c_loop() const { return loop_; }
  explicit operator bool() const { return loop_ != nullptr; }

 private:
  ::tornel_loop* loop_;
};

// The request a handler is given, valid during its call. The texts belong
// to the server; copy what must outlive the call.
class Request {
 public:
  explicit Request(::Connection* c) : c_(c) {}
  std::string_view method() const { return tornel_method(c_); }
  // Decoded, without the query ("/a b" for "/a%20b").
  std::string_view path() const { return tornel_path(c_); }
  // As received, without its '?'; empty when none.
  std::string_view query() const { return tornel_query(c_); }
  // A query variable, decoded (or a form variable of a POST to a path
  // registered with url()); nullopt when absent.
  std::optional<std::string_view> var(const char* name) const { return maybe(tornel_get_var(c_, name)); }
  bool has_var(const char* name) const { return tornel_get_var(c_, name) != nullptr; }
  // The first header line of that name (any case), blanks around it taken
  // off; nullopt when there is none.
  std::optional<std::string_view> header(const char* name) const { return maybe(tornel_header(c_, name)); }
  // Every header line in the order received.
  std::vector<std::pair<std::string_view, std::string_view>> headers() const {
    std::vector<std::pair<std::string_view, std::string_view>> all;
    const char *name, *value;
    for (int i = 0; tornel_header_at(c_, i, &name, &value) == 0; ++i) all.emplace_back(name, value);
    return all;
  }
  // The value of the request's cookie of that name (the first in its
  // Cookie lines), its quotes taken off; nullopt when none names it.
  std::optional<std::string_view> cookie(const std::string& name) const {
    return maybe(tornel_cookie(c_, name.c_str()));
  }
  // The body, any bytes (a chunked one decoded); empty when none.
  std::string_view body() const {
    size_t len = 0;
    const char* b = tornel_body(c_, &len);
    return b ? std::string_view(b, len) : std::string_view();
  }
  // "127.0.0.1", "::1".
  std::string_view remote_addr() const { return tornel_remote_addr(c_); }
  // The loop that serves the request: post to it from another thread.
  Loop loop() const { return Loop(tornel_loop_of(c_)); }
  // A path parameter of the route's pattern ("{id}" of "/items/{id}",
  // "{path...}" of "/files/{path...}"), decoded; nullopt when the route
  // names none such.
  std::optional<std::string_view> param(const char* name) const { return maybe(tornel_path_param(c_, name)); }
  ::Connection* c_connection() const { return c_; }

 private:
  static std::optional<std::string_view> maybe(const char* text) {
    if (!text) return std::nullopt;
    return std::string_view(text);
  }
  ::Connection* c_;
};

// Where a stream's provider writes its pieces. Pieces of any size may be
// written: what does not fit the connection's room now is kept and goes
// first the next time. A provider that writes and leaves room is called
// again at once; a call that writes nothing and does not call done() or
// abort() means "nothing now": it is called again when its loop is woken
// (Loop::wake, Loop::post) or its pass times out.
class Sink {
 public:
  void write(std::string_view piece) {
    size_t fit = piece.size() < room_ ? piece.size() : room_;
    if (fit) std::memcpy(buf_ + put_, piece.data(), fit);
    put_ += fit;
    room_ -= fit;
    if (fit < piece.size()) held_->append(piece.data() + fit, piece.size() - fit);
  }
  void write(const void* data, size_t len) { write(std::string_view(static_cast<const char*>(data), len)); }
  // Bytes that go out at once; more are kept.
  size_t room() const { return room_; }
  // The body is complete once what was written has gone.
  void done() { done_ = true; }
  // Ends the answer at once: the connection closes, unsent bytes dropped.
  void abort() { aborted_ = true; }

 private:
  friend struct detail_access;
  Sink(char* buf, size_t room, std::string* held) : buf_(buf), room_(room), held_(held) {}
  char* buf_;
  size_t room_;
  size_t put_ = 0;
  std::string* held_;
  bool done_ = false, aborted_ = false;
};

// Bytes kept in the object up to N, on the heap past it: most answers'
// bodies and types then cost neither an allocation nor a string's
// machinery on the way to the C call, which copies them again.
template <size_t N>
class SmallText {
 public:
  void assign(const char* p, size_t n) {
    if (n <= N) {
      if (n) std::memcpy(small_, p, n);
      on_heap_ = false;
    } else {
      heap_.assign(p, n);
      on_heap_ = true;
    }
    len_ = n;
  }
  void take(std::string&& s) {
    heap_ = std::move(s);
    on_heap_ = true;
    len_ = heap_.size();
  }
  const char* data() const { return on_heap_ ? heap_.data() : small_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

 private:
  char small_[N];
  size_t len_ = 0;
  bool on_heap_ = false;
  std::string heap_;
};

// The answer a handler fills; sent once the handler returns.
class Response {
 public:
  using Provider = std::function<void(Sink&)>;
  Response() { head_[0] = '\0'; }
  int status = 200;
  // Adds a header line. Content-Length, Transfer-Encoding and Connection
  // are the server's (a line naming one makes the answer fail and the
  // connection close); so is a line with a CR or LF in it.
  void set_header(std::string_view name, std::string_view value) {
    size_t n = name.size() + 2 + value.size() + 2;
    if (!big_ && head_len_ + n < sizeof head_) {
      char* at = head_ + head_len_;
      std::memcpy(at, name.data(), name.size());
      std::memcpy(at += name.size(), ": ", 2);
      std::memcpy(at += 2, value.data(), value.size());
      std::memcpy(at += value.size(), "\r\n", 3);
      head_len_ += n;
      return;
    }
    std::string line = std::string(name) + ": " + std::string(value) + "\r\n";
    to_big();
    big_head_ += line;
  }
  // The body and its Content-Type (none for an empty type).
  void set_content(std::string_view body, std::string_view type) {
    body_.assign(body.data(), body.size());
    set_type(type);
    if (provider_) provider_ = nullptr;
  }
  void set_content(const char* body, std::string_view type) { set_content(std::string_view(body), type); }
  void set_content(const std::string& body, std::string_view type) { set_content(std::string_view(body), type); }
  void set_content(std::string&& body, std::string_view type) {
    body_.take(std::move(body));
    set_type(type);
    if (provider_) provider_ = nullptr;
  }
  void set_content(const void* data, size_t len, std::string_view type) {
    set_content(std::string_view(static_cast<const char*>(data), len), type);
  }
  // A body made as it goes out: provider is called whenever the connection
  // has room, on the loop's thread (also for a handler on the pool), until
  // it calls done() or abort(). Without a length an HTTP/1.1 client that
  // keeps its connection gets the body chunked, and the connection stays;
  // others read to the close. With one it is sent as the Content-Length,
  // and the connection ends after the body (the server keeps a connection
  // after a stream only when it frames the chunks itself). A HEAD request
  // gets the head alone (provider never called). The provider and its captures are
  // destroyed once the answer has ended, however it ends.
  void stream(std::string_view type, Provider provider) { stream_with(type, -1, std::move(provider)); }
  void stream(std::string_view type, unsigned long long length, Provider provider) {
    stream_with(type, static_cast<long long>(length), std::move(provider));
  }

 private:
  friend struct detail_access;
  // The header lines as tornel_respond takes them: the Content-Type line
  // (type_line_ bytes) first, then the set_header lines; in head_ (with a
  // NUL after them) while they fit, which is the common case and costs no
  // allocation, else in big_head_.
  // The common case here, inline: a type of a constant length is then
  // copied in a few moves.
  void set_type(std::string_view type) {
    size_t n = 14 + type.size() + 2;
    if (!type.empty() && !big_ && type_line_ == head_len_ && n < sizeof head_) {
      std::memcpy(head_, "Content-Type: ", 14);
      std::memcpy(head_ + 14, type.data(), type.size());
      std::memcpy(head_ + 14 + type.size(), "\r\n", 3);
      head_len_ = type_line_ = n;
      return;
    }
    set_type_otherwise(type);
  }
  void set_type_otherwise(std::string_view type) {
    if (type.empty() && !big_ && type_line_ == head_len_) {
      head_[0] = '\0';
      head_len_ = type_line_ = 0;
      return;
    }
    to_big();
    std::string line = type.empty() ? std::string() : "Content-Type: " + std::string(type) + "\r\n";
    big_head_.replace(0, type_line_, line);
    type_line_ = line.size();
  }
  void to_big() {
    if (big_) return;
    big_head_.assign(head_, head_len_);
    big_ = true;
  }
  const char* head() const { return big_ ? big_head_.c_str() : head_; }
  size_t head_size() const { return big_ ? big_head_.size() : head_len_; }

  void stream_with(std::string_view type, long long length, Provider provider) {
    set_type(type);
    body_.assign("", 0);
    length_ = length;
    provider_ = std::move(provider);
    if (!provider_) provider_ = [](Sink& out) { out.done(); };
  }
  char head_[192];
  size_t head_len_ = 0, type_line_ = 0;
  bool big_ = false;
  std::string big_head_;
  SmallText<256> body_;
  Provider provider_;
  long long length_ = -1;
};

// A WebSocket of an endpoint, valid until its on_close has returned; used
// on its loop's thread (its callbacks, calls posted to its loop).
class Socket {
 public:
  explicit Socket(::tornel_ws* ws) : ws_(ws) {}
  // Queues a text (valid UTF-8) or binary message. False when the socket is
  // closing, the text is not UTF-8, or its queue is full.
  bool send(std::string_view text) const { return tornel_ws_send(ws_, text.data(), text.size(), 0) == 0; }
  bool send_binary(const void* data, size_t len) const { return tornel_ws_send(ws_, data, len, 1) == 0; }
  // Starts the close: the queue goes, then a close frame with code.
  void close(int code = 1000, const char* reason = nullptr) const { tornel_ws_close(ws_, code, reason); }
  Loop loop() const { return Loop(tornel_ws_loop(ws_)); }
  // The program's own pointer for the socket (null until set).
  void set_data(void* data) const { tornel_ws_set_data(ws_, data); }
  void* data() const { return tornel_ws_data(ws_); }
  ::tornel_ws* c_socket() const { return ws_; }
  bool operator==(const Socket& o) const { return ws_ == o.ws_; }
  bool operator!=(const Socket& o) const { return ws_ != o.ws_; }

 private:
  ::tornel_ws* ws_;
};

// An endpoint's callbacks, set by name before the server runs. Each is
// optional: without on_open every socket is accepted.
class WebSocket {
 public:
  // Returns false to refuse the socket (403). The request is the upgrade's,
  // valid during the call.
  WebSocket& on_open(std::function<bool(Socket, const Request&)> fn) {
    open_ = std::move(fn);
    return *this;
  }
  // A complete message: text (valid UTF-8) or binary, valid during the call.
  WebSocket& on_message(std::function<void(Socket, std::string_view, bool binary)> fn) {
    message_ = std::move(fn);
    return *this;
  }
  // Once for every socket accepted, whatever ends it, with its close code.
  WebSocket& on_close(std::function<void(Socket, int code)> fn) {
    close_ = std::move(fn);
    return *this;
  }

 private:
  friend struct detail_access;
  friend class Server;
  std::function<bool(Socket, const Request&)> open_;
  std::function<void(Socket, std::string_view, bool)> message_;
  std::function<void(Socket, int)> close_;
  ::tornel_server* server_ = nullptr;
};

using Handler = std::function<void(const Request&, Response&)>;

// A server: options, routes, endpoints, listeners, run and stop. Destroyed,
// it stops (waiting for run() to return on its thread) and frees all it
// holds; so it must not be destroyed from its own handlers.
class Server {
 public:
  Server() : s_(tornel_server_new()) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False when the C server could not be made (no memory): every call then
  // fails.
  bool ok() const { return s_ != nullptr; }
  // The text of the last failure: the face's own, or the C server's.
  const char* error() const { return own_error_ ? error_.c_str() : s_ ? tornel_server_error(s_) : "no memory"; }

  // Sets an option by name (those of the configuration file and the tornel
  // command's options); false for an unknown name or a value it cannot take.
  bool set(const char* name, const char* value) { return s_ && c_call(tornel_server_setopt(s_, name, value)); }
  bool set(const char* name, const std::string& value) { return set(name, value.c_str()); }
  bool set(const char* name, long long value) { return set(name, std::to_string(value)); }
  bool set(const char* name, int value) { return set(name, static_cast<long long>(value)); }
  // Reads a configuration file of "name value" lines.
  bool config(const char* path) { return s_ && c_call(tornel_server_config(s_, path)); }

  // Routes by method; a pattern is a path taken exactly or one ending in
  // "/*" (every path under it). A GET route answers HEAD too. flags: 0 (on
  // the loop) or tornel::on_pool. False (see error()) for a bad pattern,
  // once the server runs, or without memory.
  bool get(const char* pattern, Handler h, int flags = 0) { return route("GET", pattern, std::move(h), flags); }
  bool post(const char* pattern, Handler h, int flags = 0) { return route("POST", pattern, std::move(h), flags); }
  bool put(const char* pattern, Handler h, int flags = 0) { return route("PUT", pattern, std::move(h), flags); }
  bool del(const char* pattern, Handler h, int flags = 0) { return route("DELETE", pattern, std::move(h), flags); }
  // Every method (method null) or the one named.
  bool any(const char* pattern, Handler h, int flags = 0) { return route(nullptr, pattern, std::move(h), flags); }
  bool route(const char* method, const char* pattern, Handler h, int flags = 0) {
    return add(method, pattern, std::move(h), flags, false);
  }
  // The older registration: an exact path for GET, HEAD and POST, whose
  // POSTed form var() reads; an exact route of the same path beats it.
  bool url(const char* path, Handler h) { return add(nullptr, path, std::move(h), 0, true); }

  // Serves the files of folder under prefix ("/static/" and "www": then
  // /static/a.txt is www/a.txt). With the serve_files option 0 nothing else
  // of the disk is served.
  bool mount(const char* prefix, const char* folder) { return s_ && c_call(tornel_server_alias(s_, prefix, folder)); }
  // HTTP Digest for paths under prefix, against a passwords file.
  bool protect(const char* prefix, const char* passwords_file) {
    return s_ && c_call(tornel_server_protect(s_, prefix, passwords_file));
  }

  // Makes path (exact) a WebSocket endpoint; set its callbacks on what this
  // returns, before the server runs. A registration that fails is told by
  // listen() (and error()); the endpoint's record is made here (it throws
  // std::bad_alloc when memory runs out, as the standard containers do).
  WebSocket& websocket(const char* path);
  // Sends a message to every open socket of the endpoint, on every loop
  // (any thread, while the server runs). False for a path that is not an
  // endpoint, a text that is not UTF-8, or a server that does not run.
  bool broadcast(const char* path, std::string_view text) {
    return s_ && c_call(tornel_server_ws_broadcast(s_, path, text.data(), text.size(), 0));
  }
  bool broadcast_binary(const char* path, const void* data, size_t len) {
    return s_ && c_call(tornel_server_ws_broadcast(s_, path, data, len, 1));
  }

  // Listens on a numeric address ("127.0.0.1", "::1"; null or "" for
  // every address) and port (0: one the system chooses, port() tells);
  // certificate (a PEM file) makes that listener speak TLS. False with the
  // reason in error() ("... in use" for a taken port, errno EADDRINUSE as
  // the C call leaves it), or when a route or endpoint registered before
  // failed (its text).
  bool listen(const char* address, int port, const char* certificate = nullptr) {
    if (!s_) return false;
    if (!registration_error_.empty()) return own_failure(registration_error_);
    return c_call(tornel_server_listen(s_, address, port, certificate) >= 0 ? 0 : -1);
  }
  int port(int index = 0) const { return s_ ? tornel_server_port(s_, index) : -1; }

  // Serves until stop(): its loops (the workers option) run, one on this
  // thread. False when it cannot start (error() says why) or ran before.
  bool run() { return s_ && c_call(tornel_server_run(s_)); }
  // Any thread, and a signal handler.
  void stop() const { tornel_server_stop(s_); }

  // A line in the server's error log (while it runs: from its handlers,
  // callbacks and posted calls).
  void log(const char* text) const { tornel_server_log(s_, text); }
  ::tornel_server* c_server() const { return s_; }

 private:
  friend struct detail_access;
  struct Route {
    Handler fn;
    ::tornel_server* server;
  };
  bool add(const char* method, const char* pattern, Handler h, int flags, bool as_url);
  // A C call's result (0 or -1): its failure's text is the C server's.
  bool c_call(int result) {
    if (result == 0) return true;
    own_error_ = false;
    return false;
  }
  bool own_failure(const std::string& text) {
    error_ = text;
    own_error_ = true;
    return false;
  }
  bool own_error_ = false;
  ::tornel_server* s_;
  std::string error_, registration_error_;
  // Freed after s_ (the destructor's body frees it first): the C server
  // holds pointers to these until then.
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::unique_ptr<WebSocket>> endpoints_;
};

// Stops server (Server::stop) when one of the signals comes, for a program
// whose main thread runs it (SIGINT and SIGTERM: Ctrl-C, a service's stop).
// Up to 8 servers of a process; the server leaves the list when destroyed.
// False when the list is full.
bool stop_on_signals(Server& server, std::initializer_list<int> signals);

// ---- What the above forwards to --------------------------------------------

struct detail_access {
  // A line naming what threw, for the error log.
  static void log_exception(::tornel_server* server, const char* where) {
    std::string line = std::string(where) + " threw ";
    try {
      throw;
    } catch (const std::exception& e) {
      line += e.what();
    } catch (...) {
      line += "an exception that is not a std::exception";
    }
    tornel_server_log(server, line.c_str());
  }

  // The answer a handler throws out with: nothing of the response had been
  // handed to the server yet.
  static int internal_error(::UrlHandlerArg* arg, ::tornel_server* server) noexcept {
    try {
      std::string where = "handler of ";
      where += tornel_method(arg->connection);
      where += ' ';
      where += tornel_path(arg->connection);
      log_exception(server, where.c_str());
    } catch (...) {
      tornel_server_log(server, "a handler threw (and its line could not be made)");
    }
    static const char kText[] = "Internal Server Error\n";
    return tornel_respond(arg, 500, "Content-Type: text/plain\r\n", kText, sizeof kText - 1);
  }

  struct Stream {
    Response::Provider provider;
    std::string held;  // written beyond the room of an earlier call
    size_t held_at = 0;
    bool done = false;
    ::tornel_server* server = nullptr;
  };

  static int fill(void* state, char* buf, int len) noexcept {
    Stream& s = *static_cast<Stream*>(state);
    size_t room = static_cast<size_t>(len), put = 0;
    if (s.held_at < s.held.size()) {
      put = s.held.size() - s.held_at < room ? s.held.size() - s.held_at : room;
      std::memcpy(buf, s.held.data() + s.held_at, put);
      s.held_at += put;
      if (s.held_at < s.held.size()) return static_cast<int>(put);
      s.held.clear();
      s.held_at = 0;
    }
    if (s.done) return put ? static_cast<int>(put) : TORNEL_STREAM_END;
    Sink sink(buf + put, room - put, &s.held);
    // Small pieces are gathered into one fill, so that each need not be a
    // pass (and a chunk) of its own: the provider is asked again while it
    // writes and there is room.
    size_t before;
    do {
      before = sink.put_ + s.held.size();
      try {
        s.provider(sink);
      } catch (...) {
        log_exception(s.server, "a stream's provider");
        return TORNEL_STREAM_ABORT;
      }
    } while (!sink.done_ && !sink.aborted_ && sink.room_ > 0 && s.held.empty() && sink.put_ + s.held.size() > before);
    if (sink.aborted_) return TORNEL_STREAM_ABORT;
    s.done = sink.done_;
    put += sink.put_;
    if (put == 0) return s.done ? TORNEL_STREAM_END : 0;
    return static_cast<int>(put);
  }
  static void release(void* state) noexcept { std::unique_ptr<Stream> gone(static_cast<Stream*>(state)); }

  // Makes the handler's response: the framed answer, or the head and the
  // stream. May throw (memory) before anything is handed over.
  static int send(::UrlHandlerArg* arg, Response& res, ::tornel_server* server) {
    if (!res.provider_) {
      return tornel_respond(arg, res.status, res.head_size() ? res.head() : nullptr, res.body_.data(),
                            res.body_.size());
    }
    if (res.status < 200 || res.status > 999) return -1;
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + ' ' + tornel_reason(res.status) + "\r\n";
    head.append(res.head(), res.head_size());
    if (res.length_ >= 0) head.append("Content-Length: ").append(std::to_string(res.length_)).append("\r\n");
    head += "\r\n";
    if (head.size() > static_cast<size_t>(arg->out_len)) return -1;
    auto state = std::make_unique<Stream>();
    state->provider = std::move(res.provider_);
    state->server = server;
    std::memcpy(arg->out_buf, head.data(), head.size());
    // From here the state is the server's: release frees it, also when the
    // call fails.
    if (tornel_stream(arg, fill, state.release(), release) != 0) return -1;
    return static_cast<int>(head.size());
  }

  static int call_route(::UrlHandlerArg* arg) noexcept {
    auto& route = *static_cast<Server::Route*>(arg->user_data);
    try {
      Request req(arg->connection);
      Response res;
      route.fn(req, res);
      return send(arg, res, route.server);
    } catch (...) {
      return internal_error(arg, route.server);
    }
  }

  static int ws_open(::tornel_ws* ws, void* data) noexcept {
    auto& e = *static_cast<WebSocket*>(data);
    if (!e.open_) return 0;
    try {
      return e.open_(Socket(ws), Request(tornel_ws_request(ws))) ? 0 : -1;
    } catch (...) {
      log_exception(e.server_, "a WebSocket's on_open");
      return -1;
    }
  }
  static void ws_message(::tornel_ws* ws, const void* bytes, size_t len, int is_binary, void* data) noexcept {
    auto& e = *static_cast<WebSocket*>(data);
    if (!e.message_) return;
    try {
      e.message_(Socket(ws), std::string_view(static_cast<const char*>(bytes), len), is_binary != 0);
    } catch (...) {
      log_exception(e.server_, "a WebSocket's on_message");
      tornel_ws_close(ws, 1011, nullptr);  // RFC 6455, 7.4.1: an unexpected condition
    }
  }
  static void ws_close(::tornel_ws* ws, int code, void* data) noexcept {
    auto& e = *static_cast<WebSocket*>(data);
    if (!e.close_) return;
    try {
      e.close_(Socket(ws), code);
    } catch (...) {
      log_exception(e.server_, "a WebSocket's on_close");
    }
  }

  static void run_posted(void* data) noexcept {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    try {
      (*fn)();
    } catch (...) {
      // The loop's server is not known here: standard error instead.
      std::fputs("tornel: a call posted to a loop threw\n", stderr);
    }
  }

  // The servers signals stop; read by the signal handler, which may only
  // load them.
  static constexpr int kSignalSlots = 8;
  static std::atomic<::tornel_server*>* signal_slots() {
    static std::atomic<::tornel_server*> slots[kSignalSlots];
    return slots;
  }
  static void on_stop_signal(int) {
    std::atomic<::tornel_server*>* slots = signal_slots();
    for (int i = 0; i < kSignalSlots; ++i)
      if (::tornel_server* s = slots[i].load()) tornel_server_stop(s);
  }
};

inline bool Loop::post(std::function<void()> fn) const {
  if (!loop_ || !fn) return false;
  std::unique_ptr<std::function<void()>> call;
  try {
    call = std::make_unique<std::function<void()>>(std::move(fn));
  } catch (...) {
    return false;
  }
  if (tornel_loop_run(loop_, detail_access::run_posted, call.get()) != 0) return false;
  (void)call.release();  // the loop's now: run_posted frees it
  return true;
}

template <class F>
int Loop::each_socket(const char* path, F&& fn) const {
  using Fn = std::remove_reference_t<F>;
  return tornel_loop_ws_each(
      loop_, path, [](::tornel_ws* ws, void* arg) { (*static_cast<Fn*>(arg))(Socket(ws)); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

inline Server::~Server() {
  if (!s_) return;
  std::atomic<::tornel_server*>* slots = detail_access::signal_slots();
  for (int i = 0; i < detail_access::kSignalSlots; ++i) {
    ::tornel_server* mine = s_;
    slots[i].compare_exchange_strong(mine, nullptr);
  }
  tornel_server_free(s_);  // stops it and waits for its run to end
  // routes_ and endpoints_ go after this body: no loop calls them any more.
}

inline bool Server::add(const char* method, const char* pattern, Handler h, int flags, bool as_url) {
  if (!s_) return false;
  std::string failure;
  try {
    auto r = std::make_unique<Route>(Route{std::move(h), s_});
    if (!r->fn) {
      failure = std::string("no handler for ") + (pattern ? pattern : "(null)");
    } else {
      routes_.reserve(routes_.size() + 1);  // so that the push below cannot fail once registered
      int made = as_url ? tornel_server_url(s_, pattern, detail_access::call_route, r.get())
                               : tornel_server_route(s_, method, pattern, detail_access::call_route, r.get(), flags);
      if (made == 0) {
        routes_.push_back(std::move(r));
        return true;
      }
      failure = tornel_server_error(s_);
    }
  } catch (const std::bad_alloc&) {
    failure = "no memory for a route";
  }
  if (registration_error_.empty()) registration_error_ = failure;
  return own_failure(failure);
}

inline WebSocket& Server::websocket(const char* path) {
  static const ::tornel_ws_callbacks calls = {detail_access::ws_open, detail_access::ws_message,
                                            detail_access::ws_close};
  endpoints_.push_back(std::make_unique<WebSocket>());
  WebSocket& e = *endpoints_.back();
  e.server_ = s_;
  if (!s_ || tornel_server_websocket(s_, path, &calls, &e) != 0) {
    std::string failure = s_ ? tornel_server_error(s_) : "no memory";
    if (registration_error_.empty()) registration_error_ = failure;
    own_failure(failure);
  }
  return e;
}

inline bool stop_on_signals(Server& server, std::initializer_list<int> signals) {
  std::atomic<::tornel_server*>* slots = detail_access::signal_slots();
  bool placed = false;
  for (int i = 0; i < detail_access::kSignalSlots && !placed; ++i) {
    ::tornel_server* none = nullptr;
    placed = slots[i].load() == server.c_server() || slots[i].compare_exchange_strong(none, server.c_server());
  }
  if (!placed) return false;
  for (int sig : signals) std::signal(sig, detail_access::on_stop_signal);
  return true;
}

}  // namespace cpp_face
}  // namespace tornel

#endif  // TORNEL_TORNEL_HPP
