// An embedding program for the tests of routes and of the calls that let a
// handler read its request and have the server frame its answer.
//
//   route_server PORT [-o NAME VALUE]...
//
// "/view/..." (any method) answers with what the request calls return;
// "/bytes?n=N" with N bytes made by a rule the tests know; "/status?code=N"
// with that status; "/chunks" with a stream (see there); "/hand" (registered URL) with a response it writes by
// hand; "/respond" and "/hand_head" with header lines the query gives (see
// there). The routing routes answer with their own name (see main).
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int view(UrlHandlerArg* arg) {
  Connection* c = arg->connection;
  std::string text;
  text += std::string("method ") + tornel_method(c) + "\n";
  text += std::string("path ") + tornel_path(c) + "\n";
  text += std::string("query ") + tornel_query(c) + "\n";
  const char* x = tornel_header(c, "x-test");
  text += std::string("x-test ") + (x ? "[" + std::string(x) + "]" : "none") + "\n";
  const char *name, *value;
  for (int i = 0; tornel_header_at(c, i, &name, &value) == 0; ++i)
    text += std::string("header ") + name + "=" + value + "\n";
  const char* v = tornel_get_var(c, "v");
  text += std::string("var v ") + (v ? v : "none") + "\n";
  size_t len = 0;
  const char* body = tornel_body(c, &len);
  unsigned hash = 2166136261u;
  for (size_t i = 0; i < len; ++i) hash = (hash ^ static_cast<unsigned char>(body[i])) * 16777619u;
  char line[100];
  snprintf(line, sizeof line, "body %s %zu %08x\n", body ? "yes" : "no", len, hash);
  text += line;
  text += std::string("remote ") + tornel_remote_addr(c) + "\n";
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text.data(), text.size());
}

int bytes(UrlHandlerArg* arg) {
  const char* n = tornel_get_var(arg->connection, "n");
  std::string body(n ? strtoul(n, nullptr, 10) : 0, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return tornel_respond(arg, 200, "Content-Type: application/octet-stream\r\n", body.data(), body.size());
}

int status(UrlHandlerArg* arg) {
  const char* code = tornel_get_var(arg->connection, "code");
  return tornel_respond(arg, code ? atoi(code) : 200, "X-A: 1\r\n", "body", 4);
}

// "/respond?h=LINES": 200 with those header lines (decoded) through
// tornel_respond; "/hand_head?h=LINES" the same head written by hand.
// Both as a handler that puts a value from its request into a header.
int respond_lines(UrlHandlerArg* arg) {
  const char* h = tornel_get_var(arg->connection, "h");
  return tornel_respond(arg, 200, h ? h : "", "ok", 2);
}

int hand_head(UrlHandlerArg* arg) {
  const char* h = tornel_get_var(arg->connection, "h");
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\n%sContent-Length: 2\r\n\r\nok",
                  h ? h : "");
}

int hand(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

// A routing route: answers with its own name.
int named(UrlHandlerArg* arg) {
  const char* name = static_cast<const char*>(arg->user_data);
  return tornel_respond(arg, 200, nullptr, name, strlen(name));
}

// A handler written by hand answers with the registration's name.
int named_by_hand(UrlHandlerArg* arg) {
  const char* name = static_cast<const char*>(arg->user_data);
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s",
                  strlen(name), name);
}

// "/chunks?n=N&first=F": a stream of N bytes of the rule '0' + i % 10 in
// pieces of 1, 7, 1000 and 70,000 bytes in turn (as room allows), the first
// F of them written by the handler after the head. The head tells no
// length.
struct Chunks {
  size_t at, end, turn;
};

int chunks_fill(void* state, char* buf, int len) {
  static const size_t kPieces[] = {1, 7, 1000, 70000};
  auto* s = static_cast<Chunks*>(state);
  if (s->at == s->end) return TORNEL_STREAM_END;
  size_t n = kPieces[s->turn++ % 4];
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  if (n > s->end - s->at) n = s->end - s->at;
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('0' + (s->at + i) % 10);
  s->at += n;
  return static_cast<int>(n);
}

void chunks_release(void* state) { free(state); }

int chunks(UrlHandlerArg* arg) {
  const char* n = tornel_get_var(arg->connection, "n");
  const char* f = tornel_get_var(arg->connection, "first");
  auto* s = static_cast<Chunks*>(calloc(1, sizeof(Chunks)));
  if (!s) return -1;
  s->end = n ? strtoul(n, nullptr, 10) : 0;
  size_t first = f ? strtoul(f, nullptr, 10) : 0;
  if (first > s->end) first = s->end;
  if (tornel_stream(arg, chunks_fill, s, chunks_release) != 0) return -1;
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  for (; s->at < first; ++s->at) arg->out_buf[head++] = static_cast<char>('0' + s->at % 10);
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: route_server PORT [-o NAME VALUE]...\n");
    return 2;
  }
  for (int i = 2; i < argc; i += 3) {
    if (strcmp(argv[i], "-o") != 0 || i + 2 >= argc) {
      fprintf(stderr, "route_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
    tornel_setopt(argv[i + 1], argv[i + 2]);
  }
  int bad = 0;
  bad |= tornel_register_route(nullptr, "/view/*", view, nullptr);
  bad |= tornel_register_route("GET", "/bytes", bytes, nullptr);
  bad |= tornel_register_route("GET", "/status", status, nullptr);
  bad |= tornel_register_route("GET", "/chunks", chunks, nullptr);
  tornel_register_url("/hand", hand, nullptr);
  tornel_register_url("/respond", respond_lines, nullptr);
  tornel_register_url("/hand_head", hand_head, nullptr);
  static char items[] = "items/*", items_a[] = "items/a/*", special[] = "GET items/special",
              put_special[] = "PUT items/special", del[] = "DELETE items/*", any[] = "any", both[] = "route both",
              both_url[] = "url both", under_url[] = "url under", lower[] = "lower";
  bad |= tornel_register_route("GET", "/items/*", named, items);
  bad |= tornel_register_route("GET", "/items/a/*", named, items_a);
  bad |= tornel_register_route("GET", "/items/special", named, special);
  bad |= tornel_register_route("PUT", "/items/special", named, put_special);
  bad |= tornel_register_route("DELETE", "/items/*", named, del);
  bad |= tornel_register_route(nullptr, "/any", named, any);
  bad |= tornel_register_route("GET", "/both", named, both);
  tornel_register_url("/both", named_by_hand, both_url);
  tornel_register_url("/under/x", named_by_hand, under_url);
  bad |= tornel_register_route("GET", "/under/*", named, lower);
  // Patterns the server does not read are refused.
  if (tornel_register_route("GET", "items", named, any) != -1 || tornel_register_route("GET", "/a*/b", named, any) != -1 ||
      tornel_register_route("", "/x", named, any) != -1 || tornel_register_route("GET", "/x", nullptr, nullptr) != -1)
    bad = 1;
  if (bad) {
    fprintf(stderr, "route_server: a registration failed\n");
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
