// The options table: every setting of a server with its keyword, type and
// default (one table for the process, never written), a server's values
// (each server has its own), the configuration file reader and the
// accessors the rest of the server reads settings through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tornel {

enum OptionType { kString = 0, kInteger = 1, kBoolean = 2, kFile = 3 };
enum OptionFlags { kExplicit = 1, kNoEffect = 2 };

struct Option {
  int letter;               // one character; 0 ends the table
  const char* name;         // keyword in configuration files and tornel_setopt
  const char* description;  // short text for --help
  int flags;                // OptionFlags: kNoEffect
  int type;                 // OptionType
  const char* default_text; // default as text, or null
};

// Row indexes, in table order.
enum OptionIndex {
  kDocumentRoot, kIndexFiles, kListenPort, kListenAddress, kListDirectories, kCgiExtention, kAuthRealm,
  kAccessLog, kErrorLog, kMimeTypes, kGlobalHtpasswd, kDebug, kSslCertificate, kKeepAlive,
  kKeepAliveTimeout, kLoopbackHost, kTempFolder, kServeFiles, kMaxRequestBody, kMaxBodyInMemory, kMaxHeaderLines, kFileCache, kWsMaxMessage, kWsMaxSendQueue, kWsPingInterval,
  kWorkers, kPoolThreads,
  kCompression, kCompressTypes, kCompressMinSize,
  kListenFds,
  kDeferAccept,
  kSslChain, kSslKey, kSslKeyPasswordFile, kSslSni, kSslSniStrict, kSslClientCa, kSslVerifyClient,
  kSslMinProtocol, kSslCiphers, kSslOcspResponse, kSslGroups, kStrictTransportSecurity,
  kInetdMode, kRuntimeUid, kShowStats, kNoGui, kOptionCount
};

// The table itself: kOptionCount rows and the ending row.
extern const Option options[kOptionCount + 1];

// The row of a keyword, or null.
const Option* find_option(const char* name);

// One server's settings: a value for each row, an integer or an owned heap
// text (char*) or 0, and whether the program set it (kExplicit).
struct OptionValues {
  intptr_t value[kOptionCount] = {};
  int flags[kOptionCount] = {};
  OptionValues() = default;
  OptionValues(const OptionValues&) = delete;
  OptionValues& operator=(const OptionValues&) = delete;
  ~OptionValues() { clear(); }
  // Frees the texts and makes every value 0 and not explicit.
  void clear();
};

// Stores text as the value of row `index` (atoi for numbers, a heap copy
// for texts), or-ing mark into its flags. False when memory for the copy
// ran out (the value is then null).
bool set_option(OptionValues* o, int index, const char* text, int mark);

// Gives every value that was not set explicitly its default.
void set_defaults(OptionValues* o);

// Reads a configuration file of "keyword value" lines into the values,
// marking every value explicit. A file that cannot be opened is passed
// over. A bad line or an unknown keyword stops the reading: false, with the
// message in `error` ("PATH: Bad line: [LINE]", "PATH: Unknown keyword
// [WORD]").
// Debug lines go to the error log of s (when not null).
struct Server;
bool read_config_file(const Server* s, OptionValues* o, const char* path, char* error, size_t size);

// Accessors by row, read many times a request: inline.
inline const char* opt_text(const OptionValues& o, int index) { return reinterpret_cast<const char*>(o.value[index]); }  // text or null
inline int opt_int(const OptionValues& o, int index) { return static_cast<int>(o.value[index]); }  // integer or boolean

}  // namespace tornel
