// Files without a name on Windows: a file made under a unique name with
// FILE_FLAG_DELETE_ON_CLOSE, which the system removes when its last handle
// closes, whatever ends the process; no other program may open it
// meanwhile (no sharing but deletion). Read and written at an offset with
// ReadFile and WriteFile given an OVERLAPPED position.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

const char* system_temp_folder() {
  // GetTempPathW's answer (%TMP%, %TEMP%, %USERPROFILE% or the Windows
  // folder), kept as UTF-8 with '/' for the process's life.
  static const std::string folder = [] {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string text = n > 0 && n <= MAX_PATH ? win32::narrow(buf, n) : std::string("C:/Windows/Temp");
    for (char& ch : text)
      if (ch == '\\') ch = '/';
    if (text.size() > 3 && text.back() == '/') text.pop_back();
    return text;
  }();
  return folder.c_str();
}

int open_unnamed_file(const char* folder) {
  if (fault_injected("open_unnamed", folder)) return -1;
  std::wstring dir;
  if (!win32::system_path(folder, &dir)) return -1;
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  // A name nobody guesses: the process, a counter and the time.
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[96];
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    swprintf(name, sizeof name / sizeof name[0], L"tornel-body-%lu-%ld-%llx.tmp", GetCurrentProcessId(),
             InterlockedIncrement(&counter), static_cast<unsigned long long>(t.QuadPart));
    std::wstring path = dir + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return win32::add_file(h);
    if (GetLastError() != ERROR_FILE_EXISTS) return win32::fail_last();
  }
  errno = EEXIST;
  return -1;
}

int write_at(int fd, const void* buf, size_t len, uint64_t offset) {
  if (fault_injected("write_at", "")) return -1;
  HANDLE h = win32::file_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD put = 0;
    if (!WriteFile(h, p, want, &put, &at)) return win32::fail_last();
    if (put == 0) {
      errno = EIO;
      return -1;
    }
    p += put;
    len -= put;
    offset += put;
  }
  return 0;
}

long read_at(int fd, void* buf, size_t len, uint64_t offset) {
  HANDLE h = win32::file_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // The position given with the read: the handle's own position moves too
  // (Windows has no read that leaves it), which no caller relies on, as
  // those that share a descriptor all read at an offset.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
  DWORD got = 0;
  if (!ReadFile(h, buf, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return win32::fail_last();
  }
  return static_cast<long>(got);
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close_fd(fd_);
  fd_ = fd;
}

}  // namespace tornel::platform
