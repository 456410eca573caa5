// Two servers in one process, each on a thread of its own: plain HTTP on
// one port and HTTPS on another, each with a slow handler on its pool.
//   two_servers HTTP_PORT HTTPS_PORT PEM
// /hello answers "hello\n" at once; /slow answers "slow\n" after a second,
// on a pool thread, while the server answers everyone else. SIGINT or
// SIGTERM stops both; the program then exits with 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tornel/tornel.h"

static tornel_server* servers[2];
static volatile sig_atomic_t stopping = 0;

static void on_signal(int) {
  stopping = 1;
  for (tornel_server* s : servers)
    if (s) tornel_server_stop(s);  // safe in a signal handler
}

static int hello(UrlHandlerArg* arg) { return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", "hello\n", 6); }

static int slow(UrlHandlerArg* arg) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the loop serves others meanwhile
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", "slow\n", 5);
}

// A server on 127.0.0.1:port, TLS when pem is given; null after a message.
static tornel_server* make_server(int port, const char* pem) {
  tornel_server* s = tornel_server_new();
  if (!s) return nullptr;
  if (tornel_server_setopt(s, "serve_files", "0") != 0 || tornel_server_setopt(s, "keep_alive", "1") != 0 ||
      tornel_server_route(s, "GET", "/hello", hello, nullptr, 0) != 0 ||
      tornel_server_route(s, "GET", "/slow", slow, nullptr, TORNEL_ON_POOL) != 0 ||
      tornel_server_listen(s, "127.0.0.1", port, pem) < 0) {
    fprintf(stderr, "two_servers: %s\n", tornel_server_error(s));
    tornel_server_free(s);
    return nullptr;
  }
  return s;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: two_servers HTTP_PORT HTTPS_PORT PEM\n");
    return 2;
  }
  // The handlers first: a stop asked once the ports listen must not end the
  // program by the signal's default action.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  tornel_server* plain = make_server(atoi(argv[1]), nullptr);
  tornel_server* tls = plain ? make_server(atoi(argv[2]), argv[3]) : nullptr;
  if (!tls) {
    tornel_server_free(plain);
    return 1;
  }
  servers[0] = plain;
  servers[1] = tls;
  if (stopping) on_signal(0);  // a signal that came before the handler could see both
  int results[2] = {0, 0};
  std::thread https([&] { results[1] = tornel_server_run(servers[1]); });
  results[0] = tornel_server_run(servers[0]);
  https.join();
  for (int i = 0; i < 2; ++i) {
    tornel_server* s = servers[i];
    servers[i] = nullptr;  // a late signal finds nothing to stop
    if (results[i] != 0) fprintf(stderr, "two_servers: %s\n", tornel_server_error(s));
    tornel_server_free(s);
  }
  return results[0] == 0 && results[1] == 0 ? 0 : 1;
}
