// The one message log. Level 0 lines exist only in debug mode, level 1 lines
// go only to the error log file, level 2 lines are fatal: shown, written to
// standard error, and the program ends with exit code 1.
#pragma once

#include <cstdio>

#include "tornel/core/options.h"

namespace tornel {

enum LogLevel { kDebugLevel = 0, kWarningLevel = 1, kFatalLevel = 2 };

extern FILE* error_log_file;
extern FILE* access_log_file;

void log_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A debug line is asked for on every request's path and almost never wanted:
// the test is made where it is asked, before any argument is passed.
#define logmsg(level, ...) \
  (((level) == ::tornel::kDebugLevel && ::tornel::opt_int(::tornel::kDebug) == 0) \
       ? (void)0                                                               \
       : ::tornel::log_line((level), __VA_ARGS__))

// An internal invariant broken: names the condition and ends the program.
[[noreturn]] void internal_error(const char* condition, const char* file, int line);
#define TORNEL_ASSERT(cond) ((cond) ? (void)0 : internal_error(#cond, __FILE__, __LINE__))

}  // namespace tornel
