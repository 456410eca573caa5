// Cookies (RFC 6265): the request's by name, and the Set-Cookie line of an
// answer, refused where a name or value would break the line.
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/text.h"
#include "tornel/http/header_line.h"
#include "tornel/tornel.h"

namespace tornel {

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Reads one Cookie line's "name=value" pairs, separated by ';' and blanks,
// into out as "name NUL value NUL"; a pair without '=' is none. Returns
// where the next pair goes.
char* read_cookie_line(const char* v, char* out) {
  while (*v != '\0') {
    while (*v == ';' || is_blank(*v)) ++v;
    const char* end = v + strcspn(v, ";");
    const char* eq = static_cast<const char*>(memchr(v, '=', static_cast<size_t>(end - v)));
    if (eq && eq != v) {
      const char* name_end = eq;
      while (name_end > v && is_blank(name_end[-1])) --name_end;
      const char* value = eq + 1;
      const char* value_end = end;
      while (value < value_end && is_blank(*value)) ++value;
      while (value_end > value && is_blank(value_end[-1])) --value_end;
      // A quoted value is the text between its quotes (RFC 6265, 4.1.1).
      if (value_end - value >= 2 && value[0] == '"' && value_end[-1] == '"') {
        ++value;
        --value_end;
      }
      size_t n = static_cast<size_t>(name_end - v), m = static_cast<size_t>(value_end - value);
      memcpy(out, v, n);
      out[n] = '\0';
      memcpy(out + n + 1, value, m);
      out[n + 1 + m] = '\0';
      out += n + m + 2;
    }
    v = end;
  }
  return out;
}

// A cookie-octet (RFC 6265, 4.1.1): a printable US-ASCII byte but the
// blank, '"', ',', ';' and '\'.
bool is_cookie_octet(unsigned char ch) {
  return ch == 0x21 || (ch >= 0x23 && ch <= 0x2b) || (ch >= 0x2d && ch <= 0x3a) || (ch >= 0x3c && ch <= 0x5b) ||
         (ch >= 0x5d && ch <= 0x7e);
}

bool cookie_value_fits(const char* v) {
  size_t n = strlen(v);
  if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
    ++v;
    n -= 2;
  }
  for (size_t i = 0; i < n; ++i)
    if (!is_cookie_octet(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

// A Path attribute's value: any printable byte but ';'.
bool cookie_path_fits(const char* p) {
  for (; *p != '\0'; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch > 0x7e || ch == ';') return false;
  }
  return true;
}

// Puts texts into buf while they fit, and counts what all of them need.
struct LineOut {
  char* buf;
  size_t size;
  size_t need = 0;
  LineOut& add(const char* s) {
    size_t n = strlen(s);
    if (need + n < size) memcpy(buf + need, s, n);
    need += n;
    return *this;
  }
};

}  // namespace

extern "C" const char* tornel_cookie(::Connection* handle, const char* name) {
  Connection* c = record_of(handle);
  if (!name) return nullptr;
  if (!c->req.cookie_pairs) {
    // Made once, at the first ask, from every Cookie line: the pairs are
    // no longer than the lines.
    size_t bytes = 1;
    const char *n, *v;
    for (int i = 0; tornel_header_at(handle, i, &n, &v) == 0; ++i)
      if (casecmp(n, "cookie") == 0) bytes += strlen(v) + 2;
    HeapText pairs(static_cast<char*>(std::malloc(bytes)));
    if (!pairs) return nullptr;
    char* out = pairs.get();
    for (int i = 0; tornel_header_at(handle, i, &n, &v) == 0; ++i)
      if (casecmp(n, "cookie") == 0) out = read_cookie_line(v, out);
    *out = '\0';
    c->req.cookie_pairs = std::move(pairs);
  }
  for (const char* p = c->req.cookie_pairs.get(); *p != '\0';) {
    const char* value = p + strlen(p) + 1;
    if (strcmp(p, name) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}

extern "C" int tornel_cookie_line(char* buf, size_t size, const char* name, const char* value, const char* path,
                                  long max_age, int flags) {
  constexpr int kKnown = TORNEL_COOKIE_HTTP_ONLY | TORNEL_COOKIE_SECURE | TORNEL_COOKIE_SAME_SITE_LAX |
                         TORNEL_COOKIE_SAME_SITE_STRICT | TORNEL_COOKIE_SAME_SITE_NONE;
  if (!buf || size == 0 || !name || !value || (flags & ~kKnown) != 0) return -1;
  if (!is_token(name, strlen(name)) || !cookie_value_fits(value) || (path && !cookie_path_fits(path))) return -1;
  int same_site = flags & (TORNEL_COOKIE_SAME_SITE_LAX | TORNEL_COOKIE_SAME_SITE_STRICT | TORNEL_COOKIE_SAME_SITE_NONE);
  if (same_site & (same_site - 1)) return -1;  // two of them
  // Browsers drop a cookie that says SameSite=None without Secure.
  if (same_site == TORNEL_COOKIE_SAME_SITE_NONE && !(flags & TORNEL_COOKIE_SECURE)) return -1;
  LineOut out{buf, size};
  out.add("Set-Cookie: ").add(name).add("=").add(value);
  if (path) out.add("; Path=").add(path);
  if (max_age >= 0) {
    char digits[24];
    TextOut(digits, sizeof digits).add_uint(static_cast<unsigned long long>(max_age));
    out.add("; Max-Age=").add(digits);
  }
  if (flags & TORNEL_COOKIE_HTTP_ONLY) out.add("; HttpOnly");
  if (flags & TORNEL_COOKIE_SECURE) out.add("; Secure");
  if (same_site == TORNEL_COOKIE_SAME_SITE_LAX) out.add("; SameSite=Lax");
  if (same_site == TORNEL_COOKIE_SAME_SITE_STRICT) out.add("; SameSite=Strict");
  if (same_site == TORNEL_COOKIE_SAME_SITE_NONE) out.add("; SameSite=None");
  out.add("\r\n");
  if (out.need >= size) {
    buf[0] = '\0';
    return -1;
  }
  buf[out.need] = '\0';
  return static_cast<int>(out.need);
}

}  // namespace tornel
