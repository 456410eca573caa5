/*
 * Drives the embedding calls on connections built in memory, with no socket and no running loop:
 * looking up query variables, calling the handler registered for a path, and attaching a stream. A
 * registered call is played in two steps, start_registered_url and then fill_registered_url,
 * repeated while body bytes are still to come, with the tests placing bytes in `remote` and
 * reading the answer from `local`. Registrations go to the default server and are not undone here,
 * so the tests use paths of their own.
 */
#include "tornel/embed/url_call.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/http/reply.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

// The request takes ownership of a heap copy, so the caller's string need not outlive the
// connection.
std::unique_ptr<tornel::Connection> with_query(const char* q) {
  auto c = test_server::connection();
  c->req.query.reset(strdup(q));
  return c;
}

// Names are matched as raw text, while values are decoded: "b=x%41y+z" gives "xAy z", yet "a%41"
// is not found as "aA". An absent name gives null and "a=" gives an empty string, so a handler can
// tell the two apart.
TEST(QueryVariables, Lookup) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;  // null: absent
  } cases[] = {
      {"a=1&b=x%41y+z", "a", "1"},
      {"a=1&b=x%41y+z", "b", "xAy z"},
      {"enersum2=7", "enersum", nullptr},
      {"=5&a=1", "", "5"},
      {"=5&a=1", "a", "1"},
      {"p=%zz", "p", "%zz"},
      {"a=1&flag&b=2", "flag&b", "2"},  // a name runs to the next '='
      {"a=1&flag", "flag", nullptr},    // a name alone has no value
      {"a=1&a=2", "a", "1"},
      {"a=", "a", ""},
      {"", "a", nullptr},
      {"A=1", "a", nullptr},            // names are case-sensitive
      {"a%41=1", "aA", nullptr},        // names are not decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.name);
    auto conn = with_query(c.query);
    const char* got = tornel_get_var(public_handle(conn.get()), c.name);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    }
    // A second lookup reads the same table.
    const char* again = tornel_get_var(public_handle(conn.get()), c.name);
    // Compares the pointers, not the text: a repeated lookup must hand back the very same string,
    // or null again for an absent name.
    EXPECT_EQ(got, again);
  }
  // A connection whose query was never set, unlike the empty query in the table, also answers
  // null.
  auto none = test_server::connection();
  EXPECT_EQ(tornel_get_var(public_handle(none.get()), "a"), nullptr);
}

TEST(QueryVariables, OnlyTheFirst128CanBeFound) {
  std::string q;
  // Builds "v0=0&v1=1&...&v129=129". Counting from zero, v127 is the 128th variable and the last
  // one found; v128 is already past the bound.
  for (int i = 0; i < 130; ++i) q += (i ? "&v" : "v") + std::to_string(i) + "=" + std::to_string(i);
  auto c = with_query(q.c_str());
  ASSERT_NE(tornel_get_var(public_handle(c.get()), "v127"), nullptr);
  EXPECT_STREQ(tornel_get_var(public_handle(c.get()), "v127"), "127");
  EXPECT_EQ(tornel_get_var(public_handle(c.get()), "v128"), nullptr);
}

// The snprintf count is returned as the response length, so "got 12" reports 6 bytes. Here the
// variable comes from the collected POST body.
int echo_handler(UrlHandlerArg* arg) {
  const char* v = tornel_get_var(arg->connection, "enersum");
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "got %s", v ? v : "(none)");
}

// Claims more bytes than the buffer holds and writes none, to show that the caller bounds the
// count.
int huge_handler(UrlHandlerArg* arg) { return arg->out_len + 1000; }

