// The registration of routes that take their body as it comes: a body
// route is a route (its method, pattern and precedence) whose handler is
// the taker's end, with the taker attached.
#include <cerrno>
#include <new>
#include <string>

#include "tornel/core/server.h"
#include "tornel/embed/body_route.h"
#include "tornel/embed/form_route.h"
#include "tornel/embed/url_call.h"
#include "tornel/loop/server_handle.h"
#include "tornel/route/routes.h"
#include "tornel/tornel.h"

namespace tornel {

namespace {

// Registers the taker's route on a server value (through the public call,
// which checks what it checks for any route) or on the default server;
// the taker is the route's from then on, and freed on a failure.
int register_taker(::tornel_server* server, const char* method, const char* pattern, BodyTaker* taker, int flags) {
  Server& s = server ? *record_of(server) : the_default_server();
  if (!taker) return fail(s, ENOMEM, "body route: no memory");
  RegisteredUrl* before = s.routes.get();
  int r = server ? tornel_server_route(server, method, pattern, body_route_end, nullptr, flags)
                 : tornel_register_route(method, pattern, body_route_end, nullptr);
  if (r != 0 || s.routes.get() == before) {
    free_body_taker(taker);
    if (r == 0) return fail(s, ENOMEM, "body route: no memory");
    return -1;
  }
  s.routes.get()->body = taker;
  return 0;
}

int body_route(::tornel_server* server, const char* method, const char* pattern, const tornel_body_callbacks* cb,
               void* user_data, unsigned long long max_body, int flags) {
  if (!cb || !cb->on_data || !cb->on_end) {
    Server& s = server ? *record_of(server) : the_default_server();
    return fail(s, EINVAL, "body route: no callbacks, or no on_data or on_end");
  }
  return register_taker(server, method, pattern, new_body_taker(*cb, user_data, max_body), flags);
}

int form_route(::tornel_server* server, const char* method, const char* pattern, const tornel_form_callbacks* cb,
               void* user_data, const tornel_form_limits* limits, int flags) {
  if (!cb || !cb->on_end) {
    Server& s = server ? *record_of(server) : the_default_server();
    return fail(s, EINVAL, "form route: no callbacks, or no on_end");
  }
  return register_taker(server, method, pattern, new_form_taker(*cb, user_data, limits), flags);
}

}  // namespace

extern "C" int tornel_server_body_route(::tornel_server* server, const char* method, const char* pattern,
                                        const tornel_body_callbacks* callbacks, void* user_data,
                                        unsigned long long max_body, int flags) {
  if (!server) {
    errno = EINVAL;
    return -1;
  }
  return body_route(server, method, pattern, callbacks, user_data, max_body, flags);
}

extern "C" int tornel_register_body_route(const char* method, const char* pattern,
                                          const tornel_body_callbacks* callbacks, void* user_data,
                                          unsigned long long max_body) {
  return body_route(nullptr, method, pattern, callbacks, user_data, max_body, 0);
}

extern "C" int tornel_server_form_route(::tornel_server* server, const char* method, const char* pattern,
                                        const tornel_form_callbacks* callbacks, void* user_data,
                                        const tornel_form_limits* limits, int flags) {
  if (!server) {
    errno = EINVAL;
    return -1;
  }
  return form_route(server, method, pattern, callbacks, user_data, limits, flags);
}

extern "C" int tornel_register_form_route(const char* method, const char* pattern,
                                          const tornel_form_callbacks* callbacks, void* user_data,
                                          const tornel_form_limits* limits) {
  return form_route(nullptr, method, pattern, callbacks, user_data, limits, 0);
}

}  // namespace tornel
