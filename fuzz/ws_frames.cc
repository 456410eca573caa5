// WebSocket frames from a client: the parser fed the input whole and in
// pieces (their sizes taken from the input's first byte) must find the same
// events, the same payloads and the same close code, never return a piece
// outside what it was given, and stop for good after a close or a failure.
#include <cstdint>
#include <cstring>
#include <string>

#include "tornel/http/ws_protocol.h"

using namespace tornel;

namespace {

// One line per event; a message's pieces joined.
std::string parse(const std::string& input, size_t step, uint64_t limit) {
  WsParser p;
  std::string bytes = input, out, message;
  size_t from = 0;
  bool ended = false;
  do {
    size_t n = step == 0 ? bytes.size() - from : std::min(step, bytes.size() - from);
    uint8_t* piece = reinterpret_cast<uint8_t*>(bytes.data()) + from;
    size_t at = 0;
    for (;;) {
      size_t before = at;
      WsPiece e = ws_parse(&p, piece, n, &at, limit);
      if (at < before || at > n) __builtin_trap();
      if (ended && (e.event != WsEvent::kMore || at != before)) __builtin_trap();
      if (e.event == WsEvent::kMore) {
        if (at != n && !p.stopped) __builtin_trap();
        break;
      }
      if (e.event == WsEvent::kData) {
        if (e.len == 0 || e.data < piece || e.data + e.len > piece + n) __builtin_trap();
        message.append(reinterpret_cast<const char*>(e.data), e.len);
        if (message.size() > limit) __builtin_trap();
        continue;
      }
      out += std::to_string(static_cast<int>(e.event)) + ":" + std::to_string(e.code) + ":";
      if (e.event == WsEvent::kMessageEnd) {
        // A text message that reached its end is UTF-8.
        Utf8Check u;
        if (!e.binary && (!utf8_take(&u, reinterpret_cast<const uint8_t*>(message.data()), message.size()) ||
                          !utf8_complete(u)))
          __builtin_trap();
        out += message;
        message.clear();
      } else {
        if (e.len > kWsMaxControl) __builtin_trap();
        out.append(reinterpret_cast<const char*>(e.data), e.len);
      }
      out += "\n";
      if (e.event == WsEvent::kClose || e.event == WsEvent::kFail) ended = true;
    }
    from += n;
  } while (from < bytes.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 23;
  // A small limit as well, so that 1009 is reached by short inputs.
  uint64_t limit = data[1] & 1 ? 1 << 20 : 64;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (parse(input, 0, limit) != parse(input, step, limit)) __builtin_trap();
  return 0;
}
