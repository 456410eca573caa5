// The lines of a whole-file response head that follow from the file alone:
// its time, its type and its length. They are made once for a file as it
// stands and copied for each request that gets it, since formatting them
// anew costs more than the rest of a small file's response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tornel {

struct Loop;

// Kept by the loop: "Last-Modified: <mtime>\r\nContent-Type: <type>\r\nContent-Length:
// <length>\r\n", byte for byte what the head writer makes of them, for a
// type of fewer than kMaxHeadType characters. The text stays until the
// next call; it is empty when memory ran out.
inline constexpr size_t kMaxHeadType = 256;
std::string_view file_head_lines(Loop& loop, int64_t mtime, const char* type, uint64_t length);

}  // namespace tornel
