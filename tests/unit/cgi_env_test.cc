// The environment a script gets for a request, and the command it is run
// with.
#include "tornel/cgi/cgi_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tornel/cgi/cgi_process.h"
#include "tornel/core/connection.h"
#include "tornel/http/reply.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

using Vars = std::vector<std::string>;

// setenv, or unsetenv for null (Windows: _putenv_s, "" removing it).
void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  // An empty text is a real value here and only null removes the variable, unlike the Windows
  // branch, where both remove it.
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Sets a variable of our own environment for one test and puts it back.
class ScopedEnv {
 public:
  // The old value is copied before set_variable runs, because the text getenv points to may not
  // outlive a change of the environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    set_variable(name, value);
  }
  // Guards on one name nest, as they are undone in reverse order: a guard local to a test gives
  // back the fixture's value, and the fixture's member then gives back the one from outside.
  ~ScopedEnv() { set_variable(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one set to an empty text, which old_ alone could not.
  bool had_ = false;
};

// Fixture that fixes everything the expected lists depend on. The ScopedEnv members take effect at
// construction, before SetUp sets the options; a test then calls request() to fill the record and
// build() to get the variables back as a list.
class CgiEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // These three options show up in the block as SERVER_PORT, SERVER_NAME and DOCUMENT_ROOT, so a
    // changed value here must be changed in the expected lists too.
    tornel_setopt("listen_port", "80");
    tornel_setopt("auth_realm", "example.org");
    tornel_setopt("document_root", "/srv/www");
    c = test_server::connection();
    // 127.0.0.1 in network byte order.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    memcpy(&c->peer.addr, loopback, sizeof loopback);
  }
  void TearDown() override {
    tornel_setopt("listen_port", nullptr);
    tornel_setopt("auth_realm", nullptr);
    tornel_setopt("document_root", nullptr);
  }

  // A request as the parser leaves it: the head in remote, the words and the
  // known headers in their fields.
  void request(const char* method, const char* uri, const char* query, const std::string& headers) {
    // A null query leaves out the '?' as well; an empty one would keep it.
    std::string head = std::string(method) + " " + uri + (query ? std::string("?") + query : "") +
                       " HTTP/1.1\r\n" + headers;
    // Strictly less, since the copy below takes the closing NUL too. A failed ASSERT leaves only
    // this function, and the calling test runs on.
    ASSERT_LT(head.size(), kIoBufferSize);
    ASSERT_TRUE(io_reserve(&c->remote, kIoBufferSize));
    memcpy(c->remote.buf, head.c_str(), head.size() + 1);
    c->remote.nread = static_cast<uint32_t>(head.size());
    snprintf(c->req.method_name, sizeof c->req.method_name, "%s", method);
    // Offset of the first header line, just past the request line's LF: for "GET /t.cgi
    // HTTP/1.1\r\n" it is 21.
    c->req.headers_at = static_cast<uint32_t>(head.find('\n') + 1);
    c->req.head_parsed = true;
    // Only the method, URI and query are put in fields. A test that needs content_length,
    // content_type or user sets them itself after this call, whatever its header text says.
    c->req.uri.reset(strdup(uri));
    if (query) c->req.query.reset(strdup(query));
  }

  // The variables in block order; the block ends with an empty text, within
  // its size.
  Vars build(const char* path) {
    static char env[kCgiEnvSize];
    // Filled with a byte that is not NUL, so that zeros left by an earlier call cannot pass for
    // the empty text that ends the block.
    memset(env, 'x', sizeof env);
    build_cgi_env(c.get(), path, env);
    Vars out;
    const char* p = env;
    while (*p != '\0' && p < env + sizeof env) {
      // Each variable is a NUL-terminated text with the next one right behind it, so a step is its
      // length plus one.
      out.emplace_back(p);
      p += strlen(p) + 1;
    }
    // Shows that the walk stopped at the empty text and not because it ran out of block.
    EXPECT_LT(p, env + sizeof env);
    EXPECT_LE(out.size(), static_cast<size_t>(kCgiMaxVars));
    return out;
  }

  // Keeps the header variables alone, so that header tests need not repeat the fixed ones. The
  // order stays that of the block.
  static Vars only_http(const Vars& all) {
    Vars out;
    for (const auto& v : all)
      if (v.rfind("HTTP_", 0) == 0) out.push_back(v);
    return out;
  }

  std::unique_ptr<tornel::Connection> c;
  // Given known values, or removed, so that the lists do not vary with the machine the tests run
  // on.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv comspec_{"COMSPEC", "cmd.exe"};
  ScopedEnv ld_{"LD_LIBRARY_PATH", nullptr};
  ScopedEnv perllib_{"PERLLIB", nullptr};
};

