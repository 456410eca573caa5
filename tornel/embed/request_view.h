// What a handler reads of its request (tornel_method, tornel_header,
// tornel_body, ...): the calls live here, with what they need kept.
#pragma once

namespace tornel {

struct Connection;

// Copies the request's header lines out of `remote` before a body is
// gathered there, so that a handler can still read them. False when memory
// ran out.
bool keep_head_lines(Connection* c);

}  // namespace tornel
