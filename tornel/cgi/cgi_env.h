// The CGI/1.1 environment of a request: the fixed variables, then the
// request's header lines as HTTP_ variables. Starting the script is left to
// redirect() in cgi_process.h.
#pragma once

#include <cstddef>

namespace tornel {

struct Connection;

inline constexpr size_t kCgiEnvSize = 14500;   // the environment block
inline constexpr int kCgiEnvSlots = 64;         // pointers to its variables
inline constexpr int kCgiMaxVars = 62;          // variables tried, at most

// Appends one "NAME=value" text, formatted from format and its one value,
// to the block at *cursor, with *room bytes left there. A text that is
// empty, or does not fit with its NUL and one byte to spare, is left out
// silently. When it is stored, **slot points at it and *slot moves on.
void addenv(char** cursor, int* room, char*** slot, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Builds the environment of the script at path (may be null) for the request
// in c: env holds the variables one after the other, each ended by a NUL,
// and one more NUL after the last; penv points at each of them in the same
// order, then holds null. The request head is read from c->remote.buf,
// which must be NUL-terminated.
void build_cgi_env(const Connection* c, const char* path, char (&env)[kCgiEnvSize],
                   char* (&penv)[kCgiEnvSlots]);

// Starts the script at path for the request in c; the server's socket to
// it, or -1 when it could not be started.
int spawn_cgi(Connection* c, const char* path);

}  // namespace tornel
