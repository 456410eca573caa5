/*
 * Checks the WebSocket protocol helpers against fixed vectors: SHA-1, Base64, the handshake's
 * accept value, header token lists, UTF-8 checking, frame parsing and the writing of frame heads.
 * Most tests walk a table and put a failing case's label or text in the trace. The parser tests go
 * through transcript(), which feeds one WsParser a client byte stream in pieces and turns its
 * events into a string. Because that string must be the same however the input is cut, parser
 * state that is lost between pieces shows up as a mismatch.
 */
#include "tornel/http/ws_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "tornel/http/header_line.h"
#include "../common/ws_client_frame.h"

using ws_test::frame;

using namespace tornel;

namespace {

std::string hex(const uint8_t* b, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, in lower case, so 0x81 gives "81" and the digests can be compared as
    // text.
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

TEST(Sha1, KnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the last block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // 64 bytes: one whole block, then the padding's own.
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const Case& c : cases) {
    // The length identifies the case; printing the input would put a million letters in the trace.
    SCOPED_TRACE(c.input.size());
    uint8_t d[20];
    sha1(c.input.data(), c.input.size(), d);
    EXPECT_EQ(hex(d, 20), c.want);
  }
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const char* pairs[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& p : pairs) {
    SCOPED_TRACE(p[0]);
    // The longest text here is 8 characters, and EXPECT_STREQ also needs the terminating NUL that
    // the returned length leaves out.
    char out[16];
    EXPECT_EQ(base64_encode(p[0], strlen(p[0]), out), strlen(p[1]));
    EXPECT_STREQ(out, p[1]);
    uint8_t back[16];
    long n = base64_decode(p[1], strlen(p[1]), back);
    // Must stop the test on a mismatch: a result of -1 would become a huge length in the
    // std::string built below.
    ASSERT_EQ(n, static_cast<long>(strlen(p[0])));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), p[0]);
  }
}

TEST(Base64, RefusesWhatIsNotOneCanonicalText) {
  // "Zh==" and "Zm9=" have the right shape but leave non-zero bits under the padding: 'g' is 32
  // (100000) and its low four bits are dropped, while 'h' is 33 (100001). The rest have missing,
  // misplaced or excess padding, a character outside the alphabet, or two texts run together.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zm9v!A==", "=Zm9", "Zm=v", "Zg==Zg==",
                          "Zm9v YmFy"}) {
    SCOPED_TRACE(bad);
    uint8_t out[16];
    EXPECT_EQ(base64_decode(bad, strlen(bad), out), -1);
  }
}

TEST(WebSocketAccept, AnswersTheProtocolsExampleKey) {
  // A 20-byte SHA-1 digest becomes 28 Base64 characters, plus the terminating NUL.
  char out[29];
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  websocket_accept(key, strlen(key), out);
  // The value RFC 6455, 1.3 gives for it (openssl sha1 and base64 agree).
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ListHasToken, FindsTokensInAnyCaseAndPlace) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"Upgrade", true},   {"upgrade", true},          {"keep-alive, Upgrade", true},
               {" UPGRADE ,x", true}, {"keep-alive", false},    {"upgrades", false},
               {"xupgrade", false}, {"", false},                {"up grade", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Only a whole list item counts: " UPGRADE ,x" matches once case and the spaces around the
    // item are ignored, while "upgrades" and "xupgrade" merely contain the word.
    EXPECT_EQ(list_has_token(c.value, strlen(c.value), "upgrade"), c.want);
  }
}

// Checks a text whole, and split once at every byte.
bool utf8_valid(std::string_view text, size_t cut) {
  Utf8Check u;
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  if (cut > text.size()) cut = text.size();
  // Both calls share `u`, so a character begun before the cut is finished after it. A text such as
  // "\xc2" breaks no rule as far as it goes; only utf8_complete can refuse it.
  return utf8_take(&u, b, cut) && utf8_take(&u, b + cut, text.size() - cut) && utf8_complete(u);
}

TEST(Utf8, AcceptsValidTextSplitAnywhere) {
  // The multi-byte entries include the edges of each length: U+0080 and U+07FF, U+0800 and U+FFFF,
  // U+10000 and U+10FFFF, with U+D7FF and U+E000 on either side of the surrogates.
  for (std::string_view ok : {"", "plain", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                              "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "a\xf0\x9f\x98\x80z",
                              "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"}) {
    for (size_t cut = 0; cut <= ok.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " of " << ok.size());
      EXPECT_TRUE(utf8_valid(ok, cut));
    }
  }
}

