// An embedding program for the tests of handler results and streamed
// responses: the server with a few registered pages, on the port given.
//
//   embed_server PORT [-o NAME VALUE]...
//
// "/fill" answers with a response that fills the whole buffer ('L' after
// the head); "/fail" writes nothing and returns -1, as a failed snprintf
// does. Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int fill_page(UrlHandlerArg* arg) {
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  memset(arg->out_buf + head, 'L', static_cast<size_t>(arg->out_len - head));
  return arg->out_len;
}

int fail_page(UrlHandlerArg*) { return -1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: embed_server PORT [-o NAME VALUE]...\n");
    return 2;
  }
  for (int i = 2; i < argc; i += 3) {
    if (strcmp(argv[i], "-o") != 0 || i + 2 >= argc) {
      fprintf(stderr, "embed_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
    tornel_setopt(argv[i + 1], argv[i + 2]);
  }
  tornel_register_url("/fill", fill_page, nullptr);
  tornel_register_url("/fail", fail_page, nullptr);
  tornel_init(nullptr);

  tornel::platform::on_stop_signals(on_signal);
  tornel::platform::ignore_broken_pipe();

  int listener = tornel_open_port(atoi(argv[1]));
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  tornel::platform::close_fd(listener);
  return 0;
}
