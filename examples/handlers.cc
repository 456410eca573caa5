// A small web service on tornel's request and response calls: handlers read
// the request (method, path, query, headers, body) and answer with
// tornel_respond, which writes the HTTP around the status, headers and body.
//   handlers PORT [FOLDER]      then: curl http://127.0.0.1:PORT/hello
//
//   GET    /hello            Hello, world!
//   GET    /sum?a=3&b=4      7 (400 with a short message for anything else)
//   POST   /echo             the body back, with the request's Content-Type
//                            (up to 1 MiB: a larger body gets 413)
//   GET    /stream?n=N       N lines, streamed (chunked to HTTP/1.1 clients)
//   GET    /static/...       files from FOLDER/static (FOLDER: the working folder)
//   PUT    /items/NAME       stores the body; GET gives it back, DELETE
//   GET    /items/NAME       removes it, OPTIONS lists the methods; any other
//   DELETE /items/NAME       method gets 405 with the Allow line
//   OPTIONS /items/NAME
//
// Only those: nothing else of the folder is served. Listens on 127.0.0.1
// only; a taken port ends it with a message and exit code 1. Ctrl-C or
// SIGTERM stops it cleanly.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

// tornel_wake is the one call a signal handler may make: the loop's wait
// returns at once and sees the flag.
void on_signal(int) {
  stop_requested = 1;
  tornel_wake();
}

const char kText[] = "Content-Type: text/plain\r\n";

// A short text answer: the server adds the status line, Content-Length and
// the Connection line.
int text(UrlHandlerArg* arg, int status, const char* message) {
  return tornel_respond(arg, status, kText, message, strlen(message));
}

int hello(UrlHandlerArg* arg) { return text(arg, 200, "Hello, world!\n"); }

// A whole number of at most 15 digits, with an optional sign: the sum of
// two always fits.
bool read_number(const char* s, long long* out) {
  if (!s) return false;
  const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
  size_t n = strlen(digits);
  if (n == 0 || n > 15 || strspn(digits, "0123456789") != n) return false;
  *out = strtoll(s, nullptr, 10);
  return true;
}

int sum(UrlHandlerArg* arg) {
  long long a = 0, b = 0;
  if (!read_number(tornel_get_var(arg->connection, "a"), &a) ||
      !read_number(tornel_get_var(arg->connection, "b"), &b))
    return text(arg, 400, "a and b must be whole numbers of at most 15 digits\n");
  std::string answer = std::to_string(a + b) + "\n";
  return tornel_respond(arg, 200, kText, answer.data(), answer.size());
}

// The body comes whole (a chunked one already decoded), any bytes at all.
int echo(UrlHandlerArg* arg) {
  size_t len = 0;
  const char* body = tornel_body(arg->connection, &len);
  const char* type = tornel_header(arg->connection, "Content-Type");
  std::string headers = std::string("Content-Type: ") + (type ? type : "application/octet-stream") + "\r\n";
  return tornel_respond(arg, 200, headers.c_str(), body, len);
}

// /stream: one request's state, handed to the server with the stream and
// given back to release once, whatever happens.
struct Lines {
  unsigned long long next = 1, last = 0;  // lines next..last are still to come
  char line[32];                          // the line being given: line[at, len)
  int at = 0, len = 0;
};

int fill_lines(void* state, char* buf, int room) {
  auto* s = static_cast<Lines*>(state);
  int written = 0;
  while (written < room) {
    if (s->at == s->len) {  // the current line is out: make the next
      if (s->next > s->last) break;
      s->len = snprintf(s->line, sizeof s->line, "line %llu\n", s->next++);
      s->at = 0;
    }
    int n = std::min(room - written, s->len - s->at);
    memcpy(buf + written, s->line + s->at, static_cast<size_t>(n));
    written += n;
    s->at += n;
  }
  if (written == 0) return TORNEL_STREAM_END;
  return written;
}

void release_lines(void* state) { std::unique_ptr<Lines> gone(static_cast<Lines*>(state)); }

