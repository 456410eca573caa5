// The wait of a poll pass on poll(2): unlike select(), it has no limit on how
// many descriptors it watches nor on their numbers.
#include <poll.h>

#include <cerrno>

#include "tornel/platform/platform.h"

namespace tornel::platform {

void WaitSet::clear() {
  for (int fd : fds_) state_[fd] = 0;
  fds_.clear();
}

void WaitSet::grow(int fd) { state_.resize(static_cast<size_t>(fd) + 64, 0); }

int WaitSet::wait(unsigned timeout_ms) {
  thread_local std::vector<pollfd> pfds;
  pfds.resize(fds_.size());
  for (size_t i = 0; i < fds_.size(); ++i) {
    uint8_t st = state_[fds_[i]];
    pfds[i].fd = fds_[i];
    pfds[i].events = static_cast<short>(((st & kWantRead) ? POLLIN : 0) | ((st & kWantWrite) ? POLLOUT : 0));
    pfds[i].revents = 0;
  }
  int timeout = timeout_ms > 0x7fffffffu ? -1 : static_cast<int>(timeout_ms);
  int n = poll(pfds.data(), pfds.size(), timeout);
  if (n < 0) {
    // A signal ends the wait early; the caller sees an empty pass and can look
    // at whatever flag the signal set.
    return errno == EINTR ? 0 : -1;
  }
  for (size_t i = 0; i < pfds.size(); ++i) {
    short ev = pfds[i].revents;
    uint8_t& st = state_[pfds[i].fd];
    // As with select(), an error or hang-up makes the descriptor "ready" so
    // that the next read or write reports it.
    if ((st & kWantRead) && (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) st |= kReadable;
    if ((st & kWantWrite) && (ev & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) st |= kWritable;
  }
  return n;
}

}  // namespace tornel::platform