TEST(RegisteredCall, PostBodyCollectedAcrossPasses) {
  RegisteredUrl* u = tornel_register_url("/unit-post", echo_handler, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(find_user_url(the_default_server(), "/unit-post"), u);
  // The path must match exactly; a trailing slash makes it another path.
  EXPECT_EQ(find_user_url(the_default_server(), "/unit-post/"), nullptr);

  // The body's limit as tornel_init leaves it.
  test_server::set(kMaxRequestBody, options[kMaxRequestBody].default_text, 0);
  auto c = test_server::connection();
  std::string head = "POST /unit-post HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  std::string first = head + "ener";
  ASSERT_TRUE(io_reserve(&c->remote, kIoBufferSize));
  memcpy(c->remote.buf, first.data(), first.size());
  c->remote.nread = static_cast<uint32_t>(first.size());
  // reqlen marks where the head ends, so the four bytes after it in `remote` count as body.
  c->req.reqlen = static_cast<int>(head.size());
  c->req.method = kPost;
  c->req.content_length = 10;

  ASSERT_FALSE(start_registered_url(c.get(), u));  // takes 4 of 10 bytes
  EXPECT_FALSE(fill_registered_url(c.get()));
  EXPECT_FALSE(c->resp.complete);
  // While the body is incomplete the fill function stays installed, so that a later pass comes
  // back to it.
  EXPECT_EQ(c->resp.fill, fill_registered_url);
  memcpy(c->remote.buf, "sum", 3);  // the service step reads on
  c->remote.nread = 3;
  EXPECT_FALSE(fill_registered_url(c.get()));
  EXPECT_FALSE(c->resp.complete);
  EXPECT_EQ(c->remote.nread, 0u);  // consumed: the next read starts at 0
  // Seven of the ten bytes are in, so only "=12" still belongs to the body "enersum=12". The five
  // bytes of "EXTRA" lie beyond Content-Length and must not reach the handler's variable.
  memcpy(c->remote.buf, "=12EXTRA", 8);
  c->remote.nread = 8;
  EXPECT_FALSE(fill_registered_url(c.get()));
  EXPECT_TRUE(c->resp.complete);
  EXPECT_EQ(c->resp.fill, nullptr);
  EXPECT_EQ(std::string(c->local.buf, c->local.nread), "got 12");
}

// The two handlers differ only in the count they return, which shows up as local.nread and so
// tells which one ran.
int first_handler(UrlHandlerArg*) { return 1; }
int second_handler(UrlHandlerArg*) { return 2; }

TEST(RegisteredCall, TheLaterOfTwoRegistrationsAnswers) {
  int data = 0;
  tornel_register_url("/unit-twice", first_handler, nullptr);
  RegisteredUrl* later = tornel_register_url("/unit-twice", second_handler, &data);
  ASSERT_EQ(find_user_url(the_default_server(), "/unit-twice"), later);
  auto c = test_server::connection();
  ASSERT_FALSE(start_registered_url(c.get(), later));
  EXPECT_FALSE(fill_registered_url(c.get()));
  EXPECT_EQ(c->local.nread, 2u);
}

TEST(RegisteredCall, OversizedResultsAndBodiesAreBounded) {
  RegisteredUrl* u = tornel_register_url("/unit-huge", huge_handler, nullptr);
  auto c = test_server::connection();
  ASSERT_FALSE(start_registered_url(c.get(), u));
  EXPECT_FALSE(fill_registered_url(c.get()));
  EXPECT_EQ(c->local.nread, kIoBufferSize);

  auto p = test_server::connection();
  p->req.method = kPost;
  p->req.content_length = 4000000000u;  // a claim no form body needs
  // The refusal comes back as a value and the caller turns it into a reply. No fill function is
  // left installed, so the handler is not called later for this request.
  Refusal r = start_registered_url(p.get(), u);
  EXPECT_EQ(r.kind, ReplyKind::kBodyTooLarge);
  send_own_reply(p.get(), r);
  EXPECT_EQ(std::string(p->local.buf, p->local.nread), "HTTP/1.1 413 Too Large\r\n\r\n413 ");
  EXPECT_EQ(p->resp.fill, nullptr);
}

// What the next call of result_handler writes and returns.
const char* result_text = "";
// Set together with result_text before the call is started, since the handler reads both when it
// runs.
int result_value = 0;

// Copies the text without its terminating NUL, so what follows it in the buffer keeps its old
// content.
int result_handler(UrlHandlerArg* arg) {
  memcpy(arg->out_buf, result_text, strlen(result_text));
  return result_value;
}

// A negative result gives an empty response even if the handler wrote something, and a result
// above kIoBufferSize is cut to it: kIoBufferSize + 1 gives kIoBufferSize. Each case still
// completes the response.
TEST(RegisteredCall, ResultsOutsideTheBufferSendOnlyWhatWasWritten) {
  RegisteredUrl* u = tornel_register_url("/unit-result", result_handler, nullptr);
  struct Case {
    const char* label;
    const char* text;  // what the handler writes
    int result;
    uint32_t want;  // bytes the response then has
  } cases[] = {
      {"snprintf failure", "", -1, 0},
      {"most negative", "", INT_MIN, 0},
      {"negative after writing", "HTTP/1.1 200 OK\r\n\r\n", -5, 0},
      {"nothing", "", 0, 0},
      {"exact", "HTTP/1.1 204 No Content\r\n\r\n", 27, 27},
      {"the whole buffer", "", static_cast<int>(kIoBufferSize), kIoBufferSize},
      {"one beyond", "", static_cast<int>(kIoBufferSize) + 1, kIoBufferSize},
      {"largest", "", INT_MAX, kIoBufferSize},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // A block as the spares hand it back: counters reset, the block still
    // holding the last client's response.
    auto c = test_server::connection();
    ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
    memset(c->local.buf, 'P', kIoBufferSize);
    result_text = k.text;
    result_value = k.result;
    ASSERT_FALSE(start_registered_url(c.get(), u));
    EXPECT_FALSE(fill_registered_url(c.get()));
    EXPECT_EQ(c->local.nread, k.want);
    EXPECT_TRUE(c->resp.complete);
    EXPECT_EQ(c->resp.fill, nullptr);
  }
}

// Counts the release calls; the tests reset it before each check.
int releases = 0;
void count_release(void*) { ++releases; }
int fill_nothing(void*, char*, int) { return 0; }

TEST(Stream, RefusedOutsideAHandlerCallAndReleasedAtOnce) {
  auto c = test_server::connection();
  UrlHandlerArg arg{public_handle(c.get()), nullptr, c->local.buf, static_cast<int>(kIoBufferSize)};
  struct Case {
    const char* label;
    UrlHandlerArg* arg;
    tornel_stream_fill fill;
  } cases[] = {
      {"no handler is being called", &arg, fill_nothing},
      {"no arg", nullptr, fill_nothing},
      {"no fill", &arg, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    releases = 0;
    // A refused stream is released during the call itself, even when arg is null, so the caller
    // must not release its data again after -1.
    EXPECT_EQ(tornel_stream(k.arg, k.fill, nullptr, count_release), -1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(c->resp.stream.fill, nullptr);
  }
  // A stream the connection has ends with it, once.
  c->resp.fill = fill_registered_url;
  releases = 0;
  ASSERT_EQ(tornel_stream(&arg, fill_nothing, nullptr, count_release), 0);
  release_stream(c.get());
  // The second release finds nothing left to do, and the count stays at 1.
  release_stream(c.get());
  EXPECT_EQ(releases, 1);
}

}  // namespace
