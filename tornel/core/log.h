// The one message log. Level 0 lines exist only in debug mode, level 1 lines
// go only to the error log file, level 2 lines are fatal: shown, written to
// standard error, and the program ends with exit code 1.
#pragma once

#include <cstdio>

namespace tornel {

enum LogLevel { kDebugLevel = 0, kWarningLevel = 1, kFatalLevel = 2 };

extern FILE* error_log_file;
extern FILE* access_log_file;

void logmsg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// An internal invariant broken: names the condition and ends the program.
[[noreturn]] void internal_error(const char* condition, const char* file, int line);
#define TORNEL_ASSERT(cond) ((cond) ? (void)0 : internal_error(#cond, __FILE__, __LINE__))

}  // namespace tornel
