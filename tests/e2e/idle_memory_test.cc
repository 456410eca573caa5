// What a connection that is not being answered costs the server in resident
// memory: one that has sent nothing, one kept after its response, one that
// has sent part of a head and stopped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Bytes of resident memory per connection that a waiting connection may
// add. The goal is 4 KiB, and the server meets it with room to spare in a
// plain build (its record is under 2 KiB). The sanitizers put red zones
// around every allocation and hold freed memory back for a while, so a kept
// connection still counts the texts of its last request (3 KiB of cookie
// below); their bound is 8 KiB. Either is far below what the fault
// caught here costs: a 64 KiB buffer touched per connection, or texts of
// the request held at their largest size.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundBytes = 8 * 1024;
#else
constexpr long kBoundBytes = 4 * 1024;
#endif

TEST(IdleMemory, WaitingConnectionsCostLittle) {
  constexpr int kPerKind = 600;  // many, so that the allocator's own steps average out
  if (!e2e::allow_descriptors(4 * kPerKind + 200)) GTEST_SKIP() << "descriptor limit too low";

  e2e::TempDir dir;
  dir.write("a.txt", "hello\n");
  // Kept connections wait a minute for their next request: longer than the
  // test.
  e2e::Server server(dir.path(), {"-k", "1", "-K", "60"});
  const pid_t pid = server.proc.pid();
  const std::string request = "GET /a.txt HTTP/1.1\r\n\r\n";
  // A request whose head outgrows the first block a head is read into.
  const std::string long_request = "GET /a.txt HTTP/1.1\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";

  // Served: the server has taken every connection made before this one
  // (its listener hands them out in order) and answered.
  auto served = [&] {
    std::string got = e2e::exchange(server.port, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && e2e::body_of(got) == "hello\n";
  };
  // The first requests make what the server makes once: its work areas and
  // the spare blocks. Connections are not made ahead: the memory their
  // records leave behind would be found again by the ones measured.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(served());

  struct Kind {
    const char* label;
    std::string sent;      // what each connection sends
    bool reads_response;   // it waits for its response, and the connection stays
  } kinds[] = {
      {"connected, nothing sent", "", false},
      {"kept after one response", request, true},
      {"kept after one long request", long_request, true},
      {"half a head, then silent", "GET /a.txt HTTP/1.1\r\nUser-Agent: slow", false},
  };
  std::vector<std::unique_ptr<e2e::Client>> held;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label);
    long before = e2e::resident_kib(pid);
    ASSERT_GT(before, 0);
    for (int i = 0; i < kPerKind; ++i) {
      held.push_back(std::make_unique<e2e::Client>(server.port));
      e2e::Client& c = *held.back();
      ASSERT_TRUE(c.connected()) << i;
      if (!k.sent.empty()) {
        ASSERT_TRUE(c.send(k.sent)) << i;
      }
      if (k.reads_response) {
        std::string got = c.read_until("hello\n");
        ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << got;
        ASSERT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
      }
    }
    ASSERT_TRUE(served());
    long after = e2e::resident_kib(pid);
    long per_connection = (after - before) * 1024 / kPerKind;
    EXPECT_LE(per_connection, kBoundBytes) << before << " KiB before, " << after << " KiB after";
    std::printf("%s: %ld bytes per connection\n", k.label, per_connection);
  }

  // Every one of them is still a live connection that is answered.
  for (size_t i = 0; i < held.size(); i += kPerKind) {
    e2e::Client& c = *held[i];
    if (i >= 3 * kPerKind) {
      ASSERT_TRUE(c.send("\r\n\r\n"));  // ends the half head
    } else {
      ASSERT_TRUE(c.send(request));
    }
    std::string got = c.read_until("hello\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << got;
  }
}

// Clients that pipeline requests and never read the answers: what each
// holds in the server while its answers wait on a full socket, and what the
// server holds once they have all gone. The bounds are four times what
// nginx holds for such a client (2.8 KiB, one run on this machine) and,
// after the burst, the resident size within 8 MiB of where it started.
// Reading a whole buffer of a client's pipelined requests ahead, and a
// heap that keeps what a burst freed, cost 114 KiB per client and over
// 100 MiB after they left.
TEST(IdleMemory, PipelinersThatNeverReadCostLittleAndMemoryIsGivenBack) {
  constexpr int kClients = 500;
  if (!e2e::allow_descriptors(2 * kClients + 200)) GTEST_SKIP() << "descriptor limit too low";

  e2e::TempDir dir;
  dir.write("a.txt", "hello\n");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in quarantine (256 MiB of them) rather
  // than reusing them: the resident size would count how much the server
  // has freed, not what it holds. Without it the figure is what it holds,
  // with the red zones around its blocks.
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string asan = std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
                     "quarantine_size_mb=0";
  e2e::Server server(dir.path(), {"-k", "1", "-K", "60"}, {asan});
#else
  e2e::Server server(dir.path(), {"-k", "1", "-K", "60"});
#endif
  const pid_t pid = server.proc.pid();
  auto served = [&] {
    std::string got = e2e::exchange(server.port, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    return e2e::body_of(got) == "hello\n";
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(served());
  const long start = e2e::resident_kib(pid);
  ASSERT_GT(start, 0);

  std::string requests;
  while (requests.size() < 64 * 1024) requests += "GET /a.txt HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<e2e::Client>> held;
  for (int i = 0; i < kClients; ++i) {
    held.push_back(std::make_unique<e2e::Client>(server.port));
    e2e::Client& c = *held.back();
    ASSERT_TRUE(c.connected()) << i;
    // What the sockets take in one go; the client never reads.
    fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    ASSERT_GT(::send(c.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), 0) << i;
  }
  // The server has answered until each socket is full.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(served());
  long during = e2e::resident_kib(pid);
  long per_client = (during - start) * 1024 / kClients;
  std::printf("pipelining, never reading: %ld bytes per client\n", per_client);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers put red zones and their own records around every block:
  // about 11 KiB a client here, where the fault costs far more (two 64 KiB
  // blocks touched, and their red zones).
  EXPECT_LE(per_client, 32 * 1024) << start << " KiB before, " << during << " KiB with the clients";
#else
  EXPECT_LE(per_client, 4 * 2867) << start << " KiB before, " << during << " KiB with the clients";
#endif

  held.clear();  // gone, their answers unread
  long after = -1;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    after = e2e::resident_kib(pid);
    if (after - start < 8 * 1024) break;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' allocator keeps freed memory in its quarantine and
  // does not hand pages back when asked: only the plain build shows it.
  EXPECT_LT(after - start, 8 * 1024) << start << " KiB before, " << during << " KiB with the clients, " << after
                                     << " KiB 5 s after they left";
#endif
  EXPECT_TRUE(served());
}

}  // namespace
