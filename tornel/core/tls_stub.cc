// Builds without TLS: a configured certificate cannot be served.
#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/tls.h"

// Refuses TLS at every step: setup logs at the fatal level, no TLS object is made, a handshake
// finishes the connection, and reads and writes fail without asking for a retry.
void ssl_init(const char* certificate_file) {
  logmsg(kFatalLevel, "ssl_init: %s: this build has no TLS support", certificate_file);
}
bool tls_enabled() { return false; }
void* tls_new(int) { return nullptr; }
void tls_free(void*) {}
void handshake(Connection* c) { c->flags |= kFinished; }
int tls_read(void*, char*, int, bool* would_block) {
  *would_block = false;
  return -1;
}
int tls_write(void*, const char*, int, bool* would_block) {
  *would_block = false;
  return -1;
}
