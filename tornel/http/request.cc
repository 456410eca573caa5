#include "tornel/http/request.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tornel/core/connection.h"
#include "tornel/core/date.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"
#include "tornel/http/host.h"
#include "tornel/http/keep_alive.h"
#include "tornel/http/reply.h"

namespace tornel {

namespace {

// What getreqlen makes of each byte: printable ASCII and CR are plain, LF
// may end the head, anything else is refused.
enum HeadByte : uint8_t { kRefused = 0, kPlain = 1, kLineFeed = 2 };

struct HeadByteTable {
  uint8_t kind[256];
  constexpr HeadByteTable() : kind() {
    for (int ch = 0x20; ch <= 0x7e; ++ch) kind[ch] = kPlain;
    kind[static_cast<int>('\r')] = kPlain;
    kind[static_cast<int>('\n')] = kLineFeed;
  }
};
constexpr HeadByteTable kHeadBytes;

}  // namespace

int getreqlen(const char* buf, uint32_t len) {
  uint32_t from = 0;
  return getreqlen_from(buf, len, &from);
}

int getreqlen_from(const char* buf, uint32_t len, uint32_t* from) {
  if (len < 2) return 0;
  // The byte before the last is the last one whose look-ahead may have been
  // cut short: the next look starts there.
  uint32_t start = *from <= len - 2 ? *from : 0;  // a buffer that did not grow is looked at anew
  *from = len - 2;
  // Eight bytes at a time while all of them are plain printable ASCII (0x20
  // to 0x7e): most of a head is, and a word takes a few instructions where
  // a byte takes several. A word holding anything else (CR, LF, a refused
  // byte) goes byte by byte, which says what it is: the answer is the same.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  for (uint32_t i = start; i + 1 < len;) {
    if (len - i > 9) {
      uint64_t w;
      memcpy(&w, buf + i, sizeof w);
      uint64_t low = w & kLow7;
      // A byte's high bit in each sum: set for a byte of 0x20 or more (its
      // low seven bits plus 0x60 reach 0x80) and for one of 0x7f or more
      // (plus 1); each sum stays under 0x100, so no byte carries into the next.
      uint64_t at_least_space = (low + 0x60 * kOnes) | w;
      uint64_t at_least_del = (low + kOnes) | w;
      uint64_t marks = (~at_least_space | at_least_del) & kHigh;
      if (marks == 0) {
        i += 8;
        continue;
      }
      // The first byte marked, the lowest in memory on a little-endian
      // machine: the bytes before it are plain.
      if constexpr (std::endian::native == std::endian::little) i += static_cast<uint32_t>(std::countr_zero(marks)) / 8;
    }
    // A line's CRLF followed by more of the head, the byte that most often
    // stops a word, is taken in one step: what the steps below make of its
    // two bytes and of the one after them, in the same order.
    if (buf[i] == '\r' && i + 2 < len && buf[i + 1] == '\n') {
      if (buf[i + 2] == '\n') return static_cast<int>(i + 3);
      if (buf[i + 2] == '\r' && i + 3 < len && buf[i + 3] == '\n') return static_cast<int>(i + 4);
      i += 2;
      continue;
    }
    uint8_t kind = kHeadBytes.kind[static_cast<unsigned char>(buf[i])];
    if (kind == kRefused) return -1;
    if (kind == kLineFeed) {
      if (buf[i + 1] == '\n') return static_cast<int>(i + 2);
      if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return static_cast<int>(i + 3);
    }
    ++i;
  }
  return 0;
}

namespace {

enum HeaderKind { kDate = 0, kNumber = 1, kText = 2 };
enum HeaderTarget { kUserAgent, kContentType, kContentLength, kImsTime, kAuthorization, kReferer,
                    kCookie, kRange };

struct HeaderField {
  int name_len;
  int kind;
  int target;
  const char* name;
};

constexpr HeaderField kHeaderFields[] = {
    {12, kText, kUserAgent, "User-Agent: "},
    {14, kText, kContentType, "Content-Type: "},
    {16, kNumber, kContentLength, "Content-Length: "},
    {19, kDate, kImsTime, "If-Modified-Since: "},
    {15, kText, kAuthorization, "Authorization: "},
    {9, kText, kReferer, "Referer: "},
    {8, kText, kCookie, "Cookie: "},
    {7, kText, kRange, "Range: "},
    {0, 0, 0, nullptr},
};

// The kept field whose name (without ": ") is n characters long, or null.
struct FieldsByLength {
  const HeaderField* of[20] = {};
  constexpr FieldsByLength() {
    for (const HeaderField* f = kHeaderFields; f->name_len != 0; ++f) {
      // No two names of the same length: one would hide the other.
      if (of[f->name_len - 2] != nullptr) throw "two kept header names of one length";
      of[f->name_len - 2] = f;
    }
  }
};
constexpr FieldsByLength kFieldsByLength;

const HeaderField* field_of_length(size_t n) { return n < 20 ? kFieldsByLength.of[n] : nullptr; }

HeapText* text_field(Connection* c, int target) {
  switch (target) {
    case kUserAgent: return &c->req.user_agent;
    case kContentType: return &c->req.content_type;
    case kAuthorization: return &c->req.auth_header;
    case kReferer: return &c->req.referer;
    case kCookie: return &c->req.cookie;
    case kRange: return &c->req.range;
    default: return nullptr;
  }
}

}  // namespace

