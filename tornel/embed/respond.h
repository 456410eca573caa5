// Responses the server frames for a handler (tornel_respond).
#pragma once

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;

// The fill of a framed response whose body did not fit in `local` with its
// head: the rest, as `local` has room.
Refusal fill_framed_rest(Connection* c);

}  // namespace tornel
