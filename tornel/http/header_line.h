// The one reader of header lines, used for request heads, handlers'
// response heads and scripts' heads alike.
#pragma once

#include <cstddef>

namespace tornel {

inline bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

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

// Where the reading of a script's head stops: the empty line, the end of
// the text, or any line that begins with a CR.
inline bool at_fields_end(const char* p) { return *p == '\0' || *p == '\n' || *p == '\r'; }

}  // namespace tornel
