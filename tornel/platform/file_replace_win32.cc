// Whole-file replacement on Windows that never leaves a half-written file
// behind: a new file beside the old one, flushed (FlushFileBuffers), then
// moved over it with MoveFileExW(MOVEFILE_REPLACE_EXISTING), which replaces
// the name in one step on one volume. The new file gets the folder's
// permissions as every new file does there: Windows has no mode bits to
// carry over, so a passwords file is as private as the folder it is in.
#include <cerrno>
#include <string>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

int replace_file(const char* path, const char* bytes, size_t len) {
  std::wstring target;
  if (!win32::system_path(path, &target)) return -1;
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES && GetLastError() != ERROR_FILE_NOT_FOUND) return win32::fail_last();
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64() + attempt);
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return win32::fail_last();
  }
  if (h == INVALID_HANDLE_VALUE) {
    errno = EEXIST;
    return -1;
  }
  bool ok = true;
  while (ok && len != 0) {
    DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD put = 0;
    ok = WriteFile(h, bytes, want, &put, nullptr) && put > 0;
    bytes += put;
    len -= put;
  }
  ok = ok && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    errno = err == 0 ? EIO : win32::errno_of(err);
    return -1;
  }
  return 0;
}

}  // namespace tornel::platform
