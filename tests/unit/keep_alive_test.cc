/*
 * Tests the two judgements that decide whether a connection can carry another request. The first
 * test feeds request heads through parse_headers and reads the verdict left in
 * req.head_allows_keep, along with the reply kind returned. The second passes complete response
 * texts to response_frames_itself, which tells whether a client could find the end of the response
 * without the connection closing. Both are tables in which a row stands alone, so rows can be
 * added in any order.
 */
#include "tornel/http/keep_alive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "tornel/http/request.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

// The protocol sets the default and the Connection header can change it: HTTP/1.1 keeps unless
// told "close", HTTP/1.0 closes unless told "keep-alive". A body whose end is in doubt overrides
// both.
TEST(KeepAlive, WhatTheRequestHeadAllows) {
  struct Case {
    const char* protocol;
    // What follows the request line: header lines, the empty line, and in some rows body bytes
    // that must not count.
    const char* lines;
    bool keep;
    bool refused = false;  // readers could take the head two ways: 400, nothing kept
  } cases[] = {
      {"HTTP/1.1", "\r\n", true},
      {"HTTP/1.1", "Host: x\r\nContent-Length: 12\r\n\r\nbody", true},
      {"http/1.1", "\r\n", true},
      {"HTTP/1.2", "\r\n", true},
      {"HTTP/1.0", "\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0", "connection: Upgrade, Keep-Alive\r\n\r\n", true},
      {"HTTP/1.1", "Connection: close\r\n\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1", "Connection: closed\r\n\r\n", true},  // a token, not a prefix
      {"HTTP", "\r\n", false},
      {"HTTP/2.0", "\r\n", false},
      {"HTTP/1.x", "\r\n", false},
      // A chunked body's end is found by its chunks; none other's is.
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\n\r\n", true},
      {"HTTP/1.1", "transfer-encoding: , CHUNKED ,\r\n\r\n", true},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false},
      {"HTTP/1.1", "Content-Length:5\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding : chunked\r\n\r\n", false, true},
      {"HTTP/1.1", "Transfer-Encoding: chunked;q=1\r\n\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding:\r\n\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1", "transfer-encoding : identity\r\n\r\n", false, true},
      {"HTTP/1.1", "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", false},
      {"HTTP/1.1", "Content-Length: +1\r\n\r\n", false, true},
      {"HTTP/1.1", "Content-Length:1\r\n\r\n", true},  // read as RFC 9112 writes a field line
      {"HTTP/1.1", "Content-Length:\t1 \r\n\r\n", true},
      {"HTTP/1.1", "Content-Length : 1\r\n\r\n", false, true},
      {"HTTP/1.1", "Content-Length: 1 2\r\n\r\n", false, true},
      {"HTTP/1.1", "Content-Length: \r\n\r\n", false},
      {"HTTP/1.1", "Content-Length: 99999999999\r\n\r\n", false},
      // Only the head counts: what follows the empty line is a body.
      {"HTTP/1.1", "\r\nConnection: close\r\n", true},
      {"HTTP/1.1", "\nTransfer-Encoding: chunked\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " | " + c.lines);
    // The rules as the request parser applies them, line by line.
    auto conn = test_server::connection();
    // The protocol has to be in place before parse_headers runs, because the same lines give
    // different verdicts under 1.0 and 1.1.
    snprintf(conn->req.protocol, sizeof conn->req.protocol, "%s", c.protocol);
    // Losing keep-alive and being refused are separate results: two equal Content-Length lines
    // parse with kNone but are not kept, while "Content-Length: +1" gives kBadHead.
    EXPECT_EQ(parse_headers(conn.get(), c.lines), c.refused ? ReplyKind::kBadHead : ReplyKind::kNone);
    EXPECT_EQ(conn->req.head_allows_keep, c.keep);
  }
}

// A response counts as framed when one Content-Length equals the bytes after the empty line: with
// a length of 3, "abc" passes while "ab" and "abcd" fail. For a HEAD request the length is still
// declared but the body must be absent, so 0 bytes pass and 3 fail.
TEST(KeepAlive, WhenAHandlersResponseFramesItself) {
  struct Case {
    std::string response;
    bool head_request;
    bool framed;
    bool says_keep_alive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true, false},
      {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\nConnection: keep-alive\r\n\r\nabc", false, true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcd", false, false, false},
      {"HTTP/1.1 200 OK\r\n\r\nabc", false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, false, false},  // head not complete
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true, true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, false, false},
      {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, true, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    // Starts as true so that a framed response without a Connection header passes only if the call
    // writes false.
    bool says = true;
    EXPECT_EQ(response_frames_itself(c.response.data(), c.response.size(), c.head_request, &says), c.framed);
    // The flag has a meaning only for a framed response; for the others its value is left
    // unchecked.
    if (c.framed) {
      EXPECT_EQ(says, c.says_keep_alive);
    }
  }
}

}  // namespace
