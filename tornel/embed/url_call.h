// Registered URLs: lookup, the call of a handler with its POST body
// collected, and query variables.
#pragma once

#include <cstddef>

#include "tornel/tornel.h"

// The record keeps the global name the public header gives it: plain data,
// of which the compiler makes no functions, it gives the linker no name.
struct RegisteredUrl {
  RegisteredUrl* next;          // next (older) registration
  char* uri;                    // own copy of the URI, or null
  tornel_url_handler handler;   // function to call
  void* user_data;              // passed through to the handler
};

namespace tornel {

struct Connection;

extern RegisteredUrl* user_urls;

// The newest registration whose uri equals the decoded request path.
RegisteredUrl* find_user_url(const char* uri);

// The io_handler of a registered URL.
void call_user_url(Connection* c);

// The io_handler of a streamed response: one call of the stream's fill.
void stream_response(Connection* c);

// Ends the connection's stream, if it has one: its release is called once
// and the stream is gone. Called when the stream ends and by disconnect().
void release_stream(Connection* c);

}  // namespace tornel
