// Scripts of the Windows build, run under Wine: a batch file, which the
// server starts in the command interpreter, and a script whose first line
// names its interpreter. Both go through the same relay as on Linux; only
// the scripts differ, as sh, perl and python are not Windows programs.
// These tests run only against the Windows build (TORNEL_E2E_WINDOWS).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <chrono>
#include <string>

#include "harness.h"

namespace {

using e2e::Server;
using e2e::TempDir;

std::string get(int port, const std::string& uri) {
  return e2e::exchange(port, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

const char* windows_build() {
  const char* dir = getenv("TORNEL_E2E_WINDOWS");
  return dir && *dir ? dir : nullptr;
}

TEST(WineScripts, BatchFileAnswersThroughTheRelay) {
  if (!windows_build()) GTEST_SKIP() << "only against the Windows build";
  TempDir dir;
  // cmd.exe writes "\r\n" after each echo; "echo." is an empty line.
  dir.write("hello.bat",
            "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho hello %QUERY_STRING% %REQUEST_METHOD%\r\n");
  // A name with a space: the command line quotes it whole.
  dir.write("two words.bat", "@echo off\r\necho Status: 404\r\necho.\r\necho missing\r\n");
  // A batch file whose name the command interpreter would read as more
  // than a name is refused rather than run.
  dir.write("a&b.bat", "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho ran\r\n");
  Server s(dir.path(), {"-c", ".bat"});
  EXPECT_EQ(get(s.port, "/hello.bat?x=1"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello x=1 GET\r\n");
  EXPECT_EQ(get(s.port, "/two%20words.bat"), "HTTP/1.1 404 OK\r\nStatus: 404\r\n\r\nmissing\r\n");
  EXPECT_EQ(get(s.port, "/a%26b.bat"), "HTTP/1.1 500 Server Error\r\n\r\n500 Cannot exec CGI");
}

TEST(WineScripts, InterpreterFromTheFirstLine) {
  if (!windows_build()) GTEST_SKIP() << "only against the Windows build";
  TempDir dir;
  std::string interpreter = std::string(windows_build()) + "/tests/cgi_interpreter.exe";
  // The interpreter gets the script's path as its one argument however
  // the request's query looks (a query without '=' is no argument list
  // here), and the script's environment.
  dir.write("cgi-bin/echo.cgi", "#!" + interpreter +
                                    "\nContent-Type: text/plain\r\n\r\nargs $ARGC query [$QUERY_STRING] name "
                                    "$SCRIPT_NAME root [$SystemRoot]");
  dir.write("cgi-bin/none.cgi", "#!" + interpreter + ".missing\nContent-Type: text/plain\r\n\r\nnever");
  Server s(dir.path());
  std::string answer = get(s.port, "/cgi-bin/echo.cgi?a+b%20c");
  EXPECT_EQ(answer.substr(0, 45), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n") << answer;
  std::string body = e2e::body_of(answer);
  EXPECT_EQ(body.substr(0, body.find(" root ")), "args 1 query [a+b%20c] name /cgi-bin/echo.cgi") << body;
  // A child without SystemRoot could not start Winsock: the server adds it.
  EXPECT_EQ(body.find("root []"), std::string::npos) << body;
  EXPECT_EQ(get(s.port, "/cgi-bin/none.cgi"), "HTTP/1.1 500 Server Error\r\n\r\n500 Cannot exec CGI");
}

}  // namespace

namespace {

// Without OpenSSL 3's DLL (none is installed under Wine here) a TLS
// listener is refused with the name of what is missing, and the command
// ends with 1, as on Linux without libssl.
TEST(WineTls, MissingDllIsRefusedWithItsName) {
  if (!windows_build()) GTEST_SKIP() << "only against the Windows build";
  TempDir dir;
  dir.write("server.pem", "not read: the library comes first\n");
  e2e::Process proc({TORNEL_BIN, "-d", dir.path(), "-p", std::to_string(e2e::free_port()), "-s",
                     dir.path() + "/server.pem"},
                    dir.path());
  int status = proc.wait_exit(std::chrono::seconds(20));
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(proc.err().find("cannot load libssl-3-x64.dll"), std::string::npos) << proc.err();
}

}  // namespace
