/*
 * Has the server write its own replies into a connection's `local` buffer and compares the bytes
 * there, along with the status, head length and keep flag noted in `resp`. A reply has a bare
 * form, whose body ends with the connection, and a framed one with a Content-Length for a
 * connection that goes on; the request's fields, the kind of refusal and the keep_alive option
 * choose between them, so they must be set before the reply is sent. Further tests measure the
 * head of a handler's response and check the buffer's counts as bytes are consumed.
 */
#include "tornel/http/reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

// Reads from the buffer's start up to nread and pays no heed to nwritten, so it shows the whole
// reply, whether or not some of it counts as sent.
std::string local_of(const tornel::Connection& c) { return std::string(c.local.buf, c.local.nread); }

// One connection takes three replies in a row, and each must replace the one before it, not follow
// it.
TEST(Reply, Format) {
  auto c = test_server::connection();
  send_own_reply(c.get(), Refusal(ReplyKind::kNotFound));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
  EXPECT_EQ(c->local.nread, 39u);
  // The head takes 26 bytes up to and with its blank line; the other 4 are the "404 " that opens
  // the body. The redirect below counts the same way: 49 + 4 = 53.
  EXPECT_EQ(c->resp.header_length, 30u);
  EXPECT_EQ(c->resp.status, 404);
  EXPECT_TRUE(c->resp.complete);
  EXPECT_FALSE(c->resp.keep);

  send_own_reply(c.get(), refusal_with_line(ReplyKind::kMovedToFolder, "Location: /d/"));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 301 Moved Permanently\r\nLocation: /d/\r\n\r\n301 Moved, Location: /d/");
  EXPECT_EQ(c->local.nread, 73u);
  EXPECT_EQ(c->resp.header_length, 53u);

  // This kind has no message, yet the bare form still sends the code and a blank as its body. The
  // framed form of the same reply, tested further down, sends no body.
  send_own_reply(c.get(), Refusal(ReplyKind::kNotModified));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 304 Not Modified\r\n\r\n304 ");
}

