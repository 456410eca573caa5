// Two servers in one process, each on a thread of its own, with a document
// root and options of its own: plain HTTP with listings and kept
// connections, and HTTPS without either and with another index file.
//   two_roots_server PLAIN_ROOT PLAIN_PORT TLS_ROOT TLS_PORT PEM
// Each must answer as the tornel command does serving its folder with the
// same options. SIGTERM stops both; the program then exits with 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tornel/tornel.h"

namespace {

// A stop signal may come as soon as the ports listen, before the servers
// are here: it is remembered, and they stop as they come.
tornel_server* volatile servers[2];
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
  for (tornel_server* s : servers)
    if (s) tornel_server_stop(s);  // safe in a signal handler
}

struct Setting {
  const char* name;
  const char* value;
};

// A server on 127.0.0.1:port with these options; null after a message.
tornel_server* make_server(const char* root, int port, const char* pem, const Setting* settings, int count) {
  tornel_server* s = tornel_server_new();
  if (!s) return nullptr;
  bool good = tornel_server_setopt(s, "document_root", root) == 0;
  for (int i = 0; good && i < count; ++i) good = tornel_server_setopt(s, settings[i].name, settings[i].value) == 0;
  if (!good || tornel_server_listen(s, "127.0.0.1", port, pem) < 0) {
    fprintf(stderr, "two_roots_server: %s\n", tornel_server_error(s));
    tornel_server_free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: two_roots_server PLAIN_ROOT PLAIN_PORT TLS_ROOT TLS_PORT PEM\n");
    return 2;
  }
  const Setting plain[] = {{"list_directories", "1"}, {"keep_alive", "1"}};
  const Setting tls[] = {{"list_directories", "0"}, {"keep_alive", "0"}, {"index_files", "start.html"}};
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  tornel_server* made[2];
  made[0] = make_server(argv[1], atoi(argv[2]), nullptr, plain, 2);
  made[1] = made[0] ? make_server(argv[3], atoi(argv[4]), argv[5], tls, 3) : nullptr;
  if (!made[1]) {
    tornel_server_free(made[0]);
    return 1;
  }
  servers[0] = made[0];
  servers[1] = made[1];
  if (stop_requested)
    for (tornel_server* s : made) tornel_server_stop(s);
  int results[2] = {0, 0};
  std::thread second([&] { results[1] = tornel_server_run(made[1]); });
  results[0] = tornel_server_run(made[0]);
  second.join();
  for (int i = 0; i < 2; ++i) {
    if (results[i] != 0) fprintf(stderr, "two_roots_server: %s\n", tornel_server_error(made[i]));
    servers[i] = nullptr;
    tornel_server_free(made[i]);
  }
  return results[0] == 0 && results[1] == 0 ? 0 : 1;
}
