// CGI scripts as child processes: the launch, and the relay of the request
// body to the script and of its output to the client. The environment is
// built in cgi_env.h.
#pragma once

#include "tornel/cgi/cgi_env.h"  // spawn_cgi, which dispatch calls with these
#include "tornel/core/connection.h"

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

// Starts the script at path with the environment block env (penv is not used
// here). Returns the server's end of a socket pair whose other end is the
// script's standard input and output, or -1; on success c->resp.cgi_process
// is set.
int redirect(Connection* c, const char* path, char* env, char** penv);

// Answers a request for the script at path (its translated path): refuses
// what a script cannot be given, else starts it and its relay, or queues
// the reply for a script that cannot be started.
void run_cgi(Connection* c, const char* path);

// Prepares the buffers for the relay and installs get_cgi; c->resp.cgisock holds
// the server's end.
void start_cgi(Connection* c);

// The local-I/O handler: forwards POST data, notices the script's end,
// reads its output into `local` and has its head checked.
void get_cgi(Connection* c);

// Measures the script's head in `local`: holds it back while incomplete,
// refuses a head with a forbidden byte, and puts the status line in front
// of a complete one.
void parse_cgi_head(Connection* c);

// Ends the connection's script if it still runs, reaps it and closes the
// server's copy of the script's end.
void release_cgi(Connection* c);

// The script source's release: release_cgi, and the server's end of the
// socket pair is closed.
void release_script(Connection* c);

}  // namespace tornel
