/*
 * Passes a Record made from born down to http for its status.
 */
#include "tornel/cgi/run.h"

#include "tornel/http/reply.h"

namespace tornel {
int run_script(int born) { return reply_status(Record{born}); }
}
