// The comparison program (examples/compare.cc, on the C++ face) end to end:
// each route with curl, byte for byte where the bytes are the program's;
// bodies each side of its 1 MiB limit, by length and chunked; a kept
// session with Python's http.client; pipelined requests; a taken port; and
// its end on SIGINT and SIGTERM with clients connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Runs the built example binary as a child process and checks what clients see on its loopback
// port. The tests first fill a temporary folder, then start the program on its "files" subfolder,
// so that secret.txt lies one level above what is served. Requests go through curl, a Python
// script or a raw socket client, depending on whether a test needs a real client, a reused
// connection or exact control of the bytes sent. Expected answers are built by text(), letters()
// and kStreamHead, which must stay in step with the program's own wording and framing.
const char kCurl[] = "/usr/bin/curl";
const char kPython[] = "/usr/bin/python3";
constexpr size_t kMiB = 1 << 20;

// A running server and its port. Each test declares it after its TempDir, so it is destroyed
// first, before the folder it serves.
struct Compare {
  explicit Compare(const e2e::TempDir& dir)
      : port(e2e::free_port()), proc({COMPARE_EXAMPLE_BIN, std::to_string(port), dir.path() + "/files"}, dir.path()) {
    // Requests sent before the port listens would be refused, so construction ends only once it
    // does. Throwing here fails the test with the program's own error output.
    if (!proc.wait_listening(port)) throw std::runtime_error("compare did not start: " + proc.err());
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  // Must stay declared before proc: members are initialised in declaration order, and proc's
  // arguments read port.
  int port;
  e2e::Process proc;
};

void fill_folder(const e2e::TempDir& dir) {
  dir.write("files/a.txt", "static text\n");
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once and leave an empty file.
  dir.write("files/sub/b.bin", std::string("\0\x01\xff", 3));
  dir.write("secret.txt", "beside the folder: never served\n");
}

// Returns what curl printed and drops its exit status, so a failed transfer shows up as output
// that differs from the expected text. The time limit keeps a stalled answer from hanging the
// test.
std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {kCurl, "-s", "--max-time", "20"});
  return e2e::run(args);
}

