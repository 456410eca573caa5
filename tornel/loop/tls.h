// TLS for client connections when a certificate is configured: the TLS
// library is loaded at start-up, never linked, so a server without a
// certificate neither loads nor needs one.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// What one TLS listener serves: its files and its policy. A value: copied
// into the site that serves it, so the program's own record may go.
struct TlsSettings {
  std::string certificate;         // one PEM file: the certificate (and chain) and its key
  std::string chain;               // or the certificate and chain alone...
  std::string key;                 // ...and the key alone
  std::string key_password_file;   // its first line is the key's pass phrase
  std::vector<std::pair<std::string, std::string>> sni;  // name (or *.domain) and its one-PEM file
  bool sni_strict = false;         // a name no certificate covers: refused, not the default
  std::string client_ca;           // a CA file or a folder of hashed CA files
  int verify_client = 0;           // 0 none, 1 optional, 2 required
  int min_protocol = 0x0303;       // TLS 1.2; 0x0304: TLS 1.3 only
  std::string ciphers;             // the TLS 1.2 suites; empty: forward-secret AEAD ones only
  std::string ocsp_response;       // a DER OCSP response stapled for the default certificate
  std::string groups;              // key-exchange groups; empty: the system's own list
  int ticket_seconds = 3600;       // a ticket key's time as the one that issues tickets
  // True when some certificate is named.
  bool any() const { return !certificate.empty() || !chain.empty(); }
};

// Sets one of the settings by its name, as tornel_tls_set takes them: 0, or
// -1 with the message in *error.
int set_tls_setting(TlsSettings* t, const char* name, const char* value, std::string* error);

// The settings the server's ssl_* options give (no certificate: none);
// false with the message in *error for a value a setting does not take.
bool tls_settings_from_options(const Server& s, TlsSettings* t, std::string* error);

// A TLS site: the settings, the contexts made from their files (the
// default and one per SNI name), the session ticket keys. Made once, its
// contexts replaced by each reload; connections made before keep the
// contexts they began with. Released with tls_site_free.
struct TlsSite;

// A site from the settings, once the library is loaded; null with the
// message in error ("cannot open FILE", "no private key for the
// certificate in FILE", ...). The server is the one whose log hears of
// reloads.
void* tls_site_new(Server* s, const TlsSettings& settings, char* error, size_t size);
void tls_site_free(void* site);
// Reads the site's files again; on success new connections get the new
// certificates. On failure the old ones stay: -1 with the reason in error.
int tls_site_reload(void* site, char* error, size_t size);

// The server's site for its ssl_* options, made with the library and the
// site above; every failure is fatal, with the message above.
void ssl_init(Server& s, const char* certificate_file);
// ssl_init with the library looked for under another file name.
void ssl_init_with_library(Server& s, const char* library_file, const char* certificate_file);
// True once ssl_init has succeeded for the server.
bool tls_enabled(const Server& s);

// Reloads every TLS site of the server (its options' and its listeners'):
// 0, or -1 with the reasons in error (each failed site keeps its old
// certificates; the reasons are logged).
int reload_server_tls(Server& s, std::string* error);

// A TLS object of site's current context bound to c's socket, or null
// (warning logged; the socket left open).
void* tls_new(Connection* c, void* site);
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
// the start of the buffer; more may follow them. A large write is made into
// records held by the connection and sent several a call: bytes it took
// may wait there (tls_unsent) until the socket has room.
int tls_read(Connection* c, char* buf, int len, bool* would_block);
int tls_write(Connection* c, const char* buf, int len, bool* would_block);

// True while records made from bytes tls_write took wait for the socket.
bool tls_unsent(const Connection* c);
inline bool tls_has_unsent(const Connection* c) { return c->ssl && tls_unsent(c); }
// Sends what waits, as much as the socket takes: false when the client has
// gone (kFinished is set then).
bool tls_flush(Connection* c);

// True when the library holds bytes of the connection it has read from the
// socket (decrypted or still to decrypt) and the connection has room for.
// The socket no longer shows them as readable, so the poll pass must not
// sleep and the service step must read as if it did. Asked after every
// step: a plain connection is told apart without a call.
bool tls_holds_bytes(const Connection* c);
inline bool tls_has_buffered(const Connection* c) { return c->ssl && tls_holds_bytes(c); }

// One of the connection's TLS facts by its name (SSL_PROTOCOL, SSL_CIPHER,
// SSL_TLS_SNI, SSL_ALPN, SSL_CLIENT_VERIFY, SSL_CLIENT_S_DN, SSL_CLIENT_I_DN,
// SSL_CLIENT_FINGERPRINT) into buf: its length, or -1 for a plain
// connection, an unknown name or a fact it does not have.
int tls_variable(const Connection* c, const char* name, char* buf, size_t size);

}  // namespace tornel
