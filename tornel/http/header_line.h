// The one reader of header lines, used for request heads, handlers'
// response heads and scripts' heads alike.
#pragma once

#include <cstddef>

#include "tornel/core/text.h"

namespace tornel {

inline bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Whether the comma-separated list of the `len` bytes at `value` holds
// `token` (a literal), in any case, blanks around the elements ignored:
// "keep-alive, Upgrade" holds "upgrade". Connection and Upgrade values are
// read so.
template <size_t N>
bool list_has_token(const char* value, size_t len, const char (&token)[N]) {
  constexpr size_t kLen = N - 1;
  const char* p = value;
  const char* end = value + len;
  while (p < end) {
    while (p < end && (is_blank(*p) || *p == ',')) ++p;
    const char* start = p;
    while (p < end && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && is_blank(stop[-1])) --stop;
    if (static_cast<size_t>(stop - start) == kLen && same_folded_at(start, token)) return true;
  }
  return false;
}

// One header line: the name before the colon, the value after it with the
// blanks around it taken off. A line without a colon has no value (null).
struct HeaderLine {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Reads the line at p (ending in LF, CRLF, or the end of the text, or at
// `end` when not null) and returns where the next one starts.
const char* read_header_line(const char* p, const char* end, HeaderLine* h);

// Where the line after the one at p starts, by the same rule, for a reader
// that reads the line its own way.
const char* next_header_line(const char* p, const char* end);

// The empty line that ends a head (LF or CRLF), or the end of the text.
inline bool at_empty_line(const char* p) { return *p == '\0' || *p == '\n' || (p[0] == '\r' && p[1] == '\n'); }

// A token (RFC 9110, 5.6.2): one or more letters, digits and
// !#$%&'*+-.^_`|~. Methods and field names are tokens.
bool is_token(const char* p, size_t n);

// The first byte from p on that is no token byte (a NUL ends any text):
// p itself when no token starts there.
const char* token_end(const char* p);

// Whether a response head that a handler wrote (len bytes, from its status
// line through its empty line) reads the same to every client: no CR but
// one right before an LF, and every line after the status line a field
// line, a token, a colon and its value. A line that breaks this is most
// often a value that brought a line end of its own (a query's text put in a
// header line), and clients differ on where its lines end.
bool response_head_sound(const char* buf, size_t len);

// Where the reading of a script's head stops: the empty line, the end of
// the text, or any line that begins with a CR.
inline bool at_fields_end(const char* p) { return *p == '\0' || *p == '\n' || *p == '\r'; }

}  // namespace tornel
