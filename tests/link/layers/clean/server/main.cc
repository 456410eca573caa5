#include "tornel/tornel.h"
#include "tornel/platform/clock.h"  // the clock, for a reason given here

int main() { return tornel_start() + tornel::clock_now() > 0 ? 0 : 1; }
