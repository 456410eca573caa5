// Inherited listeners on Windows. A Windows process is not handed
// listening sockets by number as systemd hands them on Linux: there is no
// socket activation, and a socket passed from another process arrives
// through WSADuplicateSocket's protocol record, not as descriptor 3. So
// nothing is ever inherited here; a socket the program made itself is
// taken as on POSIX systems.
#include "tornel/platform/listen_fds.h"

#include "tornel/platform/win32.h"

namespace tornel::platform {

int inherited_listener(const char** why) {
  *why = "no descriptors handed over: Windows has no socket activation";
  return -1;
}

bool adopt_listener(int fd, const char** why) {
  auto s = static_cast<SOCKET>(fd);
  BOOL accepting = FALSE;
  int type = 0;
  int len = sizeof accepting;
  int type_len = sizeof type;
  if (fd < 0 || getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting), &len) != 0 ||
      !accepting || getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &type_len) != 0 ||
      type != SOCK_STREAM) {
    *why = "not a listening stream socket";
    return false;
  }
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0 ||
      !SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    *why = "cannot be made non-blocking";
    return false;
  }
  return true;
}

}  // namespace tornel::platform
