/*
 * Tests content coding from negotiation to the wire: the coding an Accept-Encoding value selects,
 * the media types a list admits, the header lines for a coding, and the coded body itself. Coded
 * bytes are judged by running them through the zlib and brotli decoders rather than against fixed
 * output. TORNEL_TEST_ZLIB and TORNEL_TEST_BROTLI decide which decoders take part; with neither
 * defined, the two encoder tests skip and the rest still run. In those two, data goes in through
 * the encoder's put, comes out either raw or framed as chunks, and ends in decode.
 */
#include "tornel/http/compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef TORNEL_TEST_ZLIB
#include <zlib.h>
#endif
#ifdef TORNEL_TEST_BROTLI
#include <brotli/decode.h>
#endif

using namespace tornel;

namespace {

// Independent of built_codings(), so the choices expected below are the same in every build.
constexpr unsigned kAll = coding_bit(Coding::kGzip) | coding_bit(Coding::kDeflate) | coding_bit(Coding::kBrotli);

// A null value skips read() altogether, while "" is read with length 0, so a missing line and an
// empty one are tested as separate states.
Coding choose(const char* value, unsigned offered = kAll) {
  AcceptEncoding a;
  if (value) a.read(value, strlen(value));
  return a.choose(offered);
}

TEST(Compress, AcceptEncodingChoosesByWeight) {
  // Several rules can meet in one row. With "*;q=0.9, gzip;q=0.1", br, deflate and identity all
  // take 0.9 from the star and gzip keeps 0.1; a coding wins a tie with identity, and br comes
  // first among codings, so br is wanted.
  struct Case {
    const char* label;
    const char* value;  // null: no Accept-Encoding line
    Coding want;
  } cases[] = {
      {"no line: identity, though any coding is acceptable", nullptr, Coding::kIdentity},
      {"an empty line wants no coding", "", Coding::kIdentity},
      {"one coding", "gzip", Coding::kGzip},
      {"deflate", "deflate", Coding::kDeflate},
      {"equal weights: br first", "gzip, br", Coding::kBrotli},
      {"equal weights: gzip before deflate", "deflate, gzip", Coding::kGzip},
      {"the greater weight", "br;q=0.5, gzip", Coding::kGzip},
      {"q=0 refuses", "gzip;q=0, br;q=0", Coding::kIdentity},
      {"refused by name, taken by *", "br;q=0, *", Coding::kGzip},
      {"* takes every coding", "*", Coding::kBrotli},
      {"*;q=0 refuses all", "*;q=0", Coding::kIdentity},
      {"a coding above *", "*;q=0.5, gzip;q=0.8", Coding::kGzip},
      {"identity named above the codings", "identity;q=1, gzip;q=0.5", Coding::kIdentity},
      {"* above the named coding covers identity", "*;q=0.9, gzip;q=0.1", Coding::kBrotli},
      {"identity only as weighty: the coding", "identity, gzip", Coding::kGzip},
      {"identity refused", "identity;q=0, gzip;q=0.1", Coding::kGzip},
      {"not named identity is only the fallback", "gzip;q=0.001", Coding::kGzip},
      {"any case, blanks around ';'", "GZIP ; Q=0.9", Coding::kGzip},
      {"x-gzip is gzip", "x-gzip", Coding::kGzip},
      {"q=1. and q=1.000", "deflate;q=1., gzip;q=1.000", Coding::kGzip},
      {"q=0.000 refuses", "br;q=0.000", Coding::kIdentity},
      {"a weight above 1 is passed over", "gzip;q=1.5", Coding::kIdentity},
      {"four decimals are passed over", "gzip;q=0.1234", Coding::kIdentity},
      {"a parameter other than q is passed over", "gzip;level=9", Coding::kIdentity},
      {"codings not made here", "compress, zstd", Coding::kIdentity},
      {"empty elements", "gzip,,  , br;q=0.9", Coding::kGzip},
      {"the last weight of a coding named twice", "br;q=0, br", Coding::kBrotli},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(choose(c.value), c.want);
  }
}

// Both lines are read into one object, giving gzip 500 and br 1000 in thousandths. The same object
// is then asked with different masks, so choose() must leave the weights as they were.
TEST(Compress, LinesAddUpAndOnlyOfferedCodingsAreChosen) {
  AcceptEncoding a;
  a.read("gzip;q=0.5", 10);
  a.read("br", 2);
  EXPECT_EQ(a.choose(kAll), Coding::kBrotli);
  // A build without brotli, or without any coding.
  EXPECT_EQ(a.choose(coding_bit(Coding::kGzip) | coding_bit(Coding::kDeflate)), Coding::kGzip);
  // Deflate is neither named nor covered by a star, so offering it alone leaves identity.
  EXPECT_EQ(a.choose(coding_bit(Coding::kDeflate)), Coding::kIdentity);
  EXPECT_EQ(a.choose(0), Coding::kIdentity);
  // This 1000 must not compete in choose(): gzip at 500 was picked above although unnamed identity
  // weighs more here.
  EXPECT_EQ(a.weight_of(Coding::kIdentity), 1000);  // not named: acceptable
  AcceptEncoding none;
  none.read("*;q=0", 5);
  EXPECT_EQ(none.weight_of(Coding::kIdentity), 0);
}

TEST(Compress, TypesListed) {
  const char* list = "text/*,application/json,application/javascript,application/xml,image/svg+xml";
  struct Case {
    const char* list;
    const char* type;
    bool want;
  } cases[] = {
      {list, "text/html", true},
      {list, "text/html; charset=utf-8", true},
      {list, "TEXT/CSS", true},
      {list, "application/json", true},
      {list, " application/json;charset=utf-8 ", true},
      {list, "application/jsonp", false},
      {list, "application/jso", false},
      {list, "image/svg+xml", true},
      {list, "image/png", false},
      {list, "text", false},
      {list, "textual/plain", false},
      {list, "", false},
      {" text/plain , image/png ", "image/png", true},
      {" text/plain , image/png ", "text/html", false},
      {"", "text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " | " + c.type);
    EXPECT_EQ(type_listed(c.list, c.type, strlen(c.type)), c.want);
  }
}

TEST(Compress, CodingLines) {
  char out[64];
  EXPECT_EQ(std::string(out, coding_lines(Coding::kBrotli, out)), "Content-Encoding: br\r\nVary: Accept-Encoding\r\n");
  EXPECT_EQ(std::string(out, coding_lines(Coding::kIdentity, out)), "Vary: Accept-Encoding\r\n");
  // The shorter text overwrites a longer one in the same buffer, so this holds only if
  // coding_lines also writes a terminator at the new end.
  EXPECT_STREQ(out, "Vary: Accept-Encoding\r\n");
}

// Decodes what a coding made so far: everything the bytes hold, and
// whether they end the coded body.
struct Decoded {
  std::string text;
  bool ended = false;
  // Input that merely stops early is neither ended nor failed; this is for bytes the decoder
  // rejects or has no decoder for.
  bool failed = false;
};

// Each call starts a fresh decoder, so coded must hold the body from its first byte, not just the
// latest piece.
Decoded decode(Coding k, const std::string& coded) {
  Decoded d;
  char out[65536];
#ifdef TORNEL_TEST_ZLIB
  if (k == Coding::kGzip || k == Coding::kDeflate) {
    z_stream z{};
    // For zlib, 15 is the largest window with a zlib wrapper, which is what HTTP calls deflate;
    // adding 16 asks for a gzip wrapper instead.
    inflateInit2(&z, k == Coding::kGzip ? 15 + 16 : 15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    z.avail_in = static_cast<uInt>(coded.size());
    int r = Z_OK;
    // A full output buffer may hide more text, so the loop goes on even with no input left. If
    // nothing was hidden, that extra call returns Z_BUF_ERROR, which ends the loop and is not
    // counted as a failure.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      r = inflate(&z, Z_SYNC_FLUSH);
      d.text.append(out, sizeof out - z.avail_out);
    } while (r == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
    d.ended = r == Z_STREAM_END;
    d.failed = r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR;
    inflateEnd(&z);
    return d;
  }
#endif
#ifdef TORNEL_TEST_BROTLI
  if (k == Coding::kBrotli) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const auto* in = reinterpret_cast<const uint8_t*>(coded.data());
    size_t avail_in = coded.size();
    BrotliDecoderResult r;
    // The decoder advances in and avail_in itself; only the output window is reset each round.
    // Running out of input leaves the loop with both flags false.
    do {
      auto* next_out = reinterpret_cast<uint8_t*>(out);
      size_t avail_out = sizeof out;
      r = BrotliDecoderDecompressStream(s, &avail_in, &in, &avail_out, &next_out, nullptr);
      d.text.append(out, sizeof out - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    d.ended = r == BROTLI_DECODER_RESULT_SUCCESS;
    d.failed = r == BROTLI_DECODER_RESULT_ERROR;
    BrotliDecoderDestroyInstance(s);
    return d;
  }
#endif
  (void)k;
  (void)coded;
  (void)out;
  // Without a decoder for k, failing keeps an empty text from passing as a decoded body.
  d.failed = true;
  return d;
}

std::string take_all(Encoder& e) {
  std::string s(e.pending(), e.pending_size());
  e.take(s.size());
  return s;
}

// The codings built here that this test can decode.
std::vector<Coding> testable_codings() {
  std::vector<Coding> ks;
#ifdef TORNEL_TEST_ZLIB
  ks.push_back(Coding::kGzip);
  ks.push_back(Coding::kDeflate);
#endif
#ifdef TORNEL_TEST_BROTLI
  ks.push_back(Coding::kBrotli);
#endif
  return ks;
}

TEST(Compress, EachFlushedPieceDecodesAtOnce) {
  std::vector<Coding> ks = testable_codings();
  if (ks.empty()) GTEST_SKIP() << "built without zlib and brotli";
  for (Coding k : ks) {
    SCOPED_TRACE(coding_name(k));
    // The decoders and the library's codings are configured separately; a mismatch fails here
    // instead of going unnoticed.
    ASSERT_TRUE(built_codings() & coding_bit(k));
    Encoder e;
    ASSERT_TRUE(e.start(k, 0));
    ASSERT_TRUE(e.put("data: 1\n\n", 9, Encoder::kFlush));
    std::string coded = take_all(e);
    Decoded first = decode(k, coded);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.text, "data: 1\n\n");
    // A flush must make the text readable without closing the coded stream, or the second put
    // could not follow.
    EXPECT_FALSE(first.ended);
    // Bytes held back (kMore) need not show, but the end brings all.
    ASSERT_TRUE(e.put("data: 2\n\n", 9, Encoder::kMore));
    ASSERT_TRUE(e.put(nullptr, 0, Encoder::kEnd));
    EXPECT_TRUE(e.ended());
    EXPECT_FALSE(e.put("x", 1, Encoder::kMore));  // nothing after the end
    coded += take_all(e);
    Decoded all = decode(k, coded);
    EXPECT_EQ(all.text, "data: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(all.ended);
  }
}

TEST(Compress, GivenOutInChunksOfAnyRoom) {
  std::vector<Coding> ks = testable_codings();
  if (ks.empty()) GTEST_SKIP() << "built without zlib and brotli";
  // 300 KB of text that does not compress to nothing (a counter's digits).
  std::string input;
  // Unsigned wraparound keeps the generator going, and the shift drops its low bits, which repeat
  // after short cycles. The text begins "0,48,", since 12345 >> 8 is 48.
  for (unsigned i = 0; input.size() < 300000; i = i * 1103515245u + 12345u) input += std::to_string(i >> 8) + ",";
  for (Coding k : ks) {
    // A room of 9 is the tightest that must still make progress; the end of this test shows 8
    // giving nothing.
    for (uint32_t room : {9u, 10u, 1000u, 65536u}) {
      SCOPED_TRACE(std::string(coding_name(k)) + " room " + std::to_string(room));
      CodedBody* b = new_coded_body(k, input.size(), true);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(b->encoder.put(input.data(), input.size(), Encoder::kEnd));
      std::string wire;
      char out[65536];
      // The guard bounds the loop should last_given never be set; the missing last chunk then
      // fails the check further down.
      for (int guard = 0; !b->last_given && guard < 1000000; ++guard) {
        uint32_t n = give_coded(b, out, room);
        ASSERT_NE(n, 0u);
        ASSERT_LE(n, room);
        wire.append(out, n);
      }
      free_coded_body(b);
      // Read the chunks back: sizes in hex, CRLF after each.
      std::string coded;
      size_t at = 0;
      bool last = false;
      while (at < wire.size() && !last) {
        size_t eol = wire.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        size_t n = std::stoul(wire.substr(at, eol - at), nullptr, 16);
        last = n == 0;
        // For "3\r\nabc\r\n" at 0, eol is 1 and n is 3, so the data starts at 3 and the next chunk
        // at 8. The last chunk, "0\r\n\r\n", fits the same sum with n = 0.
        ASSERT_LE(eol + 2 + n + 2, wire.size());
        coded.append(wire, eol + 2, n);
        EXPECT_EQ(wire.substr(eol + 2 + n, 2), "\r\n");
        at = eol + 2 + n + 2;
      }
      EXPECT_TRUE(last);
      EXPECT_EQ(at, wire.size());  // nothing after the last chunk
      Decoded d = decode(k, coded);
      EXPECT_TRUE(d.ended);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300 KB strings.
      EXPECT_TRUE(d.text == input);
    }
  }
  // A room too small for a chunk's frame gives nothing, and loses nothing.
  CodedBody* b = new_coded_body(ks[0], 0, true);
  ASSERT_NE(b, nullptr);
  // The flush puts bytes in pending, so the zero below comes from the small room and not from
  // having nothing to send.
  ASSERT_TRUE(b->encoder.put("abc", 3, Encoder::kFlush));
  size_t held = b->encoder.pending_size();
  char out[8];
  EXPECT_EQ(give_coded(b, out, sizeof out), 0u);
  EXPECT_EQ(b->encoder.pending_size(), held);
  free_coded_body(b);
}

}  // namespace
