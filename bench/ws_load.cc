// The WebSocket load of bench/websocket.sh: CLIENTS connections to
// 127.0.0.1:PORT/echo, each sending a masked binary message of SIZE bytes
// and waiting for its echo before the next, for SECONDS; prints the round
// trips and their rate. "idle N" instead opens N sockets, prints "open",
// and holds them until its standard input ends.
//   ws_load PORT CLIENTS SIZE SECONDS
//   ws_load PORT idle N
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connect_ws(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The example answers only a Host that names the loopback address at its port.
  std::string req = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  std::string head;
  char ch;
  // A byte at a time: nothing after the head is read here.
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &ch, 1) == 1) head += ch;
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    fprintf(stderr, "ws_load: no 101: %s\n", head.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  int port = atoi(argv[1]);
  if (strcmp(argv[2], "idle") == 0) {
    int n = atoi(argv[3]);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = connect_ws(port);
      if (fd < 0) return 1;
      fds.push_back(fd);
    }
    printf("open\n");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  int clients = atoi(argv[2]);
  size_t size = static_cast<size_t>(atoi(argv[3]));
  double seconds = atof(argv[4]);
  // One masked frame, sent as it is every time (the mask is zero: the
  // server unmasks all the same).
  std::string frame;
  frame += static_cast<char>(0x82);
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  }
  frame.append(4, '\0');
  frame.append(size, 'm');
  size_t echo_len = size + (size < 126 ? 2 : 4);

  std::vector<pollfd> p;
  std::vector<size_t> got(static_cast<size_t>(clients), 0);
  for (int i = 0; i < clients; ++i) {
    int fd = connect_ws(port);
    if (fd < 0) return 1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    p.push_back({fd, POLLIN, 0});
  }
  for (auto& q : p)
    if (write(q.fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 1;
  unsigned long long trips = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fprintf(stderr, "ws_load: a connection ended\n");
        return 1;
      }
      got[i] += static_cast<size_t>(n);
      while (got[i] >= echo_len) {
        got[i] -= echo_len;
        ++trips;
        if (write(p[i].fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 1;
      }
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%llu %.0f\n", trips, trips / took);
  return 0;
}
