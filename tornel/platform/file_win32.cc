// Files on Windows: open, status, read and seek over CreateFileW, ReadFile
// and SetFilePointerEx, with the server's UTF-8 paths turned into UTF-16
// here; and what the other Windows files share (win32.h): error numbers,
// the numbers of open files, the checks of paths.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

namespace win32 {

bool widen(const char* text, std::wstring* out) {
  out->clear();
  size_t len = strlen(text);
  if (len == 0) return true;
  if (len > 0x7fffffff) {
    errno = ENAMETOOLONG;
    return false;
  }
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), nullptr, 0);
  if (n <= 0) {
    errno = EILSEQ;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), out->data(), n);
  return true;
}

std::string narrow(const wchar_t* text, size_t len) {
  std::string out;
  if (len == 0) return out;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_NO_MORE_FILES:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_PROC_NOT_FOUND: return ENOENT;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET:
    case WSAENETRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    default: return EIO;
  }
}

int fail_last() {
  errno = errno_of(GetLastError());
  return -1;
}

int fail_socket() {
  errno = errno_of(static_cast<DWORD>(WSAGetLastError()));
  return -1;
}

// ---- the numbers of open files --------------------------------------------

namespace {

// Slots of open files, by number less kFileBase; a free slot holds
// INVALID_HANDLE_VALUE. Any thread of the process opens and closes files.
std::mutex files_lock;
std::vector<HANDLE> files;
std::vector<int> free_slots;

}  // namespace

int add_file(HANDLE handle) {
  std::lock_guard<std::mutex> hold(files_lock);
  try {
    if (free_slots.empty()) {
      if (files.size() >= static_cast<size_t>(0x7fffffff - kFileBase)) {
        CloseHandle(handle);
        errno = EMFILE;
        return -1;
      }
      files.push_back(handle);
      return kFileBase + static_cast<int>(files.size() - 1);
    }
    int slot = free_slots.back();
    free_slots.pop_back();
    files[static_cast<size_t>(slot)] = handle;
    return kFileBase + slot;
  } catch (...) {
    CloseHandle(handle);
    errno = ENOMEM;
    return -1;
  }
}

HANDLE file_handle(int fd) {
  std::lock_guard<std::mutex> hold(files_lock);
  if (fd >= kFileBase && static_cast<size_t>(fd - kFileBase) < files.size()) {
    HANDLE h = files[static_cast<size_t>(fd - kFileBase)];
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  errno = EBADF;
  return INVALID_HANDLE_VALUE;
}

bool close_file(int fd) {
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> hold(files_lock);
    if (fd < kFileBase || static_cast<size_t>(fd - kFileBase) >= files.size()) return false;
    size_t slot = static_cast<size_t>(fd - kFileBase);
    h = files[slot];
    if (h == INVALID_HANDLE_VALUE) return false;
    files[slot] = INVALID_HANDLE_VALUE;
    try {
      free_slots.push_back(static_cast<int>(slot));
    } catch (...) {
      // The slot stays unused: only its number is lost.
    }
  }
  CloseHandle(h);
  return true;
}

// ---- paths ----------------------------------------------------------------

