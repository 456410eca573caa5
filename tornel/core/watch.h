// The watch list: which descriptors a loop's event wait watches, and which
// connection each belongs to. The pass adds a connection's socket and its
// response source; a source's release takes its descriptor out before
// closing it.
#pragma once

#include "tornel/core/server.h"
#include "tornel/platform/platform.h"

namespace tornel {

struct Connection;

// The connection a watched descriptor (socket or response source) of the
// loop belongs to, or null.
inline Connection* owner_of(const Loop& loop, int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < loop.owners.size() ? loop.owners[fd] : nullptr;
}
void set_owner(Loop& loop, int fd, Connection* c);

// Watches a descriptor the connection has just come to own. A number the
// wait still shows as watched belonged to a descriptor closed unwatched; it
// starts clean.
void watch_new(Loop& loop, int fd, Connection* c, bool read, bool write);

// Takes a descriptor out of the wait and of the owners (nothing for -1).
void unwatch(Loop& loop, int fd);

}  // namespace tornel
