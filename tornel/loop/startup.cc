// Server start-up: option defaults, log files, MIME types; the listening
// socket; registrations; and the orderly release of what start-up made.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/mime.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/tls.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

namespace tornel {

// The tornel_ functions here and elsewhere are defined inside the namespace
// with C linkage: they are the very functions the public header declares at
// global scope, and keep their plain C names.
extern "C" void tornel_init(const char* config_path) {
  // A program started with a standard descriptor closed would otherwise put
  // its first client or log file there.
  bool reserved = pf::reserve_standard_descriptors() == 0;
  int reserve_error = pf::last_error();
  accept_handed_calls();  // refused since an earlier tornel_fini

  if (config_path) read_config_file(config_path);

  for (Option* row = options; row->letter != 0; ++row)
    if (!(row->flags & kExplicit)) set_option(row, row->default_text, 0);

  if (!(options[kListenPort].flags & kExplicit) && opt_text(kSslCertificate))
    set_option(&options[kListenPort], "443", 0);

  if (!opt_text(kDocumentRoot)) {
    char* cwd = pf::current_directory();
    if (!cwd) internal_error("the current directory for document_root", __FILE__, __LINE__);
    options[kDocumentRoot].value = reinterpret_cast<intptr_t>(cwd);
  }

  if (const char* path = opt_text(kAccessLog)) {
    access_log_file = fopen(path, "a");
    if (!access_log_file)
      logmsg(kWarningLevel, "cannot open log file %s: %s", path, pf::error_text(errno));
  }
  if (const char* path = opt_text(kErrorLog)) {
    error_log_file = fopen(path, "a");
    if (!error_log_file)
      logmsg(kFatalLevel, "cannot open logfile %s: %s", path, pf::error_text(errno));
  }

  if (!reserved)
    logmsg(kWarningLevel, "tornel_init: /dev/null for a closed standard descriptor: %s",
           pf::error_text(reserve_error));

  if (const char* path = opt_text(kMimeTypes))
    setmimetypes(path);
  else
    setbuiltinmimetypes();

  // Sockets need no library start-up here, and every socket the server makes
  // can already serve as a child's standard input and output.

  if (const char* cert = opt_text(kSslCertificate)) ssl_init(cert);
  fs_cache::start(opt_int(kFileCache) != 0);
}

extern "C" void tornel_setopt(const char* name, const char* value_text) {
  for (Option* row = options; row->letter != 0; ++row) {
    if (strcmp(row->name, name) == 0) {
      set_option(row, value_text, kExplicit);
      return;
    }
  }
}

extern "C" void tornel_fini(void) {
  // Calls handed to the loop before this run now: what they hold (their
  // argument) is theirs to give back. Those handed from now on, by other
  // threads or by what runs here, are refused: no pass would run them.
  refuse_handed_calls();
  close_all_connections();  // before the logs close: each writes its access line
  forget_file_events();
  fs_cache::stop();
  for (Option* row = options; row->letter != 0; ++row) {
    if (row->type == kString || row->type == kFile) std::free(reinterpret_cast<char*>(row->value));
    row->flags &= ~kExplicit;
    row->value = 0;
  }
  free_mime_types();
  if (access_log_file) fclose(access_log_file);
  if (error_log_file) fclose(error_log_file);
  access_log_file = error_log_file = nullptr;
}

extern "C" int tornel_listen(const char* address, int port) {
  if (!address) address = opt_text(kListenAddress);
  if (port == 0) port = opt_int(kListenPort);
  const char* shown = address && address[0] != '\0' ? address : "*";
  if (port < 1 || port > 65535) {
    logmsg(kWarningLevel, "tornel_listen: port %d of %s is not 1 to 65535", port, shown);
    errno = EINVAL;
    return -1;
  }
  const char* step = "";
  int s = pf::listen_tcp(address, static_cast<uint16_t>(port), &step);
  if (s >= 0) return s;
  int err = pf::last_error();
  logmsg(kWarningLevel, "tornel_listen: %s(%s, %d): %s", step, shown, port, pf::error_text(err));
  errno = err;  // the log's own writes may have changed it
  return -1;
}

// The same socket as tornel_listen on the listen_address option; the
// failures keep their fatal messages.
extern "C" int tornel_open_port(int port) {
  if (port == 0) port = opt_int(kListenPort);
  const char* address = opt_text(kListenAddress);
  const char* step = "";
  int s = pf::listen_tcp(address, static_cast<uint16_t>(port & 0xffff), &step);
  if (s >= 0) return s;
  int err = pf::last_error();
  if (strcmp(step, "address") == 0)
    logmsg(kFatalLevel, "tornel_open_port: listen_address %s is not a numeric IPv4 or IPv6 address",
           address);
  else if (strcmp(step, "socket") == 0)
    logmsg(kFatalLevel, "tornel_open_port: socket: %s", pf::error_text(err));
  else if (strcmp(step, "nonblock") == 0)
    logmsg(kFatalLevel, "tornel_open_port: nonblock");
  else if (strcmp(step, "setsockopt") == 0)
    logmsg(kFatalLevel, "tornel_open_port: setsockopt");
  else if (strcmp(step, "bind") == 0)
    logmsg(kFatalLevel, "tornel_open_port: bind(%d): %s", port, pf::error_text(err));
  else
    logmsg(kFatalLevel, "tornel_open_port: listen: %s", pf::error_text(err));
  return -1;  // not reached: fatal messages end the program
}

}  // namespace tornel
