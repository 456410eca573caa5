// Servers as values, end to end: the two-servers example (plain and TLS in
// one process, a slow handler on each pool while /hello is answered), two
// servers with roots and options of their own answering as the tornel
// command does for each folder alone, and the tornel command with four
// loops answering as it does with one, under many clients and at its stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char kShell[] = "/bin/sh";
const char kOpenssl[] = "/usr/bin/openssl";
const char kCurl[] = "/usr/bin/curl";

// Every Date line's value made one text: the rest of an answer is compared
// byte for byte.
std::string without_dates(std::string answer) {
  for (size_t at = answer.find("\r\nDate: "); at != std::string::npos; at = answer.find("\r\nDate: ", at + 2)) {
    size_t value = at + 8, end = answer.find("\r\n", value);
    if (end == std::string::npos) break;
    answer.replace(value, end - value, "(date)");
  }
  return answer;
}

// Sends request over TLS (openssl s_client, trusting ca) and returns every
// byte the server sent until it closed.
std::string tls_exchange(const e2e::TempDir& scratch, int port, const std::string& ca, const std::string& request) {
  static int n = 0;
  std::string file = scratch.path() + "/request-" + std::to_string(++n);
  scratch.write(file.substr(scratch.path().size() + 1), request);
  // -quiet: only what the server sends reaches the output, and the client
  // stays until the server closes.
  std::string cmd = std::string(kOpenssl) + " s_client -quiet -verify_return_error -CAfile " + ca +
                    " -connect 127.0.0.1:" + std::to_string(port) + " < " + file + " 2>/dev/null";
  int status = -1;
  std::string got = e2e::run({kShell, "-c", cmd}, &status, 30s);
  EXPECT_EQ(status, 0) << "openssl s_client failed on port " << port;
  return got;
}