uint32_t header_number(const char* s) {
  unsigned long long v = strtoull(s, nullptr, 10);
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '-') return UINT32_MAX;  // strtoul negates: never a sensible length
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

namespace {

// sscanf's white space: the "C" locale's isspace.
constexpr bool scan_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// The bytes that end a word: white space and the end of the text. A table,
// as a word's every byte is asked.
struct WordStops {
  bool stop[256] = {};
  constexpr WordStops() {
    for (int ch = 0; ch < 256; ++ch) stop[ch] = ch == '\0' || scan_space(static_cast<char>(ch));
  }
};
constexpr WordStops kWordStops;
bool ends_word(char ch) { return kWordStops.stop[static_cast<unsigned char>(ch)]; }

// One "%Ns" word, N = size - 1: blanks skipped, then up to N other
// characters. False, with `out` untouched, when the text ends first.
bool scan_word(const char** cursor, char* out, size_t size) {
  const char* p = *cursor;
  while (scan_space(*p)) ++p;
  if (*p == '\0') {
    *cursor = p;
    return false;
  }
  size_t n = 0;
  while (!ends_word(*p) && n + 1 < size) out[n++] = *p++;
  out[n] = '\0';
  *cursor = p;
  return true;
}

// The same word, for the URI: into one heap block twice, each copy
// NUL-terminated, the first kept as received and the second for the router
// to decode (uri points at it). 0 when the text ends first, -1 when memory
// runs out, 1 when read.
int scan_uri(const char** cursor, Request* req, size_t size) {
  const char* p = *cursor;
  while (scan_space(*p)) ++p;
  *cursor = p;
  if (*p == '\0') return 0;
  const char* start = p;
  while (!ends_word(*p) && static_cast<size_t>(p - start) + 1 < size) ++p;
  size_t n = static_cast<size_t>(p - start);
  req->uri_block.reset(static_cast<char*>(std::malloc(2 * (n + 1))));
  char* block = req->uri_block.get();
  if (!block) return -1;
  memcpy(block, start, n);
  block[n] = '\0';
  memcpy(block + n + 1, block, n + 1);
  req->uri.borrow(block + n + 1);
  *cursor = p;
  return 1;
}

// A kept field's value (the blanks around it taken off, at most
// kUriSize - 1 bytes) on the heap, copied once. Memory running out leaves
// the field without a value, as if it were absent.
void copy_field_value(const HeaderLine& h, HeapText* field) {
  size_t n = h.value_len < kUriSize - 1 ? h.value_len : kUriSize - 1;
  field->reset(static_cast<char*>(std::malloc(n + 1)));
  if (!*field) return;
  memcpy(field->get(), h.value, n);
  field->get()[n] = '\0';
}

// How a Content-Length value reads. Plain digits are the length. A value
// that starts as a number but is not one ("+5", "-5", "5abc", "5, 5") is
// a length to one reader and an error to another: the head is refused. A
// value with no number at all ("abc", nothing) gives 0, as it always has.
enum class LengthValue { kNumber, kNone, kInDoubt };
LengthValue read_length_value(const HeaderLine& h) {
  size_t digits = 0;
  while (digits < h.value_len && h.value[digits] >= '0' && h.value[digits] <= '9') ++digits;
  if (digits == h.value_len && digits != 0) return LengthValue::kNumber;
  if (digits != 0 || (h.value_len != 0 && (h.value[0] == '+' || h.value[0] == '-'))) return LengthValue::kInDoubt;
  return LengthValue::kNone;
}

// Two Content-Length lines tell one length when their values are the same
// number: leading zeros aside, the same digits (compared as text, so that
// a number past 32 bits is not mistaken for another).
bool same_length(const HeaderLine& a, const HeaderLine& b) {
  const char* x = a.value;
  const char* xe = a.value + a.value_len;
  const char* y = b.value;
  const char* ye = b.value + b.value_len;
  while (xe - x > 1 && *x == '0') ++x;
  while (ye - y > 1 && *y == '0') ++y;
  return xe - x == ye - y && memcmp(x, y, static_cast<size_t>(xe - x)) == 0;
}

// The name before the colon, with blanks between them, is `want` in any
// case: a name RFC 9112 (5.1) does not allow, which some readers take for
// `want` and others for no header at all.
template <size_t N>
bool blank_before_colon(const HeaderLine& h, const char (&want)[N]) {
  constexpr size_t kLen = N - 1;
  if (h.name_len <= kLen || !is_blank(h.name[h.name_len - 1])) return false;
  size_t n = h.name_len;
  while (n > kLen && is_blank(h.name[n - 1])) --n;
  return n == kLen && same_folded(h.name, want);
}

// No memory for a text of the request: the connection ends without a
// reply, as when its record cannot be made.
Refusal out_of_memory(Connection* c) {
  logmsg(c, kWarningLevel, "parse_request: %s", strerror(ENOMEM));
  c->flags |= kFinished;
  return Refusal();
}

}  // namespace