TEST(Utf8, RefusesOverlongSurrogatesBeyondRangeAndCutTextSplitAnywhere) {
  // Several entries lie one step outside a valid range: "\xed\xa0\x80" would be U+D800 and
  // "\xf4\x90\x80\x80" U+110000. The last has a stray continuation byte after a complete
  // character.
  for (std::string_view bad : {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
                               "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                               "\xff", "\xc2", "\xe1\x80", "\xf0\x9f\x98", "a\xc2z", "\xc2\x80\x80"}) {
    for (size_t cut = 0; cut <= bad.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " of " << testing::PrintToString(std::string(bad)));
      EXPECT_FALSE(utf8_valid(bad, cut));
    }
  }
}

// What the parser made of the input, fed in pieces of `step` bytes (0:
// whole) each ending at an inaccessible page: one word per event.
std::string transcript(const std::string& input, size_t step, uint64_t max = 1 << 20) {
  // One parser lives through all the pieces, since a head, a mask or a character may straddle
  // them.
  WsParser p;
  std::string out, message;
  size_t from = 0;
  // Runs at least once, so that empty input also reaches the parser.
  do {
    size_t n = step == 0 ? input.size() - from : std::min(step, input.size() - from);
    GuardedBytes piece(std::string_view(input).substr(from, n));
    auto* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(piece.data()));
    from += n;
    size_t at = 0;
    for (;;) {
      WsPiece e = ws_parse(&p, bytes, n, &at, max);
      if (e.event == WsEvent::kMore) {
        // More input may be asked for only when the piece is used up or the parser has stopped;
        // bytes left over otherwise would be lost, as the next piece starts at 0. Pieces are still
        // fed after a stop and must add no events.
        EXPECT_TRUE(at == n || p.stopped);
        break;
      }
      std::string data(reinterpret_cast<const char*>(e.data), e.len);
      switch (e.event) {
        // Message data may arrive in any number of parts, so it is gathered until kMessageEnd.
        // Control events go straight to `out`, which puts a ping sent between fragments ahead of
        // the text and requires its payload to arrive whole.
        case WsEvent::kData: message += data; break;
        case WsEvent::kMessageEnd: out += (e.binary ? "binary:" : "text:") + message + " "; message.clear(); break;
        case WsEvent::kPing: out += "ping:" + data + " "; break;
        case WsEvent::kPong: out += "pong:" + data + " "; break;
        case WsEvent::kClose: out += "close:" + std::to_string(e.code) + ":" + data + " "; break;
        case WsEvent::kFail: out += "fail:" + std::to_string(e.code) + " "; break;
        case WsEvent::kMore: break;
      }
    }
  } while (from < input.size());
  return out;
}

