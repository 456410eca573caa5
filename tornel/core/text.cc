/*
 * Copies, formats, compares and parses NUL-terminated text. The functions keep no state between
 * calls; both comparisons read one constant folding table through lower(). Where a size is given,
 * size - 1 bounds the text and leaves room for the terminator, so a size of 0 would wrap around;
 * Snprintf alone tests for it.
 */
#include "tornel/core/text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/core/log.h"

namespace tornel {

void copy_string(char* dst, const char* src, size_t size) {
  // The search stops at size - 1 bytes, so a long src is not scanned to its end: with size 4,
  // "abcdef" gives n = 3.
  const void* end = memchr(src, '\0', size - 1);
  size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - src) : size - 1;
  memmove(dst, src, n);  // callers may copy a text onto itself
  dst[n] = '\0';
}

char* copy_prefix(const char* src, size_t n) {
  const void* end = memchr(src, '\0', n);
  // A src that ends early shrinks n, so memcpy reads nothing past its terminator.
  if (end) n = static_cast<size_t>(static_cast<const char*>(end) - src);
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  memcpy(out, src, n);
  out[n] = '\0';
  return out;
}

TextOut& TextOut::add_uint(unsigned long long v) {
  // Filled from the back, since division yields the last digit first: for 407, n ends at 3 and the
  // text starts at digits + 17.
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return add(digits + sizeof digits - n, n);
}

int Snprintf(const Server* log_to, char* buf, size_t size, const char* fmt, ...) {
  if (size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    logmsg(log_to, kDebugLevel, "%s: snprintf returned -1, fmt [%s]", "Snprintf", fmt);
    buf[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text needed: 10 characters for a size of 8 return 7,
  // what buf holds.
  if (static_cast<size_t>(n) > size - 1) {
    logmsg(log_to, kDebugLevel, "%s: truncating from %d to %u [%s]", "Snprintf", n,
           static_cast<unsigned>(size - 1), buf);
    return static_cast<int>(size - 1);
  }
  return n;
}

// ASCII folding: what HTTP's names are compared by, whatever locale the
// embedding program sets, and without a library call per character.
namespace {
struct FoldTable {
  unsigned char to[256];
  constexpr FoldTable() : to() {
    for (int i = 0; i < 256; ++i) to[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  }
};
constexpr FoldTable kFold;
}  // namespace

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
static int lower(char ch) { return kFold.to[static_cast<unsigned char>(ch)]; }

int ncasecmp(const char* a, const char* b, size_t n) {
  // Equal folded bytes that are not the end: only one of the two needs the
  // test for '\0'.
  for (size_t left = n; left > 1 && *a != '\0' && lower(*a) == lower(*b); --left) {
    ++a;
    ++b;
  }
  // The loop leaves the last allowed pair uncompared; this line decides it.
  return lower(*a) - lower(*b);
}

int casecmp(const char* a, const char* b) {
  while (*a != '\0' && *b != '\0' && lower(*a) == lower(*b)) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

char* copy_line(const char* src, char* dst, size_t size) {
  dst[0] = '\0';
  size_t end = strcspn(src, "\r\n");
  if (src[end] == '\0') return dst;
  if (end > size - 1) end = size - 1;
  memcpy(dst, src, end);
  dst[end] = '\0';
  return dst;
}

static int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

void url_decode(const char* src, char* dst) {
  // Decoded in place, the bytes before the first '%' or '+' stay as they
  // are: the library's search skips them.
  if (src == dst) {
    size_t plain = strcspn(src, "%+");
    src += plain;
    dst += plain;
  }
  while (*src != '\0') {
    int hi, lo;
    // The order of the tests keeps reads inside src: after a final '%', src[1] is the terminator,
    // so src[2] is not touched and the '%' is copied as it stands.
    if (src[0] == '%' && (hi = hex_value(src[1])) >= 0 && (lo = hex_value(src[2])) >= 0) {
      *dst++ = static_cast<char>(hi * 16 + lo);
      src += 3;
    } else if (*src == '+') {
      *dst++ = ' ';
      ++src;
    } else {
      *dst++ = *src++;
    }
  }
  *dst = '\0';
}

int atoi_rule(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    // Clamping each round keeps v * 10 from overflowing however many digits follow. The bound is
    // INT_MAX + 1 so that "-2147483648" survives the negation.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

}  // namespace tornel
