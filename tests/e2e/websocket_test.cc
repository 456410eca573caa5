// WebSocket end to end: the example's endpoints spoken to over raw sockets,
// one rule of the protocol per row with the close code it must bring, the
// handshake's answers, the ends a program hears of (on_close, printed by the
// example), a client that stops reading, and real clients: Node's ws
// package, strict in what it accepts, over ws and wss, and Chromium on the
// example's page.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "../common/ws_client_frame.h"

using ws_test::frame;

using namespace std::chrono_literals;

namespace {

const char kNode[] = "/usr/bin/node";
const char kOpenssl[] = "/usr/bin/openssl";
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// The example on a free port with options (NAME=VALUE).
struct EchoServer {
  explicit EchoServer(const e2e::TempDir& dir, std::vector<std::string> options = {},
                      const std::vector<std::string>& env = {})
      : port(e2e::free_port()), proc(argv(port, options), dir.path(), env) {}
  static std::vector<std::string> argv(int port, const std::vector<std::string>& options) {
    std::vector<std::string> a = {E2E_EXAMPLE(WS_ECHO), std::to_string(port)};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  // Waits (a bounded while) for the example to have printed `count` ends
  // of sockets in all; what it printed.
  std::string wait_for_closes(size_t count) {
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::string out = proc.out();
      size_t seen = 0;
      for (size_t at = out.find(" closed "); at != std::string::npos; at = out.find(" closed ", at + 1)) ++seen;
      if (seen >= count || std::chrono::steady_clock::now() > end) return out;
      std::this_thread::sleep_for(20ms);
    }
  }
  int port;
  e2e::Process proc;
};

// The example answers only a Host that names the loopback address at its
// port.
std::string here(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string upgrade_request(int port, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + here(port) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " + std::string(kKey) + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

std::string close_payload(int code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

struct Frame {
  uint8_t b0 = 0;
  std::string payload;
  int opcode() const { return b0 & 0x0f; }
  int close_code() const {
    return payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1])) : 1005;
  }
};

// A raw client after the handshake: reads the server's frames, which must
// be unmasked, and tells when the server closed.
class WsClient {
 public:
  explicit WsClient(int port) : port_(port), c_(port) {}
  // Sends the upgrade (and what follows it in the same write); the head
  // of the answer.
  std::string open(const std::string& path = "/echo", const std::string& extra = "", const std::string& after = "") {
    if (!c_.connected() || !c_.send(upgrade_request(port_, path, extra) + after)) return "";
    buf_ = c_.read_until("\r\n\r\n", 10s);
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return buf_;
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  bool send(const std::string& bytes) { return c_.send(bytes); }
  // The next frame; false when the server closed first or none came in time.
  bool next(Frame* f, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (parse(f)) return true;
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{c_.fd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[65536];
      ssize_t n = recv(c_.fd(), tmp, sizeof tmp, 0);
      if (n <= 0) closed_ = true;
      else buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // The server closed the TCP connection (after any frames, which are dropped).
  bool closed_within(std::chrono::milliseconds timeout) {
    Frame f;
    while (next(&f, timeout)) {
    }
    return closed_;
  }
  int fd() const { return c_.fd(); }
  void close() { c_.close(); }
  bool masked_frame_seen = false;

 private:
  bool parse(Frame* f) {
    if (buf_.size() < 2) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
    if (b[1] & 0x80) masked_frame_seen = true;
    uint64_t len = b[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (buf_.size() < 4) return false;
      len = uint64_t{b[2]} << 8 | b[3];
      head = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
      head = 10;
    }
    if (buf_.size() < head + len) return false;
    f->b0 = b[0];
    f->payload = buf_.substr(head, static_cast<size_t>(len));
    buf_.erase(0, head + static_cast<size_t>(len));
    return true;
  }
  int port_;
  e2e::Client c_;
  std::string buf_;
  bool closed_ = false;
};

class WebSocket : public testing::Test {
 protected:
  e2e::TempDir dir_;
};

TEST_F(WebSocket, HandshakeAnswers) {
  EchoServer server(dir_);
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  {
    WsClient c(server.port);
    std::string head = c.open();
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  }
  const std::string good = upgrade_request(server.port, "/echo");
  const std::string host = "Host: " + here(server.port) + "\r\n";
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string r = good;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  struct Case {
    const char* label;
    std::string request;
    std::string want;  // the start of the answer
  } cases[] = {
      {"tokens in any case, among others",
       replace("Upgrade: websocket\r\nConnection: Upgrade", "Upgrade: WebSocket\r\nConnection: keep-alive, UPGRADE"),
       "HTTP/1.1 101 "},
      {"version 8", replace("Version: 13", "Version: 8"), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"},
      {"no version", replace("Sec-WebSocket-Version: 13\r\n", ""), "HTTP/1.1 426 "},
      {"a key of 15 bytes", replace(kKey, "dGhlIHNhbXBsZSBub25jZQ="), "HTTP/1.1 400 "},
      {"a key of 17 bytes", replace(kKey, "dGhlIHNhbXBsZSBub25jZXg="), "HTTP/1.1 400 "},
      {"a key that is not base64", replace(kKey, "dGhlIHNhbXBsZSBub25j*Q=="), "HTTP/1.1 400 "},
      {"no key", replace("Sec-WebSocket-Key: " + std::string(kKey) + "\r\n", ""), "HTTP/1.1 400 "},
      {"POST", replace("GET ", "POST "), "HTTP/1.1 400 "},
      {"HTTP/1.0", replace("HTTP/1.1\r\n", "HTTP/1.0\r\n"), "HTTP/1.1 400 "},
      {"Connection without upgrade", replace("Connection: Upgrade", "Connection: keep-alive"), "HTTP/1.1 400 "},
      {"a body", replace("\r\n\r\n", "\r\nContent-Length: 2\r\n\r\nab"), "HTTP/1.1 400 "},
      {"another site's page", replace("\r\n\r\n", "\r\nOrigin: http://evil.example\r\n\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {"this server's page", replace("\r\n\r\n", "\r\nOrigin: http://" + here(server.port) + "\r\n\r\n"),
       "HTTP/1.1 101 "},
      // A page of a name pointed at 127.0.0.1 (DNS rebinding): its Origin
      // and its Host agree, and name the attacker's host.
      {"a rebinding page",
       replace(host, "Host: evil.example:" + std::to_string(server.port) + "\r\nOrigin: http://evil.example:" +
                         std::to_string(server.port) + "\r\n"),
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"a rebinding page's own page", "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(server.port) + "\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"another port", replace(host, "Host: 127.0.0.1:" + std::to_string(server.port + 1) + "\r\n"),
       "HTTP/1.1 421 "},
      {"localhost", replace(host, "Host: localhost:" + std::to_string(server.port) + "\r\n"), "HTTP/1.1 101 "},
      {"no upgrade at all", "GET /echo HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n"},
      {"not an endpoint", replace("/echo", "/nothing"), "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    std::string answer = client.read_until("\r\n\r\n", 10s);
    EXPECT_EQ(answer.substr(0, c.want.size()), c.want) << answer;
  }
  // Four opened, each ended by its client's going; a refused or failed
  // handshake opens nothing, so no on_close.
  std::string out = server.wait_for_closes(4);
  server.proc.signal(SIGTERM);
  ASSERT_EQ(server.proc.wait_exit(25s), 0);
  out = server.proc.out();
  size_t closes = 0, abnormal = 0;
  for (size_t at = out.find(" closed "); at != std::string::npos; at = out.find(" closed ", at + 1)) ++closes;
  for (size_t at = out.find("/echo closed 1006\n"); at != std::string::npos; at = out.find("/echo closed 1006\n", at + 1))
    ++abnormal;
  EXPECT_EQ(closes, 4u) << out;
  EXPECT_EQ(abnormal, 4u) << out;
}

// Every rule, one row each: what the client sends after the handshake, the
// frames it must get back (opcode and payload), and the code the server's
// close frame must carry, after which the server closes the connection.
// 0: the socket stays open.
TEST_F(WebSocket, ProtocolRulesAndTheirCloseCodes) {
  EchoServer server(dir_);
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  const std::string kSmile = "\xf0\x9f\x98\x80";  // a 4-byte character
  struct Case {
    std::string label;
    std::string send;
    std::vector<Frame> want;
    int close_code;
  };
  std::vector<Case> cases = {
      {"text echoed", frame(0x81, "Hello"), {{0x81, "Hello"}}, 0},
      {"binary echoed", frame(0x82, std::string("\0\xff\x80", 3)), {{0x82, std::string("\0\xff\x80", 3)}}, 0},
      {"ping answered with its payload", frame(0x89, "are you there"), {{0x8a, "are you there"}}, 0},
      {"unsolicited pong ignored", frame(0x8a, "x") + frame(0x81, "after"), {{0x81, "after"}}, 0},
      {"16-bit length", frame(0x82, std::string(300, 'b')), {{0x82, std::string(300, 'b')}}, 0},
      {"64-bit length", frame(0x82, std::string(70000, 'c')), {{0x82, std::string(70000, 'c')}}, 0},
      {"short message in the 64-bit form", frame(0x81, "long form", 64), {{0x81, "long form"}}, 0},
      {"fragments with a ping between", frame(0x01, "frag") + frame(0x89, "p") + frame(0x00, "men") + frame(0x80, "ted"),
       {{0x8a, "p"}, {0x81, "fragmented"}}, 0},
      {"close echoed", frame(0x88, close_payload(1000, "bye")), {}, 1000},
      {"close without code", frame(0x88, ""), {{0x88, ""}}, -1},
      {"private close code echoed", frame(0x88, close_payload(4001)), {}, 4001},
      {"unmasked", frame(0x81, "Hello", 0, false), {}, 1002},
      {"RSV1", frame(0xc1, "Hello"), {}, 1002},
      {"RSV2", frame(0xa1, "Hello"), {}, 1002},
      {"opcode 3", frame(0x83, "x"), {}, 1002},
      {"opcode 11", frame(0x8b, "x"), {}, 1002},
      {"ping over 125 bytes", frame(0x89, std::string(126, 'p')), {}, 1002},
      {"fragmented ping", frame(0x09, "p") + frame(0x80, "q"), {}, 1002},
      {"continuation without a start", frame(0x80, "x"), {}, 1002},
      {"a new message inside one", frame(0x01, "a") + frame(0x81, "b"), {}, 1002},
      {"close of one byte", frame(0x88, "\x03"), {}, 1002},
      {"close code 1005", frame(0x88, close_payload(1005)), {}, 1002},
      {"close code 2000", frame(0x88, close_payload(2000)), {}, 1002},
      {"close reason not UTF-8", frame(0x88, close_payload(1000, "\xc3\x28")), {}, 1007},
      {"text not UTF-8", frame(0x81, "bad \xc3\x28"), {}, 1007},
      {"surrogate in text", frame(0x81, "\xed\xa0\x80"), {}, 1007},
      {"text ending inside a character", frame(0x81, "cut \xe2\x82"), {}, 1007},
      {"over 1 MiB", frame(0x82, std::string((1 << 20) + 1, 'x')), {}, 1009},
      {"1 MiB in two fragments and one byte more",
       frame(0x02, std::string(1 << 19, 'y')) + frame(0x80, std::string((1 << 19) + 1, 'y')), {}, 1009},
  };
  // The 4-byte character split between two fragments at each of its bytes,
  // whole and with its last byte wrong.
  for (size_t cut = 1; cut < 4; ++cut) {
    std::string text = "a" + kSmile + "z";
    cases.push_back({"character split after its byte " + std::to_string(cut),
                     frame(0x01, text.substr(0, 1 + cut)) + frame(0x80, text.substr(1 + cut)), {{0x81, text}}, 0});
    std::string bad = "a" + kSmile.substr(0, 3) + "(z";
    cases.push_back({"broken character split after its byte " + std::to_string(cut),
                     frame(0x01, bad.substr(0, 1 + cut)) + frame(0x80, bad.substr(1 + cut)), {}, 1007});
  }
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WsClient ws(server.port);
    ASSERT_EQ(ws.open().substr(0, 13), "HTTP/1.1 101 ");
    ASSERT_TRUE(ws.send(c.send));
    for (const Frame& want : c.want) {
      Frame got;
      ASSERT_TRUE(ws.next(&got));
      EXPECT_EQ(got.b0, want.b0);
      EXPECT_EQ(got.payload.size(), want.payload.size());
      EXPECT_TRUE(got.payload == want.payload);
    }
    if (c.close_code > 0) {
      Frame got;
      ASSERT_TRUE(ws.next(&got));
      EXPECT_EQ(got.b0, 0x88);
      EXPECT_EQ(got.close_code(), c.close_code);
      // The close frame carries the code alone.
      EXPECT_EQ(got.payload.size(), 2u);
    }
    if (c.close_code != 0) {
      EXPECT_TRUE(ws.closed_within(10s));
      ++ended;
      std::string out = server.wait_for_closes(ended);
      std::string line = "/echo closed " + std::to_string(c.close_code > 0 ? c.close_code : 1005) + "\n";
      EXPECT_NE(out.find(line), std::string::npos) << out;
    } else {
      // Still open: an echo comes back.
      ASSERT_TRUE(ws.send(frame(0x81, "still")));
      Frame got;
      ASSERT_TRUE(ws.next(&got));
      EXPECT_EQ(got.payload, "still");
      ws.close();
      ++ended;
    }
    EXPECT_FALSE(ws.masked_frame_seen);
  }
  // One end for every socket, whatever ended it.
  std::string out = server.wait_for_closes(ended);
  size_t lines = 0;
  for (size_t at = out.find(" closed "); at != std::string::npos; at = out.find(" closed ", at + 1)) ++lines;
  EXPECT_EQ(lines, ended) << out;
}

TEST_F(WebSocket, FramesSentWithTheHandshakeAndCutAnywhereAreRead) {
  EchoServer server(dir_);
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  WsClient ws(server.port);
  ASSERT_EQ(ws.open("/echo", "", frame(0x81, "early")).substr(0, 13), "HTTP/1.1 101 ");
  Frame got;
  ASSERT_TRUE(ws.next(&got));
  EXPECT_EQ(got.payload, "early");
  // A message a byte per write.
  std::string f = frame(0x01, "one ") + frame(0x89, "") + frame(0x80, "by one");
  for (char ch : f) ASSERT_TRUE(ws.send(std::string(1, ch)));
  ASSERT_TRUE(ws.next(&got));
  EXPECT_EQ(got.b0, 0x8a);
  ASSERT_TRUE(ws.next(&got));
  EXPECT_EQ(got.payload, "one by one");
}

TEST_F(WebSocket, EndsTheProgramHearsOf) {
  EchoServer server(dir_, {"keep_alive_timeout=1"});
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  {
    // The client goes without a close frame.
    WsClient ws(server.port);
    ASSERT_EQ(ws.open().substr(0, 13), "HTTP/1.1 101 ");
  }
  EXPECT_NE(server.wait_for_closes(1).find("/echo closed 1006\n"), std::string::npos);

  // The server asked to close /ticks ("stop"): its close frame, the
  // client's answer, the end.
  WsClient ticks(server.port);
  ASSERT_EQ(ticks.open("/ticks").substr(0, 13), "HTTP/1.1 101 ");
  ASSERT_TRUE(ticks.send(frame(0x81, "stop")));
  Frame got;
  do {
    ASSERT_TRUE(ticks.next(&got));
  } while (got.opcode() == 1);  // a tick may come first
  EXPECT_EQ(got.b0, 0x88);
  EXPECT_EQ(got.close_code(), 1000);
  EXPECT_EQ(got.payload.substr(2), "stopped");
  ASSERT_TRUE(ticks.send(frame(0x88, close_payload(1000))));
  EXPECT_TRUE(ticks.closed_within(10s));
  EXPECT_NE(server.wait_for_closes(2).find("/ticks closed 1000\n"), std::string::npos);

  // An idle socket outlives the kept connections' idle time (1 s here).
  WsClient idle(server.port);
  ASSERT_EQ(idle.open().substr(0, 13), "HTTP/1.1 101 ");
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(idle.send(frame(0x89, "awake?")));
  ASSERT_TRUE(idle.next(&got));
  EXPECT_EQ(got.b0, 0x8a);
  EXPECT_EQ(got.payload, "awake?");

  // The server stops: the open socket gets 1001 and its on_close.
  server.proc.signal(SIGTERM);
  ASSERT_TRUE(idle.next(&got));
  EXPECT_EQ(got.b0, 0x88);
  EXPECT_EQ(got.close_code(), 1001);
  EXPECT_EQ(server.proc.wait_exit(25s), 0);
  EXPECT_NE(server.proc.out().find("/echo closed 1001\n"), std::string::npos) << server.proc.out();
}

TEST_F(WebSocket, ServerPingsAndDropsAClientThatNeverAnswers) {
  EchoServer server(dir_, {"ws_ping_interval=1"});
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  WsClient answering(server.port), silent(server.port);
  ASSERT_EQ(answering.open().substr(0, 13), "HTTP/1.1 101 ");
  ASSERT_EQ(silent.open().substr(0, 13), "HTTP/1.1 101 ");
  // Three pings answered: the socket stays.
  for (int i = 0; i < 3; ++i) {
    Frame got;
    ASSERT_TRUE(answering.next(&got));
    EXPECT_EQ(got.b0, 0x89);
    ASSERT_TRUE(answering.send(frame(0x8a, got.payload)));
  }
  // The silent one has been pinged and dropped meanwhile.
  EXPECT_TRUE(silent.closed_within(20s));
  EXPECT_NE(server.wait_for_closes(1).find("/echo closed 1006\n"), std::string::npos);
  ASSERT_TRUE(answering.send(frame(0x81, "here")));
  Frame got;
  do {
    ASSERT_TRUE(answering.next(&got));
  } while (got.b0 == 0x89);
  EXPECT_EQ(got.payload, "here");
}

TEST_F(WebSocket, AClientThatStopsReadingIsClosedWith1008) {
  EchoServer server(dir_, {"ws_max_send_queue=65536"});
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  WsClient ws(server.port);
  ASSERT_EQ(ws.open().substr(0, 13), "HTTP/1.1 101 ");
  // Echoes the client does not read fill the kernel's buffers, then the
  // queue; the server keeps reading (and the program's sends fail).
  const std::string message = frame(0x82, std::string(65536, 'q'));
  for (int i = 0; i < 320; ++i) ASSERT_TRUE(ws.send(message)) << i;
  // Still not reading, after the grace: the socket ends with 1008.
  EXPECT_NE(server.wait_for_closes(1).find("/echo closed 1008\n"), std::string::npos) << server.proc.out();
  EXPECT_TRUE(ws.closed_within(30s));
}

// A client that pings and never reads, with a small receive buffer: the
// pongs fill the queue to its bound, reading stops, and the grace of a
// full queue ends the socket with 1008 as it does for messages; the server
// holds the bound, not a pong per ping.
TEST_F(WebSocket, AClientThatPingsAndNeverReadsIsClosedWith1008) {
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks wait in the sanitizer's quarantine rather than being
  // reused: without it the resident size is what the server holds.
  const char* given = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
                "quarantine_size_mb=0");
#endif
  EchoServer server(dir_, {"ws_max_send_queue=65536"}, env);
  ASSERT_TRUE(server.proc.wait_listening(server.port));
  WsClient ws(server.port);
  int small = 4096;
  setsockopt(ws.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(ws.open().substr(0, 13), "HTTP/1.1 101 ");
  const long rss_before = e2e::resident_kib(server.proc.pid());
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += frame(0x89, std::string(125, 'p'));
  // Pings, as fast as the socket takes them, until the server ends the
  // socket (its queue full for the grace) or 40 s have passed; its
  // resident size is read meanwhile. The kernel's buffers on both sides
  // take megabytes of pings and pongs first, however they are sized.
  auto until = std::chrono::steady_clock::now() + 40s;
  auto next_look = std::chrono::steady_clock::now();
  size_t sent = 0;
  long rss_full = rss_before;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::send(ws.fd(), pings.data() + sent, pings.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent = (sent + static_cast<size_t>(n)) % pings.size();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(20ms);
    } else {
      break;  // the server has let the connection go
    }
    if (std::chrono::steady_clock::now() >= next_look) {
      next_look += 200ms;
      rss_full = std::max(rss_full, e2e::resident_kib(server.proc.pid()));
      closed = server.proc.out().find("/echo closed 1008\n") != std::string::npos;
    }
  }
  // on_close runs as the server lets the connection go.
  EXPECT_NE(server.wait_for_closes(1).find("/echo closed 1008\n"), std::string::npos) << server.proc.out();
  // The bound's 64 KiB, a read block and the allocator's rounding.
  EXPECT_LT(rss_full - rss_before, 2048) << rss_before << " KiB before, " << rss_full << " KiB while full";
}

// Self-signed certificate for 127.0.0.1 and its key in one file.
std::string make_certificate(const e2e::TempDir& dir) {
  int status = -1;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  e2e::run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost"},
           &status);
  if (status != 0) return "";
  dir.write("server.pem", e2e::read_file(cert) + e2e::read_file(key));
  return dir.path() + "/server.pem";
}

std::string run_node(const std::string& script, const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {kNode, std::string(SOURCE_DIR) + "/tests/browser/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run(argv, status, 120s);
}

TEST_F(WebSocket, NodeWsClientOverWsAndWss) {
  std::string pem = make_certificate(dir_);
  ASSERT_FALSE(pem.empty());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::vector<std::string> options;
    if (tls) options.push_back("ssl_certificate=" + pem);
    EchoServer server(dir_, options);
    ASSERT_TRUE(server.proc.wait_listening(server.port));
    int status = -1;
    std::string out = run_node("ws_client.mjs", {(tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(server.port)}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    server.proc.signal(SIGTERM);
    EXPECT_EQ(server.proc.wait_exit(25s), 0);
  }
}

TEST_F(WebSocket, ChromiumOnTheExamplePageOverHttpAndHttps) {
  std::string pem = make_certificate(dir_);
  ASSERT_FALSE(pem.empty());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::vector<std::string> options;
    if (tls) options.push_back("ssl_certificate=" + pem);
    EchoServer server(dir_, options);
    ASSERT_TRUE(server.proc.wait_listening(server.port));
    int status = -1;
    std::string out = run_node("ws_page.mjs", {(tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.port)}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    server.proc.signal(SIGTERM);
    EXPECT_EQ(server.proc.wait_exit(25s), 0);
  }
}

}  // namespace
