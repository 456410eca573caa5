// Large request bodies: a body over 64 KiB waits for its reader (a script's
// input, a handler's form) in a file without a name in the temp_folder
// folder. What the readers get, what a slow or vanishing client leaves
// behind, and what such clients cost the server in memory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tornel/auth/md5.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Process;
using e2e::TempDir;

// The targets of the process's descriptors.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

// Descriptors of the process on files in `folder`.
int files_held_in(pid_t pid, const std::string& folder) {
  int n = 0;
  for (const std::string& t : descriptor_targets(pid))
    if (t.rfind(folder + "/", 0) == 0) ++n;
  return n;
}

// Names in a folder.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

// Polls cond every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}


// Sends all of bytes within the time, without blocking on a server that
// stopped reading; false when the time ran out or the send failed.
bool send_within(int fd, const char* bytes, size_t size, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  size_t off = 0;
  while (off < size) {
    if (Clock::now() >= end) return false;
    ssize_t n = send(fd, bytes + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

bool send_within(int fd, const std::string& bytes, std::chrono::milliseconds limit = 60s) {
  return send_within(fd, bytes.data(), bytes.size(), limit);
}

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

// What embed_server's /form says of a value: its length and FNV-1a hash.
std::string form_summary(const std::string& v, const std::string& z) {
  unsigned hash = 2166136261u;
  for (char ch : v) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
  char text[64];
  snprintf(text, sizeof text, "v %zu %08x z ", v.size(), hash);
  return text + z;
}

// A value and its form encoding: letters, '+' for spaces and %XX escapes
// of every byte but NUL, which a form's text cannot hold.
struct FormValue {
  std::string decoded, encoded;
};
FormValue form_value(size_t n) {
  FormValue f;
  std::string raw = binary_bytes(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(raw[i]);
    if (b == 0) b = 'n';
    if (i % 3 == 0 && b >= 'a' && b <= 'z') {
      f.encoded += static_cast<char>(b);
    } else if (b == ' ') {
      f.encoded += '+';
    } else {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02X", b);
      f.encoded += esc;
    }
    f.decoded += static_cast<char>(b);
  }
  return f;
}

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A script that tells the length and the MD5 of its input.
const char kSumScript[] =
    "#!/usr/bin/python3\nimport hashlib, sys\n"
    "d = sys.stdin.buffer.read()\n"
    "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n%d %s' % (len(d), hashlib.md5(d).hexdigest()))\n";

// The two servers whose readers take bodies: the tornel command with a
// script, and the embedding program with its /form handler; each with its
// temp_folder in the test's own folder, which must stay empty.
class BodySpool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("sum.cgi", kSumScript);
    fs::permissions(dir_.path() + "/sum.cgi", fs::perms::owner_all);
    dir_.mkdir("spool");
    spool_ = dir_.path() + "/spool";
  }
  std::unique_ptr<e2e::Server> script_server(std::vector<std::string> args = {}) {
    // Bodies past 64 KiB wait in files here, as these tests ask of them.
    args.insert(args.end(), {"-T", spool_, "-b", "65536", "-e", dir_.path() + "/error.log"});
    return std::make_unique<e2e::Server>(dir_.path(), args);
  }
  // embed_server on a free port, with its temp_folder and error log.
  struct FormServer {
    FormServer(const BodySpool& t, std::vector<std::string> args) : port(e2e::free_port()), proc(argv(t, port, args), t.dir_.path()) {
      if (!proc.wait_listening(port)) throw std::runtime_error("embed_server did not start: " + proc.err());
    }
    static std::vector<std::string> argv(const BodySpool& t, int port, const std::vector<std::string>& args) {
      std::vector<std::string> a = {EMBED_SERVER_BIN, std::to_string(port), "-o", "temp_folder", t.spool_,
                                    "-o", "max_body_in_memory", "65536", "-o", "error_log", t.dir_.path() + "/error.log"};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }
    int port;
    Process proc;
  };
  std::unique_ptr<FormServer> form_server(std::vector<std::string> args = {}) {
    return std::make_unique<FormServer>(*this, args);
  }
  TempDir dir_;
  std::string spool_;
};

TEST_F(BodySpool, LargeBodiesReachTheirReadersWhole) {
  auto scripts = script_server();
  auto forms = form_server({"-o", "keep_alive", "1"});
  const std::string binary = binary_bytes(5u << 20);
  const std::string want_binary = "5242880 " + md5_of(binary);
  const FormValue big = form_value(1u << 20);  // about 2.3 MB encoded
  const std::string form = "a=1&v=" + big.encoded + "&z=end";
  const std::string want_form = form_summary(big.decoded, "end");

  auto post = [](const std::string& uri, const std::string& body, const std::string& extra = "") {
    return "POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n";
  };
  // Sends the request in pieces of 1 to 1,500 bytes, with a pause now and
  // then so that they also arrive apart.
  auto in_pieces = [](Client& c, const std::string& bytes) {
    int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t off = 0;
    for (int i = 0; off < bytes.size(); ++i) {
      size_t n = std::min<size_t>(1 + (static_cast<size_t>(i) * 7919) % 1500, bytes.size() - off);
      if (!send_within(c.fd(), bytes.substr(off, n))) return false;
      off += n;
      if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  struct Case {
    const char* label;
    int port;
    std::string head, body;
    bool pieces;        // the body in small pieces
    bool expect_100;    // the head asks for 100 Continue, and the body waits for it
    std::string want;   // the response's body
  } cases[] = {
      {"script, binary, in one go", scripts->port, post("/sum.cgi", binary), binary, false, false, want_binary},
      {"script, binary, in small pieces", scripts->port, post("/sum.cgi", binary.substr(0, 300000)),
       binary.substr(0, 300000), true, false, "300000 " + md5_of(binary.substr(0, 300000))},
      {"script, after 100 Continue", scripts->port, post("/sum.cgi", binary, "Expect: 100-continue\r\n"), binary,
       false, true, want_binary},
      {"script, the largest body held in memory", scripts->port, post("/sum.cgi", binary.substr(0, 65536)),
       binary.substr(0, 65536), false, false, "65536 " + md5_of(binary.substr(0, 65536))},
      {"script, the smallest body in a file", scripts->port, post("/sum.cgi", binary.substr(0, 65537)),
       binary.substr(0, 65537), false, false, "65537 " + md5_of(binary.substr(0, 65537))},
      {"handler, a form decoded in place", forms->port, post("/form", form), form, false, false, want_form},
      {"handler, a form in small pieces", forms->port, post("/form", form), form, true, false, want_form},
      {"handler, a form after 100 Continue", forms->port, post("/form", form, "Expect: 100-continue\r\n"), form,
       false, true, want_form},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Client c(k.port);
    ASSERT_TRUE(c.connected());
    if (k.expect_100) {
      ASSERT_TRUE(send_within(c.fd(), k.head));
      EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(send_within(c.fd(), k.body));
    } else if (k.pieces) {
      ASSERT_TRUE(in_pieces(c, k.head + k.body));
    } else {
      ASSERT_TRUE(send_within(c.fd(), k.head + k.body));
    }
    std::string got = c.read_until(k.want, 60s);
    EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(e2e::body_of(got), k.want);
  }

  // Two large forms one after the other on a kept connection, sent in one
  // go: the bytes after the first body are the second request.
  const FormValue other = form_value(300000);
  const std::string second = "v=" + other.encoded + "&z=second";
  Client kept(forms->port);
  ASSERT_TRUE(send_within(kept.fd(), post("/form", form) + form + post("/form", second) + second));
  std::string got = kept.read_until("z second", 60s);
  const std::string first_response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want_form.size()) +
                                     "\r\n\r\n" + want_form;
  const std::string want_second = form_summary(other.decoded, "second");
  EXPECT_EQ(got, first_response + "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want_second.size()) +
                     "\r\n\r\n" + want_second);

  // Nothing was ever given a name in the folder, and nothing is held there
  // once the requests are over.
  EXPECT_TRUE(names_in(spool_).empty());
  EXPECT_TRUE(eventually([&] { return files_held_in(scripts->proc.pid(), spool_) == 0; }));
  EXPECT_TRUE(eventually([&] { return files_held_in(forms->proc.pid(), spool_) == 0; }));
}

// A client that goes away in the middle of its body leaves no file and no
// descriptor behind; nor does the server leave a file of a request it
// answered.
TEST_F(BodySpool, ClientGoneMidBodyLeavesNothing) {
  auto scripts = script_server();
  auto forms = form_server();
  struct Case {
    const char* label;
    int port;
    pid_t pid;
    const char* uri;
  } cases[] = {
      {"script", scripts->port, scripts->proc.pid(), "/sum.cgi"},
      {"handler", forms->port, forms->proc.pid(), "/form"},
  };
  const std::string half = std::string(500000, 'x');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The server's descriptors once it has served a request (the start-up
    // probe's connection gone).
    ASSERT_EQ(head_of(e2e::exchange(k.port, std::string("GET ") + k.uri + " HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
    size_t level = 0;
    ASSERT_TRUE(eventually([&] {
      size_t n = descriptor_targets(k.pid).size();
      bool steady = n == level;
      level = n;
      return steady;
    }));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(k.port));
        ASSERT_TRUE(send_within(clients.back()->fd(), std::string("POST ") + k.uri +
                                                          " HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + half));
      }
      EXPECT_TRUE(eventually([&] { return files_held_in(k.pid, spool_) == 4; })) << files_held_in(k.pid, spool_);
      EXPECT_TRUE(names_in(spool_).empty());
      for (auto& c : clients) c->close();
      EXPECT_TRUE(eventually([&] { return files_held_in(k.pid, spool_) == 0; })) << files_held_in(k.pid, spool_);
      EXPECT_TRUE(eventually([&] { return descriptor_targets(k.pid).size() == level; }))
          << descriptor_targets(k.pid).size() << " descriptors, " << level << " before";
    }
  }
  EXPECT_TRUE(names_in(spool_).empty());
}

// A handler reads a large body as a C text, up to the NUL after it. The body
// is read back from its file before the handler runs, so neither a file
// cut short under the running handler nor a folder on a full tmpfs (where a
// mapping's page past the body's last whole page would have none to give)
// can fault: a body that fits is served whole, one that does not gets 500,
// and the server goes on.
TEST_F(BodySpool, BodiesOnAFullFolderOrCutShortNeverFault) {
  auto body_of_size = [](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  auto post = [](int port, const std::string& uri, const std::string& body) {
    return e2e::exchange(port, "POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body);
  };
  const std::string whole_pages = body_of_size(17 * 4096);
  {
    auto forms = form_server();
    for (const char* uri : {"/text", "/cut"}) {
      SCOPED_TRACE(uri);
      std::string got = post(forms->port, uri, whole_pages);
      EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
      EXPECT_EQ(e2e::body_of(got), "text 69632");
    }
    EXPECT_TRUE(forms->proc.running());
  }

  // A tmpfs of 25 pages of which a file takes 8: a body of 17 whole pages
  // fills it exactly. It takes a mount of our own, in a mount namespace:
  // root, and a system that lets us make one.
  int status = -1;
  e2e::run({"/usr/bin/unshare", "-m", "true"}, &status);
  if (status != 0) GTEST_SKIP() << "no mount namespace here (needs root): the full tmpfs case is not run";
  const std::string full = dir_.path() + "/full";
  dir_.mkdir("full");
  int port = e2e::free_port();
  const std::string script = "mount -t tmpfs -o size=100k tmpfs '" + full + "' && dd if=/dev/zero of='" + full +
                             "/fill' bs=4096 count=8 status=none && exec '" EMBED_SERVER_BIN "' " +
                             std::to_string(port) + " -o max_body_in_memory 65536 -o temp_folder '" + full + "'";
  Process server({"/usr/bin/unshare", "-m", "sh", "-c", script}, dir_.path());
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  std::string got = post(port, "/text", whole_pages);
  EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(e2e::body_of(got), "text 69632");
  // One page more than the folder has room for: refused before the handler.
  EXPECT_EQ(head_of(post(port, "/text", body_of_size(18 * 4096))), "HTTP/1.1 500 Error");
  got = post(port, "/text", whole_pages);
  EXPECT_EQ(e2e::body_of(got), "text 69632");
  EXPECT_TRUE(server.running());
}

// A temp_folder where no file can be made: a large body gets a 500 and the
// error log one line, a small one is served as ever, and so is whatever
// comes next.
TEST_F(BodySpool, FolderThatCannotTakeAFileGets500) {
  const std::string missing = dir_.path() + "/missing";
  auto scripts = std::make_unique<e2e::Server>(
      dir_.path(), std::vector<std::string>{"-T", missing, "-b", "65536", "-e", dir_.path() + "/error.log"});
  const std::string refused = "HTTP/1.1 500 Error\r\n\r\n500 Internal Error";
  const std::string large(100000, 'x'), small(1000, 'x');
  auto post = [&](const std::string& body) {
    return e2e::exchange(scripts->port,
                         "POST /sum.cgi HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post(large), refused);
  EXPECT_EQ(e2e::body_of(post(small)), "1000 " + md5_of(small));
  std::string log = e2e::read_file(dir_.path() + "/error.log");
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("cannot make a file in " + missing + ": No such file or directory", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_TRUE(scripts->proc.running());
}

// The test build of the server, with its nameless way of making a file
// refused, and with writes to the file failing.
TEST_F(BodySpool, FileFaultsOfTheTestBuild) {
  const std::string body = binary_bytes(200000);
  const std::string request = "POST /sum.cgi HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body;
  struct Case {
    const char* label;
    const char* fault;
    std::string want;  // the whole response
    const char* logged;
  } cases[] = {
      // A file system without nameless files: a named file, removed at once.
      {"no nameless files", "tmpfile:95", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n200000 " + md5_of(body),
       nullptr},
      {"a full disk", "write_at:ENOSPC", "HTTP/1.1 500 Error\r\n\r\n500 Internal Error",
       "cannot write to a file in"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    int port = e2e::free_port();
    const std::string log = dir_.path() + "/" + k.label + ".log";
    Process server({FAULTS_SERVER_BIN, "-d", dir_.path(), "-p", std::to_string(port), "-k", "0", "-T", spool_, "-b",
                    "65536", "-e", log},
                   dir_.path(), {std::string("TORNEL_FAULT=") + k.fault});
    ASSERT_TRUE(server.wait_listening(port)) << server.err();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(e2e::exchange(port, request), k.want);
    if (k.logged) {
      EXPECT_NE(e2e::read_file(log).find(k.logged), std::string::npos) << e2e::read_file(log);
    }
    EXPECT_TRUE(names_in(spool_).empty());
    EXPECT_TRUE(eventually([&] { return files_held_in(server.pid(), spool_) == 0; }));
    EXPECT_TRUE(server.running());
  }
}

// Forty clients each send the head of a 16 MB body and all of it but its
// last byte, and wait: the server holds their bodies in files, not in
// memory. Then two finish and are answered, the others go, and the server
// holds nothing more than before they came.
TEST_F(BodySpool, SlowLargeBodiesCostLittleMemory) {
  constexpr int kClients = 40;
  constexpr size_t kBody = 16000000;
  constexpr long kBoundKib = 10 * 1024;
  auto scripts = script_server();
  const pid_t pid = scripts->proc.pid();
  const std::string body = binary_bytes(kBody);
  const std::string head = "POST /sum.cgi HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::to_string(kBody) + " " +
                           md5_of(body);

  // What the server makes once, made first: a large body taken whole.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(e2e::exchange(scripts->port, head + body, 60s), want);
  const long before = e2e::resident_kib(pid);
  ASSERT_GT(before, 0);
  const size_t descriptors = descriptor_targets(pid).size();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(scripts->port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(send_within(clients.back()->fd(), head)) << i;
    ASSERT_TRUE(send_within(clients.back()->fd(), body.data(), kBody - 1, 60s)) << i;
  }
  // Everything sent has been read by the server.
  ASSERT_TRUE(eventually([&] { return e2e::unread_by_server(scripts->port) == 0; }, 60s))
      << e2e::unread_by_server(scripts->port) << " bytes unread";
  const long held = e2e::resident_kib(pid);
  std::printf("%d slow %zu-byte bodies: %ld KiB more resident\n", kClients, kBody, held - before);
  EXPECT_LT(held - before, kBoundKib) << before << " KiB before, " << held << " KiB with the bodies";
  EXPECT_EQ(files_held_in(pid, spool_), kClients);
  EXPECT_TRUE(names_in(spool_).empty());

  // The last bytes: answered as any body is.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send_within(clients[i]->fd(), body.substr(kBody - 1)));
    EXPECT_EQ(clients[i]->read_until(md5_of(body), 60s), want);
  }
  clients.clear();
  EXPECT_TRUE(eventually([&] { return files_held_in(pid, spool_) == 0; })) << files_held_in(pid, spool_);
  EXPECT_TRUE(eventually([&] { return descriptor_targets(pid).size() == descriptors; }))
      << descriptor_targets(pid).size() << " descriptors, " << descriptors << " before";
  const long after = e2e::resident_kib(pid);
  std::printf("once they are gone: %ld KiB more resident than before\n", after - before);
  EXPECT_LT(after - before, kBoundKib) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
