// The binding to the TLS library: start-up, the sites (contexts, names,
// client certificates, tickets, reloads), the per-connection TLS object,
// the handshake step and the reads and writes of the service step. The
// library is OpenSSL, looked up by its published function names at run
// time: every function this file calls is in the one table below.
#include "tornel/loop/tls.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"
#include "tornel/loop/loop.h"
#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace tornel {

const char kTlsLibraryFile[] = TORNEL_TLS_LIBRARY_FILE;

namespace {

// The library's values this file relies on (OpenSSL's ssl.h, tls1.h,
// x509.h and crypto.h).
constexpr int kFiletypePem = 1;       // SSL_FILETYPE_PEM
constexpr int kErrorWantRead = 2;     // SSL_ERROR_WANT_READ
constexpr int kErrorWantWrite = 3;    // SSL_ERROR_WANT_WRITE
constexpr int kErrorZeroReturn = 6;   // SSL_ERROR_ZERO_RETURN: close notification received
constexpr int kCtrlMode = 33;         // SSL_CTRL_MODE
constexpr int kCtrlReadAhead = 41;    // SSL_CTRL_SET_READ_AHEAD
constexpr int kCtrlServernameCb = 53;   // SSL_CTRL_SET_TLSEXT_SERVERNAME_CB
constexpr int kCtrlServernameArg = 54;  // SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG
constexpr int kCtrlStatusCb = 63;       // SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB
constexpr int kCtrlStatusArg = 64;      // SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB_ARG
constexpr int kCtrlStatusResponse = 71; // SSL_CTRL_SET_TLSEXT_STATUS_REQ_OCSP_RESP
constexpr int kCtrlTicketKeyCb = 72;    // SSL_CTRL_SET_TLSEXT_TICKET_KEY_CB
constexpr int kCtrlGroupsList = 92;     // SSL_CTRL_SET_GROUPS_LIST
constexpr int kCtrlMinProto = 123;      // SSL_CTRL_SET_MIN_PROTO_VERSION
constexpr long kModePartialWrite = 1; // SSL_MODE_ENABLE_PARTIAL_WRITE
constexpr long kModeMovingBuffer = 2; // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
constexpr long kModeReleaseBuffers = 0x10;  // SSL_MODE_RELEASE_BUFFERS
constexpr uint64_t kOpNoCompression = uint64_t{1} << 17;       // SSL_OP_NO_COMPRESSION
constexpr uint64_t kOpServerPreference = uint64_t{1} << 22;    // SSL_OP_CIPHER_SERVER_PREFERENCE
constexpr uint64_t kOpNoRenegotiation = uint64_t{1} << 30;     // SSL_OP_NO_RENEGOTIATION
constexpr int kVerifyPeer = 1;        // SSL_VERIFY_PEER
constexpr int kVerifyFailIfNoPeer = 2;  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT
constexpr int kTlsextOk = 0;          // SSL_TLSEXT_ERR_OK
constexpr int kTlsextFatal = 2;       // SSL_TLSEXT_ERR_ALERT_FATAL
constexpr int kTlsextNoAck = 3;       // SSL_TLSEXT_ERR_NOACK
constexpr int kAlertUnrecognizedName = 112;  // SSL_AD_UNRECOGNIZED_NAME
constexpr int kNameTypeHost = 0;      // TLSEXT_NAMETYPE_host_name
constexpr unsigned long kNameRfc2253 = 0x1110317;  // XN_FLAG_RFC2253
constexpr uint64_t kInitCryptoStrings = 0x00000002;  // OPENSSL_INIT_LOAD_CRYPTO_STRINGS
constexpr uint64_t kInitSslStrings = 0x00200000;     // OPENSSL_INIT_LOAD_SSL_STRINGS

// TLS 1.2 suites by default: forward-secret AEAD ones, in the order the
// server prefers (AES-GCM, which processors speed up, first). TLS 1.3
// has only AEAD suites and keeps the library's list.
constexpr char kDefaultCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A write this large is made into records held by the connection and sent
// several a call; smaller ones go straight to the socket, a record a call.
constexpr int kBulkWrite = 16 * 1024;
// The records held for one connection, at most: what the socket of a
// client on a fast link takes in one call.
constexpr size_t kBulkBuffer = 128 * 1024;

// The library's functions. SSL_load_error_strings, SSL_library_init and
// SSLv23_server_method are macros since OpenSSL 1.1, so a present library
// exports OPENSSL_init_ssl and TLS_server_method in their place; whichever
// a library offers is used. The rest are needed (or, where said, used when
// present).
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
  // bytes held, and the error queue SSL_get_error reads.
  long (*ctx_ctrl)(void*, int, long, void*);     // SSL_CTX_ctrl
  int (*shutdown)(void*);                        // SSL_shutdown
  int (*has_pending)(const void*);               // SSL_has_pending
  void (*clear_errors)();                        // ERR_clear_error (libcrypto)
  unsigned long (*get_error_code)();             // ERR_get_error (libcrypto)
  void (*error_text)(unsigned long, char*, size_t);  // ERR_error_string_n (libcrypto)
  void (*ctx_free)(void*);                       // SSL_CTX_free
  // The site: chain and key files, the pass phrase, policy, names, ALPN,
  // client certificates, OCSP and tickets.
  int (*use_chain_file)(void*, const char*);     // SSL_CTX_use_certificate_chain_file
  int (*check_private_key)(const void*);         // SSL_CTX_check_private_key
  void (*set_passwd_cb)(void*, int (*)(char*, int, int, void*));  // SSL_CTX_set_default_passwd_cb
  void (*set_passwd_arg)(void*, void*);          // SSL_CTX_set_default_passwd_cb_userdata
  uint64_t (*ctx_set_options)(void*, uint64_t);  // SSL_CTX_set_options
  int (*set_cipher_list)(void*, const char*);    // SSL_CTX_set_cipher_list
  long (*ctx_callback_ctrl)(void*, int, void (*)());  // SSL_CTX_callback_ctrl
  void (*set_alpn_select_cb)(void*, int (*)(void*, const unsigned char**, unsigned char*, const unsigned char*,
                                            unsigned, void*),
                             void*);             // SSL_CTX_set_alpn_select_cb
  void (*set_verify)(void*, int, void*);         // SSL_CTX_set_verify
  int (*load_verify_locations)(void*, const char*, const char*);  // SSL_CTX_load_verify_locations
  void* (*load_client_ca_file)(const char*);     // SSL_load_client_CA_file
  void (*set_client_ca_list)(void*, void*);      // SSL_CTX_set_client_CA_list
  int (*set_session_id_context)(void*, const unsigned char*, unsigned);  // SSL_CTX_set_session_id_context
  const char* (*get_servername)(const void*, int);  // SSL_get_servername
  void* (*set_ssl_ctx)(void*, void*);            // SSL_set_SSL_CTX
  void* (*get_ssl_ctx)(const void*);             // SSL_get_SSL_CTX
  int (*ctx_set_data)(void*, int, void*);        // SSL_CTX_set_ex_data
  void* (*ctx_get_data)(const void*, int);       // SSL_CTX_get_ex_data
  long (*ssl_ctrl)(void*, int, long, void*);     // SSL_ctrl
  void (*get0_alpn_selected)(const void*, const unsigned char**, unsigned*);  // SSL_get0_alpn_selected
  void* (*get_peer_certificate)(const void*);    // SSL_get1_peer_certificate, or SSL_get_peer_certificate
  long (*get_verify_result)(const void*);        // SSL_get_verify_result
  const char* (*get_version)(const void*);       // SSL_get_version
  const void* (*get_current_cipher)(const void*);  // SSL_get_current_cipher
  const char* (*cipher_name)(const void*);       // SSL_CIPHER_get_name
  int (*set0_wbio)(void*, void*);                // SSL_set0_wbio (returns nothing; the value is unused)
  // The connection's held records: a BIO pair whose far end this file
  // sends from.
  int (*new_bio_pair)(void**, size_t, void**, size_t);  // BIO_new_bio_pair
  int (*bio_nread0)(void*, char**);              // BIO_nread0
  int (*bio_nread)(void*, char**, int);          // BIO_nread
  size_t (*bio_pending)(void*);                  // BIO_ctrl_pending
  int (*bio_free)(void*);                        // BIO_free
  // Certificates as text (libcrypto).
  void* (*cert_subject)(const void*);            // X509_get_subject_name
  void* (*cert_issuer)(const void*);             // X509_get_issuer_name
  int (*name_print)(void*, const void*, int, unsigned long);  // X509_NAME_print_ex
  int (*cert_digest)(const void*, const void*, unsigned char*, unsigned*);  // X509_digest
  const void* (*sha256)();                       // EVP_sha256
  void (*cert_free)(void*);                      // X509_free
  const char* (*verify_text)(long);              // X509_verify_cert_error_string
  void* (*bio_new)(const void*);                 // BIO_new
  const void* (*bio_s_mem)();                    // BIO_s_mem
  int (*bio_read)(void*, void*, int);            // BIO_read
  void* (*crypto_malloc)(size_t, const char*, int);  // CRYPTO_malloc
  // Session tickets with keys of the site's own (libcrypto).
  int (*rand_bytes)(unsigned char*, int);        // RAND_bytes
  const void* (*aes_256_cbc)();                  // EVP_aes_256_cbc
  int (*encrypt_init)(void*, const void*, void*, const unsigned char*, const unsigned char*);  // EVP_EncryptInit_ex
  int (*decrypt_init)(void*, const void*, void*, const unsigned char*, const unsigned char*);  // EVP_DecryptInit_ex
  int (*hmac_init)(void*, const void*, int, const void*, void*);  // HMAC_Init_ex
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
  lib.need(&f.has_pending, "SSL_has_pending");
  lib.need(&f.clear_errors, "ERR_clear_error");
  lib.need(&f.get_error_code, "ERR_get_error");
  lib.need(&f.error_text, "ERR_error_string_n");
  lib.need(&f.ctx_free, "SSL_CTX_free");
  lib.need(&f.use_chain_file, "SSL_CTX_use_certificate_chain_file");
  lib.need(&f.check_private_key, "SSL_CTX_check_private_key");
  lib.need(&f.set_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  lib.need(&f.set_passwd_arg, "SSL_CTX_set_default_passwd_cb_userdata");
  lib.need(&f.ctx_set_options, "SSL_CTX_set_options");
  lib.need(&f.set_cipher_list, "SSL_CTX_set_cipher_list");
  lib.need(&f.ctx_callback_ctrl, "SSL_CTX_callback_ctrl");
  lib.need(&f.set_alpn_select_cb, "SSL_CTX_set_alpn_select_cb");
  lib.need(&f.set_verify, "SSL_CTX_set_verify");
  lib.need(&f.load_verify_locations, "SSL_CTX_load_verify_locations");
  lib.need(&f.load_client_ca_file, "SSL_load_client_CA_file");
  lib.need(&f.set_client_ca_list, "SSL_CTX_set_client_CA_list");
  lib.need(&f.set_session_id_context, "SSL_CTX_set_session_id_context");
  lib.need(&f.get_servername, "SSL_get_servername");
  lib.need(&f.set_ssl_ctx, "SSL_set_SSL_CTX");
  lib.need(&f.get_ssl_ctx, "SSL_get_SSL_CTX");
  lib.need(&f.ctx_set_data, "SSL_CTX_set_ex_data");
  lib.need(&f.ctx_get_data, "SSL_CTX_get_ex_data");
  lib.need(&f.ssl_ctrl, "SSL_ctrl");
  lib.need(&f.get0_alpn_selected, "SSL_get0_alpn_selected");
  lib.find(&f.get_peer_certificate, "SSL_get1_peer_certificate");
  if (!f.get_peer_certificate) lib.need(&f.get_peer_certificate, "SSL_get_peer_certificate");
  lib.need(&f.get_verify_result, "SSL_get_verify_result");
  lib.need(&f.get_version, "SSL_get_version");
  lib.need(&f.get_current_cipher, "SSL_get_current_cipher");
  lib.need(&f.cipher_name, "SSL_CIPHER_get_name");
  lib.need(&f.set0_wbio, "SSL_set0_wbio");
  lib.need(&f.new_bio_pair, "BIO_new_bio_pair");
  lib.need(&f.bio_nread0, "BIO_nread0");
  lib.need(&f.bio_nread, "BIO_nread");
  lib.need(&f.bio_pending, "BIO_ctrl_pending");
  lib.need(&f.bio_free, "BIO_free");
  lib.need(&f.cert_subject, "X509_get_subject_name");
  lib.need(&f.cert_issuer, "X509_get_issuer_name");
  lib.need(&f.name_print, "X509_NAME_print_ex");
  lib.need(&f.cert_digest, "X509_digest");
  lib.need(&f.sha256, "EVP_sha256");
  lib.need(&f.cert_free, "X509_free");
  lib.need(&f.verify_text, "X509_verify_cert_error_string");
  lib.need(&f.bio_new, "BIO_new");
  lib.need(&f.bio_s_mem, "BIO_s_mem");
  lib.need(&f.bio_read, "BIO_read");
  lib.need(&f.crypto_malloc, "CRYPTO_malloc");
  lib.need(&f.rand_bytes, "RAND_bytes");
  lib.need(&f.aes_256_cbc, "EVP_aes_256_cbc");
  lib.need(&f.encrypt_init, "EVP_EncryptInit_ex");
  lib.need(&f.decrypt_init, "EVP_DecryptInit_ex");
  lib.need(&f.hmac_init, "HMAC_Init_ex");
}

// SSL_get_error reads the thread's error queue, so the queue must be empty
// before every call it judges, and a failure of one connection must not be
// left there for the next one to be judged by.
void clear_errors() { fn.clear_errors(); }

// The library's first reason for the failure just seen, and the queue
// emptied.
std::string library_reason() {
  unsigned long code = fn.get_error_code();
  char text[256] = "";
  if (code != 0) fn.error_text(code, text, sizeof text);
  clear_errors();
  return text;
}

bool would_block_code(int e) { return e == kErrorWantRead || e == kErrorWantWrite; }

void copy_error(const std::string& text, char* error, size_t size) {
  if (size > 0) snprintf(error, size, "%s", text.c_str());
}

// A whole small file (a pass phrase, an OCSP response), or false.
bool read_small_file(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> hold(f, fclose);
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > (1u << 20)) return false;
  }
  return !ferror(f);
}

