// Makes a Task of loop, above: the include and the vtable show it.
#include "tornel/loop/pass.h"

namespace tornel {
Task* hook() { return new Task; }
}
