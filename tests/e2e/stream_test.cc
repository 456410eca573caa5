// Streamed responses: the example program's large answers through curl and
// to a client that stops reading, and the contract of the fill and release
// functions through an embedding program that counts them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char kCurl[] = "/usr/bin/curl";
constexpr long long kHundredMiB = 100ll << 20;

struct Program {
  Program(const std::string& bin, const std::string& dir) : port(e2e::free_port()), proc({bin, std::to_string(port)}, dir) {
    if (!proc.wait_listening(port)) throw std::runtime_error(bin + " did not start: " + proc.err());
  }
  int port;
  e2e::Process proc;
};

std::string head_for(long long n) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

TEST(StreamExample, HundredMebibytesExactAndHead) {
  e2e::TempDir dir;
  Program server(STREAM_EXAMPLE_BIN, dir.path());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/stream?n=" + std::to_string(kHundredMiB);
  std::string file = dir.path() + "/got";
  int status = 0;
  std::string code = e2e::run({kCurl, "-s", "-o", file, "-w", "%{http_code} %{size_download}", url}, &status, 120s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, "200 " + std::to_string(kHundredMiB));
  // Byte i is 'a' + i % 26, every one of them.
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  long long i = 0, wrong = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize k = 0; k < in.gcount(); ++k, ++i)
      if (buf[static_cast<size_t>(k)] != static_cast<char>('a' + i % 26)) ++wrong;
  }
  EXPECT_EQ(i, kHundredMiB);
  EXPECT_EQ(wrong, 0);

  // IPv6 too, and a small one whole.
  EXPECT_EQ(e2e::run({kCurl, "-sg", "http://[::1]:" + std::to_string(server.port) + "/stream?n=30"}),
            "abcdefghijklmnopqrstuvwxyzabcd");
  EXPECT_EQ(e2e::exchange(server.port, "GET /stream?n=0 HTTP/1.1\r\n\r\n"), head_for(0));
  // HEAD: the head alone, then the close.
  EXPECT_EQ(e2e::exchange(server.port, "HEAD /stream?n=104857600 HTTP/1.1\r\n\r\n"), head_for(kHundredMiB));
  EXPECT_EQ(e2e::run({kCurl, "-sI", url}), head_for(kHundredMiB));
  EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /stream?n=x HTTP/1.1\r\n\r\n")),
            "n must be a number of bytes\n");
}

TEST(StreamExample, AClientThatStopsReadingCostsNoMemory) {
  e2e::TempDir dir;
  Program server(STREAM_EXAMPLE_BIN, dir.path());
  // Warm up: the records, the heap and the code paths are made once.
  e2e::exchange(server.port, "GET /stream?n=1000000 HTTP/1.1\r\n\r\n");
  long before = e2e::resident_kib(server.proc.pid());
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<e2e::Client>> stalled;
  for (int k = 0; k < 4; ++k) {
    auto c = std::make_unique<e2e::Client>(server.port);
    int small = 4096;
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->send("GET /stream?n=" + std::to_string(kHundredMiB) + " HTTP/1.1\r\n\r\n"));
    // A little is read, then nothing more.
    EXPECT_EQ(c->read_some(5s, 1000).substr(0, 15), "HTTP/1.1 200 OK");
    stalled.push_back(std::move(c));
  }
  // Let the server run into the full socket buffers, and go on serving
  // others meanwhile.
  long most = 0;
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /stream?n=5 HTTP/1.1\r\n\r\n")), "abcde");
    most = std::max(most, e2e::resident_kib(server.proc.pid()));
  }
  // Four records of 256 KiB and the kernel's buffers (not in RSS); a server
  // that went on producing would hold hundreds of MiB by now.
  EXPECT_LT(most - before, 16 * 1024) << "before " << before << " KiB, at most " << most << " KiB";
}

