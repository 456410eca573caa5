#include "tornel/http/host.h"

#include <cstring>

#include "tornel/core/text.h"

namespace tornel {

bool host_names_loopback(const char* value, size_t value_len, int port) {
  // The name: all of the value up to the port. Both spellings of the IPv4
  // address and the name are nine characters; the IPv6 address is bracketed.
  size_t name_len;
  if (value_len >= 5 && memcmp(value, "[::1]", 5) == 0) {
    name_len = 5;
  } else if (value_len >= 9 && (memcmp(value, "127.0.0.1", 9) == 0 || ncasecmp(value, "localhost", 9) == 0)) {
    name_len = 9;
  } else {
    return false;
  }
  const char* rest = value + name_len;
  size_t rest_len = value_len - name_len;
  if (rest_len == 0) return port == 80;
  if (rest[0] != ':' || rest_len < 2 || rest_len > 6 || rest[1] == '0') return false;
  long named = 0;
  for (size_t i = 1; i < rest_len; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    named = named * 10 + (rest[i] - '0');
  }
  return named == port;
}

}  // namespace tornel
