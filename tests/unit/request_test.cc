#include "tornel/http/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "guarded.h"
#include "tornel/core/connection.h"
#include "tornel/http/reply.h"
#include "tornel/route/router.h"
#include "tornel/tornel.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

struct HeadCase {
  const char* label;
  std::string_view input;
  int want;
};

TEST(HeadLength, CompleteHeads) {
  const HeadCase cases[] = {
      {"LF LF", "GET / HTTP/1.0\n\n", 16},
      {"CRLF CRLF", "GET / HTTP/1.0\r\n\r\n", 18},
      {"LF CRLF", "GET / HTTP/1.0\n\r\n", 17},
      {"CRLF LF", "GET / HTTP/1.0\r\n\n", 17},
      {"body after the head is not looked at", "POST / HTTP/1.0\r\n\r\n\t\x80\x00", 19},
      {"header lines", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GuardedBytes g(c.input);
    EXPECT_EQ(getreqlen(g.data(), static_cast<uint32_t>(c.input.size())), c.want);
    // Every shorter prefix of a head is incomplete, never an error or a
    // length, and is read without a byte beyond its end.
    for (size_t n = 0; n < static_cast<size_t>(c.want); ++n) {
      GuardedBytes p(c.input.substr(0, n));
      ASSERT_EQ(getreqlen(p.data(), static_cast<uint32_t>(n)), 0) << "prefix " << n;
    }
  }
}

TEST(HeadLength, IncompleteAndRefused) {
  const HeadCase cases[] = {
      {"ends in CR LF CR", "GET / HTTP/1.0\r\n\r", 0},
      {"one line", "GET / HTTP/1.0\r\n", 0},
      {"TAB", "GET /\t HTTP/1.0\r\n\r\n", -1},
      {"NUL", std::string_view("GET /\0 HTTP/1.0\r\n\r\n", 19), -1},
      {"byte 0x80", "GET /\x80 HTTP/1.0\r\n\r\n", -1},
      {"DEL", "GET /\x7f HTTP/1.0\r\n\r\n", -1},
      {"bad byte in an incomplete head", "GET /\x01 HTTP", -1},
      {"the last byte is only looked at after an LF", "GET /\x01", 0},
      {"empty", "", 0},
      {"one byte", "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GuardedBytes g(c.input);
    EXPECT_EQ(getreqlen(g.data(), static_cast<uint32_t>(c.input.size())), c.want);
  }
}

// Every byte value at every place of a head longer than a few words: the
// answer is the one a byte-by-byte reading gives (printable ASCII and CR
// are plain, an LF ends the head when the next line is empty, anything
// else is refused), wherever the byte falls among the eight-byte words.
TEST(HeadLength, EveryByteAtEveryPlace) {
  const std::string base = "GET /a/rather/long/path/name.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto one_by_one = [](const std::string& s) {
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      unsigned char ch = static_cast<unsigned char>(s[i]);
      if (ch == '\n') {
        if (s[i + 1] == '\n') return static_cast<int>(i + 2);
        if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') return static_cast<int>(i + 3);
      } else if (ch != '\r' && (ch < 0x20 || ch > 0x7e)) {
        return -1;
      }
    }
    return 0;
  };
  for (size_t at = 0; at < base.size(); ++at) {
    for (int v = 0; v < 256; ++v) {
      std::string s = base;
      s[at] = static_cast<char>(v);
      for (size_t cut : {s.size(), at + 1, at + 2}) {
        if (cut > s.size()) continue;
        std::string part = s.substr(0, cut);
        GuardedBytes g(part);
        ASSERT_EQ(getreqlen(g.data(), static_cast<uint32_t>(part.size())), one_by_one(part))
            << "byte " << v << " at " << at << ", " << cut << " bytes";
      }
    }
  }
}

