// The short form started again: after tornel_fini and tornel_init, a new
// listener is served, though the system gives it the number of the one
// closed before (descriptor numbers come back lowest first).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tornel/tornel.h"

namespace {

int hello(UrlHandlerArg* arg) { return tornel_respond(arg, 200, nullptr, "hello\n", 6); }

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// One request from a thread of its own while this thread runs the passes
// (at most 50 of 100 ms); what came back.
std::string served(int listener, int port) {
  std::atomic<bool> done{false};
  std::string got;
  std::thread client([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    done = true;
  });
  for (int i = 0; i < 50 && !done; ++i) tornel_poll(listener, 100);
  client.join();
  return got;
}

TEST(Restart, ANewListenerWithTheOldOnesNumberIsServed) {
  const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";
  ASSERT_NE(tornel_register_url("/hello", hello, nullptr), nullptr);
  int first_number = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tornel_setopt("serve_files", "0");
    tornel_init(nullptr);
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    if (round == 0) first_number = listener;
    EXPECT_EQ(listener, first_number) << "the system gave another number: the case this is about did not arise";
    EXPECT_EQ(served(listener, port), kHello);
    tornel_fini();
    close(listener);
  }
}

}  // namespace