// "Expect: 100-continue", and nothing else, in any case.
static bool asks_continue(const HeaderLine& h) {
  return h.value_len == 12 && same_folded(h.value, "100-continue");
}

// The line's name is Host in any case. Blanks before the colon are not
// allowed (RFC 9112, 5.1), but a line that has them still counts, so that a
// second Host cannot slip past as some other header.
static bool names_host(const HeaderLine& h) {
  size_t n = h.name_len;
  while (n > 0 && is_blank(h.name[n - 1])) --n;
  return n == 4 && same_folded(h.name, "Host");
}

ReplyKind parse_headers(Connection* c, const char* text) {
  // One scratch value per call.
  char (&value)[kUriSize] = scratch_of(c).header_value;
  KeepAliveRules keep;
  bool expect_seen = false;
  // With the loopback_host option the Host is judged here, once: its port,
  // 0 when any Host is answered.
  const int host_port = opt_int(c, kLoopbackHost);
  const int most_lines = opt_int(c, kMaxHeaderLines);  // 0: only the head's size bounds them
  int lines = 0;
  int host_lines = 0;
  bool host_named = false;  // the first Host line names the loopback address at host_port
  HeaderLine length_line{};  // the Content-Length line read last
  for (const char* line = text; !at_empty_line(line);) {
    // A line that begins with a lone CR is neither a header nor the end of
    // the head: no reading of it can be trusted to agree with the client's,
    // so such a head is refused. So is one that begins with a blank: a
    // reader that still folds lines (RFC 9112, 5.2) takes it for more of
    // the line before, others for a line of its own.
    if (*line == '\r' || is_blank(*line)) return ReplyKind::kBadHead;
    if (++lines > most_lines && most_lines > 0) return ReplyKind::kTooManyHeaderLines;
    HeaderLine h;
    const char* next = read_header_line(line, nullptr, &h);
    line = next;
    if (!h.value) continue;  // no colon: no field line, passed over
    keep.read(h);
    // A kept field's name is all before the line's first colon, and the
    // kept fields' names all differ in length: the length picks the one
    // field a line may be. Its value is what follows the colon, the blanks
    // around it taken off (RFC 9112, 5).
    const HeaderField* f = field_of_length(h.name_len);
    if (f && same_folded(h.name, f->name, h.name_len)) {
      if (f->kind == kText) {
        HeapText* field = text_field(c, f->target);
        if (!*field) copy_field_value(h, field);
      } else if (f->kind == kNumber) {
        LengthValue v = read_length_value(h);
        // Two lengths, or one that is a number to some readers only: the
        // body's end, and so the next request's start, would be in doubt.
        if (v == LengthValue::kInDoubt || (length_line.value && !same_length(length_line, h)))
          return ReplyKind::kBadHead;
        length_line = h;
        uint64_t n = 0;
        for (size_t i = 0; v == LengthValue::kNumber && i < h.value_len && n <= UINT32_MAX; ++i)
          n = n * 10 + static_cast<unsigned>(h.value[i] - '0');
        c->req.content_length = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
      } else {
        size_t n = h.value_len < sizeof value - 1 ? h.value_len : sizeof value - 1;
        memcpy(value, h.value, n);
        value[n] = '\0';
        c->req.ims_time = parse_date(value);
      }
      continue;
    }
    if (h.name_len == 17 && same_folded(h.name, "Transfer-Encoding")) {
      c->req.has_transfer_encoding = true;
      continue;
    }
    // The framing's names with a blank before the colon: a Transfer-Encoding
    // or Content-Length to some readers, no header to others.
    if (blank_before_colon(h, "Transfer-Encoding") || blank_before_colon(h, "Content-Length"))
      return ReplyKind::kBadHead;
    // Only the first Expect line counts.
    if (h.name_len == 6 && !expect_seen && same_folded(h.name, "Expect")) {
      expect_seen = true;
      c->req.expects_continue = asks_continue(h);
    }
    // The first letter first: most lines go no further.
    if ((*h.name | 0x20) == 'h' && host_port != 0 && names_host(h)) {
      if (++host_lines == 1) host_named = host_names_loopback(h.value, h.value_len, host_port);
    }
  }
  c->req.head_allows_keep = keep.allow(c->req.protocol);
  c->req.chunked = c->req.has_transfer_encoding && keep.chunked(c->req.protocol);
  c->req.has_content_length = keep.lengths != 0;
  // A request without Host (an HTTP/1.0 client's) is answered; several Host
  // lines are refused whatever they say, as no two readers need agree on
  // which one counts (RFC 9112, 3.2).
  c->req.misdirected = host_lines > 1 || (host_lines == 1 && !host_named);
  // An HTTP/1.0 client knows no interim replies (RFC 9110, 10.1.1).
  if (!same_folded_at(c->req.protocol, "HTTP/1.1") || c->req.protocol[8] != '\0') c->req.expects_continue = false;
  return ReplyKind::kNone;
}

