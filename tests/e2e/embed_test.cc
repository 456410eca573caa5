// Embedding programs over real sockets: what a handler's result lets out,
// on records the server reuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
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

// The access log shows the status line the handler sent and the bytes of
// its body, whatever the client's own request headers say.
TEST(HandlerResult, LoggedWithTheStatusAndBodyItSent) {
  e2e::TempDir dir;
  const std::string log = dir.path() + "/access.log";
  EmbedServer server(dir.path(), {"-o", "access_log", log});
  const std::string requests[] = {
      "GET /created HTTP/1.1\r\n\r\n",
      "GET /created HTTP/1.1\r\nStatus: 404\r\nLocation: /elsewhere\r\n\r\n",
      "HEAD /created HTTP/1.0\r\nStatus: 302\r\n\r\n",
  };
  for (const auto& r : requests) {
    std::string got = e2e::exchange(server.port, r);
    EXPECT_EQ(got.substr(0, 21), "HTTP/1.1 201 Created\r") << r;
  }
  // The lines of the requests (the start-up probe's connection, which asked
  // nothing, has one of its own).
  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    text = e2e::read_file(log);
    lines.clear();
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      if (text.substr(at, nl - at).find(" /created ") != std::string::npos)
        lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& line : lines) EXPECT_NE(line.find("\" 201 5 "), std::string::npos) << line;
}

// With serve_files off an embedding program publishes only what it
// registered and its aliases' folders: the working folder's files, listings
// and scripts answer as a missing file does.
TEST(ServeFiles, OffLeavesRegisteredUrlsAndAliases) {
  e2e::TempDir dir;
  dir.write("file.txt", "in the working folder\n");
  dir.write("folder/inside.txt", "inside\n");
  dir.write("run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran'\n");
  chmod((dir.path() + "/run.cgi").c_str(), 0755);
  dir.write("pub/a.txt", "published\n");
  EmbedServer on(dir.path(), {"-a", "/pub/", dir.path() + "/pub"});
  EmbedServer off(dir.path(), {"-o", "serve_files", "0", "-a", "/pub/", dir.path() + "/pub"});
  auto get = [](int port, const std::string& path) {
    return e2e::exchange(port, "GET " + path + " HTTP/1.1\r\n\r\n");
  };
  const std::string missing = get(on.port, "/missing.txt");
  ASSERT_EQ(missing.rfind("HTTP/1.1 404 ", 0), 0u) << missing;
  for (const char* path : {"/file.txt", "/folder/", "/folder/inside.txt", "/run.cgi", "/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(on.port, path).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(get(off.port, path), missing);
  }
  for (EmbedServer* s : {&on, &off}) {
    EXPECT_EQ(e2e::body_of(get(s->port, "/pub/a.txt")), "published\n");
    EXPECT_EQ(get(s->port, "/created"), "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
  }
}

}  // namespace
