// The handlers example end to end, with the clients a newcomer would use:
// curl for each route and method, Python's http.client for a kept session,
// raw sockets for pipelining and the stream's framing, and the program's own
// exit on a taken port and on Ctrl-C.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Programs by full path: the harness starts them without a PATH search.
const char kCurl[] = "/usr/bin/curl";
const char kPython[] = "/usr/bin/python3";
const std::string kSession = std::string(SOURCE_DIR) + "/tests/e2e/handlers_session.py";

constexpr size_t kMiB = 1 << 20;  // the example's max_request_body

// The example serving `dir` (its static/ folder) on a free port.
struct Example {
  explicit Example(const e2e::TempDir& dir)
      : port(e2e::free_port()), proc({E2E_EXAMPLE(HANDLERS), std::to_string(port), dir.path()}, dir.path()) {
    if (!proc.wait_listening(port)) throw std::runtime_error("handlers did not start: " + proc.err());
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  int port;
  e2e::Process proc;
};

void fill_folder(const e2e::TempDir& dir) {
  dir.write("static/a.txt", "static text\n");
  dir.write("static/sub/b.txt", "deeper\n");
  dir.write("secret.txt", "the folder itself is not served\n");
}

// A response as tornel_respond sends it to an HTTP/1.1 client: status line,
// the handler's header lines, the length, and "Connection: close" when the
// connection ends after it (`last`); a kept one needs no Connection line.
const char kTextType[] = "Content-Type: text/plain\r\n";
std::string head(const std::string& status, const std::string& headers, size_t length, bool last = false) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(length) + "\r\n" +
         (last ? "Connection: close\r\n" : "") + "\r\n";
}
std::string reply(const std::string& status, const std::string& headers, const std::string& body,
                  bool last = false) {
  return head(status, headers, body.size(), last) + body;
}
std::string text(const std::string& status, const std::string& body, bool last = false) {
  return reply(status, kTextType, body, last);
}

// The lines /stream?n=N gives.
std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Decodes a chunked body that starts at in[at]: the decoded bytes go to
// *out; returns the offset just past the last chunk's empty trailer, or
// npos when it is incomplete or malformed.
size_t dechunk(const std::string& in, size_t at, std::string* out) {
  for (;;) {
    size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos) return std::string::npos;
    size_t size = 0;
    try {
      size = std::stoul(in.substr(at, eol - at), nullptr, 16);
    } catch (...) {
      return std::string::npos;
    }
    at = eol + 2;
    if (size == 0) return in.compare(at, 2, "\r\n") == 0 ? at + 2 : std::string::npos;
    if (in.size() < at + size + 2 || in.compare(at + size, 2, "\r\n") != 0) return std::string::npos;
    out->append(in, at, size);
    at += size + 2;
  }
}

// The methods of a response's Allow line, sorted: the router names them in
// an order of its own. "" when there is no Allow line.
std::string allowed(const std::string& response) {
  std::string h = response.substr(0, response.find("\r\n\r\n") + 2);
  size_t at = h.find("\r\nAllow: ");
  if (at == std::string::npos) return "";
  std::string value = h.substr(at + 9, h.find("\r\n", at + 2) - at - 9);
  std::vector<std::string> methods;
  for (size_t from = 0; from <= value.size();) {
    size_t comma = std::min(value.find(',', from), value.size());
    std::string m = value.substr(from, comma - from);
    m.erase(0, m.find_first_not_of(' '));
    methods.push_back(m);
    from = comma + 1;
  }
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : ",") + m;
  return out;
}

// curl with these arguments; its output (-i: head and body).
std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {kCurl, "-s", "--max-time", "20"});
  return e2e::run(args);
}

