/*
 * Ages a Record by the clock and holds the Box<int> copy for http.
 */
#include "tornel/core/record.h"

#include "tornel/platform/clock.h"
#include "tornel/tornel.h"

namespace tornel {
template struct Box<int>;
int record_age(const Record& r) { return clock_now() - r.born; }
}  // namespace tornel

extern "C" int tornel_version(void) { return 1; }
