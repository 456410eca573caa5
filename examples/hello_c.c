/* The same hello-world handler, embedded from C. */
#include <stdio.h>
#include <stdlib.h>

#include "tornel/tornel.h"

/* Greets the name variable, or world when the lookup gives NULL; in C the struct tag must be
   written out, and out_len is cast to the size_t that snprintf takes. */
static int hello(struct UrlHandlerArg* arg) {
  const char* name = tornel_get_var(arg->connection, "name");
  return snprintf(arg->out_buf, (size_t)arg->out_len,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nHello from C, %s!\n",
                  name ? name : "world");
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_init(NULL);
  tornel_register_url("/hello", hello, NULL);
  int listener = tornel_open_port(port);
  for (;;) tornel_poll(listener, 200);
}
