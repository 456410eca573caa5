// Sockets on Windows: Winsock 2, started once for the process. A SOCKET is
// held as an int (its value stays far below kFileBase); each failure sets
// errno from WSAGetLastError, so that callers read errors as on POSIX.
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

namespace win32 {

bool winsock_ready() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    errno = errno_of(static_cast<DWORD>(started));
    return false;
  }
  return true;
}

}  // namespace win32

namespace {

// What Windows cannot be asked about a socket: whether it is non-blocking
// (FIONBIO can only be set), and for a wake socket the other end of its
// pair, which signal_wake_fd writes to. Only listeners, the sockets made
// non-blocking by set_nonblocking and wake sockets are noted; close_fd
// forgets them.
struct Note {
  bool nonblocking = false;
  int partner = -1;  // a wake socket's sending end
};
std::mutex notes_lock;
std::unordered_map<int, Note> notes;

void note_nonblocking(int sock) {
  std::lock_guard<std::mutex> hold(notes_lock);
  try {
    notes[sock].nonblocking = true;
  } catch (...) {
    // Unnoted, the socket is taken for a blocking one: slower, never wrong.
  }
}

// A SOCKET as the int the server holds, or -1 (errno EMFILE) for a value
// that would not fit or would look like a file's number.
int as_int(SOCKET s) {
  if (s == INVALID_SOCKET) return win32::fail_socket();
  if (s >= static_cast<SOCKET>(win32::kFileBase)) {
    closesocket(s);
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(s);
}

// A new TCP socket that child processes do not inherit. Overlapped (the
// system's default) unless a child is to read and write it as its standard
// handles, which needs a socket without overlapped I/O.
SOCKET new_socket(int family, bool overlapped) {
  if (!win32::winsock_ready()) return INVALID_SOCKET;
  DWORD flags = overlapped ? WSA_FLAG_OVERLAPPED : 0;
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, flags | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 have no WSA_FLAG_NO_HANDLE_INHERIT.
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, flags);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

bool parse_address(const char* address, uint16_t port, sockaddr_storage* sa, int* len, bool* any) {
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
  if (!win32::winsock_ready()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address, nullptr, &hints, &found) != 0 || !found) return false;
  memcpy(sa, found->ai_addr, found->ai_addrlen);
  *len = static_cast<int>(found->ai_addrlen);
  freeaddrinfo(found);
  if (sa->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  return true;
}

}  // namespace

int set_no_delay(int sock) {
  BOOL one = TRUE;
  if (setsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0)
    return win32::fail_socket();
  return 0;
}

int set_nonblocking(int sock) {
  u_long on = 1;
  if (ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &on) != 0) return win32::fail_socket();
  note_nonblocking(sock);
  return 0;
}

int last_error() { return errno; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS; }

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

const char* error_text(int err) {
  // The C library knows only the classic numbers; the socket ones
  // (100 and above) are named here.
  switch (err) {
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case EINPROGRESS: return "Operation now in progress";
    case EISCONN: return "Transport endpoint is already connected";
    case ENETDOWN: return "Network is down";
    case ENETUNREACH: return "Network is unreachable";
    case ENOBUFS: return "No buffer space available";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ETIMEDOUT: return "Connection timed out";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case EPROTONOSUPPORT: return "Protocol not supported";
    case EOPNOTSUPP: return "Operation not supported";
    case EHOSTUNREACH: return "No route to host";
    default: break;
  }
  const char* t = strerror(err);
  return t ? t : "unknown error";
}

bool is_nonblocking(int fd) {
  std::lock_guard<std::mutex> hold(notes_lock);
  auto it = notes.find(fd);
  return it != notes.end() && it->second.nonblocking;
}

// Winsock has no option that holds a connection back until its first
// bytes come (SO_CONDITIONAL_ACCEPT decides before the handshake ends, on
// the address alone): connections come at once, as without it.
int defer_accept(int, int) { return 0; }

