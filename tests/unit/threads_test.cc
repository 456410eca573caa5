// Many threads at a running server at once: calls handed to its loops and
// wakes from threads of their own while clients load it, then its stop in
// the midst of it all. Each call handed either runs once, on the thread of
// the loop it was handed to, or is refused; every answer a client gets is
// whole or none; nothing is left behind. The ThreadSanitizer build runs
// these to find the races the counts cannot show.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tornel/tornel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kHello[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";

// One request on a new connection to 127.0.0.1:port; what came back (""
// when the connection was refused or closed at once).
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

int hello(UrlHandlerArg* arg) { return tornel_respond(arg, 200, nullptr, "hello\n", 6); }

// Clients on threads of their own, each asking for /hello one connection
// after another until told to stop (or a bounded number of times).
class Clients {
 public:
  Clients(int port, int threads, int most_each) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, port, most_each] {
        for (int i = 0; i < most_each && !stop_.load(); ++i) {
          std::string got = exchange(port, "GET /hello HTTP/1.0\r\n\r\n");
          if (got == kHello)
            ++whole_;
          else if (got.empty())
            ++none_;
          else
            record_wrong(got);
        }
      });
  }
  ~Clients() { join(); }
  void join() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  long whole() const { return whole_.load(); }
  long none() const { return none_.load(); }
  std::string wrong() {
    std::lock_guard<std::mutex> hold(lock_);
    return wrong_;
  }

 private:
  void record_wrong(const std::string& got) {
    std::lock_guard<std::mutex> hold(lock_);
    if (wrong_.empty()) wrong_ = got;
  }
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> whole_{0}, none_{0};
  std::mutex lock_;
  std::string wrong_;
};

// A thread that hands calls: kBeforeStop of them at once, then one every
// tenth of a millisecond until the stop, so that the stop meets calls
// under way; after the stop, kAfterStop more (*after counts them), which
// must be refused. False past the deadline.
constexpr long kBeforeStop = 400, kAfterStop = 100;
bool pace(long i, const std::atomic<bool>& stopped, long* after, Clock::time_point deadline) {
  if (stopped.load()) {
    ++*after;
    return true;
  }
  if (i >= kBeforeStop) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// ---- a server value with two loops ---------------------------------------

// The loops seen by the handler, each with its thread.
std::mutex loops_lock;
std::map<tornel_loop*, std::thread::id> loop_threads;

int note_loop(UrlHandlerArg* arg) {
  {
    std::lock_guard<std::mutex> hold(loops_lock);
    loop_threads[tornel_loop_of(arg->connection)] = std::this_thread::get_id();
  }
  return hello(arg);
}

struct Handed {
  tornel_loop* loop;
  std::atomic<long>* ran;
  std::atomic<long>* elsewhere;
};

void run_handed(void* arg) {
  std::unique_ptr<Handed> h(static_cast<Handed*>(arg));
  std::thread::id want;
  {
    std::lock_guard<std::mutex> hold(loops_lock);
    want = loop_threads[h->loop];
  }
  ++*(std::this_thread::get_id() == want ? h->ran : h->elsewhere);
}

TEST(Threads, CallsAndWakesFromManyThreadsWhileClientsLoadTheLoopsThenTheStop) {
  constexpr int kRounds = 4, kHanders = 6, kClientThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard<std::mutex> hold(loops_lock);
      loop_threads.clear();
    }
    tornel_server* s = tornel_server_new();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tornel_server_setopt(s, "serve_files", "0"), 0);
    ASSERT_EQ(tornel_server_setopt(s, "workers", "2"), 0);
    ASSERT_EQ(tornel_server_route(s, "GET", "/hello", note_loop, nullptr, 0), 0);
    ASSERT_EQ(tornel_server_listen(s, "127.0.0.1", 0, nullptr), 0) << tornel_server_error(s);
    const int port = tornel_server_port(s, 0);
    std::atomic<int> result{-2};
    std::thread run([&] { result = tornel_server_run(s); });

    // Both loops, as the clients' connections land on them: a loop busy
    // with one leaves the next to the other.
    Clients clients(port, kClientThreads, 3000);
    std::vector<tornel_loop*> loops;
    for (auto start = Clock::now(); loops.size() < 2 && Clock::now() - start < 20s;) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> hold(loops_lock);
      loops.clear();
      for (auto& [loop, thread] : loop_threads) loops.push_back(loop);
    }
    if (loops.size() < 2) {
      tornel_server_free(s);
      run.join();
      FAIL() << "the two loops did not both take connections";
    }
    std::atomic<long> handed{0}, refused{0}, ran{0}, elsewhere{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> handers;
    for (int t = 0; t < kHanders; ++t)
      handers.emplace_back([&, t] {
        // Through the stop, and a bounded number after it: those must be
        // refused. Half the threads wake the loops in between.
        long after = 0;
        const auto deadline = Clock::now() + 30s;
        for (long i = 0; after < kAfterStop; ++i) {
          if (!pace(i, stopped, &after, deadline)) break;
          tornel_loop* loop = loops[static_cast<size_t>(i + t) % 2];
          auto h = std::make_unique<Handed>(Handed{loop, &ran, &elsewhere});
          if (tornel_loop_run(loop, run_handed, h.get()) == 0) {
            (void)h.release();  // the loop's now
            ++handed;
          } else {
            ++refused;
          }
          if (t % 2) tornel_loop_wake(loop);
        }
      });
    auto start = Clock::now();
    while ((handed.load() < kBeforeStop * kHanders || clients.whole() < 50) && Clock::now() - start < 20s)
      std::this_thread::sleep_for(5ms);
    tornel_server_stop(s);
    run.join();
    const long ran_by_the_stop = ran.load() + elsewhere.load();
    stopped.store(true);
    for (std::thread& t : handers) t.join();

    EXPECT_EQ(result.load(), 0) << tornel_server_error(s);
    EXPECT_GE(handed.load(), kBeforeStop * kHanders);
    // Every call taken ran by the end of the run, on its loop's thread; the
    // rest were refused.
    EXPECT_EQ(ran_by_the_stop, handed.load());
    EXPECT_EQ(ran.load(), handed.load());
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_GE(refused.load(), kAfterStop * kHanders);
    // The clients waiting on the listener are let go as it closes.
    tornel_server_free(s);
    clients.join();
    EXPECT_GE(clients.whole(), 50);
    EXPECT_EQ(clients.wrong(), "") << "an answer neither whole nor none";
    if (HasFailure()) break;
  }
}

