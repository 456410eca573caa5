/*
 * Text helpers for NUL-terminated strings: bounded copying and formatting, comparison without
 * case, and decoding of lines, URLs and numbers. Those given a non-zero buffer size cut what does
 * not fit and still end the result with NUL. They keep no state between calls.
 */
#include "tornel/http/text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tornel/core/log.h"

void copy_string(char* dst, const char* src, size_t size) {
  size_t i = 0;
  while (src[i] != '\0' && i + 1 < size) {
    dst[i] = src[i];
    ++i;
  }
  dst[i] = '\0';
}

int Snprintf(char* buf, size_t size, const char* fmt, ...) {
  if (size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    logmsg(kDebugLevel, "%s: snprintf returned -1, fmt [%s]", "Snprintf", fmt);
    buf[0] = '\0';
    return 0;
  }
  // The result is the length stored, not the length wanted: 10 characters into a size of 8 return
  // 7.
  if (static_cast<size_t>(n) > size - 1) {
    logmsg(kDebugLevel, "%s: truncating from %d to %u [%s]", "Snprintf", n,
           static_cast<unsigned>(size - 1), buf);
    return static_cast<int>(size - 1);
  }
  return n;
}

static int lower(char ch) { return tolower(static_cast<unsigned char>(ch)); }

int ncasecmp(const char* a, const char* b, size_t n) {
  size_t passed = 0;
  // Stops on the n-th character without stepping past it, so the return compares that one: with n
  // = 3, "GETX" equals "get".
  while (passed + 1 < n && *a != '\0' && *b != '\0' && lower(*a) == lower(*b)) {
    ++a;
    ++b;
    ++passed;
  }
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
  // Text that ends before any CR or LF gives an empty result, not a partial line.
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
  while (*src != '\0') {
    int hi, lo;
    // A NUL is no hex digit, so the tests stop before reading past the end; a '%' without two hex
    // digits is copied unchanged.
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
    // The cap stops long digit runs from overflowing v, yet leaves 2147483648 so that a minus sign
    // can reach INT_MIN.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}
