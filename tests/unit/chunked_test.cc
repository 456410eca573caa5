#include "tornel/http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"

using namespace tornel;

namespace {

// What a decoder made of an input fed in pieces.
struct Outcome {
  ChunkedResult result = ChunkedResult::kMore;
  std::string data;
  std::string rest;  // the input's bytes it did not take
};

// Feeds `input` cut at `cuts` (ascending offsets), each piece placed right
// before an inaccessible page, or decoded in place in a copy of its own.
Outcome feed(std::string_view input, const std::vector<size_t>& cuts, bool in_place) {
  Outcome o;
  ChunkedState s;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : input.size();
    std::string_view piece = input.substr(from, to - from);
    from = to;
    size_t used = 0, produced = 0;
    if (in_place) {
      std::string bytes(piece);
      o.result = decode_chunked(&s, bytes.data(), bytes.size(), bytes.data(), &used, &produced);
      o.data.append(bytes.data(), produced);
    } else {
      GuardedBytes guarded(piece);
      std::string out(piece.size(), '\0');
      o.result = decode_chunked(&s, guarded.data(), piece.size(), out.data(), &used, &produced);
      o.data.append(out.data(), produced);
    }
    EXPECT_LE(used, piece.size());
    EXPECT_LE(produced, used);
    if (o.result == ChunkedResult::kMore) {
      EXPECT_EQ(used, piece.size());
    }
    o.rest.append(piece.substr(used));
  }
  return o;
}

// Where an input is cut in two: at every byte, but for the long inputs at
// their bounds, which are cut near their ends and at a stride between (at
// every byte they would take minutes).
bool cut_here(size_t at, size_t size) { return size <= 1024 || at < 64 || at + 64 > size || at % 509 == 0; }

// Every way of feeding an input that the tests try: whole, in two pieces cut
// at every byte, a byte at a time; each over a guard page and in place.
template <typename Check>
void every_feeding(std::string_view input, Check check) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "guarded");
    {
      SCOPED_TRACE("whole");
      check(feed(input, {}, in_place));
    }
    for (size_t cut = 1; cut < input.size(); ++cut) {
      if (!cut_here(cut, input.size())) continue;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      check(feed(input, {cut}, in_place));
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < input.size(); ++i) bytes.push_back(i);
    SCOPED_TRACE("a byte at a time");
    check(feed(input, bytes, in_place));
  }
}

