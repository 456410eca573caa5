// Sockets on POSIX: the small set of calls the server makes, with EINTR
// retried here so that callers never see it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tornel/platform/platform.h"

namespace tornel::platform {

int set_nonblocking(int sock) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  if (fl & O_NONBLOCK) return 0;  // accepted sockets come so: one call saved per connection
  return fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int last_error() { return errno; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

const char* error_text(int err) {
  const char* t = strerror(err);
  return t ? t : "unknown error";
}

int listen_tcp(uint16_t port, int backlog, const char** failed_step) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    *failed_step = "socket";
    return -1;
  }
  const char* step = nullptr;
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (set_nonblocking(s) != 0)
    step = "nonblock";
  else if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    step = "setsockopt";
  else if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    step = "bind";
  else if (listen(s, backlog) != 0)
    step = "listen";
  if (step) {
    close_fd(s);
    *failed_step = step;
    return -1;
  }
  return s;
}

int accept_client(int listener, PeerAddress* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int s;
  do {
    s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return -1;
  *peer = PeerAddress{};
  peer->len = static_cast<int32_t>(len);
  peer->family = sa.sin_family;
  peer->port = sa.sin_port;
  peer->addr = sa.sin_addr.s_addr;
  return s;
}

long recv_some(int sock, void* buf, size_t len) {
  long n;
  do {
    n = recv(sock, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

long send_some(int sock, const void* buf, size_t len) {
  long n;
  do {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill us.
    n = send(sock, buf, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void close_fd(int fd) {
  int saved = errno;
  close(fd);  // no retry on EINTR: on Linux the descriptor is gone either way
  errno = saved;
}

void close_if_open(int* fd) {
  if (*fd > 2) close_fd(*fd);
  *fd = -1;
}

void format_ipv4(uint32_t addr, char* out, size_t size) {
  in_addr a{};
  a.s_addr = addr;
  if (!inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) && size > 0) out[0] = '\0';
}

int shutdown_send(int sock) { return shutdown(sock, SHUT_WR); }

int make_socket_pair(int pair[2]) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    pair[0] = pair[1] = -1;
    return -1;
  }
  pair[0] = sv[0];
  pair[1] = sv[1];
  return 0;
}

}  // namespace tornel::platform
