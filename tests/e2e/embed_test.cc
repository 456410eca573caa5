// Embedding programs over real sockets: what a handler's result lets out,
// on records the server reuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// An embedding program of this build on a free port, in a temporary folder.
struct EmbedServer {
  explicit EmbedServer(const std::string& dir, std::vector<std::string> args = {})
      : port(e2e::free_port()), proc(argv(port, std::move(args)), dir) {
    if (!proc.wait_listening(port)) throw std::runtime_error("embed_server did not start: " + proc.err());
  }
  static std::vector<std::string> argv(int port, std::vector<std::string> args) {
    std::vector<std::string> a = {EMBED_SERVER_BIN, std::to_string(port)};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  int port;
  e2e::Process proc;
};

TEST(HandlerResult, AFailedHandlerSendsNothingOfTheLastResponse) {
  e2e::TempDir dir;
  EmbedServer server(dir.path());
  // Each full response leaves its bytes in the record that the next client
  // gets; a handler that fails right after must not send any of them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string full = e2e::exchange(server.port, "GET /fill HTTP/1.1\r\n\r\n");
    ASSERT_EQ(full.size(), 65536u);
    EXPECT_EQ(full.back(), 'L');
    e2e::Client c(server.port);
    ASSERT_TRUE(c.send("GET /fail HTTP/1.1\r\n\r\n"));
    std::string got;
    // Closed at once, with nothing: not left waiting for the timeout.
    got = c.read_all(10s);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(c.closed_within(1s));
  }
}

}  // namespace
