// Server values: what their calls refuse, their life (made, run, stopped
// and freed, many times over, leaving nothing behind), a free while they
// run, and the handler pool beside the loop.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tornel/tornel.h"

namespace {

using namespace std::chrono_literals;

// The process's open descriptors and threads, from /proc.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

int threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// One request on a new connection to 127.0.0.1:port; what came back.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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

int text(UrlHandlerArg* arg) {
  const char* t = static_cast<const char*>(arg->user_data);
  return tornel_respond(arg, 200, nullptr, t, strlen(t));
}

// A server answering /hello on 127.0.0.1 at a port of the system's choice.
tornel_server* hello_server() {
  tornel_server* s = tornel_server_new();
  static char hello[] = "hello\n";
  if (!s || tornel_server_setopt(s, "serve_files", "0") != 0 ||
      tornel_server_route(s, "GET", "/hello", text, hello, 0) != 0 || tornel_server_listen(s, "127.0.0.1", 0, nullptr) != 0) {
    ADD_FAILURE() << (s ? tornel_server_error(s) : "no memory");
    tornel_server_free(s);
    return nullptr;
  }
  return s;
}

// The answer to an HTTP/1.0 request without keep-alive, as the short form's
// server gives it.
const char kHelloResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";

TEST(ServerValue, CallsRefuseWhatTheyCannotTake) {
  tornel_server* s = tornel_server_new();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* label;
    int got;
    int err;
  } cases[] = {
      {"an unknown option", tornel_server_setopt(s, "no_such_option", "1"), EINVAL},
      {"a number that is none", tornel_server_setopt(s, "workers", "four"), EINVAL},
      {"a switch other than 0 or 1", tornel_server_setopt(s, "keep_alive", "yes"), EINVAL},
      {"a pattern without its slash", tornel_server_route(s, "GET", "items", text, nullptr, 0), EINVAL},
      {"a star inside a pattern", tornel_server_route(s, "GET", "/a*/b", text, nullptr, 0), EINVAL},
      {"an unknown flag", tornel_server_route(s, "GET", "/a", text, nullptr, 8), EINVAL},
      {"a WebSocket path without its slash", tornel_server_websocket(s, "ws", nullptr, nullptr), EINVAL},
      {"a name for an address", tornel_server_listen(s, "localhost", 0, nullptr), EINVAL},
      {"a port past the last", tornel_server_listen(s, "127.0.0.1", 70000, nullptr), EINVAL},
      {"a certificate that is not there", tornel_server_listen(s, "127.0.0.1", 0, "/nonexistent.pem"), EINVAL},
      {"a run without a listener", tornel_server_run(s), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, -1);
  }
  // errno is the last call's; each call's text names it.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(std::string(tornel_server_error(s)).find("no listener"), std::string::npos) << tornel_server_error(s);
  EXPECT_EQ(tornel_server_setopt(s, "workers", "2"), 0);
  EXPECT_EQ(tornel_server_setopt(s, "document_root", nullptr), 0);