namespace {

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// True when the part, up to its first '.' and without the spaces before
// that, is the name of a device: the system opens the device for such a
// name in any folder.
bool device_name(const char* part, size_t len) {
  size_t base = 0;
  while (base < len && part[base] != '.') ++base;
  while (base > 0 && part[base - 1] == ' ') --base;
  char name[8] = {};
  // "COM" and "LPT" with a superscript one, two or three (UTF-8 C2 B9,
  // C2 B2, C2 B3) are devices too.
  if (base == 5 && static_cast<unsigned char>(part[3]) == 0xc2) {
    unsigned char s = static_cast<unsigned char>(part[4]);
    if (s == 0xb9 || s == 0xb2 || s == 0xb3) base = 3;
    else return false;
    for (size_t i = 0; i < 3; ++i) name[i] = lower(part[i]);
    return strcmp(name, "com") == 0 || strcmp(name, "lpt") == 0;
  }
  if (base == 0 || base > 7) return false;
  for (size_t i = 0; i < base; ++i) name[i] = lower(part[i]);
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (const char* d : kDevices)
    if (strcmp(name, d) == 0) return true;
  if (base == 4 && (memcmp(name, "com", 3) == 0 || memcmp(name, "lpt", 3) == 0) && name[3] >= '0' && name[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool system_path(const char* path, std::wstring* out) {
  const size_t len = strlen(path);
  if (len == 0) {
    errno = ENOENT;
    return false;
  }
  const char* first_slash = strchr(path, '/');
  bool drive = len >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(path[i]);
    bool refused = ch < 0x20 || ch == '*' || ch == '?' || ch == '"' || ch == '<' || ch == '>' || ch == '|' ||
                   (ch == ':' && !(drive && i == 1)) || (ch == '\\' && first_slash && path + i > first_slash);
    if (refused) {
      errno = ENOENT;
      return false;
    }
  }
  bool named_part = false;  // a part other than "..", "." or the drive came before
  size_t start = drive ? 2 : 0;
  for (size_t i = start; i <= len; ++i) {
    if (i < len && path[i] != '/' && path[i] != '\\') continue;
    const char* part = path + start;
    size_t n = i - start;
    start = i + 1;
    if (n == 0) continue;
    bool dot = n == 1 && part[0] == '.';
    bool dots = n == 2 && part[0] == '.' && part[1] == '.';
    if (dots && named_part) {
      errno = ENOENT;
      return false;
    }
    if (dot || dots) continue;
    if (part[n - 1] == '.' || part[n - 1] == ' ' || device_name(part, n)) {
      errno = ENOENT;
      return false;
    }
    named_part = true;
  }
  if (!widen(path, out)) return false;
  for (wchar_t& ch : *out)
    if (ch == L'/') ch = L'\\';
  return true;
}

bool long_names_only(const std::wstring& asked) {
  // Each part is looked up in its folder: the entry's own name comes back
  // (GetLongPathNameW would turn a short part into its long name but keep
  // the case it was given). A part that is not there ends the check: the
  // call that follows says it is missing. "." and "..", the drive and the
  // server and share of a UNC path are not entries of a folder.
  size_t i = 0;
  if (asked.size() >= 2 && asked[1] == L':') i = 2;
  if (asked.compare(0, 2, L"\\\\") == 0) {
    // "\\server\share": both are names the network gives.
    i = asked.find(L'\\', 2);
    i = i == std::wstring::npos ? asked.size() : asked.find(L'\\', i + 1);
    if (i == std::wstring::npos) return true;
  }
  while (i < asked.size()) {
    while (i < asked.size() && asked[i] == L'\\') ++i;
    size_t end = asked.find(L'\\', i);
    if (end == std::wstring::npos) end = asked.size();
    std::wstring part(asked, i, end - i);
    if (!part.empty() && part != L"." && part != L"..") {
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileExW(asked.substr(0, end).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                  nullptr, 0);
      if (h == INVALID_HANDLE_VALUE) return true;
      FindClose(h);
      if (part != found.cFileName) {
        errno = ENOENT;
        return false;
      }
    }
    i = end;
  }
  return true;
}

bool checked_path(const char* path, std::wstring* out) { return system_path(path, out) && long_names_only(*out); }

// ---- status ---------------------------------------------------------------

void split_file_time(const FILETIME& ft, int64_t* seconds, int64_t* nsec) {
  // 100 ns units since 1601-01-01.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpoch = 116444736000000000ull;
  int64_t since = static_cast<int64_t>(t) - static_cast<int64_t>(kEpoch);
  int64_t s = since / 10000000;
  int64_t rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *seconds = s;
  *nsec = rest * 100;
}

void copy_file_info(const BY_HANDLE_FILE_INFORMATION& st, FileInfo* info) {
  info->is_dir = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->size = info->is_dir ? 0 : (static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
  split_file_time(st.ftLastWriteTime, &info->mtime, &info->mtime_nsec);
  info->device = st.dwVolumeSerialNumber;
  info->inode = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
}

int status_of(const std::wstring& path, FileInfo* info, EntryKind* kind) {
  if (kind) *kind = EntryKind::kNone;
  // No access asked: the status of a file that someone holds open for
  // writing, or that refuses reading, can still be read. A folder opens
  // only with backup semantics.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  BY_HANDLE_FILE_INFORMATION st;
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &st);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    errno = err == ERROR_SUCCESS ? ENOENT : errno_of(err);
    return -1;
  }
  copy_file_info(st, info);
  if (kind) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      *kind = EntryKind::kLink;
    else
      *kind = info->is_dir ? EntryKind::kFolder : EntryKind::kFile;
  }
  return 0;
}

}  // namespace win32

// Binary always: the server reads bytes as they are on disk.
const int kOpenReadOnly = _O_RDONLY | _O_BINARY;

int open_file(const char* path, int flags, int) {
  if (fault_injected("open", path)) return -1;
  std::wstring wide;
  if (!win32::checked_path(path, &wide)) return -1;
  DWORD access = GENERIC_READ;
  if ((flags & (_O_WRONLY | _O_RDWR)) != 0) access |= GENERIC_WRITE;
  DWORD create = (flags & _O_CREAT) ? ((flags & _O_EXCL) ? CREATE_NEW : OPEN_ALWAYS) : OPEN_EXISTING;
  // Shared every way, as a POSIX file is: a file being served may be
  // replaced or removed meanwhile. Not inherited by child processes.
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         create, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fail_last();
  // Only files on a disk: a device or a pipe reached by a name no check
  // knew is not served.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    errno = ENOENT;
    return -1;
  }
  if (flags & _O_TRUNC) {
    SetEndOfFile(h);
  }
  return win32::add_file(h);
}

int create_new_file(const char* path) { return open_file(path, _O_WRONLY | _O_CREAT | _O_EXCL, 0); }

bool already_exists(int err) { return err == EEXIST; }

int remove_file(const char* path) {
  std::wstring wide;
  if (!win32::checked_path(path, &wide)) return -1;
  return DeleteFileW(wide.c_str()) ? 0 : win32::fail_last();
}

FILE* open_read_stream(const char* path) {
  // The C library's descriptor over our own handle, so that the path is
  // checked and converted as for every other open.
  std::wstring wide;
  if (!win32::checked_path(path, &wide)) return nullptr;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win32::fail_last();
    return nullptr;
  }
  int crt = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_TEXT);
  if (crt < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  FILE* fp = _fdopen(crt, "r");
  if (!fp) {
    int err = errno;
    _close(crt);
    errno = err;
  }
  return fp;
}

int stat_file(const char* path, FileInfo* info) {
  std::wstring wide;
  if (!win32::checked_path(path, &wide)) return -1;
  return win32::status_of(wide, info, nullptr);
}

long read_file(int fd, void* buf, size_t len) {
  if (fault_injected("read", "")) return -1;
  HANDLE h = win32::file_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
  if (!ReadFile(h, buf, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return win32::fail_last();
  }
  return static_cast<long>(got);
}

long read_file_at(int fd, void* buf, size_t len, uint64_t offset) {
  if (fault_injected("read", "")) return -1;
  return read_at(fd, buf, len, offset);
}

int seek_file(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h = win32::file_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) ? 0 : win32::fail_last();
}

bool is_absolute_path(const char* path) {
  if (path[0] == '/' || path[0] == '\\') return true;
  bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
  return letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

}  // namespace tornel::platform