// Every route and method through curl, in order: the items are one story.
TEST(HandlersExample, EveryRouteWithCurl) {
  e2e::TempDir dir;
  fill_folder(dir);
  Example ex(dir);
  const std::string item = ex.url("/items/pear");
  const std::string allow = "Allow: GET, HEAD, PUT, DELETE, OPTIONS\r\n";  // the example's OPTIONS
  const char* item_methods = "DELETE,GET,HEAD,OPTIONS,PUT";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"hello", {"-i", ex.url("/hello")}, text("200 OK", "Hello, world!\n")},
      {"HEAD: the head alone", {"-I", ex.url("/hello")}, head("200 OK", kTextType, 14)},
      {"sum", {"-i", ex.url("/sum?a=3&b=4")}, text("200 OK", "7\n")},
      {"sum, signs", {"-i", ex.url("/sum?a=-20&b=%2B5")}, text("200 OK", "-15\n")},
      {"sum, b missing", {"-i", ex.url("/sum?a=3")}, text("400 Bad Request", "a and b must be whole numbers of at most 15 digits\n")},
      {"sum, not a number", {"-i", ex.url("/sum?a=1e3&b=2")}, text("400 Bad Request", "a and b must be whole numbers of at most 15 digits\n")},
      {"echo keeps the Content-Type", {"-i", "-H", "Content-Type: application/json", "--data-binary", "{\"x\":[1,2]}", ex.url("/echo")},
       reply("200 OK", "Content-Type: application/json\r\n", "{\"x\":[1,2]}")},
      {"echo of nothing", {"-i", "-X", "POST", ex.url("/echo")}, reply("200 OK", "Content-Type: application/octet-stream\r\n", "")},
      {"stored", {"-i", "-X", "PUT", "-H", "Content-Type: text/x-fruit", "--data-binary", "green", item}, text("201 Created", "created\n")},
      {"replaced", {"-i", "-X", "PUT", "-H", "Content-Type: text/x-fruit", "--data-binary", "yellow", item}, text("200 OK", "replaced\n")},
      {"read back with its type", {"-i", item}, reply("200 OK", "Content-Type: text/x-fruit\r\n", "yellow")},
      {"OPTIONS", {"-i", "-X", "OPTIONS", item}, reply("200 OK", allow, "")},
      {"deleted", {"-i", "-X", "DELETE", item}, text("200 OK", "deleted\n")},
      {"gone", {"-i", item}, text("404 Not Found", "no such item\n")},
      {"delete again", {"-i", "-X", "DELETE", item}, text("404 Not Found", "no such item\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(curl(c.args), c.want);
  }

  // The router's own answers and the files: what matters is the status, the
  // Allow line and the bytes of the file.
  struct Status {
    const char* label;
    std::vector<std::string> args;
    std::string code, methods, body;
  } statuses[] = {
      {"a method no route has: 405 and what is allowed", {"-i", "--data-binary", "x", item}, "405", item_methods, ""},
      {"PATCH", {"-i", "-X", "PATCH", item}, "405", item_methods, ""},
      {"GET of a POST route", {"-i", ex.url("/echo")}, "405", "POST", ""},
      {"a file under /static/", {"-i", ex.url("/static/a.txt")}, "200", "", "static text\n"},
      {"deeper", {"-i", ex.url("/static/sub/b.txt")}, "200", "", "deeper\n"},
      {"no such file", {"-i", ex.url("/static/none.txt")}, "404", "", ""},
      {"the folder itself", {"-i", ex.url("/secret.txt")}, "404", "", ""},
      {"no route", {"-i", ex.url("/nothing")}, "404", "", ""},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.label);
    std::string out = curl(s.args);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + s.code) << out;
    EXPECT_EQ(allowed(out), s.methods) << out;
    if (!s.body.empty()) {
      EXPECT_EQ(e2e::body_of(out), s.body);
    }
  }

  // Ctrl-C: the signal wakes the loop, which stops and cleans up.
  ex.proc.signal(SIGINT);
  int status = ex.proc.wait_exit(20s);
  ASSERT_NE(status, -1) << "still running 20 s after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Bodies by length and by chunks, each side of the example's 1 MiB limit;