// ---- session ticket keys ----------------------------------------------------

// A ticket key: its name (sent in the ticket), its HMAC and AES keys, and
// when it began to issue tickets. The newest issues them; the one before
// it still opens its tickets (which are then renewed), so a client's
// ticket lives from one to two rotations.
struct TicketKey {
  unsigned char name[16];
  unsigned char hmac[32];
  unsigned char aes[32];
  int64_t made = 0;
  bool set = false;
};

}  // namespace

struct TlsSite {
  Server* server = nullptr;
  TlsSettings settings;
  std::mutex lock;  // the contexts and their OCSP response, swapped by a reload
  void* ctx = nullptr;
  std::vector<std::pair<std::string, void*>> named;
  std::string ocsp;  // the DER response stapled for ctx, or empty
  std::mutex key_lock;
  TicketKey keys[2];  // [0] issues; [1] the one before
};

namespace {

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

bool new_ticket_key(TicketKey* k) {
  if (fn.rand_bytes(k->name, sizeof k->name) != 1 || fn.rand_bytes(k->hmac, sizeof k->hmac) != 1 ||
      fn.rand_bytes(k->aes, sizeof k->aes) != 1)
    return false;
  k->made = now_seconds();
  k->set = true;
  return true;
}

// The library's ticket key callback: enc 1 makes a ticket with the newest
// key (rotating it when its time is over), enc 0 finds the key of a
// ticket: 1 found and current, 2 found and old (the client gets a new
// ticket), 0 unknown (a full handshake), -1 failure.
int ticket_key_cb(void* ssl, unsigned char* name, unsigned char* iv, void* cipher_ctx, void* hmac_ctx, int enc) {
  // The site is every one of its contexts' own data.
  TlsSite* site = static_cast<TlsSite*>(fn.ctx_get_data(fn.get_ssl_ctx(ssl), 0));
  if (!site) return -1;
  std::lock_guard<std::mutex> hold(site->key_lock);
  TicketKey* keys = site->keys;
  if (enc == 1) {
    int64_t now = now_seconds();
    if (!keys[0].set || now - keys[0].made >= site->settings.ticket_seconds) {
      TicketKey fresh;
      if (!new_ticket_key(&fresh)) return -1;
      keys[1] = keys[0];
      keys[0] = fresh;
    }
    if (fn.rand_bytes(iv, 16) != 1) return -1;
    memcpy(name, keys[0].name, 16);
    if (fn.encrypt_init(cipher_ctx, fn.aes_256_cbc(), nullptr, keys[0].aes, iv) != 1) return -1;
    if (fn.hmac_init(hmac_ctx, keys[0].hmac, 32, fn.sha256(), nullptr) != 1) return -1;
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    if (!keys[i].set || memcmp(name, keys[i].name, 16) != 0) continue;
    // A key two rotations old opens nothing, even before the next ticket
    // made has rotated it out.
    if (i == 1 && now_seconds() - keys[0].made >= site->settings.ticket_seconds) return 0;
    if (fn.hmac_init(hmac_ctx, keys[i].hmac, 32, fn.sha256(), nullptr) != 1) return -1;
    if (fn.decrypt_init(cipher_ctx, fn.aes_256_cbc(), nullptr, keys[i].aes, iv) != 1) return -1;
    return i == 0 ? 1 : 2;
  }
  return 0;
}

// ---- the callbacks of a handshake --------------------------------------------

// A certificate name matches a host name: exactly, or "*.domain" for one
// label more, without regard to case.
bool name_matches(const std::string& pattern, const char* host) {
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    const char* dot = strchr(host, '.');
    return dot && dot != host && strcasecmp(dot + 1, pattern.c_str() + 2) == 0;
  }
  return strcasecmp(pattern.c_str(), host) == 0;
}