// Nothing has arrived on the socket yet (nor has it closed).
bool still_waiting(const e2e::Client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// ---- The two-servers example --------------------------------------------

const char kHello[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";
const char kSlow[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nslow\n";

// The example on two free ports, with a certificate of its own.
struct TwoServers {
  e2e::TempDir dir;
  std::string pem, ca;
  int http_port = e2e::free_port(), https_port = e2e::free_port();
  std::unique_ptr<e2e::Process> proc;
  TwoServers() {
    pem = e2e::self_signed_certificate(dir);
    ca = dir.path() + "/cert.pem";
    if (pem.empty()) return;
    proc = std::make_unique<e2e::Process>(
        std::vector<std::string>{TWO_SERVERS_EXAMPLE_BIN, std::to_string(http_port), std::to_string(https_port), pem},
        dir.path());
  }
  bool started() { return proc && proc->wait_listening(http_port) && proc->wait_listening(https_port); }
};

TEST(TwoServersExample, BothAnswerByteForByteAndSigtermEndsItWithZero) {
  TwoServers ex;
  ASSERT_FALSE(ex.pem.empty()) << "openssl could not make the certificate";
  ASSERT_TRUE(ex.started()) << (ex.proc ? ex.proc->err() : "");
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n";
  struct Case {
    const char* label;
    std::string request, want;
  } cases[] = {
      {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", kHello},
      {"HTTP/1.1, closing", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kHello},
      {"the slow handler on the pool", "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kSlow},
      // The loop's answer and the pool's, in the order asked, on one
      // connection.
      {"a kept connection: /hello, /slow, /hello",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       kept + "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nslow\n" + kHello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(e2e::exchange(ex.http_port, c.request), c.want) << "plain";
    EXPECT_EQ(tls_exchange(ex.dir, ex.https_port, ex.ca, c.request), c.want) << "TLS";
  }
  ex.proc->signal(SIGTERM);
  int status = ex.proc->wait_exit(e2e::Process::kStopGrace);
  ASSERT_NE(status, -1) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ex.proc->err();
}

// Ten /slow requests on each server hold every pool thread (four) for about
// three seconds: a slow answer cannot come before a second has passed, nor
// the last before three. Meanwhile 200 requests for /hello at once on each
// are all answered, on the plain server while its slow sockets still wait
// and on the TLS one while its slow client still runs. How long each waits
// is bench/two_servers.sh's figure, not this test's.
TEST(TwoServersExample, HelloIsAnsweredWhileTenSlowRequestsWait) {
  constexpr int kSlowCount = 10, kHelloCount = 200;
  ASSERT_TRUE(e2e::allow_descriptors(4 * kHelloCount));
  TwoServers ex;
  ASSERT_FALSE(ex.pem.empty()) << "openssl could not make the certificate";
  ASSERT_TRUE(ex.started()) << (ex.proc ? ex.proc->err() : "");

  // curl's transfers all at once (a connection each), their answers into
  // files; a line per transfer with its status and size.
  auto curl_config = [&](const std::string& name, const std::string& path, int count) {
    std::string config;
    for (int i = 0; i < count; ++i)
      config += "url = \"https://127.0.0.1:" + std::to_string(ex.https_port) + path + "?" + std::to_string(i) +
                "\"\noutput = \"" + ex.dir.path() + "/" + name + "-" + std::to_string(i) + "\"\n";
    ex.dir.write(name + ".conf", config);
    return std::vector<std::string>{kCurl,  "-sS",          "--no-progress-meter", "--max-time", "60",
                                    "--cacert", ex.ca,      "--parallel",          "--parallel-immediate",
                                    "--parallel-max", "300", "-w",                 "%{http_code} %{size_download}\\n",
                                    "-K",   ex.dir.path() + "/" + name + ".conf"};
  };
  e2e::Process tls_slow(curl_config("slow", "/slow", kSlowCount), ex.dir.path());
  std::vector<std::unique_ptr<e2e::Client>> slow;
  for (int i = 0; i < kSlowCount; ++i) {
    slow.push_back(std::make_unique<e2e::Client>(ex.http_port));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // Time for the slow requests to reach the pools; the checks below do not
  // depend on it.
  std::this_thread::sleep_for(300ms);

  e2e::Process tls_hello(curl_config("hello", "/hello", kHelloCount), ex.dir.path());
  std::vector<std::unique_ptr<e2e::Client>> hello;
  for (int i = 0; i < kHelloCount; ++i) {
    hello.push_back(std::make_unique<e2e::Client>(ex.http_port));
    ASSERT_TRUE(hello.back()->connected());
  }
  for (auto& c : hello) ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  int right = 0;
  for (auto& c : hello) right += c->read_all(30s) == kHello;
  int plain_waiting = 0;
  for (auto& c : slow) plain_waiting += still_waiting(*c);
  int hello_status = tls_hello.wait_exit(60s);
  bool tls_slow_waiting = tls_slow.running();

  EXPECT_EQ(right, kHelloCount) << "plain /hello answers that were not " << kHello;
  EXPECT_GT(plain_waiting, 0) << "every plain /slow was answered before the last /hello";
  ASSERT_NE(hello_status, -1) << "the TLS /hello client was still running after 60 s";
  EXPECT_TRUE(WIFEXITED(hello_status) && WEXITSTATUS(hello_status) == 0) << tls_hello.err();
  EXPECT_TRUE(tls_slow_waiting) << "every TLS /slow was answered before the last /hello";
  std::string lines = tls_hello.out();
  int answered = 0;
  for (size_t at = lines.find("200 6\n"); at != std::string::npos; at = lines.find("200 6\n", at + 1)) ++answered;
  EXPECT_EQ(answered, kHelloCount) << lines.substr(0, 400);
  for (int i = 0; i < kHelloCount; ++i)
    ASSERT_EQ(e2e::read_file(ex.dir.path() + "/hello-" + std::to_string(i)), "hello\n") << "TLS /hello " << i;

  // And every slow request gets its answer.
  for (auto& c : slow) EXPECT_EQ(c->read_all(30s), kSlow);
  int slow_status = tls_slow.wait_exit(60s);
  EXPECT_TRUE(WIFEXITED(slow_status) && WEXITSTATUS(slow_status) == 0) << tls_slow.err();
  for (int i = 0; i < kSlowCount; ++i)
    EXPECT_EQ(e2e::read_file(ex.dir.path() + "/slow-" + std::to_string(i)), "slow\n") << "TLS /slow " << i;
  ex.proc->signal(SIGTERM);
  EXPECT_EQ(ex.proc->wait_exit(e2e::Process::kStopGrace), 0) << ex.proc->err();
}

// ---- Two roots, two servers, one process --------------------------------

// A folder to serve: the same names in each, other bytes, and one time of
// change for every file and folder, so that the answers (Last-Modified,
// conditional requests) are the same from run to run.
constexpr time_t kChanged = 1614834367;  // Thu, 04 Mar 2021 05:06:07 GMT

void fill_root(const e2e::TempDir& root, const std::string& who) {
  std::string a = "a.txt of the " + who + " server\n";
  for (int i = 0; i < 40; ++i) a += "line " + std::to_string(i) + " of " + who + "\n";
  root.write("a.txt", a);
  root.write("docs/note.txt", "a note of the " + who + " server\n");
  root.write("docs/more.html", "<p>more</p>\n");
  root.write("site/start.html", "<p>" + who + " start</p>\n");
  for (const char* rel : {"a.txt", "docs/note.txt", "docs/more.html", "site/start.html", "docs", "site"}) {
    utimbuf t{kChanged, kChanged};
    EXPECT_EQ(utime((root.path() + "/" + rel).c_str(), &t), 0) << rel;
  }
}

struct Request {
  const char* label;
  std::string bytes;
};

// A request of every kind a folder's server answers.
const std::vector<Request>& requests() {
  static const std::vector<Request> table = {
      {"a file", "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a range", "GET /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=4-19\r\nConnection: close\r\n\r\n"},
      {"a range from the end", "GET /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=-7\r\nConnection: close\r\n\r\n"},
      {"a range past the end", "GET /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=90000-\r\nConnection: close\r\n\r\n"},
      {"a folder: its listing or the refusal", "GET /docs/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a folder: its index file or its listing", "GET /site/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a folder without its slash", "GET /docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"nothing there", "GET /missing.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"not modified since",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT\r\nConnection: close\r\n\r\n"},
      {"modified since",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Wed, 03 Mar 2021 05:06:07 GMT\r\nConnection: close\r\n\r\n"},
      {"HEAD", "HEAD /docs/note.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /docs/note.txt HTTP/1.0\r\n\r\n"},
      {"a kept connection's second request",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /docs/note.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a bad request", "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: z\r\n\r\n"},
  };
  return table;
}

// The answers to the table on a plain port, or over TLS with ca; Date
// values aside.
std::vector<std::string> answers(int port) {
  std::vector<std::string> got;
  for (const Request& r : requests()) got.push_back(without_dates(e2e::exchange(port, r.bytes)));
  return got;
}

std::vector<std::string> tls_answers(const e2e::TempDir& scratch, int port, const std::string& ca) {
  std::vector<std::string> got;
  for (const Request& r : requests()) got.push_back(without_dates(tls_exchange(scratch, port, ca, r.bytes)));
  return got;
}

// Each answer the same as the reference's, and the reference an answer.
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), requests().size());
  ASSERT_EQ(want.size(), requests().size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(requests()[i].label);
    EXPECT_EQ(want[i].rfind("HTTP/1.1 ", 0), 0u) << "the reference did not answer: " << want[i];
    EXPECT_EQ(got[i], want[i]);
  }
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(TwoServers, EachAnswersAsTheCommandDoesForItsFolderAlone) {
  e2e::TempDir plain, tls, scratch;
  fill_root(plain, "plain");
  fill_root(tls, "TLS");
  std::string pem = e2e::self_signed_certificate(scratch), ca = scratch.path() + "/cert.pem";
  ASSERT_FALSE(pem.empty()) << "openssl could not make the certificate";

  int plain_port = e2e::free_port(), tls_port = e2e::free_port();
  e2e::Process both({TWO_ROOTS_SERVER_BIN, plain.path(), std::to_string(plain_port), tls.path(),
                     std::to_string(tls_port), pem},
                    scratch.path());
  ASSERT_TRUE(both.wait_listening(plain_port) && both.wait_listening(tls_port)) << both.err();
  // The tornel command with the same options, each folder alone.
  e2e::Server plain_alone(plain.path(), {"-k", "1", "-D", "1"});
  e2e::Server tls_alone(tls.path(), {"-k", "0", "-D", "0", "-i", "start.html", "-s", pem});

  // Both servers at once, from two threads, then each alone.
  std::vector<std::string> plain_got, tls_got;
  std::thread other([&] { plain_got = answers(plain_port); });
  tls_got = tls_answers(scratch, tls_port, ca);
  other.join();
  std::vector<std::string> plain_want = answers(plain_alone.port);
  std::vector<std::string> tls_want = tls_answers(scratch, tls_alone.port, ca);
  {
    SCOPED_TRACE("plain, listings and kept connections");
    expect_same(plain_got, plain_want);
  }
  {
    SCOPED_TRACE("TLS, no listings, a connection a request");
    expect_same(tls_got, tls_want);
  }

  // The two differ where their folders and options do.
  ASSERT_EQ(plain_got.size(), requests().size());
  ASSERT_EQ(tls_got.size(), requests().size());
  EXPECT_NE(e2e::body_of(plain_got[0]).find("of the plain server"), std::string::npos) << plain_got[0];
  EXPECT_NE(e2e::body_of(tls_got[0]).find("of the TLS server"), std::string::npos) << tls_got[0];
  EXPECT_EQ(status_line(plain_got[4]), "HTTP/1.1 200 OK");
  EXPECT_NE(plain_got[4].find("note.txt"), std::string::npos) << plain_got[4];
  EXPECT_NE(status_line(tls_got[4]), "HTTP/1.1 200 OK") << "a listing with list_directories 0";
  EXPECT_EQ(e2e::body_of(tls_got[5]), "<p>TLS start</p>\n");
  EXPECT_NE(plain_got[12].find("\r\n\r\na note of the plain server\n"), std::string::npos) << plain_got[12];
  EXPECT_EQ(tls_got[12].find("a note of"), std::string::npos) << "a second request with keep_alive 0";

  both.signal(SIGTERM);
  EXPECT_EQ(both.wait_exit(e2e::Process::kStopGrace), 0) << both.err();
}

// ---- The tornel command's loops ------------------------------------------

long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// Connections to 127.0.0.1:port that no loop has accepted yet: the accept
// queues of the listening sockets there (/proc/net/tcp's receive queue of
// a socket in the listening state).
long waiting_for_accept(int port) {
  long total = 0;
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    total += strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
  }
  return total;
}

// The process's threads once they are `want` (its loops start one after
// another), or what they are after ten seconds.
long threads_reaching(pid_t pid, long want) {
  long now = threads_of(pid);
  for (int i = 0; i < 1000 && now != want; ++i) {
    std::this_thread::sleep_for(10ms);
    now = threads_of(pid);
  }
  return now;
}

long lines_of(const std::string& path) {
  std::string text = e2e::read_file(path);
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// With four loops (and with one per core) the command answers every
// request of the table as with one, whichever loop takes it: new
// connections land on the loops as the kernel hands them out, so the table
// goes round several times. Each loop is a thread: three more than one
// loop's (which makes none), and the build's run-time's own.
TEST(Workers, FourLoopsAnswerAsOneDoes) {
  e2e::TempDir root;
  fill_root(root, "plain");
  e2e::Server one(root.path(), {"-k", "1", "-w", "1"});
  e2e::Server four(root.path(), {"-k", "1", "-w", "4"});
  std::vector<std::string> want = answers(one.port);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same(answers(four.port), want);
    if (HasFailure()) break;
  }
  long base = threads_of(one.proc.pid());
  ASSERT_GT(base, 0);
  const long four_want = base + 3 + e2e::kRuntimeThreads;
  EXPECT_EQ(threads_reaching(four.proc.pid(), four_want), four_want);

  e2e::Server per_core(root.path(), {"-k", "1", "-w", "0"});
  expect_same(answers(per_core.port), want);
  long cores = static_cast<long>(std::thread::hardware_concurrency());
  if (cores > 0) {
    const long per_core_want = base + cores - 1 + (cores > 1 ? e2e::kRuntimeThreads : 0);
    EXPECT_EQ(threads_reaching(per_core.proc.pid(), per_core_want), per_core_want);
  }
}

// Many clients at once from several threads, each answered in full; at
// SIGTERM the command ends with 0 and every connection has its line in the
// access log, those still open at the stop too (kept ones that were
// answered, ones halfway through a request, ones that sent nothing).
TEST(Workers, ManyClientsAreAnsweredAndTheStopLogsEveryConnection) {
  constexpr int kThreads = 6, kRounds = 4, kAtOnce = 40;
  constexpr int kKept = 30, kHalf = 10, kSilent = 10;
  ASSERT_TRUE(e2e::allow_descriptors(4 * (kThreads * kAtOnce + kKept + kHalf + kSilent)));
  e2e::TempDir root, logs;
  fill_root(root, "plain");
  std::string log = logs.path() + "/access.log";
  e2e::Server four(root.path(), {"-k", "1", "-w", "4", "-l", log});
  const std::string file = without_dates(e2e::exchange(four.port, requests()[0].bytes));
  ASSERT_EQ(status_line(file), "HTTP/1.1 200 OK") << file;
  const std::string note = "GET /docs/note.txt HTTP/1.0\r\n\r\n";
  const std::string note_answer = without_dates(e2e::exchange(four.port, note));
  ASSERT_EQ(status_line(note_answer), "HTTP/1.1 200 OK") << note_answer;
  // Those two, and the harness's own that found the port listening.
  long connections = 3;

  std::atomic<int> wrong{0}, right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<e2e::Client>> clients;
        for (int i = 0; i < kAtOnce; ++i) clients.push_back(std::make_unique<e2e::Client>(four.port));
        for (int i = 0; i < kAtOnce; ++i)
          clients[i]->send((i + t) % 2 ? requests()[0].bytes : note);
        for (int i = 0; i < kAtOnce; ++i) {
          std::string got = without_dates(clients[i]->read_all(30s));
          ++(got == ((i + t) % 2 ? file : note_answer) ? right : wrong);
        }
      }
    });
  for (auto& t : threads) t.join();
  connections += kThreads * kRounds * kAtOnce;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(right.load(), kThreads * kRounds * kAtOnce);

  // Connections open at the stop: kept after an answer, halfway through a
  // request, and silent.
  std::vector<std::unique_ptr<e2e::Client>> open;
  for (int i = 0; i < kKept; ++i) {
    open.push_back(std::make_unique<e2e::Client>(four.port));
    ASSERT_TRUE(open.back()->send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = open.back()->read_until("of plain\n", 10s);
    ASSERT_NE(got.find("line 39 of plain\n"), std::string::npos) << got;
  }
  for (int i = 0; i < kHalf; ++i) {
    open.push_back(std::make_unique<e2e::Client>(four.port));
    ASSERT_TRUE(open.back()->send("GET /a.txt HTTP/1.1\r\nHo"));
  }
  for (int i = 0; i < kSilent; ++i) open.push_back(std::make_unique<e2e::Client>(four.port));
  connections += kKept + kHalf + kSilent;
  // Each connection taken by a loop and what it sent read: then the stop
  // has them all to close.
  for (int i = 0; i < 500 && (waiting_for_accept(four.port) > 0 || e2e::unread_by_server(four.port) > 0); ++i)
    std::this_thread::sleep_for(10ms);

  four.proc.signal(SIGTERM);
  int status = four.proc.wait_exit(e2e::Process::kStopGrace);
  ASSERT_NE(status, -1) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << four.proc.err();
  for (auto& c : open) EXPECT_TRUE(c->closed_within(10s));
  EXPECT_EQ(lines_of(log), connections);
}

}  // namespace