// The body /stream?n=N is expected to send: the alphabet repeated, so letters(28) is a to z
// followed by "ab".
std::string letters(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The head of /stream: no length, so chunked to a client that keeps its
// connection.
const char kStreamHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";

// The program's own answers, as the server frames them to a client that
// keeps its connection (curl does).
std::string text(const std::string& status, const std::string& body) {
  // The length is counted from the body, newline included: "Hello, world!\n" gives 14.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(CompareExample, EveryRouteWithCurl) {
  e2e::TempDir dir;
  fill_folder(dir);
  Compare c(dir);
  const std::string bad_sum = "a and b must be whole numbers\n", bad_n = "n must be a number\n";
  // Arguments and the exact output wanted. With -i the head is compared too; without it, the body
  // alone. The sum cases sit on both sides of the digit limit: two 18-digit numbers add up to
  // 1999999999999999998, which fits in 64 signed bits, while a 19-digit one is refused. The empty
  // stream uses --raw, as curl would otherwise decode the chunks and hide the closing "0\r\n\r\n".
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"hello", {"-i", c.url("/hello")}, text("200 OK", "Hello, world!\n")},
      {"HEAD: the head alone", {"-I", c.url("/hello")},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"},
      {"sum", {"-i", c.url("/sum?a=3&b=4")}, text("200 OK", "7\n")},
      {"sum, negative", {"-i", c.url("/sum?a=-30&b=4")}, text("200 OK", "-26\n")},
      {"sum, 18 digits each", {"-i", c.url("/sum?a=999999999999999999&b=999999999999999999")},
       text("200 OK", "1999999999999999998\n")},
      {"sum, b missing", {"-i", c.url("/sum?a=3")}, text("400 Bad Request", bad_sum)},
      {"sum, not a number", {"-i", c.url("/sum?a=3&b=4x")}, text("400 Bad Request", bad_sum)},
      {"sum, empty", {"-i", c.url("/sum?a=&b=1")}, text("400 Bad Request", bad_sum)},
      {"sum, too long", {"-i", c.url("/sum?a=1234567890123456789&b=1")}, text("400 Bad Request", bad_sum)},
      {"stream", {c.url("/stream?n=30")}, letters(30)},
      {"stream of nothing", {"-i", "--raw", c.url("/stream?n=0")}, std::string(kStreamHead) + "0\r\n\r\n"},
      {"stream, HEAD", {"-I", c.url("/stream?n=123456")}, kStreamHead},
      {"stream, not a number", {"-i", c.url("/stream?n=ten")}, text("400 Bad Request", bad_n)},
      {"stream, negative", {"-i", c.url("/stream?n=-1")}, text("400 Bad Request", bad_n)},
      {"echo", {"-H", "Content-Type: text/x-note", "--data-binary", "a\r\n\r\nb", c.url("/echo")}, "a\r\n\r\nb"},
      {"a file", {c.url("/static/a.txt")}, "static text\n"},
      {"a file deeper", {c.url("/static/sub/b.bin")}, std::string("\0\x01\xff", 3)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(curl(k.args), k.want);
  }
  // Nothing else of the disk: the status alone.
  struct Refused {
    const char* label;
    std::vector<std::string> args;
    std::string code;
  } refused[] = {
      {"beside the folder", {c.url("/secret.txt")}, "404"},
      {"up out of the folder", {"--path-as-is", c.url("/static/../secret.txt")}, "404"},
      {"up, encoded", {"--path-as-is", c.url("/static/%2e%2e/secret.txt")}, "404"},
      {"no such file", {c.url("/static/none.txt")}, "404"},
      {"no route", {c.url("/nothing")}, "404"},
      {"GET of the POST route", {c.url("/echo")}, "405"},
      {"POST of a GET route", {"--data", "x", c.url("/hello")}, "405"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.label);
    // The body is discarded and -w prints the status, so curl's whole output is the three digits
    // compared below.
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(curl(args), r.code);
  }
}

// Bodies of any bytes, by length and chunked, each side of 1 MiB.
TEST(CompareExample, EchoBodiesAndTheLimit) {
  e2e::TempDir dir;
  fill_folder(dir);
  Compare c(dir);
  struct Case {
    const char* label;
    // Body bytes before any chunk framing, so the same limit applies to both ways of sending:
    // 1048576 passes and 1048577 gets 413.
    size_t size;
    bool chunked;
    std::string code;
  } cases[] = {
      {"binary, by length", 300000, false, "200"},
      {"1 MiB chunked", kMiB, true, "200"},
      {"1 MiB by length", kMiB, false, "200"},
      {"a byte over, by length", kMiB + 1, false, "413"},
      {"a byte over, chunked", kMiB + 1, true, "413"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::string body(k.size, '\0');
    // Stepping by 13 visits every byte value in 256 steps, NUL and line ends included. Adding i /
    // 509 shifts the pattern as it goes, so a lost or swapped block shows: at i = 509 the byte is
    // 218, not 217.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    // Sent from a file because a command-line argument cannot hold NUL bytes.
    dir.write("body", body);
    std::vector<std::string> args = {"-o", dir.path() + "/got", "-w", "%{http_code}", "--data-binary",
                                     "@" + dir.path() + "/body", c.url("/echo")};
    // With this header curl declares no length in advance, so an oversized body is found only by
    // counting what arrives.
    if (k.chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(curl(args), k.code);
    if (k.code == "200") {
      // Compared as a plain truth value so that a failure does not print up to 1 MiB of binary
      // data.
      EXPECT_TRUE(e2e::read_file(dir.path() + "/got") == body);
    }
  }
}

// One connection for a request of every route, with the standard library's
// client; and requests pipelined in one write, answered in order.
TEST(CompareExample, KeptAndPipelinedConnections) {
  e2e::TempDir dir;
  fill_folder(dir);
  Compare c(dir);
  // Starts at a value that cannot pass for success.
  int status = -1;
  std::string out = e2e::run({kPython, std::string(SOURCE_DIR) + "/tests/e2e/compare_session.py", std::to_string(c.port)},
                             &status, 60s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "GET /hello: 200 b'Hello, world!\\n'\n"
            "GET /sum?a=40&b=2: 200 b'42\\n'\n"
            "GET /sum?a=40: 400 b'a and b must be whole numbers\\n'\n"
            "GET /static/a.txt: 200 b'static text\\n'\n"
            "GET /stream?n=5: 200 b'abcde'\n"
            "POST /echo chunked: 200 application/x-blob same=True\n"
            "GET /stream?n=3000000: 200 chunked same=True\n"
            "HEAD /stream?n=100000: 200 chunked b''\n"
            "one connection: True\n");

  e2e::Client client(c.port);
  // Only the last request asks to close, which is what lets read_all come to an end. The echo body
  // arrives as chunks of 3 and 2 bytes and is expected back as one body of length 5.
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\nGET /stream?n=28 HTTP/1.1\r\n\r\n"
                          "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                          "HEAD /hello HTTP/1.1\r\n\r\nGET /sum?a=1&b=2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  // One string for all five answers, so order and boundaries are checked together. The chunk size
  // 1c is 28 in hexadecimal, and the HEAD answer states length 14 but is followed directly by the
  // next head.
  EXPECT_EQ(client.read_all(20s),
            text("200 OK", "Hello, world!\n") +
                kStreamHead + "1c\r\n" + letters(28) + "\r\n0\r\n\r\n" +
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nabcde" +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n" +
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n3\n");
}

TEST(CompareExample, ATakenPortIsToldAndExitsWithOne) {
  e2e::TempDir dir;
  fill_folder(dir);
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname below reads back
  // which.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  e2e::Process p({COMPARE_EXAMPLE_BIN, port, dir.path() + "/files"}, dir.path());
  int status = p.wait_exit(20s);
  // Has to stop the test here: -1 means no exit yet and is not a wait status the macros below
  // could decode.
  ASSERT_NE(status, -1) << "still running on a taken port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(p.err(), "compare: tornel_server_listen(127.0.0.1, " + port + "): bind: Address already in use\n");
  // Held open until the program has exited, so the port stays taken throughout its attempt to
  // bind.
  close(taken);
}

// SIGINT and SIGTERM end it with 0 while a kept connection waits and a long
// stream is under way. The time to the exit is printed, not held to a
// bound: a loaded machine may take longer.
TEST(CompareExample, SignalsEndItWithZero) {
  // Each signal gets a fresh folder and server, since the one before has ended.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    e2e::TempDir dir;
    fill_folder(dir);
    Compare c(dir);
    e2e::Client kept(c.port), streaming(c.port);
    ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\n\r\n"));
    // Reading through the end of the body leaves this connection idle but open when the signal
    // comes.
    EXPECT_NE(kept.read_until("Hello, world!\n", 10s).find("200 OK"), std::string::npos);
    // A hundred billion bytes cannot finish within the test, so the stream is surely unfinished at
    // the signal. Reading its first bytes proves that it has begun.
    ASSERT_TRUE(streaming.send("GET /stream?n=100000000000 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(streaming.read_some(10s, 100).substr(0, 15), "HTTP/1.1 200 OK");
    // Taken before the signal is sent, so the printed time covers its delivery as well.
    auto sent = std::chrono::steady_clock::now();
    c.proc.signal(sig);
    int status = c.proc.wait_exit(20s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_NE(status, -1) << "still running 20 s after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    printf("compare: exit %d ms after signal %d\n", static_cast<int>(took.count()), sig);
    // The idle client must also see its connection end, not just the process.
    EXPECT_TRUE(kept.closed_within(10s));
  }
}

}  // namespace
