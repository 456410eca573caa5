// Answers larger than the sockets hold, to a client that reads a few KiB at
// a time with pauses through a small receive buffer: the server's sends
// block again and again, and each time it must go on once the client has
// taken bytes, until the whole body has come, byte for byte. Streams (with a
// length, in chunks, to the close) and files, plain and over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const char kPython[] = "/usr/bin/python3";
const std::string kReader = std::string(SOURCE_DIR) + "/tests/e2e/slow_reader.py";

// The server's send buffer grows to 4 MiB on loopback (tcp_wmem): a body
// twice that size makes its sends wait for the reader many times over.
constexpr size_t kBody = 8u << 20;

struct Program {
  Program(const std::vector<std::string>& argv, const e2e::TempDir& dir, int port_) : port(port_), proc(argv, dir.path()) {
    if (!proc.wait_listening(port)) throw std::runtime_error(argv[0] + " did not start: " + proc.err());
  }
  int port;
  e2e::Process proc;
};

// What the slow reader made of the answer: "status=200 bytes=N" and the
// body as its head framed it (decoded, with gzip), or its "error" line.
struct Read {
  std::string status, body;
};
Read slow_read(int port, const std::string& target, const std::string& version,
               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {kPython, kReader, std::to_string(port), target, version};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out = e2e::run(argv, nullptr, std::chrono::seconds(90));
  size_t eol = out.find('\n');
  if (eol == std::string::npos) return {out, ""};
  return {out.substr(0, eol), out.substr(eol + 1)};
}

// A body that gzip cannot shrink much and in which a lost or repeated
// piece shows.
std::string varied_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

void expect_whole(const Read& r, const std::string& want, const std::string& what) {
  EXPECT_EQ(r.status, "status=200 bytes=" + std::to_string(want.size())) << what;
  // Not EXPECT_EQ: a failure would print megabytes.
  EXPECT_TRUE(r.body == want) << what << ": " << r.body.size() << " bytes, first difference at "
                              << std::mismatch(want.begin(), want.end(), r.body.begin(), r.body.end()).first -
                                     want.begin();
}

// The handlers example's lines, chunked to HTTP/1.1 and ended by the close
// for HTTP/1.0.
TEST(SlowReader, HandlersExampleStreamArrivesWhole) {
  e2e::TempDir dir;
  int port = e2e::free_port();
  Program handlers({HANDLERS_EXAMPLE_BIN, std::to_string(port), dir.path()}, dir, port);
  std::string lines;
  unsigned long n = 0;
  while (lines.size() < kBody) lines += "line " + std::to_string(++n) + "\n";
  const std::string target = "/stream?n=" + std::to_string(n);
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) expect_whole(slow_read(port, target, version), lines, version);
}

// A program's stream with a length, and one in chunks (its head tells no
// length and the connection stays), plain and over TLS.
TEST(SlowReader, ProgramStreamsArriveWhole) {
  e2e::TempDir dir;
  const std::string pem = e2e::self_signed_certificate(dir);
  ASSERT_FALSE(pem.empty()) << "openssl could not make a certificate";
  const std::string ca = dir.path() + "/cert.pem";
  int plain_port = e2e::free_port(), tls_port = e2e::free_port();
  Program plain({EMBED_SERVER_BIN, std::to_string(plain_port), "-o", "keep_alive", "1"}, dir, plain_port);
  Program tls({EMBED_SERVER_BIN, std::to_string(tls_port), "-o", "keep_alive", "1", "-o", "ssl_certificate", pem},
              dir, tls_port);
  const std::string n = std::to_string(kBody), xs(kBody, 'x');
  const std::vector<std::string> over_tls = {"--tls", ca};
  struct Case {
    const char* name;
    int port;
    std::string target;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"with a length", plain.port, "/stream?n=" + n, {}},
      {"in chunks", plain.port, "/stream?unframed=1&n=" + n, {}},
      {"with a length, TLS", tls.port, "/stream?n=" + n, over_tls},
      {"in chunks, TLS", tls.port, "/stream?unframed=1&n=" + n, over_tls},
  };
  for (const Case& c : cases) expect_whole(slow_read(c.port, c.target, "HTTP/1.1", c.extra), xs, c.name);
}

// A file sent from its descriptor, read into the buffer (TLS), and coded,
// plain and over TLS.
TEST(SlowReader, FilesArriveWhole) {
  e2e::TempDir dir;
  const std::string pem = e2e::self_signed_certificate(dir);
  ASSERT_FALSE(pem.empty()) << "openssl could not make a certificate";
  const std::string ca = dir.path() + "/cert.pem";
  const std::string file = varied_bytes(kBody);
  dir.write("big.bin", file);
  e2e::Server plain(dir.path(), {"-z", "1"});
  e2e::Server tls(dir.path(), {"-s", pem, "-z", "1"});
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"from its descriptor", plain.port, {}},
      {"coded", plain.port, {"--gzip"}},
      {"TLS", tls.port, {"--tls", ca}},
      {"coded, TLS", tls.port, {"--tls", ca, "--gzip"}},
  };
  for (const Case& c : cases) expect_whole(slow_read(c.port, "/big.bin", "HTTP/1.1", c.extra), file, c.name);
}

// User plus system CPU seconds a process has used; -1 when unknown.
double cpu_seconds(pid_t pid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A stream in chunks to a client that stopped reading: once the sockets
// are full, `local` holds bytes and too little room for another chunk, and
// the server waits for the socket instead of serving the connection in
// every pass.
TEST(SlowReader, ChunkedStreamToAStoppedReaderCostsNoCpu) {
  e2e::TempDir dir;
  int port = e2e::free_port();
  Program server({EMBED_SERVER_BIN, std::to_string(port), "-o", "keep_alive", "1"}, dir, port);
  e2e::Client client(port);
  ASSERT_TRUE(client.send("GET /stream?unframed=1&n=1000000000 HTTP/1.1\r\n\r\n"));
  ASSERT_NE(client.read_some(std::chrono::seconds(5), 1000).find("Transfer-Encoding: chunked"), std::string::npos);
  // Time for the server to fill both sockets' buffers and stop.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = cpu_seconds(server.proc.pid());
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpu_seconds(server.proc.pid()) - before;
  EXPECT_LT(used, 0.3) << "CPU seconds in 2 s";
}

}  // namespace
