// Route patterns with path parameters: "{name}" takes one segment of the
// path, "{name...}" (the last segment) the rest of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

// What a pattern (len bytes from its '/') is: 1 a pattern with parameters
// the router reads, 0 one without any ('{' and '}' nowhere), -1 one it
// refuses (a brace outside a whole "{name}" or "{name...}" segment, a name
// that is not letters, digits and '_', two alike, "{name...}" before the
// last segment).
int read_param_pattern(const char* pattern, size_t len);

// How well a pattern with parameters fits the decoded path: 0 not at all;
// else a rank, larger for the better fit. Segment by segment from the
// left, a literal segment ranks above "{name}", which ranks above
// "{name...}".
uint64_t param_fit(const char* pattern, size_t len, const char* path, size_t path_len);

}  // namespace tornel
