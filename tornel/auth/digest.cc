// Until passwords files are read, every request is allowed; the challenge
// itself is already in its final form.
#include "tornel/auth/digest.h"

#include "tornel/core/connection.h"
#include "tornel/core/options.h"
#include "tornel/http/reply.h"
#include "tornel/http/text.h"
#include "tornel/tornel.h"

int check_authorization(Connection*, const char*) { return 1; }

void send_authorization_request(Connection* c) {
  char line[kHeaderLineSize];
  Snprintf(line, sizeof line, "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"",
           opt_text(kAuthRealm), static_cast<unsigned long>(current_time));
  senderr(c, 401, "Unauthorized", line, "Authorization required");
}

extern "C" void tornel_protect(const char*, const char*) {}
