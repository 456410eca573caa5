// Includes a header from route, above, for a constant only: no symbol
// shows it.
#include "tornel/route/router.h"

namespace tornel {
int peek() { return kRoutes; }
}
