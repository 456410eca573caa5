// The watch list: which descriptors the event wait watches, and which
// connection each belongs to. The pass adds a connection's socket and its
// response source; a source's release takes its descriptor out before
// closing it.
#pragma once

#include "tornel/platform/platform.h"

namespace tornel {

struct Connection;

// The one event wait of the server.
tornel::platform::EventWait& waiter();

// The connection a watched descriptor (socket or response source) belongs
// to, or null.
Connection* owner_of(int fd);
void set_owner(int fd, Connection* c);

// Watches a descriptor the connection has just come to own. A number the
// wait still shows as watched belonged to a descriptor closed unwatched; it
// starts clean.
void watch_new(int fd, Connection* c, bool read, bool write);

// Takes a descriptor out of the wait and of the owners (nothing for -1).
void unwatch(int fd);

}  // namespace tornel
