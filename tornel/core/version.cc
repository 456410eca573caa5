// tornel_version: the version of the header this library was built with,
// so that a program can tell the library it runs with from the header it
// was compiled against.
#include "tornel/tornel.h"

extern "C" int tornel_version(void) { return TORNEL_VERSION; }