// A head looked at as it grows, in two pieces split at every point, gives
// what one look at the whole gives.
TEST(HeadLength, LookingAsItGrowsAgreesWithOneLook) {
  const std::string_view heads[] = {
      "GET / HTTP/1.0\n\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\nbody\x80",
      "GET / HTTP/1.0\r\n\r",
      "GET /\x01 HTTP/1.0\r\n\r\n",
      "GET /\x01",
      "\n\r\n",
  };
  for (std::string_view head : heads) {
    SCOPED_TRACE(std::string(head));
    const uint32_t n = static_cast<uint32_t>(head.size());
    GuardedBytes whole(head);
    const int want = getreqlen(whole.data(), n);
    for (uint32_t k = 0; k <= n; ++k) {
      GuardedBytes first(head.substr(0, k));
      uint32_t from = 0;
      int r = getreqlen_from(first.data(), k, &from);
      ASSERT_EQ(r, getreqlen(first.data(), k)) << "first " << k << " bytes";
      if (r != 0) continue;  // decided by the first piece
      ASSERT_EQ(getreqlen_from(whole.data(), n, &from), want) << "split at " << k;
    }
  }
}

class ParseRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Dispatch needs a document root; a folder without files answers 404.
    tornel_setopt("document_root", "/nonexistent-tornel-root");
    tornel_init(nullptr);
  }
  std::unique_ptr<tornel::Connection> parse(std::string_view head) {
    auto c = test_server::connection();
    EXPECT_TRUE(io_reserve(&c->remote, kIoBufferSize));
    memcpy(c->remote.buf, head.data(), head.size());
    c->remote.buf[head.size()] = '\0';  // as the reading side leaves it
    c->remote.nread = static_cast<uint32_t>(head.size());
    c->req.reqlen = getreqlen(c->remote.buf, c->remote.nread);
    Refusal r = parse_request(c.get(), c->remote.buf);
    if (!r && c->req.head_parsed) r = route_request(c.get());
    if (r) send_own_reply(c.get(), r);
    return c;
  }
  static std::string reply(const tornel::Connection& c) { return std::string(c.local.buf, c.local.nread); }
};

