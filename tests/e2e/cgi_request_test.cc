// What a request may and may not do to a CGI script: its body is the
// script's whole input and ends there; its own headers never steer the
// script's reply or reach the script where they must not.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::Server;
using e2e::TempDir;

void script(const TempDir& dir, const std::string& rel, const std::string& text) {
  dir.write(rel, text);
  fs::permissions(fs::path(dir.path()) / rel, fs::perms::owner_all);
}

const char kPlainHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// curl's reply (head and body, -i) and exit status. The time limit is far
// below the server's 30 s life of a connection, so a reply that waits for
// that life to run out shows as a failure of curl.
std::string curl(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run(argv, status);
}

std::string url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

TEST(CgiRequest, InputEndsAfterTheBody) {
  TempDir dir;
  script(dir, "cgi/count.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' \\n'\n");
  script(dir, "cgi/cat.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n");
  Server server(dir.path());

  // The repro: a script that reads its input to the end.
  int status = -1;
  EXPECT_EQ(curl({"-d", "hello", url(server.port, "/cgi/count.cgi")}, &status), kPlainHead + std::string("5"));
  EXPECT_EQ(status, 0);

  // Bytes after the announced body are never the script's, and the client
  // need not close for the script's input to end.
  {
    Client client(server.port);
    ASSERT_TRUE(client.send("POST /cgi/cat.cgi HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello, and more"));
    EXPECT_EQ(client.read_all(10s), kPlainHead + std::string("hello"));
  }
  // Without a body the input is empty at once, for any method.
  struct Case {
    const char* label;
    std::string request;
  } cases[] = {
      {"GET", "GET /cgi/cat.cgi HTTP/1.1\r\n\r\n"},
      {"GET with bytes after its head", "GET /cgi/cat.cgi HTTP/1.1\r\n\r\nnot a body"},
      {"POST without Content-Length", "POST /cgi/cat.cgi HTTP/1.1\r\n\r\nnot a body"},
      {"POST with Content-Length 0", "POST /cgi/cat.cgi HTTP/1.1\r\nContent-Length: 0\r\n\r\nnot a body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.read_all(10s), kPlainHead);
  }
}

TEST(CgiRequest, RequestHeadersDoNotSteerTheReply) {
  TempDir dir;
  script(dir, "cgi/ok.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok'\n");
  script(dir, "cgi/moved.cgi", "#!/bin/sh\nprintf 'Location: /there\\r\\n\\r\\n'\n");
  Server server(dir.path());
  const std::string ok = kPlainHead + std::string("ok");

  int status = -1;
  for (const char* header : {"Status: 404", "Location: x"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(curl({"-H", header, url(server.port, "/cgi/ok.cgi")}, &status), ok);
    EXPECT_EQ(status, 0);
  }
  // Both at once, by hand; and a script's own Location still gives 302 with
  // its own value, not the client's.
  EXPECT_EQ(e2e::exchange(server.port, "GET /cgi/ok.cgi HTTP/1.1\r\nLocation: x\r\nStatus: 500\r\n\r\n"), ok);
  EXPECT_EQ(e2e::exchange(server.port, "GET /cgi/moved.cgi HTTP/1.1\r\nLocation: x\r\nStatus: 404\r\n\r\n"),
            "HTTP/1.1 302 OK\r\nLocation: /there\r\n\r\n");
}

TEST(CgiRequest, ProxyHeaderNeverReachesTheScript) {
  TempDir dir;
  script(dir, "cgi/env.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv | grep '^HTTP_' | sort\n");
  Server server(dir.path());
  int status = -1;
  EXPECT_EQ(curl({"-H", "Proxy: http://127.0.0.1:1/", "-H", "User-Agent: u", url(server.port, "/cgi/env.cgi")},
                 &status),
            kPlainHead + std::string("HTTP_ACCEPT=*/*\nHTTP_HOST=127.0.0.1:") + std::to_string(server.port) +
                "\nHTTP_USER_AGENT=u\n");
  EXPECT_EQ(status, 0);
}

TEST(CgiRequest, WrongStatusAndTransferCodingRefused) {
  TempDir dir;
  script(dir, "cgi/huge.cgi", "#!/bin/sh\nprintf 'Status: 99999999999\\r\\nContent-Type: text/plain\\r\\n\\r\\nx'\n");
  script(dir, "cgi/low.cgi", "#!/bin/sh\nprintf 'Status: 99\\r\\n\\r\\n'\n");
  // Shows whatever reached it: nothing may, for a refused request.
  script(dir, "cgi/cat.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n");
  Server server(dir.path());

  const std::string invalid = "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers";
  const std::string length_required = "HTTP/1.1 411 Length Required\r\n\r\n411 Length Required";
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  } cases[] = {
      {"Status: 99999999999", "GET /cgi/huge.cgi HTTP/1.1\r\n\r\n", invalid},
      {"Status: 99", "GET /cgi/low.cgi HTTP/1.1\r\n\r\n", invalid},
      // Only chunked, alone, is decoded (chunked_body_test.cc): any other
      // coding leaves the body's length unknown.
      {"any coding, any case, with a Content-Length too",
       "POST /cgi/cat.cgi HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding:gzip\r\n\r\nhello", length_required},
      {"another coding before chunked",
       "POST /cgi/cat.cgi HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       length_required},
      {"chunked from an HTTP/1.0 client",
       "POST /cgi/cat.cgi HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", length_required},
      {"a GET with a coding", "GET /cgi/cat.cgi HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       length_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(e2e::exchange(server.port, c.request), c.want);
  }
}

// A reply made before the request body was read must reach the client,
// not be lost to the reset that closing on unread bytes causes.
TEST(CgiRequest, ErrorReplyToALargeBodyArrives) {
  TempDir dir;
  dir.write("file.txt", "a file");
  std::string big(4 << 20, 'b');
  dir.write("big.bin", big);
  Server server(dir.path());
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n405 Method Not Allowed";

  // curl sends at once (no Expect), so the reply comes while its body is
  // still on the way. Several rounds: a reset does not hit every time.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int status = -1;
    std::string got = curl({"-H", "Expect:", "--data-binary", "@" + dir.path() + "/big.bin",
                            url(server.port, "/file.txt")}, &status);
    EXPECT_EQ(got, not_allowed);
    EXPECT_EQ(status, 0);
  }

  // A client that goes on sending for a while and only then reads.
  Client client(server.port);
  ASSERT_TRUE(client.send("POST /file.txt HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + big.substr(0, 100000)));
  std::this_thread::sleep_for(300ms);
  client.send(big.substr(0, 100000));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.read_all(10s), not_allowed);
}

TEST(CgiRequest, ContinueOnlyForABodyThatWillBeRead) {
  TempDir dir;
  script(dir, "cgi/count.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' \\n'\n");
  dir.write("file.txt", "a file");
  Server server(dir.path());
  const std::string counted = kPlainHead + std::string("5");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";

  // curl shows the interim reply with -i; without it, it sends its body
  // after a second of waiting and shows none.
  int status = -1;
  EXPECT_EQ(curl({"-H", "Expect: 100-continue", "-d", "hello", url(server.port, "/cgi/count.cgi")}, &status),
            interim + counted);
  EXPECT_EQ(status, 0);

  // By hand: the interim reply comes before any of the body has been sent.
  {
    Client client(server.port);
    ASSERT_TRUE(client.send("POST /cgi/count.cgi HTTP/1.1\r\nContent-Length: 5\r\nexpect:  100-Continue\r\n\r\n"));
    EXPECT_EQ(client.read_until(interim, 5s), interim);
    ASSERT_TRUE(client.send("hello"));
    EXPECT_EQ(client.read_all(), counted);
  }
  // Not to an HTTP/1.0 client, and not for a body that came with the head.
  for (std::string request : {"POST /cgi/count.cgi HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
                              "POST /cgi/count.cgi HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello"}) {
    SCOPED_TRACE(request);
    Client client(server.port);
    ASSERT_TRUE(client.send(request));
    if (request.back() == '\n') {
      EXPECT_EQ(client.read_some(300ms), "");
      ASSERT_TRUE(client.send("hello"));
    }
    EXPECT_EQ(client.read_all(), counted);
  }
  // An error reply that leaves the body unread comes alone.
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  } refused[] = {
      {"a file takes no body", "POST /file.txt HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n405 Method Not Allowed"},
      {"too large", "POST /cgi/count.cgi HTTP/1.1\r\nContent-Length: 16777217\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Too Large\r\n\r\n413 "},
      {"no such script", "POST /cgi/none.cgi HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(e2e::exchange(server.port, c.request), c.want);
  }
}

}  // namespace
