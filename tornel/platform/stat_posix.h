// What the platform files share about a file's status: struct stat read
// into the FileInfo record. Internal to tornel/platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "tornel/platform/platform.h"

namespace tornel::platform {

// The record of a struct stat.
inline void copy_file_info(const struct stat& st, FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info->mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

// fstatat(dir_fd, path) with links followed, into *info: 0, or -1 with errno
// set. dir_fd AT_FDCWD takes path from the working directory.
inline int fill_file_info(int dir_fd, const char* path, FileInfo* info) {
  struct stat st;
  if (fstatat(dir_fd, path, &st, 0) != 0) return -1;
  copy_file_info(st, info);
  return 0;
}

}  // namespace tornel::platform
