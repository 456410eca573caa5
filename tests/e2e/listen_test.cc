// Listening sockets: tornel_listen's errors returned to the program, the
// dual-stack default, the listen_address option, and how IPv4 and IPv6
// clients are shown in the access log and to scripts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tornel/tornel.h"

namespace {

using namespace std::chrono_literals;

// Checks which addresses a listening socket covers, first by calling tornel_listen inside the test
// process, then by starting the server program with different -a values. Reachability is judged
// with bare TCP connections: connects makes one attempt, and wait_connects repeats it until a
// started server answers. Curl then makes the HTTP requests, and the last test compares the client
// address in the access log and in a CGI script's output for both address families.
const char kCurl[] = "/usr/bin/curl";

// True when a TCP connection to address:port is accepted.
bool connects(const std::string& address, int port) {
  sockaddr_storage sa{};
  socklen_t len;
  // Colons occur in every IPv6 literal and in no dotted IPv4 address, so "::1" takes the first
  // branch. Names are not resolved: inet_pton reads numeric text only.
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake for a listening socket by itself, so this succeeds without
  // an accept, which the test of tornel_listen never calls.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  close(fd);
  return ok;
}

// Tries up to 500 times with 20 ms between attempts, about 10 seconds. A process that has exited
// ends the wait at once, so the caller can print its error output.
bool wait_connects(e2e::Process& proc, const std::string& address, int port) {
  for (int i = 0; i < 500; ++i) {
    if (!proc.running()) return false;
    if (connects(address, port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(TornelListen, ErrorsAreReturnedAndTheProgramGoesOn) {
  int port = e2e::free_port();
  // Stays open through the table below: this socket is what makes the port taken in the EADDRINUSE
  // cases.
  int v4 = tornel_listen("127.0.0.1", port);
  ASSERT_GE(v4, 0);

  struct Case {
    const char* label;
    const char* address;
    int port;
    int want_errno;
  } cases[] = {
      {"every address, port taken on IPv4", nullptr, port, EADDRINUSE},
      {"the same address again", "127.0.0.1", port, EADDRINUSE},
      {"every IPv4 address", "0.0.0.0", port, EADDRINUSE},
      {"not an address", "localhost", port, EINVAL},
      {"not an address either", "127.0.0.1:80", port, EINVAL},
      {"port too large", "127.0.0.1", 65536, EINVAL},
      {"negative port", "127.0.0.1", -1, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_EQ(tornel_listen(c.address, c.port), -1);
    EXPECT_EQ(errno, c.want_errno);
  }

  // Still here, and the same port is free on IPv6 loopback.
  int v6 = tornel_listen("::1", port);
  // Would fail if the refused attempt on every address had left an IPv6 socket open on this port.
  ASSERT_GE(v6, 0);
  EXPECT_TRUE(connects("::1", port));
  EXPECT_TRUE(connects("127.0.0.1", port));
  close(v6);
  close(v4);
  EXPECT_FALSE(connects("127.0.0.1", port));
  // Both released: every address, both families.
  int any = tornel_listen(nullptr, port);
  ASSERT_GE(any, 0);
  EXPECT_TRUE(connects("::1", port));
  EXPECT_TRUE(connects("127.0.0.1", port));
  close(any);
}

TEST(ListenAddress, BindsTheAddressGiven) {
  struct Case {
    const char* address;  // null: the default
    bool v4, v6;          // whether 127.0.0.1 and ::1 are reached
  } cases[] = {
      {nullptr, true, true},
      {"127.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"::1", false, true},
      {"::", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(default)");
    e2e::TempDir dir;
    dir.write("f.txt", "file\n");
    int port = e2e::free_port();
    std::vector<std::string> argv = {TORNEL_BIN, "-d", dir.path(), "-p", std::to_string(port)};
    if (c.address) argv.insert(argv.end(), {"-a", c.address});
    e2e::Process proc(argv, dir.path());
    ASSERT_TRUE(wait_connects(proc, c.v4 ? "127.0.0.1" : "::1", port)) << proc.err();
    EXPECT_EQ(connects("127.0.0.1", port), c.v4);
    EXPECT_EQ(connects("::1", port), c.v6);
    // The brackets keep the address's colons apart from the port, and -g stops curl from reading
    // them as a pattern.
    std::string host = c.v6 ? "[::1]" : "127.0.0.1";
    EXPECT_EQ(e2e::run({kCurl, "-sg", "http://" + host + ":" + std::to_string(port) + "/f.txt"}), "file\n");
  }
}

TEST(ListenAddress, ANameIsFatal) {
  e2e::TempDir dir;
  int status = 0;
  e2e::Process proc({TORNEL_BIN, "-d", dir.path(), "-p", std::to_string(e2e::free_port()), "-a", "localhost"},
                    dir.path());
  status = proc.wait_exit(10s);
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(proc.err().find("tornel_open_port: listen_address localhost is not a numeric IPv4 or IPv6 address\n"),
            std::string::npos)
      << proc.err();
}

TEST(ClientAddresses, Ipv4AndIpv6ClientsInTheLogAndTheScriptEnvironment) {
  e2e::TempDir dir;
  dir.write("f.txt", "file\n");
  dir.write("addr.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"$REMOTE_ADDR\"\n");
  std::filesystem::permissions(dir.path() + "/addr.cgi", std::filesystem::perms::owner_all);
  e2e::Server server(dir.path(), {"-l", dir.path() + "/access.log"});
  std::string p = std::to_string(server.port);
  struct Case {
    const char* host;
    const char* shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}};
  std::string want_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string base = std::string("http://") + c.host + ":" + p;
    EXPECT_EQ(e2e::run({kCurl, "-sg", "-A", "ua", base + "/f.txt"}), "file\n");
    EXPECT_EQ(e2e::run({kCurl, "-sg", "-A", "ua", base + "/addr.cgi"}), std::string(c.shown) + "\n");
    // The 5 is the length of "file\n"; the script's output varies in length with the address, so
    // its pattern takes any number.
    want_log += std::string(c.shown) + " - - \\[[^\\]]+\\] \"GET /f.txt HTTP/1.1\" 200 5 - \"ua\" \n";
    want_log += std::string(c.shown) + " - - \\[[^\\]]+\\] \"GET /addr.cgi HTTP/1.1\" 200 \\d+ - \"ua\" \n";
  }
  // Each line is written when its connection is released. The harness's
  // probe for the port left a line without a request first.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    std::string all = e2e::read_file(dir.path() + "/access.log");
    // Drops the first line. With no newline in the file yet, find gives npos, and npos + 1 wraps
    // to 0, so the whole text is kept.
    log = all.substr(all.find('\n') + 1);
    if (std::count(log.begin(), log.end(), '\n') >= 4) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::regex_match(log, std::regex(want_log))) << log;
  // An IPv4 client never shows as an IPv4-mapped IPv6 address.
  EXPECT_EQ(log.find("::ffff:"), std::string::npos);
}

}  // namespace
