// Coded answers end to end: the tornel command's files (coded as sent, and
// precompressed siblings) and an embedding program's answers and streams,
// read over sockets byte for byte, and decoded by curl and by Python's
// decoders as clients would.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

// Debian's Python, where python3-brotli puts its module (a python3 first
// on PATH may be another).
const char kPython[] = "/usr/bin/python3";
const std::string kDecoder = std::string(SOURCE_DIR) + "/tests/e2e/decode_coded.py";

// A JSON-like text of about `size` bytes that compresses as such texts do.
std::string json_text(size_t size) {
  std::string s = "[";
  for (unsigned i = 0; s.size() < size; ++i)
    s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item " + std::to_string(i * 7919 % 1000) + "\"}";
  return s + "]";
}

std::string head_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? response : response.substr(0, at + 4);
}

// The value of a header line of a head, or "" (with *found false).
std::string header(const std::string& head, const std::string& name, bool* found = nullptr) {
  size_t at = head.find("\r\n" + name + ": ");
  if (found) *found = at != std::string::npos;
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// The head with its Date value taken out: two answers a second apart
// compare equal otherwise.
std::string without_date(const std::string& head) {
  std::string h = head;
  size_t at = h.find("\r\nDate: ");
  if (at != std::string::npos) h.erase(at + 8, h.find("\r\n", at + 2) - (at + 8));
  return h;
}

std::string request(const std::string& method, const std::string& path, const std::string& lines = "",
                    bool keep = false) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + (keep ? "" : "Connection: close\r\n") +
         "\r\n";
}

// The body decoded by Python; *status: 0 ended, 3 whole so far, 1 refused.
std::string python_decoded(const std::string& coding, const std::string& body, bool chunked, int* status) {
  TempDir d;
  d.write("body", body);
  std::vector<std::string> argv = {kPython, kDecoder, coding, d.path() + "/body"};
  if (chunked) argv.push_back("--chunked");
  return run(argv, status);
}

class FileCoding : public ::testing::Test {
 protected:
  void SetUp() override {
    text = json_text(100 * 1024);
    dir.write("data.txt", text);
    dir.write("small.txt", text.substr(0, 1000));  // under compress_min_size's 1024
  }
  TempDir dir;
  std::string text;
};

TEST_F(FileCoding, HeadsByteForByteAndBodiesDecoded) {
  Server on(dir.path(), {"-z", "1"});
  Server off(dir.path(), {"-z", "0"});
  for (const char* coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    std::string r = e2e::exchange(on.port, request("GET", "/data.txt", "Accept-Encoding: " + std::string(coding) + "\r\n"));
    std::string head = head_of(r);
    std::string date = header(head, "Date"), modified = header(head, "Last-Modified");
    // No length: the connection's close ends the coded body.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " + date + "\r\nLast-Modified: " + modified +
                        "\r\nContent-Type: text/plain\r\nContent-Encoding: " + coding +
                        "\r\nVary: Accept-Encoding\r\n\r\n");
    int status = -1;
    std::string body = body_of(r);
    EXPECT_TRUE(python_decoded(coding, body, false, &status) == text);
    EXPECT_EQ(status, 0);
    EXPECT_LT(body.size(), text.size() / 3);
    // HEAD: the head the GET got.
    std::string h = e2e::exchange(on.port, request("HEAD", "/data.txt", "Accept-Encoding: " + std::string(coding) + "\r\n"));
    EXPECT_EQ(without_date(h), without_date(head));
  }
  // Every answer that could have been coded says that it varies; one that
  // could not (too small, a range of the file's bytes, the option off) is
  // what it always was.
  std::string plain = e2e::exchange(on.port, request("GET", "/data.txt"));
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(header(plain, "Content-Length"), std::to_string(text.size()));
  EXPECT_TRUE(body_of(plain) == text);
  struct Same {
    const char* label;
    std::string path, lines;
  } same[] = {
      {"too small", "/small.txt", "Accept-Encoding: gzip, br\r\n"},
      {"a range", "/data.txt", "Accept-Encoding: gzip, br\r\nRange: bytes=10-99\r\n"},
      {"a range past the end", "/data.txt", "Accept-Encoding: gzip\r\nRange: bytes=999999-\r\n"},
      {"identity asked for", "/data.txt", "Accept-Encoding: identity\r\n"},
  };
  for (const Same& s : same) {
    SCOPED_TRACE(s.label);
    std::string a = e2e::exchange(on.port, request("GET", s.path, s.lines));
    std::string b = e2e::exchange(off.port, request("GET", s.path, s.lines));
    if (std::string(s.label) == "identity asked for") {
      // Not coded, but still an answer that could have been.
      EXPECT_EQ(header(a, "Vary"), "Accept-Encoding");
      bool coded = true;
      header(a, "Content-Encoding", &coded);
      EXPECT_FALSE(coded);
      EXPECT_TRUE(body_of(a) == body_of(b));
      continue;
    }
    EXPECT_EQ(without_date(a), without_date(b));
  }
  // Off, the request's Accept-Encoding changes nothing.
  EXPECT_EQ(without_date(e2e::exchange(off.port, request("GET", "/data.txt", "Accept-Encoding: gzip, br\r\n"))),
            without_date(e2e::exchange(off.port, request("GET", "/data.txt"))));
}

