// Request heads: where a head ends, the request line, the known headers.
#pragma once

#include <cstdint>

struct Connection;

// -1: a byte no head may contain; 0: head incomplete; n: head length
// including its empty line. Looks at buf[0, len) only.
int getreqlen(const char* buf, uint32_t len);

// getreqlen for a head that arrives in pieces: bytes before *from were
// looked at by an earlier call on the same, shorter buffer and are not
// looked at again, so a head sent a byte at a time costs no more than one
// sent whole. Start with *from = 0; the call moves it on.
int getreqlen_from(const char* buf, uint32_t len, uint32_t* from);

// Parses the request line and headers of the NUL-terminated head at buf.
// 0 when the request line was accepted (head_parsed is set; dispatch comes
// next); -1 when it was refused: its error reply is queued and head_parsed
// stays clear.
int parse_request(Connection* c, const char* buf);

// Fills the connection's header fields from the header lines at text, up to
// the empty line.
void parse_headers(Connection* c, const char* text);
