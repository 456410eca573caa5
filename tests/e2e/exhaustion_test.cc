// Clients and scripts that would hold on to the server's resources: a script
// that never ends and never writes, a client that dribbles its request, and
// more clients than the server has descriptors for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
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
using e2e::Server;
using e2e::TempDir;

const char kPage[] = "<html>served</html>";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Polls cond every 20 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The fields of /proc/PID/stat after the command name, from field 3 (state)
// on; empty when there is no such process.
std::vector<std::string> stat_fields(int pid) {
  std::string s = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Ended: no process, or a zombie (of whoever adopted it).
bool ended(int pid) {
  auto f = stat_fields(pid);
  return f.empty() || f[0] == "Z";
}

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = stat_fields(atoi(name.c_str()));
    if (f.size() > 1 && atoi(f[1].c_str()) == parent) out.push_back(atoi(name.c_str()));
  }
  return out;
}

// User plus system CPU time the process has used, in seconds.
double cpu_seconds(int pid) {
  auto f = stat_fields(pid);
  if (f.size() < 13) return -1;
  // utime and stime are fields 14 and 15 of the whole line.
  return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(Expiry, SilentScriptAndDribblingClientReleasedAtExpiry) {
  TempDir dir;
  // Never writes and never ends; exec keeps the pid it wrote down.
  dir.write("forever.cgi", "#!/bin/sh\necho $$ > pid\nexec sleep 1000\n");
  fs::permissions(dir.path() + "/forever.cgi", fs::perms::owner_all);
  Server server(dir.path());

  auto asked = Clock::now();
  Client waiting(server.port);
  ASSERT_TRUE(waiting.send("GET /forever.cgi HTTP/1.1\r\nHost: x\r\n\r\n"));
  int sleeper = 0;
  ASSERT_TRUE(eventually([&] {
    sleeper = atoi(e2e::read_file(dir.path() + "/pid").c_str());
    return sleeper > 0 && e2e::read_file("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n";
  }));

  // A byte every two seconds, for as long as the connection lasts: each
  // byte is activity, but a head gets 30 s from its first byte, however it
  // dribbles.
  Client dribbler(server.port);
  auto first_byte = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string head = "GET /index.html HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop && Clock::now() < first_byte + 60s; ++i) {
      if (!dribbler.send(std::string(1, i < head.size() ? head[i] : 'x'))) break;
      for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });

  EXPECT_TRUE(waiting.closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(asked + 40s - Clock::now())))
      << "the client of a silent script is still connected after 40 s";
  EXPECT_GE(seconds_since(asked), 29.0) << "released before its expiry";

  EXPECT_TRUE(
      dribbler.closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(first_byte + 40s - Clock::now())))
      << "the dribbling client is still connected 40 s after its first byte";
  EXPECT_GE(seconds_since(first_byte), 29.0) << "released before 30 s from its first byte";
  stop = true;
  dribble.join();

  EXPECT_TRUE(eventually([&] { return ended(sleeper); })) << "the script's process " << sleeper << " still runs";
  EXPECT_TRUE(eventually([&] { return children_of(server.proc.pid()).empty(); }))
      << "children left: " << children_of(server.proc.pid()).size();
  ASSERT_TRUE(server.proc.running());
}

TEST(Exhaustion, OutOfDescriptorsTheServerSleepsAndRecovers) {
  TempDir dir;
  dir.write("index.html", kPage);
  int port = e2e::free_port();
  const std::string errors = dir.path() + "/errors.log";
  Process server({"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"", TORNEL_BIN, "-d", dir.path(), "-p",
                  std::to_string(port), "-e", errors},
                 dir.path());
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  std::string limits = e2e::read_file("/proc/" + std::to_string(server.pid()) + "/limits");
  ASSERT_NE(limits.find("Max open files            40 "), std::string::npos) << limits;

  // More idle connections than the server has descriptors: the last ones
  // stay in the listener's queue.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected()) << "idle connection " << i;
  }
  EXPECT_EQ(e2e::exchange(port, "GET /index.html HTTP/1.0\r\n\r\n", 2s), "") << "served with every descriptor taken";

  // Clients keep arriving; a server that keeps trying to take them spins.
  double before = cpu_seconds(server.pid());
  ASSERT_GE(before, 0);
  auto start = Clock::now();
  for (int i = 0; i < 20 && Clock::now() < start + 5s; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected()) << "late client " << i;
    clients.back()->send("GET /index.html HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_until(start + (i + 1) * 250ms);
  }
  double used = cpu_seconds(server.pid()) - before;
  EXPECT_LT(used, 0.5) << "CPU seconds used in " << seconds_since(start) << " s while out of descriptors";

  // The failure is logged once for the whole episode.
  std::string log = e2e::read_file(errors);
  size_t warnings = 0;
  for (size_t at = log.find("accept: "); at != std::string::npos; at = log.find("accept: ", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;

  // With the idle clients gone, service comes back.
  clients.clear();
  std::string reply = e2e::exchange(port, "GET /index.html HTTP/1.0\r\n\r\n", 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_EQ(e2e::body_of(reply), kPage) << reply << "\n" << e2e::read_file(errors);
  ASSERT_TRUE(server.running());
}

}  // namespace
