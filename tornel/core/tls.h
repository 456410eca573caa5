// TLS for client connections when a certificate is configured.
#pragma once

struct Connection;

// Loads the TLS library and builds the server context; failures are fatal.
void ssl_init(const char* certificate_file);
// True once ssl_init has succeeded.
bool tls_enabled();
// A TLS object bound to sock, or null (message logged).
void* tls_new(int sock);
void tls_free(void* ssl);
// One handshake step on the connection's TLS object.
void handshake(Connection* c);
// SSL_read / SSL_write with recv()/send() results; *would_block tells a
// negative result that only means "try again".
int tls_read(void* ssl, char* buf, int len, bool* would_block);
int tls_write(void* ssl, const char* buf, int len, bool* would_block);
