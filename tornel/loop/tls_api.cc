// The public calls of TLS: the settings record, listeners with it, the
// reload of certificates and what a handler reads of a connection's TLS.
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/server.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/server_handle.h"
#include "tornel/loop/tls.h"
#include "tornel/tornel.h"

namespace tornel {
namespace {

// The public record: the settings and the text of its last refusal.
struct PublicTls {
  TlsSettings settings;
  std::string error;
};

PublicTls* record_of(::tornel_tls* t) { return reinterpret_cast<PublicTls*>(t); }
const PublicTls* record_of(const ::tornel_tls* t) { return reinterpret_cast<const PublicTls*>(t); }

}  // namespace

// Defined with the other listener calls (loop/servers.cc).
int listen_with_tls(Server& s, const char* address, int port, const TlsSettings* tls);

}  // namespace tornel

using namespace tornel;

extern "C" ::tornel_tls* tornel_tls_new(void) {
  try {
    return reinterpret_cast<::tornel_tls*>(std::make_unique<PublicTls>().release());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" void tornel_tls_free(::tornel_tls* tls) { std::unique_ptr<PublicTls> gone(record_of(tls)); }

extern "C" int tornel_tls_set(::tornel_tls* tls, const char* name, const char* value) {
  if (!tls) {
    errno = EINVAL;
    return -1;
  }
  PublicTls* t = record_of(tls);
  try {
    if (set_tls_setting(&t->settings, name, value, &t->error) == 0) return 0;
  } catch (const std::bad_alloc&) {
    t->error.clear();
    errno = ENOMEM;
    return -1;
  }
  errno = EINVAL;
  return -1;
}

extern "C" const char* tornel_tls_error(const ::tornel_tls* tls) { return tls ? record_of(tls)->error.c_str() : ""; }

extern "C" int tornel_server_listen_tls(::tornel_server* server, const char* address, int port, const ::tornel_tls* tls) {
  TlsSettings none;
  return listen_with_tls(*record_of(server), address, port, tls ? &record_of(tls)->settings : &none);
}

extern "C" int tornel_server_tls_reload(::tornel_server* server) {
  Server& s = *record_of(server);
  std::string error;
  try {
    if (reload_server_tls(s, &error) == 0) return 0;
    s.error = "tornel_server_tls_reload: " + error;
  } catch (const std::bad_alloc&) {
    s.error.clear();
    errno = ENOMEM;
    return -1;
  }
  errno = EINVAL;
  return -1;
}

extern "C" void tornel_server_tls_reload_soon(::tornel_server* server) {
  Server& s = *record_of(server);
  s.tls_reload_requested.store(true);
  if (s.loops_ready.load() > 0) wake_loop(*s.loops.front());
}

extern "C" void tornel_tls_reload_soon(void) {
  // Nothing to reload before the default server is made; a signal handler
  // must not make it.
  if (Server* s = default_server.load(std::memory_order_acquire))
    tornel_server_tls_reload_soon(reinterpret_cast<::tornel_server*>(s));
}

extern "C" int tornel_tls_variable(::Connection* connection, const char* name, char* buf, size_t size) {
  if (!connection) return -1;
  return tls_variable(record_of(connection), name, buf, size);
}