TEST(Stream, EveryStreamIsReleasedOnce) {
  e2e::TempDir dir;
  Program server(EMBED_SERVER_BIN, dir.path());
  int port = server.port;
  auto get = [&](const std::string& target, const std::string& method = "GET") {
    return e2e::exchange(port, method + " " + target + " HTTP/1.1\r\n\r\n");
  };
  struct Case {
    const char* label;
    std::string method, target, want;
  } cases[] = {
      {"ended", "GET", "/stream?n=200000",
       "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x')},
      {"nothing at first", "GET", "/stream?n=3&idle=3", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxxx"},
      {"HEAD", "HEAD", "/stream?n=70000", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"},
      {"aborted short of its length", "GET", "/stream?n=100&length=1000&abort=1",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x')},
      {"a second stream refused", "GET", "/stream?n=10&twice=1",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nxxxxxxxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(get(c.target, c.method), c.want);
  }
  {
    // A client that goes away in the middle of a long one.
    e2e::Client gone(port);
    ASSERT_TRUE(gone.send("GET /stream?n=100000000 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(gone.read_some(5s, 100000).size(), 100000u);
  }
  std::string counts;
  for (int i = 0; i < 100; ++i) {
    counts = e2e::body_of(get("/released"));
    if (counts == "made 7 released 7 bad 0") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(counts, "made 7 released 7 bad 0");

  // One still open when the program stops: tornel_fini releases it.
  e2e::Client open(port);
  ASSERT_TRUE(open.send("GET /stream?n=100000000 HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(open.read_some(5s, 1000).empty());
  server.proc.signal(SIGTERM);
  int status = server.proc.wait_exit(20s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server.proc.out(), "made 8 released 8 bad 0\n");
}

// Streams that have nothing are asked again at the poll's timeout (or when
// the program wakes the loop), not in every pass: thousands of them would
// otherwise tax every other request (4,000, as here, made each other
// request cost 2 to 3.5 times its CPU).
TEST(Stream, WaitingStreamsAreAskedAtTheTimeoutNotEveryPass) {
  constexpr int kWaiting = 4000;
  if (!e2e::allow_descriptors(kWaiting + 200)) GTEST_SKIP() << "descriptor limit too low";
  e2e::TempDir dir;
  Program server(EMBED_SERVER_BIN, dir.path());  // polls with a 200 ms timeout
  auto asked = [&] { return std::stoll(e2e::body_of(e2e::exchange(server.port, "GET /asked HTTP/1.0\r\n\r\n"))); };
  std::vector<std::unique_ptr<e2e::Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<e2e::Client>(server.port));
    ASSERT_TRUE(waiting.back()->send("GET /waiting HTTP/1.1\r\n\r\n"));
    ASSERT_NE(waiting.back()->read_until("\r\n\r\n", 5s).find("200 OK"), std::string::npos);
  }

  // Many passes for other clients.
  long long before = asked();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(e2e::exchange(server.port, "GET /created HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
  long long asks = asked() - before;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Each waiting stream once per 200 ms, and once more at either end.
  EXPECT_LE(asks, kWaiting * (ms / 200 + 2)) << "in " << ms << " ms";

  // Still asked, at the timeout, when nothing else happens.
  before = asked();
  std::this_thread::sleep_for(1s);
  EXPECT_GE(asked() - before, kWaiting * 2);
}

// The worker example's loop waits without a timeout: its answers arrive,
// and Ctrl-C stops it, only because its threads and its signal handler wake
// the loop.
TEST(WorkerExample, AnswersAndTheStopComeThroughTheWake) {
  e2e::TempDir dir;
  Program server(E2E_EXAMPLE(WORKER), dir.path());
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {{"/square?n=12&ms=300", "144\n"}, {"/square?n=5&ms=100", "25\n"}, {"/square?n=7&ms=600", "49\n"}};
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<e2e::Client>(server.port));
    ASSERT_TRUE(clients.back()->send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
  }
  // A life (30 s) would end the wait too: the answers must come well before.
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(e2e::body_of(clients[i]->read_all(10s)), cases[i].body) << cases[i].target;
  EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /square?n=x HTTP/1.1\r\n\r\n")),
            "n must be a number, ms a number up to 10000\n");

  server.proc.signal(SIGINT);
  int status = server.proc.wait_exit(10s);
  ASSERT_NE(status, -1) << "still running 10 s after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The example's pool: its threads and the requests that may wait for them.
constexpr int kPoolThreads = 4;
constexpr int kPoolQueue = 16;
const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1\r\n\r\n"
    "busy: try again shortly\n";
// The C form writes its 503 by hand, ended by the close; the C++ form's is
// framed by the server, with its length and the Connection line.
const char kBusyFramed[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\nbusy: try again shortly\n";
const std::string& busy_answer() {
  static const std::string busy = e2e::cpp_form() ? kBusyFramed : kBusy;
  return busy;
}

// Threads: from /proc; -1 when it cannot be read.
long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// Many requests at once, each answered in full: its square or 503. The
// number of each; a failure for any other answer.
struct Tally {
  int answered = 0, busy = 0;
};
Tally many_at_once(int port, int count, int work_ms) {
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<e2e::Client>(port));
    EXPECT_TRUE(clients.back()->send("GET /square?n=" + std::to_string(i) + "&ms=" + std::to_string(work_ms) +
                                     " HTTP/1.1\r\n\r\n"));
  }
  Tally t;
  for (int i = 0; i < count; ++i) {
    std::string got = clients[static_cast<size_t>(i)]->read_all(30s);
    if (got == busy_answer())
      ++t.busy;
    else if (e2e::body_of(got) == std::to_string(i * i) + "\n" && got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
      ++t.answered;
    else
      ADD_FAILURE() << "request " << i << " got: " << got;
  }
  return t;
}

// A pool full (every thread at work, the queue full) refuses the next
// requests with 503 at once; what it took is answered whole, none lost, and
// the program keeps as many threads as it started.
TEST(WorkerExample, AFullPoolAnswers503AndLosesNothing) {
  e2e::TempDir dir;
  Program server(E2E_EXAMPLE(WORKER), dir.path());
  // One at a time, each taken (its head says so) before the next: the
  // first kPoolThreads, first in the queue, keep every thread busy for 6 s;
  // the next fill the queue.
  std::vector<std::unique_ptr<e2e::Client>> taken;
  std::vector<std::string> got;
  for (int i = 0; i < kPoolThreads + kPoolQueue; ++i) {
    taken.push_back(std::make_unique<e2e::Client>(server.port));
    int ms = i < kPoolThreads ? 6000 : 0;
    ASSERT_TRUE(taken.back()->send("GET /square?n=" + std::to_string(i) + "&ms=" + std::to_string(ms) +
                                   " HTTP/1.1\r\n\r\n"));
    got.push_back(taken.back()->read_until("\r\n\r\n", 10s));
    ASSERT_EQ(got.back().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << got.back();
  }
  // The rest, all at once, while the pool is full.
  Tally refused = many_at_once(server.port, 60, 0);
  EXPECT_EQ(refused.busy, 60);
  EXPECT_EQ(threads_of(server.proc.pid()), 1 + kPoolThreads + e2e::kRuntimeThreads);
  // Those taken get their answers.
  for (size_t i = 0; i < taken.size(); ++i) {
    got[i] += taken[i]->read_all(30s);
    EXPECT_EQ(e2e::body_of(got[i]), std::to_string(i * i) + "\n") << i;
  }
  // And the pool takes work again.
  EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /square?n=3&ms=0 HTTP/1.1\r\n\r\n")), "9\n");
  EXPECT_TRUE(server.proc.running());
}

// Under a limit of processes the example neither ends nor grows: it makes
// its threads once, at start, and exits with 1 and a message when the
// limit refuses one of those. The limit binds only a user other than root,
// so the program runs as a user id of its own, which nothing else counts
// against.
TEST(WorkerExample, UnderAProcessLimitItNeitherAbortsNorGrows) {
  const char kPrlimit[] = "/usr/bin/prlimit", kSetpriv[] = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(kPrlimit, X_OK) != 0 || access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the example under a user's process limit";
  std::string uid = std::to_string(200000 + getpid());
  auto limited = [&](int processes, int port) {
    return std::vector<std::string>{kPrlimit,        "--nproc=" + std::to_string(processes),
                                    kSetpriv,        "--reuid=" + uid,
                                    "--regid=" + uid, "--clear-groups",
                                    "--",            E2E_EXAMPLE(WORKER),
                                    std::to_string(port)};
  };
  e2e::TempDir dir;
  // The folder it runs in is its document root, which that user must read.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  {
    // Room for its threads and the sanitizer's thread at exit, not for a
    // thread a request: one a request ended the program within 8.
    int port = e2e::free_port();
    e2e::Process worker(limited(1 + kPoolThreads + 3 + static_cast<int>(e2e::kRuntimeThreads), port), dir.path());
    ASSERT_TRUE(worker.wait_listening(port)) << worker.err();
    for (int round = 0; round < 3; ++round) {
      Tally t = many_at_once(port, 60, 200);
      EXPECT_EQ(t.answered + t.busy, 60);
      // The queue's room at least: a thread hands its answer to the loop
      // before it counts itself free, so one the scheduler holds between
      // the two still takes a place when the next round comes.
      EXPECT_GE(t.answered, kPoolQueue);
      ASSERT_TRUE(worker.running()) << worker.err();
      EXPECT_EQ(threads_of(worker.pid()), 1 + kPoolThreads + e2e::kRuntimeThreads);
    }
    worker.signal(SIGTERM);
    int status = worker.wait_exit(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << worker.err();
  }
  {
    // Room for two of its threads: the third is refused at start.
    int port = e2e::free_port();
    // The leak check at exit makes a thread of its own, which the limit may
    // refuse while the joined threads are still counted.
    e2e::Process worker(limited(3 + static_cast<int>(e2e::kRuntimeThreads), port), dir.path(),
                        {"ASAN_OPTIONS=detect_leaks=0"});
    int status = worker.wait_exit(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(worker.err().rfind("worker: cannot start worker thread 3 of 4: ", 0), 0u) << worker.err();
  }
}

}  // namespace
