// Directory enumeration on POSIX: the find-first, find-next and find-close
// calls over opendir/readdir, with the wildcard of the last path component
// matched by fnmatch, and the status of an entry looked up relative to the
// open directory. Sorting the entries is left to callers.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <memory>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/stat_posix.h"

namespace tornel::platform {

namespace {

struct Enumeration {
  DIR* dir = nullptr;    // null: the slot is free
  std::string wildcard;  // matched against each name
};

// A handle is the address of its enumeration, owned by whoever holds the
// handle until find_close.
Enumeration* lookup(intptr_t handle) {
  auto* e = handle == -1 ? nullptr : reinterpret_cast<Enumeration*>(handle);
  return e && e->dir ? e : nullptr;
}

// The next name that matches, or -1: errno ENOENT at the end, else the
// reason readdir gave.
int next_match(Enumeration* e, FindData* data) {
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(e->dir);
    if (!ent) {
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    if (fnmatch(e->wildcard.c_str(), ent->d_name, 0) != 0) continue;
    size_t len = strlen(ent->d_name);
    if (len >= sizeof data->name) continue;  // cannot happen with NAME_MAX 255
    memcpy(data->name, ent->d_name, len + 1);
    return 0;
  }
}

void release(Enumeration* e) {
  int saved = errno;
  closedir(e->dir);
  errno = saved;
  e->dir = nullptr;
  e->wildcard.clear();
}

}  // namespace

intptr_t find_first(const char* pattern, FindData* data) {
  if (fault_injected("find_first", pattern)) return -1;
  const char* slash = strrchr(pattern, '/');
  std::string folder = slash ? std::string(pattern, static_cast<size_t>(slash - pattern)) : ".";
  if (folder.empty()) folder = "/";
  const char* wildcard = slash ? slash + 1 : pattern;

  int fd;
  do {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close_fd(fd);
    return -1;
  }

  std::unique_ptr<Enumeration> e;
  try {
    e = std::make_unique<Enumeration>();
    e->wildcard = wildcard;
  } catch (const std::bad_alloc&) {
    closedir(dir);
    errno = ENOMEM;
    return -1;
  }
  e->dir = dir;
  if (next_match(e.get(), data) != 0) {
    release(e.get());
    return -1;
  }
  return reinterpret_cast<intptr_t>(e.release());
}

int find_next(intptr_t handle, FindData* data) {
  if (fault_injected("find_next", "")) return -1;
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  return next_match(e, data);
}

int find_status(intptr_t handle, const char* name, FileInfo* info) {
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  return fill_file_info(dirfd(e->dir), name, info);
}

int find_status_entry(intptr_t handle, const char* name, FileInfo* info, EntryKind* kind) {
  *kind = EntryKind::kNone;
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  struct stat st;
  if (fstatat(dirfd(e->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    *kind = EntryKind::kLink;
    return fill_file_info(dirfd(e->dir), name, info);
  }
  *kind = S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
  copy_file_info(st, info);
  return 0;
}

int find_close(intptr_t handle) {
  Enumeration* e = lookup(handle);
  if (!e) {
    errno = EBADF;
    return -1;
  }
  release(e);
  std::unique_ptr<Enumeration> gone(e);
  return 0;
}

}  // namespace tornel::platform