// The client's server name picks the certificate: that of a name that
// covers it, else the default one (or, strict, the handshake is refused
// with "unrecognized name").
int servername_cb(void* ssl, int* alert, void* arg) {
  TlsSite* site = static_cast<TlsSite*>(arg);
  const char* host = fn.get_servername(ssl, kNameTypeHost);
  if (!host) return kTlsextOk;
  std::lock_guard<std::mutex> hold(site->lock);
  for (const auto& [name, ctx] : site->named) {
    if (!name_matches(name, host)) continue;
    fn.set_ssl_ctx(ssl, ctx);
    return kTlsextOk;
  }
  if (site->settings.sni_strict) {
    *alert = kAlertUnrecognizedName;
    return kTlsextFatal;
  }
  return kTlsextOk;
}

// HTTP/1.1 is what this server speaks: agreed when the client offers it,
// and with a client that offers only other protocols, none is agreed.
int alpn_cb(void*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
            void*) {
  static const unsigned char kHttp11[] = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && memcmp(in + i + 1, kHttp11, 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return kTlsextOk;
    }
    i += 1 + len;
  }
  return kTlsextNoAck;
}

// The stapled OCSP response, for a client that asks, with the default
// certificate.
int status_cb(void* ssl, void* arg) {
  TlsSite* site = static_cast<TlsSite*>(arg);
  std::lock_guard<std::mutex> hold(site->lock);
  if (site->ocsp.empty() || fn.get_ssl_ctx(ssl) != site->ctx) return kTlsextNoAck;
  // The library frees the copy it is given.
  void* copy = fn.crypto_malloc(site->ocsp.size(), __FILE__, __LINE__);
  if (!copy) return kTlsextNoAck;
  memcpy(copy, site->ocsp.data(), site->ocsp.size());
  fn.ssl_ctrl(ssl, kCtrlStatusResponse, static_cast<long>(site->ocsp.size()), copy);
  return kTlsextOk;
}

