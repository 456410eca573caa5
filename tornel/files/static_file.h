// File responses: the head with at most one byte range, and the data
// pumped into `local` once per pass.
#pragma once

#include <cstdint>

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;

// The file source's release: closes the file being sent.
void release_file(Connection* c);

// Starts the response for the file at path (a translated path) whose
// status the router took into c->resp.file_stat: opens it, and puts the
// head in `local` with fill_file installed (GET), or the head alone (HEAD,
// or an empty file); or the refusal to send instead.
Refusal start_file(Connection* c, const char* path);

// The file's fill: reads into the free room of c->local; at the end of what
// the client is to get (or on a read error) the response is complete.
Refusal fill_file(Connection* c);

// What a Range header value asks of a file of `size` bytes (RFC 9110,
// 14.1.2). Only the first range of a list counts.
struct ByteRange {
  enum Kind {
    kIgnored,        // not a byte range we can read: send the whole file
    kSatisfiable,    // bytes first..last, both inclusive, within the file
    kUnsatisfiable,  // starts at or past the end, ends before it starts, or asks for nothing
  } kind;
  uint64_t first, last;
};
ByteRange read_range(const char* value, uint64_t size);

}  // namespace tornel
