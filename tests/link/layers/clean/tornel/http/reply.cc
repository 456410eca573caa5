#include "tornel/http/reply.h"

namespace tornel {
// Box<int>::get is weak in core/record.cc and in loop/pass.cc: the copy in
// core is the one this may use.
int reply_status(const Record& r) { return Box<int>{record_age(r)}.get() > 10 ? 200 : 304; }
}