int listen_tcp(const char* address, uint16_t port, const char** failed_step) {
  sockaddr_storage sa;
  int len = 0;
  bool any = false;
  if (!parse_address(address, port, &sa, &len, &any)) {
    *failed_step = "address";
    errno = EINVAL;
    return -1;
  }
  SOCKET s = new_socket(sa.ss_family, true);
  if (s == INVALID_SOCKET && any && (WSAGetLastError() == WSAEAFNOSUPPORT || WSAGetLastError() == WSAEPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 address.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    sa = sockaddr_storage{};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
    s = new_socket(AF_INET, true);
  }
  if (s == INVALID_SOCKET) {
    *failed_step = "socket";
    return win32::fail_socket();
  }
  const char* step = nullptr;
  // SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter lets a
  // second program bind the same port and take connections meant for this
  // one. A port whose earlier connections linger in TIME_WAIT binds all the
  // same there.
  BOOL one = TRUE;
  DWORD v6only = any ? 0 : 1;
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0)
    step = "nonblock";
  else if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    step = "setsockopt";
  else if (sa.ss_family == AF_INET6 &&
           setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only) != 0)
    step = "setsockopt";
  else if (bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    step = "bind";
  else if (listen(s, SOMAXCONN) != 0)
    step = "listen";
  if (step) {
    win32::fail_socket();
    int err = errno;
    // A port that another socket holds exclusively (ours do) is refused
    // with WSAEACCES: for the caller it is a port in use.
    if (strcmp(step, "bind") == 0 && err == EACCES) err = EADDRINUSE;
    closesocket(s);
    *failed_step = step;
    errno = err;
    return -1;
  }
  int fd = as_int(s);
  if (fd >= 0) note_nonblocking(fd);
  return fd;
}

int accept_client(int listener, PeerAddress* peer) {
  sockaddr_storage sa;
  sa.ss_family = AF_UNSPEC;
  int len = sizeof sa;
  SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) return win32::fail_socket();
  // An accepted socket should have its listener's properties; both that it
  // does not block and that no child inherits it (a script's process would
  // hold the client's connection open) are made sure of here, as not every
  // Winsock (Wine's among them) carries them over.
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    win32::fail_socket();
    int err = errno;
    closesocket(s);
    errno = err;
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  int fd = as_int(s);
  if (fd < 0) return -1;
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
  return fd;
}

// Windows tells no count of unacknowledged bytes that every version (and
// Wine) answers: "cannot tell", so a connection's life is renewed by what
// it reads and what is sent, not by the peer's acknowledgements.
long unacked_bytes(int) { return -1; }

long unread_bytes(int sock) {
  u_long n = 0;
  if (ioctlsocket(static_cast<SOCKET>(sock), FIONREAD, &n) != 0) return 0;
  return static_cast<long>(n);
}

long recv_some(int sock, void* buf, size_t len) {
  int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  int n = recv(static_cast<SOCKET>(sock), static_cast<char*>(buf), want, 0);
  if (n == SOCKET_ERROR) return win32::fail_socket();
  return n;
}

long send_some(int sock, const void* buf, size_t len) {
  // Windows has no SIGPIPE: a peer that has gone gives an error only.
  int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  int n = send(static_cast<SOCKET>(sock), static_cast<const char*>(buf), want, 0);
  if (n == SOCKET_ERROR) return win32::fail_socket();
  return n;
}

long send_file_part(int sock, int fd, uint64_t offset, size_t len) {
  // TransmitFile blocks on a non-blocking socket, so the file is read at
  // its offset and sent: what the socket does not take is read again next
  // time from the offset the caller then gives.
  char piece[64 * 1024];
  size_t want = len < sizeof piece ? len : sizeof piece;
  long got = read_at(fd, piece, want, offset);
  if (got <= 0) return got;
  return send_some(sock, piece, static_cast<size_t>(got));
}

void close_fd(int fd) {
  if (fd < 0) return;
  int saved = errno;
  if (win32::is_file_number(fd)) {
    win32::close_file(fd);
  } else {
    int partner = -1;
    {
      std::lock_guard<std::mutex> hold(notes_lock);
      auto it = notes.find(fd);
      if (it != notes.end()) {
        partner = it->second.partner;
        notes.erase(it);
      }
    }
    closesocket(static_cast<SOCKET>(fd));
    if (partner >= 0) closesocket(static_cast<SOCKET>(partner));
  }
  errno = saved;
}

void close_if_open(int* fd) {
  if (*fd > 2) close_fd(*fd);
  *fd = -1;
}

void format_peer(const PeerAddress& peer, char* out, size_t size) {
  if (size == 0) return;
  if (!inet_ntop(peer.ipv6 ? AF_INET6 : AF_INET, peer.addr, out, size)) out[0] = '\0';
}

