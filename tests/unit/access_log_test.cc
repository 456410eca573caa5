// The access-log line, written from a connection's record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"
#include "tornel/loop/loop.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

// The texts a client chose (URI, user name, Referer, User-Agent, and the
// method and protocol words) are written with \", \\ and \xHH for a quote,
// a backslash and any byte outside printable ASCII, so that none can end
// its quoted field early or start a line of its own; the rest of the line
// is as it always was.
TEST(AccessLog, TextsTheClientChoseAreEscaped) {
  struct Case {
    const char* label;
    const char* method;
    const char* uri;
    const char* user;  // null: none
    const char* referer;
    const char* user_agent;
    const char* want_user;
    const char* want;  // the line after the date
  } cases[] = {
      {"plain", "GET", "/page.txt?a=1", nullptr, nullptr, nullptr, "-", "\"GET /page.txt?a=1 HTTP/1.1\" 200 5 - -\n"},
      {"plain, all fields", "GET", "/p", "ann", "http://x/", "curl/8", "ann",
       "\"GET /p HTTP/1.1\" 200 5 \"http://x/\" \"curl/8\" \n"},
      {"quotes and backslashes", "GETX\"", "/a?q=\"x\"\\y", "u\"s\\er", "r\\\"", "ua\" \"forged", "u\\\"s\\\\er",
       "\"GETX\\\" /a?q=\\\"x\\\"\\\\y HTTP/1.1\" 200 5 \"r\\\\\\\"\" \"ua\\\" \\\"forged\" \n"},
      {"other bytes", "GET", "/\x7f", "\x01", "\n1.2.3.4 - - [x] \"GET /\"", "\xff\t", "\\x01",
       "\"GET /\\x7F HTTP/1.1\" 200 5 \"\\x0A1.2.3.4 - - [x] \\\"GET /\\\"\" \"\\xFF\\x09\" \n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = test_server::connection();
    c->peer.len = 16;
    c->peer.addr[0] = 127;
    c->peer.addr[3] = 1;
    snprintf(c->req.method_name, sizeof c->req.method_name, "%s", k.method);
    snprintf(c->req.protocol, sizeof c->req.protocol, "HTTP/1.1");
    c->req.saved_uri.reset(strdup(k.uri));
    if (k.user) c->req.user.reset(strdup(k.user));
    if (k.referer) c->req.referer.reset(strdup(k.referer));
    if (k.user_agent) c->req.user_agent.reset(strdup(k.user_agent));
    c->resp.status = 200;
    c->resp.header_length = 10;
    c->resp.bytes_sent = 15;

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    the_default_server().access_log = f;
    log_access(c.get());
    the_default_server().access_log = nullptr;
    rewind(f);
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    std::string line(buf, n);

    const std::string start = std::string("127.0.0.1 - ") + k.want_user + " [";
    ASSERT_EQ(line.rfind(start, 0), 0u) << line;
    size_t date_end = line.find("] ", start.size());
    ASSERT_NE(date_end, std::string::npos) << line;
    EXPECT_EQ(line.substr(date_end + 2), k.want);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  }
}

}  // namespace
