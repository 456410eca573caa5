// The binding to the TLS library: start-up, the per-connection TLS object,
// the handshake step and the reads and writes of the service step. The
// library is OpenSSL, looked up by its published function names at run time.
#include "tornel/loop/tls.h"

#include <cstdint>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/loop/loop.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

const char kTlsLibraryFile[] = "libssl.so.3";

namespace {

// The library's values this file relies on (OpenSSL's ssl.h and crypto.h).
constexpr int kFiletypePem = 1;       // SSL_FILETYPE_PEM
constexpr int kErrorWantRead = 2;     // SSL_ERROR_WANT_READ
constexpr int kErrorWantWrite = 3;    // SSL_ERROR_WANT_WRITE
constexpr int kErrorZeroReturn = 6;   // SSL_ERROR_ZERO_RETURN: close notification received
constexpr int kCtrlMode = 33;         // SSL_CTRL_MODE
constexpr long kModePartialWrite = 1; // SSL_MODE_ENABLE_PARTIAL_WRITE
constexpr long kModeMovingBuffer = 2; // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
constexpr uint64_t kInitCryptoStrings = 0x00000002;  // OPENSSL_INIT_LOAD_CRYPTO_STRINGS
constexpr uint64_t kInitSslStrings = 0x00200000;     // OPENSSL_INIT_LOAD_SSL_STRINGS

// The library's functions. SSL_load_error_strings, SSL_library_init and
// SSLv23_server_method are macros since OpenSSL 1.1, so a present library
// exports OPENSSL_init_ssl and TLS_server_method in their place; whichever
// a library offers is used.
struct Functions {
  void (*load_error_strings)();                  // SSL_load_error_strings, or null
  int (*library_init)();                         // SSL_library_init, or null
  int (*init_ssl)(uint64_t, const void*);        // OPENSSL_init_ssl when the two above are absent
  const void* (*server_method)();                // SSLv23_server_method or TLS_server_method
  void* (*ctx_new)(const void*);                 // SSL_CTX_new
  int (*use_certificate_file)(void*, const char*, int);  // SSL_CTX_use_certificate_file
  int (*use_private_key_file)(void*, const char*, int);  // SSL_CTX_use_PrivateKey_file
  void* (*ssl_new)(void*);                       // SSL_new
  int (*set_fd)(void*, int);                     // SSL_set_fd
  int (*accept)(void*);                          // SSL_accept
  int (*get_error)(const void*, int);            // SSL_get_error
  int (*read)(void*, void*, int);                // SSL_read
  int (*write)(void*, const void*, int);         // SSL_write
  void (*free)(void*);                           // SSL_free
  // Beyond the published thirteen: write modes, the close notification,
  // decrypted bytes held, and the error queue SSL_get_error reads.
  long (*ctx_ctrl)(void*, int, long, void*);     // SSL_CTX_ctrl
  int (*shutdown)(void*);                        // SSL_shutdown
  int (*pending)(const void*);                   // SSL_pending
  void (*clear_errors)();                        // ERR_clear_error (libcrypto)
};

Functions fn;
void* tls_ctx = nullptr;  // the server context; made once, never released

struct Lookup {
  void* library;
  const char* file;

  // The function by its name, or null.
  template <typename F>
  void find(F* out, const char* name) const {
    *out = reinterpret_cast<F>(pf::library_symbol(library, name));
  }
  // The function by its name; its absence ends the program.
  template <typename F>
  void need(F* out, const char* name) const {
    find(out, name);
    if (!*out) logmsg(kFatalLevel, "ssl_init: %s lacks %s", file, name);
  }
};

void look_up_functions(const Lookup& lib) {
  lib.find(&fn.load_error_strings, "SSL_load_error_strings");
  lib.find(&fn.library_init, "SSL_library_init");
  if (!fn.load_error_strings || !fn.library_init) {
    lib.find(&fn.init_ssl, "OPENSSL_init_ssl");
    if (!fn.init_ssl)
      logmsg(kFatalLevel, "ssl_init: %s lacks %s", lib.file,
             fn.load_error_strings ? "SSL_library_init and OPENSSL_init_ssl"
                                   : "SSL_load_error_strings and OPENSSL_init_ssl");
  }
  lib.find(&fn.server_method, "SSLv23_server_method");
  if (!fn.server_method) lib.find(&fn.server_method, "TLS_server_method");
  if (!fn.server_method)
    logmsg(kFatalLevel, "ssl_init: %s lacks %s", lib.file, "SSLv23_server_method and TLS_server_method");
  lib.need(&fn.ctx_new, "SSL_CTX_new");
  lib.need(&fn.use_certificate_file, "SSL_CTX_use_certificate_file");
  lib.need(&fn.use_private_key_file, "SSL_CTX_use_PrivateKey_file");
  lib.need(&fn.ssl_new, "SSL_new");
  lib.need(&fn.set_fd, "SSL_set_fd");
  lib.need(&fn.accept, "SSL_accept");
  lib.need(&fn.get_error, "SSL_get_error");
  lib.need(&fn.read, "SSL_read");
  lib.need(&fn.write, "SSL_write");
  lib.need(&fn.free, "SSL_free");
  lib.need(&fn.ctx_ctrl, "SSL_CTX_ctrl");
  lib.need(&fn.shutdown, "SSL_shutdown");
  lib.need(&fn.pending, "SSL_pending");
  lib.need(&fn.clear_errors, "ERR_clear_error");
}

// SSL_get_error reads the thread's error queue, so the queue must be empty
// before every call it judges, and a failure of one connection must not be
// left there for the next one to be judged by.
void clear_errors() { fn.clear_errors(); }

bool would_block_code(int e) { return e == kErrorWantRead || e == kErrorWantWrite; }

}  // namespace

