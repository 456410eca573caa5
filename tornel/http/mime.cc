// No types are known yet; files are not served.
#include "tornel/http/mime.h"

void setmimetypes(const char*) {}
void setbuiltinmimetypes() {}
void free_mime_types() {}
const char* find_mime_type(const char*) { return nullptr; }
