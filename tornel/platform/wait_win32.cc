// The wait of a poll pass on Windows: WSAPoll, the counterpart of poll(2),
// for either kind asked (Windows has no epoll). Chosen over select(): an
// fd_set holds 64 sockets unless FD_SETSIZE is raised at build time, and is
// scanned and rebuilt in full on every wait; WSAPoll takes any number of
// sockets in the same array the POSIX poll() back-end keeps. Its wait costs
// what the watched sockets cost, as poll()'s does. Only sockets can be
// watched: a file's number is refused (EBADF).
//
// The wake socket that ends a wait from another thread is made with the
// other sockets (socket_win32.cc).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

namespace tornel::platform {

WaitKind default_wait_kind() { return WaitKind::kPoll; }

EventWait::EventWait(WaitKind) : kind_(WaitKind::kPoll) {}

EventWait::~EventWait() = default;

int EventWait::change_watch(int fd, bool read, bool write, bool) {
  if (fd < 0 || win32::is_file_number(fd)) {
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
  uint8_t ready = old_want == 0 ? 0 : st & (kReadable | kWritable);
  if (!read) ready &= static_cast<uint8_t>(~kReadable);
  if (!write) ready &= static_cast<uint8_t>(~kWritable);
  st = static_cast<uint8_t>(want | ready);
  return 0;
}

void EventWait::closing(int fd) { forget(fd); }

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
  return wait_poll(timeout_ms);
}

int EventWait::wait_epoll(int timeout_ms) { return wait_poll(timeout_ms); }

int EventWait::wait_poll(int timeout_ms) {
  if (watched_.empty()) {
    // WSAPoll refuses an empty array; nothing to wait for is a sleep.
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  if (scratch_.size() < watched_.size() * sizeof(WSAPOLLFD)) scratch_.resize(watched_.size() * sizeof(WSAPOLLFD));
  std::span<WSAPOLLFD> pfds(reinterpret_cast<WSAPOLLFD*>(scratch_.data()), watched_.size());
  for (size_t i = 0; i < watched_.size(); ++i) {
    uint8_t st = state_[watched_[i]];
    pfds[i].fd = static_cast<SOCKET>(watched_[i]);
    // WSAPoll takes only the normal-data bits in events (POLLIN would
    // include POLLRDBAND, which it refuses on some versions).
    pfds[i].events = static_cast<short>(((st & kWantRead) ? POLLRDNORM : 0) | ((st & kWantWrite) ? POLLWRNORM : 0));
    pfds[i].revents = 0;
  }
  int n = WSAPoll(pfds.data(), static_cast<ULONG>(pfds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return win32::fail_socket();
  for (size_t i = 0; i < pfds.size() && n > 0; ++i) {
    short ev = pfds[i].revents;
    if (ev == 0) continue;
    --n;
    constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
    mark_ready(static_cast<int>(pfds[i].fd), ev & (POLLRDNORM | POLLRDBAND | kGone), ev & (POLLWRNORM | kGone));
  }
  return static_cast<int>(ready_.size());
}

}  // namespace tornel::platform
