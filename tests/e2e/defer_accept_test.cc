// Deferred accept (defer_accept): a connection that has sent nothing stays
// in the kernel, holding no descriptor of the server, and is answered as
// ever once its request comes; without the option it is taken at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sockets among a process's open descriptors (its listener and its
// connections; the wake and the file events are not sockets).
int sockets_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// True once the process holds `want` sockets, looked at every 20 ms for at
// most `limit`.
bool sockets_reach(pid_t pid, int want, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (sockets_of(pid) == want) return true;
  return false;
}

// The most sockets the process held, looked at every 20 ms over `span`.
int most_sockets(pid_t pid, std::chrono::milliseconds span) {
  int most = 0;
  for (auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(20ms))
    most = std::max(most, sockets_of(pid));
  return most;
}

std::string without_dates(std::string s) {
  static const std::regex date("(\r\n(Date|Last-Modified): )[^\r]*");
  return std::regex_replace(s, date, "$1*");
}

TEST(DeferredAccept, ASilentConnectionWaitsInTheKernelUntilItSends) {
  e2e::TempDir dir;
  dir.write("hello.txt", "hello\n");
  const std::string request = "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string want;
  {
    e2e::Server plain(dir.path());
    want = without_dates(e2e::exchange(plain.port, request));
  }
  ASSERT_EQ(e2e::body_of(want), "hello\n");

  // "0": taken at once, as without the option. "30": the kernel keeps it
  // for 31 s, longer than the test looks. "1": kept about a second, then
  // handed over though it sent nothing, to meet the server's own limits.
  struct Case {
    const char* seconds;
    bool taken_while_silent;
  } cases[] = {{"0", true}, {"30", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-A ") + c.seconds);
    e2e::Server server(dir.path(), {"-A", c.seconds});
    const pid_t pid = server.proc.pid();
    EXPECT_EQ(without_dates(e2e::exchange(server.port, request)), want);
    ASSERT_TRUE(sockets_reach(pid, 1, 10s)) << "the listener alone at rest; " << sockets_of(pid) << " sockets";

    e2e::Client client(server.port);
    ASSERT_TRUE(client.connected());
    if (c.taken_while_silent)
      EXPECT_TRUE(sockets_reach(pid, 2, 10s)) << "the silent connection was not taken";
    else
      EXPECT_EQ(most_sockets(pid, 1500ms), 1) << "a connection that sent nothing was taken";
    // The request after the pause gets the bytes a connection sent at once
    // gets, and the connection's descriptor goes with its answer.
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(without_dates(client.read_all()), want);
    EXPECT_TRUE(sockets_reach(pid, 1, 10s)) << sockets_of(pid) << " sockets after the answer";
    EXPECT_TRUE(server.proc.running());
  }
}

}  // namespace
