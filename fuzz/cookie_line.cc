// A Cookie line's value split into its pairs by the C++ face's
// Request::cookie_in: the first input line is the name asked for, the rest
// the line's value.
#include <cstdint>
#include <string>
#include <string_view>

#include "tornel/tornel.hpp"

// The face alone, as a program sees it (the library's inside headers, which
// name a Request of their own, are not in view).
using tornel::Request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t eol = text.find('\n');
  std::string name = text.substr(0, eol);
  std::string line = eol == std::string::npos ? std::string() : text.substr(eol + 1);

  // What is found is a view into the line itself.
  if (auto v = Request::cookie_in(line, name)) {
    if (v->data() < line.data() || v->data() + v->size() > line.data() + line.size()) __builtin_trap();
  }

  // A pair put first is found, whatever follows it, for a name a pair can
  // hold (no '=', ';' or blank) and a plain value.
  if (name.empty() || name.find_first_of("=; \t") != std::string::npos) return 0;
  std::string value = line.substr(0, line.find_first_of("; \t\""));
  std::string first = name + "=" + value + "; " + line;
  auto found = Request::cookie_in(first, name);
  if (!found || *found != value) __builtin_trap();
  return 0;
}
