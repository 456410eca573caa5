// The request body, gathered whole in memory before its reader runs: a
// form for a registered URL, a script's standard input. One reader for
// both, each with its limit.
#pragma once

#include <cstddef>

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;

// A request body is held whole in memory: a client's Content-Length must
// not be able to claim more than this, body and terminator (it is refused
// as too large instead).
inline constexpr size_t kMaxPostBody = 16u << 20;

// Starts taking the request's body (its Content-Length bytes) into
// c->req.body: the bytes that came with the head are taken at once, and
// when more must come and the client asked for it, the interim
// "100 Continue" is queued. A body that, with its terminating NUL, would be
// larger than `limit` is refused (413) unread.
Refusal start_body(Connection* c, size_t limit);

// Takes what has come of the body since. True once the body is whole (and
// NUL-terminated) and an interim reply queued before it has gone: the
// response may begin, its bytes counted from then on. Bytes after the body
// stay in `remote` for the next request when the connection may carry one,
// and are dropped otherwise.
bool take_body(Connection* c);

// A body is being gathered and has not all come: once the client's input
// has ended, it never will.
bool body_awaited(const Connection* c);

}  // namespace tornel
