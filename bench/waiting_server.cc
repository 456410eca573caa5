// The server of bench/waiting_streams.sh: /hello answers at once, /waiting
// streams a body that never has anything (its fill returns 0 each time it
// is asked). Its loop polls with a 200 ms timeout, as the calculator's
// does. Usage: waiting_server PORT; SIGTERM or SIGINT stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
  stop_requested = 1;
  tornel_wake();
}

int hello_page(UrlHandlerArg* arg) { return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", "hello\n", 6); }

int never_fill(void*, char*, int) { return 0; }

int waiting_page(UrlHandlerArg* arg) {
  if (tornel_stream(arg, never_fill, nullptr, nullptr) != 0) return -1;
  return std::snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: waiting_server PORT\n");
    return 2;
  }
  tornel_setopt("keep_alive", "1");
  tornel_register_url("/hello", hello_page, nullptr);
  tornel_register_url("/waiting", waiting_page, nullptr);
  tornel_init(nullptr);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  int listener = tornel_listen("127.0.0.1", std::atoi(argv[1]));
  if (listener < 0) return 1;
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  return 0;
}
