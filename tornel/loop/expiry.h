// A loop's connections in the order their lives end: a binary heap on
// expire_time, each record knowing its place, so that the pass finds the
// next one to end without looking at the others, and a change of one life
// costs a few steps.
#pragma once

#include "tornel/core/server.h"

namespace tornel {

struct Connection;
struct Loop;

// The order of c's loop. Puts c in the order, or moves it after its
// expire_time changed.
void expiry_update(Connection* c);
// Takes c out of the order (nothing when it is not in it).
void expiry_remove(Connection* c);
// The connection of the loop whose life ends first, or null.
inline Connection* expiry_first(const Loop& loop) {
  return loop.expiry_heap.empty() ? nullptr : loop.expiry_heap.front();
}

}  // namespace tornel
