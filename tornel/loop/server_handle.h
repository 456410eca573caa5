// The server value's public handle and the record behind it, and a call's
// failure as the public calls report it: errno, and the text
// tornel_server_error gives.
#pragma once

#include <cerrno>
#include <new>
#include <string>

#include "tornel/core/server.h"
#include "tornel/tornel.h"

namespace tornel {

inline Server* record_of(::tornel_server* s) { return reinterpret_cast<Server*>(s); }
inline const Server* record_of(const ::tornel_server* s) { return reinterpret_cast<const Server*>(s); }

// A text that cannot be kept for want of memory leaves none: the errno
// still tells.
inline int fail(Server& s, int err, const char* text) {
  try {
    s.error = text;
  } catch (const std::bad_alloc&) {
    s.error.clear();
  }
  errno = err;
  return -1;
}
inline int fail(Server& s, int err, const std::string& text) { return fail(s, err, text.c_str()); }

}  // namespace tornel
