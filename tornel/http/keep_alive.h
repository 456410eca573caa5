// Whether a connection may carry another request after the present one:
// what the request head allows, and whether a response made by an embedding
// program's handler can be told to end without the close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/http/header_line.h"

namespace tornel {

// Most responses one connection carries; the last one says
// "Connection: close".
inline constexpr uint32_t kMaxKeptResponses = 1000;

// The request head allows keeping the connection: the client wants it
// (HTTP/1.1 or a later 1.x without a "close" token in a Connection header;
// HTTP/1.0 with a "keep-alive" token), and the end of the request can be
// found without doubt: no Transfer-Encoding header, and at most one
// Content-Length header, written as "Content-Length: " and plain digits
// (any other form, which the parser would not read, could hide a body
// that would then be taken for the next request; RFC 9112, section 6).
// The request parser read()s each header line as it meets it, then asks
// allow() with the request's protocol word.
struct KeepAliveRules {
  bool close = false;       // a Connection header says "close"
  bool keep_alive = false;  // a Connection header says "keep-alive"
  bool unframed = false;    // the request's end cannot be found without doubt
  int lengths = 0;          // Content-Length lines
  void read(const HeaderLine& h);
  bool allow(const char* protocol) const;
};

// The response a handler wrote (buf, len bytes: head and body) ends where
// the client can tell without the close: its head is complete, carries one
// Content-Length header and no "close" token in a Connection header, and
// the bytes after the head are exactly that many (none for a HEAD request,
// whose Content-Length describes the body a GET would get).
// *has_keep_alive tells whether a Connection header says "keep-alive".
bool response_frames_itself(const char* buf, size_t len, bool head_request, bool* has_keep_alive);

}  // namespace tornel
