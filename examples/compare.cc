// The small program the embedding comparison writes on every library, here
// on tornel's C++ face.   compare PORT FOLDER   (on 127.0.0.1)
//   GET /hello         Hello, world!
//   GET /sum?a=A&b=B   A + B (400 unless both are whole numbers)
//   POST /echo         the body back, up to 1 MiB (413 past it)
//   GET /stream?n=N    N bytes, byte i being 'a' + i % 26, made as they go out
//   GET /static/NAME   the files of FOLDER, and nothing else of the disk
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tornel/tornel.hpp"

// A whole number of at most 18 characters, so that a sum of two fits.
template <class T>
static bool number(std::optional<std::string_view> text, T* out) {
  if (!text || text->empty() || text->size() > 18) return false;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *out);
  return error == std::errc() && end == text->data() + text->size();
}

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: compare PORT FOLDER\n"), 2;
  tornel::Server s;
  s.set("keep_alive", 1);
  s.set("serve_files", 0);  // the routes and FOLDER under /static/ alone
  s.set("max_request_body", 1 << 20);
  s.get("/hello", [](const tornel::Request&, tornel::Response& res) {
    res.set_content("Hello, world!\n", "text/plain");
  });
  s.get("/sum", [](const tornel::Request& req, tornel::Response& res) {
    long long a, b;
    if (number(req.var("a"), &a) && number(req.var("b"), &b))
      return res.set_content(std::to_string(a + b) + "\n", "text/plain");
    res.status = 400;
    res.set_content("a and b must be whole numbers\n", "text/plain");
  });
  s.post("/echo", [](const tornel::Request& req, tornel::Response& res) {
    res.set_content(req.body(), req.header("Content-Type").value_or("application/octet-stream"));
  });
  s.get("/stream", [](const tornel::Request& req, tornel::Response& res) {
    unsigned long long n;
    if (!number(req.var("n"), &n)) {
      res.status = 400;
      return res.set_content("n must be a number\n", "text/plain");
    }
    static const std::string letters = [] {
      std::string t;
      for (int i = 0; i < 4096 + 26; ++i) t += static_cast<char>('a' + i % 26);
      return t;
    }();
    // No length: chunked to a client that keeps its connection, so it stays.
    res.stream("text/plain", [n, sent = 0ull](tornel::Sink& out) mutable {
      size_t piece = n - sent < 4096 ? n - sent : 4096;
      out.write(std::string_view(letters).substr(sent % 26, piece));
      if ((sent += piece) == n) out.done();
    });
  });
  s.mount("/static/", argv[2]);
  if (!s.listen("127.0.0.1", std::atoi(argv[1]))) return std::fprintf(stderr, "compare: %s\n", s.error()), 1;
  tornel::stop_on_signals(s, {SIGINT, SIGTERM});
  return s.run() ? 0 : 1;
}
