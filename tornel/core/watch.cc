/*
 * Keeps a loop's event wait and its owners table, indexed by descriptor, in step: watch_new
 * records an owner only once the wait accepts the descriptor.
 */
#include "tornel/core/watch.h"

#include <vector>

namespace pf = tornel::platform;

namespace tornel {

void set_owner(Loop& loop, int fd, Connection* c) {
  // The 64 spare slots save a resize for each higher descriptor.
  if (static_cast<size_t>(fd) >= loop.owners.size()) loop.owners.resize(static_cast<size_t>(fd) + 64, nullptr);
  loop.owners[fd] = c;
}

void watch_new(Loop& loop, int fd, Connection* c, bool read, bool write) {
  pf::EventWait& w = loop.wait;
  if (w.watched_for_read(fd) || w.watched_for_write(fd)) w.forget(fd);
  if (w.watch(fd, read, write) == 0) set_owner(loop, fd, c);
}

void unwatch(Loop& loop, int fd) {
  if (fd < 0) return;
  loop.wait.forget(fd);
  set_owner(loop, fd, nullptr);
}

}  // namespace tornel
