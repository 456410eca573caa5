// Every part of the C++ face used once, so that compiling this file alone
// (as C++17 and as C++20, every warning an error) instantiates all of it.
#include "tornel/tornel.hpp"

// Built mainly to be compiled; when run, it exits 0 only if setup, listening and the loop all
// succeed.
int main() {
  tornel::Server s;
  // The four values are an int, a long long, a literal and a std::string, so each type has to
  // resolve to one overload without ambiguity.
  s.set("keep_alive", 1);
  s.set("workers", 1LL);
  s.set("serve_files", "0");
  s.set("document_root", std::string("."));
  s.config("/nonexistent.conf");
  s.get("/a", [](const tornel::Request& req, tornel::Response& res) {
    std::string all(req.method());
    all += req.path();
    all += req.query();
    // A missing variable, header or cookie adds nothing to the text.
    all += req.var("x").value_or("");
    all += req.header("Host").value_or("");
    for (const auto& h : req.headers()) all += h.first;
    all += req.cookie("id").value_or("");
    all += req.body();
    all += req.remote_addr();
    res.status = req.has_var("x") ? 200 : 404;
    res.set_header("X-All", std::to_string(all.size()));
    res.set_content(all, "text/plain");
    req.loop().post([] {});
    req.loop().wake();
  });
  s.post("/b", [](const tornel::Request& req, tornel::Response& res) {
    res.set_content(std::string(req.body()), "application/octet-stream");
  });
  s.put("/c", [](const tornel::Request&, tornel::Response& res) { res.set_content("x", 1, "a/b"); }, tornel::on_pool);
  s.del("/d/*", [](const tornel::Request&, tornel::Response& res) { res.set_content(std::string_view("y"), ""); });
  s.any("/e", [](const tornel::Request&, tornel::Response& res) {
    res.stream("text/plain", [](tornel::Sink& out) {
      out.write("piece");
      out.write("x", 1);
      if (out.room() == 0) out.abort();
      out.done();
    });
  });
  s.route("PATCH", "/f", [](const tornel::Request&, tornel::Response& res) {
    // The declared length 3 matches the three bytes of "abc"; the comma keeps both calls in one
    // statement.
    res.stream("text/plain", 3, [](tornel::Sink& out) { out.write("abc"), out.done(); });
  });
  s.url("/g", [](const tornel::Request&, tornel::Response&) {});
  s.mount("/static/", ".");
  s.protect("/private/", "passwords");
  s.websocket("/ws")
      .on_open([](tornel::Socket so, const tornel::Request& req) { return so.data() == nullptr && !req.path().empty(); })
      .on_message([](tornel::Socket so, std::string_view m, bool binary) {
        if (binary) so.send_binary(m.data(), m.size());
        else so.send(m);
        // The lambda borrows so and m by reference, so it must not outlive this handler.
        so.loop().each_socket("/ws", [&](tornel::Socket other) {
          // The sender already had its echo above; without this test it would get the message
          // twice.
          if (other != so) other.send(m);
        });
        so.set_data(nullptr);
      })
      .on_close([](tornel::Socket so, int code) { (void)(so == so), (void)code; });
  s.broadcast("/ws", "hi");
  // The length is given because "\0" read as a C string would be empty.
  s.broadcast_binary("/ws", "\0", 1);
  tornel::stop_on_signals(s, {SIGINT, SIGTERM});
  // Port 0 lets the system choose a free port; the comma drops the result of fputs and returns 1.
  if (!s.ok() || !s.listen("127.0.0.1", 0)) return std::fputs(s.error(), stderr), 1;
  s.log("started");
  int port = s.port();
  s.stop();
  return s.run() && port > 0 && s.c_server() ? 0 : 1;
}
