// Request heads: where a head ends, the request line, the known headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

// A request body is held whole in memory (a form for a registered URL, the
// input of a script): a client's Content-Length must not be able to claim
// more than this, body and terminator (it is refused as too large instead).
inline constexpr size_t kMaxPostBody = 16u << 20;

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
// stays clear (or, when memory for its texts ran out, the connection is
// marked finished and nothing is queued).
int parse_request(Connection* c, const char* buf);

// Fills the connection's header fields from the header lines at text, up to
// the empty line.
void parse_headers(Connection* c, const char* text);

// The first header line from text (the line after a request line, or the
// first line of a script's head) up to the empty line that begins with name,
// compared without regard to case; null when there is none.
const char* find_head_line(const char* text, const char* name);

// True when the request head still held in `remote` asks, with "Expect:
// 100-continue", for an interim reply before it sends its body; only an
// HTTP/1.1 client may.
bool expects_continue(const Connection* c);

// Queues the interim reply "HTTP/1.1 100 Continue" in the empty `local`. A
// reader of a body calls it when it starts to wait for the body, never
// before an error reply that leaves the body unread.
void queue_continue(Connection* c);

}  // namespace tornel
