// A small embedding program for the authentication tests: the server with
// two registered pages and protect entries, on the port given.
//
//   auth_server PORT [-o NAME VALUE]... [-protect PREFIX FILE]...
//
// "/private/page" and "/open/page" answer 200 with a short text naming the
// page; "/sized/page" answers with a Content-Length, and "/sized/echo" with
// the variable `a` (from the query or a POST body) and a Content-Length;
// everything else goes to the document root (the working directory
// unless -o document_root is given). Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int page(UrlHandlerArg* arg) {
  const char* name = static_cast<const char*>(arg->user_data);
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npage %s\n", name);
}

// A response whose end the client can tell by its length.
int sized(UrlHandlerArg* arg) {
  const char* a = tornel_get_var(arg->connection, "a");
  char body[256];
  int n = snprintf(body, sizeof body, "sized %s\n", a ? a : "page");
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s", n, body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: auth_server PORT [-o NAME VALUE]... [-protect PREFIX FILE]...\n");
    return 2;
  }
  for (int i = 2; i < argc; i += 3) {
    if (i + 2 >= argc) {
      fprintf(stderr, "auth_server: '%s' needs two values\n", argv[i]);
      return 2;
    }
    if (strcmp(argv[i], "-o") == 0) {
      tornel_setopt(argv[i + 1], argv[i + 2]);
    } else if (strcmp(argv[i], "-protect") == 0) {
      tornel_protect(argv[i + 1], argv[i + 2]);
    } else {
      fprintf(stderr, "auth_server: unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }
  tornel_register_url("/private/page", page, const_cast<char*>("private"));
  tornel_register_url("/open/page", page, const_cast<char*>("open"));
  tornel_register_url("/sized/page", sized, nullptr);
  tornel_register_url("/sized/echo", sized, nullptr);
  tornel_init(nullptr);

  tornel::platform::on_stop_signals(on_signal);
  tornel::platform::ignore_broken_pipe();

  int listener = tornel_open_port(atoi(argv[1]));
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  return 0;
}
