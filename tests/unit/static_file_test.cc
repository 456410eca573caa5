/*
 * Checks how read_range turns a Range header value and a file size into a ByteRange: satisfiable
 * with a first and last byte, unsatisfiable, or ignored. A table of values runs against a size of
 * 1000, and a second test asks the same of size 0.
 */
#include "tornel/files/static_file.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace tornel;

namespace {

TEST(ReadRange, RangesOfAThousandByteFile) {
  constexpr auto kOk = ByteRange::kSatisfiable, kNo = ByteRange::kUnsatisfiable,
                 kIgnored = ByteRange::kIgnored;
  struct Case {
    const char* label;
    const char* value;
    ByteRange::Kind kind;
    // Both offsets are inclusive, so 999 is the highest last byte here. A suffix counts back from
    // the end: bytes=-500 starts at 1000 - 500 = 500. Rows of the other two kinds hold 0, 0 as
    // filler, which the loop does not compare.
    uint64_t first, last;
  } cases[] = {
      {"both ends", "bytes=0-99", kOk, 0, 99},
      {"open end", "bytes=500-", kOk, 500, 999},
      {"the last byte", "bytes=999-999", kOk, 999, 999},
      {"end past the end is the last byte", "bytes=900-5000", kOk, 900, 999},
      {"suffix", "bytes=-500", kOk, 500, 999},
      {"suffix longer than the file", "bytes=-5000", kOk, 0, 999},
      {"only the first of a list", "bytes=0-99,200-299", kOk, 0, 99},
      {"blanks around the range", "bytes= 10-20 , 30-40", kOk, 10, 20},
      {"unit in capitals", "BYTES=1-2", kOk, 1, 2},
      {"huge end", "bytes=1-99999999999999999999999", kOk, 1, 999},
      {"start at the end", "bytes=1000-", kNo, 0, 0},
      {"start past the end", "bytes=5000-6000", kNo, 0, 0},
      {"ends before it starts", "bytes=20-10", kNo, 0, 0},
      {"empty suffix", "bytes=-0", kNo, 0, 0},
      {"huge start", "bytes=99999999999999999999999-", kNo, 0, 0},
      {"not a number", "bytes=abc", kIgnored, 0, 0},
      {"no numbers", "bytes=-", kIgnored, 0, 0},
      {"no dash", "bytes=5", kIgnored, 0, 0},
      {"negative end", "bytes=5--3", kIgnored, 0, 0},
      {"junk after the range", "bytes=1-2x", kIgnored, 0, 0},
      {"another unit", "items=0-5", kIgnored, 0, 0},
      {"no unit", "0-5", kIgnored, 0, 0},
      {"empty", "", kIgnored, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ByteRange r = read_range(c.value, 1000);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == kOk) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(ReadRange, AnEmptyFileHasNoSatisfiableRange) {
  // With size 0 there is no last byte to fall back to, so even bytes=-1, which would be byte 999
  // of the file above, is unsatisfiable rather than ignored.
  for (const char* value : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(read_range(value, 0).kind, ByteRange::kUnsatisfiable);
  }
}

}  // namespace
