// Page templates: placeholders in a text file replaced by values.
#pragma once

#include <cstddef>

namespace tornel {

inline constexpr size_t kTemplateSize = 65536;

// Replaces every occurrence of placeholder (not empty) in the NUL-terminated
// text held in a kTemplateSize buffer, in place. Pieces that would not fit
// are dropped whole; the text never outgrows 65,535 bytes.
void substitute(char* text, const char* placeholder, const char* value);

// The same replacement from text (len bytes, no NUL among them, a NUL
// after them) into out
// (kTemplateSize bytes), which is terminated; returns out's length.
size_t substitute_into(const char* text, size_t len, const char* placeholder, const char* value, char* out);

}  // namespace tornel
