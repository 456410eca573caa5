// The program's own error pages (tornel_server_error_page): asked for the
// server's refusals in place of its own replies.
#pragma once

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;

// Sends the answer to a refusal: the program's error page when it has one
// for it and answers, else the server's own reply (send_own_reply).
void send_refusal(Connection* c, const Refusal& r);

}  // namespace tornel
