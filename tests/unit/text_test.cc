#include "tornel/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace tornel;

namespace {

// Reduces a comparison result to -1, 0 or 1, so that the table fixes its direction and not its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

// The inline compare the header parser uses must say what ncasecmp says
// of equality, for every pair of bytes at every place of a short name:
// only letters have a second case ('-' and CR, '@' and '`', '[' and '{'
// differ by the case bit too), and a NUL in the text ends it.
TEST(Text, SameFoldedAgreesWithNcasecmpForEveryBytePair) {
  const std::string base = "Content-Length";
  for (size_t at = 0; at < base.size(); ++at) {
    for (int x = 0; x < 256; ++x) {
      std::string text = base;
      text[at] = static_cast<char>(x);
      bool want = ncasecmp(text.c_str(), base.c_str(), base.size()) == 0;
      ASSERT_EQ(same_folded(text.c_str(), base.c_str(), base.size()), want) << "byte " << x << " at " << at;
      // The form for a text whose length is known compares the bytes as
      // written first; its answer is the same.
      ASSERT_EQ(same_folded_at(text.c_str(), "Content-Length"), want) << "byte " << x << " at " << at;
    }
  }
  // A text shorter than the literal, and the literal form.
  EXPECT_FALSE(same_folded("Conn", "Connection"));
  EXPECT_TRUE(same_folded("cONNECTION: close", "Connection"));
  EXPECT_FALSE(same_folded("Connectio\r", "Connection"));
}

TEST(Text, CaseInsensitiveComparisons) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int want;  // sign of the result
  } cases[] = {
      {"GET", "get", 3, 0},   {"Content-Length: 5", "content-length: ", 16, 0},
      {"POSTX", "post", 4, 0}, {"abc", "abd", 3, -1},
      {"abc", "abd", 2, 0},   // only the first two are compared
      {"b", "a", 0, 1},       // 0 and 1 still compare the first character
      {"ab", "a", 1, 0},      {"a", "ab", 5, -1},  // ends apart: NUL against 'b'
      {"HTTPX", "HTTP", 4, 0}, {"", "", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    EXPECT_EQ(sign(ncasecmp(c.a, c.b, c.n)), c.want);
  }
  EXPECT_EQ(casecmp("Nov", "NOV"), 0);
  EXPECT_NE(casecmp("Sept", "Sep"), 0);
  EXPECT_NE(casecmp("Se", "Sep"), 0);
  // Unconverted difference of the first differing pair.
  EXPECT_EQ(casecmp("aB", "ac"), 'B' - 'c');
}

TEST(Text, UrlDecode) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/a%20b+c", "/a b c"},   {"x%41y+z", "xAy z"},     {"%zz", "%zz"},
      {"100%", "100%"},         {"%4", "%4"},              {"%e2%82%ac", "\xe2\x82\xac"},
      {"a%00b", "a"},           {"%2e%2E", ".."},          {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    url_decode(c.in, buf);
    EXPECT_EQ(std::string(buf), c.want);
    // In place gives the same.
    std::string copy = c.in;
    // Source and destination are the same memory here. The string object keeps its old length
    // after decoding, so the result is read through c_str() up to the first NUL; that is also why
    // a%00b compares as "a".
    url_decode(copy.data(), copy.data());
    EXPECT_EQ(std::string(copy.c_str()), c.want);
  }
}

TEST(Text, BoundedCopyAndFormat) {
  char buf[10];
  copy_string(buf, "abc", 1);
  EXPECT_STREQ(buf, "");
  copy_string(buf, "abcdefghijkl", sizeof buf);
  EXPECT_STREQ(buf, "abcdefghi");

  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Snprintf(nullptr, buf, 0, "%s", "abc"), 0);
  EXPECT_EQ(buf[0], 'x');  // untouched
  EXPECT_EQ(Snprintf(nullptr, buf, sizeof buf, "%s", "0123456789"), 9);
  EXPECT_STREQ(buf, "012345678");
  EXPECT_EQ(Snprintf(nullptr, buf, sizeof buf, "%d-%s", 42, "ok"), 5);
  EXPECT_STREQ(buf, "42-ok");
}

TEST(Text, CopyLine) {
  char buf[8];
  EXPECT_STREQ(copy_line("value\r\nnext", buf, sizeof buf), "value");
  EXPECT_STREQ(copy_line("value\nnext", buf, sizeof buf), "value");
  // Text without a line end gives an empty string, not the text itself, while an overlong line is
  // cut to 7 characters plus the NUL.
  EXPECT_STREQ(copy_line("no line end", buf, sizeof buf), "");
  EXPECT_STREQ(copy_line("0123456789\r\n", buf, sizeof buf), "0123456");
}

TEST(Text, AtoiRule) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"12abc", 12},        {"abc", 0},          {"  -7", -7},   {" +5", 5},
               {"", 0},              {"-", 0},            {"2147483647", 2147483647},
               {"99999999999", 2147483647}, {"-2147483648", -2147483647 - 1},
               {"-99999999999", -2147483647 - 1}};
  // Values outside the int range stop at the nearest limit. The lowest is written as -2147483647 -
  // 1 because 2147483648 does not fit a 32-bit int.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi_rule(c.in), c.want);
  }
}

}  // namespace
