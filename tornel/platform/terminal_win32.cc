// Password input on a Windows console: echo off (SetConsoleMode) while the
// line is typed, and back on however the read ends, Ctrl-C included. Input
// that is not a console (a pipe, a file) is read as bytes, as on POSIX.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

namespace {

HANDLE console_in = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
volatile LONG echo_is_off = 0;

// Ctrl-C or the console's closing while echo is off: the mode goes back
// before the default handler ends the program.
BOOL WINAPI restore_on_control(DWORD) {
  if (InterlockedExchange(&echo_is_off, 0)) SetConsoleMode(console_in, saved_mode);
  return FALSE;
}

// One line of bytes from standard input, one byte at a time so that
// nothing after it is taken.
int read_line(char* buf, size_t size) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  size_t n = 0;
  bool too_long = false, any = false;
  for (;;) {
    char ch;
    DWORD got = 0;
    if (!ReadFile(in, &ch, 1, &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) got = 0;
      else return -1;
    }
    if (got == 0) {
      if (!any) return -1;
      break;
    }
    any = true;
    if (ch == '\n') break;
    if (n + 1 < size)
      buf[n++] = ch;
    else
      too_long = true;
  }
  if (n > 0 && buf[n - 1] == '\r') --n;
  buf[n] = '\0';
  return too_long ? -2 : static_cast<int>(n);
}

// One line typed on the console, as UTF-16 turned into UTF-8.
int read_console_line(char* buf, size_t size) {
  std::wstring line;
  for (;;) {
    wchar_t ch;
    DWORD got = 0;
    if (!ReadConsoleW(console_in, &ch, 1, &got, nullptr)) return -1;
    if (got == 0) return line.empty() ? -1 : 0;
    if (ch == L'\n') break;
    if (ch != L'\r') line.push_back(ch);
  }
  std::string text = win32::narrow(line);
  if (text.size() + 1 > size) {
    buf[0] = '\0';
    return -2;
  }
  memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

}  // namespace

bool stdin_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int read_password(const char* prompt, char* buf, size_t size) {
  if (size == 0) return -2;
  if (!stdin_is_terminal()) return read_line(buf, size);
  console_in = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(console_in, &saved_mode)) return -1;
  SetConsoleCtrlHandler(restore_on_control, TRUE);
  InterlockedExchange(&echo_is_off, 1);
  int result = -1;
  if (SetConsoleMode(console_in, (saved_mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    fputs(prompt, stderr);
    fflush(stderr);
    result = read_console_line(buf, size);
    fputs("\n", stderr);  // the Enter key that was not echoed
  }
  int saved_errno = errno;
  if (InterlockedExchange(&echo_is_off, 0)) SetConsoleMode(console_in, saved_mode);
  SetConsoleCtrlHandler(restore_on_control, FALSE);
  errno = saved_errno;
  return result;
}

}  // namespace tornel::platform