TEST_F(CgiEnv, FixedVariablesThenHeadersInOrder) {
  request("GET", "/cgi/t.cgi", "a=1", "Host: x\r\nUser-Agent: y\r\n\r\n");
  // Comparing whole lists checks the order and also that nothing else is there. With a query and a
  // COMSPEC there are 13 variables before the first HTTP_ one.
  EXPECT_EQ(build("/srv/www/cgi/t.cgi"),
            (Vars{"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "REDIRECT_STATUS=200",
                  "SERVER_PORT=80", "SERVER_NAME=example.org", "DOCUMENT_ROOT=/srv/www",
                  "REQUEST_METHOD=GET", "QUERY_STRING=a=1", "REMOTE_ADDR=127.0.0.1",
                  "SCRIPT_NAME=/cgi/t.cgi", "PATH_TRANSLATED=/srv/www/cgi/t.cgi", "PATH=/usr/bin:/bin",
                  "COMSPEC=cmd.exe", "HTTP_HOST=x", "HTTP_USER_AGENT=y"}));
}

TEST_F(CgiEnv, OptionalVariablesOnlyWhenPresent) {
  ScopedEnv ld("LD_LIBRARY_PATH", "/opt/lib");
  ScopedEnv perl("PERLLIB", "/opt/perl");
  ScopedEnv no_comspec("COMSPEC", nullptr);
  // With the port at 0, SERVER_PORT is expected to be missing from the list.
  tornel_setopt("listen_port", "0");
  request("POST", "/s.cgi", nullptr, "Content-Length: 100\r\n\r\n");
  // CONTENT_LENGTH comes from this field, while HTTP_CONTENT_LENGTH comes from the header line in
  // the buffer.
  c->req.content_length = 100;
  c->req.content_type.reset(strdup("text/plain"));
  c->req.user.reset(strdup("alice"));
  EXPECT_EQ(build("/srv/www/s.cgi"),
            (Vars{"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "REDIRECT_STATUS=200",
                  "SERVER_NAME=example.org", "DOCUMENT_ROOT=/srv/www", "REQUEST_METHOD=POST",
                  "REMOTE_ADDR=127.0.0.1", "SCRIPT_NAME=/s.cgi", "CONTENT_TYPE=text/plain",
                  "PATH_TRANSLATED=/srv/www/s.cgi", "CONTENT_LENGTH=100", "PATH=/usr/bin:/bin",
                  "LD_LIBRARY_PATH=/opt/lib", "PERLLIB=/opt/perl", "REMOTE_USER=alice", "AUTH_TYPE=Digest",
                  "HTTP_CONTENT_LENGTH=100"}));

  // No path, a length of 0, no user: none of their variables.
  c->req.content_length = 0;
  // The user alone decides on two variables: without it both REMOTE_USER and AUTH_TYPE go.
  c->req.user.reset();
  Vars v = build(nullptr);
  // The names are matched at the start of each variable, so HTTP_CONTENT_LENGTH=100, still made
  // from the header line, does not count as CONTENT_LENGTH.
  for (const char* gone : {"PATH_TRANSLATED=", "CONTENT_LENGTH=", "REMOTE_USER=", "AUTH_TYPE="})
    for (const auto& var : v) EXPECT_NE(var.rfind(gone, 0), 0u) << var;
}

