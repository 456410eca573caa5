// Files on POSIX: open, status, read and seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/stat_posix.h"

namespace tornel::platform {

// Wraps the POSIX file calls, repeating an open or a read that a signal interrupted.
// create_new_file and open_read_stream go through open_file, so they share its retry, its
// close-on-exec flag and its fault check.
const int kOpenReadOnly = O_RDONLY;

int open_file(const char* path, int flags, int mode) {
  if (fault_injected("open", path)) return -1;
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_EXCL makes an existing path fail with EEXIST, the error already_exists tests for.
int create_new_file(const char* path) { return open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644); }

bool already_exists(int err) { return err == EEXIST; }

int remove_file(const char* path) { return unlink(path); }

FILE* open_read_stream(const char* path) {
  int fd = open_file(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, "r");
  if (!fp) {
    // close may change errno, so the reason fdopen gave is kept across it.
    int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

int stat_file(const char* path, FileInfo* info) { return fill_file_info(AT_FDCWD, path, info); }

long read_file(int fd, void* buf, size_t len) {
  if (fault_injected("read", "")) return -1;
  // The count may be short of len, and 0 means end of file.
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long read_file_at(int fd, void* buf, size_t len, uint64_t offset) {
  if (fault_injected("read", "")) return -1;
  // A larger offset would turn negative as a signed 64-bit off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    // pread leaves the descriptor's position alone, so seek_file and read_file are not disturbed.
    n = pread(fd, buf, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int seek_file(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  // lseek returns the new position, reduced here to 0 for success.
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

bool is_absolute_path(const char* path) { return path[0] == '/'; }

}  // namespace tornel::platform
