// The head a CGI script writes before its output, arriving in pieces as the
// relay reads it, and the "#!" line that says how a script is run.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tornel/cgi/cgi_process.h"
#include "tornel/http/reply.h"

using namespace tornel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  if (size == 0) return 0;

  CgiCommand cmd;
  std::string first_line = fuzz::text_of(data + 1, size - 1);
  make_cgi_command("/srv/cgi-bin/a.cgi", first_line.c_str(), &cmd);

  // The first byte sets the size of the pieces, as reads of any size come.
  size_t piece = data[0] % 32 + 1;
  tornel::Connection* c = fuzz::new_connection();
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  // Room for the status line is kept, as the relay keeps it.
  const uint32_t room_for_head = kIoBufferSize - 64;
  while (left > 0 && !c->resp.cgi_head_sent && c->resp.status == 0) {
    uint32_t room = room_for_head - c->local.nread;
    if (room == 0) break;
    size_t n = piece < left ? piece : left;
    if (n > room) n = room;
    memcpy(c->local.buf + c->local.nread, p, n);
    c->local.nread += static_cast<uint32_t>(n);
    p += n;
    left -= n;
    if (Refusal r = parse_cgi_head(c)) send_own_reply(c, r);
    if (c->local.nwritten > c->local.nread || c->local.nread > kIoBufferSize) __builtin_trap();
  }
  fuzz::release(c);
  return 0;
}