// Every kind's status line, fixed header line and message, as clients and
// logs have always seen them (the odd spellings are the server's own).
TEST(Reply, TableOfKinds) {
  struct Case {
    ReplyKind kind;
    const char* bytes;
  } cases[] = {
      {ReplyKind::kBadHead, "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad request"},
      {ReplyKind::kHeadTooBig, "HTTP/1.1 400 Bad Request\r\n\r\n400 Request is too big"},
      {ReplyKind::kBadRequestLine, "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request"},
      {ReplyKind::kBadProtocol, "HTTP/1.1 501 Bad Protocol\r\n\r\n501 Procotol Not Supported"},
      {ReplyKind::kMethodNotImplemented, "HTTP/1.1 501 Not Implemented\r\n\r\n501 Method Not Implemented"},
      {ReplyKind::kUriTooLong, "HTTP/1.1 414 URI Too Long\r\n\r\n414 URI Too Long"},
      {ReplyKind::kPermissionDenied, "HTTP/1.1 403 Forbidden\r\n\r\n403 Permission Denied"},
      {ReplyKind::kListingDenied, "HTTP/1.1 403 Forbidden\r\n\r\n403 Directory Listing Denied"},
      {ReplyKind::kIndexIsFolder, "HTTP/1.1 403 Forbidden\r\n\r\n403 Directory listing denied"},
      {ReplyKind::kNoMemory, "HTTP/1.1 500 Error\r\n\r\n500 strdup"},
      {ReplyKind::kMethodNotAllowed,
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n405 Method Not Allowed"},
      {ReplyKind::kInternalError, "HTTP/1.1 500 Error\r\n\r\n500 Internal Error"},
      {ReplyKind::kFileTooLarge, "HTTP/1.1 500 Error\r\n\r\n500 File too large"},
      {ReplyKind::kCannotOpenFolder, "HTTP/1.1 500 Error\r\n\r\n500 Cannot open dir"},
      {ReplyKind::kCannotRunScript, "HTTP/1.1 500 Server Error\r\n\r\n500 Cannot exec CGI"},
      {ReplyKind::kLengthRequired, "HTTP/1.1 411 Length Required\r\n\r\n411 Length Required"},
      {ReplyKind::kBodyTooLarge, "HTTP/1.1 413 Too Large\r\n\r\n413 "},
      {ReplyKind::kBadScriptHead, "HTTP/1.1 500 CGI Error\r\n\r\n500 Script sent invalid headers"},
      {ReplyKind::kMisdirected,
       "HTTP/1.1 421 Misdirected Request\r\n\r\n421 Misdirected Request: this server answers only its loopback name"},
      {ReplyKind::kBadChunks, "HTTP/1.1 400 Bad Request\r\n\r\n400 Malformed chunked body"},
      {ReplyKind::kLengthInDoubt,
       "HTTP/1.1 400 Bad Request\r\n\r\n400 Both Transfer-Encoding and Content-Length"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    // A new connection for each kind, so no field left by one reply can help the next one pass.
    auto c = test_server::connection();  // a client that did not ask to keep its connection
    send_own_reply(c.get(), Refusal(k.kind));
    EXPECT_EQ(local_of(*c), k.bytes);
    // "HTTP/1.1 " takes nine bytes, so the three digits of the code start at offset 9.
    EXPECT_EQ(c->resp.status, std::stoi(std::string(k.bytes).substr(9, 3)));  // as its status line says
    EXPECT_FALSE(c->resp.keep);
  }
}

// The same connection is used throughout, with one request field changed at a time. Neither
// head_allows_keep nor the option is set here, which is why the closing replies carry no
// "Connection: close".
TEST(Reply, KeptFormWhenTheRequestAllowsIt) {
  auto c = test_server::connection();
  c->req.keep_alive = true;
  // The length 25 counts the whole body, with the code and blank before the message: 4 + 21.
  send_own_reply(c.get(), refusal_with_line(ReplyKind::kRangeNotSatisfiable, "Content-Range: bytes */10"));
  EXPECT_EQ(local_of(*c),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nConnection: keep-alive\r\n"
            "Content-Type: text/plain\r\nContent-Length: 25\r\n\r\n416 Range Not Satisfiable");
  EXPECT_TRUE(c->resp.keep);
  // A 304 has no body, so its framed form ends at the blank line, without a type or length. Any
  // byte after it would be read by the client as the start of the next response.
  send_own_reply(c.get(), Refusal(ReplyKind::kNotModified));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(c->resp.keep);
  // The Allow line comes from the caller here, since the methods depend on the route;
  // kMethodNotAllowed, also a 405, has a fixed "GET, HEAD".
  send_own_reply(c.get(), refusal_with_line(ReplyKind::kRouteMethod, "Allow: PUT, DELETE"));
  EXPECT_EQ(local_of(*c),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: PUT, DELETE\r\nConnection: keep-alive\r\n"
            "Content-Type: text/plain\r\nContent-Length: 22\r\n\r\n405 Method Not Allowed");
  EXPECT_TRUE(c->resp.keep);
  // A body nobody read would be taken for the next request: the reply closes.
  c->req.body_unread = true;
  send_own_reply(c.get(), refusal_with_line(ReplyKind::kRouteMethod, "Allow: PUT, DELETE"));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 405 Method Not Allowed\r\nAllow: PUT, DELETE\r\n\r\n405 Method Not Allowed");
  EXPECT_FALSE(c->resp.keep);
  // Put back so that the HEAD case below differs from the first reply in its method alone.
  c->req.body_unread = false;

  c->req.method = kHead;  // the head alone
  // The length stays 25, as a GET would have it, though no body follows.
  send_own_reply(c.get(), refusal_with_line(ReplyKind::kRangeNotSatisfiable, "Content-Range: bytes */10"));
  EXPECT_EQ(local_of(*c),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nConnection: keep-alive\r\n"
            "Content-Type: text/plain\r\nContent-Length: 25\r\n\r\n");
  // With no body sent, the head is the whole reply, so the two counts meet.
  EXPECT_EQ(c->resp.header_length, c->local.nread);

  // Without keep_alive the same refusal falls back to the bare form, whose body is ended by the
  // close and needs no length.
  c->req.method = kGet;
  c->req.keep_alive = false;
  send_own_reply(c.get(), refusal_with_line(ReplyKind::kRangeNotSatisfiable, "Content-Range: bytes */10"));
  EXPECT_EQ(local_of(*c),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n\r\n416 Range Not Satisfiable");
  EXPECT_FALSE(c->resp.keep);
}

// With keep_alive on, to a client that asked to keep its connection: a
// reply after which the request's end is known keeps it, framed; one after
// which it is not (a body unread or broken, memory out, a head of another
// name) ends it, and says so.
TEST(Reply, KeepAliveCases) {
  // The option is shared by the server's connections, so the test must set it back to "0" before
  // it ends, or later tests would see other bytes.
  test_server::set(kKeepAlive, "1");
  // The lines a framed reply adds. They follow the kind's fixed line and the caller's line: the
  // 426 shows its version line, then Upgrade, then these.
  const std::string kept = "Connection: keep-alive\r\nContent-Type: text/plain\r\n";
  // The last three cases close with body_unread false: there the kind of refusal decides by
  // itself.
  struct Case {
    Refusal refusal;
    bool body_unread;
    std::string bytes;
  } cases[] = {
      {Refusal(ReplyKind::kNotFound), false,
       "HTTP/1.1 404 Not Found\r\n" + kept + "Content-Length: 13\r\n\r\n404 Not Found"},
      {refusal_with_line(ReplyKind::kMovedToFolder, "Location: /d/"), false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /d/\r\n" + kept +
           "Content-Length: 24\r\n\r\n301 Moved, Location: /d/"},
      {Refusal(ReplyKind::kMethodNotImplemented), false,
       "HTTP/1.1 501 Not Implemented\r\n" + kept + "Content-Length: 26\r\n\r\n501 Method Not Implemented"},
      {Refusal(ReplyKind::kUriTooLong), false,
       "HTTP/1.1 414 URI Too Long\r\n" + kept + "Content-Length: 16\r\n\r\n414 URI Too Long"},
      {Refusal(ReplyKind::kMethodNotAllowed), false,
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n" + kept +
           "Content-Length: 22\r\n\r\n405 Method Not Allowed"},
      {refusal_with_line(ReplyKind::kWsUpgradeRequired, "Upgrade: websocket"), false,
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n" + kept +
           "Content-Length: 20\r\n\r\n426 Upgrade Required"},
      // The same refusals with a body nobody read: it would be taken for
      // the next request.
      {Refusal(ReplyKind::kNotFound), true, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n404 Not Found"},
      {Refusal(ReplyKind::kMethodNotAllowed), true,
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n405 Method Not Allowed"},
      {Refusal(ReplyKind::kBodyTooLarge), true, "HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n413 "},
      {Refusal(ReplyKind::kBadChunks), false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n400 Malformed chunked body"},
      {Refusal(ReplyKind::kNoMemory), false, "HTTP/1.1 500 Error\r\nConnection: close\r\n\r\n500 strdup"},
      {Refusal(ReplyKind::kMisdirected), false,
       "HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\n\r\n421 Misdirected Request: this server "
       "answers only its loopback name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    auto c = test_server::connection();
    // head_allows_keep is what the client's head permits, and keep_alive is what the server
    // grants. With both set, a "Connection: close" can come only from the kind or the unread body.
    c->req.head_allows_keep = true;
    c->req.keep_alive = true;
    c->req.body_unread = k.body_unread;
    send_own_reply(c.get(), k.refusal);
    EXPECT_EQ(local_of(*c), k.bytes);
    // The expected flag is read from the expected bytes, so what the client is told and what the
    // server then does cannot drift apart.
    EXPECT_EQ(c->resp.keep, k.bytes.find("keep-alive") != std::string::npos);
    EXPECT_EQ(c->resp.status, std::stoi(k.bytes.substr(9, 3)));
  }
  // The last response a connection may carry (the request asked to keep
  // it, and the server will not) says that it ends.
  auto c = test_server::connection();
  // keep_alive stays false while the head permits keeping, and that difference is what brings out
  // the "Connection: close" line.
  c->req.head_allows_keep = true;
  send_own_reply(c.get(), Refusal(ReplyKind::kNotFound));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n404 Not Found");
  // With the option off, nothing changes: the reply of one request per
  // connection.
  test_server::set(kKeepAlive, "0");
  // The same connection, made while the option was on, now gets the bare form: the option is
  // looked at when the reply is written, not when the connection is made.
  send_own_reply(c.get(), Refusal(ReplyKind::kNotFound));
  EXPECT_EQ(local_of(*c), "HTTP/1.1 404 Not Found\r\n\r\n404 Not Found");
}

// Bytes 100 to 500 of the buffer still wait to be sent. The reply drops them and starts at 0;
// appended instead, it would reach the client in the middle of another response.
TEST(Reply, ReplacesUnsentBytesAndIsBounded) {
  auto c = test_server::connection();
  // The buffer must be reserved before the counts are set, for they speak of bytes in it.
  ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
  c->local.nread = 500;
  c->local.nwritten = 100;
  // Longer than the reply may be, so the message is cut: 65535 bytes are left in all, head
  // included.
  std::string big(70000, 'm');
  Refusal r(ReplyKind::kScriptEndedInHead);
  r.quote = big.c_str();
  r.quote_len = big.size();
  send_own_reply(c.get(), r);
  EXPECT_EQ(c->local.nread, 65535u);
  EXPECT_EQ(c->local.nwritten, 0u);
  // The cut falls on the message's end; the 26 bytes of the head stay whole.
  EXPECT_EQ(std::string(c->local.buf, 26), "HTTP/1.1 500 CGI Error\r\n\r\n");
}

// The quote points into the very buffer the reply is written to, so its text has to be taken out
// before the head overwrites it.
TEST(Reply, MessageMayQuoteTheBufferItReplaces) {
  // A script's bad head is quoted from `local` itself, up to its length or
  // its first NUL.
  for (std::string out : {std::string("Content-Type: text/plain\n"), std::string("A: b\0tail", 9)}) {
    auto c = test_server::connection();
    ASSERT_TRUE(io_reserve(&c->local, kIoBufferSize));
    // copy() adds no NUL, so in the first case quote_len alone marks where the quote ends.
    out.copy(c->local.buf, out.size());
    c->local.nread = static_cast<uint32_t>(out.size());
    Refusal r(ReplyKind::kScriptEndedInHead);
    r.quote = c->local.buf;
    r.quote_len = c->local.nread;
    send_own_reply(c.get(), r);
    // c_str() makes the expected text stop at the first NUL too: the second string holds 9 bytes,
    // of which "A: b" is quoted.
    EXPECT_EQ(local_of(*c), "HTTP/1.1 500 CGI Error\r\n\r\n500 Bad headers sent:\n\"" + std::string(out.c_str()) + "\"\n");
  }
}

// Status and head length are found independently. "20 Short" has no three-digit code and gives
// status 0, yet its head still measures 21; a response whose head never ends keeps its status 200
// but has head length 0. In the first case the 43 bytes are 22 for the status line, 19 for the
// header and 2 for the blank line.
TEST(Reply, MeasureOfAHandlersResponse) {
  struct Case {
    std::string bytes;
    int status;
    uint32_t head;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", 201, 43},
      {"HTTP/1.0 404 Not Found\n\nx", 404, 24},
      {"HTTP/1.1 200 OK\r\nX-Name:\tcaf\xc3\xa9\r\n\r\nab", 200, 34},  // any byte in a header
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", 200, 0},  // no end of the head: all body
      {"got 12", 0, 0},
      {"HTTP/1.1 20 Short\r\n\r\n", 0, 21},
      {"HTTP/1.1 2000\r\n\r\n", 0, 17},
      {"", 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    // Starting values that no case expects, so a result of 0 proves that the function wrote it.
    int status = -1;
    uint32_t head = 99;
    measure_response_head(k.bytes.data(), k.bytes.size(), &status, &head);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(head, k.head);
  }
}

// nread is where the filled bytes end and nwritten how far they have been consumed. When the two
// meet at 10, both go back to 0, so the next bytes can use the buffer from its start.
TEST(Reply, IoConsumeStartsAgainWhenEmptied) {
  IoBuffer io{};
  io.nread = 10;
  io_consume(&io, 4);
  EXPECT_EQ(io.nwritten, 4u);
  io_consume(&io, 6);
  EXPECT_EQ(io.nread, 0u);
  EXPECT_EQ(io.nwritten, 0u);
}

// Consuming 4 of 3 bytes would put nwritten past nread, so the process must end with the broken
// condition in its error output. The DeathTest suffix makes GoogleTest run this suite ahead of the
// others.
TEST(ReplyDeathTest, IoConsumeBeyondWhatIsPendingIsAnInternalError) {
  IoBuffer io{};
  io.nread = 3;
  EXPECT_DEATH(io_consume(&io, 4), "io->nwritten <= io->nread");
}

}  // namespace
