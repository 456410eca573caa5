// CGI scripts as child processes: the launch, and the relay of the request
// body to the script and of its output to the client. The environment is
// built in cgi_env.h.
#pragma once

#include "tornel/core/connection.h"
#include "tornel/core/refusal.h"

namespace tornel {

// How a script is started: the command line as logged, and the words it is
// run with.
struct CgiCommand {
  char cmdline[kPathSize];   // the "#!" text, a space and the path; or the path
  char words[kPathSize];     // the "#!" text, split in place into argv
  const char* argv[4];       // interpreter, its one argument if any, path, null
};

// Works out how to run the script at path whose first line is first_line
// (null when it could not be read). A "#!" line names the interpreter: after
// "#!" and any blanks, the interpreter runs to the next blank, and the rest
// of the line, without its trailing white space, is its one argument (as the
// kernel reads such a line); the script path comes last. Without "#!" the
// script is run by its own path. 0; -1 when the command line would not fit in
// 259 characters or the "#!" line names nothing.
int make_cgi_command(const char* path, const char* first_line, CgiCommand* cmd);

// Starts the script at path with the environment block env. Returns the
// server's end of a socket pair whose other end is the script's standard
// input and output, or -1; on success c->resp.cgi_process is set.
int redirect(Connection* c, const char* path, char* env);

// Starts the answer of the script at path (its translated path): refuses
// what a script cannot be given, takes the request body first when there
// is one, then starts the script and the relay of its output.
Refusal start_script(Connection* c, const char* path);

// The script's fill: while the body comes, takes it and starts the script
// once it is whole; then forwards the body to the script's input, notices
// its end, reads its output into `local` and has its head checked.
Refusal fill_script(Connection* c);

// Measures the script's head in `local`: holds it back while incomplete,
// refuses a head with a forbidden byte or an impossible status, and puts
// the status line in front of a complete one.
Refusal parse_cgi_head(Connection* c);

// Ends the connection's script if it still runs and reaps it.
void release_cgi(Connection* c);

// The script's release: release_cgi, and the server's end of the socket
// pair is closed.
void release_script(Connection* c);

}  // namespace tornel
