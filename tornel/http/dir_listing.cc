// Listings are not served yet: a directory without an index file is "Not Found".
#include "tornel/http/dir_listing.h"

#include "tornel/http/reply.h"

void get_dir(Connection* c) { senderr(c, 404, "Not Found", "", "Not Found"); }
int myclosedir(DirStream*) { return -1; }
