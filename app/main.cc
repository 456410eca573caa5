// kalmtr: the calorie calculator. Prints its console lines, opens the
// browser at its own address and serves the three pages until interrupted.
#include <cstdio>
#include <cstdlib>

#include "app/pages.h"
#include "tornel/platform/platform.h"  // the browser launch
#include "tornel/tornel.h"

int main(int argc, char** argv) {
  int port = 9000;
  if (argc >= 2 && atoi(argv[1]) > 0) port = atoi(argv[1]);

  // The console lines must reach a file or pipe at once, not at exit.
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("Vindaro Kalmeter - calorie calculator, by the Vindaro Kalmeter authors\r\n");
  printf("* Read readme_rus.txt before later using.\r\n\r\n");
  printf("Started on %d TCP port\r\n", port);
  printf("To start on any port use: kalmtr [port]\r\n");
  printf("To exit press [ctrl]+[c]\r\n");

  char url[40];
  snprintf(url, sizeof url, "http://127.0.0.1:%i", port);
  tornel::platform::launch_browser(url);

  static int zero = 0;
  tornel_init(nullptr);
  tornel_register_url("/", index_page, &zero);
  tornel_register_url("/products", products_page, &zero);
  tornel_register_url("/quantity", quantity_page, &zero);
  int listener = tornel_open_port(port);
  for (;;) tornel_poll(listener, 200);
}
