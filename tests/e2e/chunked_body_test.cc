// Request bodies in the chunked coding: decoded for a handler's form and a
// script's input as a body of Content-Length bytes would be, the limit of
// the max_request_body option counted in decoded bytes, and what a
// malformed or ambiguous body gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"
#include "tornel/auth/md5.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::Process;
using e2e::TempDir;

// Bytes of every value in an order that repeats only after a long while.
std::string binary_bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string md5_of(const std::string& bytes) {
  tornel::Md5Context ctx;
  tornel::md5_init(&ctx);
  tornel::md5_update(&ctx, bytes.data(), bytes.size());
  uint8_t digest[tornel::kMd5Size];
  tornel::md5_final(&ctx, digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The body in the chunked coding: chunks of the sizes given in turn, the
// second of every three with an extension, and a trailer field.
std::string chunked(const std::string& body, const std::vector<size_t>& sizes = {7, 1, 300}) {
  std::string out;
  char line[64];
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
    snprintf(line, sizeof line, i % 3 == 1 ? "%zX; name=\"v;1\"\r\n" : "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\nChecksum: none\r\n\r\n";
}

std::string chunked_post(const std::string& uri, const std::string& body, const std::string& extra = "") {
  return "POST " + uri + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n" + chunked(body);
}

// What embed_server's /form answers for the variables v and z.
std::string form_reply(const std::string& v, const std::string& z) {
  unsigned hash = 2166136261u;
  for (char ch : v) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
  char text[200];
  int n = snprintf(text, sizeof text, "v %zu %08x z %s", v.size(), hash, z.c_str());
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + text;
}

// Sends bytes in pieces of 1 to 1,500 bytes with a pause now and then, so
// that they arrive apart and cut the framing anywhere.
bool send_in_pieces(Client& c, const std::string& bytes) {
  int one = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  size_t off = 0;
  for (int i = 0; off < bytes.size(); ++i) {
    size_t n = std::min<size_t>(1 + (static_cast<size_t>(i) * 7919) % 1500, bytes.size() - off);
    if (!c.send(bytes.substr(off, n))) return false;
    off += n;
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

const char kPlainHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// A script that shows what it was told of its input, then the input.
const char kShowScript[] =
    "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "echo \"CONTENT_LENGTH=${CONTENT_LENGTH-unset} HTTP_TRANSFER_ENCODING=${HTTP_TRANSFER_ENCODING-unset}\"\ncat\n";
// A script that tells the length and the MD5 of its input.
const char kSumScript[] =
    "#!/usr/bin/python3\nimport hashlib, sys\n"
    "d = sys.stdin.buffer.read()\n"
    "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n%d %s' % (len(d), hashlib.md5(d).hexdigest()))\n";

// The servers keep connections: a refusal that must end one its client
// asked to keep says so. A head whose body's end is in doubt asked for
// nothing.
const std::string kMalformed = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n400 Malformed chunked body";
const std::string kInDoubt = "HTTP/1.1 400 Bad Request\r\n\r\n400 Both Transfer-Encoding and Content-Length";
const std::string kTooLarge = "HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n413 ";

// The tornel command with the two scripts, and embed_server with its /form
// handler, both keeping connections, each with its temp_folder in the
// test's folder and the options given.
class ChunkedBody : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, text] : {std::pair{"show.cgi", kShowScript}, std::pair{"sum.cgi", kSumScript}}) {
      dir_.write(name, text);
      fs::permissions(dir_.path() + "/" + name, fs::perms::owner_all);
    }
    dir_.mkdir("spool");
    spool_ = dir_.path() + "/spool";
  }
  std::unique_ptr<e2e::Server> script_server(const std::string& limit = "") {
    std::vector<std::string> args = {"-k", "1", "-T", spool_};
    if (!limit.empty()) args.insert(args.end(), {"-B", limit});
    return std::make_unique<e2e::Server>(dir_.path(), args);
  }
  struct FormServer {
    int port = e2e::free_port();
    std::unique_ptr<Process> proc;
  };
  std::unique_ptr<FormServer> form_server(const std::string& limit = "") {
    auto s = std::make_unique<FormServer>();
    std::vector<std::string> argv = {EMBED_SERVER_BIN, std::to_string(s->port), "-o", "keep_alive", "1",
                                     "-o", "temp_folder", spool_};
    if (!limit.empty()) argv.insert(argv.end(), {"-o", "max_request_body", limit});
    s->proc = std::make_unique<Process>(argv, dir_.path());
    if (!s->proc->wait_listening(s->port)) ADD_FAILURE() << "embed_server did not start: " << s->proc->err();
    return s;
  }
  TempDir dir_;
  std::string spool_;
};

// A handler reads a chunked form's variables, and the kept connection goes
// on with the requests sent behind it in the same go.
TEST_F(ChunkedBody, HandlersReadChunkedFormsOnKeptConnections) {
  auto forms = form_server();
  Client c(forms->port);
  ASSERT_TRUE(c.send(chunked_post("/form", "a=1&v=hello+w%6Frld&z=first") +
                     chunked_post("/form", "v=&z=second") +
                     "GET /form?v=q&z=third HTTP/1.1\r\n\r\n" + chunked_post("/form", "", "Connection: close\r\n")));
  EXPECT_EQ(c.read_all(10s), form_reply("hello world", "first") + form_reply("", "second") +
                                 form_reply("q", "third") +
                                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\nv - z -");

  // The same in pieces that arrive apart.
  Client pieces(forms->port);
  ASSERT_TRUE(send_in_pieces(pieces, chunked_post("/form", "v=" + std::string(3000, 'x') + "&z=pieces") +
                                         "GET /form?z=after HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(pieces.read_all(10s),
            form_reply(std::string(3000, 'x'), "pieces") +
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\nv - z after");
}

// A script is told a chunked body's decoded length as CONTENT_LENGTH, as
// for a body of that Content-Length, and reads the decoded bytes.
TEST_F(ChunkedBody, ScriptsGetTheLengthAndTheDecodedInput) {
  auto scripts = script_server();
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  } cases[] = {
      {"a body", chunked_post("/show.cgi", "hello, world"),
       "CONTENT_LENGTH=12 HTTP_TRANSFER_ENCODING=unset\nhello, world"},
      {"an empty body: no length, as for Content-Length: 0", chunked_post("/show.cgi", ""),
       "CONTENT_LENGTH=unset HTTP_TRANSFER_ENCODING=unset\n"},
      {"what follows the body is not the script's",
       chunked_post("/show.cgi", "abc") + "GET /show.cgi HTTP/1.1\r\n\r\n",
       "CONTENT_LENGTH=3 HTTP_TRANSFER_ENCODING=unset\nabc"},
      // A GET's body is read by nobody, chunked or not: the script runs
      // without it, and the connection ends.
      {"a GET with a chunked body", "GET /show.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "CONTENT_LENGTH=unset HTTP_TRANSFER_ENCODING=chunked\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(e2e::exchange(scripts->port, k.request), kPlainHead + k.want);
  }

  // After 100 Continue, in pieces.
  Client c(scripts->port);
  ASSERT_TRUE(c.send("POST /show.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_in_pieces(c, chunked(std::string(5000, 'y'), {1000, 1, 2})));
  EXPECT_EQ(c.read_all(10s), kPlainHead + std::string("CONTENT_LENGTH=5000 HTTP_TRANSFER_ENCODING=unset\n") +
                                 std::string(5000, 'y'));
}

// Bodies past 64 KiB wait in a file: chunks of every size, a chunk larger
// than the server's buffer included, arrive whole.
TEST_F(ChunkedBody, LargeBodiesArriveWhole) {
  auto scripts = script_server();
  auto forms = form_server();
  const std::string binary = binary_bytes(3u << 20);
  const std::string value(200000, 'v');
  struct Case {
    const char* label;
    int port;
    std::string request;
    bool pieces;
    std::string want;
  } cases[] = {
      {"script, one chunk larger than a buffer", scripts->port,
       "POST /sum.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(binary, {100000, 3, 65536, 70001}),
       false, kPlainHead + std::to_string(binary.size()) + " " + md5_of(binary)},
      {"script, small chunks in pieces", scripts->port,
       "POST /sum.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(binary.substr(0, 70000), {1, 999}),
       true, kPlainHead + std::string("70000 ") + md5_of(binary.substr(0, 70000))},
      {"handler, a form", forms->port, chunked_post("/form", "v=" + value + "&z=large"), false,
       form_reply(value, "large")},
      {"handler, a form in pieces", forms->port, chunked_post("/form", "v=" + value + "&z=large"), true,
       form_reply(value, "large")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Client c(k.port);
    ASSERT_TRUE(k.pieces ? send_in_pieces(c, k.request) : c.send(k.request));
    EXPECT_EQ(c.read_until(k.want, 60s), k.want);
  }
  EXPECT_TRUE(fs::is_empty(spool_));  // the files never had a name
}

// A body that is not the chunked coding gets 400 and the connection ends,
// whatever was sent behind it; so does one whose length two readers could
// see differently, and a coding the server does not decode gets 411.
TEST_F(ChunkedBody, MalformedOrAmbiguousBodiesEndTheConnection) {
  auto scripts = script_server();
  auto forms = form_server();
  const std::string next = "GET /form?z=next HTTP/1.1\r\n\r\n";
  struct Case {
    const char* label;
    std::string head_lines, body;
    std::string want;
  } cases[] = {
      {"data longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n", kMalformed},
      {"a size that is not hex", "Transfer-Encoding: chunked\r\n", "x\r\nabc\r\n0\r\n\r\n", kMalformed},
      {"a bare LF", "Transfer-Encoding: chunked\r\n", "3\nabc\r\n0\r\n\r\n", kMalformed},
      {"a bare LF ending the body", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\n", kMalformed},
      {"a trailer field continued", "Transfer-Encoding: chunked\r\n", "0\r\nA: b\r\n c\r\n\r\n", kMalformed},
      {"with a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n",
       kInDoubt},
      {"with a Content-Length the parser does not read", "Content-Length:3\r\nTransfer-Encoding: chunked\r\n",
       "3\r\nabc\r\n0\r\n\r\n", kInDoubt},
      {"another coding", "Transfer-Encoding: gzip\r\n", "abc", "HTTP/1.1 411 Length Required\r\n\r\n411 Length Required"},
  };
  for (const auto& k : cases) {
    for (auto [port, uri] : {std::pair{forms->port, "/form"}, std::pair{scripts->port, "/show.cgi"}}) {
      SCOPED_TRACE(std::string(k.label) + ", " + uri);
      Client c(port);
      ASSERT_TRUE(c.send(std::string("POST ") + uri + " HTTP/1.1\r\n" + k.head_lines + "\r\n" + k.body + next));
      // A client that has sent all is answered all it is owed: here the
      // refusal, and nothing for the request behind it.
      c.shutdown_write();
      EXPECT_EQ(c.read_all(10s), k.want);
    }
  }
}

// The max_request_body option bounds bodies of either framing: a body of
// the limit is taken, one byte more gets 413; a chunk that announces more
// than the limit leaves is refused before its data come.
TEST_F(ChunkedBody, TheLimitCountsDecodedBytes) {
  auto scripts = script_server("1000");
  auto forms = form_server("1000");
  const std::string thousand = "v=" + std::string(994, 'x') + "&z=k";  // 1,000 bytes
  auto length_post = [](const std::string& uri, const std::string& body) {
    return "POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string sum_1000 = kPlainHead + std::string("1000 ") + md5_of(thousand);
  const std::string form_1000 = form_reply(std::string(994, 'x'), "k");
  struct Case {
    const char* label;
    std::string request;
    std::string want_script, want_form;
  } cases[] = {
      {"Content-Length at the limit", length_post("@", thousand), sum_1000, form_1000},
      {"Content-Length over the limit", length_post("@", thousand + "1"), kTooLarge, kTooLarge},
      {"chunked at the limit", chunked_post("@", thousand), sum_1000, form_1000},
      {"chunked over the limit", chunked_post("@", thousand + "1"), kTooLarge, kTooLarge},
      {"chunked, one chunk over the limit, its data never sent",
       "POST @ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", kTooLarge, kTooLarge},
  };
  for (const auto& k : cases) {
    for (auto [port, uri, want] : {std::tuple{forms->port, "/form", k.want_form},
                                   std::tuple{scripts->port, "/sum.cgi", k.want_script}}) {
      SCOPED_TRACE(std::string(k.label) + ", " + uri);
      std::string request = k.request;
      request.replace(request.find('@'), 1, uri);
      Client c(port);
      ASSERT_TRUE(c.send(request));
      EXPECT_EQ(c.read_until(want), want);
      // A refused body ends the connection, once the client has said all
      // it will (else after a short linger); a taken one leaves it kept
      // (the handler's) or ends with the script's output.
      if (want == kTooLarge) {
        c.shutdown_write();
        EXPECT_EQ(c.read_all(10s), "");
      }
    }
  }
}

// curl sends a file as a chunked body when told to.
TEST_F(ChunkedBody, CurlSendsChunkedBodies) {
  auto scripts = script_server();
  auto forms = form_server();
  const std::string binary = binary_bytes(300000);
  const std::string value(150000, 'c');
  dir_.write("binary.bin", binary);
  dir_.write("form.txt", "v=" + value + "&z=curl");
  auto curl = [](const std::string& file, int port, const std::string& path) {
    int status = -1;
    std::string got = e2e::run({"/usr/bin/curl", "-sS", "-i", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
                                "-H", "Expect:", "--data-binary", "@" + file,
                                "http://127.0.0.1:" + std::to_string(port) + path},
                               &status);
    EXPECT_EQ(status, 0);
    return got;
  };
  EXPECT_EQ(curl(dir_.path() + "/binary.bin", scripts->port, "/sum.cgi"),
            kPlainHead + std::string("300000 ") + md5_of(binary));
  EXPECT_EQ(curl(dir_.path() + "/form.txt", forms->port, "/form"), form_reply(value, "curl"));
}

}  // namespace
