// Registered URLs: lookup, the call of a handler with its POST body
// gathered, streamed responses, and query variables.
#pragma once

#include <cstddef>

#include "tornel/core/refusal.h"
#include "tornel/tornel.h"

// The record keeps the global name the public header gives it: plain data,
// of which the compiler makes no functions, it gives the linker no name.
// A route (tornel_register_route) is the same record with its method and
// pattern: uri holds the pattern without its "/*".
namespace tornel {
struct BodyTaker;
}

struct RegisteredUrl {
  RegisteredUrl* next;          // next (older) registration
  char* uri;                    // own copy of the URI, or null
  tornel_url_handler handler;   // function to call
  void* user_data;              // passed through to the handler
  size_t uri_len;               // a route's: strlen(uri)
  char* method;                 // a route's method token (own copy), or null for any
  bool is_route;                // made by tornel_register_route
  bool under;                   // a route for every path under uri (its pattern ended in "/*")
  bool params;                  // a route whose pattern names parameters (route/path_params.h)
  bool on_pool;                 // its handler runs on the server's handler pool
  tornel::BodyTaker* body;      // a route that takes its body as it comes (owned), or null
};

namespace tornel {

struct Connection;
struct Server;

// Registers handler for uri on the server (tornel_register_url); null when
// memory runs out.
RegisteredUrl* register_url(Server& s, const char* uri, tornel_url_handler handler, void* user_data);
// Frees a list of registrations (URLs or routes), the texts they own with them.
void free_registrations(RegisteredUrl* u);

// The server's newest registration whose uri equals the decoded request path.
RegisteredUrl* find_user_url(const Server& s, const char* uri);

// Starts the answer of the registration u: the body of a POST is taken
// first (or refused as too large), then the handler is called by the fill.
Refusal start_registered_url(Connection* c, RegisteredUrl* u);

// The registered URL's fill: once the body is whole, the handler writes the
// response into `local`; a handler that hands over a stream goes on in
// fill_stream.
Refusal fill_registered_url(Connection* c);

// The handler's call, with the whole of `local` (reserved) to write into:
// its result. On the loop, or on a pool thread for a route so marked.
int call_handler(Connection* c);
// What the handler's call leaves: the response it wrote or framed, its
// stream, the connection's end.
Refusal answer_of_handler(Connection* c, int result);

// The streamed response's fill: one call of the stream's fill function.
Refusal fill_stream(Connection* c);

// Ends the connection's stream, if it has one: its release is called once
// and the stream is gone. Called when the stream ends and by disconnect().
void release_stream(Connection* c);

}  // namespace tornel
