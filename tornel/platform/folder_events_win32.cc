// Changes in folders on Windows: none are reported, so the server
// remembers nothing of the file system and asks it again for every
// request. ReadDirectoryChangesW reports a folder's changes by name, but
// not a file changed through another of its names (a hard link) or
// anything of a folder's own renaming above it, on which the remembered
// answers rely; a cache that cannot hear every change would serve stale
// answers, so there is none.
#include <cerrno>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

int open_folder_events() {
  errno = ENOSYS;
  return -1;
}

int watch_folder(int, const char*, bool) {
  errno = ENOSYS;
  return -1;
}

int watch_file(int, const char*) {
  errno = ENOSYS;
  return -1;
}

void unwatch_folder(int, int) {}

int read_folder_events(int, void (*)(void*, const FolderEvent&), void*) {
  errno = ENOSYS;
  return -1;
}

int stat_entry(const char* path, FileInfo* info, EntryKind* kind) {
  *kind = EntryKind::kNone;
  std::wstring wide;
  if (!win32::checked_path(path, &wide)) return -1;
  return win32::status_of(wide, info, kind);
}

}  // namespace tornel::platform
