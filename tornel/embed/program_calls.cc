// What a program's own code needs beside the request calls: a line of its
// own in the server's error log, and the reason phrase of a status for a
// head it writes itself (both as the server writes its own).
#include "tornel/core/log.h"
#include "tornel/core/server.h"
#include "tornel/http/reply.h"
#include "tornel/tornel.h"

extern "C" void tornel_server_log(::tornel_server* server, const char* text) {
  if (!server || !text) return;
  // "%s": the text is the program's, never a format.
  tornel::log_line(reinterpret_cast<const tornel::Server*>(server), tornel::kWarningLevel, "%s", text);
}

extern "C" const char* tornel_reason(int status) { return tornel::reason_phrase(status); }
