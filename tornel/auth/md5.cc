// MD5 as RFC 1321 defines it: little-endian words, four rounds of sixteen
// steps, the message closed with 0x80, zero bytes and the 64-bit bit count.
#include "tornel/auth/md5.h"

#include <cstdarg>
#include <cstring>

namespace tornel {

namespace {

// The sine table of RFC 1321 (T[i] = floor(2^32 * |sin(i + 1)|)).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations, per round, for steps 0..3 of each group of four.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;                 // F
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;  // G
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;           // H
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;           // I
    }
    uint32_t next = b + rotl(a + f + x[k] + kSine[i], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count = 0;
}

void md5_update(Md5Context* ctx, const void* data, size_t len) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
  ctx->count += static_cast<uint64_t>(len) << 3;

  if (used != 0) {
    size_t room = 64 - used;
    if (len < room) {
      memcpy(ctx->buffer + used, in, len);
      return;
    }
    memcpy(ctx->buffer + used, in, room);
    transform(ctx->state, ctx->buffer);
    in += room;
    len -= room;
  }
  for (; len >= 64; in += 64, len -= 64) transform(ctx->state, in);
  if (len != 0) memcpy(ctx->buffer, in, len);
}

void md5_final(Md5Context* ctx, uint8_t digest[kMd5Size]) {
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(ctx->count >> (8 * i));

  // 0x80, then zeros up to 56 bytes modulo 64, then the bit count.
  static const uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
  md5_update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  md5_update(ctx, length, sizeof length);

  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
  // The context may have held secrets (a password, a stored hash); volatile
  // keeps the compiler from dropping stores to a dying object.
  volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t i = 0; i < sizeof *ctx; ++i) bytes[i] = 0;
}

void md5_hex(char* out, ...) {
  Md5Context ctx;
  md5_init(&ctx);
  va_list ap;
  va_start(ap, out);
  while (const char* text = va_arg(ap, const char*)) md5_update(&ctx, text, strlen(text));
  va_end(ap);

  uint8_t digest[kMd5Size];
  md5_final(&ctx, digest);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < kMd5Size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[2 * kMd5Size] = '\0';
}

}  // namespace tornel
