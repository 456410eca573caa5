// Files are not served yet: every file request is answered "Not Found".
#include "tornel/http/static_file.h"

#include "tornel/http/reply.h"

void get_file(Connection* c) { senderr(c, 404, "Not Found", "", "Not Found"); }
