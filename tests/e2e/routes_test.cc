// Handlers that read their whole request, answers the server frames, and
// routes chosen by method and path: over real sockets, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

struct RouteServer {
  explicit RouteServer(const std::string& dir, std::vector<std::string> args = {})
      : port(e2e::free_port()), proc(argv(port, std::move(args)), dir) {
    if (!proc.wait_listening(port)) throw std::runtime_error("route_server did not start: " + proc.err());
  }
  static std::vector<std::string> argv(int port, std::vector<std::string> args) {
    std::vector<std::string> a = {ROUTE_SERVER_BIN, std::to_string(port)};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  int port;
  e2e::Process proc;
};

std::string fnv(const std::string& s) {
  unsigned hash = 2166136261u;
  for (unsigned char ch : s) hash = (hash ^ ch) * 16777619u;
  char text[16];
  snprintf(text, sizeof text, "%08x", hash);
  return text;
}

std::string framed(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Whatever the method, whatever the body's size or bytes, the handler reads
// the request as it came: the path decoded, the query raw, every header
// line in order, the body whole (a form's variables decoded apart from it).
TEST(HandlerRequest, SeesMethodPathQueryHeadersBodyAndAddress) {
  e2e::TempDir dir;
  RouteServer server(dir.path());
  std::string binary("ab\0cd\r\n\xff", 8);
  std::string large(200000, 'x');
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 256);
  struct Case {
    std::string head, body, expected_start;
  };
  const Case cases[] = {
      {"PUT /view/a%20b?v=1&w=x%41 HTTP/1.1\r\nX-Test:  spaced  value \r\nConnection: close\r\n", binary,
       "method PUT\npath /view/a b\nquery v=1&w=x%41\nx-test [spaced  value]\nheader X-Test=spaced  value\n"
       "header Connection=close\nheader Content-Length=8\nvar v 1\n"},
      {"POST /view/f?v=query HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n",
       "v=b%20c&z=1",
       "method POST\npath /view/f\nquery v=query\nx-test none\nheader Content-Type=application/x-www-form-urlencoded\n"
       "header Connection=close\nheader Content-Length=11\nvar v b c\n"},
      // Past the size kept in memory: the body goes to a file, over the head.
      {"DELETE /view/ HTTP/1.1\r\nx-test: big\r\nConnection: close\r\n", large,
       "method DELETE\npath /view/\nquery \nx-test [big]\nheader x-test=big\nheader Connection=close\n"
       "header Content-Length=200000\nvar v none\n"},
      {"BREW /view/pot HTTP/1.1\r\nConnection: close\r\n", "",
       "method BREW\npath /view/pot\nquery \nx-test none\nheader Connection=close\nvar v none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string request = c.head;
    if (!c.body.empty()) request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n" + c.body;
    std::string body = c.body.empty() ? "body no 0 " + fnv("") : "body yes " + std::to_string(c.body.size()) + " " + fnv(c.body);
    EXPECT_EQ(e2e::exchange(server.port, request), framed(c.expected_start + body + "\nremote 127.0.0.1\n"));
  }
  // A chunked body of any method reaches a route decoded.
  EXPECT_EQ(e2e::exchange(server.port,
                          "PATCH /view/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                          "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nTrailer: dropped\r\n\r\n"),
            framed("method PATCH\npath /view/c\nquery \nx-test none\nheader Transfer-Encoding=chunked\n"
                   "header Connection=close\nvar v none\nbody yes 7 " + fnv("abcdefg") + "\nremote 127.0.0.1\n"));
}

// User plus system CPU seconds the process has used; -1 when there is none.
double cpu_seconds(int pid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  // utime and stime are fields 14 and 15 of the whole line.
  return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A handler that reads every header line by its number pays for the
// lines, not for their square: a head of 21,000 lines (about as many as
// its 64 KiB hold; max_header_lines off, so that they reach the handler)
// costs the server a small part of a second, where it cost 1.8 s, and a
// client that asks beside it is answered.
TEST(HandlerRequest, EveryHeaderLineByItsNumberCostsWhatTheLinesAre) {
  e2e::TempDir dir;
  RouteServer server(dir.path(), {"-o", "max_header_lines", "0"});
  constexpr int kLines = 21000;
  std::string head = "GET /view/many HTTP/1.1\r\n";
  for (int i = 0; i < kLines; ++i) head += ":\n";
  head += "Connection: close\r\n\r\n";
  ASSERT_LT(head.size(), 65536u);
  double before = cpu_seconds(server.proc.pid());
  ASSERT_GE(before, 0);
  e2e::Client many(server.port);
  ASSERT_TRUE(many.send(head));
  std::string beside = e2e::exchange(server.port, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string got = many.read_all(30s);
  double used = cpu_seconds(server.proc.pid()) - before;
  EXPECT_EQ(beside, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  size_t lines = 0;
  for (size_t at = 0; (at = got.find("\nheader =\n", at)) != std::string::npos; at += 9) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kLines));
  EXPECT_NE(got.find("\nheader Connection=close\n"), std::string::npos);
  std::printf("%.2f CPU seconds for a head of %d lines and a request beside it\n", used, kLines);
  EXPECT_LT(used, 0.5);
}

// The server writes the status line, the length and the connection line
// that the request and the keep_alive option call for, and keeps the
// connection whenever both let it.
TEST(Respond, FramesTheAnswerForEachClient) {
  e2e::TempDir dir;
  RouteServer keeping(dir.path(), {"-o", "keep_alive", "1"});
  RouteServer closing(dir.path());
  struct Case {
    RouteServer* server;
    std::string request, expected;
    bool kept;
  };
  const std::string tail = "X-A: 1\r\nContent-Length: 4\r\n";
  const Case cases[] = {
      {&keeping, "GET /status?code=201 HTTP/1.1\r\n\r\n", "HTTP/1.1 201 Created\r\n" + tail + "\r\nbody", true},
      {&keeping, "GET /status HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n" + tail + "Connection: close\r\n\r\nbody", false},
      {&keeping, "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + tail + "Connection: keep-alive\r\n\r\nbody", true},
      {&keeping, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + tail + "Connection: close\r\n\r\nbody", false},
      {&closing, "GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n" + tail + "Connection: close\r\n\r\nbody", false},
      {&keeping, "HEAD /status?code=404 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + tail + "\r\n", true},
      {&keeping, "GET /status?code=204 HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", true},
      {&keeping, "GET /status?code=299 HTTP/1.1\r\n\r\n", "HTTP/1.1 299 \r\n" + tail + "\r\nbody", true},
      // Not an answer: the handler's -1 closes the connection with nothing.
      {&keeping, "GET /status?code=100 HTTP/1.1\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    e2e::Client client(c.server->port);
    ASSERT_TRUE(client.send(c.request));
    if (!c.kept) {
      EXPECT_EQ(client.read_all(), c.expected);
      continue;
    }
    EXPECT_EQ(client.read_some(2s, c.expected.size()), c.expected);
    // Kept: the next request on the connection is answered.
    ASSERT_TRUE(client.send("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.read_all(), "HTTP/1.1 200 OK\r\n" + tail + "Connection: close\r\n\r\nbody");
  }
}

// Header lines that would let a value add lines of its own are refused,
// and nothing is sent: from tornel_respond any CR or LF but each line's
// CRLF, a line without a colon, a name that is no token, and the lines the
// server writes itself; in a head written by hand, what can be told there
// (a CR not before an LF, a line that is no field line). A value put into
// a header as the query gave it, "a.txt\"\nSet-Cookie: ...", is the case.
TEST(Respond, HeaderLinesThatBreakTheHeadAreRefused) {
  e2e::TempDir dir;
  RouteServer server(dir.path());
  auto query_of = [](const std::string& text) {
    std::string q;
    for (unsigned char ch : text) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      q += isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
    }
    return q;
  };
  enum Verdict { kSent, kRefused };
  struct Case {
    std::string lines;
    Verdict respond, by_hand;
  } cases[] = {
      {"X-A: 1\r\n", kSent, kSent},
      {"Content-Disposition: attachment; filename=\"a.txt\"\r\nSet-Cookie: x=1\r\n", kSent, kSent},
      {"X-Odd: \x01 \xff\r\n", kSent, kSent},  // other bytes of a value are the handler's
      {"Content-Disposition: attachment; filename=\"a.txt\"\nSet-Cookie: x=1\r\n", kRefused, kSent},
      {"Content-Disposition: attachment; filename=\"a.txt\"\rSet-Cookie: x=1\r\n", kRefused, kRefused},
      {"X-A: 1\r\n\r\n<html>\r\n", kRefused, kSent},  // an empty line: by hand, the rest is body
      {"X-A: 1", kRefused, kSent},
      {"no colon\r\n", kRefused, kRefused},
      {"X-A\r\nB: 1\r\n", kRefused, kRefused},  // a line end before any colon
      {"X Y: z\r\n", kRefused, kRefused},
      {"X-A : 1\r\n", kRefused, kRefused},
      {": 1\r\n", kRefused, kRefused},
      {"X-A: 1\r\n folded\r\n", kRefused, kRefused},
      {"Content-Length: 2\r\n", kRefused, kSent},
      {"transfer-encoding: chunked\r\n", kRefused, kSent},
      {"Connection: keep-alive\r\n", kRefused, kSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string got = e2e::exchange(server.port, "GET /respond?h=" + query_of(c.lines) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got, c.respond == kRefused ? ""
                                         : "HTTP/1.1 200 OK\r\n" + c.lines +
                                               "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    got = e2e::exchange(server.port, "GET /hand_head?h=" + query_of(c.lines) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got, c.by_hand == kRefused ? "" : "HTTP/1.1 200 OK\r\n" + c.lines + "Content-Length: 2\r\n\r\nok");
  }
}

// The last response a kept connection carries (its 1,000th) says so: a
// client that pipelines learns it from the head, not from a failed read.
TEST(Respond, TheLastOfAConnectionSaysConnectionClose) {
  e2e::TempDir dir;
  RouteServer server(dir.path(), {"-o", "keep_alive", "1"});
  std::string requests;
  for (int i = 0; i < 1005; ++i) requests += "GET /status HTTP/1.1\r\n\r\n";
  e2e::Client client(server.port);
  ASSERT_TRUE(client.send(requests));
  const std::string kept = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nbody";
  const std::string last = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  std::string want;
  for (int i = 0; i < 999; ++i) want += kept;
  EXPECT_TRUE(client.read_all(30s) == want + last);
}

// A body longer than the connection's buffer goes whole, and the next
// request on the connection is answered after it.
TEST(Respond, LongBodiesGoWholeOnKeptConnections) {
  e2e::TempDir dir;
  RouteServer server(dir.path(), {"-o", "keep_alive", "1"});
  e2e::Client client(server.port);
  std::string expected;
  for (size_t n : {300000u, 0u, 65536u}) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    expected += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
                "\r\n\r\n" + body;
    ASSERT_TRUE(client.send("GET /bytes?n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(client.send("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n"));
  expected += "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  std::string got = client.read_all(20s);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The route that answers: by method, then an exact path over a pattern, a
// longer pattern over a shorter one; a registration between the two; 405
// with the methods routes take the path for; 501 for a method nothing takes.
TEST(Routes, ChosenByMethodAndPath) {
  e2e::TempDir dir;
  RouteServer server(dir.path());
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  auto by_hand = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"GET /items/x", answer("items/*")},
      {"GET /items/", answer("items/*")},
      {"GET /items/a/b/c", answer("items/a/*")},
      {"GET /items/special", answer("GET items/special")},
      {"HEAD /items/special", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"},
      {"PUT /items/special", answer("PUT items/special")},
      {"DELETE /items/special", answer("DELETE items/*")},
      {"PATCH /items/special",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: DELETE, PUT, GET, HEAD\r\n\r\n405 Method Not Allowed"},
      {"POST /items/x", "HTTP/1.1 405 Method Not Allowed\r\nAllow: DELETE, GET, HEAD\r\n\r\n405 Method Not Allowed"},
      {"BREW /any", answer("any")},
      {"GET /any", answer("any")},
      // A method that routes take, of a path nothing serves; of a path a
      // registration serves for GET, POST and HEAD.
      {"BREW /nowhere", "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found"},
      {"PUT /hand", "HTTP/1.1 501 Not Implemented\r\n\r\n501 Method Not Implemented"},
      {"GET /both", answer("route both")},
      {"POST /both", by_hand("url both")},
      {"GET /under/x", by_hand("url under")},
      {"GET /under/y", answer("lower")},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(e2e::exchange(server.port, line + " HTTP/1.1\r\n\r\n"), expected);
  }
  // No route takes "/items" itself: it is a path of the document root.
  EXPECT_EQ(e2e::exchange(server.port, "GET /items HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
}

// A response written by hand, with keep_alive on: one that ends with the
// close says so, and one to HEAD goes without its body. With keep_alive
// off it goes as it was written.
TEST(HandWritten, ClosingAnswersSayItAndHeadGetsTheHead) {
  e2e::TempDir dir;
  RouteServer keeping(dir.path(), {"-o", "keep_alive", "1"});
  RouteServer closing(dir.path());
  EXPECT_EQ(e2e::exchange(keeping.port, "GET /hand HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(e2e::exchange(closing.port, "GET /hand HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");

  e2e::Client client(keeping.port);
  ASSERT_TRUE(client.send("HEAD /hand HTTP/1.1\r\n\r\nGET /hand HTTP/1.1\r\n\r\n"));
  const std::string head_then_get =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(client.read_some(2s, head_then_get.size()), head_then_get);

  // The last response a connection carries says it is the last.
  std::string requests;
  for (int i = 0; i < 1005; ++i) requests += "GET /hand HTTP/1.1\r\n\r\n";
  e2e::Client many(keeping.port);
  ASSERT_TRUE(many.send(requests));
  std::string got = many.read_all(30s);
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_GE(got.size(), last.size());
  EXPECT_EQ(got.substr(got.size() - last.size()), last);
  size_t answers = 0;
  for (size_t at = 0; (at = got.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 1000u);
  EXPECT_EQ(got.size(), 999 * kept.size() + last.size());
}

// A working folder that is not published (serve_files off) has no
// passwords file that protects a handler: tornel_protect does that.
TEST(Routes, PasswordsFilesCountOnlyInPublishedFolders) {
  e2e::TempDir dir;
  dir.write(".htpasswd", "ann:example.org:0123456789abcdef0123456789abcdef\n");
  RouteServer published(dir.path());
  RouteServer unpublished(dir.path(), {"-o", "serve_files", "0"});
  EXPECT_EQ(e2e::exchange(published.port, "GET /status HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
  EXPECT_EQ(e2e::exchange(unpublished.port, "GET /status HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A stream whose head tells no length goes in chunks to an HTTP/1.1 client
// whose connection stays, and the connection carries the next request; an
// HTTP/1.0 client, or a server that keeps no connections, gets it as
// written, ended by the close.
TEST(StreamChunks, KeepTheConnectionForHttp11Clients) {
  e2e::TempDir dir;
  RouteServer keeping(dir.path(), {"-o", "keep_alive", "1"});
  RouteServer closing(dir.path());
  auto digits = [](size_t n) {
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  for (auto [n, first] : {std::pair<size_t, size_t>{0, 0}, {1, 0}, {200000, 0}, {100, 100}, {300000, 5000}}) {
    SCOPED_TRACE(std::to_string(n) + " first " + std::to_string(first));
    const std::string query = "/chunks?n=" + std::to_string(n) + "&first=" + std::to_string(first);
    e2e::Client client(keeping.port);
    ASSERT_TRUE(client.send("GET " + query + " HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string got = client.read_all(20s);
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
    ASSERT_EQ(got.rfind(chunked_head, 0), 0u) << got.substr(0, 200);
    // The chunks, read by the rule a client reads them by.
    size_t at = chunked_head.size();
    std::string body;
    bool last = false;
    while (!last) {
      size_t eol = got.find("\r\n", at);
      ASSERT_NE(eol, std::string::npos);
      size_t size = std::stoul(got.substr(at, eol - at), nullptr, 16);
      ASSERT_EQ(got.substr(at, eol - at).find_first_not_of("0123456789abcdef"), std::string::npos);
      ASSERT_LE(eol + 2 + size + 2, got.size());
      body += got.substr(eol + 2, size);
      ASSERT_EQ(got.substr(eol + 2 + size, 2), "\r\n");
      at = eol + 2 + size + 2;
      last = size == 0;
    }
    EXPECT_TRUE(body == digits(n)) << body.size();
    EXPECT_EQ(got.substr(at), next);

    EXPECT_EQ(e2e::exchange(keeping.port, "GET " + query + " HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n" + digits(n));
    EXPECT_EQ(e2e::exchange(closing.port, "GET " + query + " HTTP/1.1\r\n\r\n"), head + "\r\n" + digits(n));
  }
  // HEAD gets the head the GET would get, and a connection that stays
  // stays: a HEAD response ends with its head.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
  e2e::Client client(keeping.port);
  ASSERT_TRUE(client.send("HEAD /chunks?n=300000&first=5000 HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.read_all(20s), chunked_head + next);
  EXPECT_EQ(e2e::exchange(keeping.port, "HEAD /chunks?n=10 HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(e2e::exchange(closing.port, "HEAD /chunks?n=10 HTTP/1.1\r\n\r\n"), head + "\r\n");
}

}  // namespace
