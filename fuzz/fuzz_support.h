// Shared set-up of the fuzz targets: the options at their defaults with an
// empty document root, and connections that never touch a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/common/test_server.h"
#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/http/mime.h"
#include "tornel/loop/loop.h"

namespace fuzz {

using namespace tornel;

// An empty temporary folder made once per process; the options get their
// defaults and the built-in MIME types are loaded. Nothing is served from
// the folder, so whatever a request names is not found or refused.
inline const char* setup_once() {
  static std::string root = [] {
    char templ[] = "/tmp/tornel-fuzz-XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) std::abort();
    set_defaults(&test_server::options());
    test_server::set(kDocumentRoot, dir, kExplicit);
    setbuiltinmimetypes(the_default_server());
    return std::string(dir);
  }();
  return root.c_str();
}

// A fresh connection with no socket, freed by release(), holding both its
// buffers as one with a request in progress does.
inline tornel::Connection* new_connection() {
  tornel::Connection* c = test_server::connection().release();
  if (!tornel::io_reserve(&c->remote, tornel::kIoBufferSize) || !tornel::io_reserve(&c->local, tornel::kIoBufferSize))
    std::abort();
  return c;
}

// Frees the connection and everything it holds, as the server does when a
// client goes.
inline void release(tornel::Connection* c) { disconnect(c); }

// A copy of the input as a NUL-terminated text (a NUL in the input ends it
// early, as it would for any C text).
inline std::string text_of(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size).c_str();
}

}  // namespace fuzz