// An optional client certificate that fails verification does not end
// the handshake: its result is the handler's to read.
int accept_any_cb(int, void*) { return 1; }

// The key's pass phrase: the first line of its file.
int password_cb(char* buf, int size, int, void* arg) {
  const std::string* phrase = static_cast<const std::string*>(arg);
  int n = static_cast<int>(phrase->size());
  if (n >= size) return 0;
  memcpy(buf, phrase->data(), static_cast<size_t>(n));
  return n;
}

// ---- contexts ---------------------------------------------------------------

// Frees a context (null is allowed) on every path out of a failed make.
struct CtxHold {
  void* ctx = nullptr;
  ~CtxHold() {
    if (ctx) fn.ctx_free(ctx);
  }
  void* release() {
    void* c = ctx;
    ctx = nullptr;
    return c;
  }
};

// A context with one certificate: from a one-PEM file (certificate and
// chain, then its key) or from a chain file and a key file apart, with the
// site's policy. Null with the message in *error.
void* make_context(TlsSite* site, const std::string& pem, const std::string& chain, const std::string& key,
                   const std::string& password, std::string* error) {
  const TlsSettings& t = site->settings;
  CtxHold hold;
  hold.ctx = fn.ctx_new(fn.server_method());
  void* ctx = hold.ctx;
  if (!ctx) {
    *error = "SSL_CTX_new error (nil)";
    clear_errors();
    return nullptr;
  }
  if (!t.key_password_file.empty()) {
    fn.set_passwd_cb(ctx, password_cb);
    fn.set_passwd_arg(ctx, const_cast<std::string*>(&password));
  }
  if (!pem.empty()) {
    if (fn.use_certificate_file(ctx, pem.c_str(), kFiletypePem) != 1) {
      *error = "cannot open " + pem;
      clear_errors();
      return nullptr;
    }
    // The file opened and held a certificate: what is wrong is its key.
    // (Its intermediate certificates, when it has any, follow the first.)
    if (fn.use_private_key_file(ctx, pem.c_str(), kFiletypePem) != 1) {
      *error = "no private key for the certificate in " + pem;
      clear_errors();
      return nullptr;
    }
    fn.use_chain_file(ctx, pem.c_str());
    clear_errors();
  } else {
    if (fn.use_chain_file(ctx, chain.c_str()) != 1) {
      *error = "cannot read the certificate chain in " + chain + ": " + library_reason();
      return nullptr;
    }
    if (fn.use_private_key_file(ctx, key.c_str(), kFiletypePem) != 1) {
      *error = "cannot read the private key in " + key + ": " + library_reason();
      return nullptr;
    }
    if (fn.check_private_key(ctx) != 1) {
      *error = "the key in " + key + " is not that of the certificate in " + chain;
      clear_errors();
      return nullptr;
    }
  }
  // The pass phrase is needed only while the key is read.
  fn.set_passwd_cb(ctx, nullptr);
  fn.set_passwd_arg(ctx, nullptr);

  fn.ctx_ctrl(ctx, kCtrlMinProto, t.min_protocol, nullptr);
  fn.ctx_set_options(ctx, kOpServerPreference | kOpNoCompression | kOpNoRenegotiation);
  const char* ciphers = t.ciphers.empty() ? kDefaultCiphers : t.ciphers.c_str();
  if (fn.set_cipher_list(ctx, ciphers) != 1) {
    *error = std::string("no usable TLS 1.2 cipher in '") + ciphers + "'";
    clear_errors();
    return nullptr;
  }
  if (!t.groups.empty() && fn.ctx_ctrl(ctx, kCtrlGroupsList, 0, const_cast<char*>(t.groups.c_str())) != 1) {
    *error = "no usable group in '" + t.groups + "'";
    clear_errors();
    return nullptr;
  }
  if (t.verify_client != 0) {
    std::error_code ec;
    bool folder = std::filesystem::is_directory(t.client_ca, ec);
    if (fn.load_verify_locations(ctx, folder ? nullptr : t.client_ca.c_str(), folder ? t.client_ca.c_str() : nullptr) !=
        1) {
      *error = "cannot read the client CA in " + t.client_ca + ": " + library_reason();
      return nullptr;
    }
    // The CAs a client is told to choose its certificate by.
    if (!folder) {
      if (void* names = fn.load_client_ca_file(t.client_ca.c_str())) fn.set_client_ca_list(ctx, names);
      clear_errors();
    }
    if (t.verify_client == 2)
      fn.set_verify(ctx, kVerifyPeer | kVerifyFailIfNoPeer, nullptr);
    else
      fn.set_verify(ctx, kVerifyPeer, reinterpret_cast<void*>(accept_any_cb));
  }
  // Sessions are resumed only on the site that made them (and a session
  // of a verified client only where the same check holds).
  static const unsigned char kSessionContext[] = "tornel";
  fn.set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  fn.ctx_callback_ctrl(ctx, kCtrlServernameCb, reinterpret_cast<void (*)()>(servername_cb));
  fn.ctx_ctrl(ctx, kCtrlServernameArg, 0, site);
  fn.ctx_callback_ctrl(ctx, kCtrlStatusCb, reinterpret_cast<void (*)()>(status_cb));
  fn.ctx_ctrl(ctx, kCtrlStatusArg, 0, site);
  fn.ctx_set_data(ctx, 0, site);
  fn.ctx_callback_ctrl(ctx, kCtrlTicketKeyCb, reinterpret_cast<void (*)()>(ticket_key_cb));
  fn.set_alpn_select_cb(ctx, alpn_cb, site);
  // A write that would block is retried in a later pass from `local`, where
  // more bytes may have been appended meanwhile: let the library report each
  // record written, and accept the retry with the same leading bytes. Read
  // ahead: as many records as have come in one read of the socket. An idle
  // connection holds no record buffers.
  fn.ctx_ctrl(ctx, kCtrlMode, kModePartialWrite | kModeMovingBuffer | kModeReleaseBuffers, nullptr);
  fn.ctx_ctrl(ctx, kCtrlReadAhead, 1, nullptr);
  clear_errors();
  return hold.release();
}

