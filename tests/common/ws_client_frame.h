// A WebSocket client's frame, as the raw-socket tests send it: the parser's
// unit tests and the end-to-end tests build their inputs with the same one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ws_test {

// b0 is FIN, RSV and the opcode; the payload is masked with a fixed key
// (unless told not to) and its length written in the given form (7, 16 or
// 64 bits; 0: the shortest).
inline std::string frame(uint8_t b0, std::string_view payload, int length_form = 0, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  uint8_t m = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  int form = length_form ? length_form : (n < 126 ? 7 : n <= 0xffff ? 16 : 64);
  if (form == 7) {
    f += static_cast<char>(m | n);
  } else if (form == 16) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

}  // namespace ws_test