TEST(WsParser, TableOfFramesFedWholeAndAByteAtATime) {
  // More than 65,535 bytes, so the length needs the 64-bit form, yet below transcript()'s default
  // limit of 1 << 20.
  const std::string big(70000, 'x');
  struct Case {
    const char* label;
    // In a frame's first byte 0x80 marks the final fragment and the low four bits are the opcode:
    // 0x01 starts a text that 0x80 can end. Close codes are big-endian, so "\x03\xe8" is 3 * 256 +
    // 232 = 1000.
    std::string input;
    std::string want;
  } cases[] = {
      {"text", frame(0x81, "Hello"), "text:Hello "},
      {"binary", frame(0x82, std::string("\0\xff", 2)), std::string("binary:\0\xff ", 10)},
      {"empty text", frame(0x81, ""), "text: "},
      {"16-bit length", frame(0x82, std::string(300, 'a')), "binary:" + std::string(300, 'a') + " "},
      {"64-bit length", frame(0x82, big), "binary:" + big + " "},
      {"7-bit value in the 64-bit form", frame(0x81, "hi", 64), "text:hi "},
      {"7-bit value in the 16-bit form", frame(0x81, "hi", 16), "text:hi "},
      {"fragments with a ping between",
       frame(0x01, "Hel") + frame(0x89, "p!") + frame(0x00, "lo") + frame(0x80, " you"),
       "ping:p! text:Hello you "},
      {"empty fragments", frame(0x02, "") + frame(0x00, "") + frame(0x80, "z"), "binary:z "},
      {"pong", frame(0x8a, "abc"), "pong:abc "},
      {"close with code and reason", frame(0x88, "\x03\xe8" "bye"), "close:1000:bye "},
      {"close without code", frame(0x88, ""), "close:1005: "},
      {"nothing read after a close", frame(0x88, "") + frame(0x81, "late"), "close:1005: "},
      {"private close code", frame(0x88, "\x0f\xa0"), "close:4000: "},
      {"unmasked", frame(0x81, "Hello", 0, false), "fail:1002 "},
      {"RSV1", frame(0xc1, "Hello"), "fail:1002 "},
      {"RSV3", frame(0x91, "Hello"), "fail:1002 "},
      {"opcode 3", frame(0x83, ""), "fail:1002 "},
      {"opcode 11", frame(0x8b, ""), "fail:1002 "},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p')), "fail:1002 "},
      {"ping of 125 bytes", frame(0x89, std::string(125, 'p')), "ping:" + std::string(125, 'p') + " "},
      {"fragmented ping", frame(0x09, "p"), "fail:1002 "},
      {"continuation first", frame(0x80, "x"), "fail:1002 "},
      {"new message inside one", frame(0x01, "a") + frame(0x81, "b"), "fail:1002 "},
      {"64-bit length with its top bit", std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10) + "abcd", "fail:1002 "},
      {"close of one byte", frame(0x88, "\x03"), "fail:1002 "},
      {"close code 1005", frame(0x88, "\x03\xed"), "fail:1002 "},
      {"close code 999", frame(0x88, "\x03\xe7"), "fail:1002 "},
      {"close code 2999", frame(0x88, "\x0b\xb7"), "fail:1002 "},
      {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), "fail:1007 "},
      {"text not UTF-8", frame(0x81, "ab\xc0\xafz"), "fail:1007 "},
      {"text ending inside a character", frame(0x81, "ab\xe2\x82"), "fail:1007 "},
      {"4-byte character split between fragments",
       frame(0x01, "a\xf0\x9f") + frame(0x00, "\x98") + frame(0x80, "\x80z"), "text:a\xf0\x9f\x98\x80z "},
      {"invalid byte in a later fragment", frame(0x01, "a\xf0\x9f") + frame(0x80, "\x28"), "fail:1007 "},
      {"binary is not checked", frame(0x82, "\xff"), "binary:\xff "},
  };
  for (const Case& c : cases) {
    // Steps of 1 split every multi-byte field; steps of 3 fall out of line with the four-byte
    // mask.
    for (size_t step : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << c.label << ", step " << step);
      EXPECT_EQ(transcript(c.input, step), c.want);
    }
  }
}

// The last case announces 0x1000000000 (2^36) bytes, with only the mask key following.
TEST(WsParser, MessageLimitCountsEveryFragment) {
  const uint64_t limit = 10;
  EXPECT_EQ(transcript(frame(0x82, std::string(10, 'a')), 1, limit), "binary:" + std::string(10, 'a') + " ");
  EXPECT_EQ(transcript(frame(0x82, std::string(11, 'a')), 1, limit), "fail:1009 ");
  // Each fragment is within the limit, but 6 + 5 = 11 is not, so the count must carry over from
  // frame to frame.
  EXPECT_EQ(transcript(frame(0x02, std::string(6, 'a')) + frame(0x80, std::string(5, 'a')), 1, limit),
            "fail:1009 ");
  // Refused from the head alone: a huge announced length needs no payload.
  EXPECT_EQ(transcript(frame(0x82, "").substr(0, 1) + std::string("\xff\0\0\0\x10\0\0\0\0", 9) + "abcd", 0, limit),
            "fail:1009 ");
}

TEST(WsFrameHead, WritesTheShortestLengthForm) {
  // The longest head is 2 bytes plus a 64-bit length.
  uint8_t out[10];
  EXPECT_EQ(ws_frame_head(kWsText, 125, out), 2u);
  EXPECT_EQ(hex(out, 2), "817d");
  // 125 is the largest length the second byte can hold itself; 126 (7e) announces a 16-bit length
  // and 127 (7f) a 64-bit one. The mask bit stays clear, hence 7d and not fd.
  EXPECT_EQ(ws_frame_head(kWsBinary, 126, out), 4u);
  EXPECT_EQ(hex(out, 4), "827e007e");
  EXPECT_EQ(ws_frame_head(kWsBinary, 65535, out), 4u);
  EXPECT_EQ(hex(out, 4), "827effff");
  EXPECT_EQ(ws_frame_head(kWsClose, 65536, out), 10u);
  EXPECT_EQ(hex(out, 10), "887f0000000000010000");
}

}  // namespace
