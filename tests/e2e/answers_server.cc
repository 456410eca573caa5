// An embedding program for the tests of the program's part in the
// server's answers, path parameters, cookies and Server-Sent Events; a
// server value, run on the main thread.
//
//   answers_server PORT FOLDER [--hook] [--pages] [-o NAME VALUE]...
//
// FOLDER is served as the document root (files, listings, scripts).
// --hook adds, to every answer to a request from the origin
// "http://localhost:5173", the lines "Access-Control-Allow-Origin: <it>"
// and "X-Status: <status>"; to a request from "http://bad.example" a line
// the server must refuse. --pages answers every refusal with a JSON page
// {"error": REASON, "status": N}, but the 403s, which it passes over.
// The routes (see main) answer with their name and path parameters.
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tornel/tornel.h"

namespace {

tornel_server* the_server = nullptr;
void on_signal(int) { tornel_server_stop(the_server); }

int hook(Connection* request, int status, char* buf, int len, void*) {
  const char* origin = tornel_header(request, "origin");
  if (!origin) return 0;
  if (strcmp(origin, "http://bad.example") == 0) return snprintf(buf, static_cast<size_t>(len), "Content-Length: 1\r\n");
  if (strcmp(origin, "http://localhost:5173") != 0) return 0;
  return snprintf(buf, static_cast<size_t>(len), "Access-Control-Allow-Origin: %s\r\nX-Status: %d\r\n", origin, status);
}

int page(UrlHandlerArg* arg, int status, const char* reason) {
  if (status == 403) return 0;  // the server's own
  char body[200];
  int n = snprintf(body, sizeof body, "{\"error\": \"%s\", \"status\": %d}", reason, status);
  return tornel_respond(arg, status, "Content-Type: application/json\r\n", body, static_cast<size_t>(n));
}

// A route: its name, then "name=value" for each parameter it asks for
// (user_data is "NAME|param|param...").
int named(UrlHandlerArg* arg) {
  std::string names = static_cast<const char*>(arg->user_data);
  size_t bar = names.find('|');
  std::string text = names.substr(0, bar);
  while (bar != std::string::npos) {
    size_t next = names.find('|', bar + 1);
    std::string name = names.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    const char* v = tornel_path_param(arg->connection, name.c_str());
    text += " " + name + "=" + (v ? "[" + std::string(v) + "]" : "none");
    bar = next;
  }
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text.data(), text.size());
}

// "/cookies?name=N...": the value of each cookie named, and a Set-Cookie
// line for session=abc.
int cookies(UrlHandlerArg* arg) {
  std::string text;
  for (const char* name : {"a", "b", "c", "d", "none"}) {
    const char* v = tornel_cookie(arg->connection, name);
    text += std::string(name) + "=" + (v ? "[" + std::string(v) + "]" : "null") + "\n";
  }
  char line[200];
  if (tornel_cookie_line(line, sizeof line, "session", "abc", "/", 3600,
                         TORNEL_COOKIE_HTTP_ONLY | TORNEL_COOKIE_SAME_SITE_LAX) < 0)
    return -1;
  return tornel_respond(arg, 200, line, text.data(), text.size());
}

// "/events": three events and a ping, written into the stream one call of
// the fill at a time, then the end.
int events_fill(void* state, char* buf, int len) {
  int* step = static_cast<int*>(state);
  int n;
  switch (*step) {
    case 0: n = tornel_sse_event(buf, len, nullptr, nullptr, "1"); break;
    case 1: n = tornel_sse_event(buf, len, "update", "7", "first line\nsecond\r\nthird\r"); break;
    case 2: n = tornel_sse_comment(buf, len, "ping"); break;
    case 3: n = tornel_sse_event(buf, len, nullptr, "8", ""); break;
    default: return TORNEL_STREAM_END;
  }
  if (n > 0) ++*step;
  return n;
}

void events_release(void* state) { delete static_cast<int*>(state); }

int events(UrlHandlerArg* arg) {
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\n" TORNEL_SSE_HEADERS "\r\n");
  if (tornel_stream(arg, events_fill, new int(0), events_release) != 0) return -1;
  return head;
}

// "/counted?n=N&length=L": a stream of N bytes 'x' whose head says
// Content-Length: L.
struct Counted {
  long left;
};

int counted_fill(void* state, char* buf, int len) {
  auto* s = static_cast<Counted*>(state);
  if (s->left == 0) return TORNEL_STREAM_END;
  int n = s->left < len ? static_cast<int>(s->left) : len;
  memset(buf, 'x', static_cast<size_t>(n));
  s->left -= n;
  return n;
}

void counted_release(void* state) { delete static_cast<Counted*>(state); }

int counted(UrlHandlerArg* arg) {
  const char* n = tornel_get_var(arg->connection, "n");
  const char* length = tornel_get_var(arg->connection, "length");
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n",
                      length ? length : "0");
  if (tornel_stream(arg, counted_fill, new Counted{n ? atol(n) : 0}, counted_release) != 0) return -1;
  return head;
}

// A head written by hand.
int by_hand(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhand");
}

int ws_open(tornel_ws*, void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: answers_server PORT FOLDER [--hook] [--pages] [-o NAME VALUE]...\n");
    return 2;
  }
  the_server = tornel_server_new();
  if (!the_server) return 1;
  int bad = tornel_server_setopt(the_server, "document_root", argv[2]);
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--hook") == 0) {
      bad |= tornel_server_head_hook(the_server, hook, nullptr);
    } else if (strcmp(argv[i], "--pages") == 0) {
      bad |= tornel_server_error_page(the_server, page, nullptr);
    } else if (strcmp(argv[i], "-o") == 0 && i + 2 < argc) {
      bad |= tornel_server_setopt(the_server, argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      fprintf(stderr, "answers_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
  }
  static char item[] = "item|id", item_new[] = "items/new", put_item[] = "put item|id", del_item[] = "delete item|id",
              file[] = "file|path", abc[] = "a/b/{y}|y", axc[] = "a/{x}/c|x", arest[] = "a/{rest...}|rest",
              pstar[] = "p/*|x", px[] = "p/{x}|x", two[] = "two|one|two";
  struct {
    const char* method;
    const char* pattern;
    tornel_url_handler handler;
    void* data;
  } routes[] = {
      {"GET", "/items/{id}", named, item},
      {"GET", "/items/new", named, item_new},
      {"PUT", "/items/{id}", named, put_item},
      {"DELETE", "/items/{id}", named, del_item},
      {"GET", "/files/{path...}", named, file},
      {"GET", "/a/b/{y}", named, abc},
      {"GET", "/a/{x}/c", named, axc},
      {"GET", "/a/{rest...}", named, arest},
      {"GET", "/p/*", named, pstar},
      {"GET", "/p/{x}", named, px},
      {"GET", "/two/{one}/{two}", named, two},
      {"GET", "/cookies", cookies, nullptr},
      {"GET", "/events", events, nullptr},
      {"GET", "/counted", counted, nullptr},
      {"GET", "/hand", by_hand, nullptr},
  };
  for (const auto& r : routes) bad |= tornel_server_route(the_server, r.method, r.pattern, r.handler, r.data, 0);
  tornel_ws_callbacks ws{ws_open, nullptr, nullptr};
  bad |= tornel_server_websocket(the_server, "/ws", &ws, nullptr);
  if (bad || tornel_server_listen(the_server, "127.0.0.1", atoi(argv[1]), nullptr) < 0) {
    fprintf(stderr, "answers_server: %s\n", tornel_server_error(the_server));
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  int r = tornel_server_run(the_server);
  tornel_server_free(the_server);
  return r == 0 ? 0 : 1;
}
