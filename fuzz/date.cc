// Dates as clients send them in If-Modified-Since, and their formatting
// back.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tornel/core/date.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text_of(data, size);
  int64_t t = parse_date(text.c_str());
  char out[64];
  format_http_date(t, out, sizeof out);
  format_log_time(t, out, sizeof out);
  return 0;
}
