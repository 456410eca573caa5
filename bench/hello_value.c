/* /hello on a server value through the C calls, for bench/cpp_face.sh: the
 * same server as examples/compare.cc builds (tornel_server_run, keep_alive,
 * serve_files 0, its routes and alias), without the C++ face, so that the
 * face's own cost per request shows apart from that of the server values'
 * run.
 *   hello_value PORT FOLDER */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tornel/tornel.h"

static struct tornel_server* server;

static void on_signal(int sig) {
  (void)sig;
  tornel_server_stop(server);
}

static int hello(struct UrlHandlerArg* arg) {
  static const char text[] = "Hello, world!\n";
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text, sizeof text - 1);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  server = tornel_server_new();
  tornel_server_setopt(server, "keep_alive", "1");
  tornel_server_setopt(server, "serve_files", "0");
  tornel_server_setopt(server, "max_request_body", "1048576");
  /* compare's routes, so that the router's work is the same. */
  tornel_server_route(server, "GET", "/hello", hello, NULL, 0);
  tornel_server_route(server, "GET", "/sum", hello, NULL, 0);
  tornel_server_route(server, "POST", "/echo", hello, NULL, 0);
  tornel_server_route(server, "GET", "/stream", hello, NULL, 0);
  tornel_server_alias(server, "/static/", argv[2]);
  if (tornel_server_listen(server, "127.0.0.1", atoi(argv[1]), NULL) < 0) {
    fprintf(stderr, "hello_value: %s\n", tornel_server_error(server));
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  int ran = tornel_server_run(server);
  tornel_server_free(server);
  return ran == 0 ? 0 : 1;
}
