// Server start-up: option defaults, log files, MIME types; the listening
// socket; registrations; and the orderly release of what start-up made.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/fs_cache.h"
#include "tornel/core/log.h"
#include "tornel/core/options.h"
#include "tornel/core/server.h"
#include "tornel/embed/url_call.h"
#include "tornel/http/mime.h"
#include "tornel/loop/loop.h"
#include "tornel/loop/tls.h"
#include "tornel/platform/listen_fds.h"
#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace pf = tornel::platform;

namespace tornel {

// The tornel_ functions here and elsewhere are defined inside the namespace
// with C linkage: they are the very functions the public header declares at
// global scope, and keep their plain C names.
extern "C" void tornel_init(const char* config_path) {
  Server& s = the_default_server();
  Loop& loop = *s.loops.front();
  // A program started with a standard descriptor closed would otherwise put
  // its first client or log file there.
  bool reserved = pf::reserve_standard_descriptors() == 0;
  int reserve_error = pf::last_error();
  accept_handed_calls(loop);  // refused since an earlier tornel_fini

  char error[1024];
  if (config_path && !read_config_file(&s, &s.options, config_path, error, sizeof error))
    logmsg(s, kFatalLevel, "%s", error);

  set_defaults(&s.options);

  const bool tls = opt_text(s, kSslCertificate) || opt_text(s, kSslChain);
  if (!(s.options.flags[kListenPort] & kExplicit) && tls)
    set_option(&s.options, kListenPort, "443", 0);

  if (!opt_text(s, kDocumentRoot)) {
    char* cwd = pf::current_directory();
    if (!cwd) internal_error("the current directory for document_root", __FILE__, __LINE__);
    s.options.value[kDocumentRoot] = reinterpret_cast<intptr_t>(cwd);
  }

  // Binary: a line ends in "\n" on every system, not "\r\n" on Windows.
  if (const char* path = opt_text(s, kAccessLog)) {
    s.access_log = fopen(path, "ab");
    if (!s.access_log) logmsg(s, kWarningLevel, "cannot open log file %s: %s", path, pf::error_text(errno));
  }
  if (const char* path = opt_text(s, kErrorLog)) {
    s.error_log = fopen(path, "ab");
    if (!s.error_log) logmsg(s, kFatalLevel, "cannot open logfile %s: %s", path, pf::error_text(errno));
  }

  if (!reserved)
    logmsg(s, kWarningLevel, "tornel_init: /dev/null for a closed standard descriptor: %s",
           pf::error_text(reserve_error));

  if (const char* path = opt_text(s, kMimeTypes))
    setmimetypes(s, path);
  else
    setbuiltinmimetypes(s);

  // Sockets need no library start-up here, and every socket the server makes
  // can already serve as a child's standard input and output.

  if (tls) ssl_init(s, opt_text(s, kSslCertificate));
  fs_cache::start(*loop.files, &s, opt_int(s, kFileCache) != 0);
}

extern "C" void tornel_setopt(const char* name, const char* value_text) {
  if (const Option* row = find_option(name))
    set_option(&the_default_server().options, static_cast<int>(row - options), value_text, kExplicit);
}

extern "C" void tornel_fini(void) {
  Server& s = the_default_server();
  Loop& loop = *s.loops.front();
  // Calls handed to the loop before this run now: what they hold (their
  // argument) is theirs to give back. Those handed from now on, by other
  // threads or by what runs here, are refused: no pass would run them.
  refuse_handed_calls(loop);
  close_all_connections(loop);  // before the logs close: each writes its access line
  forget_file_events(loop);
  // The listeners are the caller's, who may close them now and be given
  // their numbers again for new ones: the next run's first pass watches
  // whatever it is given afresh.
  for (int fd : loop.watched_listeners) loop.wait.forget(fd);
  loop.watched_listeners.clear();
  fs_cache::stop(*loop.files);
  s.options.clear();
  free_mime_types(s);
  s.tls.reset();
  if (s.access_log) fclose(s.access_log);
  if (s.error_log) fclose(s.error_log);
  s.access_log = s.error_log = nullptr;
}

extern "C" int tornel_listen(const char* address, int port) {
  Server& srv = the_default_server();
  if (!address) address = opt_text(srv, kListenAddress);
  if (port == 0) port = opt_int(srv, kListenPort);
  const char* shown = address && address[0] != '\0' ? address : "*";
  if (port < 1 || port > 65535) {
    logmsg(srv, kWarningLevel, "tornel_listen: port %d of %s is not 1 to 65535", port, shown);
    errno = EINVAL;
    return -1;
  }
  const char* step = "";
  int s = pf::listen_tcp(address, static_cast<uint16_t>(port), &step);
  if (s >= 0) return s;
  int err = pf::last_error();
  logmsg(srv, kWarningLevel, "tornel_listen: %s(%s, %d): %s", step, shown, port, pf::error_text(err));
  errno = err;  // the log's own writes may have changed it
  return -1;
}

// The same socket as tornel_listen on the listen_address option; the
// failures keep their fatal messages.
extern "C" int tornel_open_port(int port) {
  Server& srv = the_default_server();
  if (opt_int(srv, kListenFds)) {
    const char* why = "";
    int fd = pf::inherited_listener(&why);
    if (fd < 0) logmsg(srv, kFatalLevel, "tornel_open_port: listen_fds: %s", why);
    return fd;
  }
  if (port == 0) port = opt_int(srv, kListenPort);
  const char* address = opt_text(srv, kListenAddress);
  const char* step = "";
  int s = pf::listen_tcp(address, static_cast<uint16_t>(port & 0xffff), &step);
  if (s >= 0) return s;
  int err = pf::last_error();
  if (strcmp(step, "address") == 0)
    logmsg(srv, kFatalLevel, "tornel_open_port: listen_address %s is not a numeric IPv4 or IPv6 address",
           address);
  else if (strcmp(step, "socket") == 0)
    logmsg(srv, kFatalLevel, "tornel_open_port: socket: %s", pf::error_text(err));
  else if (strcmp(step, "nonblock") == 0)
    logmsg(srv, kFatalLevel, "tornel_open_port: nonblock");
  else if (strcmp(step, "setsockopt") == 0)
    logmsg(srv, kFatalLevel, "tornel_open_port: setsockopt");
  else if (strcmp(step, "bind") == 0)
    logmsg(srv, kFatalLevel, "tornel_open_port: bind(%d): %s", port, pf::error_text(err));
  else
    logmsg(srv, kFatalLevel, "tornel_open_port: listen: %s", pf::error_text(err));
  return -1;  // not reached: fatal messages end the program
}

}  // namespace tornel
