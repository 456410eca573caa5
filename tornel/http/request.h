// Request heads: where a head ends, the request line, the known headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/refusal.h"

namespace tornel {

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
// When the request line is accepted head_parsed is set and the router comes
// next, unless the request is refused all the same (kMisdirected: a Host
// the loopback_host option does not answer); else the refusal to send, or,
// when memory for its texts ran out, none, with the connection marked
// finished.
// Once a route of the server takes methods other than GET, POST and HEAD
// (its any_method_routed), any method token goes through to the router
// (kOther), which answers those no route takes with the same 501 the
// parser gives otherwise.
Refusal parse_request(Connection* c, const char* buf);

// Reads the header lines at text, up to the empty line, in one pass: the
// fields the server keeps, and what later steps ask of the head (whether it
// lets the connection stay, a Transfer-Encoding, an Expect: 100-continue,
// whether its Host is one the loopback_host option answers),
// so that nothing reads the head again. Each field line is read as RFC
// 9112 (5) writes it: the name, a colon, the value with optional blanks
// around it. Returns kNone, or the refusal of a head:
// - kBadHead for one that readers could take two ways: a line that begins
//   with a lone CR or with a blank (a folded line), a Transfer-Encoding or
//   Content-Length with a blank before its colon, two Content-Length lines
//   that differ, or one that is a number to some readers only ("+5");
// - kTooManyHeaderLines for more lines than the max_header_lines option
//   allows (every line after the request line counts).
ReplyKind parse_headers(Connection* c, const char* text);

// A header's number by strtoul's rule, with a result that fits 32 bits: too
// large a number, or a negative one, gives the largest value.
uint32_t header_number(const char* s);

// Queues the interim reply "HTTP/1.1 100 Continue" in the empty `local`. A
// reader of a body calls it when it starts to wait for the body, never
// before an error reply that leaves the body unread.
void queue_continue(Connection* c);

}  // namespace tornel
