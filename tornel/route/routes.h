// Routes: handlers registered for a method (or any) and a path pattern,
// an exact path or every path under a prefix, and the choice among them.
#pragma once

#include <cstddef>

#include "tornel/tornel.h"

namespace tornel {

struct Connection;
struct Server;

// Registers a route on the server (tornel_register_route): 0; -1 for a
// pattern, method or handler it refuses; -2 when memory runs out.
int register_route(Server& s, const char* method, const char* pattern, tornel_url_handler handler,
                   void* user_data);

// What the routes say of a request's path and method.
struct RouteMatch {
  RegisteredUrl* route = nullptr;  // the route that answers, or null
  bool path_known = false;         // some route's pattern takes the path (for another method)
};

// The route for the connection's decoded path and method: among the routes
// whose method takes the request's, an exact path beats a pattern with
// parameters, which beats a prefix; of those with parameters, the better
// ranked (path_params.h), and of prefixes, the longer; of equals, the
// newest. A route for GET
// also takes HEAD. When none takes the method but some take the path,
// path_known is set and `allow` (size bytes) holds the Allow line that
// names their methods.
RouteMatch find_route(const Connection* c, char* allow, size_t size);

// Whether some route of the server takes the request's method, for
// whatever path.
bool method_routed(const Connection* c);

}  // namespace tornel
