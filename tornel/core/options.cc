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
const Option options[kOptionCount + 1] = {
    {'d', "document_root", "Web root directory", 0, kString, nullptr},
    {'i', "index_files", "Index files", 0, kString, "index.html,index.cgi"},
    {'p', "listen_port", "Listening port", 0, kInteger, "80"},
    {'a', "listen_address", "Listening address", 0, kString, nullptr},
    {'D', "list_directories", "Directory listing", 0, kBoolean, "1"},
    {'c', "cgi_extention", "CGI extention", 0, kString, ".cgi"},
    {'N', "auth_realm", "Authentication realm", 0, kString, "example.org"},
    {'l', "access_log", "Access log file", 0, kFile, nullptr},
    {'e', "error_log", "Error log file", 0, kFile, nullptr},
    {'m', "mime_types", "Mime types file", 0, kFile, nullptr},
    {'P', "global_htpasswd", "Global passwords file", 0, kFile, nullptr},
    {'v', "debug", "Debug mode", 0, kBoolean, "0"},
    {'s', "ssl_certificate", "SSL certificate file", 0, kFile, nullptr},
    {'k', "keep_alive", "Keep-alive connections", 0, kBoolean, "0"},
    {'K', "keep_alive_timeout", "Keep-alive idle seconds", 0, kInteger, "5"},
    // A port: only requests whose Host names the loopback address at it are
    // answered (0: any Host).
    {'H', "loopback_host", "Only Host loopback:PORT", 0, kInteger, "0"},
    {'T', "temp_folder", "Folder for large bodies", 0, kString, nullptr},
    // 0: only registered URLs and the aliases' folders are served; the
    // document root's files, listings and scripts answer 404.
    {'F', "serve_files", "Serve the document root", 0, kBoolean, "1"},
    // The most bytes a request body may have (decoded, for a chunked one);
    // a larger one gets 413.
    {'B', "max_request_body", "Request body limit, bytes", 0, kInteger, "16777216"},
    // A gathered body of at most this many bytes stays in memory; a larger
    // one goes to a file without a name in temp_folder. 4 MiB: what a
    // WebSocket's send queue may already hold per connection, above nearly
    // every form and JSON body, and a body of a few MiB then costs no
    // file writes at all.
    {'b', "max_body_in_memory", "Body bytes kept in memory", 0, kInteger, "4194304"},
    // The most header lines a request may have (past them: 431 and the
    // close); 0 leaves them bounded by the head's 64 KiB alone.
    {'L', "max_header_lines", "Header lines per request", 0, kInteger, "100"},
    // 1: what requests ask of the file system is remembered until a
    // change in its folder is reported; 0 asks on every request.
    {'f', "file_cache", "Remember file status", 0, kBoolean, "1"},
    // WebSocket: the longest message a client may send (longer: close
    // 1009), the bytes a socket's send queue may hold (tornel_ws_send
    // refuses more), and the seconds between the server's pings (0: none).
    {'W', "ws_max_message", "WebSocket message bytes", 0, kInteger, "1048576"},
    {'Q', "ws_max_send_queue", "WebSocket send queue bytes", 0, kInteger, "4194304"},
    {'G', "ws_ping_interval", "WebSocket ping seconds", 0, kInteger, "0"},
    // A server's loops, each on a thread of its own, sharing its listeners
    // (0: one per core); and the threads of its handler pool, which the
    // routes so marked run their handlers on.
    {'w', "workers", "Loops (threads) serving", 0, kInteger, "1"},
    {'t', "pool_threads", "Handler pool threads", 0, kInteger, "4"},
    // Answers in gzip, deflate or brotli to clients that accept one (off:
    // every answer goes as written): those of the listed types, "text/*"
    // taking every text type, whose bodies have at least the given bytes
    // (a body of unknown length, a stream's, is compressed whatever it
    // grows to).
    {'z', "compression", "Compress answers", 0, kBoolean, "0"},
    {'Z', "compress_types", "Types compressed", 0, kString,
     "text/*,application/json,application/javascript,application/xml,image/svg+xml"},
    {'M', "compress_min_size", "Smallest body compressed", 0, kInteger, "1024"},
    // 1: tornel_open_port takes the listening socket the starting process
    // handed over (descriptor 3, as LISTEN_FDS and LISTEN_PID say) instead
    // of opening a port.
    {'E', "listen_fds", "Listener from LISTEN_FDS", 0, kBoolean, "0"},
    // Seconds a new connection may wait in the kernel for its first bytes
    // before the server is handed it anyway (0: handed over at once).
    {'A', "defer_accept", "Defer accept, seconds", 0, kInteger, "0"},
    // TLS beyond the one-PEM certificate: a chain file and its key file
    // apart (the key's pass phrase as the first line of a file), more
    // certificates by the name the client asks for (NAME=PEM,...; strict:
    // a name none covers is refused instead of getting the default), client
    // certificates against a CA file or folder, the lowest protocol (1.2 or
    // 1.3), the TLS 1.2 suites (an OpenSSL list; none: forward-secret AEAD
    // ones only), a stapled OCSP response, the key-exchange groups (none:
    // the system's list), and the Strict-Transport-Security seconds sent
    // with every answer over TLS (0: none).
    {'j', "ssl_chain", "SSL certificate chain file", 0, kFile, nullptr},
    {'y', "ssl_key", "SSL private key file", 0, kFile, nullptr},
    {'Y', "ssl_key_password_file", "SSL key pass phrase file", 0, kFile, nullptr},
    {'n', "ssl_sni", "SSL NAME=PEM,... by name", 0, kString, nullptr},
    {'J', "ssl_sni_strict", "SSL refuse unknown names", 0, kBoolean, "0"},
    {'R', "ssl_client_ca", "SSL client CA file/folder", 0, kFile, nullptr},
    {'U', "ssl_verify_client", "SSL client certificates", 0, kString, "none"},
    {'O', "ssl_min_protocol", "SSL lowest TLS version", 0, kString, "1.2"},
    {'x', "ssl_ciphers", "SSL TLS 1.2 cipher list", 0, kString, nullptr},
    {'o', "ssl_ocsp_response", "SSL stapled OCSP file", 0, kFile, nullptr},
    {'q', "ssl_groups", "SSL key exchange groups", 0, kString, nullptr},
    {'S', "strict_transport_security", "HSTS max-age over TLS", 0, kInteger, "0"},
    {'I', "inetd_mode", "Inetd mode", kNoEffect, kBoolean, "0"},
    {'u', "runtime_uid", "Run as user", kNoEffect, kString, nullptr},
    {'V', "show_stats", "Show statistics", kNoEffect, kBoolean, "0"},
    {'g', "no_gui", "Disable GUI", kNoEffect, kBoolean, "0"},
    {0, nullptr, nullptr, 0, 0, nullptr},
};

