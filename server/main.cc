// tornel: serves a folder with the whole server. Options by letter, a
// configuration file with -C, --help; ends cleanly on Ctrl-C and SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tornel/auth/passwords_file.h"  // the --passwd tool: the library's own file format
#include "tornel/core/options.h"         // the --help table and -C: the options table itself
#include "tornel/core/log.h"             // -C: a bad file is fatal, stamped as the library's messages are
#include "tornel/core/server.h"          // -C: the configuration file read into the short calls' server
#include "tornel/loop/loop.h"            // -w: the short calls' server run with several loops
#include "tornel/platform/platform.h"     // the stop signals
#include "tornel/tornel.h"

using namespace tornel;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

// The pass waits for as long as nothing is due. A signal during the wait
// ends it; the wake covers one that comes just before the wait begins.
void on_signal(int) {
  stop_requested = 1;
  tornel_wake();
  stop_default_loops();  // with -w, every loop
}

void on_reload_signal(int) { tornel_tls_reload_soon(); }

void print_help(FILE* out) {
  fprintf(out,
          "Usage: tornel [-C FILE] [-LETTER VALUE ...]\n"
          "       tornel --passwd FILE REALM USER\n"
          "Serves a folder over HTTP/1.1 until interrupted; SIGHUP reads the TLS files again.\n\n"
          "  -C FILE   read options from FILE: one 'name value' per line, '#' starts a comment\n"
          "  --help    show this text\n"
          "  --passwd FILE REALM USER\n"
          "            add USER to the Digest passwords file FILE (made when missing) or\n"
          "            change the password, as a 'user:realm:hash' line; REALM must equal\n"
          "            auth_realm. The password is typed twice on the terminal, not shown,\n"
          "            or read as the first line of standard input when that is not a\n"
          "            terminal; it is never taken from the command line.\n\n"
          "  letter  name                description                default\n");
  for (const Option* row = options; row->letter != 0; ++row) {
    const char* def = row->default_text;
    if (row->letter == 'd') def = "the current directory";
    if (row->letter == 'a') def = "every address, IPv6 and IPv4";
    if (row->letter == 'T') def = "$TMPDIR, else /tmp";
    if (row->letter == 'k') def = "1";  // this command keeps connections unless told otherwise
    if (row->letter == 'H') def = "0 (any Host)";
    if (row->letter == 'A') def = "0 (at once)";
    fprintf(out, "  -%c      %-19s %-26s %s%s\n", row->letter, row->name, row->description,
            def ? def : "(none)", (row->flags & kNoEffect) ? " (no effect)" : "");
  }
  fprintf(out, "\nOptions given on the command line override the configuration file.\n");
}

// Digits alone, naming a port from 1 to 65535.
bool is_port(const char* text) {
  long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 65535) return false;
    n = n * 10 + (*p - '0');
  }
  return text[0] != '\0' && n >= 1 && n <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  // Its lines are the same bytes on every system, its first fatal one too.
  tornel::platform::standard_streams_as_bytes();
  const char* config = nullptr;
  std::vector<std::pair<const char*, const char*>> settings;
  if (argc > 1 && strcmp(argv[1], "--passwd") == 0) {
    if (argc == 5) return passwd_command(argv[2], argv[3], argv[4]);
    fprintf(stderr, "tornel: --passwd takes FILE REALM USER\n\n");
    print_help(stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      print_help(stdout);
      return 0;
    }
    if (arg[0] != '-' || arg[1] == '\0' || arg[2] != '\0' || i + 1 >= argc) {
      fprintf(stderr, "tornel: bad argument '%s'\n\n", arg);
      print_help(stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (arg[1] == 'C') {
      config = value;
      continue;
    }
    const Option* row = options;
    while (row->letter != 0 && row->letter != arg[1]) ++row;
    if (row->letter == 0) {
      fprintf(stderr, "tornel: unknown option '%s'\n\n", arg);
      print_help(stderr);
      return 2;
    }
    if (row->letter == 'p' && !is_port(value)) {
      fprintf(stderr, "tornel: -p takes a port from 1 to 65535, not '%s'\n", value);
      return 1;
    }
    settings.emplace_back(row->name, value);
  }

  // Unlike the library, whose embedding programs answer one request per
  // connection unless they ask for more, this command keeps connections;
  // the file and the command line may say otherwise.
  tornel_setopt("keep_alive", "1");
  // The file first, then the command line over it.
  Server& server = the_default_server();
  char error[1024];
  if (config && !read_config_file(&server, &server.options, config, error, sizeof error))
    log_line(&server, kFatalLevel, "%s", error);
  for (auto& [name, value] : settings) tornel_setopt(name, value);
  // A port the file gives must be one too: 0 or a number past the last
  // port would listen on a port nobody asked for.
  if ((server.options.flags[kListenPort] & kExplicit) &&
      (opt_int(server, kListenPort) < 1 || opt_int(server, kListenPort) > 65535)) {
    fprintf(stderr, "tornel: listen_port must be from 1 to 65535\n");
    return 1;
  }
  tornel_init(nullptr);

  tornel::platform::on_stop_signals(on_signal);
  // SIGHUP: the certificates are read again (a renewed one is served to
  // the next clients; files that fail leave the old ones in use).
  tornel::platform::on_reload_signal(on_reload_signal);
  tornel::platform::ignore_broken_pipe();

  int listener = tornel_open_port(0);
  if (opt_int(server, kWorkers) != 1) {
    // Several loops, each on a thread of its own, share the listener.
    if (serve_default_with_workers(listener) != 0) {
      fprintf(stderr, "tornel: a loop's thread: %s\n", strerror(errno));
      tornel_fini();
      return 1;
    }
  } else {
    // No timeout of its own: the connections' deadlines bound each wait,
    // and a change of files or a stop signal ends it, so an idle server or
    // a kept connection's requests pay no wake-up of a clock.
    while (!stop_requested) tornel_poll(listener, 0xffffffffu);
  }

  tornel_fini();  // closes every connection before the logs
  return 0;
}
