// An embedding program for the tests of coded answers: the same bodies
// framed by the server, written by hand, and streamed.
//
//   coded_server PORT [-o NAME VALUE]...
//
// "/json?n=N": a JSON array of N items (tornel_respond); "/hand?n=N": the
// same written by hand with its Content-Length; "/png?n=N": N bytes as
// image/png; "/events": Server-Sent Events, "data: 1" at once, then
// nothing until "/release" is asked after it began, then "data: 2" and the end.
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// The loop is this program's only thread: no lock needed. Each stream
// waits for a release asked after it began.
unsigned releases = 0;

std::string items(Connection* c) {
  const char* n = tornel_get_var(c, "n");
  unsigned count = n ? static_cast<unsigned>(strtoul(n, nullptr, 10)) : 0;
  std::string body = "[";
  for (unsigned i = 0; i < count; ++i)
    body += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\"}";
  return body + "]";
}

int json(UrlHandlerArg* arg) {
  std::string body = items(arg->connection);
  return tornel_respond(arg, 200, "Content-Type: application/json\r\n", body.data(), body.size());
}

int hand(UrlHandlerArg* arg) {
  std::string body = items(arg->connection);
  std::string all = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (all.size() > static_cast<size_t>(arg->out_len)) return -1;
  memcpy(arg->out_buf, all.data(), all.size());
  return static_cast<int>(all.size());
}

int png(UrlHandlerArg* arg) {
  const char* n = tornel_get_var(arg->connection, "n");
  std::string body(n ? strtoul(n, nullptr, 10) : 0, 'p');
  return tornel_respond(arg, 200, "Content-Type: image/png\r\n", body.data(), body.size());
}

struct Events {
  int sent = 0;
  unsigned releases_at_start = releases;
};

int events_fill(void* state, char* buf, int len) {
  auto* e = static_cast<Events*>(state);
  if (e->sent == 2) return TORNEL_STREAM_END;
  if (e->sent == 1 && releases == e->releases_at_start) return 0;
  char text[32];
  int n = snprintf(text, sizeof text, "data: %d\n\n", ++e->sent);
  if (n > len) return TORNEL_STREAM_ABORT;
  memcpy(buf, text, static_cast<size_t>(n));
  return n;
}

// The server owns the state once handed over: its release frees it.
void events_release(void* state) { std::unique_ptr<Events> owned(static_cast<Events*>(state)); }

int events(UrlHandlerArg* arg) {
  static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
  if (tornel_stream(arg, events_fill, std::make_unique<Events>().release(), events_release) != 0) return -1;
  memcpy(arg->out_buf, kHead, sizeof kHead - 1);
  return static_cast<int>(sizeof kHead - 1);
}

int release(UrlHandlerArg* arg) {
  ++releases;
  tornel_wake();
  return tornel_respond(arg, 204, nullptr, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: coded_server PORT [-o NAME VALUE]...\n");
    return 2;
  }
  for (int i = 2; i < argc; i += 3) {
    if (strcmp(argv[i], "-o") != 0 || i + 2 >= argc) {
      fprintf(stderr, "coded_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
    tornel_setopt(argv[i + 1], argv[i + 2]);
  }
  int bad = 0;
  bad |= tornel_register_route("GET", "/json", json, nullptr);
  bad |= tornel_register_route("GET", "/hand", hand, nullptr);
  bad |= tornel_register_route("GET", "/png", png, nullptr);
  bad |= tornel_register_route("GET", "/events", events, nullptr);
  bad |= tornel_register_route("GET", "/release", release, nullptr);
  if (bad) {
    fprintf(stderr, "coded_server: a registration failed\n");
    return 1;
  }
  tornel_init(nullptr);
  tornel::platform::on_stop_signals(on_signal);
  tornel::platform::ignore_broken_pipe();
  int listener = tornel_open_port(atoi(argv[1]));
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  tornel::platform::close_fd(listener);
  return 0;
}
