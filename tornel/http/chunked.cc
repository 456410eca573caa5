// The chunked coding's decoder: a state machine over single bytes for the
// framing, and runs of data copied whole. It keeps nothing but its state
// record between calls and allocates nothing.
#include "tornel/http/chunked.h"

#include <cstring>

namespace tornel {

namespace {

// What the next byte is expected to be. The names follow the grammar:
//   chunk      = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-ext  = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] )
//   last-chunk = 1*"0" [ chunk-ext ] CRLF
//   trailer    = *( field-line CRLF ) CRLF
enum Step : uint8_t {
  kSizeFirst = 0,   // the first hex digit of a chunk-size (a fresh state starts here)
  kSize,            // more hex digits, or what follows the size
  kExtBlank,        // blanks that must be followed by ';'
  kExtNameFirst,    // after ';': blanks, then a name's first character
  kExtName,         // a name's characters
  kExtNameBlank,    // blanks after a name: '=' or ';' must follow
  kExtValueFirst,   // after '=': blanks, then a token or a quoted string
  kExtToken,        // a token value's characters
  kExtQuoted,       // inside a quoted string
  kExtQuotedPair,   // after a backslash in a quoted string
  kExtQuoteEnd,     // after the closing quote
  kSizeLf,          // the LF that ends a chunk-size line
  kData,            // chunk data: `left` bytes of it remain
  kDataCr,          // the CR after a chunk's data
  kDataLf,          // and its LF
  kTrailerFirst,    // the first character of a trailer line, or the CR of the empty line
  kTrailerName,     // a trailer field's name
  kTrailerValue,    // its value, up to the CR
  kTrailerLf,       // the LF of a trailer line
  kEndLf,           // the LF of the empty line that ends the body
  kEnd,             // done
  kBad,             // malformed
};

// tchar (RFC 9110, 5.6.2): the characters of a token.
struct TokenTable {
  bool is[256];
  constexpr TokenTable() : is() {
    for (int ch = '0'; ch <= '9'; ++ch) is[ch] = true;
    for (int ch = 'a'; ch <= 'z'; ++ch) is[ch] = true;
    for (int ch = 'A'; ch <= 'Z'; ++ch) is[ch] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) is[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr TokenTable kToken;

bool token_char(unsigned char ch) { return kToken.is[ch]; }
bool blank(unsigned char ch) { return ch == ' ' || ch == '\t'; }
// Visible characters, blanks and bytes above 0x7f: a field value's, and a
// quoted pair's second byte.
bool text_char(unsigned char ch) { return blank(ch) || (ch >= 0x21 && ch != 0x7f); }
// qdtext: text but for the quote and the backslash.
bool quoted_char(unsigned char ch) { return text_char(ch) && ch != '"' && ch != '\\'; }

int hex_value(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The step after one framing byte; kBad when the byte has no place there.
// Counts the byte against the bound of the line or section it belongs to.
uint8_t framing_step(ChunkedState* s, unsigned char ch) {
  const uint8_t step = s->step;
  if (step >= kTrailerFirst) {
    if (++s->line > kMaxTrailer) return kBad;
  } else if (step != kDataCr && step != kDataLf) {
    if (++s->line > kMaxChunkLine) return kBad;
  }
  switch (step) {
    case kSizeFirst:
    case kSize: {
      int v = hex_value(ch);
      if (v >= 0) {
        // A size beyond 64 bits is no size at all.
        if (s->left > (UINT64_MAX >> 4)) return kBad;
        s->left = (s->left << 4) | static_cast<uint64_t>(v);
        return kSize;
      }
      if (step == kSizeFirst) return kBad;
      if (blank(ch)) return kExtBlank;
      if (ch == ';') return kExtNameFirst;
      return ch == '\r' ? kSizeLf : kBad;
    }
    case kExtBlank:
      if (blank(ch)) return kExtBlank;
      return ch == ';' ? kExtNameFirst : kBad;
    case kExtNameFirst:
      if (blank(ch)) return kExtNameFirst;
      return token_char(ch) ? kExtName : kBad;
    case kExtName:
      if (token_char(ch)) return kExtName;
      if (blank(ch)) return kExtNameBlank;
      if (ch == '=') return kExtValueFirst;
      if (ch == ';') return kExtNameFirst;
      return ch == '\r' ? kSizeLf : kBad;
    case kExtNameBlank:
      if (blank(ch)) return kExtNameBlank;
      if (ch == '=') return kExtValueFirst;
      return ch == ';' ? kExtNameFirst : kBad;
    case kExtValueFirst:
      if (blank(ch)) return kExtValueFirst;
      if (ch == '"') return kExtQuoted;
      return token_char(ch) ? kExtToken : kBad;
    case kExtToken:
      if (token_char(ch)) return kExtToken;
      if (blank(ch)) return kExtBlank;
      if (ch == ';') return kExtNameFirst;
      return ch == '\r' ? kSizeLf : kBad;
    case kExtQuoted:
      if (ch == '"') return kExtQuoteEnd;
      if (ch == '\\') return kExtQuotedPair;
      return quoted_char(ch) ? kExtQuoted : kBad;
    case kExtQuotedPair:
      return text_char(ch) ? kExtQuoted : kBad;
    case kExtQuoteEnd:
      if (blank(ch)) return kExtBlank;
      if (ch == ';') return kExtNameFirst;
      return ch == '\r' ? kSizeLf : kBad;
    case kSizeLf:
      if (ch != '\n') return kBad;
      s->line = 0;
      return s->left == 0 ? kTrailerFirst : kData;
    case kDataCr:
      return ch == '\r' ? kDataLf : kBad;
    case kDataLf:
      if (ch != '\n') return kBad;
      s->line = 0;
      return kSizeFirst;
    case kTrailerFirst:
      if (ch == '\r') return kEndLf;
      return token_char(ch) ? kTrailerName : kBad;
    case kTrailerName:
      if (token_char(ch)) return kTrailerName;
      return ch == ':' ? kTrailerValue : kBad;
    case kTrailerValue:
      if (ch == '\r') return kTrailerLf;
      return text_char(ch) ? kTrailerValue : kBad;
    case kTrailerLf:
      return ch == '\n' ? kTrailerFirst : kBad;
    case kEndLf:
      return ch == '\n' ? kEnd : kBad;
    default:
      return kBad;
  }
}

}  // namespace

ChunkedResult decode_chunked(ChunkedState* s, const char* in, size_t len, char* out, size_t* used,
                             size_t* produced) {
  size_t at = 0, made = 0;
  while (at < len && s->step != kEnd && s->step != kBad) {
    if (s->step == kData) {
      size_t n = len - at;
      if (n > s->left) n = static_cast<size_t>(s->left);
      // Overlapping when decoding in place; the data only ever move back.
      if (out + made != in + at) memmove(out + made, in + at, n);
      made += n;
      at += n;
      s->left -= n;
      if (s->left == 0) s->step = kDataCr;
      continue;
    }
    s->step = framing_step(s, static_cast<unsigned char>(in[at]));
    ++at;
  }
  *used = at;
  *produced = made;
  if (s->step == kEnd) return ChunkedResult::kDone;
  if (s->step == kBad) return ChunkedResult::kMalformed;
  return ChunkedResult::kMore;
}

bool chunked_done(const ChunkedState& s) { return s.step == kEnd; }

}  // namespace tornel