// The contexts of the site's files as they are now: into ctx, named and
// ocsp, or false with the reason in *error (nothing is kept then).
bool make_contexts(TlsSite* site, void** ctx, std::vector<std::pair<std::string, void*>>* named, std::string* ocsp,
                   std::string* error) {
  const TlsSettings& t = site->settings;
  std::string password;
  if (!t.key_password_file.empty()) {
    if (!read_small_file(t.key_password_file, &password)) {
      *error = "cannot read the pass phrase file " + t.key_password_file;
      return false;
    }
    size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
  }
  if (!t.ocsp_response.empty() && !read_small_file(t.ocsp_response, ocsp)) {
    *error = "cannot read the OCSP response " + t.ocsp_response;
    return false;
  }
  *ctx = make_context(site, t.certificate, t.chain, t.key, password, error);
  if (!*ctx) return false;
  for (const auto& [name, pem] : t.sni) {
    void* c = make_context(site, pem, "", "", password, error);
    if (!c) {
      *error = "ssl_sni " + name + ": " + *error;
      fn.ctx_free(*ctx);
      for (auto& [n, made] : *named) fn.ctx_free(made);
      named->clear();
      *ctx = nullptr;
      return false;
    }
    named->emplace_back(name, c);
  }
  return true;
}

void free_contexts(void* ctx, std::vector<std::pair<std::string, void*>>& named) {
  if (ctx) fn.ctx_free(ctx);
  for (auto& [n, c] : named) fn.ctx_free(c);
  named.clear();
}

