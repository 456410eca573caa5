// Includes and calls cgi, a peer.
#include "tornel/cgi/run.h"

namespace tornel {
int peer() { return run_script(3); }
}
