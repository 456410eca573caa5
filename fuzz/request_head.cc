// The request head as a client sends it: where it ends, the request line,
// the headers (their Host judged for half the inputs), what the router
// makes of the path, and the header lines as a handler reads them.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "tornel/http/reply.h"
#include "tornel/http/request.h"
#include "tornel/route/router.h"
#include "tornel/tornel.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  tornel::Connection* c = fuzz::new_connection();
  // As the reading side leaves it: at most a buffer less one byte, and the
  // byte after the data a NUL.
  uint32_t n = size < kIoBufferSize - 1 ? static_cast<uint32_t>(size) : kIoBufferSize - 1;
  memcpy(c->remote.buf, data, n);
  c->remote.buf[n] = '\0';
  c->remote.nread = n;
  c->req.reqlen = getreqlen(c->remote.buf, n);
  // The same bytes arriving in two pieces, split where the first byte says,
  // must be judged as they are when they come whole: a judgement on the
  // first piece already stands for the whole.
  if (n > 0) {
    uint32_t split = static_cast<uint8_t>(data[0]) * n / 256;
    uint32_t from = 0;
    int first = getreqlen_from(c->remote.buf, split, &from);
    int judged = first != 0 ? first : getreqlen_from(c->remote.buf, n, &from);
    if (judged != c->req.reqlen) __builtin_trap();
  }
  if (c->req.reqlen > 0) {
    // Heads of an odd length are read as by a server that answers only its
    // loopback name at port 80 (the port a Host may leave out), the others
    // as by one that answers any Host.
    test_server::set(kLoopbackHost, n % 2 ? "80" : "0", kExplicit);
    Refusal r = parse_request(c, c->remote.buf);
    if (!r && c->req.head_parsed) r = route_request(c);
    if (r) send_own_reply(c, r);
    // Every line a handler reads by its number is found by its name too,
    // and the numbers end where the lines do.
    if (c->req.head_parsed) {
      ::Connection* handle = public_handle(c);
      const char *name = nullptr, *value = nullptr;
      int i = 0;
      for (; tornel_header_at(handle, i, &name, &value) == 0; ++i)
        if (!tornel_header(handle, name)) __builtin_trap();
      if (i != c->req.header_count || tornel_header_at(handle, i + 1, &name, &value) != -1) __builtin_trap();
    }
  }
  fuzz::release(c);
  return 0;
}