// ---- the default server ---------------------------------------------------

// A listening socket of our own on 127.0.0.1 for tornel_poll; its port.
int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

struct Counted {
  std::thread::id loop;
  std::atomic<long>* ran;
  std::atomic<long>* elsewhere;
};

void run_counted(void* arg) {
  std::unique_ptr<Counted> c(static_cast<Counted*>(arg));
  ++*(std::this_thread::get_id() == c->loop ? c->ran : c->elsewhere);
}

// Rounds of tornel_init, passes and tornel_fini, so that the end meets the
// calls, the wakes and the clients in many of its moments.
TEST(Threads, TheDefaultLoopTakesCallsAndWakesFromManyThreadsUnderClientsThroughItsEnd) {
  constexpr int kRounds = 4, kHanders = 6, kClientThreads = 3;
  tornel_setopt("serve_files", "0");
  ASSERT_NE(tornel_register_url("/hello", hello, nullptr), nullptr);
  const std::thread::id loop = std::this_thread::get_id();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tornel_init(nullptr);
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);

    Clients clients(port, kClientThreads, 3000);
    std::atomic<long> handed{0}, refused{0}, ran{0}, elsewhere{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> handers;
    for (int t = 0; t < kHanders; ++t)
      handers.emplace_back([&, t] {
        long after = 0;
        const auto deadline = Clock::now() + 30s;
        for (long i = 0; after < kAfterStop; ++i) {
          if (!pace(i, stopped, &after, deadline)) break;
          auto c = std::make_unique<Counted>(Counted{loop, &ran, &elsewhere});
          if (tornel_run_on_loop(run_counted, c.get()) == 0) {
            (void)c.release();
            ++handed;
          } else {
            ++refused;
          }
          if (t % 2) tornel_wake();
        }
      });
    // The loop's passes wait up to a second each: the calls and wakes end
    // them sooner.
    auto start = Clock::now();
    while ((handed.load() < kBeforeStop * kHanders || clients.whole() < 50) &&
           Clock::now() - start < 20s)
      tornel_poll(listener, 1000);
    tornel_fini();
    const long ran_by_the_stop = ran.load() + elsewhere.load();
    stopped.store(true);
    for (std::thread& t : handers) t.join();
    close(listener);  // lets go of the clients that wait on it
    clients.join();

    EXPECT_GE(handed.load(), kBeforeStop * kHanders);
    EXPECT_EQ(ran_by_the_stop, handed.load());
    EXPECT_EQ(ran.load(), handed.load());
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_GE(refused.load(), kAfterStop * kHanders);
    EXPECT_GE(clients.whole(), 50) << clients.none() << " closed without an answer";
    EXPECT_EQ(clients.wrong(), "") << "an answer neither whole nor none";
    if (HasFailure()) break;
  }
}

}  // namespace