TEST_F(FileCoding, KeptConnectionsGetChunksAndCurlDecodesThem) {
  Server on(dir.path(), {"-z", "1", "-k", "1"});
  // Two coded answers and a plain one on one connection: each ends at its
  // last chunk, so the next is read whole.
  Client c(on.port);
  ASSERT_TRUE(c.send(request("GET", "/data.txt", "Accept-Encoding: br\r\n", true) +
                     request("GET", "/data.txt", "Accept-Encoding: gzip\r\n", true) + request("GET", "/small.txt")));
  std::string all = c.read_all();
  std::vector<std::string> codings = {"br", "gzip"};
  size_t at = 0;
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    size_t head_end = all.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    std::string head = all.substr(at, head_end + 4 - at);
    EXPECT_EQ(header(head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header(head, "Content-Encoding"), coding);
    EXPECT_EQ(header(head, "Connection"), "keep-alive");
    size_t body_end = all.find("\r\n0\r\n\r\n", head_end);
    ASSERT_NE(body_end, std::string::npos);
    int status = -1;
    EXPECT_TRUE(python_decoded(coding, all.substr(head_end + 4, body_end + 7 - head_end - 4), true, &status) == text);
    EXPECT_EQ(status, 0);
    at = body_end + 7;
  }
  EXPECT_EQ(body_of(all.substr(at)), text.substr(0, 1000));

  std::string url = "http://127.0.0.1:" + std::to_string(on.port) + "/data.txt";
  for (const char* coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    int status = -1;
    std::string got = run({"/usr/bin/curl", "-sS", "--max-time", "20", "--compressed", "-H", std::string("Accept-Encoding: ") + coding, url}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(got == text);
  }
}

TEST_F(FileCoding, PrecompressedSiblingsWhenAsNewAsTheFile) {
  int status = -1;
  run({"/usr/bin/gzip", "-k", "-9", dir.path() + "/data.txt"}, &status);
  ASSERT_EQ(status, 0);
  std::string gz = read_file(dir.path() + "/data.txt.gz");
  ASSERT_FALSE(gz.empty());
  Server on(dir.path(), {"-z", "1"});
  auto get = [&](const std::string& accept) {
    return e2e::exchange(on.port, request("GET", "/data.txt", "Accept-Encoding: " + accept + "\r\n"));
  };
  std::string r = get("gzip, br");
  std::string head = head_of(r);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " + header(head, "Date") +
                      "\r\nLast-Modified: " + header(head, "Last-Modified") +
                      "\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
                      "Content-Length: " + std::to_string(gz.size()) + "\r\n\r\n");
  EXPECT_TRUE(body_of(r) == gz);  // the sibling's own bytes

  // A brotli sibling made now is seen at once, and preferred.
  std::string br_path = dir.path() + "/data.txt.br";
  run({kPython, "-c", "import brotli,sys; open(sys.argv[2],'wb').write(brotli.compress(open(sys.argv[1],'rb').read()))",
       dir.path() + "/data.txt", br_path}, &status);
  ASSERT_EQ(status, 0);
  std::string br = read_file(br_path);
  r = get("gzip, br");
  EXPECT_EQ(header(r, "Content-Encoding"), "br");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(br.size()));
  EXPECT_TRUE(body_of(r) == br);
  // Only what the client accepts.
  r = get("gzip");
  EXPECT_TRUE(body_of(r) == gz);
  // A sibling older than the file is left from another version of it.
  struct utimbuf old_times{1000000000, 1000000000};
  ASSERT_EQ(utime(br_path.c_str(), &old_times), 0);
  ASSERT_EQ(utime((dir.path() + "/data.txt.gz").c_str(), &old_times), 0);
  r = get("br");
  EXPECT_EQ(header(r, "Content-Encoding"), "br");
  bool has_length = true;
  header(r, "Content-Length", &has_length);
  EXPECT_FALSE(has_length);  // coded as sent
  EXPECT_TRUE(python_decoded("br", body_of(r), false, &status) == text);
}

