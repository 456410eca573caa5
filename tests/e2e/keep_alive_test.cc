// Kept connections: several requests on one connection with real clients
// (Python's http.client, curl, Chromium, openssl), pipelining, the request
// shapes whose bodies could be taken for a next request, the idle time and
// the most responses per connection, and the byte-exact replies with the
// option off and on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char kPython[] = "/usr/bin/python3";
const char kNode[] = "/usr/bin/node";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

std::string without_dates(std::string s) {
  static const std::regex date("(\r\n(Date|Last-Modified): )[^\r]*");
  return std::regex_replace(s, date, "$1*");
}

std::string file_head(const std::string& connection, size_t length, const std::string& extra = "",
                      int status = 200, const std::string& reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: " + connection +
         "\r\nDate: *\r\nLast-Modified: *\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

// Reads one response whose length the head tells (Content-Length, or a 304),
// and no more. Empty when the server closed or went silent first.
std::string read_response(e2e::Client& c, bool head_request = false, std::chrono::milliseconds timeout = 5s) {
  std::string got = c.read_until("\r\n\r\n", timeout);
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  size_t head = end + 4;
  std::smatch m;
  static const std::regex length("\r\nContent-Length: (\\d+)\r\n");
  std::string h = got.substr(0, head);
  size_t want = head;
  if (std::regex_search(h, m, length) && !head_request) want += std::stoul(m[1]);
  while (got.size() < want) {
    std::string more = c.read_some(timeout, want - got.size());
    if (more.empty()) return "";
    got += more;
  }
  return got;
}

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = random_bytes(1000, 7);
    dir_.write("k.bin", data_);
    dir_.write("h.txt", "hello\n");
    dir_.write("script.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nscript\\n'\n");
    chmod((dir_.path() + "/script.cgi").c_str(), 0755);
    dir_.mkdir("folder");
  }
  std::string url(int port, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  e2e::TempDir dir_;
  std::string data_;
};

