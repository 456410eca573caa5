// A refusal: why a request gets a reply of the server's own making instead
// of what it asked for. The parser, the router and the sources return one
// instead of writing a reply; the service step sends it, once, through the
// reply table (http/reply.h), which gives its status line, its message and
// whether the connection may stay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

enum class ReplyKind : uint8_t {
  kNone = 0,              // not a refusal: the request is being answered
  kBadHead,               // 400: a byte no head may hold, or a head readers could take two ways
  kHeadTooBig,            // 400: no end of the head in a full buffer
  kBadRequestLine,        // 400: the request line is not three words and a path
  kBadProtocol,           // 501: not HTTP
  kMethodNotImplemented,  // 501: neither GET, POST nor HEAD
  kUriTooLong,            // 414: the path does not fit
  kPermissionDenied,      // 403
  kUnauthorized,          // 401, with the challenge as its line
  kNotFound,              // 404
  kMovedToFolder,         // 301: a folder named without its '/', Location as its line
  kListingDenied,         // 403: a folder without an index file, listings off
  kIndexIsFolder,         // 403: the index file found is itself a folder
  kNoMemory,              // 500: a text of the response could not be made
  kMethodNotAllowed,      // 405: a body sent to a file
  kNotModified,           // 304
  kInternalError,         // 500
  kFileTooLarge,          // 500: larger than a response can describe
  kRangeNotSatisfiable,   // 416, Content-Range as its line
  kCannotOpenFolder,      // 500
  kCannotRunScript,       // 500
  kLengthRequired,        // 411: a body framed by a coding the server does not decode
  kBodyTooLarge,          // 413
  kBadScriptHead,         // 500: a script's head with a forbidden byte, or too long
  kScriptEndedInHead,     // 500: a script that ended before its head did; quotes what it sent
  kMisdirected,           // 421: a Host other than the loopback name the server answers to
  kRouteMethod,           // 405: routes take the path, for other methods; Allow as its line
  kBadChunks,             // 400: a chunked body that is not the chunked coding
  kLengthInDoubt,         // 400: a chunked body with a Content-Length too
  kWsBadHandshake,        // 400: an upgrade to WebSocket that breaks the handshake's rules
  kWsUpgradeRequired,     // 426: a WebSocket endpoint asked without version 13 (or without upgrading)
  kWsRefused,             // 403: the program's on_open refused the socket
  kTooManyHeaderLines,    // 431: more header lines than max_header_lines
  kBodyRefused,           // 400: a route's program refused the body it was taking
  kBadForm,               // 400: a form route's body that is not multipart/form-data
  kCount
};

inline constexpr size_t kRefusalLineSize = 1024;

struct Refusal {
  ReplyKind kind;
  // One header line of this reply without its line end ("" for none): the
  // challenge, the Location, the Content-Range. Only its used part is ever
  // written or read.
  char line[kRefusalLineSize];
  // Text the message quotes (kScriptEndedInHead), up to quote_len bytes or
  // its first NUL; it may lie in the buffer the reply replaces.
  const char* quote;
  size_t quote_len;

  Refusal() : kind(ReplyKind::kNone), quote(nullptr), quote_len(0) { line[0] = '\0'; }
  explicit Refusal(ReplyKind k) : kind(k), quote(nullptr), quote_len(0) { line[0] = '\0'; }
  explicit operator bool() const { return kind != ReplyKind::kNone; }
};

}  // namespace tornel
