// The C++ face (tornel/tornel.hpp) on a real server over loopback sockets:
// the lifetimes of the lambdas it owns (each capture destroyed once, when
// its registration or its stream ends), a server object destroyed while
// clients are connected, exceptions turned into 500s, closes and log lines,
// and what the request view reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../common/ws_client_frame.h"
#include "tornel/tornel.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Copies of a capture alive now, over every copy and move made of it.
std::atomic<int> tokens_alive{0};
struct Token {
  Token() { ++tokens_alive; }
  Token(const Token&) { ++tokens_alive; }
  Token(Token&&) noexcept { ++tokens_alive; }
  ~Token() { --tokens_alive; }
};

// A connected client socket to 127.0.0.1:port with a receive timeout.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~Client() { close(fd_); }
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Until marker has arrived, the server closes or the timeout passes.
  std::string read_until(const std::string& marker) {
    char buf[4096];
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Until the server closes (or the timeout).
  std::string read_all() { return read_until(std::string(1, '\0') + "never"); }

 private:
  int fd_;
  std::string got_;
};

std::string exchange(int port, const std::string& request) {
  Client c(port);
  c.send(request);
  return c.read_all();
}

// A face server on 127.0.0.1 at a port of the system's choice, run on a
// thread of its own until the object is destroyed (the server's own
// destructor stops it).
struct Running {
  explicit Running(std::unique_ptr<tornel::Server> server) : s(std::move(server)) {
    EXPECT_TRUE(s->listen("127.0.0.1", 0)) << s->error();
    port = s->port();
    thread = std::thread([this] { ran = s->run(); });
  }
  ~Running() { stop(); }
  // Destroys the server object (which stops the run) and joins its thread.
  void stop() {
    s.reset();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<tornel::Server> s;
  int port = -1;
  std::atomic<bool> ran{false};
  std::thread thread;
};

std::unique_ptr<tornel::Server> new_server(const std::string& error_log = "") {
  auto s = std::make_unique<tornel::Server>();
  EXPECT_TRUE(s->set("serve_files", 0));
  EXPECT_TRUE(s->set("keep_alive", 1));
  if (!error_log.empty()) {
    EXPECT_TRUE(s->set("error_log", error_log));
  }
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The capture of every kind of registration lives while its registration
// does and is destroyed once; a stream's provider and a posted call are
// destroyed when their work ends, or at once when refused.
TEST(CppFace, EveryCaptureIsDestroyedOnceWhenItsRegistrationEnds) {
  ASSERT_EQ(tokens_alive, 0);
  {
    auto s = new_server();
    Token t;
    s->get("/hello", [t](const tornel::Request&, tornel::Response& res) { res.set_content("hi\n", "text/plain"); });
    s->websocket("/ws").on_open([t](tornel::Socket, const tornel::Request&) { return true; }).on_close([t](tornel::Socket, int) {});
    // Streams: one that ends, one whose client leaves in the middle.
    s->get("/stream", [t](const tornel::Request& req, tornel::Response& res) {
      bool endless = req.has_var("endless");
      res.stream("text/plain", [t, endless, left = 3](tornel::Sink& out) mutable {
        out.write("piece\n");
        if (!endless && --left == 0) out.done();
      });
    });
    // A call posted to the request's loop from the handler runs on the
    // loop's thread and is then destroyed.
    std::atomic<int> posted_ran{0};
    std::atomic<tornel_loop*> loop_seen{nullptr};
    s->get("/post", [t, &posted_ran, &loop_seen](const tornel::Request& req, tornel::Response& res) {
      loop_seen = req.loop().c_loop();
      EXPECT_TRUE(req.loop().post([t, &posted_ran] { ++posted_ran; }));
      res.set_content("posted\n", "text/plain");
    });
    EXPECT_EQ(tokens_alive, 6) << "the registrations' copies, and t";
    {
      Running run(std::move(s));
      EXPECT_EQ(exchange(run.port, "GET /hello HTTP/1.0\r\n\r\n"),
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhi\n");
      EXPECT_EQ(exchange(run.port, "GET /stream HTTP/1.0\r\n\r\n"),
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\npiece\npiece\npiece\n");
      {
        Client leaving(run.port);
        leaving.send("GET /stream?endless=1 HTTP/1.0\r\n\r\n");
        EXPECT_NE(leaving.read_until("piece\npiece\n").find("200 OK"), std::string::npos);
        EXPECT_EQ(tokens_alive, 7) << "the stream's provider too, while it streams";
      }
      EXPECT_NE(exchange(run.port, "GET /post HTTP/1.0\r\n\r\n").find("posted\n"), std::string::npos);
      // The provider of the stream whose client left goes once the loop
      // sees the close; the posted call once it has run.
      for (int i = 0; i < 500 && (tokens_alive != 6 || posted_ran != 1); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(posted_ran, 1);
      EXPECT_EQ(tokens_alive, 6) << "only the registrations' copies, and t";
      // A registration refused (the server runs) leaves nothing behind.
      EXPECT_FALSE(run.s->get("/late", [t](const tornel::Request&, tornel::Response&) {}));
      EXPECT_EQ(tokens_alive, 6);
      // A call posted to a loop whose server has stopped (and is not yet
      // freed) is refused, and its capture destroyed at once.
      run.s->stop();
      run.thread.join();
      tornel::Loop loop(loop_seen.load());
      ASSERT_TRUE(loop);
      EXPECT_FALSE(loop.post([t] {}));
      EXPECT_EQ(tokens_alive, 6);
      run.stop();
    }
    EXPECT_EQ(tokens_alive, 1) << "t alone, once the server is destroyed";
  }
  EXPECT_EQ(tokens_alive, 0);
}

// The server object destroyed (not stopped first) from another thread than
// its run's while clients hold a kept connection, a stream that waits, a
// WebSocket and a request on the pool: each is closed, its callbacks and
// releases called, and every capture destroyed.
TEST(CppFace, AServerDestroyedWhileClientsAreConnected) {
  ASSERT_EQ(tokens_alive, 0);
  auto s = new_server();
  Token t;
  std::atomic<int> closes{0}, pool_started{0};
  std::atomic<bool> release_pool{false};
  s->get("/hello", [t](const tornel::Request&, tornel::Response& res) { res.set_content("hi\n", "text/plain"); });
  s->get("/wait", [t](const tornel::Request&, tornel::Response& res) {
    res.stream("text/plain", [t](tornel::Sink&) {});  // never anything
  });
  s->get(
      "/pool",
      [t, &pool_started, &release_pool](const tornel::Request&, tornel::Response& res) {
        ++pool_started;
        while (!release_pool) std::this_thread::sleep_for(5ms);
        res.set_content("pooled\n", "text/plain");
      },
      tornel::on_pool);
  s->websocket("/ws").on_close([t, &closes](tornel::Socket, int code) {
    EXPECT_EQ(code, 1001);
    ++closes;
  });
  Running run(std::move(s));
  Client kept(run.port), waiting(run.port), ws(run.port), pooled(run.port);
  kept.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_NE(kept.read_until("hi\n").find("200 OK"), std::string::npos);
  waiting.send("GET /wait HTTP/1.1\r\n\r\n");
  EXPECT_NE(waiting.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  ws.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_NE(ws.read_until("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  pooled.send("GET /pool HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 500 && pool_started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_started, 1);
  // The stop waits for the pool's handler: let it go a moment after.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release_pool = true;
  });
  run.stop();
  releaser.join();
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(tokens_alive, 1) << "t alone";
  // Each client sees its end, the WebSocket a close frame with 1001.
  EXPECT_NE(ws.read_all().find("\x88\x02\x03\xe9"), std::string::npos);
  pooled.read_all();
  kept.read_all();
  waiting.read_all();
}

// What throws in the program's code stays there: a handler's exception is a
// 500 and a line in the error log, a provider's ends its answer, a
// WebSocket callback's closes the socket with 1011; the server goes on.
TEST(CppFace, ExceptionsBecome500sClosesAndLogLines) {
  char folder[] = "/tmp/tornel-cpp-face-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string log = std::string(folder) + "/error.log";
  auto s = new_server(log);
  s->get("/std", [](const tornel::Request&, tornel::Response& res) {
    res.set_content("never sent\n", "text/plain");
    throw std::runtime_error("out of paper");
  });
  s->post("/other", [](const tornel::Request&, tornel::Response&) { throw 42; });
  s->get("/stream", [](const tornel::Request&, tornel::Response& res) {
    // More than a fill's room first, then the throw once that has gone.
    res.stream("text/plain", [n = 0](tornel::Sink& out) mutable {
      if (n++ == 1) throw std::logic_error("the ink ran dry");
      out.write(std::string(200000, 'x'));
    });
  });
  s->websocket("/ws").on_message([](tornel::Socket, std::string_view m, bool) {
    throw std::runtime_error(std::string(m));
  });
  s->get("/hello", [](const tornel::Request&, tornel::Response& res) { res.set_content("hi\n", "text/plain"); });
  Running run(std::move(s));
  const std::string k500 =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
      "Connection: close\r\n\r\nInternal Server Error\n";
  EXPECT_EQ(exchange(run.port, "GET /std HTTP/1.0\r\n\r\n"), k500);
  EXPECT_EQ(exchange(run.port, "POST /other HTTP/1.0\r\nContent-Length: 0\r\n\r\n"), k500);
  // The chunked answer is cut short: the connection closes without the
  // last chunk, so the client knows.
  {
    Client c(run.port);
    c.send("GET /stream HTTP/1.1\r\n\r\n");
    std::string got = c.read_all();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n", 0), 0u)
        << got.substr(0, 200);
    EXPECT_NE(got.find("xxxx"), std::string::npos);
    EXPECT_NE(got.substr(got.size() - 5), "0\r\n\r\n");
  }
  {
    Client ws(run.port);
    ws.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_NE(ws.read_until("\r\n\r\n").find("101"), std::string::npos);
    ws.send(ws_test::frame(0x81, "bad news"));
    EXPECT_NE(ws.read_until("\x88\x02\x03\xf3").find("\x88\x02\x03\xf3"), std::string::npos) << "a close with 1011";
  }
  EXPECT_NE(exchange(run.port, "GET /hello HTTP/1.0\r\n\r\n").find("hi\n"), std::string::npos) << "it goes on";
  run.stop();
  std::string lines = read_file(log);
  for (const char* want : {"handler of GET /std threw out of paper\n",
                           "handler of POST /other threw an exception that is not a std::exception\n",
                           "a stream's provider threw the ink ran dry\n", "a WebSocket's on_message threw bad news\n"})
    EXPECT_NE(lines.find(want), std::string::npos) << want << " not in:\n" << lines;
  unlink(log.c_str());
  rmdir(folder);
}

// What a handler reads, and the heads the face writes: each row one request
// and what the handler saw of it, written back as its body.
TEST(CppFace, TheRequestViewAndTheHeadsItWrites) {
  auto s = new_server();
  s->any("/view/*", [](const tornel::Request& req, tornel::Response& res) {
    std::string seen = std::string(req.method()) + "|" + std::string(req.path()) + "|" + std::string(req.query()) + "|" +
                       std::string(req.var("a").value_or("-")) + "|" + std::string(req.header("x-one").value_or("-")) +
                       "|" + std::string(req.cookie("id").value_or("-")) + "|" +
                       std::string(req.cookie("q").value_or("-")) + "|" + std::to_string(req.headers().size()) + "|" +
                       std::string(req.body()) + "|" + std::string(req.remote_addr());
    res.status = 203;
    res.set_header("X-Seen", "yes");
    res.set_content(std::move(seen), "text/x-seen");
  });
  s->get("/items/{id}/{rest...}", [](const tornel::Request& req, tornel::Response& res) {
    res.set_content(std::string(req.param("id").value_or("-")) + "|" + std::string(req.param("rest").value_or("-")) +
                         "|" + std::string(req.param("none").value_or("-")),
                     "text/plain");
  });
  // Lines set before and after the type, a type set twice, and a head past
  // the response's own room: the type line first, the others in order.
  s->get("/lines", [](const tornel::Request& req, tornel::Response& res) {
    res.set_header("X-A", "1");
    res.set_content("first", "text/first");
    std::string big(req.has_var("big") ? 300 : 3, 'v');
    res.set_header("X-B", big);
    res.set_content(std::string("second"), req.has_var("big") ? "text/" + big : "text/second");
  });
  s->get("/gone", [](const tornel::Request&, tornel::Response& res) {
    res.status = 410;
    res.set_header("X-Why", "moved away");
    res.stream("text/plain", 4, [](tornel::Sink& out) {
      out.write("gone");
      out.done();
    });
  });
  Running run(std::move(s));
  struct Case {
    const char* label;
    std::string request, body;
  } cases[] = {
      {"query, header, cookies over two lines, quoted",
       "GET /view/a%20b?a=x%2By&b=2 HTTP/1.0\r\nX-One:  first \r\nx-one: second\r\nCookie: q=1; id=\"42\"\r\n"
       "Cookie: other=3\r\n\r\n",
       "GET|/view/a b|a=x%2By&b=2|x+y|first|42|1|4||127.0.0.1"},
      {"none of them", "DELETE /view/ HTTP/1.0\r\n\r\n", "DELETE|/view/||-|-|-|-|0||127.0.0.1"},
      {"a cookie named as another's value; a body of any bytes",
       "PUT /view/x HTTP/1.0\r\nCookie: a=id; ids=7\r\nContent-Length: 5\r\n\r\n\0a\r\nb"s,
       "PUT|/view/x||-|-|-|-|2|\0a\r\nb|127.0.0.1"s},
  };
  // Path parameters, decoded; one the route does not name is none.
  std::string params = exchange(run.port, "GET /items/a%20b/x/y HTTP/1.0\r\n\r\n");
  EXPECT_NE(params.find("\r\n\r\na b|x/y|-"), std::string::npos) << params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = exchange(run.port, c.request);
    EXPECT_EQ(got, "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Type: text/x-seen\r\nX-Seen: yes\r\n"
                   "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
  }
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "a head past the room" : "a small head");
    std::string v(big ? 300 : 3, 'v');
    EXPECT_EQ(exchange(run.port, big ? "GET /lines?big=1 HTTP/1.0\r\n\r\n" : "GET /lines HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/" + (big ? v : "second") + "\r\nX-A: 1\r\nX-B: " + v +
                  "\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond");
  }
  // A stream's head: the reason phrase, the program's lines, its length
  // (the server adds the Connection line); to HEAD the head alone.
  const std::string gone =
      "HTTP/1.1 410 Gone\r\nConnection: close\r\nContent-Type: text/plain\r\nX-Why: moved away\r\nContent-Length: 4\r\n\r\n";
  EXPECT_EQ(exchange(run.port, "GET /gone HTTP/1.0\r\n\r\n"), gone + "gone");
  EXPECT_EQ(exchange(run.port, "HEAD /gone HTTP/1.0\r\n\r\n"), gone);
  EXPECT_STREQ(tornel_reason(410), "Gone");
  EXPECT_STREQ(tornel_reason(299), "");
}

// Work from other threads: a broadcast to every socket of a path, and a
// lambda posted to a socket's loop that sends to each socket it serves.
TEST(CppFace, BroadcastsAndPostsFromOtherThreads) {
  auto s = new_server();
  std::atomic<tornel_loop*> loop{nullptr};
  std::atomic<int> open{0};
  s->websocket("/news")
      .on_open([&](tornel::Socket so, const tornel::Request&) {
        loop = so.loop().c_loop();
        ++open;
        return so.send("welcome");  // a socket may send from on_open
      })
      .on_message([](tornel::Socket so, std::string_view m, bool) { so.send_binary(m.data(), m.size()); });
  Running run(std::move(s));
  const std::string upgrade =
      "GET /news HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  Client a(run.port), b(run.port);
  a.send(upgrade);
  b.send(upgrade);
  EXPECT_NE(a.read_until("\x81\x07welcome").find("\x81\x07welcome"), std::string::npos);
  EXPECT_NE(b.read_until("\x81\x07welcome").find("\x81\x07welcome"), std::string::npos);
  ASSERT_EQ(open, 2);
  std::thread other([&] {
    EXPECT_TRUE(run.s->broadcast("/news", "to all"));
    EXPECT_FALSE(run.s->broadcast("/nowhere", "x")) << "not an endpoint";
    EXPECT_TRUE(tornel::Loop(loop.load()).post([l = loop.load()] {
      int n = tornel::Loop(l).each_socket("/news", [](tornel::Socket so) { so.send("each"); });
      EXPECT_EQ(n, 2);
    }));
  });
  other.join();
  for (Client* c : {&a, &b}) {
    std::string got = c->read_until("\x81\x04" "each");
    EXPECT_NE(got.find("\x81\x06to all"), std::string::npos);
    EXPECT_NE(got.find("\x81\x04" "each"), std::string::npos);
  }
  // A message comes back binary, as on_message sends it.
  a.send(ws_test::frame(0x81, "ping me"));
  EXPECT_NE(a.read_until("\x82\x07ping me").find("\x82\x07ping me"), std::string::npos);
}

// A registration that fails is told by listen(), and the server then does
// not listen.
TEST(CppFace, AFailedRegistrationIsToldByListen) {
  tornel::Server s;
  EXPECT_FALSE(s.get("no-slash", [](const tornel::Request&, tornel::Response&) {}));
  EXPECT_TRUE(s.get("/fine", [](const tornel::Request&, tornel::Response&) {}));
  EXPECT_FALSE(s.listen("127.0.0.1", 0));
  EXPECT_NE(std::string(s.error()).find("no-slash"), std::string::npos) << s.error();
  EXPECT_EQ(s.port(), -1);
  // A later failure of a C call is told by the C server's text.
  EXPECT_FALSE(s.set("no_such_option", "1"));
  EXPECT_NE(std::string(s.error()).find("no_such_option"), std::string::npos) << s.error();
}

}  // namespace
