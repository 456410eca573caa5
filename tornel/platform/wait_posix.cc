// The wait of a poll pass on epoll or on poll(2). Neither limits how many
// descriptors are watched nor their numbers; epoll's wait also costs nothing
// for a watched descriptor that has nothing to say.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tornel/platform/platform.h"

namespace tornel::platform {

WaitKind default_wait_kind() {
  const char* setting = std::getenv("TORNEL_WAIT");
  return setting && std::strcmp(setting, "poll") == 0 ? WaitKind::kPoll : WaitKind::kEpoll;
}

int make_wake_fd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signal_wake_fd(int fd) {
  uint64_t one = 1;
  // A full counter (never in practice) is already readable; errno is kept
  // for the code a signal handler interrupted.
  int saved = errno;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
  errno = saved;
}

void drain_wake_fd(int fd) {
  uint64_t count;
  ssize_t n = read(fd, &count, sizeof count);
  (void)n;
}

EventWait::EventWait(WaitKind kind) : kind_(kind) {
  if (kind_ == WaitKind::kEpoll) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    // Without epoll (an old or restricted system) the portable wait serves.
    if (epoll_fd_ == -1) kind_ = WaitKind::kPoll;
  }
}

EventWait::~EventWait() {
  if (epoll_fd_ != -1) close(epoll_fd_);
}

int EventWait::change_watch(int fd, bool read, bool write, bool shared) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (static_cast<size_t>(fd) >= state_.size()) {
    if (!read && !write) return 0;
    state_.resize(static_cast<size_t>(fd) + 64, 0);
  }
  uint8_t& st = state_[fd];
  uint8_t old_want = st & (kWantRead | kWantWrite);
  uint8_t want = static_cast<uint8_t>((read ? kWantRead : 0) | (write ? kWantWrite : 0));
  if (want == old_want) return 0;

  if (kind_ == WaitKind::kEpoll) {
    epoll_event ev{};
    ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (want == 0) {
      // A descriptor already closed has left the set by itself.
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    } else {
      int op = old_want == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
#ifdef EPOLLEXCLUSIVE
      if (shared && op == EPOLL_CTL_ADD && read && !write) ev.events |= EPOLLEXCLUSIVE;
#else
      (void)shared;
#endif
      int r = epoll_ctl(epoll_fd_, op, fd, &ev);
      // The set may disagree with our bookkeeping only when a descriptor
      // was closed while watched (the kernel dropped it) or its number came
      // back: the other operation then says what we meant.
      if (r == -1 && errno == ENOENT && op == EPOLL_CTL_MOD) r = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
      if (r == -1 && errno == EEXIST && op == EPOLL_CTL_ADD) r = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
      if (r == -1) {
        int err = errno;
        if (old_want != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        st = 0;
        errno = err;
        return -1;
      }
    }
  } else {
    if (static_cast<size_t>(fd) >= place_.size()) place_.resize(state_.size(), -1);
    if (want == 0) {
      int at = place_[fd];
      int last = watched_.back();
      watched_[at] = last;
      place_[last] = at;
      watched_.pop_back();
      place_[fd] = -1;
    } else if (old_want == 0) {
      place_[fd] = static_cast<int>(watched_.size());
      watched_.push_back(fd);
    }
  }
  // Readiness found by an earlier wait holds only for what is still watched,
  // and none of it for a descriptor watched anew.
  uint8_t ready = old_want == 0 ? 0 : st & (kReadable | kWritable);
  if (!read) ready &= static_cast<uint8_t>(~kReadable);
  if (!write) ready &= static_cast<uint8_t>(~kWritable);
  st = static_cast<uint8_t>(want | ready);
  return 0;
}

void EventWait::closing(int fd) {
  if (kind_ == WaitKind::kPoll || fd < 0 || static_cast<size_t>(fd) >= state_.size()) {
    forget(fd);
    return;
  }
  state_[fd] = 0;
}

void EventWait::mark_ready(int fd, bool in, bool out) {
  uint8_t& st = state_[fd];
  bool r = in && (st & kWantRead);
  bool w = out && (st & kWantWrite);
  if (!r && !w) return;
  st |= static_cast<uint8_t>((r ? kReadable : 0) | (w ? kWritable : 0));
  ready_.push_back(fd);
}

int EventWait::wait(int timeout_ms) {
  for (int fd : ready_) state_[fd] &= kWantRead | kWantWrite;
  ready_.clear();
  return kind_ == WaitKind::kEpoll ? wait_epoll(timeout_ms) : wait_poll(timeout_ms);
}

int EventWait::wait_epoll(int timeout_ms) {
  // Level-triggered: what one wait cannot take is reported again by the next.
  constexpr int kBatch = 1024;
  if (scratch_.size() < kBatch * sizeof(epoll_event)) scratch_.resize(kBatch * sizeof(epoll_event));
  auto* events = reinterpret_cast<epoll_event*>(scratch_.data());
  int n = epoll_wait(epoll_fd_, events, kBatch, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) {
    // A signal ends the wait early; the caller sees an empty pass and can look
    // at whatever flag the signal set.
    return errno == EINTR ? 0 : -1;
  }
  for (int i = 0; i < n; ++i) {
    uint32_t ev = events[i].events;
    int fd = events[i].data.fd;
    if (fd < 0 || static_cast<size_t>(fd) >= state_.size()) continue;
    mark_ready(fd, ev & (EPOLLIN | EPOLLHUP | EPOLLERR), ev & (EPOLLOUT | EPOLLHUP | EPOLLERR));
  }
  return static_cast<int>(ready_.size());
}

int EventWait::wait_poll(int timeout_ms) {
  if (scratch_.size() < watched_.size() * sizeof(pollfd)) scratch_.resize(watched_.size() * sizeof(pollfd));
  std::span<pollfd> pfds(reinterpret_cast<pollfd*>(scratch_.data()), watched_.size());
  for (size_t i = 0; i < watched_.size(); ++i) {
    uint8_t st = state_[watched_[i]];
    pfds[i].fd = watched_[i];
    pfds[i].events = static_cast<short>(((st & kWantRead) ? POLLIN : 0) | ((st & kWantWrite) ? POLLOUT : 0));
    pfds[i].revents = 0;
  }
  int n = poll(pfds.data(), pfds.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < pfds.size() && n > 0; ++i) {
    short ev = pfds[i].revents;
    if (ev == 0) continue;
    --n;
    constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
    mark_ready(pfds[i].fd, ev & (POLLIN | kGone), ev & (POLLOUT | kGone));
  }
  return static_cast<int>(ready_.size());
}

}  // namespace tornel::platform
