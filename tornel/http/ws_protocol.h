// The WebSocket protocol's pure pieces (RFC 6455): the handshake's key
// (SHA-1 and base64, our own, so that no TLS library is needed), a frame
// parser fed bytes cut anywhere, an incremental UTF-8 check and the frame
// writer. What a socket does with them lives with its source (embed/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

// SHA-1 (RFC 3174) of len bytes into out.
void sha1(const void* data, size_t len, uint8_t out[20]);

// Standard base64 with padding (RFC 4648, 4): writes 4 * ceil(len / 3)
// characters and a NUL to out, which must have room for them. Returns the
// characters written.
size_t base64_encode(const void* data, size_t len, char* out);

// Decodes padded standard base64 of exactly text_len characters into out
// (room for 3 * text_len / 4 bytes). Returns the bytes written, or -1 for
// anything else: a length not a multiple of 4, a character outside the
// alphabet, padding that is not at the end, or bits set past the data.
long base64_decode(const char* text, size_t text_len, uint8_t* out);

// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key: base64 of the
// SHA-1 of the key and the protocol's GUID; 28 characters and a NUL.
void websocket_accept(const char* key, size_t key_len, char out[29]);

// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing
// past U+10FFFF), checked a piece at a time: a character may be split
// between two pieces at any byte. A fresh record is the start of a text.
struct Utf8Check {
  uint8_t need = 0;    // continuation bytes still expected
  uint8_t low = 0x80;  // the range the next continuation byte must be in
  uint8_t high = 0xbf;
};
// False at the first byte that no valid text can hold there; the record
// then stays failed only in the caller's eyes (it should stop).
bool utf8_take(Utf8Check* u, const uint8_t* data, size_t len);
// The text ended at a character's end.
inline bool utf8_complete(const Utf8Check& u) { return u.need == 0; }

// Close codes (RFC 6455, 7.4.1).
inline constexpr uint16_t kWsNormal = 1000;
inline constexpr uint16_t kWsGoingAway = 1001;
inline constexpr uint16_t kWsProtocolError = 1002;
inline constexpr uint16_t kWsNoStatus = 1005;   // never sent: a close frame without a code
inline constexpr uint16_t kWsAbnormal = 1006;   // never sent: the connection ended without a close frame
inline constexpr uint16_t kWsInvalidData = 1007;
inline constexpr uint16_t kWsPolicy = 1008;
inline constexpr uint16_t kWsTooBig = 1009;
inline constexpr uint16_t kWsInternalError = 1011;

// A code a close frame may carry: 1000-1003, 1007-1014 and 3000-4999.
bool ws_close_code_allowed(unsigned code);

enum WsOpcode : uint8_t {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// The longest control frame payload.
inline constexpr size_t kWsMaxControl = 125;

// What the parser found next.
enum class WsEvent : uint8_t {
  kMore,        // every byte given was used; more are needed
  kData,        // a piece of a message's payload: data[0, len), unmasked
  kMessageEnd,  // the message whose pieces came is complete (and valid)
  kPing,        // a ping: its payload, whole
  kPong,        // a pong: its payload, whole
  kClose,       // a close: code (kWsNoStatus when none), the reason at data
  kFail,        // the peer broke the protocol: code is the close code to send
};

struct WsPiece {
  WsEvent event = WsEvent::kMore;
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool binary = false;   // kData, kMessageEnd: the message is binary
  uint16_t code = 0;     // kClose, kFail
};

// Where the parse of a client's frames stands between two pieces of its
// input; a fresh record is the start of a connection.
struct WsParser {
  uint8_t head[14] = {};      // the frame head read so far
  uint8_t head_have = 0;      // its bytes
  bool in_head = true;        // reading a head (else a payload)
  bool fin = false;           // the frame's FIN bit
  uint8_t opcode = 0;         // the frame's opcode
  uint8_t mask[4] = {};       // its masking key
  uint64_t left = 0;          // payload bytes still to come
  uint64_t offset = 0;        // payload bytes had (the mask's place)
  bool in_message = false;    // a fragmented message has begun
  bool message_binary = false;
  uint64_t message_size = 0;  // payload bytes of the message so far
  Utf8Check utf8;             // a text message's check, across its fragments
  uint8_t control[kWsMaxControl] = {};  // a control frame's payload
  uint8_t control_len = 0;
  bool stopped = false;       // a close or a failure was returned: nothing more is read
};

// Reads from data[*at, len), unmasking payload bytes in place, and returns
// the next event, with *at past the bytes it used. kMore means every byte
// up to len was used. A kData piece points into data. The rules are the
// server's: every frame must be masked; no RSV bit may be set (no extension
// is agreed); opcodes 3-7 and 11-15 are refused; control frames must be
// final and at most 125 bytes; a continuation must follow a message's
// start and a new message its end; a 64-bit length must not have its top
// bit; a message longer than max_message bytes fails with 1009; a text
// message must be UTF-8 (1007, at the first byte that breaks it, whatever
// splits it); a close frame's code must be one a peer may send and its
// reason UTF-8. Lengths are taken in any of their three forms, shortest or
// not. After kClose or kFail the parser returns the same kind of nothing:
// kMore with no byte used.
WsPiece ws_parse(WsParser* p, uint8_t* data, size_t len, size_t* at, uint64_t max_message);

// Writes an unmasked server frame head for a final frame of `opcode` with a
// payload of len bytes into out; returns its length (2, 4 or 10 bytes),
// always in the shortest form.
size_t ws_frame_head(uint8_t opcode, uint64_t len, uint8_t out[10]);

}  // namespace tornel
