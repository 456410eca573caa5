// The program's part in the server's answers (its head hook on every kind
// of answer, its own error pages), kept connections through the server's
// refusals, path parameters, cookies and Server-Sent Events, against
// answers_server over real sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "Origin: http://localhost:5173\r\n";

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("a.txt", "hello");
    dir_.write("dir/b.txt", "b");
    dir_.write("s.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nscript'\n");
    chmod((dir_.path() + "/s.cgi").c_str(), 0755);
  }
  // Starts answers_server with these arguments; its port.
  int start(const std::vector<std::string>& args) {
    int port = e2e::free_port();
    std::vector<std::string> argv = {ANSWERS_SERVER_BIN, std::to_string(port), dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = std::make_unique<e2e::Process>(argv, dir_.path());
    EXPECT_TRUE(server_->wait_listening(port)) << server_->err();
    return port;
  }
  e2e::TempDir dir_;
  std::unique_ptr<e2e::Process> server_;
};

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

// Every kind of answer carries the hook's lines right after its status
// line, for the origin it names, and none for another request; lines that
// would reframe the answer are refused whole.
TEST_F(Answers, HeadHookOnEveryKindOfAnswer) {
  int port = start({"--hook", "-o", "error_log", dir_.path() + "/errors.log"});
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* label;
    std::string line, extra;  // request line, header lines
    int status;
  } cases[] = {
      {"tornel_respond", "GET /items/7", "", 200},
      {"head by hand", "GET /hand", "", 200},
      {"stream", "GET /events", "", 200},
      {"file", "GET /a.txt", "", 200},
      {"HEAD of a file", "HEAD /a.txt", "", 200},
      {"range", "GET /a.txt", "Range: bytes=1-2\r\n", 206},
      {"416", "GET /a.txt", "Range: bytes=100-\r\n", 416},
      {"304", "GET /a.txt", "If-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT\r\n", 304},
      {"listing", "GET /dir/", "", 200},
      {"301", "GET /dir", "", 301},
      {"script", "GET /s.cgi", "", 200},
      {"404", "GET /missing", "", 404},
      {"405 of a file", "POST /a.txt", "Content-Length: 0\r\n", 405},
      {"405 of a route", "PATCH /items/7", "", 405},
      {"404 of a method routes take", "PUT /nothing", "", 404},
      {"501", "BREW /nothing", "", 501},
      {"101", "GET /ws", upgrade, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string request = c.line + " HTTP/1.1\r\n" + c.extra;
    std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " ";
    std::string lines = "\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\nX-Status: " +
                        std::to_string(c.status) + "\r\n";
    e2e::Client client(port);
    ASSERT_TRUE(client.send(request + kOrigin + "\r\n"));
    std::string got = client.read_until("\r\n\r\n", 5s);
    ASSERT_EQ(got.rfind(status_line, 0), 0u) << got;
    EXPECT_EQ(got.find(lines), got.find("\r\n")) << got;
    // Another request gets the same answer without them.
    e2e::Client plain(port);
    ASSERT_TRUE(plain.send(request + "\r\n"));
    std::string without = plain.read_until("\r\n\r\n", 5s);
    EXPECT_EQ(without.rfind(status_line, 0), 0u) << without;
    EXPECT_EQ(without.find("Access-Control"), std::string::npos) << without;
  }
  // A head that could not be read has no lines to read: nothing is added.
  std::string refused = e2e::exchange(port, "GET a HTTP/1.1\r\n" + kOrigin + "\r\n");
  EXPECT_EQ(refused, "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request");
  // Lines that would give the answer a length of their own are refused whole.
  std::string bad = e2e::exchange(port, "GET /missing HTTP/1.1\r\nOrigin: http://bad.example\r\n\r\n");
  EXPECT_EQ(bad, "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
  std::string log = e2e::read_file(dir_.path() + "/errors.log");
  EXPECT_NE(log.find("head_hook: /missing: a line is no field line"), std::string::npos) << log;
}

// Coded answers carry the hook's lines too: a file coded as it goes, its
// precompressed sibling, and a handler's body coded whole.
TEST_F(Answers, HeadHookOnCodedAnswers) {
  dir_.write("big.txt", std::string(4096, 'x'));
  dir_.write("pre.txt", std::string(4096, 'y'));
  dir_.write("pre.txt.gz", "not really gzip");
  int port = start({"--hook", "-o", "compression", "1", "-o", "compress_min_size", "1"});
  for (const char* path : {"/big.txt", "/pre.txt", "/items/7"}) {
    SCOPED_TRACE(path);
    e2e::Client client(port);
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nAccept-Encoding: gzip\r\n" + kOrigin + "\r\n"));
    std::string got = client.read_until("\r\n\r\n", 5s);
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n"), std::string::npos) << got;
  }
}

// The program's page answers the server's refusals with its own body, the
// refusal's line added; a page that passes leaves the server's reply; a
// refusal that ends the connection still ends it.
TEST_F(Answers, ErrorPagesOfTheProgram) {
  int port = start({"--pages", "--hook", "-o", "keep_alive", "1", "-o", "max_request_body", "10"});
  auto page = [](int status, const std::string& reason, const std::string& lines, const char* connection) {
    std::string body = "{\"error\": \"" + reason + "\", \"status\": " + std::to_string(status) + "}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" + lines +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" + connection + "\r\n" + body;
  };
  const char* kClose = "Connection: close\r\n";
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET /missing HTTP/1.1\r\n", page(404, "Not Found", "", kClose)},
      {"POST /a.txt HTTP/1.1\r\nContent-Length: 0\r\n", page(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", kClose)},
      {"PATCH /items/1 HTTP/1.1\r\n", page(405, "Method Not Allowed", "Allow: DELETE, PUT, GET, HEAD\r\n", kClose)},
      {"GET /a.txt HTTP/1.1\r\nRange: bytes=9-\r\n",
       page(416, "Range Not Satisfiable", "Content-Range: bytes */5\r\n", kClose)},
      {"PUT /nothing HTTP/1.1\r\n", page(404, "Not Found", "", kClose)},
      {"BREW /nothing HTTP/1.1\r\n", page(501, "Not Implemented", "", kClose)},
      {"GET /ws HTTP/1.1\r\n", page(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n", kClose)},
      // Passed over by the page: the server's own reply.
      {"GET /.htpasswd HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n403 Permission Denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(e2e::exchange(port, c.request + "Connection: close\r\n\r\n"), c.want);
  }
  // A client that keeps its connection keeps it through the page, which
  // carries the hook's lines as any answer does.
  e2e::Client kept(port);
  ASSERT_TRUE(kept.send("GET /missing HTTP/1.1\r\n" + kOrigin + "\r\nGET /items/3 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(kept.read_all(5s),
            "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\nX-Status: 404\r\n" +
                page(404, "Not Found", "", "").substr(24) +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\nitem "
                "id=[3]");
  // A body too large is refused unread: the page says the connection ends,
  // and it does, whatever was sent behind it.
  e2e::Client large(port);
  ASSERT_TRUE(large.send("PUT /items/1 HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890GET /items/2 HTTP/1.1\r\n\r\n"));
  large.shutdown_write();
  // The status line has the standard phrase; the page was given the
  // server's own.
  EXPECT_EQ(large.read_all(5s), "HTTP/1.1 413 Content Too Large" + page(413, "Too Large", "", kClose).substr(22));
}

// With keep_alive on, the server's own refusals keep a connection whose
// request's end is known (a pipelined request behind a 404 is answered), and
// say "Connection: close" where it must end.
TEST_F(Answers, KeptConnectionsThroughRefusals) {
  int port = start({"-o", "keep_alive", "1"});
  const std::string kept404 =
      "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
      "404 Not Found";
  const std::string item =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\nitem id=[1]";
  e2e::Client c(port);
  ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\n\r\nPUT /nothing HTTP/1.1\r\n\r\n"
                     "GET /items/1 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.read_all(5s), kept404 + kept404 + item);
  // A method nothing takes keeps it too; a GET whose body nobody reads ends it.
  EXPECT_EQ(e2e::exchange(port, "BREW /nothing HTTP/1.1\r\n\r\nGET /items/1 HTTP/1.1\r\nConnection: close\r\n\r\n", 5s),
            "HTTP/1.1 501 Not Implemented\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: "
            "26\r\n\r\n501 Method Not Implemented" + item);
  EXPECT_EQ(e2e::exchange(port, "GET /nothing HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /items/1 HTTP/1.1\r\n\r\n", 5s),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n404 Not Found");
}

// A stream that announces its length keeps the connection when it gives
// exactly that many bytes; one that gives fewer ends it after them.
TEST_F(Answers, AStreamOfItsAnnouncedLengthKeepsItsConnection) {
  int port = start({"-o", "keep_alive", "1"});
  e2e::Client c(port);
  ASSERT_TRUE(c.send("GET /counted?n=70000&length=70000 HTTP/1.1\r\n\r\nGET /counted?n=3&length=5 HTTP/1.1\r\n\r\n"
                     "GET /items/1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(10s), "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x') +
                                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxxx");
  // An HTTP/1.0 client is told that the connection stays.
  e2e::Client old(port);
  ASSERT_TRUE(old.send("GET /counted?n=2&length=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                       "GET /counted?n=1&length=1 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_all(5s),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nxx"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx");
}

// Which route answers a path, and what its parameters read: an exact path,
// then parameters (a literal segment before a parameter before the rest),
// then a prefix.
TEST_F(Answers, PathParametersAndTheirPrecedence) {
  int port = start({});
  const std::pair<const char*, const char*> cases[] = {
      {"/items/7", "item id=[7]"},
      {"/items/a%20b", "item id=[a b]"},
      {"/items/new", "items/new"},
      {"/items/", nullptr},
      {"/items/7/x", nullptr},
      {"/files/a/b.txt", "file path=[a/b.txt]"},
      {"/files/", "file path=[]"},
      {"/files", nullptr},
      {"/a/b/c", "a/b/{y} y=[c]"},
      {"/a/z/c", "a/{x}/c x=[z]"},
      {"/a/z/c/d", "a/{rest...} rest=[z/c/d]"},
      {"/a/", "a/{rest...} rest=[]"},
      {"/p/x", "p/{x} x=[x]"},
      {"/p/x/y", "p/* x=none"},
      {"/two/1/2", "two one=[1] two=[2]"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    std::string got = e2e::exchange(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    if (!want) {
      EXPECT_EQ(got.rfind("HTTP/1.1 404 ", 0), 0u) << got;
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_EQ(e2e::body_of(got), want);
  }
  // PUT and DELETE of the same pattern, and 405 for a method none takes.
  EXPECT_EQ(e2e::body_of(e2e::exchange(port, "PUT /items/9 HTTP/1.1\r\nContent-Length: 0\r\n\r\n")), "put item id=[9]");
  EXPECT_EQ(e2e::body_of(e2e::exchange(port, "DELETE /items/9 HTTP/1.1\r\n\r\n")), "delete item id=[9]");
  EXPECT_EQ(e2e::exchange(port, "PATCH /items/9 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: DELETE, PUT, GET, HEAD\r\n\r\n405 Method Not Allowed");
}

// Cookies by name from every Cookie line, and a Set-Cookie line built.
TEST_F(Answers, Cookies) {
  int port = start({});
  std::string got = e2e::exchange(
      port, "GET /cookies HTTP/1.1\r\nCookie: a=1; b=\"two\"; d\r\nX: y\r\ncookie: c = 3 ;a=other\r\n\r\n");
  EXPECT_NE(head_of(got).find("\r\nSet-Cookie: session=abc; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(e2e::body_of(got), "a=[1]\nb=[two]\nc=[3]\nd=null\nnone=null\n");
  EXPECT_EQ(e2e::body_of(e2e::exchange(port, "GET /cookies HTTP/1.1\r\n\r\n")),
            "a=null\nb=null\nc=null\nd=null\nnone=null\n");
}

// Server-Sent Events as the client reads them: each event whole, data of
// several lines split at each of its line ends, a comment; chunked on a
// kept connection.
TEST_F(Answers, ServerSentEvents) {
  const std::string events =
      "data: 1\n\n"
      "event: update\nid: 7\ndata: first line\ndata: second\ndata: third\ndata: \n\n"
      ": ping\n\n"
      "id: 8\ndata: \n\n";
  int port = start({"-o", "keep_alive", "1"});
  std::string got = e2e::exchange(port, "GET /events HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head_of(got),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
  EXPECT_EQ(e2e::body_of(got), events);
  e2e::Client kept(port);
  ASSERT_TRUE(kept.send("GET /events HTTP/1.1\r\n\r\n"));
  std::string chunked = kept.read_until("\r\n0\r\n\r\n", 5s);
  EXPECT_NE(head_of(chunked).find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  // Each event went as one chunk.
  EXPECT_NE(chunked.find("\r\n9\r\ndata: 1\n\n\r\n"), std::string::npos) << chunked;
  EXPECT_NE(chunked.find("\r\n8\r\n: ping\n\n\r\n"), std::string::npos) << chunked;
}

}  // namespace
