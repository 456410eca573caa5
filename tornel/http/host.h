// The Host a request names, for a server that answers only requests
// addressed to this computer's loopback name.
#pragma once

#include <cstddef>

namespace tornel {

// A Host value (value_len bytes, the blanks around it already taken off)
// names the loopback address at `port`: "127.0.0.1:P", "localhost:P" (the
// name in any case) or "[::1]:P", with P written as the port is, without
// leading zeros. The same without ":P" only when port is 80, the port a
// browser leaves out. Anything else (another name or port, a name with a
// trailing dot, user information, an empty value) does not.
bool host_names_loopback(const char* value, size_t value_len, int port);

}  // namespace tornel
