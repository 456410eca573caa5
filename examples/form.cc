// Query variables and a POSTed form read the same way.
//   form [port]   GET /add?a=2&b=3, or POST a=2&b=3 to /add
#include <cstdio>
#include <cstdlib>

#include "tornel/tornel.h"

// Shows an addition form at / and answers its sum at /add as plain text. Each handler writes a
// whole response, status line and headers included, into out_buf and returns its length; main
// registers both before opening the port, then polls without end.
static const char kForm[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<!DOCTYPE html><title>Add</title>"
    "<form method=post action=/add><input name=a> + <input name=b> <button>=</button></form>";

static int form_page(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, arg->out_len, "%s", kForm);
}

static int add(UrlHandlerArg* arg) {
  const char* a = tornel_get_var(arg->connection, "a");
  const char* b = tornel_get_var(arg->connection, "b");
  // A null from either lookup gives 400, but text without leading digits passes and counts as 0:
  // a=x&b=3 answers 3.
  if (!a || !b)
    return snprintf(arg->out_buf, arg->out_len,
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nneed a and b\n");
  long sum = strtol(a, nullptr, 10) + strtol(b, nullptr, 10);
  return snprintf(arg->out_buf, arg->out_len,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n%ld\n", sum);
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_init(nullptr);
  tornel_register_url("/", form_page, nullptr);
  tornel_register_url("/add", add, nullptr);
  int listener = tornel_open_port(port);
  for (;;) tornel_poll(listener, 200);
}
