// TLS for client connections when a certificate is configured: the TLS
// library is loaded at start-up, never linked, so a server without a
// certificate neither loads nor needs one.
#pragma once

namespace tornel {

struct Connection;

// The file name under which the TLS library (OpenSSL 3's libssl) is loaded.
extern const char kTlsLibraryFile[];

// Loads the TLS library and builds the server context from a PEM file that
// holds the certificate and its private key. Returns only on success; every
// failure is fatal.
void ssl_init(const char* certificate_file);
// ssl_init with the library looked for under another file name.
void ssl_init_with_library(const char* library_file, const char* certificate_file);
// True once ssl_init has succeeded.
bool tls_enabled();

// A TLS object bound to sock, or null (warning logged; sock left open).
void* tls_new(int sock);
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
int tls_read(void* ssl, char* buf, int len, bool* would_block);
int tls_write(void* ssl, const char* buf, int len, bool* would_block);

// True when the library holds decrypted bytes of the connection that the
// connection has room for. The socket no longer shows them as readable, so
// the poll pass must not sleep and the service step must read as if it did.
bool tls_has_buffered(const Connection* c);

}  // namespace tornel
