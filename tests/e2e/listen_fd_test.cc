// Listening sockets the server did not open itself: the example serving a
// Unix socket it made, and the example and the tornel command (-E 1)
// serving descriptor 3 handed over as systemd's socket activation hands it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char kRequest[] = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Connects to the Unix socket at path, sends the request and reads to the
// close; "" when no connection was taken within 10 s.
std::string unix_exchange(e2e::Process& proc, const std::string& path, const std::string& request) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  for (int i = 0; i < 500 && proc.running(); ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string got;
      if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      return got;
    }
    close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

TEST(ListenFd, ExampleServesAUnixSocketItMade) {
  e2e::TempDir dir;
  std::string path = dir.path() + "/web.sock";
  e2e::Process proc({LISTEN_FD_EXAMPLE_BIN, path}, dir.path());
  std::string got = unix_exchange(proc, path, kRequest);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(e2e::body_of(got), "Hello through a socket of my own!\n");
  // Kept connections work there too: two requests, two answers.
  std::string two = unix_exchange(proc, path, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(kRequest));
  size_t first = two.find("HTTP/1.1 200 OK");
  EXPECT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << two;
}

// A TCP listener on 127.0.0.1 handed to the program as descriptor 3, with
// LISTEN_FDS=1 and LISTEN_PID set to the program's own pid, as systemd does
// (the shell execs the program, so its pid is the shell's $$). pid_text
// replaces $$ when given.
struct Handed {
  int port = e2e::free_port();
  std::unique_ptr<e2e::Process> proc;
  Handed(const std::vector<std::string>& argv, const std::string& cwd, const std::string& pid_text = "$$") {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(sock, 16), 0);
    // A copy the child inherits (no close-on-exec), below 10 for the shell.
    int inherited = fcntl(sock, F_DUPFD, 5);
    close(sock);
    EXPECT_GE(inherited, 5);
    EXPECT_LE(inherited, 9);
    std::string n = std::to_string(inherited);
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "exec 3<&" + n + " " + n + "<&-; export LISTEN_PID=" + pid_text +
                                         " LISTEN_FDS=1; exec \"$0\" \"$@\""};
    args.insert(args.end(), argv.begin(), argv.end());
    proc = std::make_unique<e2e::Process>(args, cwd);
    close(inherited);  // the child holds the listener alone now
  }
};

TEST(ListenFd, HandedOverDescriptorIsServed) {
  e2e::TempDir dir;
  dir.write("hello", "a file of the root\n");
  struct Case {
    std::vector<std::string> argv;
    std::string body;
  } cases[] = {
      {{LISTEN_FD_EXAMPLE_BIN}, "Hello through a socket of my own!\n"},
      {{TORNEL_BIN, "-E", "1", "-d", dir.path()}, "a file of the root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    Handed h(c.argv, dir.path());
    std::string got = e2e::exchange(h.port, kRequest);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got << h.proc->err();
    EXPECT_EQ(e2e::body_of(got), c.body);
  }
}

// The command refuses to start when the descriptor is not its own: no
// variables, or a LISTEN_PID of another process.
TEST(ListenFd, CommandRefusesWhatIsNotHandedToIt) {
  e2e::TempDir dir;
  {
    e2e::Process proc({TORNEL_BIN, "-E", "1", "-d", dir.path()}, dir.path(),
                      {"LISTEN_PID=", "LISTEN_FDS="});
    int status = proc.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(proc.err().find("listen_fds: LISTEN_PID and LISTEN_FDS do not name a descriptor"), std::string::npos)
        << proc.err();
  }
  {
    Handed h({TORNEL_BIN, "-E", "1", "-d", dir.path()}, dir.path(), "1");
    int status = h.proc->wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(h.proc->err().find("listen_fds: LISTEN_PID names another process"), std::string::npos)
        << h.proc->err();
  }
}

}  // namespace
