// The smallest embedding on the C++ face: one handler answers /hello.
//   hello_cpp [port]      then open http://127.0.0.1:8080/hello?name=you
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tornel/tornel.hpp"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  tornel::Server server;
  server.set("serve_files", 0);  // only what is registered: not the working folder's files
  server.set("keep_alive", 1);   // a client may send many requests on one connection
  server.get("/hello", [](const tornel::Request& req, tornel::Response& res) {
    // The status line, the Content-Length and the connection line are the server's.
    std::string name(req.var("name").value_or("world").substr(0, 100));
    res.set_content("Hello, " + name + "!\n", "text/plain; charset=utf-8");
  });
  if (!server.listen("127.0.0.1", port)) {
    std::fprintf(stderr, "hello: cannot listen on 127.0.0.1:%d: %s\n", port, server.error());
    return 1;
  }
  tornel::stop_on_signals(server, {SIGINT, SIGTERM});  // Ctrl-C: run() returns
  return server.run() ? 0 : 1;
}
