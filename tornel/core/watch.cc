/*
 * Keeps a table from descriptor number to connection beside the one event wait; watch_new and
 * unwatch change both together.
 */
#include "tornel/core/watch.h"

#include <vector>

namespace pf = tornel::platform;

namespace tornel {

namespace {

// The connection each watched descriptor belongs to, by descriptor number.
std::vector<Connection*> owners;

}  // namespace

pf::EventWait& waiter() {
  static pf::EventWait wait;
  return wait;
}

void set_owner(int fd, Connection* c) {
  // The spare 64 slots save a resize for each new number: descriptor 100 makes the table 164 long.
  if (static_cast<size_t>(fd) >= owners.size()) owners.resize(static_cast<size_t>(fd) + 64, nullptr);
  owners[fd] = c;
}

Connection* owner_of(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < owners.size() ? owners[fd] : nullptr;
}

void watch_new(int fd, Connection* c, bool read, bool write) {
  pf::EventWait& w = waiter();
  if (w.watched_for_read(fd) || w.watched_for_write(fd)) w.forget(fd);
  if (w.watch(fd, read, write) == 0) set_owner(fd, c);
}

void unwatch(int fd) {
  if (fd < 0) return;
  waiter().forget(fd);
  set_owner(fd, nullptr);
}

}  // namespace tornel
