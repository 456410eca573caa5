// Changes in folders and files on Linux: inotify. A folder watch reports
// what happens to its entries by name and to the folder itself, a file's
// watch what happens to the file through any of its names; the server
// drops what it remembered of the paths concerned.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tornel/platform/platform.h"
#include "tornel/platform/stat_posix.h"

namespace tornel::platform {

int open_folder_events() { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

int watch_folder(int events_fd, const char* path, bool contents) {
  // A change of an entry's contents (IN_MODIFY) or of its mode, owner or
  // times (IN_ATTRIB: a chmod that makes a file unreadable) is reported by
  // the folder's watch under the entry's name; links are never followed, so
  // that what is watched is the folder the path names. The folder's own
  // attributes come under IN_ATTRIB too, so both masks have it. A folder
  // already watched keeps what it was watched for and gains the rest
  // (IN_MASK_ADD): two records of one folder, or a folder that comes to
  // hold entries, never make a watch report less.
  constexpr uint32_t kWay = IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                            IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
  constexpr uint32_t kContents = kWay | IN_CREATE | IN_DELETE | IN_MODIFY;
  return inotify_add_watch(events_fd, path, contents ? kContents : kWay);
}

int watch_file(int events_fd, const char* path) {
  // IN_MODIFY and IN_ATTRIB on the file itself come whichever name or
  // descriptor made the change; a folder's watch hears only of changes
  // made through its own names, and a count of names that changes is
  // reported on the file alone. IN_MASK_ADD: a folder watched already
  // (met here when the name was replaced by it) loses nothing.
  constexpr uint32_t kFile = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
  return inotify_add_watch(events_fd, path, kFile);
}

void unwatch_folder(int events_fd, int watch) {
  int saved = errno;
  inotify_rm_watch(events_fd, watch);
  errno = saved;
}

int read_folder_events(int events_fd, void (*fn)(void* arg, const FolderEvent& event), void* arg) {
  alignas(struct inotify_event) char buf[16384];
  int count = 0;
  for (;;) {
    ssize_t n = read(events_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return count;
      return -1;
    }
    if (n == 0) return count;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      FolderEvent e;
      e.watch = ev->wd;
      e.overflow = (ev->mask & IN_Q_OVERFLOW) != 0;
      e.ended = (ev->mask & (IN_IGNORED | IN_UNMOUNT)) != 0;
      e.name = ev->len > 0 ? ev->name : "";
      fn(arg, e);
      ++count;
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
}

int stat_entry(const char* path, FileInfo* info, EntryKind* kind) {
  struct stat st;
  *kind = EntryKind::kNone;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    *kind = EntryKind::kLink;
    return fill_file_info(AT_FDCWD, path, info);
  }
  *kind = S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
  copy_file_info(st, info);
  return 0;
}

}  // namespace tornel::platform
