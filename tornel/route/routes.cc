#include "tornel/route/routes.h"

#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/text.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/request.h"
#include "tornel/route/path_params.h"

namespace tornel {

namespace {

// The code the parser gives a method token, for the three it knows; kOther
// for every other token.
Method method_code(const char* token) {
  if (strcmp(token, "GET") == 0) return kGet;
  if (strcmp(token, "POST") == 0) return kPost;
  if (strcmp(token, "HEAD") == 0) return kHead;
  return kOther;
}

// The route's method takes the request's. GET, POST and HEAD are read by
// the parser's rule (so "get" is GET); any other token must be the same
// token. A route for GET takes HEAD too: the server then sends the head
// alone.
bool takes_method(const RegisteredUrl* r, const Request& req) {
  if (!r->method) return true;
  Method m = method_code(r->method);
  if (m != kOther) return m == req.method || (m == kGet && req.method == kHead);
  return req.method == kOther && strcmp(r->method, req.method_name) == 0;
}

// How well a route's pattern fits the path: tier 0 not at all; then, from
// the best, 3 an exact path, 2 a pattern with parameters (ranked among
// themselves by param_fit), 1 a prefix ("/a/*", kept as "/a/", takes "/a/"
// and every path under it, not "/a"), the longer the better.
struct Fit {
  int tier = 0;
  uint64_t rank = 0;
  bool operator>(const Fit& o) const { return tier != o.tier ? tier > o.tier : rank > o.rank; }
};

Fit fit(const RegisteredUrl* r, const char* path, size_t path_len) {
  Fit f;
  if (r->params) {
    f.rank = param_fit(r->uri, r->uri_len, path, path_len);
    f.tier = f.rank != 0 ? 2 : 0;
  } else if (!r->under) {
    if (path_len == r->uri_len && memcmp(r->uri, path, path_len) == 0) f.tier = 3;
  } else if (path_len >= r->uri_len && memcmp(r->uri, path, r->uri_len) == 0) {
    f.tier = 1;
    f.rank = r->uri_len;
  }
  return f;
}

// Adds a method to the Allow line being made, unless it names it already.
void allow_method(TextOut* out, char* text, const char* method) {
  const char* names = text + 7;  // past "Allow: "
  size_t n = strlen(method);
  for (const char* p = names; *p != '\0';) {
    size_t len = strcspn(p, ",");
    if (len == n && strncmp(p, method, n) == 0) return;
    p += len;
    while (*p == ',' || *p == ' ') ++p;
  }
  if (*names != '\0') out->add(", ");
  out->add(method);
}

}  // namespace

int register_route(Server& s, const char* method, const char* pattern, tornel_url_handler handler,
                   void* user_data) {
  if (!pattern || pattern[0] != '/' || !handler) return -1;
  if (method && (method[0] == '\0' || strpbrk(method, " \t\r\n,"))) return -1;
  size_t len = strlen(pattern);
  bool under = len >= 2 && strcmp(pattern + len - 2, "/*") == 0;
  // A '*' anywhere else is not a pattern this server reads, nor are braces
  // that are not whole parameters, nor parameters beside a "/*".
  if (memchr(pattern, '*', under ? len - 1 : len)) return -1;
  int params = read_param_pattern(pattern, len);
  if (params < 0 || (params > 0 && under)) return -1;
  auto* node = static_cast<RegisteredUrl*>(std::calloc(1, sizeof(RegisteredUrl)));
  HeapText uri(copy_prefix(pattern, under ? len - 1 : len));  // "/a/*" keeps "/a/"
  HeapText m(method ? strdup(method) : nullptr);
  if (!node || !uri || (method && !m)) {
    std::free(node);
    return -2;
  }
  // Routes live as long as their server.
  node->uri_len = strlen(uri.get());
  node->uri = uri.release();
  node->method = m.release();
  node->handler = handler;
  node->user_data = user_data;
  node->is_route = true;
  node->under = under;
  node->params = params > 0;
  node->next = s.routes.get();
  s.routes.replace_head(node, free_registrations);
  if (!method || method_code(method) == kOther) s.any_method_routed = true;
  return 0;
}

extern "C" int tornel_register_route(const char* method, const char* pattern, tornel_url_handler handler,
                                     void* user_data) {
  return register_route(the_default_server(), method, pattern, handler, user_data) == 0 ? 0 : -1;
}

RouteMatch find_route(const Connection* c, char* allow, size_t size) {
  RouteMatch match;
  RegisteredUrl* routes = server_of(c).routes.get();
  if (!routes) return match;
  const char* path = c->req.uri.get();
  const size_t path_len = strlen(path);
  Fit best;
  for (RegisteredUrl* r = routes; r; r = r->next) {
    Fit f = fit(r, path, path_len);
    if (f.tier == 0) continue;
    match.path_known = true;
    // Of equal fits the newest wins: the list is newest first.
    if (f > best && takes_method(r, c->req)) {
      best = f;
      match.route = r;
    }
  }
  if (match.route || !match.path_known) return match;
  TextOut out(allow, size);
  out.add("Allow: ");
  for (RegisteredUrl* r = routes; r; r = r->next) {
    // A route for any method would have matched: each one here names its.
    if (fit(r, path, path_len).tier == 0 || !r->method) continue;
    allow_method(&out, allow, r->method);
    if (method_code(r->method) == kGet) allow_method(&out, allow, "HEAD");
  }
  return match;
}

bool method_routed(const Connection* c) {
  for (const RegisteredUrl* r = server_of(c).routes.get(); r; r = r->next)
    if (takes_method(r, c->req)) return true;
  return false;
}

}  // namespace tornel
