// The server core through the standalone program: the replies of its own
// making, heads in pieces and at the size limit, vanishing and silent
// clients, the configuration file, the logs, and an orderly stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Drives the server program over sockets and compares what comes back, often byte for byte, with
// the text reply builds: status line, optional extra header, blank line, then the status and
// message again as the body. Most tests fill a temporary folder, start a server on it and talk to
// it through e2e::exchange for one whole request, or through e2e::Client where timing or a held
// connection matters. Tests of fatal start-up errors run the program directly and look at its exit
// status and messages. The folder is declared before the server, so it is destroyed after it.
std::string reply(int status, const std::string& reason, const std::string& message,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + (extra.empty() ? "" : extra + "\r\n") +
         "\r\n" + std::to_string(status) + " " + message;
}

// One server answers the whole table, and each comparison covers the full response, so an added
// header would fail it too. The 304 row has an empty message: its body is "304 " with the blank at
// the end.
TEST(ServerReplies, OwnRepliesByteForByte) {
  e2e::TempDir dir;
  dir.mkdir("docs");
  dir.mkdir("my dir");
  dir.write("page.txt", "hello");
  e2e::Server server(dir.path());
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  } cases[] = {
      {"forbidden byte", "GET /\t HTTP/1.1\r\n\r\n", reply(400, "Bad Request", "Bad request")},
      {"two words", "GET /a\r\n\r\n", reply(400, "Bad Request", "Bad Request")},
      {"URI without slash", "GET a HTTP/1.1\r\n\r\n", reply(400, "Bad Request", "Bad Request")},
      {"not HTTP", "GET /a XYZ/1.0\r\n\r\n", reply(501, "Bad Protocol", "Procotol Not Supported")},
      {"unknown method", "DELETE /a HTTP/1.1\r\n\r\n", reply(501, "Not Implemented", "Method Not Implemented")},
      {"missing path", "GET /missing HTTP/1.1\r\n\r\n", reply(404, "Not Found", "Not Found")},
      {"passwords file", "GET /sub/.HTPASSWD HTTP/1.1\r\n\r\n", reply(403, "Forbidden", "Permission Denied")},
      {"passwords file in a name", "GET /x.htpasswd.bak HTTP/1.1\r\n\r\n",
       reply(403, "Forbidden", "Permission Denied")},
      {"directory without slash", "GET /docs HTTP/1.1\r\n\r\n",
       reply(301, "Moved Permanently", "Moved, Location: /docs/", "Location: /docs/")},
      {"decoded directory, query dropped", "GET /my%20dir?x=1 HTTP/1.1\r\n\r\n",
       reply(301, "Moved Permanently", "Moved, Location: /my dir/", "Location: /my dir/")},
      {"dots cannot climb out", "GET /docs/../../../etc/passwd HTTP/1.1\r\n\r\n", reply(404, "Not Found", "Not Found")},
      {"encoded dots cannot climb out", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n",
       reply(404, "Not Found", "Not Found")},
      {"not modified", "GET /page.txt HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT\r\n\r\n",
       reply(304, "Not Modified", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(e2e::exchange(server.port, c.request), c.want);
  }
}

// The command answers any Host, as it always has, unless -H (loopback_host)
// names its port: then only requests addressed to the loopback name at that
// port are answered, and a kept connection ends with a refusal, as with the
// other client errors.
TEST(ServerReplies, LoopbackHostOnlyWhenAsked) {
  e2e::TempDir dir;
  dir.write("page.txt", "hello");
  const std::string misdirected =
      reply(421, "Misdirected Request", "Misdirected Request: this server answers only its loopback name");
  const std::string get = "GET /page.txt HTTP/1.1\r\nHost: ";
  {
    e2e::Server any(dir.path());
    EXPECT_EQ(e2e::body_of(e2e::exchange(any.port, get + "attacker.example\r\n\r\n")), "hello");
  }
  int port = e2e::free_port();
  const std::string p = std::to_string(port);
  e2e::Process server({TORNEL_BIN, "-d", dir.path(), "-p", p, "-H", p, "-l", dir.path() + "/access.log"},
                      dir.path());
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  EXPECT_EQ(e2e::body_of(e2e::exchange(port, get + "localhost:" + p + "\r\nConnection: close\r\n\r\n")), "hello");
  // The refusal ends a connection its client asked to keep, and says so.
  const std::string misdirected_kept =
      reply(421, "Misdirected Request", "Misdirected Request: this server answers only its loopback name",
            "Connection: close");
  EXPECT_EQ(e2e::exchange(port, get + "attacker.example:" + p + "\r\nConnection: close\r\n\r\n"), misdirected);
  EXPECT_EQ(e2e::exchange(port, get + "attacker.example:" + p + "\r\n\r\n"), misdirected_kept);

  e2e::Client kept(port);
  ASSERT_TRUE(kept.send(get + "127.0.0.1:" + p + "\r\n\r\n" + get + "attacker.example\r\n\r\n" + get +
                        "127.0.0.1:" + p + "\r\n\r\n"));
  std::string replies = kept.read_all();
  EXPECT_EQ(replies.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << replies;
  EXPECT_EQ(replies.find("hello"), replies.rfind("hello")) << replies;  // the third is not answered
  ASSERT_GE(replies.size(), misdirected_kept.size());
  EXPECT_EQ(replies.substr(replies.size() - misdirected_kept.size()), misdirected_kept);

  server.signal(SIGTERM);
  ASSERT_NE(server.wait_exit(), -1);
  // A refused request has its line, with its status.
  std::string access = e2e::read_file(dir.path() + "/access.log");
  EXPECT_NE(access.find("\"GET /page.txt HTTP/1.1\" 421 "), std::string::npos) << access;
}

TEST(ServerReplies, HeaderInjectionThroughADirectoryName) {
  e2e::TempDir dir;
  // Carriage return and line feed are allowed in a file name. Written out decoded in Location they
  // would end the header and start a second one, so the reply must carry them as %0D%0A, while the
  // space stays a space.
  dir.mkdir("a\r\nSet-Cookie: x=1");
  e2e::Server server(dir.path());
  std::string got = e2e::exchange(server.port, "GET /a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got, reply(301, "Moved Permanently", "Moved, Location: /a%0D%0ASet-Cookie: x=1/",
                       "Location: /a%0D%0ASet-Cookie: x=1/"));
}

TEST(ServerReplies, ListingsOffDeniesADirectoryWithoutIndex) {
  e2e::TempDir dir;
  dir.mkdir("docs");
  e2e::Server server(dir.path(), {"-D", "0"});
  EXPECT_EQ(e2e::exchange(server.port, "GET /docs/ HTTP/1.1\r\n\r\n"),
            reply(403, "Forbidden", "Directory Listing Denied"));
}

TEST(ServerHeads, ArrivingInPieces) {
  e2e::TempDir dir;
  e2e::Server server(dir.path());
  e2e::Client c(server.port);
  const std::string request = "GET /missing HTTP/1.1\r\nHost: x\r\nUser-Agent: pieces\r\n\r\n";
  // The 54 bytes go out in eight pieces of up to 7. The last is "s\r\n\r\n", so the blank line
  // that ends the head is complete only then.
  for (size_t i = 0; i < request.size(); i += 7) {
    ASSERT_TRUE(c.send(request.substr(i, 7)));
    if (i + 7 < request.size()) {
      // The pause lets the server read a piece by itself; the read then shows that it has not
      // answered a head without its end.
      std::this_thread::sleep_for(30ms);
      ASSERT_EQ(c.read_some(1ms), "");
    }
  }
  EXPECT_EQ(c.read_all(), reply(404, "Not Found", "Not Found"));
}

TEST(ServerHeads, SizeLimit) {
  e2e::TempDir dir;
  e2e::Server server(dir.path());
  auto head_of = [](size_t total) {
    // "GET /missing HTTP/1.1\r\nX: aaaa...\r\n\r\n", exactly `total` bytes.
    std::string start = "GET /missing HTTP/1.1\r\nX: ";
    // The start is 26 bytes and the end 4, so 65535 takes 65505 letters. A total below 30 would
    // wrap the unsigned subtraction.
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // The longest head that fits is answered as a request.
  EXPECT_EQ(e2e::exchange(server.port, head_of(65535)), reply(404, "Not Found", "Not Found"));
  // 65,535 bytes with no end in sight, and more.
  std::string no_end = "GET /missing HTTP/1.1\r\nX: " + std::string(65535 - 26, 'a');
  EXPECT_EQ(e2e::exchange(server.port, no_end), reply(400, "Bad Request", "Request is too big"));
  EXPECT_EQ(e2e::exchange(server.port, head_of(70000)), reply(400, "Bad Request", "Request is too big"));
}

// A head of more header lines than max_header_lines (100 by default, -L)
// gets 431 and the close, however many lines follow; one within the bound
// is answered. A kept connection ends with the refusal.
TEST(ServerHeads, HeaderLinesBound) {
  e2e::TempDir dir;
  dir.write("page.txt", "hello");
  const std::string too_many = reply(431, "Request Header Fields Too Large", "Too many header lines");
  auto head_with = [](int lines) {
    std::string head = "GET /page.txt HTTP/1.1\r\n";
    for (int i = 0; i < lines; ++i) head += ":\n";
    return head + "\r\n";
  };
  {
    e2e::Server server(dir.path(), {"-k", "1"});
    e2e::Client kept(server.port);
    ASSERT_TRUE(kept.send(head_with(100) + head_with(101) + head_with(0)));
    std::string replies = kept.read_all();
    EXPECT_EQ(replies.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << replies;
    EXPECT_EQ(replies.find("hello"), replies.rfind("hello")) << replies;  // the third is not answered
    ASSERT_GE(replies.size(), too_many.size());
    EXPECT_EQ(replies.substr(replies.size() - too_many.size()), too_many);
    EXPECT_EQ(e2e::exchange(server.port, head_with(21000)), too_many);
  }
  e2e::Server five(dir.path(), {"-L", "5"});
  EXPECT_EQ(e2e::body_of(e2e::exchange(five.port, head_with(5))), "hello");
  EXPECT_EQ(e2e::exchange(five.port, head_with(6)), too_many);
}

// The access log escapes the quotes and backslashes a client put in the
// URI, the user name, the Referer and the User-Agent: a client cannot end
// a quoted field and write fields of its own.
TEST(ServerLogs, ClientTextsInTheAccessLogAreEscaped) {
  e2e::TempDir dir;
  dir.write("page.txt", "hello");
  dir.write("secret/.htpasswd", "ann:example.org:0123456789abcdef0123456789abcdef\n");
  const std::string log = dir.path() + "/access.log";
  {
    e2e::Server server(dir.path(), {"-l", log});
    EXPECT_EQ(e2e::body_of(e2e::exchange(server.port, "GET /page.txt HTTP/1.1\r\nUser-Agent: plain/1\r\n\r\n")),
              "hello");
    e2e::exchange(server.port,
                  "GET /secret/x?q=\"a\"\\b HTTP/1.1\r\nUser-Agent: ua\" 200 1 \"forged\r\n"
                  "Referer: \\\"\r\nAuthorization: Digest username=u\"s\\er, nonce=\"1\"\r\n\r\n");
  }
  std::string text = e2e::read_file(log);
  std::regex date(R"(\[[0-9]{2}/[A-Za-z]{3}/[0-9]{4} [0-9:]{8}\])");
  text = std::regex_replace(text, date, "[D]");
  // The start-up's probe of the port: a connection that sent nothing.
  const std::string probe = "127.0.0.1 - - [D] \"  \" 0 0 - -\n";
  for (size_t at; (at = text.find(probe)) != std::string::npos;) text.erase(at, probe.size());
  EXPECT_EQ(text,
            "127.0.0.1 - - [D] \"GET /page.txt HTTP/1.1\" 200 5 - \"plain/1\" \n"
            "127.0.0.1 - u\\\"s\\\\er [D] \"GET /secret/x?q=\\\"a\\\"\\\\b HTTP/1.1\" 401 22 "
            "\"\\\\\\\"\" \"ua\\\" 200 1 \\\"forged\" \n");
}

TEST(ServerClients, VanishingAndManyIdleClientsDoNotDisturbOthers) {
  e2e::TempDir dir;
  // More connections than select() could ever watch: every descriptor
  // number is served.
  if (!e2e::allow_descriptors(2600)) GTEST_SKIP() << "descriptor limit too low";
  e2e::Server server(dir.path(), {"-l", dir.path() + "/access.log"});
  {
    e2e::Client half(server.port);
    ASSERT_TRUE(half.send("GET /miss"));
  }  // closed mid-head
  std::vector<std::unique_ptr<e2e::Client>> idle;
  for (int i = 0; i < 1200; ++i) {
    idle.push_back(std::make_unique<e2e::Client>(server.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_EQ(e2e::exchange(server.port, "GET /missing HTTP/1.1\r\n\r\n"), reply(404, "Not Found", "Not Found"));
  // The oldest idle client is still served too.
  ASSERT_TRUE(idle.front()->send("GET /missing HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(idle.front()->read_all(), reply(404, "Not Found", "Not Found"));
  std::string log = e2e::read_file(dir.path() + "/access.log");
  EXPECT_NE(log.find("] \"  \" 0 0 - -\n"), std::string::npos) << log;  // the vanished client
}

TEST(ServerClients, FiveThousandIdleConnectionsAndAClientServedBeside) {
  e2e::TempDir dir;
  constexpr int kIdle = 5000;
  // Both this process and the server (which inherits the limit) hold one
  // descriptor per connection.
  if (!e2e::allow_descriptors(kIdle + 200)) GTEST_SKIP() << "descriptor limit too low";
  dir.write("a.txt", "hello\n");
  e2e::Server server(dir.path());
  std::vector<std::unique_ptr<e2e::Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<e2e::Client>(server.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const std::string want = "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n";
  auto served = [&](const std::string& got) {
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.size() > want.size() &&
           got.compare(got.size() - want.size(), want.size(), want) == 0;
  };
  for (int i = 0; i < 20; ++i) {
    std::string got = e2e::exchange(server.port, "GET /a.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(served(got)) << i << ": " << got;
  }
  // The first and the last of the idle ones are still served.
  for (e2e::Client* c : {idle.front().get(), idle.back().get()}) {
    ASSERT_TRUE(c->send("GET /a.txt HTTP/1.1\r\n\r\n"));
    std::string got = c->read_all();
    EXPECT_TRUE(served(got)) << got;
  }
}

TEST(ServerClients, SilentClientIsDroppedAfterItsTime) {
  e2e::TempDir dir;
  e2e::Server server(dir.path());
  e2e::Client silent(server.port);
  ASSERT_TRUE(silent.connected());
  // The connection must still be open after 28 seconds and closed at most 5 seconds later, so the
  // server's time for a silent client has to lie between about 28 and 33 seconds. The test itself
  // takes that long.
  EXPECT_FALSE(silent.closed_within(28s));
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_EQ(silent.read_some(10ms), "");
}

// After a quiet longer than a connection's life, the connections that come
// are served: a life counts from their accept, whatever the loop waited.
TEST(ServerClients, ConnectionsAfterALongQuietAreServed) {
  e2e::TempDir dir;
  dir.write("a.txt", "alpha\n");
  e2e::Server server(dir.path());
  std::this_thread::sleep_for(33s);  // nothing to do: the loop waits all along
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<e2e::Client>(server.port));
  // The requests after the accepts, so that the connections are waited on.
  std::this_thread::sleep_for(200ms);
  for (auto& c : clients) {
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send("GET /a.txt HTTP/1.0\r\n\r\n"));
  }
  for (auto& c : clients) EXPECT_NE(c->read_all().find("\r\n\r\nalpha\n"), std::string::npos);
}

TEST(ServerLogs, AccessAndMessageLogLines) {
  e2e::TempDir dir;
  e2e::Server server(dir.path(), {"-l", dir.path() + "/access.log", "-e", dir.path() + "/error.log", "-v", "1"});
  e2e::exchange(server.port, "GET /missing?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: ua 1\r\n\r\n");
  e2e::exchange(server.port, "GET /missing HTTP/1.0\r\n\r\n");
  server.proc.signal(SIGTERM);
  ASSERT_NE(server.proc.wait_exit(), -1);

  std::string stamp = "\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d";
  std::string access = e2e::read_file(dir.path() + "/access.log");
  // The harness's start-up probe connects and leaves without a request. It
  // may be taken in the same pass as the first request, and then released
  // after it: its line comes first or second.
  std::regex probe("127\\.0\\.0\\.1 - - \\[" + stamp + "\\] \"  \" 0 0 - -\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(access, found, probe)) << access;
  size_t at = static_cast<size_t>(found.position(0));
  // Either the first line or the one right after the first newline. Cutting it out leaves the two
  // request lines for the full match below.
  EXPECT_TRUE(at == 0 || at == access.find('\n') + 1) << access;
  access.erase(at, static_cast<size_t>(found.length(0)));
  // The query stays in the logged request. The 9 is the length of "Not Found" without the "404 "
  // sent in front of it. A line with a user agent ends in a blank, one with "-" in its place does
  // not.
  std::regex want("127\\.0\\.0\\.1 - - \\[" + stamp +
                  "\\] \"GET /missing\\?q=1 HTTP/1\\.1\" 404 9 \"http://r/\" \"ua 1\" \n"
                  "127\\.0\\.0\\.1 - - \\[" + stamp + "\\] \"GET /missing HTTP/1\\.0\" 404 9 - -\n");
  EXPECT_TRUE(std::regex_match(access, want)) << access;

  std::string messages = e2e::read_file(dir.path() + "/error.log");
  EXPECT_TRUE(std::regex_search(messages, std::regex("(^|\n)" + stamp + " senderr: \\[HTTP/1\\.1 404 Not Found\r\n")))
      << messages;
  EXPECT_TRUE(std::regex_search(messages, std::regex("(^|\n)" + stamp + " serve: readremote returned \\d+\n")));
  // Every line carries a stamp.
  std::regex line("^(" + stamp + " [^\n]*\n|[^\n]*\n)*$");
  EXPECT_TRUE(std::regex_match(messages, line));
}

// One configuration file and what it must lead to. The message starts with the letters CONF, which
// the test replaces with the file's path, known only when it runs.
struct ConfigCase {
  const char* label;
  std::string file;
  std::string message;  // the fatal message after the stamp; empty: starts
};

// One bad line is enough to stop the program with status 1 and a message that quotes the line or
// the keyword. Keywords are case-sensitive, and # opens a comment only as the first character of a
// line: after a blank it is read as a keyword.
TEST(ServerConfig, FileErrorsAreFatal) {
  const ConfigCase cases[] = {
      {"keyword alone", "debug\n", "CONF: Bad line: [debug]"},
      {"capitalised keyword", "Debug 1\n", "CONF: Unknown keyword [Debug]"},
      {"unknown keyword", "# comment\nport 80\n", "CONF: Unknown keyword [port]"},
      {"blank before #", " # not a comment\n", "CONF: Unknown keyword [#]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::TempDir dir;
    dir.write("tornel.conf", c.file);
    e2e::Process p({TORNEL_BIN, "-C", dir.path() + "/tornel.conf", "-p", std::to_string(e2e::free_port())},
                   dir.path());
    int st = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string want = c.message;
    want.replace(0, 4, dir.path() + "/tornel.conf");
    std::regex line("^\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d ");
    std::string err = p.err();
    EXPECT_TRUE(std::regex_search(err, line)) << err;
    // The stamp is 20 characters with a blank at index 11, between date and time. A search from 12
    // finds the next one at index 20, and the message starts at 21.
    EXPECT_EQ(err.substr(err.find(' ', 12) + 1), want + "\n");
  }
}

// The file sets three values and the command line one of them again. Port 1 from the file must
// lose to -p, or wait_listening would find nothing on the free port.
TEST(ServerConfig, ValuesAndCommandLineOverride) {
  e2e::TempDir dir;
  dir.mkdir("root one");
  dir.mkdir("root");
  dir.write("root/here.txt", "x");
  int port = e2e::free_port();
  // Only the first word of a value is kept; a last line without a newline
  // loses its last character (the reader drops what it takes for the newline).
  dir.write("tornel.conf", "# the folder\ndocument_root " + dir.path() + "/root one\nlisten_port 1\nlist_directories 01");
  e2e::Process p({TORNEL_BIN, "-C", dir.path() + "/tornel.conf", "-p", std::to_string(port), "-k", "0"},
                 dir.path());
  ASSERT_TRUE(p.wait_listening(port)) << p.err();
  // document_root is ".../root": 'here.txt' exists there (304 for a future date).
  EXPECT_EQ(e2e::exchange(port, "GET /here.txt HTTP/1.1\r\nIf-Modified-Since: 01 Jan 2037 00:00:00\r\n\r\n"),
            reply(304, "Not Modified", ""));
  // list_directories became 0 ("01" lost its "1"): a directory is refused.
  dir.mkdir("root/sub");
  EXPECT_EQ(e2e::exchange(port, "GET /sub/ HTTP/1.1\r\n\r\n"), reply(403, "Forbidden", "Directory Listing Denied"));
}

// What is logged before the first pass carries the time it was logged, not
// the start of 1970.
TEST(ServerProgram, StartUpMessagesAreStampedWithTheTime) {
  e2e::TempDir dir;
  const std::string log = dir.path() + "/errors.log";
  int status = 0;
  // A types file that does not exist makes start-up fail, which gives a message written before a
  // connection is served.
  e2e::run({TORNEL_BIN, "-e", log, "-m", dir.path() + "/missing.types", "-p", std::to_string(e2e::free_port())},
           &status, 10s);
  EXPECT_EQ(status, 1);
  std::string text = e2e::read_file(log);
  ASSERT_NE(text.find("setmimetypes: fopen("), std::string::npos) << text;
  char year[8];
  time_t now = time(nullptr);
  strftime(year, sizeof year, "%Y", localtime(&now));
  // A stamp begins with a two-digit day, a slash, a three-letter month and a slash: 7 characters,
  // so the year is at index 7 to 10.
  EXPECT_EQ(text.substr(7, 4), year) << text;
}

// A port that is not one is refused with a message, on the command line
// and in the configuration file, instead of listening on some other port.
TEST(ServerProgram, PortsOutsideOneTo65535AreRefused) {
  e2e::TempDir dir;
  dir.write("zero.conf", "listen_port 0\n");
  dir.write("big.conf", "listen_port 70000\n");
  // The message is looked for anywhere in the error output. The first row gives the whole
  // sentence, the other -p rows just the end that names the refused value.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-p", "abc"}, "tornel: -p takes a port from 1 to 65535, not 'abc'"},
      {{"-p", "0"}, "not '0'"},
      {{"-p", "65536"}, "not '65536'"},
      {{"-p", "80abc"}, "not '80abc'"},
      {{"-p", "-1"}, "not '-1'"},
      {{"-C", dir.path() + "/zero.conf"}, "tornel: listen_port must be from 1 to 65535"},
      {{"-C", dir.path() + "/big.conf"}, "tornel: listen_port must be from 1 to 65535"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv = {TORNEL_BIN};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(argv.back());
    e2e::Process p(argv, dir.path());
    int st = p.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(p.err().find(k.message), std::string::npos) << p.err();
  }
}

TEST(ServerProgram, HelpAndOrderlyStop) {
  int status = 0;
  std::string help = e2e::run({TORNEL_BIN, "--help"}, &status);
  EXPECT_EQ(status, 0);
  for (const char* row : {"-d      document_root", "-p      listen_port", "-v      debug", "-s      ssl_certificate",
                          "-H      loopback_host       Only Host loopback:PORT    0 (any Host)",
                          "-F      serve_files         Serve the document root    1",
                          "-B      max_request_body    Request body limit, bytes  16777216",
                          "-L      max_header_lines    Header lines per request   100"})
    EXPECT_NE(help.find(row), std::string::npos) << row;
  EXPECT_NE(help.find("index.html,index.cgi"), std::string::npos);

  // The pass waits with no clock of its own, so the signal must wake it:
  // with an idle connection open, nothing else would for 30 s.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    e2e::TempDir dir;
    e2e::Server server(dir.path());
    e2e::Client idle(server.port);
    ASSERT_TRUE(idle.connected());
    std::this_thread::sleep_for(300ms);  // the server is waiting by now
    server.proc.signal(sig);
    int st = server.proc.wait_exit(std::chrono::seconds(10));
    ASSERT_NE(st, -1) << "still running 10 s after the signal";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(idle.closed_within(1s));
  }
}

}  // namespace