class HandlerCoding : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    port = free_port();
    std::vector<std::string> argv = {CODED_SERVER_BIN, std::to_string(port)};
    for (size_t i = 0; i + 1 < options.size(); i += 2) {
      argv.push_back("-o");
      argv.push_back(options[i]);
      argv.push_back(options[i + 1]);
    }
    server = std::make_unique<Process>(argv, dir.path());
    ASSERT_TRUE(server->wait_listening(port)) << server->err();
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

TEST_F(HandlerCoding, FramedAndHandWrittenAnswers) {
  start({"compression", "1"});
  std::string plain = body_of(e2e::exchange(port, request("GET", "/json?n=2000")));
  ASSERT_GT(plain.size(), 40000u);  // a hand-written answer fits in 64 KiB
  for (const char* path : {"/json?n=2000", "/hand?n=2000"}) {
    for (const char* coding : {"gzip", "br"}) {
      SCOPED_TRACE(std::string(path) + " " + coding);
      std::string r = e2e::exchange(port, request("GET", path, "Accept-Encoding: " + std::string(coding) + "\r\n"));
      std::string head = head_of(r), body = body_of(r);
      EXPECT_EQ(header(head, "Content-Encoding"), coding);
      EXPECT_EQ(header(head, "Vary"), "Accept-Encoding");
      EXPECT_EQ(header(head, "Content-Length"), std::to_string(body.size()));
      int status = -1;
      EXPECT_TRUE(python_decoded(coding, body, false, &status) == plain);
      EXPECT_EQ(status, 0);
      // HEAD: the head the GET got (a hand-written answer's body, as ever,
      // goes too when connections are not kept).
      std::string h = e2e::exchange(port, request("HEAD", path, "Accept-Encoding: " + std::string(coding) + "\r\n"));
      EXPECT_EQ(head_of(h), head);
    }
  }
  // A framed answer's head, byte for byte.
  std::string r = e2e::exchange(port, request("GET", "/json?n=2000", "Accept-Encoding: gzip;q=0.5, br;q=0.4\r\n"));
  EXPECT_EQ(head_of(r), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                        "Vary: Accept-Encoding\r\nContent-Length: " + std::to_string(body_of(r).size()) +
                        "\r\nConnection: close\r\n\r\n");
  // Not a listed type, or too small: as written, no Vary.
  EXPECT_EQ(head_of(e2e::exchange(port, request("GET", "/png?n=5000", "Accept-Encoding: gzip\r\n"))),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
  std::string small = e2e::exchange(port, request("GET", "/json?n=3", "Accept-Encoding: gzip\r\n"));
  bool vary = true;
  header(small, "Vary", &vary);
  EXPECT_FALSE(vary);
}

TEST_F(HandlerCoding, EachEventOfAStreamArrivesDecodable) {
  start({"compression", "1", "keep_alive", "1"});
  for (const char* coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    Client events(port);
    ASSERT_TRUE(events.send(request("GET", "/events", "Accept-Encoding: " + std::string(coding) + "\r\n", true)));
    // The first event comes while the stream waits for the second.
    std::string got = events.read_until("\r\n\r\n");
    std::string head = head_of(got);
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: " + std::string(coding) +
                        "\r\nVary: Accept-Encoding\r\n"
                        "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
    int status = -1;
    std::string first;
    for (int i = 0; i < 100 && first != "data: 1\n\n"; ++i) {
      got += events.read_some(std::chrono::milliseconds(100));
      first = python_decoded(coding, got.substr(head.size()), true, &status);
    }
    EXPECT_EQ(first, "data: 1\n\n");
    EXPECT_EQ(status, 3);  // not ended: the stream is waiting
    e2e::exchange(port, request("GET", "/release"));
    got += events.read_until("\r\n0\r\n\r\n");
    EXPECT_EQ(python_decoded(coding, got.substr(head.size()), true, &status), "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.substr(got.size() - 5), "0\r\n\r\n");
    // HEAD: the GET's head, and the connection stays.
    ASSERT_TRUE(events.send(request("HEAD", "/events", "Accept-Encoding: " + std::string(coding) + "\r\n", true)));
    EXPECT_EQ(events.read_until("\r\n\r\n"), head);
  }
}

}  // namespace
