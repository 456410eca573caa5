// The smallest embedding: one handler answers /hello.
//   hello [port]      then open http://127.0.0.1:8080/hello?name=you
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "tornel/tornel.h"

static volatile std::sig_atomic_t stop = 0;

static void on_signal(int) {
  stop = 1;
  tornel_wake();  // the one call a signal handler may make: the waiting poll returns
}

static int hello(UrlHandlerArg* arg) {
  const char* name = tornel_get_var(arg->connection, "name");
  char text[200];
  int n = snprintf(text, sizeof text, "Hello, %.100s!\n", name ? name : "world");
  // The status line, the Content-Length and the connection line are the server's.
  return tornel_respond(arg, 200, "Content-Type: text/plain; charset=utf-8\r\n", text, static_cast<size_t>(n));
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_setopt("serve_files", "0");  // only what is registered: not the working folder's files
  tornel_setopt("keep_alive", "1");   // a client may send many requests on one connection
  tornel_init(nullptr);
  tornel_register_route("GET", "/hello", hello, nullptr);
  int listener = tornel_listen("127.0.0.1", port);
  if (listener < 0) {
    fprintf(stderr, "hello: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!stop) tornel_poll(listener, 0xffffffff);  // no timeout: requests and the wake end each wait
  tornel_fini();
  close(listener);
  return 0;
}
