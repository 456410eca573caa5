// The binding to the TLS library: start-up, the per-connection TLS object,
// the handshake step and the reads and writes of the service step. The
// library is OpenSSL, looked up by its published function names at run time.
#include "tornel/loop/tls.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/loop/loop.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

const char kTlsLibraryFile[] = TORNEL_TLS_LIBRARY_FILE;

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
  void (*ctx_free)(void*);                       // SSL_CTX_free
};

// The library's functions, looked up once for the process by the first
// server that needs them and read-only afterwards. The lock orders that
// first look with every later one; a thread that serves TLS was started,
// or made its context, after it.
struct TlsFunctions {
  std::mutex lock;
  bool loaded = false;
  Functions fn{};
};
TlsFunctions tls_functions;
const Functions& fn = tls_functions.fn;

struct Lookup {
  void* library;
  const char* file;
  Functions* into;
  std::string* error;

  // The function by its name, or null.
  template <typename F>
  void find(F* out, const char* name) const {
    *out = reinterpret_cast<F>(pf::library_symbol(library, name));
  }
  // The function by its name; its absence is the first failure said.
  template <typename F>
  void need(F* out, const char* name) const {
    find(out, name);
    if (!*out) lacks(name);
  }
  void lacks(const char* what) const {
    if (error->empty()) *error = std::string("ssl_init: ") + file + " lacks " + what;
  }
};

void look_up_functions(const Lookup& lib) {
  Functions& f = *lib.into;
  lib.find(&f.load_error_strings, "SSL_load_error_strings");
  lib.find(&f.library_init, "SSL_library_init");
  if (!f.load_error_strings || !f.library_init) {
    lib.find(&f.init_ssl, "OPENSSL_init_ssl");
    if (!f.init_ssl)
      lib.lacks(f.load_error_strings ? "SSL_library_init and OPENSSL_init_ssl"
                                     : "SSL_load_error_strings and OPENSSL_init_ssl");
  }
  lib.find(&f.server_method, "SSLv23_server_method");
  if (!f.server_method) lib.find(&f.server_method, "TLS_server_method");
  if (!f.server_method) lib.lacks("SSLv23_server_method and TLS_server_method");
  lib.need(&f.ctx_new, "SSL_CTX_new");
  lib.need(&f.use_certificate_file, "SSL_CTX_use_certificate_file");
  lib.need(&f.use_private_key_file, "SSL_CTX_use_PrivateKey_file");
  lib.need(&f.ssl_new, "SSL_new");
  lib.need(&f.set_fd, "SSL_set_fd");
  lib.need(&f.accept, "SSL_accept");
  lib.need(&f.get_error, "SSL_get_error");
  lib.need(&f.read, "SSL_read");
  lib.need(&f.write, "SSL_write");
  lib.need(&f.free, "SSL_free");
  lib.need(&f.ctx_ctrl, "SSL_CTX_ctrl");
  lib.need(&f.shutdown, "SSL_shutdown");
  lib.need(&f.pending, "SSL_pending");
  lib.need(&f.clear_errors, "ERR_clear_error");
  lib.need(&f.ctx_free, "SSL_CTX_free");
}

// SSL_get_error reads the thread's error queue, so the queue must be empty
// before every call it judges, and a failure of one connection must not be
// left there for the next one to be judged by.
void clear_errors() { fn.clear_errors(); }

bool would_block_code(int e) { return e == kErrorWantRead || e == kErrorWantWrite; }

void copy_error(const std::string& text, char* error, size_t size) {
  if (size > 0) snprintf(error, size, "%s", text.c_str());
}

}  // namespace

bool load_tls_library(const char* library_file, char* error, size_t size) {
  std::lock_guard<std::mutex> hold(tls_functions.lock);
  if (tls_functions.loaded) return true;
  void* library = pf::library_open(library_file);
  if (!library) {
    copy_error(std::string("ssl_init: cannot load ") + library_file, error, size);
    return false;
  }
  Functions found{};
  std::string failed;
  look_up_functions(Lookup{library, library_file, &found, &failed});
  if (!failed.empty()) {
    copy_error(failed, error, size);
    return false;
  }
  tls_functions.fn = found;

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
  tls_functions.loaded = true;
  return true;
}

void* tls_context(const char* certificate_file, char* error, size_t size) {
  void* ctx = fn.ctx_new(fn.server_method());
  if (!ctx) {
    copy_error("SSL_CTX_new error (nil)", error, size);
    clear_errors();
    return nullptr;
  }
  const char* failed = nullptr;
  if (fn.use_certificate_file(ctx, certificate_file, kFiletypePem) != 1)
    failed = "cannot open ";
  // The file opened and held a certificate: what is wrong is its key.
  else if (fn.use_private_key_file(ctx, certificate_file, kFiletypePem) != 1)
    failed = "no private key for the certificate in ";
  if (failed) {
    copy_error(std::string(failed) + certificate_file, error, size);
    fn.ctx_free(ctx);
    clear_errors();
    return nullptr;
  }
  // A write that would block is retried in a later pass from `local`, where
  // more bytes may have been appended meanwhile: let the library report each
  // record written, and accept the retry with the same leading bytes.
  fn.ctx_ctrl(ctx, kCtrlMode, kModePartialWrite | kModeMovingBuffer, nullptr);
  clear_errors();
  return ctx;
}

void tls_context_free(void* ctx) {
  if (ctx) fn.ctx_free(ctx);
}

void ssl_init(Server& s, const char* certificate_file) { ssl_init_with_library(s, kTlsLibraryFile, certificate_file); }

void ssl_init_with_library(Server& s, const char* library_file, const char* certificate_file) {
  char error[600];
  if (!load_tls_library(library_file, error, sizeof error)) logmsg(s, kFatalLevel, "%s", error);
  void* ctx = tls_context(certificate_file, error, sizeof error);
  if (!ctx) logmsg(s, kFatalLevel, "%s", error);
  s.tls.set(ctx, tls_context_free);
}

bool tls_enabled(const Server& s) { return s.tls.get() != nullptr; }

void* tls_new(Connection* c, void* ctx) {
  int sock = c->sock;
  clear_errors();
  void* ssl = fn.ssl_new(ctx);
  if (!ssl) {
    logmsg(c, kWarningLevel, "newconnection: SSL_new: %s", pf::error_text(pf::last_error()));
    clear_errors();
    return nullptr;
  }
  if (fn.set_fd(ssl, sock) == 0) {
    logmsg(c, kWarningLevel, "newconnection: SSL_set_fd: %s", pf::error_text(pf::last_error()));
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
    logmsg(c, kWarningLevel, "handshake: SSL accepted");
    c->flags |= kTlsAccepted;
  } else {
    int e = fn.get_error(c->ssl, 0);
    if (!would_block_code(e)) c->flags |= kFinished;
    logmsg(c, kWarningLevel, "handshake: SSL_accept error %d", e);
  }
  clear_errors();
}

int tls_read(Connection* c, char* buf, int len, bool* would_block) {
  void* ssl = c->ssl;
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
  logmsg(c, kDebugLevel, "tls_read: SSL_get_error %d", e);
  return -1;
}

int tls_write(Connection* c, const char* buf, int len, bool* would_block) {
  void* ssl = c->ssl;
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
  logmsg(c, kDebugLevel, "tls_write: SSL_get_error %d", e);
  return -1;
}

bool tls_holds_bytes(const Connection* c) { return c->remote.nread < kIoBufferSize - 1 && fn.pending(c->ssl) > 0; }

}  // namespace tornel
