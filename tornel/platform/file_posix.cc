// Files on POSIX: open and status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tornel/platform/platform.h"

namespace tornel::platform {

int open_file(const char* path, int flags, int mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int stat_file(const char* path, FileInfo* info) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  info->is_dir = S_ISDIR(st.st_mode);
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = static_cast<int64_t>(st.st_mtime);
  return 0;
}

}  // namespace tornel::platform