// The byte-exact replies of a file, a range, HEAD, 416 and 304 with the
// option off and on: on, each says "keep-alive", carries its length, and
// the connection answers a second request.
TEST_F(KeepAlive, RepliesByteForByteInBothModes) {
  struct Case {
    const char* label;
    std::string request;
    std::string want_off, want_on;
  } cases[] = {
      {"whole file", "GET /k.bin HTTP/1.1\r\n\r\n", file_head("close", 1000) + data_,
       file_head("keep-alive", 1000) + data_},
      {"HEAD", "HEAD /k.bin HTTP/1.1\r\n\r\n", file_head("close", 1000), file_head("keep-alive", 1000)},
      {"range", "GET /k.bin HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n",
       file_head("close", 10, "Content-Range: bytes 10-19/1000\r\n", 206, "Partial Content") + data_.substr(10, 10),
       file_head("keep-alive", 10, "Content-Range: bytes 10-19/1000\r\n", 206, "Partial Content") +
           data_.substr(10, 10)},
      {"HTTP/1.0 asking to keep", "GET /k.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       file_head("close", 1000) + data_, file_head("keep-alive", 1000) + data_},
      {"416", "GET /k.bin HTTP/1.1\r\nRange: bytes=5000-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n416 Range Not Satisfiable",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nConnection: keep-alive\r\n"
       "Content-Type: text/plain\r\nContent-Length: 25\r\n\r\n416 Range Not Satisfiable"},
      // A kept reply to HEAD is its head alone, whose length is the body a
      // GET would get: the next response must not be misread.
      {"HEAD 416", "HEAD /k.bin HTTP/1.1\r\nRange: bytes=5000-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n416 Range Not Satisfiable",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nConnection: keep-alive\r\n"
       "Content-Type: text/plain\r\nContent-Length: 25\r\n\r\n"},
      {"304", "GET /k.bin HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n\r\n304 ", "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n"},
      // The server's own refusals after which the request's end is known:
      // framed, and the connection answers the next request.
      {"404", "GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found",
       "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
       "404 Not Found"},
      {"HEAD 404", "HEAD /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found",
       "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"},
      {"HTTP/1.0 404 asking to keep", "GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found",
       "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
       "404 Not Found"},
      {"301", "GET /folder HTTP/1.1\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /folder/\r\n\r\n301 Moved, Location: /folder/",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /folder/\r\nConnection: keep-alive\r\nContent-Type: "
       "text/plain\r\nContent-Length: 29\r\n\r\n301 Moved, Location: /folder/"},
      {"403", "GET /.htpasswd HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n403 Permission Denied",
       "HTTP/1.1 403 Forbidden\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
       "403 Permission Denied"},
      {"405 of a POST without a body", "POST /k.bin HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n405 Method Not Allowed",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: keep-alive\r\nContent-Type: "
       "text/plain\r\nContent-Length: 22\r\n\r\n405 Method Not Allowed"},
  };
  for (const char* mode : {"0", "1"}) {
    e2e::Server server(dir_.path(), {"-k", mode});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", -k " + mode);
      if (mode[0] == '0') {
        EXPECT_EQ(without_dates(e2e::exchange(server.port, c.request)), c.want_off);
        continue;
      }
      e2e::Client client(server.port);
      ASSERT_TRUE(client.send(c.request));
      EXPECT_EQ(without_dates(read_response(client, c.request.rfind("HEAD", 0) == 0)), c.want_on);
      ASSERT_TRUE(client.send("GET /h.txt HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(without_dates(read_response(client)), file_head("keep-alive", 6) + "hello\n");
    }
  }
}

// Replies that are not kept are the same bytes in both modes, and end with
// the close; a refusal that must end a connection its client asked to keep
// says so.
TEST_F(KeepAlive, OtherRepliesEndWithTheClose) {
  e2e::Server off(dir_.path(), {"-k", "0"});
  e2e::Server on(dir_.path(), {"-k", "1"});
  for (const char* request : {"GET /folder/ HTTP/1.1\r\n\r\n", "GET /script.cgi HTTP/1.1\r\n\r\n",
                              "GET /k.bin HTTP/1.0\r\n\r\n", "GET /k.bin HTTP/1.1\r\nConnection: close\r\n\r\n",
                              "GET /k.bin HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n",
                              "GET /missing HTTP/1.0\r\n\r\n", "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(request);
    // A shell script cannot run from the Windows build: its 500 must end a
    // kept connection and says so, so it is no reply alike in both modes.
    if (getenv("TORNEL_E2E_WINDOWS") && strstr(request, ".cgi")) continue;
    std::string want = without_dates(e2e::exchange(off.port, request));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(without_dates(e2e::exchange(on.port, request, 3s)), want);
  }
  // A body nobody reads could be taken for the next request.
  for (const char* request : {"GET /missing HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                              "POST /k.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    std::string want = e2e::exchange(off.port, request);
    size_t eol = want.find("\r\n\r\n");
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(e2e::exchange(on.port, request, 3s), want.insert(eol + 2, "Connection: close\r\n"));
  }
}

TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  e2e::Server server(dir_.path(), {"-k", "1"});
  e2e::Client c(server.port);
  ASSERT_TRUE(c.send("GET /h.txt HTTP/1.1\r\n\r\nHEAD /k.bin HTTP/1.1\r\n\r\n"
                     "GET /k.bin HTTP/1.1\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n"));
  std::string all = without_dates(c.read_all(5s));
  EXPECT_EQ(all, file_head("keep-alive", 6) + "hello\n" + file_head("keep-alive", 1000) +
                     file_head("close", 4, "Content-Range: bytes 0-3/1000\r\n", 206, "Partial Content") +
                     data_.substr(0, 4));
}

// A body that the server does not read, or whose end is in doubt, must
// never be taken for a next request: the connection ends after the
// response, and the "request" hidden behind it is not answered.
TEST_F(KeepAlive, BodiesAreNeverReadAsRequests) {
  e2e::Server server(dir_.path(), {"-k", "1"});
  const std::string hidden = "GET /h.txt HTTP/1.1\r\n\r\n";
  struct Case {
    const char* label;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"POST to a file", "POST /k.bin HTTP/1.1\r\nContent-Length: 23\r\n\r\n" + hidden,
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"POST to a listing", "POST /folder/ HTTP/1.1\r\nContent-Length: 23\r\n\r\n" + hidden, "HTTP/1.1 200 OK\r\n"},
      {"GET with a body", "GET /k.bin HTTP/1.1\r\nContent-Length: 23\r\n\r\n" + hidden, "HTTP/1.1 200 OK\r\n"},
      {"chunked", "GET /k.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + hidden + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"two alike lengths", "GET /k.bin HTTP/1.1\r\nContent-Length: 23\r\nContent-Length: 23\r\n\r\n" + hidden,
       "HTTP/1.1 200 OK\r\n"},
      {"a length without a blank after the colon", "GET /k.bin HTTP/1.1\r\nContent-Length:23\r\n\r\n" + hidden,
       "HTTP/1.1 200 OK\r\n"},
      // Heads that readers could take two ways are refused.
      {"two lengths", "GET /k.bin HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 23\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length not a plain number", "GET /k.bin HTTP/1.1\r\nContent-Length: +23\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a blank before the colon", "POST /k.bin HTTP/1.1\r\nContent-Length : 23\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a folded line", "POST /k.bin HTTP/1.1\r\nX: 1\r\n Content-Length: 23\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request\r\n"},
      // A line that begins with a lone CR: no reader may skip it and go on.
      {"a line that begins with CR", "POST /k.bin HTTP/1.1\r\n\rX: 1\r\nContent-Length: 23\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    std::string all = client.read_all(5s);  // ends with the server's close
    EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << all.substr(0, 200);
    EXPECT_EQ(all.find("hello"), std::string::npos) << "the body was answered as a request";
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all.substr(0, 300);
  }
}

// Every reply owed is delivered whole and the connection ends with a FIN,
// not a reset: to a client that shut its sending side after its requests
// (the end of its input is not its leaving), and to one still sending when
// the server ends the connection (after a closing response, or past the
// most responses a connection carries) — closing a socket with unread
// bytes would destroy what was still queued for the client.
TEST_F(KeepAlive, RepliesOwedAreDeliveredWholeAtTheClose) {
  const std::string big = random_bytes(3000000, 11);
  dir_.write("big.bin", big);
  e2e::Server server(dir_.path(), {"-k", "1"});
  std::string forty;  // more than one pass answers on one connection
  for (int i = 0; i < 40; ++i) forty += "GET /h.txt HTTP/1.1\r\n\r\n";
  std::string many;  // more than the server reads in one go
  for (int i = 0; i < 16000; ++i) many += "GET /h.txt HTTP/1.1\r\n\r\n";

  struct Case {
    const char* label;
    std::string request;
    bool half_close;
    std::string want_body;  // what follows the first head, to the close
    int responses;          // status lines in all that came
  } cases[] = {
      {"half-closed, forty pipelined", forty, true, "", 40},
      {"half-closed, a large file", "GET /big.bin HTTP/1.1\r\n\r\n", true, big, 1},
      {"half-closed, a large file, HTTP/1.0", "GET /big.bin HTTP/1.0\r\n\r\n", true, big, 1},
      {"half-closed, a script", "GET /script.cgi HTTP/1.1\r\n\r\n", true, "script\n", 1},
      {"a large file with the close, then more requests",
       "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n" + many, false, big, 1},
      {"more requests than a connection carries", many, false, "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Client client(server.port);
    // The client sends while it reads, as a pipelining client does.
    std::thread sender([&] {
      client.send(c.request);
      if (c.half_close) client.shutdown_write();
    });
    std::string all = client.read_all(20s);
    sender.join();
    // The end was the server's FIN: a reset would have been read as an
    // error, and could have destroyed what was still on its way.
    EXPECT_TRUE(client.closed_within(1s)) << "still open after " << all.size() << " bytes";
    EXPECT_FALSE(client.was_reset()) << "reset after " << all.size() << " bytes";
    size_t lines = 0;
    for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) ++lines;
    if (c.want_body.empty()) {
      EXPECT_EQ(lines, static_cast<size_t>(c.responses));
      EXPECT_EQ(all.substr(all.size() - 6), "hello\n");
    } else {
      EXPECT_EQ(e2e::body_of(all).size(), c.want_body.size());
      EXPECT_TRUE(e2e::body_of(all) == c.want_body);
    }
  }
}

TEST_F(KeepAlive, PythonSendsTwentyRequestsOnOneConnection) {
  e2e::Server server(dir_.path(), {"-k", "1", "-l", dir_.path() + "/access.log"});
  std::string script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)\n"
      "socks = set()\n"
      "for i in range(20):\n"
      "    path = '/h.txt' if i % 2 else '/k.bin'\n"
      "    c.request('GET', path)\n"
      "    r = c.getresponse()\n"
      "    body = r.read()\n"
      "    socks.add(id(c.sock))\n"
      "    assert r.status == 200, r.status\n"
      "    assert len(body) == (6 if i % 2 else 1000), len(body)\n"
      "print('connections', len(socks))\n";
  int status = -1;
  std::string out = e2e::run({kPython, "-c", script, std::to_string(server.port)}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "connections 1\n");
  // Every request its own access-log line; the kept connection adds none of
  // its own when it ends. (The one line without a request is the harness's
  // probe, which connects and closes before the test begins.)
  server.proc.signal(SIGTERM);
  ASSERT_EQ(server.proc.wait_exit(25s), 0);
  std::string log = e2e::read_file(dir_.path() + "/access.log");
  auto lines_with = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(lines_with("\"GET /"), 20u) << log;
  EXPECT_EQ(lines_with("\"  \" 0 0"), 1u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 21) << log;
}

TEST_F(KeepAlive, CurlReusesItsConnectionAndTheRegisteredPageKeepsIt) {
  e2e::Server server(dir_.path(), {"-k", "1"});
  int status = -1;
  std::string err = e2e::run({"/bin/sh", "-c", "curl -sv \"$0\" \"$1\" 2>&1 >/dev/null", url(server.port, "/h.txt"),
                              url(server.port, "/k.bin")}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;

  // An embedding program's handler whose response carries its length keeps
  // the connection, also after a POST whose body it read; one without a
  // length ends it.
  int port = e2e::free_port();
  e2e::Process app({AUTH_SERVER_BIN, std::to_string(port), "-o", "keep_alive", "1"}, dir_.path());
  ASSERT_TRUE(app.wait_listening(port)) << app.err();
  e2e::Client c(port);
  ASSERT_TRUE(c.send("GET /sized/page HTTP/1.1\r\n\r\n"
                     "POST /sized/echo HTTP/1.1\r\nContent-Length: 5\r\n\r\na=xyz"
                     "GET /sized/echo?a=q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                     "HEAD /sized/page HTTP/1.1\r\n\r\n"
                     "GET /open/page HTTP/1.1\r\n\r\n"
                     "GET /sized/page HTTP/1.1\r\n\r\n"));
  std::string all = c.read_all(5s);
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nsized page\n";
  EXPECT_EQ(all, sized +
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nsized xyz\n"
                     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
                     "\r\nsized q\n"
                     // A HEAD's handler writes its body too: only its head
                     // goes. A response without a length ends the connection
                     // and says so; nothing after it is answered.
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\npage open\n");
}

// A handler or a script that writes more than its own Content-Length: a
// client that pipelines would take what follows that length for the
// response to its next request. With the option on, exactly the announced
// bytes go out and then the connection ends; with it off, a response is its
// source's bytes as they were written, as it always was.
TEST_F(KeepAlive, NothingPastAnAnnouncedLengthIsSent) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  const std::string printf_forged = "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\n\\r\\nEVIL'\n";
  auto script = [&](const std::string& name, const std::string& text) {
    dir_.write(name, "#!/bin/sh\n" + text);
    chmod((dir_.path() + "/" + name).c_str(), 0755);
  };
  script("forged.cgi", "printf 'Content-Length: 5\\r\\n\\r\\nhello'\n" + printf_forged);
  // The forged bytes come in a later read than the announced ones.
  script("late.cgi", "printf 'Content-Length: 5\\r\\n\\r\\nhello'\nsleep 0.3\n" + printf_forged);
  script("exact.cgi", "printf 'Content-Length: 5\\r\\n\\r\\nhello'\n");

  e2e::Server files_on(dir_.path(), {"-k", "1"});
  e2e::Server files_off(dir_.path(), {"-k", "0"});
  // The embedding program with the option on and off.
  int app_on = e2e::free_port();
  e2e::Process app_on_proc({EMBED_SERVER_BIN, std::to_string(app_on), "-o", "keep_alive", "1"}, dir_.path());
  ASSERT_TRUE(app_on_proc.wait_listening(app_on)) << app_on_proc.err();
  int app_off = e2e::free_port();
  e2e::Process app_off_proc({EMBED_SERVER_BIN, std::to_string(app_off), "-o", "keep_alive", "0"}, dir_.path());
  ASSERT_TRUE(app_off_proc.wait_listening(app_off)) << app_off_proc.err();

  const std::string ok5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // A handler's response that ends the connection says so.
  const std::string ok5_close = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    const char* label;
    bool script;  // served by the tornel command, else by the embedding program
    std::string request, want_on, want_off;
  } cases[] = {
      {"handler", false, "GET /forged HTTP/1.1\r\n\r\n", ok5_close + "hello", ok5 + "hello" + forged},
      {"handler announcing no body", false, "GET /forged?body= HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + forged},
      // Not kept (its body is not read), yet a client that pipelines has
      // sent its next request already.
      {"handler after a GET with a body", false, "GET /forged HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       ok5_close + "hello", ok5 + "hello" + forged},
      // A stream that announces its length may keep the connection: its head
      // cannot say that it will end.
      {"stream", false, "GET /stream?n=10&length=5 HTTP/1.1\r\n\r\n", ok5 + "xxxxx", ok5 + "xxxxxxxxxx"},
      {"script", true, "GET /forged.cgi HTTP/1.1\r\n\r\n", ok5 + "hello", ok5 + "hello" + forged},
      {"script, the rest later", true, "GET /late.cgi HTTP/1.1\r\n\r\n", ok5 + "hello", ok5 + "hello" + forged},
      {"script of the right length", true, "GET /exact.cgi HTTP/1.1\r\n\r\n", ok5 + "hello", ok5 + "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Client on(c.script ? files_on.port : app_on);
    ASSERT_TRUE(on.send(c.request + (c.script ? "GET /h.txt HTTP/1.1\r\n\r\n" : "GET /created HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(on.read_all(5s), c.want_on);
    EXPECT_TRUE(on.closed_within(1s)) << "the connection stayed";
    EXPECT_EQ(e2e::exchange(c.script ? files_off.port : app_off, c.request), c.want_off);
  }
  // The stream cut short was released, once.
  EXPECT_EQ(e2e::body_of(e2e::exchange(app_on, "GET /released HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "made 1 released 1 bad 0");
}

// A file that shrinks while it is sent cannot be sent whole. Its client,
// which was told the length, sees the body end early with the connection,
// instead of taking the next response for the rest of the body.
TEST_F(KeepAlive, AFileThatShrinksWhileSentEndsTheConnection) {
  // Far more than the socket buffers between the two ends hold: the server
  // is still reading the file when it shrinks.
  std::string big;
  const std::string block = random_bytes(1 << 20, 11);
  for (int i = 0; i < 16; ++i) big += block;
  dir_.write("big.bin", big);
  const std::string path = dir_.path() + "/big.bin";
  // Kept connections wait long for a next request here: one left open after
  // the short body would outlast the read below.
  e2e::Server server(dir_.path(), {"-k", "1", "-K", "60"});
  const std::string head = file_head("keep-alive", big.size());

  for (bool shrink : {false, true}) {
    SCOPED_TRACE(shrink ? "shrinks" : "stays");
    e2e::Client c(server.port);
    int small = 65536;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.send("GET /big.bin HTTP/1.1\r\n\r\nGET /h.txt HTTP/1.1\r\n\r\n"));
    std::string got = c.read_some(5s, 100000);
    ASSERT_EQ(got.size(), 100000u);
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    at += 4;
    EXPECT_EQ(without_dates(got.substr(0, at)), head);
    if (!shrink) {
      got += c.read_some(20s, at + big.size() - got.size());
      EXPECT_TRUE(got.compare(at, std::string::npos, big) == 0) << "the file's bytes differ";
      EXPECT_EQ(without_dates(read_response(c)), file_head("keep-alive", 6) + "hello\n");
      continue;
    }
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    got += c.read_all(15s);
    EXPECT_TRUE(c.closed_within(1s)) << "the connection stayed";
    size_t body = got.size() - at;
    EXPECT_LT(body, big.size());
    // Nothing but the file's first bytes follows the head: no next response.
    EXPECT_TRUE(got.compare(at, body, big, 0, body) == 0) << body << " bytes after the head";
    EXPECT_EQ(got.find("HTTP/1.1", at), std::string::npos) << got.substr(got.find("HTTP/1.1", at));
  }
}

TEST_F(KeepAlive, IdleConnectionIsReleasedAndTheLastResponseSaysClose) {
  e2e::Server server(dir_.path(), {"-k", "1", "-K", "1"});
  e2e::Client idle(server.port);
  // Timed from before the request: the server counts the idle second on a
  // whole-second clock from the pass that sent the response, so the
  // connection goes a second or more after the request. Timed from the
  // response, the measure lost whatever time this thread took to get to it,
  // which on a busy machine can take it below 900 ms.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(idle.send("GET /h.txt HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_dates(read_response(idle)), file_head("keep-alive", 6) + "hello\n");
  EXPECT_TRUE(idle.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);

  // 1,000 responses on one connection at most: the 1,000th says close.
  e2e::Client busy(server.port);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "HEAD /h.txt HTTP/1.1\r\n\r\n";
  many += "GET /h.txt HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(busy.send(many));
  std::string all = busy.read_all(20s);
  size_t keeps = 0, closes = 0;
  for (size_t at = 0; (at = all.find("\r\nConnection: ", at)) != std::string::npos; ++at)
    (all.compare(at + 14, 10, "keep-alive") == 0 ? keeps : closes)++;
  EXPECT_EQ(keeps, 999u);
  EXPECT_EQ(closes, 1u);
  EXPECT_EQ(all.find("hello"), std::string::npos);
}

TEST_F(KeepAlive, TlsConnectionsAreKeptToo) {
  std::string cert = dir_.path() + "/server.pem";
  int status = -1;
  e2e::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert, "-out", cert, "-days", "2",
            "-subj", "/CN=127.0.0.1"},
           &status);
  ASSERT_EQ(status, 0);
  e2e::Server server(dir_.path(), {"-k", "1", "-s", cert});
  std::string base = "https://127.0.0.1:" + std::to_string(server.port);
  std::string err = e2e::run({"/bin/sh", "-c", "curl -skv \"$0\" \"$1\" 2>&1", base + "/h.txt", base + "/k.bin"}, &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;
  EXPECT_NE(err.find("hello"), std::string::npos) << err;
}

TEST_F(KeepAlive, StopSignalClosesKeptConnections) {
  e2e::Server server(dir_.path(), {"-k", "1"});
  e2e::Client kept(server.port);
  ASSERT_TRUE(kept.send("GET /h.txt HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(read_response(kept).empty());
  server.proc.signal(SIGTERM);
  EXPECT_TRUE(kept.closed_within(5s));
  int st = server.proc.wait_exit(25s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The tornel command keeps connections unless told otherwise.
TEST_F(KeepAlive, TheCommandKeepsConnectionsByDefault) {
  int status = -1;
  std::string help = e2e::run({TORNEL_BIN, "--help"}, &status);
  EXPECT_NE(help.find("-k      keep_alive          Keep-alive connections     1"), std::string::npos) << help;
  int port = e2e::free_port();
  e2e::Process p({TORNEL_BIN, "-d", dir_.path(), "-p", std::to_string(port)}, dir_.path());
  ASSERT_TRUE(p.wait_listening(port)) << p.err();
  e2e::Client c(port);
  ASSERT_TRUE(c.send("GET /h.txt HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_dates(read_response(c)), file_head("keep-alive", 6) + "hello\n");
}

std::string bmp(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  int row = (w * 3 + 3) & ~3;
  uint32_t size = 54 + static_cast<uint32_t>(row * h);
  std::string s(size, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  s[0] = 'B';
  s[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  s[26] = 1;
  s[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = 54 + static_cast<size_t>(y * row + x * 3);
      s[at] = static_cast<char>(b);
      s[at + 1] = static_cast<char>(g);
      s[at + 2] = static_cast<char>(r);
    }
  return s;
}

TEST_F(KeepAlive, ChromiumLoadsThirtyImagesOverItsPool) {
  constexpr int kImages = 30;
  std::string page = "<!doctype html><html><body>";
  for (int i = 0; i < kImages; ++i) {
    dir_.write("img/" + std::to_string(i) + ".bmp",
               bmp(20 + i, 30, static_cast<unsigned char>(i * 8), static_cast<unsigned char>(255 - i * 8), 100));
    page += "<img src=\"img/" + std::to_string(i) + ".bmp\">";
  }
  dir_.write("gallery.html", page + "</body></html>");
  const std::string errors = dir_.path() + "/errors.log";
  // Kept connections live 30 s idle here, longer than the whole run: the
  // pool's connections stay the same between the rounds however slowly the
  // browser gets to the second one. (The release of idle ones is tested
  // above.)
  e2e::Server server(dir_.path(),
                     {"-k", "1", "-K", "30", "-v", "1", "-e", errors, "-l", dir_.path() + "/access.log"});
  int status = -1;
  std::string out = e2e::run({kNode, std::string(SOURCE_DIR) + "/tests/browser/kept_images.mjs",
                              "http://127.0.0.1:" + std::to_string(server.port), std::to_string(kImages)},
                             &status, 90s);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  // The logs are read once the server has ended, with every line written.
  server.proc.signal(SIGTERM);
  ASSERT_EQ(server.proc.wait_exit(25s), 0);
  std::string log = e2e::read_file(dir_.path() + "/access.log");
  std::string debug = e2e::read_file(errors);
  // Each round asked the server for every image and got it whole: the
  // browser's cache is off, and the Referer names the round's page.
  static const std::regex image_line(
      "\"GET /img/(\\d+)\\.bmp HTTP/1\\.1\" 200 \\d+ \"[^\"]*/gallery\\.html\\?round=([12])\"");
  int asked[2][kImages] = {};
  size_t requests = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"GET /") != std::string::npos) ++requests;
    std::smatch m;
    if (!std::regex_search(line, m, image_line)) continue;
    int image = std::stoi(m[1]);
    if (image < kImages) ++asked[std::stoi(m[2]) - 1][image];
  }
  for (int round = 1; round <= 2; ++round) {
    std::string missing;
    for (int i = 0; i < kImages; ++i)
      if (asked[round - 1][i] == 0) missing += " " + std::to_string(i);
    EXPECT_EQ(missing, "") << "images that round " << round << " did not get from the server\n" << log;
  }
  // The browser's requests went over fewer connections than requests.
  size_t connections = 0;
  for (size_t at = 0; (at = debug.find(" connected.", at)) != std::string::npos; ++at) ++connections;
  EXPECT_GE(connections, 1u);
  EXPECT_LT(connections * 4, requests) << connections << " connections for " << requests << " requests";
}

}  // namespace