void ssl_init(const char* certificate_file) { ssl_init_with_library(kTlsLibraryFile, certificate_file); }

void ssl_init_with_library(const char* library_file, const char* certificate_file) {
  void* library = pf::library_open(library_file);
  if (!library) logmsg(kFatalLevel, "ssl_init: cannot load %s", library_file);
  look_up_functions(Lookup{library, library_file});

  // The library writes to client sockets itself, without asking the system
  // to spare the process when a client has gone.
  pf::ignore_broken_pipe();

  if (fn.load_error_strings)
    fn.load_error_strings();
  else
    fn.init_ssl(kInitSslStrings | kInitCryptoStrings, nullptr);
  if (fn.library_init)
    fn.library_init();
  else
    fn.init_ssl(0, nullptr);

  void* ctx = fn.ctx_new(fn.server_method());
  if (!ctx) logmsg(kFatalLevel, "SSL_CTX_new error %p", ctx);
  if (fn.use_certificate_file(ctx, certificate_file, kFiletypePem) != 1)
    logmsg(kFatalLevel, "cannot open %s", certificate_file);
  // The file opened and held a certificate: what is wrong is its key.
  if (fn.use_private_key_file(ctx, certificate_file, kFiletypePem) != 1)
    logmsg(kFatalLevel, "no private key for the certificate in %s", certificate_file);

  // A write that would block is retried in a later pass from `local`, where
  // more bytes may have been appended meanwhile: let the library report each
  // record written, and accept the retry with the same leading bytes.
  fn.ctx_ctrl(ctx, kCtrlMode, kModePartialWrite | kModeMovingBuffer, nullptr);
  clear_errors();
  tls_ctx = ctx;
}

bool tls_enabled() { return tls_ctx != nullptr; }

void* tls_new(int sock) {
  clear_errors();
  void* ssl = fn.ssl_new(tls_ctx);
  if (!ssl) {
    logmsg(kWarningLevel, "newconnection: SSL_new: %s", pf::error_text(pf::last_error()));
    clear_errors();
    return nullptr;
  }
  if (fn.set_fd(ssl, sock) == 0) {
    logmsg(kWarningLevel, "newconnection: SSL_set_fd: %s", pf::error_text(pf::last_error()));
    fn.free(ssl);
    clear_errors();
    return nullptr;
  }
  return ssl;
}

void tls_free(void* ssl) {
  if (ssl) fn.free(ssl);
}

void tls_close_notify(void* ssl) {
  // One attempt: a connection being released does not wait for a socket
  // that cannot take the alert, nor for the client's answer to it. The
  // library refuses (harmlessly) after a failed handshake.
  clear_errors();
  fn.shutdown(ssl);
  clear_errors();
}

void handshake(Connection* c) {
  clear_errors();
  int r = fn.accept(c->ssl);
  if (r != 0) {
    // Negative: not complete yet; SSL_read and SSL_write carry it on.
    logmsg(kWarningLevel, "handshake: SSL accepted");
    c->flags |= kTlsAccepted;
  } else {
    int e = fn.get_error(c->ssl, 0);
    if (!would_block_code(e)) c->flags |= kFinished;
    logmsg(kWarningLevel, "handshake: SSL_accept error %d", e);
  }
  clear_errors();
}

int tls_read(void* ssl, char* buf, int len, bool* would_block) {
  *would_block = false;
  clear_errors();
  int n = fn.read(ssl, buf, len);
  if (n > 0) return n;
  int e = fn.get_error(ssl, n);
  clear_errors();
  if (would_block_code(e)) {
    *would_block = true;
    return -1;
  }
  if (e == kErrorZeroReturn) return 0;
  // A failed handshake, a client that speaks no TLS, or a broken connection.
  logmsg(kDebugLevel, "tls_read: SSL_get_error %d", e);
  return -1;
}

int tls_write(void* ssl, const char* buf, int len, bool* would_block) {
  *would_block = false;
  clear_errors();
  int n = fn.write(ssl, buf, len);
  if (n > 0) return n;
  int e = fn.get_error(ssl, n);
  clear_errors();
  if (would_block_code(e)) {
    *would_block = true;
    return -1;
  }
  logmsg(kDebugLevel, "tls_write: SSL_get_error %d", e);
  return -1;
}

bool tls_has_buffered(const Connection* c) {
  return c->ssl && c->remote.nread < kIoBufferSize - 1 && fn.pending(c->ssl) > 0;
}

}  // namespace tornel
