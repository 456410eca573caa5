// Time, the standard handles, memory, the fatal message and the browser
// launch on Windows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <string>
#include <vector>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

// Only here: the browser launch and the message box.
#include <shellapi.h>

namespace tornel::platform {

// Sockets are handles, never numbered like the standard streams, and a
// closed standard handle is not reused by a later open: nothing to reserve.
int reserve_standard_descriptors() { return 0; }

namespace {

// 100 ns units since 1601 to milliseconds since 1970.
int64_t file_time_ms(const FILETIME& ft) {
  int64_t s, ns;
  win32::split_file_time(ft, &s, &ns);
  return s * 1000 + ns / 1000000;
}

}  // namespace

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t now_ms() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return file_time_ms(ft);
}

int64_t monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

bool break_down(int64_t t, bool local, struct tm* out) {
  __time64_t tt = static_cast<__time64_t>(t);
  return (local ? _localtime64_s(out, &tt) : _gmtime64_s(out, &tt)) == 0;
}

// The C run-time's heap hands back the pages it no longer uses.
void give_back_memory() { _heapmin(); }

void lock_stream(FILE* f) { _lock_file(f); }
void unlock_stream(FILE* f) { _unlock_file(f); }

void standard_streams_as_bytes() {
  fflush(stdout);
  fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void show_fatal_box(const char* title, const char* text) {
  fflush(stdout);
  // With a console, or standard error going to a file or pipe, the
  // caller's line on standard error is the message. A program started
  // without either (from Explorer, as a GUI program) shows a box instead.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) return;
  std::wstring wtitle, wtext;
  if (!win32::widen(title, &wtitle)) wtitle = L"Error";
  if (!win32::widen(text, &wtext)) wtext = L"";
  MessageBoxW(nullptr, wtext.c_str(), wtitle.c_str(), MB_OK | MB_ICONERROR);
}

void launch_browser(const char* url) {
  // $BROWSER as on POSIX, when set: a command whose "%s" (or last word) is
  // the URL, started without a shell and without waiting. Otherwise the
  // system opens the URL with the user's browser (ShellExecuteW, what
  // "start URL" does).
  const char* env = getenv("BROWSER");
  if (env && *env) {
    std::string first(env, strcspn(env, ";"));
    std::string command;
    size_t at = first.find("%s");
    if (at != std::string::npos)
      command = first.substr(0, at) + url + first.substr(at + 2);
    else
      command = first + " " + url;
    std::wstring line;
    if (!win32::widen(command.c_str(), &line)) return;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                       nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    return;
  }
  std::wstring wurl;
  if (!win32::widen(url, &wurl)) return;
  ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace tornel::platform
