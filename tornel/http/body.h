// The request body, gathered whole before its reader runs: a form for a
// registered URL, a script's standard input. One reader for both, each
// with its limit. A small body is held in memory; a larger one goes to a
// file without a name as it comes, so that slow clients sending large
// bodies cost the server disk space and not memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;
struct Request;

// A client's Content-Length must not be able to claim more than this, body
// and terminator (it is refused as too large instead).
inline constexpr size_t kMaxPostBody = 16u << 20;

// A body of at most this many bytes is gathered in a heap block (nearly
// every form is); a larger one in a file without a name in the temp_folder
// option's folder (the system's temporary folder by default). The file
// takes the bytes straight from `remote`, so that a large body costs no
// memory beyond the connection's buffer while it comes.
inline constexpr uint32_t kBodyInMemory = 64u << 10;

// Starts taking the request's body (its Content-Length bytes): the bytes
// that came with the head are taken at once, and when more must come and
// the client asked for it, the interim "100 Continue" is queued. A body
// that, with its terminating NUL, would be larger than `limit` is refused
// (413) unread; one whose file cannot be made gets a 500, with a warning
// in the error log.
Refusal start_body(Connection* c, size_t limit);

// Takes what has come of the body since. True once the body is whole and
// an interim reply queued before it has gone: the response may begin, its
// bytes counted from then on. Bytes after the body stay in `remote` for the
// next request when the connection may carry one, and are dropped
// otherwise. A body whose file cannot be written sets *refused (500, with
// a warning in the error log) and the result is false.
bool take_body(Connection* c, Refusal* refused);

// True while the request holds a body taken by start_body.
bool has_body(const Request& r);

// The whole body as one text, NUL-terminated, that its reader may change
// in place (a form's variables are decoded there): the heap block, or the
// file mapped privately, what is changed never reaching the file. Null
// when the file cannot be mapped (a warning is written). Valid until the
// body is dropped or the request ends.
char* body_text(Connection* c);

// Of a whole body, the bytes from `at` on, or as many of them as are at
// hand: *piece points at them, in the heap block or, read from the file, in
// scratch (size bytes). The count; 0 when no bytes are left from `at`, -1
// when the file cannot be read (a warning is written).
long body_piece(Connection* c, uint32_t at, const char** piece, char* scratch, size_t size);

// Gives back what the body holds (block, file, mapping); the request's
// other fields stay.
void drop_body(Request* r);

// A body is being gathered and has not all come: once the client's input
// has ended, it never will.
bool body_awaited(const Connection* c);

}  // namespace tornel