const Option* find_option(const char* name) {
  for (const Option* row = options; row->letter != 0; ++row)
    if (strcmp(row->name, name) == 0) return row;
  return nullptr;
}

void OptionValues::clear() {
  for (int i = 0; i < kOptionCount; ++i) {
    if (options[i].type == kString || options[i].type == kFile) std::free(reinterpret_cast<char*>(value[i]));
    value[i] = 0;
    flags[i] = 0;
  }
}

bool set_option(OptionValues* o, int index, const char* text, int mark) {
  const Option& row = options[index];
  bool made = true;
  if (row.type == kInteger || row.type == kBoolean) {
    o->value[index] = text ? atoi_rule(text) : 0;
  } else {
    std::free(reinterpret_cast<char*>(o->value[index]));
    char* copy = text ? strdup(text) : nullptr;
    made = copy || !text;
    o->value[index] = reinterpret_cast<intptr_t>(copy);
  }
  o->flags[index] |= mark;
  return made;
}

void set_defaults(OptionValues* o) {
  for (int i = 0; i < kOptionCount; ++i)
    if (!(o->flags[i] & kExplicit)) set_option(o, i, options[i].default_text, 0);
}

bool read_config_file(const Server* s, OptionValues* o, const char* path, char* error, size_t size) {
  FILE* fp = fopen(path, "r");
  if (!fp) return true;
  if (opt_int(*o, kDebug)) log_line(s, kDebugLevel, "using config file %s", path);

  char line[260];
  bool good = true;
  while (good && fgets(line, sizeof line, fp)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    size_t len = strlen(line);
    if (len > 0) line[len - 1] = '\0';  // the newline, or a character of a cut line

    char keyword[260], value[260];
    const Option* row = nullptr;
    if (sscanf(line, "%259s %259s", keyword, value) != 2) {
      snprintf(error, size, "%s: Bad line: [%s]", path, line);
      good = false;
    } else if (!(row = find_option(keyword))) {
      snprintf(error, size, "%s: Unknown keyword [%s]", path, keyword);
      good = false;
    } else {
      if (opt_int(*o, kDebug)) log_line(s, kDebugLevel, "%s %s", keyword, value);
      set_option(o, static_cast<int>(row - options), value, kExplicit);
    }
  }
  fclose(fp);
  return good;
}

}  // namespace tornel