int socket_port(int sock) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

int shutdown_send(int sock) {
  return shutdown(static_cast<SOCKET>(sock), SD_SEND) == 0 ? 0 : win32::fail_socket();
}

namespace {

// A connected pair over loopback TCP, as Windows has no socketpair(). The
// listener is exclusive and gone before the pair is handed out, and the
// accepted end is checked to be the connecting one (its port and address),
// so that no other program on the machine can slip into the pair.
// pair[1] is made without overlapped I/O, as a child process reads and
// writes it as its standard handles.
int loopback_pair(int pair[2]) {
  pair[0] = pair[1] = -1;
  if (!win32::winsock_ready()) return -1;
  SOCKET listener = new_socket(AF_INET, true);
  if (listener == INVALID_SOCKET) return win32::fail_socket();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = 0;
  int at_len = sizeof at;
  BOOL one = TRUE;
  SOCKET client = INVALID_SOCKET, served = INVALID_SOCKET;
  bool ok = setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len) == 0 && listen(listener, 1) == 0;
  if (ok) {
    client = new_socket(AF_INET, false);
    ok = client != INVALID_SOCKET && connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  if (ok) {
    sockaddr_in mine{}, theirs{};
    int mine_len = sizeof mine, theirs_len = sizeof theirs;
    ok = getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0;
    served = ok ? accept(listener, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) : INVALID_SOCKET;
    ok = served != INVALID_SOCKET && theirs.sin_port == mine.sin_port && theirs.sin_addr.s_addr == mine.sin_addr.s_addr;
  }
  int err = ok ? 0 : (WSAGetLastError() != 0 ? win32::errno_of(static_cast<DWORD>(WSAGetLastError())) : EACCES);
  closesocket(listener);
  if (ok) {
    SetHandleInformation(reinterpret_cast<HANDLE>(served), HANDLE_FLAG_INHERIT, 0);
    pair[0] = as_int(served);
    pair[1] = as_int(client);
    if (pair[0] >= 0 && pair[1] >= 0) return 0;
    err = EMFILE;
  } else {
    if (served != INVALID_SOCKET) closesocket(served);
    if (client != INVALID_SOCKET) closesocket(client);
  }
  close_if_open(&pair[0]);
  close_if_open(&pair[1]);
  errno = err;
  return -1;
}

}  // namespace

int make_socket_pair(int pair[2]) {
  if (fault_injected("socketpair", "")) {
    pair[0] = pair[1] = -1;
    return -1;
  }
  return loopback_pair(pair);
}

// ---- the wake -------------------------------------------------------------
// A loopback pair whose receiving end is watched: a byte sent on the other
// end ends the wait. Stands in for the eventfd of Linux.

int make_wake_fd() {
  int pair[2];
  if (loopback_pair(pair) != 0) return -1;
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(pair[0]), FIONBIO, &on);
  ioctlsocket(static_cast<SOCKET>(pair[1]), FIONBIO, &on);
  // Small and sent at once: a wake is one byte.
  BOOL nodelay = TRUE;
  setsockopt(static_cast<SOCKET>(pair[1]), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  std::lock_guard<std::mutex> hold(notes_lock);
  try {
    Note& n = notes[pair[0]];
    n.nonblocking = true;
    n.partner = pair[1];
  } catch (...) {
    closesocket(static_cast<SOCKET>(pair[0]));
    closesocket(static_cast<SOCKET>(pair[1]));
    errno = ENOMEM;
    return -1;
  }
  return pair[0];
}

void signal_wake_fd(int fd) {
  // Called from any thread, and from the console's control handler, which
  // runs on a thread of its own: a lock is allowed there. A full socket
  // (wakes not yet taken) is readable already.
  int saved = errno;
  int partner = -1;
  {
    std::lock_guard<std::mutex> hold(notes_lock);
    auto it = notes.find(fd);
    if (it != notes.end()) partner = it->second.partner;
  }
  if (partner >= 0) {
    char one = 1;
    send(static_cast<SOCKET>(partner), &one, 1, 0);
  }
  errno = saved;
}

void drain_wake_fd(int fd) {
  char bytes[256];
  while (recv(static_cast<SOCKET>(fd), bytes, sizeof bytes, 0) == static_cast<int>(sizeof bytes)) {
  }
}

}  // namespace tornel::platform
