// The options table: every setting of the server with its keyword, type and
// default, the configuration file reader and the accessors the rest of the
// server reads settings through.
#pragma once

#include <cstdint>

namespace tornel {

enum OptionType { kString = 0, kInteger = 1, kBoolean = 2, kFile = 3 };
enum OptionFlags { kExplicit = 1, kNoEffect = 2 };

struct Option {
  int letter;               // one character; 0 ends the table
  const char* name;         // keyword in configuration files and tornel_setopt
  const char* description;  // short text for --help
  int flags;                // OptionFlags
  int type;                 // OptionType
  intptr_t value;           // integer, or an owned heap text (char*) or 0
  const char* default_text; // default as text, or null
};

// Row indexes, in table order.
enum OptionIndex {
  kDocumentRoot, kIndexFiles, kListenPort, kListenAddress, kListDirectories, kCgiExtention, kAuthRealm,
  kAccessLog, kErrorLog, kMimeTypes, kGlobalHtpasswd, kDebug, kSslCertificate, kKeepAlive,
  kKeepAliveTimeout, kLoopbackHost, kTempFolder, kServeFiles, kMaxRequestBody, kMaxHeaderLines, kFileCache, kWsMaxMessage, kWsMaxSendQueue, kWsPingInterval,
  kInetdMode, kRuntimeUid, kShowStats, kNoGui, kOptionCount
};

// The table itself: kOptionCount rows and the ending row.
extern Option options[kOptionCount + 1];

// Stores text in the row (atoi for numbers, a heap copy for texts), or-ing
// mark into its flags.
void set_option(Option* row, const char* text, int mark);

// Reads a configuration file of "keyword value" lines into the table,
// marking every value explicit. A file that cannot be opened is passed over;
// a bad line or an unknown keyword is fatal.
void read_config_file(const char* path);

// Accessors by row, read many times a request: inline.
inline const char* opt_text(int index) { return reinterpret_cast<const char*>(options[index].value); }  // text or null
inline int opt_int(int index) { return static_cast<int>(options[index].value); }  // integer or boolean

}  // namespace tornel
