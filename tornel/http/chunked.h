// The chunked transfer coding of a request body (RFC 9112, section 7.1),
// decoded as its bytes come, in pieces split anywhere. Where the decoded
// bytes go, and how many of them a request may have, is the body reader's
// (body.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tornel/core/connection.h"

namespace tornel {

// What a client may send besides data, so that it cannot keep the decoder
// reading framing without end: a chunk-size line (the size, its extensions,
// which are read and dropped, and its CRLF), and the trailer section after
// the last chunk (its fields, which are dropped, and the final CRLF).
inline constexpr uint32_t kMaxChunkLine = 4096;
inline constexpr uint32_t kMaxTrailer = 16384;

enum class ChunkedResult : uint8_t {
  kMore,       // every byte given was used; the body goes on
  kDone,       // the last chunk and the trailer section have ended
  kMalformed,  // the bytes are not the chunked coding: the body cannot be read
};

// Decodes in[0, len) from where *s stands, writing the data bytes to out,
// which has room for len bytes and may be `in` itself (the data are never
// longer than the bytes that carry them, so each lands at or before its
// place in the input). *used gets the input bytes taken: all of them with
// kMore, those through the final CRLF with kDone (what follows is not the
// body's), those up to the byte found wrong with kMalformed. *produced gets
// the data bytes written. Once done or malformed, a decoder stays so and
// takes nothing more.
//
// Every line of the framing must end in CRLF: a bare LF or a CR not followed
// by LF is malformed, in the size lines, after a chunk's data and in the
// trailer section alike, so that no two readers can disagree on where the
// body ends. Chunk extensions must follow the grammar (";" name, optionally
// "=" and a token or a quoted string, with blanks around ";" and "="); they
// are otherwise ignored. A trailer field must be a name, a colon and a value
// of visible characters, blanks and bytes above 0x7f; no field continues on
// the next line.
ChunkedResult decode_chunked(ChunkedState* s, const char* in, size_t len, char* out, size_t* used,
                             size_t* produced);

// The decoder has read the whole body.
bool chunked_done(const ChunkedState& s);

}  // namespace tornel
