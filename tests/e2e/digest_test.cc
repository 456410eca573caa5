// HTTP Digest authentication end to end: the challenge, files, listings and
// registered pages behind passwords files, and real clients (curl, Python's
// urllib, headless Chromium) with files written by our tool and by htdigest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Programs by full path: the harness starts them without a PATH search.
const char kPython[] = "/usr/bin/python3";
const char kCurl[] = "/usr/bin/curl";
const char kNode[] = "/usr/bin/node";
// The first argument picks the script's mode: the tests below use "pty", "answers" and "urllib".
const std::string kClients = std::string(SOURCE_DIR) + "/tests/e2e/digest_clients.py";
const std::string kBrowser = std::string(SOURCE_DIR) + "/tests/e2e/digest_browser.mjs";

// Adds a user (or changes the password) with `tornel --passwd`, the password
// on standard input. Returns the exit status; *out gets standard output.
int passwd(const std::string& file, const std::string& realm, const std::string& user,
           const std::string& password, std::string* out = nullptr) {
  int status = -1;
  // The words after the script become $0 to $5, with "sh" filling $0, so the shell expands them
  // inside quotes and never parses them. Passwords such as "pw one" or "bob's pw" therefore arrive
  // unchanged. A pipeline's status is that of its last command, so the caller gets the tool's exit
  // status and not that of printf.
  std::string text = e2e::run({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$2\" --passwd \"$3\" \"$4\" \"$5\"",
                               "sh", password, TORNEL_BIN, file, realm, user},
                              &status);
  if (out) *out = text;
  return status;
}

// The code stays 0 when curl printed nothing that could be split, which no expected status
// matches.
struct Fetched {
  int code = 0;
  std::string body;
};

