// A streamed answer of any length, made piece by piece as the client takes
// it and never held whole in memory.
//   stream PORT      then: curl 'http://127.0.0.1:PORT/stream?n=1000000'
// /stream?n=N answers N bytes, byte i being 'a' + i % 26, with a
// Content-Length. Ends on Ctrl-C or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// One request's state: where the answer is and where it ends.
struct Letters {
  unsigned long long next = 0;
  unsigned long long total = 0;
};

int fill(void* state, char* buf, int len) {
  auto* s = static_cast<Letters*>(state);
  if (s->next == s->total) return TORNEL_STREAM_END;
  unsigned long long left = s->total - s->next;
  int n = left < static_cast<unsigned long long>(len) ? static_cast<int>(left) : len;
  char letter = static_cast<char>('a' + s->next % 26);
  for (int i = 0; i < n; ++i) {
    buf[i] = letter;
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  s->next += static_cast<unsigned long long>(n);
  return n;
}

// Called once whatever happens: the answer ended, the client went away, or
// the server stopped.
void release(void* state) { std::unique_ptr<Letters> gone(static_cast<Letters*>(state)); }

// Decimal digits only, at most 15 of them.
bool read_count(const char* text, unsigned long long* out) {
  if (!text || !*text) return false;
  unsigned long long v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 15) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  *out = v;
  return true;
}

int stream_page(UrlHandlerArg* arg) {
  unsigned long long n = 0;
  if (!read_count(tornel_get_var(arg->connection, "n"), &n))
    return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n"
                    "n must be a number of bytes\n");
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %llu\r\n\r\n", n);
  auto letters = std::make_unique<Letters>();
  letters->total = n;
  // The server owns the state from here: release frees it, even when the
  // call fails.
  if (tornel_stream(arg, fill, letters.release(), release) != 0) return 0;
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stream PORT\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE  // Windows has none: a send to a peer that went away only fails
  std::signal(SIGPIPE, SIG_IGN);
#endif
  tornel_init(nullptr);
  tornel_register_url("/stream", stream_page, nullptr);
  int listener = tornel_listen(nullptr, atoi(argv[1]));
  if (listener < 0) {
    perror("stream: tornel_listen");
    tornel_fini();
    return 1;
  }
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();  // closes open connections: their streams are released
  return 0;
}