// every accepted one comes back byte for byte.
struct BodyCase {
  const char* label;
  size_t size;
  bool chunked;
  std::string code;
};
void post_bodies(const std::vector<BodyCase>& cases) {
  e2e::TempDir dir;
  Example ex(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    dir.write("body", body);
    std::vector<std::string> args = {"-o", dir.path() + "/got", "-w", "%{http_code}",
                                     "-H", "Content-Type: application/octet-stream",
                                     "--data-binary", "@" + dir.path() + "/body", ex.url("/echo")};
    if (c.chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(curl(args), c.code);
    if (c.code == "200") {
      EXPECT_TRUE(e2e::read_file(dir.path() + "/got") == body);
    }
  }
}

TEST(HandlersExample, BinaryBodyByLength) { post_bodies({{"binary, by length", 200000, false, "200"}}); }

// A chunked body arrives decoded; the example's 1 MiB limit holds for both
// framings.
TEST(HandlersExample, ChunkedBodiesAndTheLimit) {
  post_bodies({
      {"binary, chunked", 200000, true, "200"},
      {"1 MiB chunked", kMiB, true, "200"},
      {"a byte over, by length", kMiB + 1, false, "413"},
      {"a byte over, chunked", kMiB + 1, true, "413"},
  });
}

// One connection, many methods, with the standard library's client; and a
// 1 MiB random body echoed byte for byte.
TEST(HandlersExample, KeptSessionWithPythonHttpClient) {
  e2e::TempDir dir;
  Example ex(dir);
  int status = -1;
  std::string out = e2e::run({kPython, kSession, std::to_string(ex.port)}, &status, 60s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "GET /hello: 200 Content-Type=text/plain Content-Length=14 b'Hello, world!\\n'\n"
            "HEAD /hello: 200 Content-Type=text/plain Content-Length=14 b''\n"
            "GET /sum: 200 b'7\\n'\n"
            "PUT /items/blob: 201 b'created\\n'\n"
            "GET /items/blob: 200 application/x-test same=True\n"
            "POST /echo 1 MiB: 200 application/octet-stream len=1048576 same=True\n"
            "GET /stream: 200 chunked None same=True\n"
            "OPTIONS /items/blob: 200 Allow=DELETE,GET,HEAD,OPTIONS,PUT b''\n"
            "DELETE /items/blob: 200 b'deleted\\n'\n"
            "GET /items/blob: 404 b'no such item\\n'\n"
            "POST /items/blob: 405 Allow=DELETE,GET,HEAD,OPTIONS,PUT\n"
            "one connection for 10 requests: True\n");
}

// Requests sent in one write are answered in order, each with exactly its
// bytes; the last asks for the close and gets it.
TEST(HandlersExample, PipelinedRequestsByteForByte) {
  e2e::TempDir dir;
  Example ex(dir);
  const std::string requests =
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\n\r\n"
      "PUT /items/p%20q HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\napple\n"
      "GET /items/p%20q HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: 4\r\n\r\n\r\n\r\n"
      "GET /sum?a=40&b=2 HTTP/1.1\r\n\r\n"
      "OPTIONS /items/p%20q HTTP/1.1\r\n\r\n"
      "DELETE /items/p%20q HTTP/1.1\r\n\r\n"
      "GET /items/p%20q HTTP/1.1\r\n\r\n"
      "GET /sum?a=x HTTP/1.1\r\n\r\n"
      "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string want =
      text("200 OK", "Hello, world!\n") + head("200 OK", kTextType, 14) + text("201 Created", "created\n") +
      text("200 OK", "apple\n") + reply("200 OK", "Content-Type: a/b\r\n", "\r\n\r\n") + text("200 OK", "42\n") +
      reply("200 OK", "Allow: GET, HEAD, PUT, DELETE, OPTIONS\r\n", "") + text("200 OK", "deleted\n") +
      text("404 Not Found", "no such item\n") +
      text("400 Bad Request", "a and b must be whole numbers of at most 15 digits\n") +
      text("200 OK", "Hello, world!\n", true);
  e2e::Client client(ex.port);
  ASSERT_TRUE(client.send(requests));
  EXPECT_EQ(client.read_all(20s), want);
}

// /stream has no length: chunked to an HTTP/1.1 client, whose connection then
// carries the next request; to an HTTP/1.0 client the close ends it.
TEST(HandlersExample, StreamChunkedOrClosed) {
  e2e::TempDir dir;
  Example ex(dir);
  const int n = 100000;  // 1.2 MB: many fills and chunks
  {
    e2e::Client client(ex.port);
    ASSERT_TRUE(client.send("GET /stream?n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n"));
    std::string got = client.read_until("\r\n0\r\n\r\n", 20s);
    size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    std::string h = got.substr(0, body_at + 2);
    EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("Content-Length"), std::string::npos) << h;
    EXPECT_EQ(h.find("Connection: close"), std::string::npos) << h;
    std::string body;
    EXPECT_EQ(dechunk(got, body_at + 4, &body), got.size());
    EXPECT_TRUE(body == lines(n)) << body.size() << " bytes";
    // The same connection answers the next request.
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_until("Hello, world!\n", 10s), text("200 OK", "Hello, world!\n"));
  }
  {
    std::string got = e2e::exchange(ex.port, "GET /stream?n=" + std::to_string(n) + " HTTP/1.0\r\n\r\n", 20s);
    std::string h = got.substr(0, got.find("\r\n\r\n") + 4);
    EXPECT_EQ(h.find("Transfer-Encoding"), std::string::npos) << h;
    EXPECT_EQ(h.find("Content-Length"), std::string::npos) << h;
    EXPECT_TRUE(e2e::body_of(got) == lines(n)) << got.size() << " bytes";
  }
  // curl checks the chunks' framing itself.
  EXPECT_EQ(curl({ex.url("/stream?n=3")}), "line 1\nline 2\nline 3\n");
  EXPECT_EQ(curl({ex.url("/stream?n=0")}), "");
  EXPECT_EQ(curl({"-i", ex.url("/stream?n=-1")}), text("400 Bad Request", "n must be a number of at most 9 digits\n"));

  // A stream still going when Ctrl-C comes: the program ends cleanly (the
  // sanitizer build reports any leak of the stream's state).
  e2e::Client open(ex.port);
  ASSERT_TRUE(open.send("GET /stream?n=999999999 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(open.read_some(5s, 100).substr(0, 15), "HTTP/1.1 200 OK");
  ex.proc.signal(SIGINT);
  int status = ex.proc.wait_exit(20s);
  ASSERT_NE(status, -1) << "still running 20 s after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A taken port ends the program at once with a message that says so.
TEST(HandlersExample, TakenPortIsToldAndExitsWithOne) {
  e2e::TempDir dir;
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  e2e::Process p({E2E_EXAMPLE(HANDLERS), std::to_string(port), dir.path()}, dir.path());
  int status = p.wait_exit(20s);
  ASSERT_NE(status, -1) << "still running on a taken port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(p.err(), "handlers: port " + std::to_string(port) + " is taken by another program; choose another\n");
  close(taken);
}

}  // namespace
