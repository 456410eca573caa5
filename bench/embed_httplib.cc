// The POST /echo of examples/handlers.cc on cpp-httplib (Debian's
// libcpp-httplib-dev), for the embedding rows' 1 MiB echo: the body back
// with the request's Content-Type. Options as its users are told to set
// them for throughput: TCP_NODELAY, and up to 1,000 requests per kept
// connection (its default is 5, which would measure new connections).
//
//   embed_httplib PORT
#include <httplib.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_payload_max_length(1u << 20);
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, req.get_header_value("Content-Type").c_str());
  });
  return server.listen("127.0.0.1", atoi(argv[1])) ? 0 : 1;
}
