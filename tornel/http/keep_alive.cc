#include "tornel/http/keep_alive.h"

#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"

namespace tornel {

namespace {

// The name, with any blanks before the colon, is `want` in any case. Blanks
// there are not allowed (RFC 9112, 5.1), but a line that has them is still
// counted, so that it cannot slip past the checks. The names are literals:
// their lengths are known here, and every header line is asked about each.
template <size_t N>
bool name_is(const HeaderLine& h, const char (&want)[N]) {
  constexpr size_t kLen = N - 1;
  if (h.name_len < kLen || (h.name[0] | 0x20) != (want[0] | 0x20)) return false;
  size_t n = h.name_len;
  while (n > kLen && is_blank(h.name[n - 1])) --n;
  return n == kLen && same_folded_at(h.name, want);
}

bool all_digits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// 1 for HTTP/1.1 and later 1.x, 0 for HTTP/1.0, -1 for anything else.
int minor_version(const char* protocol) {
  if (!same_folded(protocol, "HTTP/1.")) return -1;
  // Plain digits, at least one, to the end of the word.
  const char* minor = protocol + 7;
  if (*minor == '\0') return -1;
  for (const char* d = minor; *d != '\0'; ++d)
    if (*d < '0' || *d > '9') return -1;
  return minor[0] == '0' && minor[1] == '\0' ? 0 : 1;
}

// The codings of a Transfer-Encoding value, a comma-separated list whose
// empty elements count for nothing (RFC 9110, 5.6.1); a coding may carry
// parameters after a ';'.
void read_codings(const HeaderLine& h, KeepAliveRules* rules) {
  const char* p = h.value;
  const char* end = h.value + h.value_len;
  while (p < end) {
    while (p < end && (is_blank(*p) || *p == ',')) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && is_blank(stop[-1])) --stop;
    ++rules->codings;
    rules->last_chunked = stop - start == 7 && same_folded(start, "chunked");
  }
}

}  // namespace

void KeepAliveRules::read(const HeaderLine& h) {
  if (!h.value) return;
  if (name_is(h, "Connection")) {
    close |= list_has_token(h.value, h.value_len, "close");
    keep_alive |= list_has_token(h.value, h.value_len, "keep-alive");
  } else if (name_is(h, "Transfer-Encoding")) {
    coded = true;
    // The parser reads exactly "Transfer-Encoding:"; a line it would not
    // read must not pass for one it would.
    if (h.name_len != 17) odd_coding = true;
    read_codings(h, this);
  } else if (name_is(h, "Content-Length")) {
    // The parser reads "Content-Length", a colon and plain digits, blanks
    // around them allowed (and refuses a line with a blank before the
    // colon, or a second line that differs).
    if (++lengths > 1 || h.name_len != 14 || !all_digits(h.value, h.value_len) || h.value_len > 9) unframed = true;
  }
}

bool KeepAliveRules::allow(const char* protocol) const {
  int minor = minor_version(protocol);
  if (minor < 0 || unframed || close) return false;
  if (coded && (lengths != 0 || !chunked(protocol))) return false;
  return minor == 1 || keep_alive;
}

bool KeepAliveRules::chunked(const char* protocol) const {
  return coded && !odd_coding && codings == 1 && last_chunked && minor_version(protocol) == 1;
}

ResponseFraming read_response_framing(const char* buf, size_t len) {
  ResponseFraming f;
  const char* end = buf + len;
  // The status line first.
  const char* p = static_cast<const char*>(memchr(buf, '\n', len));
  if (!p) return f;
  ++p;
  int lengths = 0;
  bool bad_length = false, coded = false;
  for (;;) {
    if (p >= end) return ResponseFraming{};  // no empty line: the head is not complete
    if (*p == '\n') {
      ++p;
      break;
    }
    if (p[0] == '\r' && p + 1 < end && p[1] == '\n') {
      p += 2;
      break;
    }
    HeaderLine h;
    p = read_header_line(p, end, &h);
    if (!h.value) continue;
    if (name_is(h, "Connection")) {
      f.close |= list_has_token(h.value, h.value_len, "close");
      f.keep_alive |= list_has_token(h.value, h.value_len, "keep-alive");
    } else if (name_is(h, "Content-Length")) {
      ++lengths;
      if (!all_digits(h.value, h.value_len) || h.value_len > 18) {
        bad_length = true;
        continue;
      }
      f.length = 0;
      for (size_t i = 0; i < h.value_len; ++i) f.length = f.length * 10 + static_cast<unsigned>(h.value[i] - '0');
    } else if (name_is(h, "Transfer-Encoding")) {
      coded = true;
    }
  }
  f.head_length = static_cast<size_t>(p - buf);
  f.has_length = lengths == 1 && !bad_length && !coded;
  f.delimited = lengths != 0 || coded;
  if (!f.has_length) f.length = 0;
  return f;
}

bool response_frames_itself(const char* buf, size_t len, bool head_request, bool* has_keep_alive) {
  ResponseFraming f = read_response_framing(buf, len);
  *has_keep_alive = f.keep_alive;
  if (f.head_length == 0 || !f.has_length || f.close) return false;
  size_t body = len - f.head_length;
  return head_request ? body == 0 : body == f.length;
}

void end_at_announced_length(Connection* c) {
  c->resp.announced_end = 0;
  if (opt_int(c, kKeepAlive) == 0 || !c->req.head_allows_keep || c->req.method == kHead) return;
  if (c->resp.header_length == 0 || c->resp.bytes_sent != 0) return;
  ResponseFraming f = read_response_framing(c->local.buf, c->resp.header_length);
  if (f.head_length != c->resp.header_length || !f.has_length) return;
  uint64_t end = uint64_t{c->resp.header_length} + f.length;
  // The response's counts are 32 bits: such a body is never sent whole.
  if (end <= UINT32_MAX) c->resp.announced_end = static_cast<uint32_t>(end);
}

bool drop_past_announced_length(Connection* c) {
  if (c->resp.announced_end == 0) return false;
  uint32_t pending = c->local.nread - c->local.nwritten;
  uint64_t produced = uint64_t{c->resp.bytes_sent} + pending;
  if (produced <= c->resp.announced_end) return false;
  uint64_t extra = produced - c->resp.announced_end;
  c->local.nread -= extra < pending ? static_cast<uint32_t>(extra) : pending;
  if (c->local.nread == c->local.nwritten) c->local.nread = c->local.nwritten = 0;
  c->resp.keep = false;
  return true;
}

}  // namespace tornel
