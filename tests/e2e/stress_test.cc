// Clients that hold the server's attention without doing their part: many
// silent connections, and one that never reads its large response. The one
// thread must keep serving everybody else.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::Server;
using e2e::TempDir;

const char kPage[] = "<html>still here</html>";

TEST(Starvation, SilentConnectionsDoNotKeepOthersOut) {
  TempDir dir;
  dir.write("index.html", kPage);
  Server server(dir.path());
  ASSERT_TRUE(server.proc.wait_listening(server.port));

  // Connected, and never a byte sent: each waits for a head that does not
  // come, for the whole of its life.
  std::vector<std::unique_ptr<Client>> silent;
  std::vector<Clock::time_point> connected_at;
  for (int i = 0; i < 500; ++i) {
    connected_at.push_back(Clock::now());
    silent.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(silent.back()->connected()) << "silent connection " << i;
  }
  std::vector<pollfd> watch;
  for (const auto& c : silent) watch.push_back(pollfd{c->fd(), POLLIN, 0});

  // A normal client is served promptly every 2 s through their whole life,
  // up to the pass that releases them all; none of them is dropped early.
  for (int round = 0; round <= 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_until(connected_at.front() + round * 2s);
    if (round * 2s < 29s) {
      ASSERT_EQ(poll(watch.data(), watch.size(), 0), 0) << "a silent connection ended before its expiry";
    }
    auto asked = Clock::now();
    std::string reply = e2e::exchange(server.port, "GET /index.html HTTP/1.0\r\n\r\n", 5s);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 1.0);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(e2e::body_of(reply), kPage);
  }
  ASSERT_TRUE(server.proc.running());

  // Then the server lets each of them go, shortly after its expiry.
  int still_open = 0;
  for (size_t i = 0; i < silent.size(); ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connected_at[i] + 40s - Clock::now());
    if (!silent[i]->closed_within(left)) ++still_open;
  }
  EXPECT_EQ(still_open, 0) << "silent connections open 40 s after connecting";
}

TEST(Starvation, ClientThatNeverReadsDoesNotStopOthers) {
  TempDir dir;
  dir.write("big.bin", std::string(10 << 20, 'x'));
  dir.write("small.html", kPage);
  Server server(dir.path());
  ASSERT_TRUE(server.proc.wait_listening(server.port));

  // Asks for the 10 MiB file and never reads it: the socket buffers fill and
  // the server can send it nothing more.
  Client stuck(server.port);
  ASSERT_TRUE(stuck.connected());
  ASSERT_TRUE(stuck.send("GET /big.bin HTTP/1.0\r\n\r\n"));
  std::this_thread::sleep_for(500ms);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string reply = e2e::exchange(server.port, "GET /small.html HTTP/1.0\r\n\r\n", 5s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(e2e::body_of(reply), kPage);
  }

  // The stuck client's response is still there for it, unharmed, once it
  // reads.
  std::string head = stuck.read_some(5s, 4096);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
  ASSERT_TRUE(server.proc.running());
}

}  // namespace
