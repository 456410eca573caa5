// Routes that take their request body piece by piece as it comes
// (tornel_server_body_route): what such a route holds, and the source that
// hands the pieces over and then calls the route's end as a handler.
#pragma once

#include <cstdint>

#include "tornel/core/refusal.h"
#include "tornel/tornel.h"

struct RegisteredUrl;

namespace tornel {

struct Connection;

// What a body route does with its body: the program's callbacks, or those
// of a reader the library builds on a body route (a form), which may ask
// more of a body whose last byte has come and tell why it refused one.
struct BodyTaker {
  tornel_body_callbacks cb{};
  void* user_data = nullptr;
  uint64_t max_body = 0;  // decoded bytes, 0: no bound
  // A reader built on the route: a body whose bytes have all come must
  // still be whole to it (0, or the TORNEL_BODY_ reason it is not), and
  // when its on_data refused, the reason (TORNEL_BODY_REFUSED otherwise).
  int (*whole)(void* state) = nullptr;
  int (*refusal_reason)(void* state) = nullptr;
  // What the reader keeps for the route, freed with it.
  void* reader = nullptr;
  void (*free_reader)(void* reader) = nullptr;
};

// A taker for these callbacks (copied), or null when memory ran out.
BodyTaker* new_body_taker(const tornel_body_callbacks& cb, void* user_data, uint64_t max_body);
void free_body_taker(BodyTaker* t);

// The handler a body route is registered with: the route's on_end, given
// the request's own state and the body's decoded length.
int body_route_end(UrlHandlerArg* arg);

// Starts the answer of a body route: the program hears of the request,
// and the pieces go to it as they come; or the refusal to send.
Refusal start_body_route(Connection* c, RegisteredUrl* u);

}  // namespace tornel
