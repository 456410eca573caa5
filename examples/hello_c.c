/* The same hello-world handler, embedded from C. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tornel/tornel.h"

/* Links the signal handler to the loop in main, so SIGINT or SIGTERM ends in tornel_fini; volatile
   makes each pass read it afresh. */
static volatile sig_atomic_t stop = 0;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
  /* After the store, so the woken loop finds stop set; its poll has no timeout to fall back on. */
  tornel_wake();
}

static int hello(struct UrlHandlerArg* arg) {
  const char* name = tornel_get_var(arg->connection, "name");
  char text[200];
  /* At most 14 + 100 + 2 = 116 bytes, so nothing is cut and n is the text's true length. */
  int n = snprintf(text, sizeof text, "Hello from C, %.100s!\n", name ? name : "world");
  return tornel_respond(arg, 200, "Content-Type: text/plain; charset=utf-8\r\n", text, (size_t)n);
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_setopt("serve_files", "0");
  tornel_setopt("keep_alive", "1");
  tornel_init(NULL);
  tornel_register_route("GET", "/hello", hello, NULL);
  int listener = tornel_listen("127.0.0.1", port);
  if (listener < 0) {
    fprintf(stderr, "hello_c: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!stop) tornel_poll(listener, 0xffffffffu);
  tornel_fini();
  return 0;
}
