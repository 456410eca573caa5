// Bodies taken as they come (body routes) and forms read as they come
// (form routes), against tests/e2e/upload_server.cc; and where a gathered
// body waits, by the max_body_in_memory option.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Process;
using e2e::TempDir;

std::string pattern_bytes(size_t n) {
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

unsigned fnv(const std::string& bytes) {
  unsigned h = 2166136261u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

std::string hex8(unsigned v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The body in chunks of these sizes in turn, with a trailer field.
std::string chunked(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\nX-Trailer: dropped\r\n\r\n";
}

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// User plus system CPU seconds of a process (fields 14 and 15 of its stat).
double cpu_seconds(pid_t pid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> f;
  for (size_t i = at + 2; i < s.size();) {
    size_t sp = s.find(' ', i);
    if (sp == std::string::npos) sp = s.size();
    f.push_back(s.substr(i, sp - i));
    i = sp + 1;
  }
  if (f.size() < 13) return -1;
  return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends bytes within the time without blocking on a server that does not
// read; the count sent.
size_t send_for(int fd, const char* bytes, size_t size, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  size_t off = 0;
  while (off < size && Clock::now() < end) {
    ssize_t n = send(fd, bytes + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return off;
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override { start({"-o", "keep_alive", "1"}); }
  void start(std::vector<std::string> args) {
    server_.reset();
    dir_.mkdir("saved");
    port_ = e2e::free_port();
    std::vector<std::string> argv = {UPLOAD_SERVER_BIN, std::to_string(port_), dir_.path() + "/saved"};
    argv.insert(argv.end(), args.begin(), args.end());
    server_ = std::make_unique<Process>(argv, dir_.path());
    ASSERT_TRUE(server_->wait_listening(port_)) << server_->err();
  }
  std::string events() { return e2e::body_of(e2e::exchange(port_, "GET /events HTTP/1.0\r\n\r\n")); }
  // Waits until the program has heard this (the events are forgotten as read).
  bool heard(const std::string& line) {
    std::string all;
    return eventually([&] {
      all += events();
      return all.find(line + "\n") != std::string::npos;
    });
  }
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

std::string post(const std::string& uri, const std::string& body, const std::string& extra = "") {
  return "POST " + uri + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}
std::string post_chunked(const std::string& uri, const std::string& coded, const std::string& extra = "") {
  return "POST " + uri + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + extra +
         "\r\n" + coded;
}

// Bodies of either framing, small and past max_request_body (which does not
// apply), reach the program whole and in order, on the loop and on the pool;
// on a kept connection the next request follows.
TEST_F(Uploads, BodiesArriveInPiecesOfEitherFraming) {
  const std::string big = pattern_bytes(20u << 20);  // past the option's 16 MiB
  const std::string small = pattern_bytes(3000);
  struct Case {
    const char* label;
    std::string uri;
    std::string body;
    bool chunked;
  } cases[] = {
      {"sized", "/count", small, false},
      {"sized, 20 MiB", "/count", big, false},
      {"chunked", "/count", small, true},
      {"chunked, 20 MiB", "/count", big, true},
      {"on the pool", "/pool", big, false},
      {"empty", "/count", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::string request = k.chunked ? post_chunked(k.uri, chunked(k.body, {1, 70000, 333})) : post(k.uri, k.body);
    std::string got = e2e::exchange(port_, request, 60s);
    EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
    std::string want = "length " + std::to_string(k.body.size()) + " hash " + hex8(fnv(k.body));
    EXPECT_EQ(e2e::body_of(got).substr(0, want.size()), want);
    // A body larger than a buffer comes in pieces.
    if (k.body.size() > (1u << 20)) {
      EXPECT_EQ(e2e::body_of(got), want + " in pieces");
    }
  }

  // "Expect: 100-continue": the interim reply, then the body, then the
  // answer; and the next request on the same connection.
  Client c(port_);
  ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(small + "GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = c.read_all(10s);
  const std::string answer = "length 3000 hash " + hex8(fnv(small));
  EXPECT_EQ(both.substr(0, both.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(both.find(answer), std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 200 OK", both.find(answer)), std::string::npos) << both;
  EXPECT_NE(both.find("end /count\n"), std::string::npos) << both;
}

// Each way a body fails reaches the program once, with its reason, and the
// client gets the refusal.
TEST_F(Uploads, FailuresReachTheProgram) {
  const std::string body = pattern_bytes(2000);
  struct Case {
    const char* label;
    std::string request;
    std::string status;  // "" when no answer is owed
    std::string heard;
  } cases[] = {
      {"past the route's bound", post("/limited", body), "HTTP/1.1 413 Too Large", "fail /limited 3"},
      {"chunks past the bound", post_chunked("/limited", chunked(body, {600})), "HTTP/1.1 413 Too Large",
       "fail /limited 3"},
      {"bad chunking", post_chunked("/count", "5\r\nabcde\r\nzz\r\n"), "HTTP/1.1 400 Bad Request", "fail /count 2"},
      {"the program refuses", post("/refuse", body), "HTTP/1.1 400 Bad Request", "fail /refuse 4"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(head_of(e2e::exchange(port_, k.request)), k.status);
    EXPECT_TRUE(heard(k.heard));
  }
  // A client gone mid-body.
  {
    Client c(port_);
    ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body));
    ASSERT_TRUE(eventually([&] { return e2e::unread_by_server(port_) == 0; }));
    c.close();
  }
  EXPECT_TRUE(heard("fail /count 1"));
  EXPECT_TRUE(server_->running());
}

// A paused body is not read: its bytes wait in the socket, the server uses
// no CPU meanwhile (the wait no longer watches the socket), and the body
// goes on when resumed, on the loop's thread or from another thread.
TEST_F(Uploads, PausedBodiesWaitInTheSocketUntilResumed) {
  const std::string body = pattern_bytes(1u << 20);
  const std::string want = "length 1048576 hash " + hex8(fnv(body)) + " in pieces";
  Client c(port_);
  ASSERT_TRUE(c.send("POST /pause HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  size_t sent = send_for(c.fd(), body.data(), body.size(), 2s);
  // The whole body may fit in the sockets' buffers at once: the server has
  // stopped reading only once it has paused.
  ASSERT_TRUE(heard("paused /pause"));
  ASSERT_TRUE(eventually([&] { return e2e::unread_by_server(port_) > 0; }, 5s));
  const long unread = e2e::unread_by_server(port_);
  const double before = cpu_seconds(server_->pid());
  std::this_thread::sleep_for(1s);
  const double used = cpu_seconds(server_->pid()) - before;
  EXPECT_LT(used, 0.2) << "CPU seconds in one second of pause";
  EXPECT_GE(e2e::unread_by_server(port_), unread) << "read while paused";

  // Each resume lets one piece go: resumed until the answer comes.
  std::string got;
  for (int i = 0; i < 3000 && got.find(want) == std::string::npos; ++i) {
    EXPECT_EQ(head_of(e2e::exchange(port_, "GET /resume HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
    sent += send_for(c.fd(), body.data() + sent, body.size() - sent, 5ms);
    got += c.read_some(5ms);
  }
  EXPECT_EQ(sent, body.size());
  EXPECT_EQ(e2e::body_of(got), want);

  // From another thread: each piece pauses, a thread resumes it.
  std::string request = post("/pause_thread", body);
  EXPECT_EQ(e2e::body_of(e2e::exchange(port_, request, 60s)), want);
  std::string coded = post_chunked("/pause_thread", chunked(body, {65536, 10}));
  EXPECT_EQ(e2e::body_of(e2e::exchange(port_, coded, 60s)), want);
}

// A multipart body as a browser sends it.
struct Part {
  std::string name;
  std::string filename;  // "" with file false: a field
  bool file;
  std::string type;
  std::string data;
};
std::string multipart(const std::string& boundary, const std::vector<Part>& parts, const std::string& preamble = "",
                      const std::string& epilogue = "") {
  std::string out = preamble;
  for (const Part& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  return out + "--" + boundary + "--" + epilogue;
}

std::string form_type(const std::string& boundary) { return "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n"; }

// Fields whole, files as they come; the body in any pieces and either
// framing, with lines in the data that look like the boundary's start.
TEST_F(Uploads, FormsGiveFieldsAndFiles) {
  const std::string b = "----WebKitFormBoundaryq7X2p9";
  // The delimiter's start, all of it but its last byte, and a CR that
  // begins the real one.
  const std::string tricky = "a\r\n--" + b.substr(0, 10) + "x\r\n\r\n--" + b.substr(0, b.size() - 1) + "Z not it\r";
  const std::string image = pattern_bytes(300000);
  std::vector<Part> parts = {
      {"title", "", false, "", "A day's journal"},
      {"notes", "report.txt", true, "text/plain", tricky},
      {"empty", "", false, "", ""},
      {"photo", "IMG 01.png", true, "image/png", image},
      {"blank", "", true, "application/octet-stream", ""},
  };
  const std::string body = multipart(b, parts, "preamble, ignored\r\n", "\r\nepilogue, ignored");
  const std::string want = "field title=A day's journal\n"
                           "file notes [report.txt] text/plain\n"
                           "end notes " + std::to_string(tricky.size()) + " " + hex8(fnv(tricky)) + " -\n"
                           "field empty=\n"
                           "file photo [IMG 01.png] image/png\n"
                           "end photo 300000 " + hex8(fnv(image)) + " -\n"
                           "file blank [] application/octet-stream\n"
                           "end blank 0 " + hex8(fnv("")) + " -\n";
  for (bool is_chunked : {false, true}) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      if (piece == 1 && is_chunked) continue;
      SCOPED_TRACE(std::string(is_chunked ? "chunked" : "sized") + ", pieces of " + std::to_string(piece));
      std::string request = is_chunked ? post_chunked("/form", chunked(body, {4096, 1, 100}), form_type(b))
                                       : post("/form", body, form_type(b));
      Client c(port_);
      size_t first = request.find("\r\n\r\n") + 4;
      ASSERT_TRUE(c.send(request.substr(0, first)));
      for (size_t at = first; at < request.size(); at += piece) {
        // Pieces of one byte only for the first and last kilobytes: the
        // middle goes whole.
        size_t n = piece;
        if (piece == 1 && at > first + 1024 && at + 1024 < request.size()) n = request.size() - 1024 - at;
        ASSERT_TRUE(c.send(request.substr(at, n)));
        if (n != piece) at += n - piece;
      }
      std::string got = c.read_all(30s);
      EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
      EXPECT_EQ(e2e::body_of(got), want);
    }
  }
}

// File parts saved under safe names: no path, no leading dot, no control
// bytes, and a name taken gets another, never an overwrite.
TEST_F(Uploads, SavedFilesGetSafeNamesAndNeverOverwrite) {
  const std::string saved = dir_.path() + "/saved";
  dir_.write("saved/same.txt", "kept");
  const std::string b = "xyzzy";
  std::vector<Part> parts = {
      {"f", "../../escape.txt", true, "text/plain", "one"},
      {"f", "..hidden", true, "", "two"},
      {"f", std::string("a\x01\x1f") + "b\x7f.txt", true, "", "three"},
      {"f", "C:\\Users\\me\\win.txt", true, "", "four"},
      {"f", "", true, "", "five"},
      {"f", "same.txt", true, "", "six"},
      {"f", "same.txt", true, "", "seven"},
      {"f", "/etc/", true, "", "eight"},
  };
  std::string got = e2e::exchange(port_, post("/form?save", multipart(b, parts), form_type(b)));
  ASSERT_EQ(head_of(got), "HTTP/1.1 200 OK") << got;
  const std::pair<const char*, const char*> want[] = {
      {"escape.txt", "one"}, {"hidden", "two"},   {"ab.txt", "three"},     {"win.txt", "four"},
      {"upload", "five"},    {"same.txt", "kept"}, {"same-1.txt", "six"}, {"same-2.txt", "seven"},
      {"upload-1", "eight"},
  };
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(saved)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want_names;
  for (const auto& w : want) {
    want_names.push_back(w.first);
    EXPECT_EQ(e2e::read_file(saved + "/" + w.first), w.second) << w.first;
  }
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(names, want_names);
  EXPECT_FALSE(fs::exists(dir_.path() + "/escape.txt"));
  EXPECT_NE(e2e::body_of(got).find("end f 3 " + hex8(fnv("six")) + " same-1.txt\n"), std::string::npos) << got;

  // A form that fails mid-file leaves no half-written file behind.
  std::string cut = multipart(b, {{"f", "partial.bin", true, "", pattern_bytes(100000)}});
  cut.resize(cut.size() - 3000);
  EXPECT_EQ(head_of(e2e::exchange(port_, post("/form?save", cut, form_type(b)))), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(heard("fail /form 2"));
  EXPECT_FALSE(fs::exists(saved + "/partial.bin"));
}

// Malformed forms and forms past their bounds get 400 or 413, and the
// program hears of each.
TEST_F(Uploads, MalformedFormsAreRefusedAndTheProgramHears) {
  const std::string b = "B0uNd";
  const std::string good = multipart(b, {{"a", "", false, "", "1"}});
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  struct Case {
    const char* label;
    std::string uri;
    std::string type;  // the Content-Type line
    std::string body;
    std::string status;
    int reason;
  } cases[] = {
      {"no boundary", "/form", "Content-Type: multipart/form-data\r\n", good, "400 Bad Request", 2},
      {"an empty boundary", "/form", "Content-Type: multipart/form-data; boundary=\"\"\r\n", good, "400 Bad Request", 2},
      {"a boundary of 71 bytes", "/form", form_type(std::string(71, 'b')), good, "400 Bad Request", 2},
      {"not multipart", "/form", "Content-Type: application/x-www-form-urlencoded\r\n", "a=1", "400 Bad Request", 2},
      {"no Content-Type", "/form", "", good, "400 Bad Request", 2},
      {"a boundary line cut", "/form", form_type(b), "--" + b + "\r\n" + disposition + "1\r\n--B0u", "400 Bad Request", 2},
      {"the first boundary cut", "/form", form_type(b), "--B0u", "400 Bad Request", 2},
      {"no boundary at all", "/form", form_type(b), "just bytes", "400 Bad Request", 2},
      {"a boundary line with more on it", "/form", form_type(b), "--" + b + "x\r\n" + disposition + "1\r\n--" + b + "--",
       "400 Bad Request", 2},
      {"a missing end", "/form", form_type(b), "--" + b + "\r\n" + disposition + "1\r\n", "400 Bad Request", 2},
      {"a head that never ends", "/form", form_type(b), "--" + b + "\r\n" + disposition.substr(0, 40),
       "400 Bad Request", 2},
      {"a head past its bound", "/small_form", form_type(b),
       "--" + b + "\r\nX-Long: " + std::string(300, 'x') + "\r\n" + disposition + "1\r\n--" + b + "--",
       "400 Bad Request", 2},
      {"a part without a name", "/form", form_type(b),
       "--" + b + "\r\nContent-Disposition: form-data\r\n\r\n1\r\n--" + b + "--", "400 Bad Request", 2},
      {"a part that is no form-data", "/form", form_type(b),
       "--" + b + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--" + b + "--", "400 Bad Request", 2},
      {"a head line without a colon", "/form", form_type(b), "--" + b + "\r\nnonsense\r\n" + disposition + "1\r\n--" + b + "--",
       "400 Bad Request", 2},
      {"a field past its bound", "/small_form", form_type(b), multipart(b, {{"a", "", false, "", std::string(17, 'v')}}),
       "413 Too Large", 3},
      {"too many fields", "/small_form", form_type(b),
       multipart(b, {{"a", "", false, "", "1"}, {"b", "", false, "", "2"}, {"c", "", false, "", "3"},
                     {"d", "", false, "", "4"}}),
       "413 Too Large", 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(head_of(e2e::exchange(port_, post(k.uri, k.body, k.type))), "HTTP/1.1 " + k.status);
    EXPECT_TRUE(heard("fail " + k.uri + " " + std::to_string(k.reason)));
  }
  // The bounds hold at their figure: a field of 16 bytes and 3 fields pass.
  std::string at_bounds = multipart(b, {{"a", "", false, "", std::string(16, 'v')}, {"b", "", false, "", ""},
                                        {"c", "", false, "", ""}});
  EXPECT_EQ(head_of(e2e::exchange(port_, post("/small_form", at_bounds, form_type(b)))), "HTTP/1.1 200 OK");
  // A quoted boundary with its parameter in another case, after others.
  std::string quoted = "Content-Type: Multipart/Form-Data; charset=utf-8; BOUNDARY=\"" + b + "\"\r\n";
  EXPECT_EQ(e2e::body_of(e2e::exchange(port_, post("/form", good, quoted))), "field a=1\n");
}

// A gigabyte uploaded as a file part adds no more than 1 MiB to the
// server's resident memory.
TEST_F(Uploads, AGigabyteFileCostsUnderAMebibyte) {
  const std::string b = "gigabyteboundary";
  const size_t kFile = size_t{1} << 30;
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  const std::string block = pattern_bytes(1u << 20);
  auto upload = [&](size_t size, long* peak) {
    Client c(port_);
    const size_t length = head.size() + size + tail.size();
    if (!c.send("POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + form_type(b) +
                "Content-Length: " + std::to_string(length) + "\r\n\r\n" + head))
      return std::string();
    auto end = Clock::now() + 240s;
    for (size_t at = 0; at < size && Clock::now() < end;) {
      size_t n = std::min(block.size(), size - at);
      if (send_for(c.fd(), block.data(), n, 60s) != n) return std::string();
      at += n;
      if (peak && (at & ((64u << 20) - 1)) == 0) *peak = std::max(*peak, e2e::resident_kib(server_->pid()));
    }
    if (!c.send(tail)) return std::string();
    return c.read_all(60s);
  };
  // What the server makes once, made first.
  ASSERT_EQ(head_of(upload(64u << 20, nullptr)), "HTTP/1.1 200 OK");
  const long before = e2e::resident_kib(server_->pid());
  ASSERT_GT(before, 0);
  long peak = before;
  std::string got = upload(kFile, &peak);
  peak = std::max(peak, e2e::resident_kib(server_->pid()));
  ASSERT_EQ(head_of(got), "HTTP/1.1 200 OK");
  EXPECT_NE(e2e::body_of(got).find("end big 1073741824 "), std::string::npos) << e2e::body_of(got);
  std::printf("a 1 GiB file part: %ld KiB resident before, %ld KiB at most during\n", before, peak);
  EXPECT_LE(peak - before, 1024) << before << " KiB before, " << peak << " KiB at most";
}

// The default server's short calls register the same routes.
TEST_F(Uploads, TheDefaultServerTakesBodiesAndForms) {
  server_.reset();
  port_ = e2e::free_port();
  server_ = std::make_unique<Process>(
      std::vector<std::string>{UPLOAD_SERVER_BIN, std::to_string(port_), dir_.path(), "--short"}, dir_.path());
  ASSERT_TRUE(server_->wait_listening(port_)) << server_->err();
  const std::string body = pattern_bytes(3u << 20);
  std::string got = e2e::exchange(port_, post_chunked("/count", chunked(body, {100000})), 30s);
  EXPECT_EQ(e2e::body_of(got), "length 3145728 hash " + hex8(fnv(body)) + " in pieces");
  const std::string b = "short";
  got = e2e::exchange(port_, post("/form", multipart(b, {{"f", "a.bin", true, "", body}}), form_type(b)), 30s);
  EXPECT_EQ(e2e::body_of(got), "file f [a.bin] (none)\nend f 3145728 " + hex8(fnv(body)) + " -\n");
  EXPECT_TRUE(heard("end /form"));
}

// A gathered body within max_body_in_memory needs no file, a larger one
// does: with a temp_folder where no file can be made, the first is served
// and the second refused with 500 before the handler.
TEST(GatheredBodies, TheMemoryBoundDecidesWhereABodyWaits) {
  TempDir dir;
  int port = e2e::free_port();
  Process server({ROUTE_SERVER_BIN, std::to_string(port), "-o", "temp_folder", dir.path() + "/missing", "-o",
                  "max_body_in_memory", "2000000"},
                 dir.path());
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  for (size_t size : {size_t{100000}, size_t{2000000}, size_t{2000001}}) {
    SCOPED_TRACE(size);
    const std::string body = pattern_bytes(size);
    std::string got = e2e::exchange(port, post("/view/x", body));
    if (size <= 2000000) {
      EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
      char line[64];
      snprintf(line, sizeof line, "body yes %zu %08x\n", size, fnv(body));
      EXPECT_NE(got.find(line), std::string::npos) << got.substr(0, 300);
    } else {
      EXPECT_EQ(head_of(got), "HTTP/1.1 500 Error");
    }
  }
}

}  // namespace
