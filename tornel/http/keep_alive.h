// Whether a connection may carry another request after the present one:
// what the request head allows, whether a response made by an embedding
// program's handler can be told to end without the close, and where a
// response that announces its own length ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/http/header_line.h"

namespace tornel {

struct Connection;

// Most responses one connection carries; the last one says
// "Connection: close".
inline constexpr uint32_t kMaxKeptResponses = 1000;

// The request head allows keeping the connection: the client wants it
// (HTTP/1.1 or a later 1.x without a "close" token in a Connection header;
// HTTP/1.0 with a "keep-alive" token), and the end of the request can be
// found without doubt: either a chunked body (below) and no Content-Length
// header, or no Transfer-Encoding header and at most one Content-Length
// header of plain digits (any other form could hide a body that would
// then be taken for the next request; RFC 9112, section 6). The request parser
// read()s each header line as it meets it, then asks allow() with the
// request's protocol word.
struct KeepAliveRules {
  bool close = false;       // a Connection header says "close"
  bool keep_alive = false;  // a Connection header says "keep-alive"
  bool unframed = false;    // the request's end cannot be found without doubt
  int lengths = 0;          // Content-Length lines
  int codings = 0;          // transfer codings named by Transfer-Encoding lines
  bool coded = false;       // a Transfer-Encoding line
  bool odd_coding = false;  // one written otherwise than "Transfer-Encoding: " and its list
  bool last_chunked = false;  // the last coding named is "chunked"
  void read(const HeaderLine& h);
  bool allow(const char* protocol) const;
  // The body comes in chunks: an HTTP/1.1 (or later 1.x) request whose
  // Transfer-Encoding lines name "chunked" alone (the only coding the
  // server decodes), in any case. Any other coding, or the line from an
  // HTTP/1.0 client, which cannot know the coding, leaves the body's length
  // unknown. A Content-Length beside it is for the reader to refuse.
  bool chunked(const char* protocol) const;
};

// What a response head (from its status line; buf, len bytes) says of the
// response's end.
struct ResponseFraming {
  size_t head_length = 0;   // through its empty line; 0 when the head is not complete
  bool has_length = false;  // one Content-Length of plain digits and no Transfer-Encoding
  uint64_t length = 0;      // that Content-Length, 0 without one
  bool close = false;       // a Connection header says "close"
  bool keep_alive = false;  // a Connection header says "keep-alive"
  bool delimited = false;   // a Content-Length or Transfer-Encoding line, in whatever form
};
ResponseFraming read_response_framing(const char* buf, size_t len);

// The response a handler wrote (buf, len bytes: head and body) ends where
// the client can tell without the close: its head is complete, carries one
// Content-Length header and no "close" token in a Connection header, and
// the bytes after the head are exactly that many (none for a HEAD request,
// whose Content-Length describes the body a GET would get).
// *has_keep_alive tells whether a Connection header says "keep-alive".
bool response_frames_itself(const char* buf, size_t len, bool head_request, bool* has_keep_alive);

// A response whose source writes its own head (a handler's, a stream's,
// a script's) is sent no further than the length that head announces when
// the client may take what follows for the response to its next request:
// the server keeps connections and the request let it. The connection need
// not be kept after this response for that: a client that pipelines has
// sent its next request already. Called once the head is in `local` from
// its start (resp.header_length bytes) and nothing has been sent, it sets
// resp.announced_end, or leaves it 0. A response to HEAD, whose length
// tells of a GET's body, is left as its source writes it.
void end_at_announced_length(Connection* c);

// Drops what the source has put in `local` beyond resp.announced_end. True
// when there was any: the response then no longer keeps the connection,
// which ends once the announced bytes have gone, and the source should
// stop.
bool drop_past_announced_length(Connection* c);

}  // namespace tornel
