// The CGI/1.1 environment of a request: the fixed variables, then the
// request's header lines as HTTP_ variables. Starting the script is left to
// cgi_process.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

struct Connection;

inline constexpr size_t kCgiEnvSize = 14500;   // the environment block
inline constexpr int kCgiMaxVars = 62;          // variables tried, at most

// Appends one "NAME=value" text, formatted from format and its one value,
// to the block at *cursor, with *room bytes left there. A text that is
// empty, or does not fit with its NUL and one byte to spare, is left out
// silently. True when it was stored.
bool addenv(char** cursor, int* room, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Builds the environment of the script at path (may be null) for the request
// in c: env holds the variables one after the other, each ended by a NUL,
// and one more NUL after the last. The header lines are read from the
// request head still in c->remote.buf (from c->req.headers_at), which must
// be NUL-terminated.
void build_cgi_env(const Connection* c, const char* path, char (&env)[kCgiEnvSize]);

// Room that put_body_length() may need beyond what the block holds:
// "CONTENT_LENGTH=4294967295" and its NUL.
inline constexpr size_t kBodyLengthRoom = 26;

// A chunked body, decoded for the script, is told to it as a body of
// Content-Length bytes would be: the block at env (size bytes of room) gets
// CONTENT_LENGTH (none for an empty body, as for a Content-Length of 0) in
// place of its HTTP_TRANSFER_ENCODING variables, which describe the input
// no more. The variable always fits where one of those was, or with
// kBodyLengthRoom bytes to spare; otherwise it is left out.
void put_body_length(char* env, size_t size, uint32_t length);

}  // namespace tornel
