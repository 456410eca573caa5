/*
 * Turns a handshake key into its accept value and reads and writes WebSocket frames, with no
 * allocation and no I/O. The accept value is a SHA-1 digest put through the base64 encoder. The
 * frame parser keeps its place in a WsParser: it gathers a head, unmasks the payload in the
 * caller's buffer, and closes each frame in one helper that picks the event. Text payload runs
 * through the UTF-8 check as it arrives, with state that lasts across pieces and fragments. A
 * close or a failure stops the parser for good.
 */
#include "tornel/http/ws_protocol.h"

#include <cstring>

namespace tornel {

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the callers pass 1, 5 and 30.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block into h, so blocks must come in message order. The 16 big-endian words of
// the block are stretched to 80, one for each round.
void sha1_block(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

void sha1(const void* data, size_t len, uint8_t out[20]) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t whole = len / 64 * 64;
  for (size_t i = 0; i < whole; i += 64) sha1_block(h, bytes + i);
  // The last bytes, the 0x80, zeros and the length in bits: one block or two.
  uint8_t tail[128] = {};
  size_t rest = len - whole;
  if (rest) memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The 0x80 and the 8 length bytes must fit behind the rest: 55 bytes left over make 64, one
  // block; 56 make 65, so two.
  size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(len) * 8;
  // Written from the last byte backwards, which puts the bit count in big-endian order at the end
  // of the final block.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) sha1_block(h, tail + i);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
}

size_t base64_encode(const void* data, size_t len, char* out) {
  const auto* b = static_cast<const uint8_t*>(data);
  size_t o = 0;
  // Three bytes become four characters, with '=' where the input ran out. A 20-byte digest takes
  // seven turns, the last with two bytes: 27 characters and one '='.
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < len) v |= uint32_t{b[i + 1]} << 8;
    if (i + 2 < len) v |= b[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

long base64_decode(const char* text, size_t text_len, uint8_t* out) {
  if (text_len % 4 != 0) return -1;
  size_t o = 0;
  for (size_t i = 0; i < text_len; i += 4) {
    bool last = i + 4 == text_len;
    int pad = 0;
    // Padding counts only in the last group; any other '=' reaches base64_value and is refused.
    // "QQ==" gives v = 0x410000, the single byte 0x41, while "QR==" gives 0x411000 and fails the
    // check for leftover bits.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = j >= 4 - pad ? 0 : base64_value(text[i + j]);
      if (d < 0) return -1;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Bits that no byte carries must be zero: one text, one meaning.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return -1;
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (pad < 2) out[o++] = static_cast<uint8_t>(v >> 8);
    if (pad < 1) out[o++] = static_cast<uint8_t>(v);
  }
  return static_cast<long>(o);
}

void websocket_accept(const char* key, size_t key_len, char out[29]) {
  static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  char joined[256 + sizeof kGuid];
  // Keeps the copy inside joined, which has room for 256 key bytes and the GUID.
  if (key_len > 256) key_len = 256;  // a valid key has 24 characters; the caller checks it first
  memcpy(joined, key, key_len);
  memcpy(joined + key_len, kGuid, sizeof kGuid - 1);
  uint8_t digest[20];
  sha1(joined, key_len + sizeof kGuid - 1, digest);
  base64_encode(digest, sizeof digest, out);
}

bool utf8_take(Utf8Check* u, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = data[i];
    if (u->need > 0) {
      if (b < u->low || b > u->high) return false;
      --u->need;
      // Only the second byte of a character can have a narrowed range, so the full range returns
      // after it. ED A0 fails because A0 is above 0x9f; in E2 82 AC both later bytes meet
      // 0x80-0xbf.
      u->low = 0x80;
      u->high = 0xbf;
      continue;
    }
    if (b < 0x80) continue;
    // The first byte fixes how many follow and, for the forms that could be
    // overlong, surrogates or past U+10FFFF, the range of the second.
    if (b >= 0xc2 && b <= 0xdf) {
      u->need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      u->need = 2;
      if (b == 0xe0) u->low = 0xa0;
      if (b == 0xed) u->high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      u->need = 3;
      if (b == 0xf0) u->low = 0x90;
      if (b == 0xf4) u->high = 0x8f;
    } else {
      // Lands here for a stray continuation byte, for C0 and C1, which could only begin overlong
      // forms, and for F5 and up.
      return false;
    }
  }
  return true;
}

bool ws_close_code_allowed(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

namespace {

WsPiece fail(WsParser* p, uint16_t code) {
  p->stopped = true;
  WsPiece out;
  out.event = WsEvent::kFail;
  out.code = code;
  return out;
}

bool is_control(uint8_t opcode) { return (opcode & 8) != 0; }

// The frame's payload has all come: what it completes, or kMore.
WsPiece end_frame(WsParser* p) {
  // Set before anything can return, so the next byte is read as the start of a new head.
  p->in_head = true;
  WsPiece out;
  if (is_control(p->opcode)) {
    // The piece points into the parser's own buffer, which the next control frame overwrites; use
    // it before parsing on.
    out.data = p->control;
    out.len = p->control_len;
    if (p->opcode == kWsPing) {
      out.event = WsEvent::kPing;
    } else if (p->opcode == kWsPong) {
      out.event = WsEvent::kPong;
    } else {
      // A close payload is empty or begins with a two-byte code, so one byte alone is an error.
      if (p->control_len == 1) return fail(p, kWsProtocolError);
      out.event = WsEvent::kClose;
      out.code = kWsNoStatus;
      if (p->control_len >= 2) {
        // Big-endian: 03 E8 is 1000.
        out.code = static_cast<uint16_t>(p->control[0] << 8 | p->control[1]);
        if (!ws_close_code_allowed(out.code)) return fail(p, kWsProtocolError);
        Utf8Check reason;
        if (!utf8_take(&reason, p->control + 2, p->control_len - 2u) || !utf8_complete(reason))
          return fail(p, kWsInvalidData);
        out.data = p->control + 2;
        out.len = p->control_len - 2u;
      }
      p->stopped = true;
    }
    return out;
  }
  // A fragment that is not final ends silently: the kMore in out tells ws_parse to go on to the
  // next head.
  if (!p->fin) return out;
  // Asked only at the final fragment, since a character may be split between two fragments.
  if (!p->message_binary && !utf8_complete(p->utf8)) return fail(p, kWsInvalidData);
  p->in_message = false;
  out.event = WsEvent::kMessageEnd;
  out.binary = p->message_binary;
  return out;
}

// The head's first byte: what no frame may have is refused at once.
bool first_byte_fits(WsParser* p, uint8_t b) {
  if (b & 0x70) return false;  // RSV1-3: no extension was agreed
  p->fin = (b & 0x80) != 0;
  p->opcode = b & 0x0f;
  switch (p->opcode) {
    case kWsContinuation: return p->in_message;
    case kWsText:
    case kWsBinary: return !p->in_message;
    case kWsClose:
    case kWsPing:
    // Control frames may come between a message's fragments, so in_message has no say here, but
    // they can't be fragmented themselves.
    case kWsPong: return p->fin;
    default: return false;
  }
}

}  // namespace

WsPiece ws_parse(WsParser* p, uint8_t* data, size_t len, size_t* at, uint64_t max_message) {
  if (p->stopped) return WsPiece{};
  for (;;) {
    // Comes before the check for input, because an empty payload or one that ended with the buffer
    // needs no further byte. A caller must therefore keep calling until kMore, even when *at has
    // reached len, or it would miss a kMessageEnd.
    if (!p->in_head && p->left == 0) {
      WsPiece e = end_frame(p);
      if (e.event != WsEvent::kMore) return e;
      continue;
    }
    if (*at >= len) return WsPiece{};
    if (p->in_head) {
      uint8_t b = data[(*at)++];
      // Heads are gathered a byte at a time, so they may be cut anywhere. The longest, 2 + 8 + 4
      // bytes, just fills head.
      p->head[p->head_have++] = b;
      if (p->head_have == 1) {
        if (!first_byte_fits(p, b)) return fail(p, kWsProtocolError);
        continue;
      }
      uint8_t len7 = p->head[1] & 0x7f;
      if (p->head_have == 2) {
        if (!(b & 0x80)) return fail(p, kWsProtocolError);  // a client's frames are masked
        // Also keeps the payload within p->control, and rules out the extended lengths, whose
        // markers are 126 and 127.
        if (is_control(p->opcode) && len7 > kWsMaxControl) return fail(p, kWsProtocolError);
      }
      uint8_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (p->head_have < 2 + extra + 4) continue;
      uint64_t length = len7;
      if (extra) {
        length = 0;
        for (int i = 0; i < extra; ++i) length = length << 8 | p->head[2 + i];
        if (extra == 8 && (length >> 63)) return fail(p, kWsProtocolError);
      }
      memcpy(p->mask, p->head + 2 + extra, 4);
      p->head_have = 0;
      p->in_head = false;
      p->left = length;
      p->offset = 0;
      p->control_len = 0;
      if (!is_control(p->opcode)) {
        // A continuation keeps the type, size and UTF-8 state its message began with.
        if (p->opcode != kWsContinuation) {
          p->in_message = true;
          p->message_binary = p->opcode == kWsBinary;
          p->message_size = 0;
          p->utf8 = Utf8Check{};
        }
        // Judged from the announced length, before any payload is read. Subtracting avoids
        // overflow, and the first test keeps the difference from wrapping: with a limit of 100 and
        // 60 bytes had, a frame of 50 fails as 60 > 50.
        if (length > max_message || p->message_size > max_message - length) return fail(p, kWsTooBig);
      }
      continue;
    }
    size_t n = len - *at;
    // Bytes past this frame stay in the buffer for the next head.
    if (n > p->left) n = static_cast<size_t>(p->left);
    uint8_t* piece = data + *at;
    // The mask's place follows the frame, not the piece: a piece that starts at offset 5 begins
    // with mask[1]. Unmasking changes the buffer, so a byte must not be passed in as new input
    // twice.
    for (size_t i = 0; i < n; ++i) piece[i] ^= p->mask[(p->offset + i) & 3];
    *at += n;
    p->left -= n;
    p->offset += n;
    if (is_control(p->opcode)) {
      memcpy(p->control + p->control_len, piece, n);
      p->control_len = static_cast<uint8_t>(p->control_len + n);
      continue;
    }
    p->message_size += n;
    // Checked before the piece is returned, so a piece with a bad byte is never handed out as
    // kData.
    if (!p->message_binary && !utf8_take(&p->utf8, piece, n)) return fail(p, kWsInvalidData);
    WsPiece out;
    out.event = WsEvent::kData;
    out.data = piece;
    out.len = n;
    out.binary = p->message_binary;
    return out;
  }
}

size_t ws_frame_head(uint8_t opcode, uint64_t len, uint8_t out[10]) {
  // 0x80 is the FIN bit: a text frame starts with 0x81.
  out[0] = static_cast<uint8_t>(0x80 | opcode);
  if (len < 126) {
    out[1] = static_cast<uint8_t>(len);
    return 2;
  }
  // A length of 300 is written as 126, 0x01, 0x2c. No length byte here reaches 128, so the mask
  // bit stays clear.
  if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  return 10;
}

}  // namespace tornel
