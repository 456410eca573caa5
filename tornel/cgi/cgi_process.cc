// Scripts are not run yet: a request for one cannot be executed.
#include "tornel/cgi/cgi_process.h"

int spawn_cgi(Connection*, const char*) { return -1; }
void start_cgi(Connection*) {}
void release_cgi(Connection*) {}
