/*
 * Splits head text into lines, and a line into name and value that point into the caller's buffer,
 * so they last only as long as it does. next_header_line() and read_header_line() share line_end()
 * and after(), so both agree on where a line stops. With a null end the text must be
 * NUL-terminated. response_head_sound() builds its check on these readers and the token table.
 */
#include "tornel/http/header_line.h"

#include <cstring>

namespace tornel {

namespace {

// The line's LF, or the end of the text.
const char* line_end(const char* p, const char* end) {
  // The library's searches: a header line is read on every request.
  if (end) {
    const void* lf = memchr(p, '\n', static_cast<size_t>(end - p));
    return lf ? static_cast<const char*>(lf) : end;
  }
  const char* lf = strchr(p, '\n');
  return lf ? lf : p + strlen(p);
}

// Without an LF the result stays at the end of the text, so a caller's loop never steps past it.
const char* after(const char* eol, const char* end) { return (end ? eol < end : *eol != '\0') ? eol + 1 : eol; }

struct TokenBytes {
  bool in[256] = {};
  constexpr TokenBytes() {
    for (int ch = '0'; ch <= '9'; ++ch) in[ch] = true;
    for (int ch = 'a'; ch <= 'z'; ++ch) in[ch] = in[ch - 'a' + 'A'] = true;
    for (const char* m = "!#$%&'*+-.^_`|~"; *m != '\0'; ++m) in[static_cast<unsigned char>(*m)] = true;
  }
};
constexpr TokenBytes kTokenBytes;

}  // namespace

const char* next_header_line(const char* p, const char* end) { return after(line_end(p, end), end); }

const char* read_header_line(const char* p, const char* end, HeaderLine* h) {
  const char* eol = line_end(p, end);
  const char* next = after(eol, end);
  const char* stop = eol;
  if (stop > p && stop[-1] == '\r') --stop;
  h->name = p;
  // The first colon splits the line: "Host: a:80" gives the value "a:80".
  const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(stop - p)));
  if (!colon) {
    h->name_len = static_cast<size_t>(stop - p);
    // Null marks a missing colon; "X:" gives a non-null value of length 0.
    h->value = nullptr;
    h->value_len = 0;
    return next;
  }
  h->name_len = static_cast<size_t>(colon - p);
  const char* v = colon + 1;
  while (v < stop && is_blank(*v)) ++v;
  const char* ve = stop;
  while (ve > v && is_blank(ve[-1])) --ve;
  h->value = v;
  h->value_len = static_cast<size_t>(ve - v);
  return next;
}

bool is_token(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (!kTokenBytes.in[static_cast<unsigned char>(p[i])]) return false;
  return true;
}

// Needs no length, since the table holds false for NUL.
const char* token_end(const char* p) {
  while (kTokenBytes.in[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool response_head_sound(const char* buf, size_t len) {
  const char* end = buf + len;
  for (const char* p = buf; (p = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(end - p)))); ++p)
    if (p + 1 == end || p[1] != '\n') return false;
  // After the status line, up to the empty line; with no bare CR left, a
  // line that begins with a CR is the empty one.
  for (const char* line = next_header_line(buf, end); line < end && *line != '\n' && *line != '\r';) {
    HeaderLine h;
    line = read_header_line(line, end, &h);
    // A blank before the colon fails too: "Host : x" has the five-byte name "Host ".
    if (!h.value || !is_token(h.name, h.name_len)) return false;
  }
  return true;
}

}  // namespace tornel