// Each case pins one rule for reading a line. In the empty-value case the white space skipped
// after the colon includes the line end, so "X-Empty:" gets "Host: x" as its value, and the Host
// line is still read for itself afterwards.
TEST_F(CgiEnv, HeaderLinesBecomeHttpVariables) {
  struct Case {
    const char* label;
    std::string headers;
    Vars want;
  } cases[] = {
      {"name upper-cased, '-' to '_'", "Accept-Language: de\r\n\r\n", {"HTTP_ACCEPT_LANGUAGE=de"}},
      {"value kept whole, colons too", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       {"HTTP_IF_MODIFIED_SINCE=Sun, 06 Nov 1994 08:49:37 GMT"}},
      {"'_' or '.' in the name: passed over", "X_Custom: 1\r\nX.Y: 2\r\nHost: x\r\n\r\n", {"HTTP_HOST=x"}},
      {"space before the colon: passed over", "Name : v\r\nHost: x\r\n\r\n", {"HTTP_HOST=x"}},
      {"no space after the colon", "A:b\r\n\r\n", {"HTTP_A=b"}},
      {"leading white space skipped, trailing kept", "A: \t b c \r\n\r\n", {"HTTP_A=b c "}},
      {"empty value takes the next line", "X-Empty:\r\nHost: x\r\n\r\n", {"HTTP_X_EMPTY=Host: x", "HTTP_HOST=x"}},
      {"bare LF line ends", "A: 1\nB: 2\n\n", {"HTTP_A=1", "HTTP_B=2"}},
      {"stops at the empty line", "A: 1\r\n\r\nB: 2", {"HTTP_A=1"}},
      {"no header lines", "\r\n", {}},
      {"Proxy never becomes HTTP_PROXY, in any case", "Proxy: http://a\r\nPROXY: b\r\nproxy:c\r\n"
       "Proxy-Authorization: d\r\nHost: x\r\n\r\n", {"HTTP_PROXY_AUTHORIZATION=d", "HTTP_HOST=x"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // A new record for each case, so nothing of the last one's request remains. It lacks the peer
    // address from SetUp, which does not matter as only the HTTP_ variables are compared.
    c = test_server::connection();
    request("GET", "/t.cgi", nullptr, k.headers);
    EXPECT_EQ(only_http(build("/srv/www/t.cgi")), k.want);
  }
}

TEST_F(CgiEnv, AtMost62VariablesInAll) {
  // 12 fixed variables here, so 50 header variables; lines that do not read
  // as headers do not count.
  std::string headers;
  // A bad line follows H0, H10 and so on. Five of them come before H49, so if they took up places
  // the last variable would be H44.
  for (int i = 0; i < 70; ++i) headers += "H" + std::to_string(i) + ": v\r\n" + (i % 10 == 0 ? "Bad_Name: v\r\n" : "");
  request("GET", "/t.cgi", nullptr, headers + "\r\n");
  Vars v = build("/srv/www/t.cgi");
  // Must stop the test on a mismatch, as back() of an empty list is undefined.
  ASSERT_EQ(v.size(), 62u);
  EXPECT_EQ(v.back(), "HTTP_H49=v");
}

TEST_F(CgiEnv, VariableTooLongForTheRoomLeftIsDropped) {
  // The block holds 14,500 bytes: this value cannot fit after the fixed
  // variables, the short one after it still does. A header line as long as
  // the request buffer allows is dropped the same way.
  std::string headers = "Big: " + std::string(14400, 'b') + "\r\nLate: 1\r\n";
  // Sized so that the whole head, with its request line of 21 bytes, ends 169 bytes short of
  // kIoBufferSize and passes the check in request().
  headers += "Huge: " + std::string(kIoBufferSize - 200 - headers.size(), 'h') + "\r\n\r\n";
  request("GET", "/t.cgi", nullptr, headers);
  // HTTP_LATE being there shows that a dropped variable does not end the scan of the headers.
  EXPECT_EQ(only_http(build("/srv/www/t.cgi")), Vars{"HTTP_LATE=1"});
}

// A text of n characters needs n + 2 bytes of room: its own NUL and one more, which leaves a place
// for the empty text that ends the block. With a room of 10, 8 characters are stored and a room of
// 1 remains; 9 are refused.
TEST(CgiAddenv, StoresOnlyWhatFitsWithByteToSpare) {
  struct Case {
    const char* label;
    int room;
    const char* text;
    bool stored;
  } cases[] = {
      {"n = room - 2 fits", 10, "12345678", true},
      {"n = room - 1 is dropped", 10, "123456789", false},
      {"empty text is dropped", 10, "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    char block[32];
    // The block is larger than the room given, and the filler shows whether a refused text was
    // written at its start.
    memset(block, '#', sizeof block);
    char* cursor = block;
    int room = k.room;
    EXPECT_EQ(addenv(&cursor, &room, "%s", k.text), k.stored);
    size_t n = strlen(k.text);
    if (k.stored) {
      EXPECT_STREQ(block, k.text);
      EXPECT_EQ(cursor, block + n + 1);
      EXPECT_EQ(room, k.room - static_cast<int>(n) - 1);
    } else {
      // A refusal must leave cursor and room as they were, so that the caller can go on with the
      // next variable.
      EXPECT_EQ(cursor, block);
      EXPECT_EQ(room, k.room);
      EXPECT_EQ(block[0], '#');
    }
  }
}

// The command comes in two forms. cmdline keeps the text after "#!" as written, leading blanks
// included, drops the white space at its end and adds a space and the path. argv is split once, at
// the first blanks after the interpreter, so "python3 -u" stays one argument.
TEST(CgiCommand, InterpreterLineSplitLikeTheKernel) {
  const char* path = "/s/x.cgi";
  struct Case {
    const char* label;
    const char* first_line;  // null: the file could not be read
    const char* cmdline;
    Vars argv;
  } cases[] = {
      {"unreadable: the script itself", nullptr, "/s/x.cgi", {"/s/x.cgi"}},
      {"no \"#!\": the script itself", "echo hi\n", "/s/x.cgi", {"/s/x.cgi"}},
      {"interpreter alone", "#!/bin/sh\n", "/bin/sh /s/x.cgi", {"/bin/sh", "/s/x.cgi"}},
      {"one argument, CR LF", "#!/usr/bin/perl -w\r\n", "/usr/bin/perl -w /s/x.cgi",
       {"/usr/bin/perl", "-w", "/s/x.cgi"}},
      {"the rest is one argument", "#! /usr/bin/env python3 -u  \n", " /usr/bin/env python3 -u /s/x.cgi",
       {"/usr/bin/env", "python3 -u", "/s/x.cgi"}},
      {"tabs separate too", "#!\t/bin/sh\t-e\t\n", "\t/bin/sh\t-e /s/x.cgi", {"/bin/sh", "-e", "/s/x.cgi"}},
      {"a foreign path is taken as it is", "#!c:/tools/interp.exe\r\n", "c:/tools/interp.exe /s/x.cgi",
       {"c:/tools/interp.exe", "/s/x.cgi"}},
      {"no line end", "#!/bin/sh", "/bin/sh /s/x.cgi", {"/bin/sh", "/s/x.cgi"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    CgiCommand cmd;
    ASSERT_EQ(make_cgi_command(path, k.first_line, &cmd), 0);
    EXPECT_STREQ(cmd.cmdline, k.cmdline);
    Vars argv;
    // argv has no count; a null pointer ends it.
    for (const char* const* a = cmd.argv; *a; ++a) argv.emplace_back(*a);
    EXPECT_EQ(argv, k.argv);
  }
}

// A command line may have 259 characters at most. "/bin/sh", a space and a path of 251 make
// exactly 259; a path of 252 makes 260 and is refused. Without an interpreter the path has all 259
// to itself.
TEST(CgiCommand, RefusedRatherThanCutOrEmpty) {
  struct Case {
    const char* label;
    std::string path;
    const char* first_line;
    int want;
  } cases[] = {
      {"\"#!\" naming nothing", "/s/x.cgi", "#!\n", -1},
      {"\"#!\" and blanks only", "/s/x.cgi", "#!  \t\r\n", -1},
      {"259 characters with an interpreter", "/" + std::string(250, 'p'), "#!/bin/sh\n", 0},
      {"260 characters with an interpreter", "/" + std::string(251, 'p'), "#!/bin/sh\n", -1},
      {"259 characters, the path alone", "/" + std::string(258, 'p'), nullptr, 0},
      {"260 characters, the path alone", "/" + std::string(259, 'p'), nullptr, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    CgiCommand cmd;
    EXPECT_EQ(make_cgi_command(k.path.c_str(), k.first_line, &cmd), k.want);
    if (k.want == 0) {
      // The accepted cases are built to be exactly at the limit, so a shorter result would mean
      // that the line was cut.
      EXPECT_EQ(strlen(cmd.cmdline), 259u);
    }
  }
}

// Only the number is taken from the script: the status line says "OK" even for 404, and a Location
// gives 302 over a Status of 301. The script's own Status line stays in the output behind it.
TEST(CgiHead, StatusLinePutInFrontOfTheHeldBackOutput) {
  const std::string type = "Content-Type: text/plain\r\n\r\n";
  struct Case {
    const char* label;
    std::string output;
    size_t head;              // length of the script's head
    std::string status_line;  // empty: the head is still incomplete
  } cases[] = {
      {"no Status: 200", type + "hi", type.size(), "HTTP/1.1 200 OK\r\n"},
      {"Status", "Status: 404 Not Found\r\n\r\n", 25, "HTTP/1.1 404 OK\r\n"},
      {"Location wins", "Status: 301\r\nLocation: /x\r\n\r\n", 29, "HTTP/1.1 302 OK\r\n"},
      {"bare LF", "A: b\n\nbody", 6, "HTTP/1.1 200 OK\r\n"},
      // The relay holds at most 65,536 - 64 bytes while the head is incomplete.
      {"as much output as may be held", type + std::string(65472 - type.size(), 'b'), type.size(),
       "HTTP/1.1 200 OK\r\n"},
      {"incomplete", "Content-Type: text/plain\r\n", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = test_server::connection();
    ASSERT_LE(k.output.size(), 65472u);
    ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
    memcpy(c->local.buf, k.output.data(), k.output.size());
    c->local.nread = static_cast<uint32_t>(k.output.size());
    // A Refusal tests true when there is something to refuse; the server's own reply is then put
    // in the buffer.
    if (Refusal r = parse_cgi_head(c.get())) send_own_reply(c.get(), r);
    std::string got(c->local.buf, c->local.nread);
    if (k.status_line.empty()) {
      EXPECT_FALSE(c->resp.cgi_head_sent);
      EXPECT_EQ(c->local.nwritten, c->local.nread);  // nothing may go out yet
      EXPECT_EQ(got, k.output);
    } else {
      EXPECT_TRUE(c->resp.cgi_head_sent);
      // Everything in the buffer, the new status line included, is now waiting to be sent.
      EXPECT_EQ(c->local.nwritten, 0u);
      EXPECT_EQ(got, k.status_line + k.output);
      // Counts the status line and the script's head but not the body: for "A: b\n\nbody" it is 17
      // + 6 = 23.
      EXPECT_EQ(c->resp.header_length, k.status_line.size() + k.head);
    }
  }
}

// Both ends of the range are valid. Text that is not a number, a negative number and one too large
// for 32 bits are refused like 99 and 600, not wrapped or cut into the range.
TEST(CgiHead, StatusOutside100To599IsAnInvalidHead) {
  struct Case {
    std::string status;
    std::string want;  // status line, or the whole error reply
  } cases[] = {
      {"100", "HTTP/1.1 100 OK\r\n"},
      {"599", "HTTP/1.1 599 OK\r\n"},
      {"99", ""},
      {"600", ""},
      {"0", ""},
      {"abc", ""},
      {"-200", ""},
      {"99999999999", ""},
      {"4294967496", ""},  // 200 more than 32 bits hold
  };
  const std::string invalid = "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    auto c = test_server::connection();
    std::string output = "Status: " + k.status + "\r\nContent-Type: text/plain\r\n\r\nbody";
    ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
    memcpy(c->local.buf, output.data(), output.size());
    c->local.nread = static_cast<uint32_t>(output.size());
    if (Refusal r = parse_cgi_head(c.get())) send_own_reply(c.get(), r);
    std::string got(c->local.buf, c->local.nread);
    // The error reply must be all the buffer holds: nothing of the script's head or body may
    // follow it.
    EXPECT_EQ(got, k.want.empty() ? invalid : k.want + output);
  }
}

}  // namespace