int stream(UrlHandlerArg* arg) {
  const char* n = tornel_get_var(arg->connection, "n");
  size_t digits = n ? strlen(n) : 0;
  if (digits == 0 || digits > 9 || strspn(n, "0123456789") != digits)
    return text(arg, 400, "n must be a number of at most 9 digits\n");
  auto lines = std::make_unique<Lines>();
  lines->last = strtoull(n, nullptr, 10);
  // A head without Content-Length: an HTTP/1.1 client gets the body chunked
  // and keeps its connection; an HTTP/1.0 one reads to the close.
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  if (tornel_stream(arg, fill_lines, lines.release(), release_lines) != 0) return 0;
  return head;
}

// /items/NAME: a store in memory, bounded so that no client can fill it.
constexpr size_t kMaxItems = 1000;
struct Item {
  std::string type, body;
};
std::map<std::string, Item> items;

const char kItemMethods[] = "GET, HEAD, PUT, DELETE, OPTIONS";

int item(UrlHandlerArg* arg) {
  std::string name = tornel_path(arg->connection) + strlen("/items/");
  std::string method = tornel_method(arg->connection);
  if (method == "OPTIONS") {
    std::string allow = std::string("Allow: ") + kItemMethods + "\r\n";
    return tornel_respond(arg, 200, allow.c_str(), nullptr, 0);
  }
  if (name.empty()) return text(arg, 404, "name an item: /items/NAME\n");
  auto found = items.find(name);
  if (method == "PUT") {
    bool is_new = found == items.end();
    if (is_new && items.size() >= kMaxItems) return text(arg, 507, "the store is full\n");
    size_t len = 0;
    const char* body = tornel_body(arg->connection, &len);
    const char* type = tornel_header(arg->connection, "Content-Type");
    Item& it = items[name];
    it.type = type ? type : "application/octet-stream";
    it.body.assign(body ? body : "", len);
    return text(arg, is_new ? 201 : 200, is_new ? "created\n" : "replaced\n");
  }
  if (found == items.end()) return text(arg, 404, "no such item\n");
  if (method == "DELETE") {
    items.erase(found);
    return text(arg, 200, "deleted\n");
  }
  std::string headers = "Content-Type: " + found->second.type + "\r\n";  // GET (and HEAD)
  return tornel_respond(arg, 200, headers.c_str(), found->second.body.data(), found->second.body.size());
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (argc < 2 || argc > 3 || port < 1 || port > 65535) {
    fprintf(stderr, "usage: handlers PORT [FOLDER]\n");
    return 2;
  }
  std::string folder = argc > 2 ? argv[2] : ".";

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE  // Windows has none: a send to a peer that went away only fails
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is the server's business, not a signal
#endif

  tornel_setopt("keep_alive", "1");
  tornel_setopt("serve_files", "0");              // only the routes and /static/
  tornel_setopt("max_request_body", "1048576");   // 1 MiB; a larger body gets 413
  tornel_init(nullptr);

  // A GET route answers HEAD too. Routing by method: a path under /items/
  // asked with POST, say, gets 405 and the Allow line of these four.
  const struct {
    const char* method;
    const char* pattern;
    tornel_url_handler handler;
  } routes[] = {
      {"GET", "/hello", hello},     {"GET", "/sum", sum},        {"POST", "/echo", echo},
      {"GET", "/stream", stream},   {"GET", "/items/*", item},   {"PUT", "/items/*", item},
      {"DELETE", "/items/*", item}, {"OPTIONS", "/items/*", item},
  };
  for (const auto& r : routes) {
    if (tornel_register_route(r.method, r.pattern, r.handler, nullptr) != 0) {
      fprintf(stderr, "handlers: cannot register %s %s\n", r.method, r.pattern);
      tornel_fini();
      return 1;
    }
  }
  tornel_addalias("/static/", (folder + "/static").c_str());

  // A program for this computer: the loopback address only.
  int listener = tornel_listen("127.0.0.1", port);
  if (listener < 0) {
    if (errno == EADDRINUSE)
      fprintf(stderr, "handlers: port %d is taken by another program; choose another\n", port);
    else
      fprintf(stderr, "handlers: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
    tornel_fini();
    return 1;
  }
  printf("handlers: serving http://127.0.0.1:%d/hello (Ctrl-C stops)\n", port);
  fflush(stdout);

  // No timeout of its own: a signal wakes the wait through tornel_wake.
  while (!stop_requested) tornel_poll(listener, 0xffffffffu);
  tornel_fini();  // closes the open connections; their streams are released
  close(listener);
  return 0;
}
