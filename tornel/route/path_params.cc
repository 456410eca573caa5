#include "tornel/route/path_params.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/embed/url_call.h"

namespace tornel {

namespace {

// One segment of a pattern, [at, end), and what kind it is.
enum SegmentKind : uint64_t { kRest = 1, kParam = 2, kLiteral = 3 };

struct Segment {
  const char* at;
  const char* end;
  SegmentKind kind;
  const char* name;  // a parameter's name, name_len bytes
  size_t name_len;
};

bool is_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Reads the segment at p (up to the next '/' or pe). False for one with a
// brace that is not a whole parameter.
bool read_segment(const char* p, const char* pe, Segment* s) {
  const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(pe - p)));
  s->at = p;
  s->end = slash ? slash : pe;
  s->kind = kLiteral;
  s->name = nullptr;
  s->name_len = 0;
  size_t n = static_cast<size_t>(s->end - p);
  bool braces = memchr(p, '{', n) || memchr(p, '}', n);
  if (!braces) return true;
  if (n < 3 || p[0] != '{' || p[n - 1] != '}') return false;
  size_t name_len = n - 2;
  s->kind = kParam;
  if (name_len > 3 && memcmp(p + n - 4, "...", 3) == 0) {
    s->kind = kRest;
    name_len -= 3;
  }
  for (size_t i = 0; i < name_len; ++i)
    if (!is_name_char(p[1 + i])) return false;
  s->name = p + 1;
  s->name_len = name_len;
  return name_len > 0;
}

// Walks the pattern against the path; for each parameter that takes a
// part of the path, calls take(name, name_len, value, value_len). Returns
// the rank of the fit, 0 when it does not fit.
template <class Take>
uint64_t walk(const char* pattern, size_t len, const char* path, size_t path_len, Take take) {
  if (len == 0 || path_len == 0 || pattern[0] != '/' || path[0] != '/') return 0;
  const char *p = pattern + 1, *pe = pattern + len;
  const char *q = path + 1, *qe = path + path_len;
  uint64_t rank = 0;
  for (int at = 0;; ++at) {
    Segment s;
    if (!read_segment(p, pe, &s)) return 0;
    // The first 31 segments rank, two bits each from the top: a literal
    // above a parameter above the rest.
    if (at < 31) rank |= static_cast<uint64_t>(s.kind) << (62 - 2 * at);
    if (s.kind == kRest) {
      take(s.name, s.name_len, q, static_cast<size_t>(qe - q));
      return rank;
    }
    const char* slash = static_cast<const char*>(memchr(q, '/', static_cast<size_t>(qe - q)));
    const char* qs = slash ? slash : qe;
    size_t n = static_cast<size_t>(qs - q);
    if (s.kind == kParam) {
      if (n == 0) return 0;  // a parameter is never empty
      take(s.name, s.name_len, q, n);
    } else if (n != static_cast<size_t>(s.end - s.at) || memcmp(q, s.at, n) != 0) {
      return 0;
    }
    // Both end here, or both go on past a '/'.
    if (s.end == pe) return qs == qe ? rank : 0;
    if (qs == qe) return 0;
    p = s.end + 1;
    q = qs + 1;
  }
}

}  // namespace

int read_param_pattern(const char* pattern, size_t len) {
  if (!memchr(pattern, '{', len) && !memchr(pattern, '}', len)) return 0;
  if (len == 0 || pattern[0] != '/') return -1;
  const char *p = pattern + 1, *pe = pattern + len;
  // Names seen so far, to refuse a second of the same name.
  const char* names[64];
  size_t name_lens[64];
  int count = 0;
  for (;;) {
    Segment s;
    if (!read_segment(p, pe, &s)) return -1;
    if (s.kind != kLiteral) {
      if (s.kind == kRest && s.end != pe) return -1;
      for (int i = 0; i < count; ++i)
        if (name_lens[i] == s.name_len && memcmp(names[i], s.name, s.name_len) == 0) return -1;
      if (count == 64) return -1;
      names[count] = s.name;
      name_lens[count] = s.name_len;
      ++count;
    }
    if (s.end == pe) break;
    p = s.end + 1;
  }
  return count > 0 ? 1 : 0;
}

uint64_t param_fit(const char* pattern, size_t len, const char* path, size_t path_len) {
  return walk(pattern, len, path, path_len, [](const char*, size_t, const char*, size_t) {});
}

extern "C" const char* tornel_path_param(::Connection* handle, const char* name) {
  Connection* c = record_of(handle);
  const RegisteredUrl* route = c->req.user_url;
  if (!name || !route || !route->is_route || !route->params || !c->req.uri) return nullptr;
  if (!c->req.path_params) {
    // Made once, at the first ask: "name NUL value NUL" pairs, then an
    // empty name. The values are parts of the path, so their sum is less
    // than its length, and the names less than the pattern's.
    const char* path = c->req.uri.get();
    size_t path_len = strlen(path);
    HeapText pairs(static_cast<char*>(std::malloc(route->uri_len + path_len + 2)));
    if (!pairs) return nullptr;
    char* out = pairs.get();
    uint64_t fit = walk(route->uri, route->uri_len, path, path_len,
                        [&out](const char* n, size_t n_len, const char* v, size_t v_len) {
                          memcpy(out, n, n_len);
                          out[n_len] = '\0';
                          memcpy(out + n_len + 1, v, v_len);
                          out[n_len + 1 + v_len] = '\0';
                          out += n_len + v_len + 2;
                        });
    if (fit == 0) return nullptr;  // the request's path is not the one routed
    *out = '\0';
    c->req.path_params = std::move(pairs);
  }
  for (const char* p = c->req.path_params.get(); *p != '\0';) {
    const char* value = p + strlen(p) + 1;
    if (strcmp(p, name) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}

}  // namespace tornel
