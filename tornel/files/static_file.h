// File responses: the head with at most one byte range, and the data
// pumped into `local` once per pass.
#pragma once

#include <cstdint>

namespace tornel {

struct Connection;

// Makes a connected pair of stream sockets in pair[0] and pair[1], both
// blocking. 0, or -1 with a warning logged and both slots -1.
int mysocketpair(int pair[2]);

// The file source's release: closes the file being sent.
void release_file(Connection* c);

// Starts the response for the file open in c->resp.rfd with c->resp.file_stat: the
// head with get_file_data installed (GET), the head alone (HEAD, or an empty
// file), or an error reply.
void get_file(Connection* c);

// Local-I/O handler of a file: reads into the free room of c->local; at the
// end of the file (or on a read error) raises c->local.done and uninstalls
// itself.
void get_file_data(Connection* c);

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
