// Accept-Encoding values as clients send them, and media types read
// against a list: the coding chosen is always one offered (or identity),
// one the client gave a weight above 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tornel/http/compress.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The value alone in a block of its own size: a read past it is seen.
  auto value = std::make_unique<char[]>(size ? size : 1);
  if (size) memcpy(value.get(), data, size);
  AcceptEncoding a;
  a.read(value.get(), size);
  for (unsigned offered = 0; offered < 16; offered += 2) {
    Coding k = a.choose(offered);
    if (k != Coding::kIdentity && (!(offered & coding_bit(k)) || a.weight_of(k) <= 0)) abort();
  }
  std::string text = fuzz::text_of(data, size);
  type_listed(text.c_str(), "text/html; charset=utf-8", 24);
  type_listed("text/*,application/json,image/svg+xml", value.get(), size);
  return 0;
}
