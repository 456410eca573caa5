// kalmtr: the calorie calculator. Prints its console lines, opens the
// browser at its own address and serves the three pages until Ctrl-C or
// SIGTERM, then closes its connections, releases the server and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/pages.h"
#include "tornel/platform/platform.h"  // the browser launch
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  // Before the console lines: once they tell the user to press Ctrl-C, the
  // key must end the program cleanly. The signal only marks the stop: the
  // pass under way finishes, and the wait of the next one is at most 200 ms
  // (a stop asked before the loop skips it). SIGPIPE is ignored as in the
  // tornel command, so that a client or a script that went away gives an
  // error to handle instead of ending the program.
  tornel::platform::on_stop_signals(on_signal);
  tornel::platform::ignore_broken_pipe();
  // The console lines end in "\r\n" of their own, on every system.
  tornel::platform::standard_streams_as_bytes();

  // A number that is not a port above 0 leaves the usual one; one beyond
  // the last port is refused, rather than shown and then listened on under
  // some other number.
  int port = 9000;
  if (argc >= 2) {
    long n = strtol(argv[1], nullptr, 10);
    if (n > 65535) {
      fprintf(stderr, "kalmtr: port %s is outside 1 to 65535\n", argv[1]);
      return 1;
    }
    if (n > 0) port = static_cast<int>(n);
  }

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
  // A program for this computer's browser: nobody on the network may reach
  // it. The loopback address the browser is sent to is the only one it
  // listens on (one listening socket cannot hold both 127.0.0.1 and ::1).
  tornel_setopt("listen_address", "127.0.0.1");
  // A web page whose host name an attacker points at 127.0.0.1 (DNS
  // rebinding) reaches this socket too, and its requests name the
  // attacker's host: only those addressed to the loopback name and this
  // port (what the browser is sent to) are answered.
  char port_text[12];
  snprintf(port_text, sizeof port_text, "%d", port);
  tornel_setopt("loopback_host", port_text);
  tornel_init(nullptr);
  tornel_register_url("/", index_page, &zero);
  tornel_register_url("/products", products_page, &zero);
  tornel_register_url("/quantity", quantity_page, &zero);

  int listener = tornel_open_port(port);
  while (!stop_requested) tornel_poll(listener, 200);

  tornel_fini();  // closes the connections still open
  tornel::platform::close_fd(listener);
  return 0;
}