// ---- the connection's TLS object ----------------------------------------------

// A connection's TLS: the library's object, and the near and far ends of
// the pair that holds its records once it writes in bulk (null before).
struct TlsConnection {
  void* ssl = nullptr;
  int sock = -1;
  void* pair_far = nullptr;
  bool failed = false;  // a send of held records failed: the client has gone
};

TlsConnection* tls_of(const Connection* c) { return static_cast<TlsConnection*>(c->ssl); }

// From the first large write on, records go to a pair of the library's
// own and leave it several a call.
bool start_bulk(TlsConnection* t) {
  void* near_end = nullptr;
  void* far_end = nullptr;
  if (fn.new_bio_pair(&near_end, kBulkBuffer, &far_end, kBulkBuffer) != 1) {
    clear_errors();
    return false;
  }
  fn.set0_wbio(t->ssl, near_end);  // the socket stays the object's for reading
  t->pair_far = far_end;
  return true;
}

// Sends the held records, as many as the socket takes: false when the
// socket failed.
bool send_held(int sock, TlsConnection* t) {
  if (!t->pair_far || t->failed) return !t->failed;
  for (;;) {
    char* bytes = nullptr;
    int n = fn.bio_nread0(t->pair_far, &bytes);
    if (n <= 0) return true;
    long sent = pf::send_some(sock, bytes, static_cast<size_t>(n));
    if (sent < 0) {
      if (pf::would_block(pf::last_error())) return true;
      t->failed = true;
      return false;
    }
    fn.bio_nread(t->pair_far, &bytes, static_cast<int>(sent));
    if (sent < n) return true;
  }
}

size_t held_bytes(const TlsConnection* t) { return t->pair_far ? fn.bio_pending(t->pair_far) : 0; }

// A certificate name as text in the RFC 2253 form ("CN=dev1,O=Example").
int name_text(const void* name, char* buf, size_t size) {
  void* mem = fn.bio_new(fn.bio_s_mem());
  if (!mem) return -1;
  fn.name_print(mem, name, 0, kNameRfc2253);
  int n = size > 0 ? fn.bio_read(mem, buf, static_cast<int>(size - 1)) : -1;
  fn.bio_free(mem);
  if (n < 0) n = 0;
  if (size > 0) buf[n] = '\0';
  return n;
}

int copy_text(const char* text, char* buf, size_t size) {
  if (!text) return -1;
  if (size > 0) snprintf(buf, size, "%s", text);
  return static_cast<int>(strlen(text));
}

}  // namespace

// ---- settings -----------------------------------------------------------------

int set_tls_setting(TlsSettings* t, const char* name, const char* value, std::string* error) {
  if (!name) {
    *error = "no setting named";
    return -1;
  }
  std::string n = name;
  std::string v = value ? value : "";
  auto bad = [&](const std::string& why) {
    *error = n + ": " + why;
    return -1;
  };
  if (n == "certificate") {
    t->certificate = v;
  } else if (n == "chain") {
    t->chain = v;
  } else if (n == "key") {
    t->key = v;
  } else if (n == "key_password_file") {
    t->key_password_file = v;
  } else if (n == "sni") {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t at = 0;
    while (at < v.size()) {
      size_t end = v.find(',', at);
      if (end == std::string::npos) end = v.size();
      std::string item = v.substr(at, end - at);
      size_t eq = item.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == item.size())
        return bad("'" + item + "' is not NAME=PEM");
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      at = end + 1;
    }
    t->sni = std::move(pairs);
  } else if (n == "sni_strict") {
    if (v != "0" && v != "1") return bad("takes 0 or 1, not '" + v + "'");
    t->sni_strict = v == "1";
  } else if (n == "client_ca") {
    t->client_ca = v;
  } else if (n == "verify_client") {
    if (v == "none" || v.empty())
      t->verify_client = 0;
    else if (v == "optional")
      t->verify_client = 1;
    else if (v == "required")
      t->verify_client = 2;
    else
      return bad("takes none, optional or required, not '" + v + "'");
  } else if (n == "min_protocol") {
    if (v == "1.2" || v.empty())
      t->min_protocol = 0x0303;
    else if (v == "1.3")
      t->min_protocol = 0x0304;
    else
      return bad("takes 1.2 or 1.3, not '" + v + "'");
  } else if (n == "ciphers") {
    t->ciphers = v;
  } else if (n == "ocsp_response") {
    t->ocsp_response = v;
  } else if (n == "groups") {
    t->groups = v;
  } else if (n == "ticket_seconds") {
    char* end = nullptr;
    long s = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || s < 1 || s > 7 * 86400) return bad("takes 1 to 604800 seconds, not '" + v + "'");
    t->ticket_seconds = static_cast<int>(s);
  } else {
    *error = "no TLS setting " + n;
    return -1;
  }
  return 0;
}

