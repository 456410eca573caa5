// The pieces of the program's answers that need no socket: the Set-Cookie
// line, Server-Sent Events, route patterns with parameters and their
// ranks, and the check of the head hook's lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tornel/http/answer_lines.h"
#include "tornel/route/path_params.h"
#include "tornel/tornel.h"

using namespace tornel;

namespace {

TEST(CookieLine, AttributesAndRefusals) {
  struct Case {
    const char* name;
    const char* value;
    const char* path;
    long max_age;
    int flags;
    const char* want;  // null: refused
  } cases[] = {
      {"id", "a1", nullptr, -1, 0, "Set-Cookie: id=a1\r\n"},
      {"id", "", "/", 0, 0, "Set-Cookie: id=; Path=/; Max-Age=0\r\n"},
      {"s", "\"x y\"", nullptr, -1, 0, nullptr},  // a blank, quoted or not
      {"s", "\"xy\"", "/app", 60, TORNEL_COOKIE_HTTP_ONLY | TORNEL_COOKIE_SECURE | TORNEL_COOKIE_SAME_SITE_STRICT,
       "Set-Cookie: s=\"xy\"; Path=/app; Max-Age=60; HttpOnly; Secure; SameSite=Strict\r\n"},
      {"s", "v", nullptr, -1, TORNEL_COOKIE_SAME_SITE_LAX, "Set-Cookie: s=v; SameSite=Lax\r\n"},
      {"s", "v", nullptr, -1, TORNEL_COOKIE_SAME_SITE_NONE | TORNEL_COOKIE_SECURE,
       "Set-Cookie: s=v; Secure; SameSite=None\r\n"},
      // What would break the line or the cookie.
      {"s", "v", nullptr, -1, TORNEL_COOKIE_SAME_SITE_NONE, nullptr},  // None without Secure
      {"s", "v", nullptr, -1, TORNEL_COOKIE_SAME_SITE_LAX | TORNEL_COOKIE_SAME_SITE_STRICT, nullptr},
      {"s", "v", nullptr, -1, 64, nullptr},
      {"a b", "v", nullptr, -1, 0, nullptr},
      {"a=b", "v", nullptr, -1, 0, nullptr},
      {"", "v", nullptr, -1, 0, nullptr},
      {"s", "v\r\nSet-Cookie: admin=1", nullptr, -1, 0, nullptr},
      {"s", "a;b", nullptr, -1, 0, nullptr},
      {"s", "a,b", nullptr, -1, 0, nullptr},
      {"s", "a\\b", nullptr, -1, 0, nullptr},
      {"s", "\xc3\xa9", nullptr, -1, 0, nullptr},
      {"s", "v", "/a;Domain=evil", -1, 0, nullptr},
      {"s", "v", "/a\r\nX: y", -1, 0, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value);
    char buf[200];
    int n = tornel_cookie_line(buf, sizeof buf, k.name, k.value, k.path, k.max_age, k.flags);
    if (!k.want) {
      EXPECT_EQ(n, -1);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(strlen(k.want)));
    EXPECT_STREQ(buf, k.want);
  }
  // A line that does not fit with its NUL is refused, not cut.
  char small[18];
  EXPECT_EQ(tornel_cookie_line(small, 17, "n", "v", nullptr, -1, 0), -1);  // "Set-Cookie: n=v\r\n" is 17
  EXPECT_STREQ(small, "");
  EXPECT_EQ(tornel_cookie_line(small, 18, "n", "v", nullptr, -1, 0), 17);
  EXPECT_STREQ(small, "Set-Cookie: n=v\r\n");
}

TEST(ServerSentEvents, EventsAndComments) {
  struct Case {
    const char* event;
    const char* id;
    const char* data;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "hello", "data: hello\n\n"},
      {"tick", "42", "x", "event: tick\nid: 42\ndata: x\n\n"},
      // Every line end of the data, of each kind, is a line of its own.
      {nullptr, nullptr, "a\nb\r\nc\rd", "data: a\ndata: b\ndata: c\ndata: d\n\n"},
      {nullptr, nullptr, "a\n", "data: a\ndata: \n\n"},
      {nullptr, nullptr, "\r\n\r\n", "data: \ndata: \ndata: \n\n"},
      {nullptr, nullptr, "", "data: \n\n"},
      {nullptr, "7", nullptr, "id: 7\n\n"},
      {"", "", nullptr, "event: \nid: \n\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    char buf[100];
    EXPECT_EQ(tornel_sse_event(buf, sizeof buf, k.event, k.id, k.data), static_cast<int>(strlen(k.want)));
    EXPECT_EQ(std::string(buf, strlen(k.want)), k.want);
  }
  char buf[16];
  // A line end in the event's name or id would end its field early.
  EXPECT_EQ(tornel_sse_event(buf, sizeof buf, "a\nb", nullptr, "x"), -1);
  EXPECT_EQ(tornel_sse_event(buf, sizeof buf, nullptr, "1\r", "x"), -1);
  EXPECT_EQ(tornel_sse_comment(buf, sizeof buf, "p\nq"), -1);
  // What does not fit is not written at all: the fill gives it next time.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(tornel_sse_event(buf, 12, nullptr, nullptr, "hello"), 0);  // needs 13
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(tornel_sse_event(buf, 13, nullptr, nullptr, "hello"), 13);
  EXPECT_EQ(tornel_sse_comment(buf, 8, "ping"), 8);
  EXPECT_EQ(std::string(buf, 8), ": ping\n\n");
  EXPECT_EQ(tornel_sse_comment(buf, 7, "ping"), 0);
  EXPECT_EQ(tornel_sse_comment(buf, sizeof buf, nullptr), 3);
  EXPECT_EQ(std::string(buf, 3), ":\n\n");
}

TEST(PathPatterns, WhatTheRouterReads) {
  const std::pair<const char*, int> cases[] = {
      {"/items", 0},
      {"/items/{id}", 1},
      {"/files/{path...}", 1},
      {"/a/{x}/b/{rest...}", 1},
      {"/{x}", 1},
      {"/a/{x}/", 1},
      {"/a/{x", -1},
      {"/a/x}", -1},
      {"/a/{x}y", -1},
      {"/a/y{x}", -1},
      {"/a/{}", -1},
      {"/a/{...}", -1},
      {"/a/{x-y}", -1},
      {"/a/{x}/{x}", -1},
      {"/a/{rest...}/b", -1},
  };
  for (const auto& [pattern, want] : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(read_param_pattern(pattern, strlen(pattern)), want);
  }
  // The routes refuse the patterns it refuses, and parameters beside "/*".
  tornel_server* s = tornel_server_new();
  ASSERT_NE(s, nullptr);
  auto handler = [](UrlHandlerArg*) { return 0; };
  EXPECT_EQ(tornel_server_route(s, "GET", "/items/{id}", handler, nullptr, 0), 0);
  for (const char* bad : {"/a/{x", "/a/{x}/{x}", "/a/{x}/*", "/a/{rest...}/b"}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(tornel_server_route(s, "GET", bad, handler, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  tornel_server_free(s);
}

// The ranks that choose among patterns with parameters that fit one path.
TEST(PathPatterns, FitAndRank) {
  auto fit = [](const char* pattern, const char* path) {
    return param_fit(pattern, strlen(pattern), path, strlen(path));
  };
  // Fits or not.
  EXPECT_NE(fit("/items/{id}", "/items/7"), 0u);
  EXPECT_EQ(fit("/items/{id}", "/items/"), 0u);
  EXPECT_EQ(fit("/items/{id}", "/items"), 0u);
  EXPECT_EQ(fit("/items/{id}", "/items/7/"), 0u);
  EXPECT_EQ(fit("/items/{id}", "/other/7"), 0u);
  EXPECT_NE(fit("/a/{x}/", "/a/7/"), 0u);
  EXPECT_EQ(fit("/a/{x}/", "/a/7"), 0u);
  EXPECT_NE(fit("/f/{p...}", "/f/"), 0u);
  EXPECT_NE(fit("/f/{p...}", "/f/a/b"), 0u);
  EXPECT_EQ(fit("/f/{p...}", "/f"), 0u);
  EXPECT_EQ(fit("/f/{p...}", "/fx/a"), 0u);
  // A literal segment before a parameter, a parameter before the rest,
  // from the left.
  EXPECT_GT(fit("/a/b/{y}", "/a/b/c"), fit("/a/{x}/c", "/a/b/c"));
  EXPECT_GT(fit("/a/{x}/c", "/a/b/c"), fit("/a/{rest...}", "/a/b/c"));
  EXPECT_GT(fit("/a/{x}", "/a/b"), fit("/a/{rest...}", "/a/b"));
  EXPECT_GT(fit("/{x}/b", "/a/b"), fit("/{x}/{y}", "/a/b"));
}

TEST(ProgramLines, OnlyFieldLinesThatLeaveTheFramingAlone) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"X-A: 1\r\n", true},
      {"X-A: 1\r\nVary: Origin\r\n", true},
      {"X-A:\r\n", true},
      {"X-A: 1", false},           // no line end
      {"X-A: 1\n", false},         // LF alone
      {"X-A: 1\r\r\n", false},     // a CR of its own
      {"X-A: a\rb\r\n", false},
      {"\r\n", false},             // an empty line would end the head
      {"No colon\r\n", false},
      {"X A: 1\r\n", false},       // not a token
      {": 1\r\n", false},
      {"Content-Length: 1\r\n", false},
      {"transfer-encoding: chunked\r\n", false},
      {"CONNECTION: close\r\n", false},
      {"Content-Type: text/plain\r\n", true},
  };
  for (const auto& [lines, want] : cases) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(program_lines_sound(lines, strlen(lines)), want);
  }
  EXPECT_FALSE(program_lines_sound("X: a\0b\r\n", 8));
}

}  // namespace
