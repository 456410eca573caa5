// The options table and the configuration file reader.
#include "tornel/core/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/core/log.h"
#include "tornel/core/text.h"

namespace tornel {

// The last four rows are accepted for compatibility with older configuration
// files and have no effect.
Option options[kOptionCount + 1] = {
    {'d', "document_root", "Web root directory", 0, kString, 0, nullptr},
    {'i', "index_files", "Index files", 0, kString, 0, "index.html,index.cgi"},
    {'p', "listen_port", "Listening port", 0, kInteger, 0, "80"},
    {'a', "listen_address", "Listening address", 0, kString, 0, nullptr},
    {'D', "list_directories", "Directory listing", 0, kBoolean, 0, "1"},
    {'c', "cgi_extention", "CGI extention", 0, kString, 0, ".cgi"},
    {'N', "auth_realm", "Authentication realm", 0, kString, 0, "example.org"},
    {'l', "access_log", "Access log file", 0, kFile, 0, nullptr},
    {'e', "error_log", "Error log file", 0, kFile, 0, nullptr},
    {'m', "mime_types", "Mime types file", 0, kFile, 0, nullptr},
    {'P', "global_htpasswd", "Global passwords file", 0, kFile, 0, nullptr},
    {'v', "debug", "Debug mode", 0, kBoolean, 0, "0"},
    {'s', "ssl_certificate", "SSL certificate file", 0, kFile, 0, nullptr},
    {'k', "keep_alive", "Keep-alive connections", 0, kBoolean, 0, "0"},
    {'K', "keep_alive_timeout", "Keep-alive idle seconds", 0, kInteger, 0, "5"},
    // A port: only requests whose Host names the loopback address at it are
    // answered (0: any Host).
    {'H', "loopback_host", "Only Host loopback:PORT", 0, kInteger, 0, "0"},
    {'T', "temp_folder", "Folder for large bodies", 0, kString, 0, nullptr},
    // 0: only registered URLs and the aliases' folders are served; the
    // document root's files, listings and scripts answer 404.
    {'F', "serve_files", "Serve the document root", 0, kBoolean, 0, "1"},
    // The most bytes a request body may have (decoded, for a chunked one);
    // a larger one gets 413.
    {'B', "max_request_body", "Request body limit, bytes", 0, kInteger, 0, "16777216"},
    // The most header lines a request may have (past them: 431 and the
    // close); 0 leaves them bounded by the head's 64 KiB alone.
    {'L', "max_header_lines", "Header lines per request", 0, kInteger, 0, "100"},
    // 1: what requests ask of the file system is remembered until a
    // change in its folder is reported; 0 asks on every request.
    {'f', "file_cache", "Remember file status", 0, kBoolean, 0, "1"},
    // WebSocket: the longest message a client may send (longer: close
    // 1009), the bytes a socket's send queue may hold (tornel_ws_send
    // refuses more), and the seconds between the server's pings (0: none).
    {'W', "ws_max_message", "WebSocket message bytes", 0, kInteger, 0, "1048576"},
    {'Q', "ws_max_send_queue", "WebSocket send queue bytes", 0, kInteger, 0, "4194304"},
    {'G', "ws_ping_interval", "WebSocket ping seconds", 0, kInteger, 0, "0"},
    {'I', "inetd_mode", "Inetd mode", kNoEffect, kBoolean, 0, "0"},
    {'u', "runtime_uid", "Run as user", kNoEffect, kString, 0, nullptr},
    {'V', "show_stats", "Show statistics", kNoEffect, kBoolean, 0, "0"},
    {'g', "no_gui", "Disable GUI", kNoEffect, kBoolean, 0, "0"},
    {0, nullptr, nullptr, 0, 0, 0, nullptr},
};

void set_option(Option* row, const char* text, int mark) {
  if (row->type == kInteger || row->type == kBoolean) {
    row->value = text ? atoi_rule(text) : 0;
  } else {
    std::free(reinterpret_cast<char*>(row->value));
    row->value = text ? reinterpret_cast<intptr_t>(strdup(text)) : 0;
  }
  row->flags |= mark;
}


void read_config_file(const char* path) {
  FILE* fp = fopen(path, "r");
  if (!fp) return;
  logmsg(kDebugLevel, "using config file %s", path);

  char line[260];
  while (fgets(line, sizeof line, fp)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    size_t len = strlen(line);
    if (len > 0) line[len - 1] = '\0';  // the newline, or a character of a cut line

    char keyword[260], value[260];
    if (sscanf(line, "%259s %259s", keyword, value) != 2)
      logmsg(kFatalLevel, "%s: Bad line: [%s]", path, line);

    Option* row = options;
    while (row->letter != 0 && strcmp(row->name, keyword) != 0) ++row;
    if (row->letter == 0) logmsg(kFatalLevel, "%s: Unknown keyword [%s]", path, keyword);
    logmsg(kDebugLevel, "%s %s", keyword, value);
    set_option(row, value, kExplicit);
  }
  fclose(fp);
}

}  // namespace tornel
