#include "tornel/loop/pass.h"

#include "tornel/core/record.h"
#include "tornel/route/router.h"
#include "tornel/tornel.h"

namespace tornel {
// A second copy of Box<int>, above core where the users below cannot reach
// it.
template struct Box<int>;

int Task::step() { return 0; }
}  // namespace tornel

extern "C" int tornel_start(void) {
  return tornel::route(tornel_version()) + tornel::Box<int>{1}.get();
}
