// Sockets on POSIX: the small set of calls the server makes, with EINTR
// retried here so that callers never see it.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/signals_posix.h"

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

bool is_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

namespace {

// Fills *sa from a numeric address; null or empty gives the IPv6 any
// address (the caller falls back to IPv4 where there is no IPv6).
bool parse_address(const char* address, uint16_t port, sockaddr_storage* sa, socklen_t* len,
                   bool* any) {
  *sa = sockaddr_storage{};
  *any = address == nullptr || address[0] == '\0';
  if (*any) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(sa);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port);
    *len = sizeof *a6;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address, nullptr, &hints, &found) != 0 || !found) return false;
  memcpy(sa, found->ai_addr, found->ai_addrlen);
  *len = found->ai_addrlen;
  freeaddrinfo(found);
  if (sa->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  return true;
}

}  // namespace

int listen_tcp(const char* address, uint16_t port, const char** failed_step) {
  sockaddr_storage sa;
  socklen_t len = 0;
  bool any = false;
  if (!parse_address(address, port, &sa, &len, &any)) {
    *failed_step = "address";
    errno = EINVAL;
    return -1;
  }
  int s = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 address.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    sa = sockaddr_storage{};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (s < 0) {
    *failed_step = "socket";
    return -1;
  }
  const char* step = nullptr;
  int one = 1;
  // Off for the any address (IPv4 clients come as ::ffff:a.b.c.d), on for a
  // named IPv6 address: set either way, as the system default varies.
  int v6only = any ? 0 : 1;
  if (set_nonblocking(s) != 0)
    step = "nonblock";
  else if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    step = "setsockopt";
  else if (sa.ss_family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
    step = "setsockopt";
  else if (bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    step = "bind";
  else if (listen(s, SOMAXCONN) != 0)
    step = "listen";
  if (step) {
    close_fd(s);
    *failed_step = step;
    return -1;
  }
  return s;
}

int defer_accept(int listener, int seconds) {
#ifdef TCP_DEFER_ACCEPT
  return setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#else
  // The BSDs' nearest counterpart is an accept filter ("dataready"), a
  // kernel module that may be missing; without either, connections are
  // accepted as they come.
  (void)listener;
  (void)seconds;
  return 0;
#endif
}

int accept_client(int listener, PeerAddress* peer) {
  // Asked again and again until no client is left: only the family the
  // address is read by is given a value before the call fills it.
  sockaddr_storage sa;
  sa.ss_family = AF_UNSPEC;
  socklen_t len = sizeof sa;
  int s;
  do {
    s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return -1;
  *peer = PeerAddress{};
  peer->len = static_cast<int32_t>(len);
  if (sa.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    peer->port = a6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      memcpy(peer->addr, a6->sin6_addr.s6_addr + 12, 4);
    } else {
      peer->ipv6 = true;
      memcpy(peer->addr, a6->sin6_addr.s6_addr, 16);
    }
  } else if (sa.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&sa);
    peer->port = a4->sin_port;
    memcpy(peer->addr, &a4->sin_addr.s_addr, 4);
  }
  return s;
}

long unacked_bytes(int sock) {
  int n = 0;
  if (ioctl(sock, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

long unread_bytes(int sock) {
  int n = 0;
  if (ioctl(sock, FIONREAD, &n) != 0) return 0;
  return n;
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

int set_no_delay(int sock) {
  int one = 1;
  return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

long send_file_part(int sock, int fd, uint64_t offset, size_t len) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  if (broken_pipe_ignored()) {
    do {
      n = sendfile(sock, fd, &at, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
  }
  // sendfile has no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE,
  // which ends a program that does not ignore it. The signal is held back
  // for the call, and taken off this thread if the call raised it.
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  do {
    n = sendfile(sock, fd, &at, len);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec none = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return static_cast<long>(n);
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

void format_peer(const PeerAddress& peer, char* out, size_t size) {
  if (size == 0) return;
  if (!inet_ntop(peer.ipv6 ? AF_INET6 : AF_INET, peer.addr, out, static_cast<socklen_t>(size)))
    out[0] = '\0';
}

int socket_port(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

int shutdown_send(int sock) { return shutdown(sock, SHUT_WR); }

int make_socket_pair(int pair[2]) {
  int sv[2];
  if (fault_injected("socketpair", "")) {
    pair[0] = pair[1] = -1;
    return -1;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    pair[0] = pair[1] = -1;
    return -1;
  }
  pair[0] = sv[0];
  pair[1] = sv[1];
  return 0;
}

}  // namespace tornel::platform
