// The request head as a client sends it: where it ends, the request line,
// the headers, and what dispatch makes of the path.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "tornel/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  Connection* c = fuzz::new_connection();
  // As the reading side leaves it: at most a buffer less one byte, and the
  // byte after the data a NUL.
  uint32_t n = size < kIoBufferSize - 1 ? static_cast<uint32_t>(size) : kIoBufferSize - 1;
  memcpy(c->remote.buf, data, n);
  c->remote.buf[n] = '\0';
  c->remote.nread = n;
  c->reqlen = getreqlen(c->remote.buf, n);
  if (c->reqlen > 0) parse_request(c, c->remote.buf);
  fuzz::release(c);
  return 0;
}
