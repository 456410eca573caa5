// What the platform files share about signals. Internal to tornel/platform.
#pragma once

namespace tornel::platform {

// True once ignore_broken_pipe has run: a write to a peer that has gone
// then fails with EPIPE without SIGPIPE having to be held back around it.
bool broken_pipe_ignored();

}  // namespace tornel::platform