std::string binary(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

TEST(Chunked, WellFormedBodiesDecodeWholeWhereverTheyAreCut) {
  const std::string a31(31, 'a'), b31(31, 'b');
  const std::string bin = binary(300);
  // The longest chunk-size line and trailer section taken.
  const std::string longest_line = "5;" + std::string(kMaxChunkLine - 4, 'n') + "\r\nhello\r\n0\r\n\r\n";
  const std::string longest_trailer = "0\r\nA:" + std::string(kMaxTrailer - 6, 'v') + "\r\n\r\n";
  struct Case {
    const char* label;
    std::string input;
    std::string data;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"no data at all", "0\r\n\r\n", ""},
      {"sizes in either case", "a\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n1f\r\n" + a31 + "\r\n1F\r\n" + b31 + "\r\n0\r\n\r\n",
       "0123456789ABCDEFGHIJ" + a31 + b31},
      {"leading zeros", "0005\r\nhello\r\n000000000000000000000000\r\n\r\n", "hello"},
      {"the largest size read", "FFFFFFFFFFFFFFFF\r\n", ""},  // no data yet: see the check below
      {"data that looks like framing", "a\r\n0\r\n\r\n5\r\nab\r\n0\r\n\r\n", "0\r\n\r\n5\r\nab"},
      {"binary data, NUL and 0xff included", "12c\r\n" + bin + "\r\n0\r\n\r\n", bin},
      {"one-byte chunks", "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", "abc"},
      {"extensions", "5;name\r\nhello\r\n3 ; a = b ;c=\"q;\\\"x\\\\\" ;d\r\nabc\r\n0;last=1\r\n\r\n", "helloabc"},
      {"extension values: token and quoted, blanks around",
       "2\t;\tx=\"\t a,b=c \x80\xff\"\t;y=!#$%&'*+-.^_`|~09azAZ\r\nhi\r\n0\r\n\r\n", "hi"},
      {"trailer fields, dropped", "3\r\nabc\r\n0\r\nChecksum: abc\r\nX-Empty:\r\nX-Tab:\tv  w \x80\r\n\r\n", "abc"},
      {"the longest chunk-size line", longest_line, "hello"},
      {"the longest trailer section", longest_trailer, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    bool open_ended = std::string_view(k.label) == "the largest size read";
    // What follows the body is not the body's, and is left where it is.
    const std::string after = open_ended ? "" : "GET /next HTTP/1.1\r\n\r\n";
    every_feeding(k.input + after, [&](const Outcome& o) {
      EXPECT_EQ(o.result, open_ended ? ChunkedResult::kMore : ChunkedResult::kDone);
      EXPECT_EQ(o.data, k.data);
      EXPECT_EQ(o.rest, after);
    });
  }
}

// Each input ends with the byte that shows it is not the chunked coding:
// every shorter prefix may still be, and decodes as "more".
TEST(Chunked, MalformedBodiesAreFoundAtTheirFirstWrongByte) {
  struct Case {
    const char* label;
    std::string input;
  } cases[] = {
      {"no size", "\r"},
      {"a size that is not hex", "g"},
      {"a 0x prefix", "0x"},
      {"a sign", "+"},
      {"a blank before the size", " "},
      {"a size beyond 64 bits", "10000000000000000"},
      {"a bare LF after the size", "5\n"},
      {"a CR not followed by LF", "5\rx"},
      {"blanks before the CRLF", "5 \r"},
      {"a ';' without a name", "5;\r"},
      {"a name that is not a token", "5;a@"},
      {"'=' without a value", "5;a= \r"},
      {"a quoted string cut by the line's end", "5;a=\"x\r"},
      {"a control byte in a quoted string", "5;a=\"\x01"},
      {"a blank after a value, then the line's end", "5;a=b \r"},
      {"a line of the size and extensions too long", "5;" + std::string(kMaxChunkLine - 1, 'n')},
      {"leading zeros too many", std::string(kMaxChunkLine + 1, '0')},
      {"data longer than its size", "3\r\nabcd"},
      {"a bare LF after the data", "3\r\nabc\n"},
      {"a CR not followed by LF after the data", "3\r\nabc\rx"},
      {"a bare LF ending the body", "0\r\n\n"},
      {"a bare LF after a trailer field", "0\r\nA: b\n"},
      {"a trailer field continued on the next line", "0\r\nA: b\r\n "},
      {"a trailer line without a colon", "0\r\nAbc\r"},
      {"a blank before a trailer field's colon", "0\r\nA "},
      {"a control byte in a trailer value", "0\r\nA: \x01"},
      {"a NUL in a trailer value", std::string("0\r\nA: \0", 7)},
      {"a trailer section too long", "0\r\nA:" + std::string(kMaxTrailer - 1, 'v')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    every_feeding(k.input, [&](const Outcome& o) { EXPECT_EQ(o.result, ChunkedResult::kMalformed); });
    for (size_t n = 0; n < k.input.size(); ++n) {
      if (!cut_here(n, k.input.size())) continue;
      SCOPED_TRACE("prefix of " + std::to_string(n));
      EXPECT_EQ(feed(std::string_view(k.input).substr(0, n), {}, false).result, ChunkedResult::kMore);
    }
  }
}

// Once it has said done or malformed, the decoder takes nothing more; the
// chunk being read tells how much data it still announces, which the body
// reader holds against its limit.
TEST(Chunked, EndsStayAndTheAnnouncedSizeShows) {
  for (const char* input : {"0\r\n\r\n", "x"}) {
    SCOPED_TRACE(input);
    ChunkedState s;
    size_t used = 0, produced = 0;
    std::string bytes = input;
    ChunkedResult first = decode_chunked(&s, bytes.data(), bytes.size(), bytes.data(), &used, &produced);
    std::string more = "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(decode_chunked(&s, more.data(), more.size(), more.data(), &used, &produced), first);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(chunked_done(s), first == ChunkedResult::kDone);
  }

  ChunkedState s;
  size_t used = 0, produced = 0;
  std::string bytes = "1000\r\nabc";
  EXPECT_EQ(decode_chunked(&s, bytes.data(), bytes.size(), bytes.data(), &used, &produced), ChunkedResult::kMore);
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(s.left, 0x1000u - 3);
  EXPECT_FALSE(chunked_done(s));
}

}  // namespace
