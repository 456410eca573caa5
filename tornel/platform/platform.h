// The seam between the server and the operating system. Everything above this
// header is portable; only the files of this folder include OS headers.
// Each function says which call of the platform the server was first written
// for it stands in for, so the two can be read side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace tornel::platform {

// ---- sockets -------------------------------------------------------------

// The value of "no socket"; stands in for INVALID_SOCKET.
inline constexpr int kNoSocket = -1;

// IPv4 peer address as accept() fills it: length, then the address itself.
struct PeerAddress {
  int32_t len = 0;
  uint16_t family = 0;
  uint16_t port = 0;      // network byte order
  uint32_t addr = 0;      // network byte order
  uint8_t zero[8] = {};
};

// Switches a socket to non-blocking mode; stands in for ioctlsocket(FIONBIO).
// Returns 0 on success, non-zero on failure (errno tells why).
int set_nonblocking(int sock);

// The last socket error of this thread; stands in for WSAGetLastError().
int last_error();

// True when `err` means "try again later"; stands in for the WSAEWOULDBLOCK test.
bool would_block(int err);

// Text of an error number (strerror), never null.
const char* error_text(int err);

// Creates an IPv4 TCP listener bound to every local address on `port`
// (low 16 bits) with SO_REUSEADDR, non-blocking, listening with `backlog`.
// On failure returns -1 and sets *failed_step to "socket", "nonblock",
// "setsockopt", "bind" or "listen"; errno holds the cause.
int listen_tcp(uint16_t port, int backlog, const char** failed_step);

// Accepts one pending client; -1 when none or on failure. The new socket is
// blocking and close-on-exec. Stands in for accept().
int accept_client(int listener, PeerAddress* peer);

// recv()/send() with EINTR retried; same results as the system calls.
long recv_some(int sock, void* buf, size_t len);
long send_some(int sock, const void* buf, size_t len);

// Closes a socket or file descriptor keeping errno intact; stands in for
// closesocket() and _close().
void close_fd(int fd);

// Closes *fd when it is open (>= 0) and writes -1 into it. Refuses 0-2: a
// record that was zero-filled instead of initialised would otherwise close
// the standard streams.
void close_if_open(int* fd);

// Dotted-decimal text of an IPv4 address in network byte order.
void format_ipv4(uint32_t addr, char* out, size_t size);

// A connected pair of stream sockets; stands in for the loopback-TCP pair the
// server used where the OS had no socketpair(). Both ends blocking and
// close-on-exec. Returns 0, or -1 with errno set.
int make_socket_pair(int pair[2]);

// ---- the wait ------------------------------------------------------------

// The read and write sets of one poll pass, on poll(): any number of
// descriptors, of any number. Stands in for fd_set and select().
class WaitSet {
 public:
  void clear();
  void add_read(int fd);
  void add_write(int fd);
  // Waits up to timeout_ms. Returns the number of ready descriptors, 0 on
  // timeout or when a signal arrived, -1 on failure (errno set).
  int wait(unsigned timeout_ms);
  bool readable(int fd) const { return test(fd, kReadable); }
  bool writable(int fd) const { return test(fd, kWritable); }

 private:
  static constexpr uint8_t kWantRead = 1, kWantWrite = 2, kReadable = 4, kWritable = 8;
  bool test(int fd, uint8_t bit) const {
    return fd >= 0 && static_cast<size_t>(fd) < state_.size() && (state_[fd] & bit) != 0;
  }
  void want(int fd, uint8_t bit);

  std::vector<uint8_t> state_;   // by descriptor number: wanted and ready bits
  std::vector<int> fds_;          // descriptors offered in this pass, in order
};

// ---- time and files ------------------------------------------------------

// Seconds since the epoch.
int64_t now_seconds();

// Broken-down time; local = true for the local zone, else UTC.
bool break_down(int64_t t, bool local, struct tm* out);

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// open() with O_CLOEXEC added; -1 on failure. Stands in for _open().
int open_file(const char* path, int flags, int mode);

// Status of a path; 0, or -1 on failure. Stands in for _stat().
int stat_file(const char* path, FileInfo* info);

// Current working directory as a heap text the caller frees, or null.
char* current_directory();

// ---- console -------------------------------------------------------------

// Shows a fatal message to the user; stands in for MessageBoxA. On a console
// the caller's write to standard error is the box, so this only makes sure
// that standard output is flushed before the message appears.
void show_fatal_box(const char* title, const char* text);

// Asks the user's browser to open `url` without waiting for it; stands in for
// system("start URL"). Uses the command in $BROWSER when set, else xdg-open.
// Every failure is ignored.
void launch_browser(const char* url);

}  // namespace tornel::platform