  // A port another listener holds.
  ASSERT_EQ(tornel_server_listen(s, "127.0.0.1", 0, nullptr), 0);
  int taken = tornel_server_port(s, 0);
  ASSERT_GT(taken, 0);
  EXPECT_EQ(tornel_server_port(s, 1), -1);
  tornel_server* other = tornel_server_new();
  EXPECT_EQ(tornel_server_listen(other, "127.0.0.1", taken, nullptr), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_NE(std::string(tornel_server_error(other)).find("bind"), std::string::npos) << tornel_server_error(other);
  tornel_server_free(other);
  tornel_server_free(s);
}

// Made, run, stopped and freed again and again: every descriptor and
// thread it made goes with it (and in the sanitizer build, every byte).
TEST(ServerValue, MadeRunStoppedAndFreedAThousandTimes) {
  // A thread first: a run-time that starts one of its own with the first
  // (ThreadSanitizer's) has it counted before.
  std::thread([] {}).join();
  const int fds = open_descriptors(), threads_before = threads();
  for (int i = 0; i < 1000; ++i) {
    tornel_server* s = hello_server();
    ASSERT_NE(s, nullptr);
    // Every tenth with more loops, a pool route and a request served.
    bool busy = i % 10 == 0;
    if (busy) {
      static char pooled[] = "pooled\n";
      ASSERT_EQ(tornel_server_setopt(s, "workers", "3"), 0);
      ASSERT_EQ(tornel_server_route(s, "GET", "/pooled", text, pooled, TORNEL_ON_POOL), 0);
    }
    int port = tornel_server_port(s, 0);
    std::atomic<int> result{-2};
    std::thread run([&] { result = tornel_server_run(s); });
    if (busy) {
      EXPECT_EQ(exchange(port, "GET /hello HTTP/1.0\r\n\r\n"), kHelloResponse);
      EXPECT_EQ(exchange(port, "GET /pooled HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\npooled\n");
    }
    tornel_server_stop(s);
    run.join();
    EXPECT_EQ(result, 0) << tornel_server_error(s);
    tornel_server_free(s);
    if (HasFailure()) break;
  }
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(threads(), threads_before);
}

// A server freed while it runs is stopped first: the run returns, and the
// free waits for it.
TEST(ServerValue, AFreeWhileItRunsStopsItFirst) {
  tornel_server* s = hello_server();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(tornel_server_setopt(s, "workers", "2"), 0);
  int port = tornel_server_port(s, 0);
  std::atomic<int> result{-2};
  std::thread run([&] { result = tornel_server_run(s); });
  EXPECT_EQ(exchange(port, "GET /hello HTTP/1.0\r\n\r\n"), kHelloResponse);
  tornel_server_free(s);
  // The run has ended by now; its result reaches the variable as its
  // thread goes on, so it is read once the thread is joined.
  run.join();
  EXPECT_EQ(result, 0);
  // A second run of one server is refused.
  tornel_server* again = hello_server();
  ASSERT_NE(again, nullptr);
  tornel_server_stop(again);
  EXPECT_EQ(tornel_server_run(again), 0);  // a stop before the run ends it at once
  EXPECT_EQ(tornel_server_run(again), -1);
  EXPECT_EQ(errno, EBUSY);
  tornel_server_free(again);
}

// While a handler on the pool waits, the loop answers others; its own
// answer follows once it returns.
std::atomic<bool> release_pooled{false};
int held(UrlHandlerArg* arg) {
  for (int i = 0; i < 2000 && !release_pooled; ++i) std::this_thread::sleep_for(5ms);
  return tornel_respond(arg, 200, nullptr, "held\n", 5);
}

TEST(ServerValue, APoolHandlerHoldsAPoolThreadNotTheLoop) {
  tornel_server* s = hello_server();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(tornel_server_setopt(s, "pool_threads", "2"), 0);
  ASSERT_EQ(tornel_server_route(s, "GET", "/held", held, nullptr, TORNEL_ON_POOL), 0);
  int port = tornel_server_port(s, 0);
  std::thread run([&] { tornel_server_run(s); });
  std::string held_answer[2];
  std::atomic<int> answered{0};
  std::thread waiting[2];
  for (int i = 0; i < 2; ++i)
    waiting[i] = std::thread([&, i] {
      held_answer[i] = exchange(port, "GET /held HTTP/1.0\r\n\r\n");
      ++answered;
    });
  // Both pool threads are held (or about to be): the loop answers at once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(port, "GET /hello HTTP/1.0\r\n\r\n"), kHelloResponse);
  EXPECT_EQ(answered, 0) << "answered before their handler returned";
  release_pooled = true;
  for (std::thread& t : waiting) t.join();
  for (const std::string& a : held_answer) EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nheld\n");
  tornel_server_stop(s);
  run.join();
  tornel_server_free(s);
}

}  // namespace
