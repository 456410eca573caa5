// Responses the server frames for a handler (tornel_respond).
#pragma once

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;

// The fill of a framed response whose body did not fit in `local` with its
// head: the rest, as `local` has room.
Refusal fill_framed_rest(Connection* c);

// The answer tornel_respond framed becomes the connection's response: what
// its call put in `local`, its status and head, and the rest of a long body
// to follow.
void take_framed_answer(Connection* c);

}  // namespace tornel
