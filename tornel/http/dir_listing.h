// Directory listings as HTML tables, streamed a row at a time.
#pragma once

struct Connection;
struct DirStream;

// Starts the listing of c->dir_path.
void get_dir(Connection* c);
// Ends an enumeration and frees the stream; 0, or -1.
int myclosedir(DirStream* dir);
