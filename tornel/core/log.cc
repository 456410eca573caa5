// Message log: one stamped line per message, cut to 510 characters.
#include "tornel/core/log.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/platform/platform.h"

namespace tornel {

void log_line(const Server* s, int level, const char* fmt, ...) {

  char line[512];
  struct tm tm{};
  size_t n = 0;
  // Lines are written from any of the server's threads: each reads the
  // clock itself.
  int64_t when = tornel::platform::now_seconds();
  if (tornel::platform::break_down(when, true, &tm))
    n = strftime(line, sizeof line, "%d/%b/%Y %H:%M:%S ", &tm);

  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - 1 - n, fmt, ap);  // keeps room for '\n'
  va_end(ap);
  if (m < 0) m = 0;
  n += static_cast<size_t>(m);
  if (n > 510) n = 510;
  line[n++] = '\n';
  line[n] = '\0';

  if (level == kFatalLevel) tornel::platform::show_fatal_box("Error", line);
  if (FILE* f = s ? s->error_log : nullptr) {
    // One write a line, so that lines of several threads do not mix.
    fputs(line, f);
    fflush(f);
  }
  if (level == kFatalLevel) {
    fputs(line, stderr);
    fflush(stderr);
    std::exit(1);
  }
}

void internal_error(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: internal error: %s\n", file, line, condition);
  std::abort();
}

}  // namespace tornel
