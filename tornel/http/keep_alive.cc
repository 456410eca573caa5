#include "tornel/http/keep_alive.h"

#include <cstring>

#include "tornel/core/text.h"
#include "tornel/http/header_line.h"

namespace tornel {

namespace {

// The name, with any blanks before the colon, is `want` in any case. Blanks
// there are not allowed (RFC 9112, 5.1), but a line that has them is still
// counted, so that it cannot slip past the checks.
bool name_is(const HeaderLine& h, const char* want) {
  size_t n = h.name_len;
  while (n > 0 && is_blank(h.name[n - 1])) --n;
  return n == strlen(want) && ncasecmp(h.name, want, n) == 0;
}

// The comma-separated tokens of a Connection value include `token`.
bool has_token(const HeaderLine& h, const char* token) {
  size_t tlen = strlen(token);
  const char* p = h.value;
  const char* end = h.value + h.value_len;
  while (p < end) {
    while (p < end && (is_blank(*p) || *p == ',')) ++p;
    const char* start = p;
    while (p < end && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && is_blank(stop[-1])) --stop;
    if (static_cast<size_t>(stop - start) == tlen && ncasecmp(start, token, tlen) == 0) return true;
  }
  return false;
}

bool all_digits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// 1 for HTTP/1.1 and later 1.x, 0 for HTTP/1.0, -1 for anything else.
int minor_version(const char* protocol) {
  if (ncasecmp(protocol, "HTTP/1.", 7) != 0 || !all_digits(protocol + 7, strlen(protocol + 7))) return -1;
  return strcmp(protocol + 7, "0") == 0 ? 0 : 1;
}

}  // namespace

void KeepAliveRules::read(const HeaderLine& h) {
  if (!h.value) return;
  if (name_is(h, "Connection")) {
    close |= has_token(h, "close");
    keep_alive |= has_token(h, "keep-alive");
  } else if (name_is(h, "Transfer-Encoding")) {
    unframed = true;
  } else if (name_is(h, "Content-Length")) {
    // The parser reads exactly "Content-Length: " and a number.
    if (++lengths > 1 || ncasecmp(h.name, "Content-Length: ", 16) != 0 || h.value != h.name + 16 ||
        !all_digits(h.value, h.value_len) || h.value_len > 9)
      unframed = true;
  }
}

bool KeepAliveRules::allow(const char* protocol) const {
  int minor = minor_version(protocol);
  if (minor < 0 || unframed || close) return false;
  return minor == 1 || keep_alive;
}

bool response_frames_itself(const char* buf, size_t len, bool head_request, bool* has_keep_alive) {
  *has_keep_alive = false;
  const char* end = buf + len;
  // The status line first.
  const char* p = static_cast<const char*>(memchr(buf, '\n', len));
  if (!p) return false;
  ++p;
  bool close = false;
  int lengths = 0;
  unsigned long long length = 0;
  for (;;) {
    if (p >= end) return false;  // no empty line: the head is not complete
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
      close |= has_token(h, "close");
      *has_keep_alive |= has_token(h, "keep-alive");
    } else if (name_is(h, "Content-Length")) {
      if (++lengths > 1 || !all_digits(h.value, h.value_len) || h.value_len > 18) return false;
      length = 0;
      for (size_t i = 0; i < h.value_len; ++i) length = length * 10 + static_cast<unsigned>(h.value[i] - '0');
    } else if (name_is(h, "Transfer-Encoding")) {
      return false;
    }
  }
  if (close || lengths != 1) return false;
  size_t body = static_cast<size_t>(end - p);
  return head_request ? body == 0 : body == length;
}

}  // namespace tornel
