// MD5 message digest (RFC 1321) and the hexadecimal form that HTTP Digest
// authentication is built from. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

// One digest in progress: the four chaining words, the number of bits fed so
// far and the block being filled (count / 8 % 64 of its bytes are in use).
struct Md5Context {
  uint32_t state[4];
  uint64_t count;
  uint8_t buffer[64];
};

inline constexpr int kMd5Size = 16;     // digest bytes
inline constexpr int kMd5HexSize = 33;  // 32 lower-case hex digits and a NUL

void md5_init(Md5Context* ctx);
// Feeds len bytes; pieces of any size, any number of times.
void md5_update(Md5Context* ctx, const void* data, size_t len);
// Pads and closes the message, writes the 16-byte digest, wipes the context.
void md5_final(Md5Context* ctx, uint8_t digest[kMd5Size]);

// Writes into out (room for kMd5HexSize bytes) the MD5 of the texts given
// after it, joined with nothing between them, as 32 lower-case hexadecimal
// digits and a NUL. The list ends with a null pointer; callers pass ":"
// between fields themselves.
void md5_hex(char* out, ...) __attribute__((sentinel));

}  // namespace tornel
