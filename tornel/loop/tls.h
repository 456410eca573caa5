// TLS for client connections when a certificate is configured: the TLS
// library is loaded at start-up, never linked, so a server without a
// certificate neither loads nor needs one.
#pragma once

#include <cstddef>

#include "tornel/core/connection.h"

namespace tornel {

struct Connection;
struct Server;

// The file name under which the TLS library (OpenSSL 3's libssl) is loaded.
extern const char kTlsLibraryFile[];

// Loads the TLS library once for the process (later calls find it loaded):
// true, or false with the message in error ("ssl_init: cannot load FILE",
// "ssl_init: FILE lacks NAME").
bool load_tls_library(const char* library_file, char* error, size_t size);
// A server context from a PEM file that holds the certificate and its
// private key, once the library is loaded; null with the message in error
// ("cannot open FILE", "no private key for the certificate in FILE").
void* tls_context(const char* certificate_file, char* error, size_t size);
void tls_context_free(void* ctx);

// The server's context for its certificate file, made with the library and
// the context above; every failure is fatal, with the message above.
void ssl_init(Server& s, const char* certificate_file);
// ssl_init with the library looked for under another file name.
void ssl_init_with_library(Server& s, const char* library_file, const char* certificate_file);
// True once ssl_init has succeeded for the server.
bool tls_enabled(const Server& s);

// A TLS object of context ctx bound to c's socket, or null (warning logged;
// the socket left open).
void* tls_new(Connection* c, void* ctx);
// Releases a TLS object; null is allowed.
void tls_free(void* ssl);
// Sends the close notification, once and without waiting, so that a client
// can tell a body that ends with the close from a cut one. Call before the
// socket closes.
void tls_close_notify(void* ssl);

// One handshake step on the connection's TLS object: sets kTlsAccepted on a
// non-zero result, kFinished on a failure that is not "try again".
void handshake(Connection* c);

// SSL_read / SSL_write with the results of recv() / send(): > 0 bytes moved;
// 0 the peer closed (read only); -1 a failure. *would_block tells a -1 that
// only means "try again" (the library wants to read or write the socket
// first). A write that would block must be repeated with the same bytes at
// the start of the buffer; more may follow them.
int tls_read(Connection* c, char* buf, int len, bool* would_block);
int tls_write(Connection* c, const char* buf, int len, bool* would_block);

// True when the library holds decrypted bytes of the connection that the
// connection has room for. The socket no longer shows them as readable, so
// the poll pass must not sleep and the service step must read as if it did.
// Asked after every step: a plain connection is told apart without a call.
bool tls_holds_bytes(const Connection* c);
inline bool tls_has_buffered(const Connection* c) { return c->ssl && tls_holds_bytes(c); }

}  // namespace tornel