bool tls_settings_from_options(const Server& s, TlsSettings* out, std::string* error) {
  TlsSettings& t = *out;
  bool good = true;
  auto take = [&](int option, const char* name) {
    const char* v = opt_text(s, option);
    if (good && v && set_tls_setting(&t, name, v, error) != 0) {
      *error = std::string("ssl_") + *error;
      good = false;
    }
  };
  take(kSslCertificate, "certificate");
  take(kSslChain, "chain");
  take(kSslKey, "key");
  take(kSslKeyPasswordFile, "key_password_file");
  take(kSslSni, "sni");
  take(kSslClientCa, "client_ca");
  take(kSslVerifyClient, "verify_client");
  take(kSslMinProtocol, "min_protocol");
  take(kSslCiphers, "ciphers");
  take(kSslOcspResponse, "ocsp_response");
  take(kSslGroups, "groups");
  t.sni_strict = opt_int(s, kSslSniStrict) != 0;
  return good;
}

// The settings that make no sense together, said before any file is read.
static bool check_settings(const TlsSettings& t, std::string* error) {
  if (!t.certificate.empty() && !t.chain.empty()) {
    *error = "a one-PEM certificate and a chain file: give one of them";
    return false;
  }
  if (!t.chain.empty() && t.key.empty()) {
    *error = "the chain file " + t.chain + " has no key file beside it";
    return false;
  }
  if (t.chain.empty() && !t.key.empty()) {
    *error = "the key file " + t.key + " has no chain file beside it";
    return false;
  }
  if (t.verify_client != 0 && t.client_ca.empty()) {
    *error = "client certificates are asked for without a CA file to check them against";
    return false;
  }
  return true;
}

void* tls_site_new(Server* s, const TlsSettings& settings, char* error, size_t size) {
  std::string why;
  if (!check_settings(settings, &why)) {
    copy_error(why, error, size);
    return nullptr;
  }
  std::unique_ptr<TlsSite> site;
  try {
    site = std::make_unique<TlsSite>();
    site->server = s;
    site->settings = settings;
  } catch (const std::bad_alloc&) {
    copy_error("no memory", error, size);
    return nullptr;
  }
  if (!make_contexts(site.get(), &site->ctx, &site->named, &site->ocsp, &why)) {
    copy_error(why, error, size);
    return nullptr;
  }
  if (s) s->tls_variable = tls_variable;
  return site.release();
}

void tls_site_free(void* p) {
  std::unique_ptr<TlsSite> site(static_cast<TlsSite*>(p));
  if (site) free_contexts(site->ctx, site->named);
}

int tls_site_reload(void* p, char* error, size_t size) {
  TlsSite* site = static_cast<TlsSite*>(p);
  void* ctx = nullptr;
  std::vector<std::pair<std::string, void*>> named;
  std::string ocsp, why;
  if (!make_contexts(site, &ctx, &named, &ocsp, &why)) {
    copy_error(why, error, size);
    return -1;
  }
  {
    // Connections already made hold their own references to the old
    // contexts: they finish on the certificates they began with.
    std::lock_guard<std::mutex> hold(site->lock);
    std::swap(site->ctx, ctx);
    std::swap(site->named, named);
    std::swap(site->ocsp, ocsp);
  }
  free_contexts(ctx, named);
  return 0;
}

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

void ssl_init(Server& s, const char* certificate_file) { ssl_init_with_library(s, kTlsLibraryFile, certificate_file); }

void ssl_init_with_library(Server& s, const char* library_file, const char* certificate_file) {
  char error[1200];
  if (!load_tls_library(library_file, error, sizeof error)) logmsg(s, kFatalLevel, "%s", error);
  TlsSettings settings;
  std::string why;
  if (!tls_settings_from_options(s, &settings, &why)) logmsg(s, kFatalLevel, "%s", why.c_str());
  if (certificate_file && settings.chain.empty()) settings.certificate = certificate_file;
  void* site = tls_site_new(&s, settings, error, sizeof error);
  if (!site) logmsg(s, kFatalLevel, "%s", error);
  s.tls.set(site, tls_site_free);
}

bool tls_enabled(const Server& s) { return s.tls.get() != nullptr; }

int reload_server_tls(Server& s, std::string* error) {
  std::vector<void*> sites;
  if (s.tls.get()) sites.push_back(s.tls.get());
  for (const auto& l : s.listeners)
    if (l->tls.get()) sites.push_back(l->tls.get());
  int result = 0;
  for (void* site : sites) {
    char why[1200];
    if (tls_site_reload(site, why, sizeof why) == 0) {
      logmsg(s, kWarningLevel, "tls reload: the certificates are read again");
      continue;
    }
    logmsg(s, kWarningLevel, "tls reload: %s; the certificates in use stay", why);
    if (!error->empty()) *error += "; ";
    *error += why;
    result = -1;
  }
  return result;
}

void* tls_new(Connection* c, void* p) {
  TlsSite* site = static_cast<TlsSite*>(p);
  int sock = c->sock;
  clear_errors();
  void* ssl;
  {
    // The context a reload may replace this very moment: the object takes
    // its own reference before the lock goes.
    std::lock_guard<std::mutex> hold(site->lock);
    ssl = fn.ssl_new(site->ctx);
  }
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
  TlsConnection* t = nullptr;
  try {
    t = std::make_unique<TlsConnection>().release();
  } catch (const std::bad_alloc&) {
    logmsg(c, kWarningLevel, "newconnection: %s", strerror(ENOMEM));
    fn.free(ssl);
    return nullptr;
  }
  t->ssl = ssl;
  t->sock = sock;
  return t;
}