void queue_continue(Connection* c) {
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  TORNEL_ASSERT(c->local.nread == 0);
  if (!reserve_local(c)) return;
  memcpy(c->local.buf, kContinue, sizeof kContinue - 1);
  c->local.nread = sizeof kContinue - 1;
}


Refusal parse_request(Connection* c, const char* buf) {
  // Three white-space separated words of at most 15, 65,535 and 15
  // characters; a longer word is cut and its rest becomes the next word.
  // The widths are written out so that no format is built per request.
  // This is sscanf's "%15s %65535s %15s", read by hand: the first request
  // line is read on every request, and the C library's scanner costs more
  // than all the rest of a small one.
  int words = 0;
  const char* p = buf;
  if (scan_word(&p, c->req.method_name, sizeof c->req.method_name)) ++words;
  if (words == 1) {
    int got = scan_uri(&p, &c->req, kUriSize);
    if (got < 0) return out_of_memory(c);
    words += got;
  }
  if (words == 2 && scan_word(&p, c->req.protocol, sizeof c->req.protocol)) ++words;

  if (words < 3 || c->req.uri.get()[0] != '/') return Refusal(ReplyKind::kBadRequestLine);
  if (!same_folded_at(c->req.protocol, "HTTP")) return Refusal(ReplyKind::kBadProtocol);
  if (same_folded_at(c->req.method_name, "GET"))
    c->req.method = kGet;
  else if (same_folded_at(c->req.method_name, "POST"))
    c->req.method = kPost;
  else if (same_folded_at(c->req.method_name, "HEAD"))
    c->req.method = kHead;
  else if ((server_of(c).any_method_routed || server_of(c).error_page) &&
           is_token(c->req.method_name, strlen(c->req.method_name)))  // RFC 9110, 9.1
    c->req.method = kOther;  // the router decides: a route may take it, or the program's page answers its 501
  else
    return Refusal(ReplyKind::kMethodNotImplemented);

  const char* lf = strchr(buf, '\n');
  const char* headers = lf ? lf + 1 : buf + strlen(buf);
  c->req.headers_at = static_cast<uint32_t>(headers - buf);
  if (ReplyKind refused = parse_headers(c, headers); refused != ReplyKind::kNone) return Refusal(refused);
  // Whoever takes the body in whole clears this; otherwise the client may
  // still be sending it when its reply is complete.
  c->req.body_unread = c->req.content_length != 0 || c->req.has_transfer_encoding;
  // The URI as received has been kept beside the one the router decodes.
  c->req.saved_uri.borrow(c->req.uri_block.get());
  c->req.head_parsed = true;
  // Addressed to some other name: a page of another site whose name was
  // made to lead here (DNS rebinding) must not read what this server holds.
  // The head was read whole, so the request has its access-log line, and a
  // body it sent is read and dropped while the reply goes out.
  if (c->req.misdirected) return Refusal(ReplyKind::kMisdirected);
  return Refusal();
}

}  // namespace tornel
