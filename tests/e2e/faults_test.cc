// Platform calls made to fail on purpose (the server built with
// TORNEL_FAULTS): the reply the client then gets, and that the server goes on
// serving. Each row starts its own server with one fault switched on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::Process;
using e2e::TempDir;

std::string reply(int status, const std::string& reason, const std::string& message) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n" + std::to_string(status) + " " + message;
}

// The status line and the body of a response.
std::string status_and_body(const std::string& response) {
  return response.substr(0, response.find("\r\n")) + " | " + e2e::body_of(response);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("small.txt", "small");
    dir_.write("other.txt", "other");
    dir_.write("closed.txt", "closed");
    dir_.write("big.bin", std::string(100000, 'b'));
    dir_.write("d/a.txt", "a");
    dir_.write("s.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran'\n");
    fs::permissions(dir_.path() + "/s.cgi", fs::perms::owner_all);
    dir_.write("cert.pem", "not read: the fault comes first\n");
  }
  std::vector<std::string> argv(int port, bool tls = false) const {
    std::vector<std::string> a = {FAULTS_SERVER_BIN, "-d", dir_.path(), "-p", std::to_string(port), "-k", "0"};
    if (tls) {
      a.push_back("-s");
      a.push_back(dir_.path() + "/cert.pem");
    }
    return a;
  }
  TempDir dir_;
};

TEST_F(Faults, EachFailedCallGetsItsReplyAndTheServerGoesOn) {
  const std::string small_ok = "HTTP/1.1 200 OK | small";
  struct Case {
    const char* label;
    const char* fault;
    const char* request;
    std::string want;       // the whole reply, or "status line | body" when whole is false
    bool whole;
    const char* next;       // a request the fault does not touch
    std::string next_want;  // its "status line | body"
  } cases[] = {
      {"open refused", "open:EACCES:/closed.txt", "/closed.txt", reply(403, "Forbidden", "Permission Denied"), true,
       "/small.txt", small_ok},
      {"open out of descriptors", "open:EMFILE:/small.txt", "/small.txt", reply(500, "Error", "Internal Error"), true,
       "/other.txt", "HTTP/1.1 200 OK | other"},
      {"read fails: the body is cut short", "read:EIO", "/small.txt", "HTTP/1.1 200 OK | ", false, "/missing",
       "HTTP/1.1 404 Not Found | 404 Not Found"},
      // A file read a buffer at a time needs no socket pair: it is served.
      {"socket pair: a large file", "socketpair:EMFILE", "/big.bin", "HTTP/1.1 200 OK | " + std::string(100000, 'b'),
       false, "/small.txt", small_ok},
      {"socket pair of a script", "socketpair:EMFILE", "/s.cgi", reply(500, "Server Error", "Cannot exec CGI"), true,
       "/small.txt", small_ok},
      {"spawn", "spawn:ENOMEM:s.cgi", "/s.cgi", reply(500, "Server Error", "Cannot exec CGI"), true, "/small.txt",
       small_ok},
      {"directory find refused", "find_first:EACCES:/d/", "/d/", reply(403, "Forbidden", "Permission Denied"), true,
       "/small.txt", small_ok},
      {"directory find fails", "find_first:EIO:/d/", "/d/", reply(500, "Error", "Cannot open dir"), true, "/small.txt",
       small_ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int port = e2e::free_port();
    Process server(argv(port), dir_.path(), {std::string("TORNEL_FAULT=") + c.fault});
    ASSERT_TRUE(server.wait_listening(port)) << server.err();
    std::string got = e2e::exchange(port, std::string("GET ") + c.request + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.whole ? got : status_and_body(got), c.want);
    EXPECT_EQ(status_and_body(e2e::exchange(port, std::string("GET ") + c.next + " HTTP/1.1\r\n\r\n")), c.next_want);
    EXPECT_TRUE(server.running());
  }
}

// A listing whose enumeration fails after its first entry ends there.
TEST_F(Faults, ListingEndsWhereTheEnumerationFails) {
  int port = e2e::free_port();
  Process server(argv(port), dir_.path(), {"TORNEL_FAULT=find_next:EIO"});
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  std::string got = e2e::exchange(port, "GET /d/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  size_t rows = 0;
  for (size_t at = got.find("<tr><td>"); at != std::string::npos; at = got.find("<tr><td>", at + 1)) ++rows;
  // Whole, ".." and "a.txt" make two rows; the first entry comes from the
  // enumeration's start, and is "." (not listed) or one of them.
  EXPECT_LT(rows, 2u) << got;
  EXPECT_EQ(status_and_body(e2e::exchange(port, "GET /small.txt HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK | small");
}

// Without its TLS library the server cannot serve the certificate it was
// given: it ends at start-up, saying why.
TEST_F(Faults, TlsLibraryMissingIsFatalAtStartUp) {
  struct Case {
    const char* fault;
    const char* message;
  } cases[] = {
      {"library_open:ENOENT", "ssl_init: cannot load "},
      {"library_symbol:ENOENT:SSL_CTX_new", " lacks SSL_CTX_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Process server(argv(e2e::free_port(), true), dir_.path(), {std::string("TORNEL_FAULT=") + c.fault});
    int status = server.wait_exit();
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
  }
}

}  // namespace