// curl with --digest; no credentials when userpass is empty.
Fetched curl(const std::string& url, const std::string& userpass = "") {
  // The -w text goes after the body, so the output ends in a newline and the status code. For a
  // body of "any text\n" it is "any text\n\n200", which the code below splits into "any text\n"
  // and 200.
  std::vector<std::string> argv = {kCurl, "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  // With --digest curl first asks without an answer and then repeats the request with one computed
  // from the challenge. The code and body are those of the last reply, so a 401 here means that
  // the answer was refused.
  if (!userpass.empty()) argv.insert(argv.end(), {"--digest", "-u", userpass});
  argv.push_back(url);
  std::string out = e2e::run(argv);
  Fetched f;
  // The search runs from the end because the body may hold newlines of its own.
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return f;
  f.code = atoi(out.c_str() + nl + 1);
  f.body = out.substr(0, nl);
  return f;
}

// Without a CRLF, find gives npos and the whole response is returned, so a failed comparison shows
// all that arrived.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The embedding test program: "/private/page" and "/open/page" registered.
struct AuthServer {
  AuthServer(const std::string& root, std::vector<std::string> args)
      : port(e2e::free_port()), proc(make_argv(port, std::move(args)), root) {}
  // Static because it runs in the constructor's initialiser list, before proc exists. The port
  // goes first on the command line, ahead of the test's own options.
  static std::vector<std::string> make_argv(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {AUTH_SERVER_BIN, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Must stay declared before proc: members are initialised in declaration order, and proc's
  // arguments are built from port.
  int port;
  e2e::Process proc;
};

// A site with a protected folder: secret/.htpasswd (ann, "pw one"),
// secret/page.txt, secret/who.cgi (prints the user the script was given),
// secret/sub/inner.txt (sub has no file of its own), and open.txt at the top.
class ProtectedSite : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so no test goes on with a half-built
  // site.
  void SetUp() override {
    dir_.write("open.txt", "open text\n");
    dir_.write("secret/page.txt", "secret text\n");
    dir_.write("secret/sub/inner.txt", "inner text\n");
    // Python's own \n plus the newline that print adds make the blank line that ends the script's
    // header.
    dir_.write("secret/who.cgi",
               "#!/usr/bin/python3\nimport os\nprint('Content-Type: text/plain\\n')\n"
               "print('user', os.environ.get('REMOTE_USER'), os.environ.get('AUTH_TYPE'))\n");
    ASSERT_EQ(chmod((dir_.path() + "/secret/who.cgi").c_str(), 0755), 0);
    // The realm is hashed into the stored line, so it has to equal the one in the server's
    // challenge. The tests on this fixture start the server without -N and rely on "example.org"
    // being its default.
    ASSERT_EQ(passwd(dir_.path() + "/secret/.htpasswd", "example.org", "ann", "pw one"), 0);
  }
  e2e::TempDir dir_;
};

// The raw requests carry no credentials, so each reply shows what the server decides before anyone
// has logged in.
TEST_F(ProtectedSite, ChallengeComesBeforeEveryOtherAnswer) {
  e2e::Server server(dir_.path());
  // The nonce is a time in whole seconds, so clock readings on both sides of the request bound it.
  // All three may fall in the same second, hence the inclusive comparisons below.
  long before = static_cast<long>(time(nullptr));
  std::string reply = e2e::exchange(server.port, "GET /secret/page.txt HTTP/1.1\r\n\r\n");
  long after = static_cast<long>(time(nullptr));
  std::smatch m;
  // regex_match has to consume the whole reply, so an extra header or a longer body fails as well.
  ASSERT_TRUE(std::regex_match(reply, m,
                               std::regex("HTTP/1\\.1 401 Unauthorized\r\n"
                                          "WWW-Authenticate: Digest qop=\"auth\", realm=\"example\\.org\", "
                                          "nonce=\"([0-9]+)\"\r\n\r\n401 Authorization required")))
      << reply;
  long nonce = std::stol(m[1]);
  EXPECT_GE(nonce, before);  // the server's clock at the time of the request
  EXPECT_LE(nonce, after);

  // The cases work in pairs. "/secret/missing" gives 401 where "/missing" gives 404, so a stranger
  // can't learn which names exist in the protected folder. No .htpasswd lies at the top of this
  // site, so the 403 for "/.htpasswd" goes by the name and not by a file found there.
  struct Case {
    const char* label;
    const char* path;
    const char* want_status;
  } cases[] = {
      {"missing file in the protected folder: 401 before 404", "/secret/missing", "HTTP/1.1 401 Unauthorized"},
      {"the passwords file itself", "/secret/.htpasswd", "HTTP/1.1 401 Unauthorized"},
      {"the folder's listing", "/secret/", "HTTP/1.1 401 Unauthorized"},
      {"a script: not run", "/secret/who.cgi", "HTTP/1.1 401 Unauthorized"},
      {"a subfolder is not covered by its parent's file", "/secret/sub/inner.txt", "HTTP/1.1 200 OK"},
      {"unprotected file", "/open.txt", "HTTP/1.1 200 OK"},
      {"unprotected missing file", "/missing", "HTTP/1.1 404 Not Found"},
      {"a passwords file is never served", "/.htpasswd", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status_line(e2e::exchange(server.port, std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n")),
              c.want_status);
  }
}

TEST_F(ProtectedSite, CurlGetsInWithTheRightPasswordOnly) {
  e2e::Server server(dir_.path());
  // The same paths that gave 401 without credentials now give their ordinary answers: 200, 404, or
  // 403 for the passwords file, which even a valid user can't read. The query case matters because
  // the digest is computed over the request URI, so both sides must use it with "?a=1%202" exactly
  // as sent.
  struct Case {
    const char* label;
    const char* path;
    const char* userpass;
    int want_code;
    const char* want_body;  // a part of it
  } cases[] = {
      {"file", "/secret/page.txt", "ann:pw one", 200, "secret text"},
      {"listing", "/secret/", "ann:pw one", 200, "page.txt"},
      {"script sees the user", "/secret/who.cgi", "ann:pw one", 200, "user ann Digest"},
      {"missing file once in", "/secret/missing", "ann:pw one", 404, "404 Not Found"},
      {"passwords file once in", "/secret/.htpasswd", "ann:pw one", 403, "403 Permission Denied"},
      {"query kept in the answered URI", "/secret/page.txt?a=1%202", "ann:pw one", 200, "secret text"},
      {"wrong password", "/secret/page.txt", "ann:pw two", 401, "401 Authorization required"},
      {"user in another case", "/secret/page.txt", "Ann:pw one", 401, "401 Authorization required"},
      {"unknown user", "/secret/page.txt", "bob:pw one", 401, "401 Authorization required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fetched f = curl(url(server.port, c.path), c.userpass);
    EXPECT_EQ(f.code, c.want_code);
    EXPECT_NE(f.body.find(c.want_body), std::string::npos) << f.body;
  }
}

TEST_F(ProtectedSite, ChromiumWithHttpCredentials) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  e2e::Server server(dir_.path());
  // One browser run visits both addresses. For each, the script prints a STATUS line with the code
  // and address, followed by the page's text.
  int status = -1;
  std::string out = e2e::run({kNode, kBrowser, "ann", "pw one", url(server.port, "/secret/page.txt"),
                              url(server.port, "/secret/")},
                             &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("STATUS 200 " + url(server.port, "/secret/page.txt") + "\nsecret text"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("STATUS 200 " + url(server.port, "/secret/") + "\nIndex of /secret/"),
            std::string::npos)
      << out;

  // The script exits with 0 for a refused login too, so the refusal has to be read from the STATUS
  // line and from the missing page text.
  out = e2e::run({kNode, kBrowser, "ann", "wrong", url(server.port, "/secret/page.txt")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("STATUS 401 "), std::string::npos) << out;
  EXPECT_EQ(out.find("secret text"), std::string::npos) << out;
}

TEST_F(ProtectedSite, HtdigestFilesWorkUnchanged) {
  if (access("/usr/bin/htdigest", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/htdigest (apache2-utils)";
  std::string file = dir_.path() + "/secret/.htpasswd";
  // Removes the fixture's file, so that the one htdigest creates with -c holds bob alone.
  unlink(file.c_str());
  int status = -1;
  // In "pty" mode the words before "--" are the command to run on a terminal and those after it
  // are the lines to type. The password is there twice because htdigest asks for it again. The
  // command's own exit status comes back in the output as "EXIT n".
  std::string shown = e2e::run({kPython, kClients, "pty", "/usr/bin/htdigest", "-c", file, "example.org",
                                "bob", "--", "bob's pw", "bob's pw"},
                               &status);
  ASSERT_NE(shown.find("EXIT 0"), std::string::npos) << shown;
  std::string written = e2e::read_file(file);
  ASSERT_EQ(written.rfind("bob:example.org:", 0), 0u) << written;

  // Our tool adds to the file and leaves htdigest's line as it was.
  ASSERT_EQ(passwd(file, "example.org", "carol", "carol pw"), 0);
  std::string both = e2e::read_file(file);
  EXPECT_EQ(both.substr(0, written.size()), written);

  e2e::Server server(dir_.path());
  EXPECT_EQ(curl(url(server.port, "/secret/page.txt"), "bob:bob's pw").code, 200);
  EXPECT_EQ(curl(url(server.port, "/secret/page.txt"), "carol:carol pw").code, 200);
  // Carol's password is valid in this file, but only together with her name.
  EXPECT_EQ(curl(url(server.port, "/secret/page.txt"), "bob:carol pw").code, 401);
}

TEST(DigestServer, GlobalPasswordsFileAndRealmOption) {
  // The passwords file lives outside the served folder, and no .htpasswd is written inside it, so
  // the challenge below can come from -P alone.
  e2e::TempDir dir, outside;
  dir.write("any.txt", "any text\n");
  std::string file = outside.path() + "/staff";
  // This realm and the -N value must be the same text: the stored hash covers user, realm and
  // password together, so with another realm the right password would fail.
  ASSERT_EQ(passwd(file, "Staff Only", "ann", "pw"), 0);
  e2e::Server server(dir.path(), {"-P", file, "-N", "Staff Only"});
  std::string reply = e2e::exchange(server.port, "GET /any.txt HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find("realm=\"Staff Only\""), std::string::npos) << reply;
  EXPECT_EQ(curl(url(server.port, "/any.txt"), "ann:pw").body, "any text\n");
  EXPECT_EQ(curl(url(server.port, "/missing"), "ann:pw").code, 404);
  EXPECT_EQ(curl(url(server.port, "/any.txt"), "ann:nope").code, 401);
}

class RegisteredPages : public ::testing::Test {
 protected:
  // The passwords file is kept out of dir_, so protection comes from the -protect entry and not
  // from a file found beside the pages.
  void SetUp() override {
    file_ = outside_.path() + "/private";
    ASSERT_EQ(passwd(file_, "example.org", "ann", "pw one"), 0);
    dir_.write("open/readme.txt", "readme\n");
  }
  e2e::TempDir dir_, outside_;
  std::string file_;  // outside the document root
};

TEST_F(RegisteredPages, ProtectEntryGuardsEverySpellingOfItsPrefix) {
  AuthServer server(dir_.path(), {"-protect", "/private", file_});
  // Constructing AuthServer just starts the program; a request sent before it listens would find
  // nobody on the port.
  ASSERT_TRUE(server.proc.wait_listening(server.port)) << server.proc.err();
  EXPECT_EQ(curl(url(server.port, "/private/page"), "ann:pw one").body, "page private\n");
  EXPECT_EQ(curl(url(server.port, "/private/page"), "ann:pw two").code, 401);
  EXPECT_EQ(curl(url(server.port, "/open/page")).body, "page open\n");
  EXPECT_EQ(curl(url(server.port, "/open/readme.txt")).code, 200);

  // "%70" is "p", so the second path decodes to "/private/page"; the next two reach it after "//"
  // and "/./" are reduced. They are sent raw because curl would remove the "/./" itself. The last
  // path has no page registered and still gets 401, since the prefix is what is guarded.
  for (const char* path : {"/private/page", "/%70rivate/page", "//private/page", "/./private/page",
                           "/private/missing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(status_line(e2e::exchange(server.port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 401 Unauthorized");
  }
}

TEST_F(RegisteredPages, AnswersAreBoundToTheirUriAndExpire) {
  AuthServer server(dir_.path(), {"-protect", "/private", file_});
  ASSERT_TRUE(server.proc.wait_listening(server.port)) << server.proc.err();
  int status = -1;
  std::string out = e2e::run({kPython, kClients, "answers", std::to_string(server.port), "ann", "pw one",
                              "example.org", "/private/page"},
                             &status);
  ASSERT_EQ(status, 0) << out;
  // The steps depend on each other. An answer made for one URI is refused at another, without
  // stale. An outdated nonce is refused with stale=true, which tells a client to retry with the
  // new nonce and not ask for the password again. The last step does so and gets in.
  std::regex want(
      "no credentials: HTTP/1\\.1 401 Unauthorized \\| Digest qop=\"auth\", realm=\"example\\.org\", nonce=\"\\d+\"\n"
      "right: HTTP/1\\.1 200 OK \\| \n"
      "replayed elsewhere: HTTP/1\\.1 401 Unauthorized \\| Digest qop=\"auth\", realm=\"example\\.org\", "
      "nonce=\"\\d+\"\n"
      "old nonce: HTTP/1\\.1 401 Unauthorized \\| Digest qop=\"auth\", realm=\"example\\.org\", nonce=\"\\d+\", "
      "stale=true\n"
      "nonce of the new challenge: HTTP/1\\.1 200 OK \\| \n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(RegisteredPages, PythonUrllib) {
  AuthServer server(dir_.path(), {"-protect", "/private", file_});
  ASSERT_TRUE(server.proc.wait_listening(server.port)) << server.proc.err();
  EXPECT_EQ(e2e::run({kPython, kClients, "urllib", url(server.port, "/private/page"), "ann", "pw one"}),
            "STATUS 200\npage private\n");
  EXPECT_EQ(e2e::run({kPython, kClients, "urllib", url(server.port, "/private/page"), "ann", "pw two"}),
            "STATUS 401\n");
}

TEST(PasswdTool, AddsAndChangesFromStandardInput) {
  e2e::TempDir dir;
  std::string file = dir.path() + "/users";
  std::string out;
  ASSERT_EQ(passwd(file, "example.org", "ann", "first pw", &out), 0);
  EXPECT_EQ(out, "Added user ann in realm example.org to " + file + "\n");
  // The output keeps the newline that print adds, so hash ends a line by itself and the comparison
  // below also checks the file's line ending.
  std::string hash = e2e::run(
      {kPython, "-c", "import hashlib; print(hashlib.md5(b'ann:example.org:first pw').hexdigest())"});
  EXPECT_EQ(e2e::read_file(file), "ann:example.org:" + hash);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // lines are password equivalents

  // The same user in another realm is a separate entry. It gives the file a second line, which the
  // next change must leave in place.
  ASSERT_EQ(passwd(file, "other.realm", "ann", "x", &out), 0);
  ASSERT_EQ(passwd(file, "example.org", "ann", "second pw", &out), 0);
  EXPECT_EQ(out, "Changed the password of user ann in realm example.org in " + file + "\n");
  hash = e2e::run(
      {kPython, "-c", "import hashlib; print(hashlib.md5(b'ann:example.org:second pw').hexdigest())"});
  std::string text = e2e::read_file(file);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "ann:example.org:" + hash);
  // Still two lines: the new password replaced ann's first line and was not appended as a third.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // Refusals leave the file alone.
  struct Case {
    const char* label;
    std::vector<std::string> argv;
    int want;
  } cases[] = {
      {"too few words", {"/bin/sh", "-c", "echo pw | \"$0\" --passwd \"$1\" example.org", TORNEL_BIN, file}, 2},
      {"colon in the user", {"/bin/sh", "-c", "echo pw | \"$0\" --passwd \"$1\" example.org a:b", TORNEL_BIN, file}, 2},
      {"no password at all", {"/bin/sh", "-c", "\"$0\" --passwd \"$1\" example.org ann </dev/null", TORNEL_BIN, file}, 1},
      {"empty password", {"/bin/sh", "-c", "echo | \"$0\" --passwd \"$1\" example.org ann", TORNEL_BIN, file}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int status = -1;
    e2e::run(c.argv, &status);
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(e2e::read_file(file), text);
  }
  EXPECT_NE(e2e::run({TORNEL_BIN, "--help"}).find("--passwd FILE REALM USER"), std::string::npos);
}

TEST(PasswdTool, TerminalInputIsNotShownAndMustMatch) {
  e2e::TempDir dir;
  std::string file = dir.path() + "/users";
  // The captured output is all that the terminal showed, echo included, so the password's absence
  // from it proves that typing was hidden.
  std::string shown = e2e::run(
      {kPython, kClients, "pty", TORNEL_BIN, "--passwd", file, "example.org", "ann", "--", "Hidden1", "Hidden1"});
  EXPECT_NE(shown.find("New password: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Re-type new password: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Hidden1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EXIT 0"), std::string::npos) << shown;
  std::string text = e2e::read_file(file);
  EXPECT_EQ(text.rfind("ann:example.org:", 0), 0u) << text;

  shown = e2e::run(
      {kPython, kClients, "pty", TORNEL_BIN, "--passwd", file, "example.org", "ann", "--", "Hidden2", "Typo2"});
  EXPECT_NE(shown.find("do not match"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EXIT 1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Hidden2"), std::string::npos) << shown;
  // A mismatch leaves the stored line as it was, so "Hidden1" is still the password for the login
  // below.
  EXPECT_EQ(e2e::read_file(file), text);

  // The password typed on the terminal is the one the server then takes.
  e2e::TempDir site;
  site.write("s/page.txt", "terminal text\n");
  std::string rename_to = site.path() + "/s/.htpasswd";
  // The folder "s" exists by now because page.txt was written first. Moving the file in under this
  // name is what puts the folder behind a password.
  ASSERT_EQ(::rename(file.c_str(), rename_to.c_str()), 0);
  e2e::Server server(site.path());
  EXPECT_EQ(curl(url(server.port, "/s/page.txt"), "ann:Hidden1").body, "terminal text\n");
}

}  // namespace
