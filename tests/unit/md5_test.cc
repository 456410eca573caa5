#include "tornel/auth/md5.h"

#include <gtest/gtest.h>

#include <string>

using namespace tornel;

namespace {

std::string hex_of(const uint8_t digest[kMd5Size]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < kMd5Size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string digest_in_pieces(const std::string& msg, size_t piece) {
  Md5Context ctx;
  md5_init(&ctx);
  for (size_t at = 0; at < msg.size(); at += piece)
    md5_update(&ctx, msg.data() + at, std::min(piece, msg.size() - at));
  uint8_t digest[kMd5Size];
  md5_final(&ctx, digest);
  return hex_of(digest);
}

struct Case {
  const char* label;
  std::string input;
  const char* want;
};

// The test suite of RFC 1321 (appendix A.5), then lengths around the block
// and padding edges: 55 bytes close in one block, 56 need a second; 64 and
// 120 fill blocks exactly.
const Case kCases[] = {
    {"rfc empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"rfc a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"rfc abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"rfc message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"rfc alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"rfc alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"rfc digits",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {"63 bytes", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {"64 bytes", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {"65 bytes", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {"120 bytes", std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {"million", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5, KnownDigestsWholeAndInPiecesOfEverySize) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    char hex[kMd5HexSize];
    md5_hex(hex, c.input.c_str(), nullptr);
    EXPECT_EQ(std::string(hex), c.want);
    // Pieces that start and end at every offset within a block.
    for (size_t piece : {1, 3, 7, 55, 63, 64, 65, 1000}) {
      if (c.input.size() > 100000 && piece < 55) continue;  // keeps the run short
      SCOPED_TRACE(piece);
      EXPECT_EQ(digest_in_pieces(c.input, piece), c.want);
    }
  }
}

TEST(Md5, HexJoinsItsTextsWithNothingBetween) {
  char joined[kMd5HexSize], whole[kMd5HexSize];
  md5_hex(joined, "a", ":", "b", nullptr);
  md5_hex(whole, "a:b", nullptr);
  EXPECT_STREQ(joined, whole);

  // Empty texts add nothing; an empty list is the empty message.
  md5_hex(joined, "", "abc", "", nullptr);
  EXPECT_STREQ(joined, "900150983cd24fb0d6963f7d28e17f72");
  md5_hex(joined, nullptr);
  EXPECT_STREQ(joined, "d41d8cd98f00b204e9800998ecf8427e");

  // Always 32 lower-case hexadecimal digits and a NUL, over many digests.
  for (int i = 0; i < 200; ++i) {
    std::string text = std::to_string(i);
    char hex[kMd5HexSize + 1];
    hex[kMd5HexSize] = 'X';
    md5_hex(hex, text.c_str(), nullptr);
    ASSERT_EQ(strspn(hex, "0123456789abcdef"), 32u) << hex;
    ASSERT_EQ(hex[32], '\0');
    ASSERT_EQ(hex[kMd5HexSize], 'X');
  }
}

}  // namespace
