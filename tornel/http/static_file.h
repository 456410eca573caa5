// File responses: the head, one byte range, and the data pumped per pass.
#pragma once

struct Connection;

// Starts the response for the file open in c->rfd with c->file_stat.
void get_file(Connection* c);
