#include "tornel/http/request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tornel/core/connection.h"
#include "tornel/http/date.h"
#include "tornel/http/dispatch.h"
#include "tornel/http/reply.h"
#include "tornel/http/text.h"

// Printable ASCII, CR and LF: the only bytes a head may hold.
static bool head_byte(unsigned char ch) { return (ch >= 0x20 && ch <= 0x7e) || ch == '\r' || ch == '\n'; }

int getreqlen(const char* buf, uint32_t len) {
  if (len < 2) return 0;
  for (uint32_t i = 0; i + 1 < len; ++i) {
    if (!head_byte(static_cast<unsigned char>(buf[i]))) return -1;
    if (buf[i] != '\n') continue;
    if (buf[i + 1] == '\n') return static_cast<int>(i + 2);
    if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return static_cast<int>(i + 3);
  }
  return 0;
}

namespace {

enum HeaderKind { kDate = 0, kNumber = 1, kText = 2 };
enum HeaderTarget { kUserAgent, kContentType, kContentLength, kImsTime, kAuthorization, kReferer,
                    kCookie, kLocation, kStatus, kRange };

struct HeaderField {
  int name_len;
  int kind;
  int target;
  const char* name;
};

const HeaderField kHeaderFields[] = {
    {12, kText, kUserAgent, "User-Agent: "},
    {14, kText, kContentType, "Content-Type: "},
    {16, kNumber, kContentLength, "Content-Length: "},
    {19, kDate, kImsTime, "If-Modified-Since: "},
    {15, kText, kAuthorization, "Authorization: "},
    {9, kText, kReferer, "Referer: "},
    {8, kText, kCookie, "Cookie: "},
    {10, kText, kLocation, "Location: "},
    {8, kNumber, kStatus, "Status: "},
    {7, kText, kRange, "Range: "},
    {0, 0, 0, nullptr},
};

HeapText* text_field(Connection* c, int target) {
  switch (target) {
    case kUserAgent: return &c->user_agent;
    case kContentType: return &c->content_type;
    case kAuthorization: return &c->auth_header;
    case kReferer: return &c->referer;
    case kCookie: return &c->cookie;
    case kLocation: return &c->location;
    case kRange: return &c->range;
    default: return nullptr;
  }
}

// strtoul's rule, with a result that fits 32 bits: too large a number gives
// the largest value.
uint32_t unsigned_value(const char* s) {
  unsigned long long v = strtoull(s, nullptr, 10);
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '-') return UINT32_MAX;  // strtoul negates: never a sensible length
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

}  // namespace

void parse_headers(Connection* c, const char* text) {
  // One scratch value per call; the server is single-threaded, so it lives
  // outside the stack.
  static char value[kUriSize];
  const char* line = text;
  while (*line != '\n' && *line != '\r' && *line != '\0') {
    for (const HeaderField* f = kHeaderFields; f->name_len != 0; ++f) {
      // Every name starts with a letter: a line whose first byte differs from
      // it in more than case cannot match, and most lines are skipped here.
      if ((*line | 0x20) != (f->name[0] | 0x20)) continue;
      if (ncasecmp(line, f->name, static_cast<size_t>(f->name_len)) != 0) continue;
      copy_line(line + f->name_len, value, sizeof value);
      if (f->kind == kText) {
        HeapText* field = text_field(c, f->target);
        if (!*field) field->reset(strdup(value));
      } else if (f->kind == kNumber) {
        uint32_t v = unsigned_value(value);
        if (f->target == kContentLength)
          c->content_length = v;
        else
          c->status = static_cast<int>(v);
      } else {
        c->ims_time = parse_date(value);
      }
      break;
    }
    const char* lf = strchr(line, '\n');
    if (!lf) break;
    line = lf + 1;
  }
}

void parse_request(Connection* c, const char* buf) {
  // Three white-space separated words of at most 15, 65,535 and 15
  // characters; a longer word is cut and its rest becomes the next word.
  // The widths are written out so that no format is built per request.
  static_assert(kWordSize == 16 && kUriSize == 65536, "the widths below follow the field sizes");
  int words = sscanf(buf, "%15s %65535s %15s", c->method_name, c->uri, c->protocol);

  if (words < 3) {
    senderr(c, 400, "Bad Request", "", "Bad Request");
  } else if (c->uri[0] != '/') {
    senderr(c, 400, "Bad Request", "", "Bad Request");
  } else if (ncasecmp(c->protocol, "HTTP", 4) != 0) {
    senderr(c, 501, "Bad Protocol", "", "Procotol Not Supported");
  } else if (ncasecmp(c->method_name, "GET", 3) == 0) {
    c->method = 0;
  } else if (ncasecmp(c->method_name, "POST", 4) == 0) {
    c->method = 1;
  } else if (ncasecmp(c->method_name, "HEAD", 4) == 0) {
    c->method = 4;
  } else {
    senderr(c, 501, "Not Implemented", "", "Method Not Implemented");
  }
  if (c->local.done != 0) return;

  const char* lf = strchr(buf, '\n');
  parse_headers(c, lf ? lf + 1 : buf + strlen(buf));
  copy_string(c->saved_uri, c->uri, sizeof c->saved_uri);
  handle(c);
  c->flags |= kHeadParsed;
}
