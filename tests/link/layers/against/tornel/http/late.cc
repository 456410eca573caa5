// Calls up into loop through the public header, which every folder may
// include: only the symbols show it.
#include "tornel/tornel.h"

namespace tornel {
int late() { return tornel_start(); }
}
