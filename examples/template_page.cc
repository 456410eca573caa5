// A page rendered from a template file: page.html from the working folder,
// with [NAME] and [COUNT] replaced.
//   template_page [port]   then open http://127.0.0.1:8080/page?name=you
#include <cstdio>
#include <cstdlib>

#include "tornel/tornel.h"

static int page(UrlHandlerArg* arg) {
  static int count = 0;  // one thread: no lock needed
  char number[16];
  snprintf(number, sizeof number, "%d", ++count);
  const char* name = tornel_get_var(arg->connection, "name");
  // Values are inserted as they are: keep them to what the page can show
  // safely (here: a name of letters only).
  for (const char* p = name; p && *p; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) name = nullptr;
  return tornel_template(arg->connection, "Content-Type: text/html; charset=utf-8\r\n", "page.html",
                         "[NAME]", name ? name : "stranger", "[COUNT]", number,
                         static_cast<const char*>(nullptr));
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 8080;
  tornel_init(nullptr);
  tornel_register_url("/page", page, nullptr);
  int listener = tornel_open_port(port);
  for (;;) tornel_poll(listener, 200);
}
