// Inherited listeners on POSIX systems.
#include "tornel/platform/listen_fds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tornel::platform {

namespace {

// A decimal number above 0 and its end, or -1.
long positive(const char* text) {
  if (!text || *text < '1' || *text > '9') return -1;
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  return (errno == 0 && *end == '\0') ? n : -1;
}

}  // namespace

int inherited_listener(const char** why) {
  constexpr int kFirst = 3;  // the first descriptor a starter hands over
  long pid = positive(getenv("LISTEN_PID"));
  long count = positive(getenv("LISTEN_FDS"));
  // Read once: the variables go whatever they said, as they were meant for
  // this process alone.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (pid < 0 || count < 0) {
    *why = "LISTEN_PID and LISTEN_FDS do not name a descriptor";
    return -1;
  }
  if (pid != static_cast<long>(getpid())) {
    *why = "LISTEN_PID names another process";
    return -1;
  }
  if (!adopt_listener(kFirst, why)) {
    *why = "descriptor 3 is not a listening stream socket";
    return -1;
  }
  return kFirst;
}

bool adopt_listener(int fd, const char** why) {
  int accepting = 0, type = 0;
  socklen_t len = sizeof accepting;
  socklen_t type_len = sizeof type;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
    *why = "not a listening stream socket";
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    *why = "cannot be made non-blocking";
    return false;
  }
  return true;
}

}  // namespace tornel::platform
