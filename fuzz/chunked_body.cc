// Chunked request bodies: the decoder fed the input whole and in pieces
// (their sizes taken from the input's first byte) must agree on the result,
// the data and where the body ends, and never write past what it was given.
#include <cstdint>
#include <cstring>
#include <string>

#include "tornel/http/chunked.h"

using namespace tornel;

namespace {

struct Decoded {
  ChunkedResult result = ChunkedResult::kMore;
  std::string data;
  size_t used = 0;
};

// Decodes in place, `step` bytes at a time (0: whole).
Decoded decode(const std::string& input, size_t step) {
  Decoded d;
  ChunkedState s;
  std::string bytes = input;
  size_t at = 0;
  do {
    size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    size_t used = 0, produced = 0;
    d.result = decode_chunked(&s, bytes.data() + at, n, bytes.data() + at, &used, &produced);
    if (used > n || produced > used) __builtin_trap();
    if (d.result == ChunkedResult::kMore && used != n) __builtin_trap();
    d.data.append(bytes.data() + at, produced);
    d.used += used;
    at += n;
    if (d.result != ChunkedResult::kMore) break;
  } while (at < bytes.size());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 17;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Decoded whole = decode(input, 0);
  Decoded pieces = decode(input, step);
  if (whole.result != pieces.result || whole.data != pieces.data) __builtin_trap();
  // Where the body ends does not depend on how it came; a malformed one is
  // found at the same byte.
  if (whole.used != pieces.used) __builtin_trap();

  // Into a buffer of its own, exactly as large as the input.
  ChunkedState s;
  std::string out(input.size(), '\0');
  size_t used = 0, produced = 0;
  ChunkedResult r = decode_chunked(&s, input.data(), input.size(), out.data(), &used, &produced);
  if (r != whole.result || used != whole.used || out.compare(0, produced, whole.data) != 0) __builtin_trap();
  if (chunked_done(s) != (r == ChunkedResult::kDone)) __builtin_trap();
  return 0;
}
