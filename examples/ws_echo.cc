// WebSocket beside the page that uses it.
//   ws_echo PORT [NAME=VALUE ...]     then open http://127.0.0.1:PORT/
// /echo echoes every message as it came (text as text, binary as binary);
// /ticks sends, every second, the seconds since the socket opened: a worker
// thread hands a call to the loop with tornel_run_on_loop, and the call
// sends to every open /ticks socket (tornel_ws_each); a "stop" message on
// /ticks has the server close it. / is a page that shows both. Each end of
// a socket is printed with its close code. Sockets opened from a page of
// another site (an Origin whose host is not this server's) are refused, and
// so is every request whose Host is not 127.0.0.1, localhost or [::1] at
// this port (421): a page whose name an attacker points at 127.0.0.1 (DNS
// rebinding) has an Origin and a Host of its own, which agree.
// NAME=VALUE pairs are options (tornel_setopt), such as
// ssl_certificate=server.pem for wss or ws_ping_interval=30. Ctrl-C or
// SIGTERM stops it cleanly: open sockets get a close with 1001.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "tornel/tornel.h"
#include "ws_echo_page.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) {
  stop_requested = true;
  tornel_wake();
}


int page(UrlHandlerArg* arg) {
  return tornel_respond(arg, 200, "Content-Type: text/html; charset=utf-8\r\n", kPage, sizeof kPage - 1);
}

void report_close(const char* path, int code) {
  printf("ws_echo: %s closed %d\n", path, code);
  fflush(stdout);
}

// A socket may be opened by a page of any site that the browser shows: one
// whose Origin names another host than the one it asked is refused, so
// that no other site's page can talk to this program in its user's name.
bool same_origin(Connection* request) {
  const char* origin = tornel_header(request, "origin");
  const char* host = tornel_header(request, "host");
  if (!origin) return true;  // not a browser's page
  if (!host) return false;
  const char* rest = strstr(origin, "://");
  return rest && strcmp(rest + 3, host) == 0;
}

int open_echo(tornel_ws* ws, void*) { return same_origin(tornel_ws_request(ws)) ? 0 : -1; }

void echo_message(tornel_ws* ws, const void* data, size_t len, int is_binary, void*) {
  // A client that does not read what it is sent finds its queue full here;
  // the server closes it with 1008 if it stays so.
  tornel_ws_send(ws, data, len, is_binary);
}

void echo_closed(tornel_ws*, int code, void*) { report_close("/echo", code); }

// The loop's thread only.
struct Ticker {
  std::chrono::steady_clock::time_point opened;
  long long sent = 0;  // the last count sent
};

int open_ticks(tornel_ws* ws, void*) {
  if (!same_origin(tornel_ws_request(ws))) return -1;
  auto t = std::make_unique<Ticker>();
  t->opened = std::chrono::steady_clock::now();
  tornel_ws_set_data(ws, t.release());  // taken back in ticks_closed
  return 0;
}

void ticks_message(tornel_ws* ws, const void* data, size_t len, int, void*) {
  if (len == 4 && memcmp(data, "stop", 4) == 0) tornel_ws_close(ws, 1000, "stopped");
}

void ticks_closed(tornel_ws* ws, int code, void*) {
  std::unique_ptr<Ticker> gone(static_cast<Ticker*>(tornel_ws_data(ws)));
  report_close("/ticks", code);
}

void send_tick(tornel_ws* ws, void*) {
  auto* t = static_cast<Ticker*>(tornel_ws_data(ws));
  long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t->opened).count();
  if (seconds <= t->sent) return;
  t->sent = seconds;
  std::string text = std::to_string(seconds);
  tornel_ws_send(ws, text.data(), text.size(), 0);
}

// Handed to the loop by the worker: runs on the loop's thread, where the
// sockets may be touched.
void tick(void*) { tornel_ws_each("/ticks", send_tick, nullptr); }

// The worker: four times a second, so that each socket gets its count
// close to its own second.
std::mutex worker_lock;
std::condition_variable worker_wake;
bool worker_stop = false;

void worker() {
  std::unique_lock<std::mutex> hold(worker_lock);
  while (!worker_stop) {
    worker_wake.wait_for(hold, std::chrono::milliseconds(250));
    if (!worker_stop) tornel_run_on_loop(tick, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (argc < 2 || port < 1 || port > 65535) {
    fprintf(stderr, "usage: ws_echo PORT [NAME=VALUE ...]\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE  // Windows has none: a send to a peer that went away only fails
  std::signal(SIGPIPE, SIG_IGN);
#endif

  tornel_setopt("keep_alive", "1");
  tornel_setopt("serve_files", "0");
  // The loopback names at this port only (loopback_host=0 undoes it).
  tornel_setopt("loopback_host", std::to_string(port).c_str());
  for (int i = 2; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      fprintf(stderr, "ws_echo: %s is not NAME=VALUE\n", argv[i]);
      return 2;
    }
    tornel_setopt(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
  }
  tornel_init(nullptr);

  const tornel_ws_callbacks echo = {open_echo, echo_message, echo_closed};
  const tornel_ws_callbacks ticks = {open_ticks, ticks_message, ticks_closed};
  if (tornel_register_route("GET", "/", page, nullptr) != 0 || tornel_register_websocket("/echo", &echo, nullptr) != 0 ||
      tornel_register_websocket("/ticks", &ticks, nullptr) != 0) {
    fprintf(stderr, "ws_echo: cannot register the pages\n");
    tornel_fini();
    return 1;
  }

  int listener = tornel_listen("127.0.0.1", port);
  if (listener < 0) {
    fprintf(stderr, "ws_echo: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    tornel_fini();
    return 1;
  }
  printf("ws_echo: serving http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
  fflush(stdout);

  std::thread ticker(worker);
  while (!stop_requested) tornel_poll(listener, 0xffffffffu);
  {
    std::lock_guard<std::mutex> hold(worker_lock);
    worker_stop = true;
  }
  worker_wake.notify_one();
  ticker.join();
  tornel_fini();  // every open socket gets its close (1001) and its on_close
  close(listener);
  return 0;
}
