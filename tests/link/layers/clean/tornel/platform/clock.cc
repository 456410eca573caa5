/*
 * Returns a fixed time, so a Record's age never varies between runs.
 */
#include "tornel/platform/clock.h"

namespace tornel {
int clock_now() { return 42; }
}