void tls_free(void* p) {
  std::unique_ptr<TlsConnection> t(static_cast<TlsConnection*>(p));
  if (!t) return;
  fn.free(t->ssl);  // with the pair's near end
  if (t->pair_far) fn.bio_free(t->pair_far);
}

void tls_close_notify(void* p) {
  // One attempt: a connection being released does not wait for a socket
  // that cannot take the alert, nor for the client's answer to it. The
  // library refuses (harmlessly) after a failed handshake. Records still
  // held go with the alert as far as the socket takes them: a connection
  // is released with some left only when its client has gone or its life
  // has ended.
  TlsConnection* t = static_cast<TlsConnection*>(p);
  clear_errors();
  fn.shutdown(t->ssl);
  clear_errors();
  send_held(t->sock, t);
}

void handshake(Connection* c) {
  void* ssl = tls_of(c)->ssl;
  clear_errors();
  int r = fn.accept(ssl);
  if (r != 0) {
    // Negative: not complete yet; SSL_read and SSL_write carry it on.
    logmsg(c, kWarningLevel, "handshake: SSL accepted");
    c->flags |= kTlsAccepted;
  } else {
    int e = fn.get_error(ssl, 0);
    if (!would_block_code(e)) c->flags |= kFinished;
    logmsg(c, kWarningLevel, "handshake: SSL_accept error %d", e);
  }
  clear_errors();
}

int tls_read(Connection* c, char* buf, int len, bool* would_block) {
  TlsConnection* t = tls_of(c);
  void* ssl = t->ssl;
  *would_block = false;
  clear_errors();
  int n = fn.read(ssl, buf, len);
  // What the library wrote meanwhile (handshake messages, tickets) may be
  // held.
  if (t->pair_far) send_held(c->sock, t);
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
  TlsConnection* t = tls_of(c);
  void* ssl = t->ssl;
  *would_block = false;
  if (!t->pair_far && len >= kBulkWrite) start_bulk(t);
  // Held records go first: what is written now follows them.
  if (t->pair_far && !send_held(c->sock, t)) return -1;
  clear_errors();
  int n = fn.write(ssl, buf, len);
  if (t->pair_far && n > 0) {
    // The library gives back each record as it is made (partial writes):
    // records are made while the pair has room, then sent together.
    while (n < len) {
      int more = fn.write(ssl, buf + n, len - n);
      if (more <= 0) {
        clear_errors();
        break;
      }
      n += more;
    }
  }
  if (t->pair_far && !send_held(c->sock, t)) return -1;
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

bool tls_unsent(const Connection* c) { return held_bytes(tls_of(c)) > 0; }

bool tls_flush(Connection* c) {
  if (send_held(c->sock, tls_of(c))) return true;
  c->flags |= kFinished;
  return false;
}

bool tls_holds_bytes(const Connection* c) {
  return c->remote.nread < kIoBufferSize - 1 && fn.has_pending(tls_of(c)->ssl) > 0;
}

int tls_variable(const Connection* c, const char* name, char* buf, size_t size) {
  if (!c->ssl || !name) return -1;
  void* ssl = tls_of(c)->ssl;
  if (strcmp(name, "SSL_PROTOCOL") == 0) return copy_text(fn.get_version(ssl), buf, size);
  if (strcmp(name, "SSL_CIPHER") == 0) {
    const void* cipher = fn.get_current_cipher(ssl);
    return cipher ? copy_text(fn.cipher_name(cipher), buf, size) : -1;
  }
  if (strcmp(name, "SSL_TLS_SNI") == 0) return copy_text(fn.get_servername(ssl, kNameTypeHost), buf, size);
  if (strcmp(name, "SSL_ALPN") == 0) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    fn.get0_alpn_selected(ssl, &p, &len);
    if (!p || len == 0) return -1;
    return copy_text(std::string(reinterpret_cast<const char*>(p), len).c_str(), buf, size);
  }
  bool verify = strcmp(name, "SSL_CLIENT_VERIFY") == 0;
  bool subject = strcmp(name, "SSL_CLIENT_S_DN") == 0;
  bool issuer = strcmp(name, "SSL_CLIENT_I_DN") == 0;
  bool print = strcmp(name, "SSL_CLIENT_FINGERPRINT") == 0;
  if (!verify && !subject && !issuer && !print) return -1;
  std::unique_ptr<void, void (*)(void*)> cert(fn.get_peer_certificate(ssl), fn.cert_free);
  clear_errors();
  if (verify) {
    if (!cert) return copy_text("NONE", buf, size);
    long result = fn.get_verify_result(ssl);
    if (result == 0) return copy_text("SUCCESS", buf, size);
    return copy_text((std::string("FAILED:") + fn.verify_text(result)).c_str(), buf, size);
  }
  if (!cert) return -1;
  if (subject) return name_text(fn.cert_subject(cert.get()), buf, size);
  if (issuer) return name_text(fn.cert_issuer(cert.get()), buf, size);
  unsigned char digest[32];
  unsigned dlen = 0;
  if (fn.cert_digest(cert.get(), fn.sha256(), digest, &dlen) != 1) {
    clear_errors();
    return -1;
  }
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < dlen; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return copy_text(hex.c_str(), buf, size);
}

}  // namespace tornel
