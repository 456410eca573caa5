// A server value serving a listening socket the program made itself (a
// Unix socket here), and what it refuses to take for one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tornel/tornel.h"

namespace {

// 19 is the length of the body text, its newline included; change both together.
int hello(UrlHandlerArg* arg) { return tornel_respond(arg, 200, nullptr, "over a Unix socket\n", 19); }

// The address starts zeroed, and snprintf keeps the path within sun_path, cutting a longer one
// short and still ending it with a NUL.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return sa;
}

// Sends one request and collects the answer until the server closes the connection. The request
// should therefore ask for "Connection: close"; otherwise the last read waits for the timeout. A
// failed connect or a short write gives an empty string.
std::string unix_exchange(const std::string& path, const std::string& request) {
  sockaddr_un sa = unix_address(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds without data end the read, so a silent server fails the test instead of hanging
  // it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST(ServerValue, ServesADescriptorTheProgramMade) {
  char folder[] = "/tmp/tornel-listen-fd-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/web.sock";
  sockaddr_un sa = unix_address(path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // blocking, and kept across exec: the server makes it neither
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // From here the kernel queues connections, so the client below may connect before the server's
  // thread has begun to accept.
  ASSERT_EQ(listen(fd, 16), 0);

  tornel_server* s = tornel_server_new();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(tornel_server_setopt(s, "serve_files", "0"), 0);
  ASSERT_EQ(tornel_server_route(s, "GET", "/hello", hello, nullptr, 0), 0);
  ASSERT_EQ(tornel_server_listen_fd(s, fd, nullptr), 0) << tornel_server_error(s);
  EXPECT_EQ(tornel_server_port(s, 0), -1);  // a Unix socket has no port
  // Checked before the run starts: it is the listen_fd call that has set both flags on the
  // caller's descriptor.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  std::thread run([s] { EXPECT_EQ(tornel_server_run(s), 0) << tornel_server_error(s); });
  std::string got = unix_exchange(path, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // With a start position of 0, rfind can match only at the very beginning, so this tests a
  // prefix.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nover a Unix socket\n"), std::string::npos) << got;
  // The order matters: stop lets the run return, join waits for the thread to be done with s, and
  // only then may s be freed.
  tornel_server_stop(s);
  run.join();
  tornel_server_free(s);
  // The descriptor was the server's: freed with it.
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  // The socket's name outlives its descriptor, and rmdir needs an empty folder, so the name goes
  // first.
  unlink(path.c_str());
  rmdir(folder);
}

// A refused descriptor stays with the caller. One server value takes all four refusals in turn,
// which also shows that a failed call leaves it usable.
TEST(ServerValue, RefusesWhatIsNotAListener) {
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int unbound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"no descriptor", -1}, {"a file", file}, {"a socket not listening", unbound},
               {"a datagram socket", datagram}};
  tornel_server* s = tornel_server_new();
  ASSERT_NE(s, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(tornel_server_listen_fd(s, c.fd, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(tornel_server_error(s)).find("not a listening stream socket"), std::string::npos)
        << tornel_server_error(s);
    // -1 is no descriptor, so there is nothing to find open here or to close below.
    if (c.fd >= 0) {
      EXPECT_NE(fcntl(c.fd, F_GETFD), -1) << "still the caller's, and open";
    }
  }
  EXPECT_EQ(tornel_server_port(s, 0), -1);  // no listener was added
  tornel_server_free(s);
  // Closed after the server is freed: a result of 0 shows that freeing it did not close them
  // either.
  for (const Case& c : cases) {
    if (c.fd >= 0) {
      EXPECT_EQ(close(c.fd), 0);
    }
  }
}

}  // namespace
