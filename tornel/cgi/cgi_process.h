// CGI scripts as child processes, and the relay of their output.
#pragma once

struct Connection;

// Starts the script at path; the server's socket to it, or -1.
int spawn_cgi(Connection* c, const char* path);
// Installs the relay of the started script's output.
void start_cgi(Connection* c);
// Ends the connection's script, if any, and releases its process.
void release_cgi(Connection* c);
