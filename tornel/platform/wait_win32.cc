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

namespace {

// A socket whose peer has ended its sending, while it is watched only for
// room to write: WSAPoll reports POLLHUP for it on every call, whatever it
// was asked, and would end each wait at once. Such a socket is marked in
// the wait's state (this bit) and asked with select() instead, which
// reports room to write without the hang-up, until what it is watched for
// changes.
constexpr uint8_t kHungUp = 16;
// How long a wait may block while such sockets are asked apart: select()
// cannot be waited on together with WSAPoll.
constexpr int kHungUpRecheckMs = 50;

}  // namespace

int EventWait::wait_poll(int timeout_ms) {
  // The hung-up sockets that wait for room: asked with select() first, at
  // once, in sets of FD_SETSIZE.
  std::vector<int> hung;
  for (int fd : watched_)
    if ((state_[fd] & kHungUp) && !(state_[fd] & kWantRead)) hung.push_back(fd);
  for (size_t at = 0; at < hung.size(); at += FD_SETSIZE) {
    fd_set room;
    FD_ZERO(&room);
    for (size_t i = at; i < hung.size() && i < at + FD_SETSIZE; ++i) FD_SET(static_cast<SOCKET>(hung[i]), &room);
    timeval now{0, 0};
    if (select(0, nullptr, &room, nullptr, &now) > 0)
      for (size_t i = at; i < hung.size() && i < at + FD_SETSIZE; ++i)
        if (FD_ISSET(static_cast<SOCKET>(hung[i]), &room)) mark_ready(hung[i], false, true);
  }
  if (!ready_.empty()) timeout_ms = 0;
  else if (!hung.empty() && (timeout_ms < 0 || timeout_ms > kHungUpRecheckMs)) timeout_ms = kHungUpRecheckMs;

  size_t n_asked = watched_.size() - hung.size();
  if (n_asked == 0) {
    // WSAPoll refuses an empty array; nothing to wait for is a sleep.
    if (ready_.empty()) Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return static_cast<int>(ready_.size());
  }
  if (scratch_.size() < n_asked * sizeof(WSAPOLLFD)) scratch_.resize(n_asked * sizeof(WSAPOLLFD));
  std::span<WSAPOLLFD> pfds(reinterpret_cast<WSAPOLLFD*>(scratch_.data()), n_asked);
  size_t k = 0;
  for (int fd : watched_) {
    uint8_t st = state_[fd];
    if ((st & kHungUp) && !(st & kWantRead)) continue;
    pfds[k].fd = static_cast<SOCKET>(fd);
    // WSAPoll takes only the normal-data bits in events (POLLIN would
    // include POLLRDBAND, which it refuses on some versions).
    pfds[k].events = static_cast<short>(((st & kWantRead) ? POLLRDNORM : 0) | ((st & kWantWrite) ? POLLWRNORM : 0));
    pfds[k].revents = 0;
    ++k;
  }
  int n = WSAPoll(pfds.data(), static_cast<ULONG>(pfds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return win32::fail_socket();
  for (size_t i = 0; i < pfds.size() && n > 0; ++i) {
    short ev = pfds[i].revents;
    if (ev == 0) continue;
    --n;
    int fd = static_cast<int>(pfds[i].fd);
    // WSAPoll says POLLHUP as soon as the peer has ended its sending (its
    // FIN), where poll(2) says it only once both ways have ended: here it
    // makes the socket readable alone, so that a half-closed client whose
    // answer waits for room is not reported writable again and again. An
    // error still wakes both.
    if ((ev & POLLHUP) && !(state_[fd] & kWantRead) && !(ev & (POLLWRNORM | POLLERR | POLLNVAL))) {
      state_[fd] |= kHungUp;
      continue;
    }
    constexpr short kGone = POLLERR | POLLNVAL;
    mark_ready(fd, ev & (POLLRDNORM | POLLRDBAND | POLLHUP | kGone), ev & (POLLWRNORM | kGone));
  }
  return static_cast<int>(ready_.size());
}

}  // namespace tornel::platform
