// A device's local API over mutual TLS: only clients with a certificate
// from the device's own CA are served, and each request knows which client
// it is.
//   tls_device PORT CHAIN KEY CLIENT_CA [KEY_PASSWORD_FILE]
// GET /whoami answers with the client certificate's subject, fingerprint
// and check, and the protocol and ALPN agreed. SIGHUP reads the
// certificate files again (a renewed certificate is served to the next
// clients; files that fail leave the old one in use, with the reason in
// tls_device.log, its log in the working folder). SIGINT or SIGTERM stops
// it; the program then exits with 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tornel/tornel.h"

static tornel_server* server;
static volatile sig_atomic_t stopping = 0;

static void on_stop(int) {
  stopping = 1;
  if (server) tornel_server_stop(server);  // safe in a signal handler
}

#ifdef SIGHUP  // Windows has none: a program there asks the reload its own way
static void on_reload(int) {
  if (server) tornel_server_tls_reload_soon(server);  // safe in a signal handler
}
#endif

static std::string fact(Connection* c, const char* name) {
  char buf[512];
  return tornel_tls_variable(c, name, buf, sizeof buf) >= 0 ? buf : "-";
}

static int whoami(UrlHandlerArg* arg) {
  std::string body;
  for (const char* name : {"SSL_CLIENT_VERIFY", "SSL_CLIENT_S_DN", "SSL_CLIENT_FINGERPRINT", "SSL_PROTOCOL", "SSL_ALPN"})
    body += std::string(name) + "=" + fact(arg->connection, name) + "\n";
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", body.data(), body.size());
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: tls_device PORT CHAIN KEY CLIENT_CA [KEY_PASSWORD_FILE]\n");
    return 2;
  }
  signal(SIGINT, on_stop);
  signal(SIGTERM, on_stop);
#ifdef SIGHUP
  signal(SIGHUP, on_reload);
#endif
  tornel_tls* tls = tornel_tls_new();
  if (!tls) return 1;
  bool set = tornel_tls_set(tls, "chain", argv[2]) == 0 && tornel_tls_set(tls, "key", argv[3]) == 0 &&
             tornel_tls_set(tls, "client_ca", argv[4]) == 0 && tornel_tls_set(tls, "verify_client", "required") == 0 &&
             (argc == 5 || tornel_tls_set(tls, "key_password_file", argv[5]) == 0);
  if (!set) {
    fprintf(stderr, "tls_device: %s\n", tornel_tls_error(tls));
    tornel_tls_free(tls);
    return 1;
  }
  tornel_server* s = tornel_server_new();
  if (!s) return 1;
  // The settings are copied by the listen: the record may go at once.
  int listened = tornel_server_setopt(s, "serve_files", "0") == 0 && tornel_server_setopt(s, "keep_alive", "1") == 0 &&
                         tornel_server_setopt(s, "error_log", "tls_device.log") == 0 &&
                         tornel_server_route(s, "GET", "/whoami", whoami, nullptr, 0) == 0
                     ? tornel_server_listen_tls(s, "127.0.0.1", atoi(argv[1]), tls)
                     : -1;
  tornel_tls_free(tls);
  if (listened < 0) {
    fprintf(stderr, "tls_device: %s\n", tornel_server_error(s));
    tornel_server_free(s);
    return 1;
  }
  server = s;
  if (stopping) on_stop(0);  // a signal that came before the handler could see the server
  int result = tornel_server_run(s);
  server = nullptr;  // a late signal finds nothing to stop
  if (result != 0) fprintf(stderr, "tls_device: %s\n", tornel_server_error(s));
  tornel_server_free(s);
  return result == 0 ? 0 : 1;
}
