// The smallest embedding: one handler answers /hello.
//   hello [port]      then open http://127.0.0.1:8080/hello?name=you
#include <cstdio>
#include <cstdlib>

#include "tornel/tornel.h"

// Greets the caller of /hello in plain text: the handler writes status line, headers and body into
// out_buf and returns their length, while main registers it before opening the port and polls
// without end.
static int hello(UrlHandlerArg* arg) {
  const char* name = tornel_get_var(arg->connection, "name");
  return snprintf(arg->out_buf, arg->out_len,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nHello, %s!\n",
                  name ? name : "world");
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_init(nullptr);
  tornel_register_url("/hello", hello, nullptr);
  int listener = tornel_open_port(port);
  for (;;) tornel_poll(listener, 200);
}
