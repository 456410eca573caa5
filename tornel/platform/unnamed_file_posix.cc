// Files without a name, read and written at an offset: where a large
// request body waits for its reader.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"

namespace tornel::platform {

const char* system_temp_folder() {
  const char* dir = getenv("TMPDIR");
  return dir && dir[0] != '\0' ? dir : "/tmp";
}

int open_unnamed_file(const char* folder) {
  if (fault_injected("open_unnamed", folder)) return -1;
  int fd;
#ifdef O_TMPFILE
  // The test build can refuse this way alone, to take the second.
  if (fault_injected("tmpfile", folder)) {
    fd = -1;
  } else {
    do {
      fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd >= 0) return fd;
  // Only a file system that cannot make nameless files is worth the second
  // way; any other failure (no such folder, no permission) would fail there
  // too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  std::string path = folder;
  path += "/tornel-body-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink(path.c_str()) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int write_at(int fd, const void* buf, size_t len, uint64_t offset) {
  if (fault_injected("write_at", "")) return -1;
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {  // a full device says so with ENOSPC; this is not expected
      errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

long read_at(int fd, void* buf, size_t len, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buf, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close_fd(fd_);
  fd_ = fd;
}

}  // namespace tornel::platform
