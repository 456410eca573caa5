// Small text tools shared by the whole server: bounded copies and formatting,
// case-insensitive comparisons, URL decoding and the atoi rule.
#pragma once

#include <cstddef>
#include <cstring>

namespace tornel {

// Copies src into dst (room for size >= 1 bytes): at most size - 1
// characters, always terminated.
void copy_string(char* dst, const char* src, size_t size);

// A heap copy (malloc) of the first n bytes of src, terminated: strndup,
// which not every C library has. Null when memory ran out.
char* copy_prefix(const char* src, size_t n);

// Bounded printf into buf (room for size bytes). Returns the characters
// stored, never more than size - 1; a cut or a failure is logged (debug) to
// the error log of log_to, when not null.
struct Server;
int Snprintf(const Server* log_to, char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Builds a text in a fixed buffer piece by piece, by Snprintf's rule: what
// does not fit is cut and the text is always terminated. The heads of the
// common replies are put together with it, so no format is parsed for them
// on every request.
class TextOut {
 public:
  // `size` >= 1.
  TextOut(char* buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
  TextOut& add(const char* s, size_t n) {
    size_t room = size_ - 1 - len_;
    // The copy that fits is written apart from the cut one, so that a
    // literal's copy, whose length is known here, stays a few moves.
    if (n <= room) [[likely]] {
      memcpy(buf_ + len_, s, n);
      len_ += n;
    } else {
      memmove(buf_ + len_, s, room);  // rare; and no compiler need reason about overlaps here
      len_ += room;
    }
    buf_[len_] = '\0';
    return *this;
  }
  // Inline, so that the length of a literal is worked out where it is written.
  TextOut& add(const char* s) { return add(s, strlen(s)); }
  TextOut& add_uint(unsigned long long v);
  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

// 0 when the first n characters of a and b are equal regardless of case
// (n of 0 or 1 compares the first only); else the lower-case difference.
int ncasecmp(const char* a, const char* b, size_t n);

// Whether the n bytes at a are the n bytes at b regardless of ASCII case;
// what ncasecmp(a, b, n) == 0 says for n >= 1 when b holds no NUL in its
// first n bytes. a is read no further than its first byte that differs (a
// NUL among them). Inline: b is nearly always a literal, whose bytes the
// compiler then knows, so a byte costs a compare or two rather than two
// table look-ups in a call.
inline bool same_folded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    unsigned char lx = x | 0x20;
    // Only a letter has a second case: 0x20 apart, both folding to a-z.
    if (lx != (y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

// same_folded with a literal: its length is counted at compile time.
template <size_t N>
inline bool same_folded(const char* a, const char (&literal)[N]) {
  return same_folded(a, literal, N - 1);
}

// same_folded with a literal, for a text known to hold at least as many
// readable bytes (its length was checked, or it is a fixed array): the
// bytes as written are compared first, which the compiler makes a word
// compare or two, since clients nearly always write names in their usual
// case.
template <size_t N>
inline bool same_folded_at(const char* a, const char (&literal)[N]) {
  return memcmp(a, literal, N - 1) == 0 || same_folded(a, literal, N - 1);
}

// 0 when a and b are equal regardless of case; else the difference of the
// first differing characters as they stand.
int casecmp(const char* a, const char* b);

// Copies src up to its first CR or LF into dst (at most size - 1
// characters). No line end at all leaves dst empty. Returns dst.
char* copy_line(const char* src, char* dst, size_t size);

// %XX becomes its byte, '+' a space, everything else stays; dst may be src.
void url_decode(const char* src, char* dst);

// Leading white space, an optional sign, decimal digits up to the first
// other character; no digits give 0. Saturates at the int range.
int atoi_rule(const char* s);

}  // namespace tornel