TEST_F(ParseRequest, RequestLines) {
  struct Case {
    const char* label;
    std::string_view head;
    int status;           // 404 for requests that reach the router here
    const char* reason;
    const char* message;
  } cases[] = {
      {"GET", "GET /a HTTP/1.1\r\n\r\n", 404, "Not Found", "Not Found"},
      {"lower case", "get /a HTTP/1.1\r\n\r\n", 404, "Not Found", "Not Found"},
      {"GETX counts as GET", "GETX /a HTTP/1.1\r\n\r\n", 404, "Not Found", "Not Found"},
      {"http/1.0 passes", "HEAD /a http/1.0\r\n\r\n", 404, "Not Found", "Not Found"},
      {"PUT", "PUT /a HTTP/1.1\r\n\r\n", 501, "Not Implemented", "Method Not Implemented"},
      {"URI without slash", "GET a HTTP/1.1\r\n\r\n", 400, "Bad Request", "Bad Request"},
      {"two words", "GET /a\r\n\r\n", 400, "Bad Request", "Bad Request"},
      {"next line becomes the protocol", "GET /a\r\nHost: x\r\n\r\n", 501, "Bad Protocol",
       "Procotol Not Supported"},
      {"17-letter method: its rest becomes the URI", "ABCDEFGHIJKLMNOPQ /a HTTP/1.1\r\n\r\n", 400,
       "Bad Request", "Bad Request"},
      {"FTP protocol", "GET /a FTP/1.0\r\n\r\n", 501, "Bad Protocol", "Procotol Not Supported"},
      {"any white space between words", " \tGET\t/a \v\fHTTP/1.1\r\n\r\n", 404, "Not Found", "Not Found"},
      {"long protocol word cut to 15", "GET /a HTTP/1.1-and-much-more\r\n\r\n", 404, "Not Found",
       "Not Found"},
      {"nothing but blanks", " \t \r\n\r\n", 400, "Bad Request", "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = parse(c.head);
    std::string want = "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason + "\r\n\r\n" +
                       std::to_string(c.status) + " " + c.message;
    EXPECT_EQ(reply(*conn), want);
    EXPECT_EQ(conn->resp.status, c.status);
    bool accepted = c.status == 404;
    EXPECT_EQ(conn->req.head_parsed, accepted);
  }
}

TEST_F(ParseRequest, FieldsOfAnAcceptedRequest) {
  auto c = parse("POST /x%20y?q=1 HTTP/1.1\r\nUser-Agent: ua\r\n\r\n");
  EXPECT_EQ(c->req.method, 1);
  EXPECT_STREQ(c->req.method_name, "POST");
  EXPECT_STREQ(c->req.protocol, "HTTP/1.1");
  EXPECT_STREQ(c->req.saved_uri.get(), "/x%20y?q=1");  // as received
  EXPECT_STREQ(c->req.uri.get(), "/x y");              // decoded, query cut off
  ASSERT_TRUE(c->req.query);
  EXPECT_STREQ(c->req.query.get(), "q=1");
  ASSERT_TRUE(c->req.user_agent);
  EXPECT_STREQ(c->req.user_agent.get(), "ua");

  auto h = parse("HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(h->req.method, 4);

  // Each word is cut at its field's size; the rest of a cut word starts the
  // next one.
  auto cut = parse("GET /a HTTP/1.1234567890123456789\r\n\r\n");
  EXPECT_STREQ(cut->req.protocol, "HTTP/1.12345678");
}

TEST_F(ParseRequest, Headers) {
  auto c = parse(
      "GET / HTTP/1.1\r\n"
      "cookie: first\r\n"
      "Cookie: second\r\n"
      "content-length:  12\r\n"
      "Content-Type:text/plain  \r\n"         // no blank after the colon, blanks after the value
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Status: 299\r\n"
      "Location: x\r\n"
      "Range: bytes=0-1\r\n"
      "X-Referer: no\r\n"
      "\r\n"
      "Referer: after the head\r\n");
  ASSERT_TRUE(c->req.cookie);
  EXPECT_STREQ(c->req.cookie.get(), "first");
  EXPECT_EQ(c->req.content_length, 12u);
  ASSERT_TRUE(c->req.content_type);
  EXPECT_STREQ(c->req.content_type.get(), "text/plain");
  EXPECT_EQ(c->req.ims_time, 784111777);
  // A client's Status and Location lines are request headers: they never
  // write the response (whose status is the router's 404 here).
  EXPECT_EQ(c->resp.status, 404);
  ASSERT_TRUE(c->req.range);
  EXPECT_STREQ(c->req.range.get(), "bytes=0-1");
  EXPECT_FALSE(c->req.referer);

  auto d = parse("GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(d->req.content_length, 4294967295u);
  auto e = parse("GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
  EXPECT_EQ(e->req.content_length, 0u);
}

// A field line is a name, a colon and the value with optional blanks
// around it (RFC 9112, 5): the kept fields are read so, whatever blanks
// the client puts there.
TEST_F(ParseRequest, FieldLinesWithOptionalBlanks) {
  struct Case {
    const char* label;
    std::string_view lines;
    uint32_t content_length;
    const char* user_agent;  // null: none kept
  } cases[] = {
      {"no blank after the colon", "Content-Length:5\r\nUser-Agent:ua\r\n", 5, "ua"},
      {"blanks on both sides", "Content-Length:  7  \r\nUser-Agent:  a b  \r\n", 7, "a b"},
      {"a tab", "content-length:\t9\r\nuser-agent:\tx\r\n", 9, "x"},
      {"an empty value", "User-Agent:\r\nContent-Length:\r\n", 0, ""},
      {"two lines of one length", "Content-Length: 5\r\nContent-Length: 005\r\n", 5, nullptr},
      {"no number at all gives 0, as always", "Content-Length: abc\r\n", 0, nullptr},
      {"the first User-Agent stays", "User-Agent: one\r\nUser-Agent:two\r\n", 0, "one"},
      {"a blank before the colon of another name: no such field", "User-Agent : ua\r\n", 0, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = parse("POST /a HTTP/1.1\r\n" + std::string(k.lines) + "\r\n");
    EXPECT_EQ(reply(*c), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
    EXPECT_EQ(c->req.content_length, k.content_length);
    if (k.user_agent) {
      ASSERT_TRUE(c->req.user_agent);
      EXPECT_STREQ(c->req.user_agent.get(), k.user_agent);
    } else {
      EXPECT_FALSE(c->req.user_agent);
    }
  }
  auto ims = parse("GET / HTTP/1.1\r\nIf-Modified-Since:Sun, 06 Nov 1994 08:49:37 GMT \r\n\r\n");
  EXPECT_EQ(ims->req.ims_time, 784111777);
}

// What one reader could take for a body's length or coding and another
// for something else is refused, before anything reads a body, with the
// reply of a head no reader can trust.
TEST_F(ParseRequest, HeadsReadersCouldTakeTwoWaysAreRefused) {
  const char* const heads[] = {
      "Transfer-Encoding : chunked\r\n",
      "Transfer-Encoding\t: chunked\r\n",
      "Content-Length : 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5\r\nContent-Length: abc\r\n",
      "Content-Length: 99999999999\r\nContent-Length: 99999999998\r\n",  // alike in 32 bits
      "Content-Length: +5\r\n",
      "Content-Length: -5\r\n",
      "Content-Length: 5abc\r\n",
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5 5\r\n",
      "Content-Length: 0x5\r\n",
      "X: a\r\n Transfer-Encoding: chunked\r\n",  // a folded line
      "X: a\r\n\tb\r\n",
  };
  for (const char* lines : heads) {
    SCOPED_TRACE(lines);
    auto c = parse("POST /a HTTP/1.1\r\n" + std::string(lines) + "\r\n");
    EXPECT_EQ(reply(*c), "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad request");
    EXPECT_FALSE(c->req.head_parsed);
  }
}

// What the one pass over the header lines notes for later steps.
TEST_F(ParseRequest, WhatTheHeadIsAskedLater) {
  struct Case {
    const char* label;
    std::string_view head;
    bool transfer_encoding, expects_continue, keep;
    bool chunked = false, content_length = false;
  } cases[] = {
      {"plain 1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, true},
      {"1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, false, true},
      {"close", "GET / HTTP/1.1\r\nConnection: x, close\r\n\r\n", false, false, false},
      {"chunked", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", true, false, true, true},
      {"chunked with a length", "POST / HTTP/1.1\r\nContent-Length:5\r\ntransfer-encoding: chunked\r\n\r\n",
       true, false, false, true, true},
      {"chunked from a 1.0 client", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, false},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true, false, false},
      {"TE with a blank before the colon: no 411, but no keep", "POST / HTTP/1.1\r\nTransfer-Encoding : x\r\n\r\n",
       false, false, false},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", false, false, false,
       false, true},
      {"continue", "POST / HTTP/1.1\r\nExpect:  100-Continue \r\n\r\n", false, true, true},
      {"only the first Expect counts", "POST / HTTP/1.1\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n", false,
       false, true},
      {"1.0 gets no interim reply", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = parse(k.head);
    EXPECT_EQ(c->req.chunked, k.chunked);
    EXPECT_EQ(c->req.has_content_length, k.content_length);
    EXPECT_EQ(c->req.has_transfer_encoding, k.transfer_encoding);
    EXPECT_EQ(c->req.expects_continue, k.expects_continue);
    EXPECT_EQ(c->req.head_allows_keep, k.keep);
  }
}

// A line that begins with a lone CR is neither a header nor the end of the
// head: the head is refused, whatever follows.
TEST_F(ParseRequest, LineBeginningWithCrIsRefused) {
  for (std::string_view head : {"GET / HTTP/1.1\r\n\rX: 1\r\nContent-Length: 5\r\n\r\n",
                                "GET / HTTP/1.1\r\nA: b\r\n\r\r\n\r\n"}) {
    SCOPED_TRACE(head);
    auto c = parse(head);
    EXPECT_FALSE(c->req.head_parsed);
    EXPECT_EQ(reply(*c), "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad request");
  }
}

// With the loopback_host option the one pass over the header lines judges
// the Host; without it (the library's default) any Host is answered.
TEST_F(ParseRequest, HostOnlyWithTheLoopbackHostOption) {
  const std::string misdirected =
      "HTTP/1.1 421 Misdirected Request\r\n\r\n421 Misdirected Request: this server answers only its loopback name";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found";
  struct Case {
    const char* label;
    std::string_view head;
    bool refused;
  } cases[] = {
      {"its name", "GET /a HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", false},
      {"no Host", "GET /a HTTP/1.0\r\n\r\n", false},
      {"another name", "GET /a HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n", true},
      {"another port", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n", true},
      {"empty", "GET /a HTTP/1.1\r\nHOST:\r\n\r\n", true},
      {"two alike", "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\nhost: [::1]:8080\r\n\r\n", true},
      {"a blank before the second's colon", "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\nHost : x\r\n\r\n", true},
      {"a line without a colon is no Host", "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\nHost x\r\n\r\n", false},
      {"only a Host line counts", "GET /a HTTP/1.1\r\nX-Host: x\r\nHostname: x\r\n\r\n", false},
      {"after the head", "GET /a HTTP/1.1\r\n\r\nHost: x\r\n", false},
  };
  for (const char* port : {"8080", "0"}) {
    tornel_setopt("loopback_host", port);
    bool on = port[0] != '0';
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.label) + ", loopback_host " + port);
      auto c = parse(k.head);
      bool refused = on && k.refused;
      EXPECT_EQ(c->req.misdirected, refused);
      EXPECT_EQ(reply(*c), refused ? misdirected : not_found);
      EXPECT_TRUE(c->req.head_parsed);  // read whole: it has its log line
    }
  }
  // A refused body is read and dropped while the reply goes out.
  tornel_setopt("loopback_host", "8080");
  auto post = parse("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(reply(*post), misdirected);
  EXPECT_TRUE(post->req.body_unread);
  EXPECT_STREQ(post->req.saved_uri.get(), "/a");
  tornel_setopt("loopback_host", "0");
}

// The max_header_lines option bounds the lines after the request line
// (100 by default), whatever they hold; past it the request gets 431 and
// the close, before any line past the bound is read.
TEST_F(ParseRequest, HeaderLinesPastTheBoundGet431) {
  const std::string too_many =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n431 Too many header lines";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found";
  auto head_of = [](int lines, const char* line) {
    std::string head = "GET /a HTTP/1.1\r\n";
    for (int i = 0; i < lines; ++i) head += line;
    return head + "\r\n";
  };
  struct Case {
    const char* bound;  // the option's value; null: its default
    int lines;
    const char* line;
    bool refused;
  } cases[] = {
      {nullptr, 100, "X-A: 1\r\n", false},
      {nullptr, 101, "X-A: 1\r\n", true},
      {nullptr, 101, ":\n", true},
      {nullptr, 101, "no colon\r\n", true},  // every line counts
      {"3", 3, "X: y\r\n", false},
      {"3", 4, "X: y\r\n", true},
      {"0", 21000, ":\n", false},  // 0: only the head's size bounds them
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.bound ? k.bound : "default") + ", " + std::to_string(k.lines) + " lines");
    tornel_setopt("max_header_lines", k.bound ? k.bound : "100");
    auto c = parse(head_of(k.lines, k.line));
    EXPECT_EQ(reply(*c), k.refused ? too_many : not_found);
    EXPECT_EQ(c->req.head_parsed, !k.refused);
  }
  tornel_setopt("max_header_lines", "100");
  // Past the bound nothing more is read: a later line's fault is not seen.
  tornel_setopt("max_header_lines", "2");
  EXPECT_EQ(reply(*parse("GET /a HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\rX\r\n\r\n")), too_many);
  tornel_setopt("max_header_lines", "100");
}

TEST_F(ParseRequest, LongValuesAreCut) {
  std::string ua(70000, 'u');
  std::string head = "GET / HTTP/1.1\r\nUser-Agent: " + ua + "\r\n\r\n";
  auto c = test_server::connection();
  // Feed a head longer than the buffer holds as far as it goes: what counts
  // is that the scratch value is bounded.
  parse_headers(c.get(), head.c_str() + head.find('\n') + 1);
  ASSERT_TRUE(c->req.user_agent);
  EXPECT_EQ(strlen(c->req.user_agent.get()), 65535u);
}

// A kept connection's record carries one request after another, and a
// record is never zeroed: whatever reset_request leaves behind would show
// in the next request. The record starts full of a pattern byte, as reused
// memory is, takes a request with every field set, and is reset; it must
// then equal a request made new in the same memory.
TEST_F(ParseRequest, ResetLeavesNothingOfThePreviousRequest) {
  auto fresh_in_pattern = [] {
    auto c = std::make_unique_for_overwrite<tornel::Connection>();
    std::destroy_at(c.get());
    memset(static_cast<void*>(c.get()), 0xA5, sizeof(tornel::Connection));
    ::new (static_cast<void*>(c.get())) tornel::Connection;
    c->loop = &default_loop();
    c->server = c->loop->server;
    return c;
  };
  auto c = fresh_in_pattern();
  ASSERT_TRUE(io_reserve(&c->remote, kIoBufferSize));
  std::string head =
      "POST /dir/page?a=1&b=2 HTTP/1.1\r\nUser-Agent: ua\r\nReferer: r\r\nCookie: k\r\n"
      "Content-Type: t\r\nContent-Length: 7\r\nRange: bytes=1-2\r\nAuthorization: Digest x\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
  memcpy(c->remote.buf, head.c_str(), head.size() + 1);
  c->remote.nread = static_cast<uint32_t>(head.size());
  c->req.reqlen = getreqlen_from(c->remote.buf, c->remote.nread, &c->req.head_scanned);
  ASSERT_FALSE(parse_request(c.get(), c->remote.buf));
  (void)route_request(c.get());  // a 404 here: what matters is what it leaves in the request
  ASSERT_STREQ(tornel_get_var(public_handle(c.get()), "b"), "2");  // fills vars
  c->req.user.reset(strdup("someone"));
  c->req.body.reset(strdup("abc"));
  c->req.body_taken = 3;
  c->req.keep_alive = true;
  ASSERT_TRUE(c->req.user_agent && c->req.query && c->req.range && c->req.auth_header);

  reset_request(&c->req);

  auto want = fresh_in_pattern();
  EXPECT_EQ(memcmp(&c->req, &want->req, sizeof(Request)), 0);
  EXPECT_EQ(c->req.uri, nullptr);
  EXPECT_EQ(c->req.saved_uri, nullptr);
  EXPECT_EQ(tornel_get_var(public_handle(c.get()), "a"), nullptr);

  // The next request on the same record sees only its own values.
  end_response(c.get());
  c->local.nread = c->local.nwritten = 0;
  std::string next = "GET /x HTTP/1.1\r\n\r\n";
  memcpy(c->remote.buf, next.c_str(), next.size() + 1);
  c->remote.nread = static_cast<uint32_t>(next.size());
  c->req.reqlen = getreqlen_from(c->remote.buf, c->remote.nread, &c->req.head_scanned);
  ASSERT_EQ(c->req.reqlen, static_cast<int>(next.size()));
  ASSERT_FALSE(parse_request(c.get(), c->remote.buf));
  EXPECT_EQ(c->req.method, kGet);
  EXPECT_STREQ(c->req.saved_uri.get(), "/x");
  EXPECT_FALSE(c->req.user_agent || c->req.query || c->req.range || c->req.user);
  EXPECT_EQ(c->req.content_length, 0u);
  EXPECT_EQ(c->req.ims_time, 0);
}

}  // namespace
