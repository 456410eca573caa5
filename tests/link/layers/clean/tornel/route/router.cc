/*
 * Sends 0 to files and any other number to cgi.
 */
#include "tornel/route/router.h"

#include "tornel/cgi/run.h"
#include "tornel/files/send.h"

namespace tornel {
int route(int which) { return which == 0 ? send_file(1) : run_script(2); }
}
