// The message log of a server. Level 0 lines exist only in its debug mode,
// level 1 lines go only to its error log file, level 2 lines are fatal:
// shown, written to standard error, and the program ends with exit code 1
// (only the short calls' start-up uses them: a server value's calls return
// their failures instead).
#pragma once

#include <cstdio>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"

namespace tornel {

enum LogLevel { kDebugLevel = 0, kWarningLevel = 1, kFatalLevel = 2 };

// Writes a stamped line to the error log of s (none when s is null or has
// no log), cut to 510 characters; a fatal one also to standard error, and
// ends the program.
void log_line(const Server* s, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Whose log a line goes to: a server's, a loop's server's, a connection's.
inline const Server* log_target(const Server* s) { return s; }
inline const Server* log_target(const Server& s) { return &s; }
inline const Server* log_target(const Loop* l) { return l ? l->server : nullptr; }
inline const Server* log_target(const Loop& l) { return l.server; }
inline const Server* log_target(const Connection* c) { return c->server; }
// Whether a debug line is wanted there.
inline bool debug_on(const Server* s) { return s && opt_int(*s, kDebug) != 0; }
inline bool debug_on(const Server& s) { return opt_int(s, kDebug) != 0; }
inline bool debug_on(const Loop* l) { return l && debug_on(l->server); }
inline bool debug_on(const Loop& l) { return debug_on(*l.server); }
inline bool debug_on(const Connection* c) { return opt_int(*c->server, kDebug) != 0; }

// A debug line is asked for on every request's path and almost never wanted:
// the test is made where it is asked, before any argument is passed.
#define logmsg(where, level, ...)                                                               \
  (((level) == ::tornel::kDebugLevel && !::tornel::debug_on(where)) \
       ? (void)0                                                                                \
       : ::tornel::log_line(::tornel::log_target(where), (level), __VA_ARGS__))

// An internal invariant broken: names the condition and ends the program.
[[noreturn]] void internal_error(const char* condition, const char* file, int line);
#define TORNEL_ASSERT(cond) ((cond) ? (void)0 : internal_error(#cond, __FILE__, __LINE__))

}  // namespace tornel
