/* tornel_listen from C against an installed copy: a port that is taken
 * gives -1 with errno EADDRINUSE, and the program goes on to serve on the
 * socket it has.   listen_c PORT */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tornel/tornel.h"

static int page(struct UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, (size_t)arg->out_len, "HTTP/1.1 200 OK\r\n\r\nstill serving\n");
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  int first, second;
  tornel_init(NULL);
  tornel_register_url("/", page, NULL);
  first = tornel_listen("127.0.0.1", port);
  if (first < 0) {
    perror("listen_c: tornel_listen");
    return 1;
  }
  errno = 0;
  second = tornel_listen(NULL, port);
  fprintf(stderr, "second: %d %s\n", second, errno == EADDRINUSE ? "EADDRINUSE" : strerror(errno));
  for (;;) tornel_poll(first, 200);
}
