// From a request URI to a file: dot segments, paths that do not fit, and
// files and folders the server may not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Server;
using e2e::TempDir;

std::string reply(int status, const std::string& reason, const std::string& message) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n" + std::to_string(status) + " " + message;
}

// The status line and the body of a response.
std::string status_and_body(const std::string& response) {
  return response.substr(0, response.find("\r\n")) + " | " + e2e::body_of(response);
}

TEST(Paths, DotSegmentsResolveAndLongPathsAreRefused) {
  TempDir dir;
  dir.write("docs/file.txt", "docs file");
  dir.write("docs/sub/file.txt", "sub file");
  dir.write("a..b.txt", "two dots");
  dir.write("locked/file.txt", "locked file");
  dir.write("locked/.htpasswd", "ann:realm:0123456789abcdef0123456789abcdef\n");
  // The longest translated path there is: 259 characters.
  const size_t room = 259 - dir.path().size() - 1;
  const std::string longest(room, 'T');
  dir.write(longest, "longest");
  Server server(dir.path());

  const std::string ok = "HTTP/1.1 200 OK | ";
  struct Case {
    const char* label;
    std::string uri;
    std::string want;  // status line | body
  } cases[] = {
      {"'..' takes back one segment", "/docs/sub/../file.txt", ok + "docs file"},
      {"'.' segments go", "/docs/./sub/./file.txt", ok + "sub file"},
      {"encoded dots are dots", "/docs/sub/%2e%2e/file.txt", ok + "docs file"},
      {"never above the root", "/../../docs/file.txt", ok + "docs file"},
      {"dots inside a name stay", "/a..b.txt", ok + "two dots"},
      {"a path of 259 characters", "/" + longest, ok + "longest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_and_body(e2e::exchange(server.port, "GET " + c.uri + " HTTP/1.1\r\n\r\n")), c.want);
  }

  struct Refusal {
    const char* label;
    std::string uri;
    std::string want;
  } refusals[] = {
      // Cut to 259 characters it would name the file above.
      {"a path of 260 characters", "/" + longest + "XYZ/other", reply(414, "URI Too Long", "URI Too Long")},
      {"one more through an encoded byte", "/" + longest + "%41", reply(414, "URI Too Long", "URI Too Long")},
      {"a file named as a folder", "/docs/file.txt/", reply(404, "Not Found", "Not Found")},
      {"a passwords name reached by '..'", "/docs/sub/..%2f.htpasswd",
       reply(403, "Forbidden", "Permission Denied")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(e2e::exchange(server.port, "GET " + c.uri + " HTTP/1.1\r\n\r\n"), c.want);
  }

  // The folder's passwords file protects it, however the path gets there.
  for (const char* uri : {"/locked/file.txt", "/docs/../locked/file.txt", "/docs/sub/%2e%2e/../locked/file.txt"}) {
    SCOPED_TRACE(uri);
    std::string r = e2e::exchange(server.port, std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 401 Unauthorized");
  }
}

// Files and folders the server may not read are forbidden to the client:
// neither a fault of the server's (500) nor a matter of credentials (401).
// Run as root, the server is started as nobody, since root reads everything.
TEST(Paths, UnreadableFilesAndFoldersAreForbidden) {
  TempDir dir;
  dir.write("open.txt", "open");
  dir.write("closed.txt", "closed");
  dir.write("shut/file.txt", "shut");
  dir.write("blind/file.txt", "blind");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir.path() + "/closed.txt").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir.path() + "/shut").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir.path() + "/blind").c_str(), 0711), 0);  // entered, not listed

  std::vector<std::string> argv;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run the server as nobody";
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  int port = e2e::free_port();
  for (const std::string& a : {std::string(TORNEL_BIN), std::string("-d"), dir.path(), std::string("-p"),
                               std::to_string(port)})
    argv.push_back(a);
  e2e::Process server(argv, dir.path());
  ASSERT_TRUE(server.wait_listening(port)) << server.err();

  const std::string forbidden = reply(403, "Forbidden", "Permission Denied");
  struct Case {
    const char* uri;
    std::string want;
  } cases[] = {
      {"/closed.txt", forbidden},
      {"/shut/file.txt", forbidden},
      {"/shut/", forbidden},
      {"/blind/", forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A client that asked to keep the connection would get the kept form.
    EXPECT_EQ(e2e::exchange(port, std::string("GET ") + c.uri + " HTTP/1.1\r\nConnection: close\r\n\r\n"), c.want);
  }
  EXPECT_EQ(status_and_body(e2e::exchange(port, "GET /blind/file.txt HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK | blind");
  EXPECT_EQ(status_and_body(e2e::exchange(port, "GET /open.txt HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK | open");
}

}  // namespace
