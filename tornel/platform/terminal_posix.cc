// Password input on POSIX terminals: echo off while the line is typed, and
// back on however the read ends, a fatal signal included.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tornel/platform/platform.h"

namespace tornel::platform {

namespace {

// The terminal as it was before echo went off; restored by the handler.
struct termios saved_termios;
volatile sig_atomic_t echo_is_off = 0;

const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction saved_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void restore_echo() {
  if (echo_is_off) {
    while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios) != 0 && errno == EINTR) {
    }
    echo_is_off = 0;
  }
}

// Gives the echo back, then lets the signal do what it would have done.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
  echo_is_off = 0;
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

void write_all(int fd, const char* text) {
  size_t len = strlen(text);
  while (len != 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// One line from standard input, byte by byte so that nothing after it is
// taken from the stream.
int read_line(char* buf, size_t size) {
  size_t n = 0;
  bool too_long = false, any = false;
  for (;;) {
    char ch;
    ssize_t r = read(STDIN_FILENO, &ch, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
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

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

int read_password(const char* prompt, char* buf, size_t size) {
  if (size == 0) return -2;
  if (!stdin_is_terminal()) return read_line(buf, size);

  if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return -1;

  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &sa, &saved_actions[i]);

  struct termios quiet = saved_termios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
  echo_is_off = 1;
  int result = -1;
  // Echo goes off before the prompt appears: whatever is typed in answer to
  // it is never shown, and the flush only drops what was typed before it.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
    write_all(STDERR_FILENO, prompt);
    result = read_line(buf, size);
  }

  int saved_errno = errno;
  restore_echo();
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &saved_actions[i], nullptr);
  errno = saved_errno;
  return result;
}

}  // namespace tornel::platform
