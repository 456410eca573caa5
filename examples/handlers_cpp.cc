// The handlers example (handlers.cc) on the C++ face: the same service,
// answering byte for byte as the C form does, with lambdas for handlers.
//   handlers_cpp PORT [FOLDER]      then: curl http://127.0.0.1:PORT/hello
//
//   GET    /hello            Hello, world!
//   GET    /sum?a=3&b=4      7 (400 with a short message for anything else)
//   POST   /echo             the body back, with the request's Content-Type
//                            (up to 1 MiB: a larger body gets 413)
//   GET    /stream?n=N       N lines, streamed (chunked to HTTP/1.1 clients)
//   GET    /static/...       files from FOLDER/static (FOLDER: the working folder)
//   PUT, GET, DELETE, OPTIONS /items/NAME: a store in memory; any other
//                            method gets 405 with the Allow line
//
// Only those: nothing else of the folder is served. Listens on 127.0.0.1
// only; a taken port ends it with a message and exit code 1. Ctrl-C or
// SIGTERM stops it cleanly.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tornel/tornel.hpp"

namespace {

using tornel::Request;
using tornel::Response;

void text(Response& res, int status, const char* message) {
  res.status = status;
  res.set_content(message, "text/plain");
}

// A whole number of at most 15 digits, with an optional sign: the sum of
// two always fits.
bool read_number(std::optional<std::string_view> s, long long* out) {
  if (!s) return false;
  std::string t(*s);
  const char* digits = (t[0] == '-' || t[0] == '+') ? t.c_str() + 1 : t.c_str();
  size_t n = strlen(digits);
  if (n == 0 || n > 15 || strspn(digits, "0123456789") != n) return false;
  *out = strtoll(t.c_str(), nullptr, 10);
  return true;
}

// /items/NAME: a store in memory, bounded so that no client can fill it.
// Handlers run on the one loop's thread: no lock.
constexpr size_t kMaxItems = 1000;
struct Item {
  std::string type, body;
};
std::map<std::string, Item, std::less<>> items;

void item(const Request& req, Response& res) {
  std::string_view name = req.path().substr(strlen("/items/"));
  std::string_view method = req.method();
  if (method == "OPTIONS") {
    res.set_header("Allow", "GET, HEAD, PUT, DELETE, OPTIONS");
    return res.set_content("", "");
  }
  if (name.empty()) return text(res, 404, "name an item: /items/NAME\n");
  auto found = items.find(name);
  if (method == "PUT") {
    bool is_new = found == items.end();
    if (is_new && items.size() >= kMaxItems) return text(res, 507, "the store is full\n");
    Item& it = items[std::string(name)];
    it.type = req.header("Content-Type").value_or("application/octet-stream");
    it.body = req.body();
    return text(res, is_new ? 201 : 200, is_new ? "created\n" : "replaced\n");
  }
  if (found == items.end()) return text(res, 404, "no such item\n");
  if (method == "DELETE") {
    items.erase(found);
    return text(res, 200, "deleted\n");
  }
  res.set_content(found->second.body, found->second.type);  // GET (and HEAD)
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (argc < 2 || argc > 3 || port < 1 || port > 65535) {
    fprintf(stderr, "usage: handlers PORT [FOLDER]\n");
    return 2;
  }
  std::string folder = argc > 2 ? argv[2] : ".";

  tornel::Server server;
  server.set("keep_alive", 1);
  server.set("serve_files", 0);               // only the routes and /static/
  server.set("max_request_body", 1 << 20);    // 1 MiB; a larger body gets 413

  server.get("/hello", [](const Request&, Response& res) { text(res, 200, "Hello, world!\n"); });
  server.get("/sum", [](const Request& req, Response& res) {
    long long a = 0, b = 0;
    if (!read_number(req.var("a"), &a) || !read_number(req.var("b"), &b))
      return text(res, 400, "a and b must be whole numbers of at most 15 digits\n");
    res.set_content(std::to_string(a + b) + "\n", "text/plain");
  });
  // The body comes whole (a chunked one already decoded), any bytes at all.
  server.post("/echo", [](const Request& req, Response& res) {
    res.set_content(req.body(), req.header("Content-Type").value_or("application/octet-stream"));
  });
  server.get("/stream", [](const Request& req, Response& res) {
    std::string_view n = req.var("n").value_or("");
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos)
      return text(res, 400, "n must be a number of at most 9 digits\n");
    // No length: an HTTP/1.1 client gets the body chunked and keeps its
    // connection; an HTTP/1.0 one reads to the close.
    res.stream("text/plain", [next = 1ull, last = std::stoull(std::string(n))](tornel::Sink& out) mutable {
      while (out.room() > 0 && next <= last) out.write("line " + std::to_string(next++) + "\n");
      if (next > last) out.done();
    });
  });
  // A GET route answers HEAD too. Routing by method: a path under /items/
  // asked with POST, say, gets 405 and the Allow line of these four.
  server.get("/items/*", item);
  server.put("/items/*", item);
  server.del("/items/*", item);
  server.route("OPTIONS", "/items/*", item);
  server.mount("/static/", (folder + "/static").c_str());

  // A program for this computer: the loopback address only. A failed
  // registration would be told here too.
  if (!server.listen("127.0.0.1", port)) {
    if (errno == EADDRINUSE)
      fprintf(stderr, "handlers: port %d is taken by another program; choose another\n", port);
    else
      fprintf(stderr, "handlers: cannot listen on 127.0.0.1:%d: %s\n", port, server.error());
    return 1;
  }
  printf("handlers: serving http://127.0.0.1:%d/hello (Ctrl-C stops)\n", port);
  fflush(stdout);

  tornel::stop_on_signals(server, {SIGINT, SIGTERM});
  return server.run() ? 0 : 1;  // open connections are closed, their streams released
}
