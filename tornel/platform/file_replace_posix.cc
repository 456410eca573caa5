// Whole-file replacement that never leaves a half-written file behind: a new
// file beside the old one, flushed, then renamed over it (rename(2) is
// atomic within one file system).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tornel/platform/platform.h"

namespace tornel::platform {

int replace_file(const char* path, const char* bytes, size_t len) {
  // Passwords-file lines are password equivalents for their realm: a new
  // file is the owner's alone; an existing one keeps what its owner chose.
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st;
  if (stat(path, &st) == 0)
    mode = st.st_mode & 07777;
  else if (errno != ENOENT)
    return -1;

  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -1;

  bool ok = fchmod(fd, mode) == 0;
  while (ok && len != 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes += n;
    len -= static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace tornel::platform
