// The wait's contract, held by both back-ends: what it reports for a
// readable, a writable and a hung-up descriptor, and that nothing reported
// for a descriptor outlives its leaving the wait.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tornel/platform/platform.h"

namespace pf = tornel::platform;

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a != -1) close(a);
    if (b != -1) close(b);
  }
};

// Puts the descriptor fd on the free number `number`.
void move_to(int& fd, int number) {
  if (fd == number) return;
  ASSERT_EQ(dup2(fd, number), number);
  close(fd);
  fd = number;
}

// A socket pair's send buffer filled, so that the end no longer takes bytes.
void fill(int fd) {
  char block[4096] = {};
  while (send(fd, block, sizeof block, MSG_DONTWAIT) > 0) {
  }
}

class EventWaitContract : public ::testing::TestWithParam<pf::WaitKind> {};

TEST_P(EventWaitContract, ReportsWhatEachDescriptorIsWatchedFor) {
  pf::EventWait w(GetParam());
  ASSERT_EQ(w.kind(), GetParam());
  Pair quiet, data, full, gone;
  ASSERT_EQ(write(data.b, "x", 1), 1);
  fill(full.a);
  close(gone.b);
  gone.b = -1;

  struct Case {
    const char* label;
    int fd;
    bool read, write;            // watched for
    bool readable, writable;     // reported
  } cases[] = {
      {"nothing to say", quiet.a, true, false, false, false},
      {"bytes waiting", data.a, true, false, true, false},
      {"bytes waiting, watched for writing only", data.a, false, true, false, true},
      {"room to write", quiet.b, true, true, false, true},
      {"send buffer full", full.a, false, true, false, false},
      {"peer gone: both, as far as watched", gone.a, true, true, true, true},
      {"peer gone, watched for reading", gone.a, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(w.watch(c.fd, c.read, c.write), 0);
    int n = w.wait(0);
    EXPECT_EQ(n, (c.readable || c.writable) ? 1 : 0);
    EXPECT_EQ(w.readable(c.fd), c.readable);
    EXPECT_EQ(w.writable(c.fd), c.writable);
    EXPECT_EQ(w.watched_for_read(c.fd), c.read);
    EXPECT_EQ(w.watched_for_write(c.fd), c.write);
    w.forget(c.fd);
  }
  EXPECT_EQ(w.wait(0), 0) << "nothing is watched any more";
}

TEST_P(EventWaitContract, ManyDescriptorsEachReportedOnce) {
  pf::EventWait w(GetParam());
  std::vector<Pair> pairs(300);
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(w.watch(pairs[i].a, true, false), 0);
    if (i % 3 == 0) {
      ASSERT_EQ(write(pairs[i].b, "x", 1), 1);
    }
  }
  ASSERT_EQ(w.wait(1000), 100);
  std::vector<int> ready = w.ready();
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(std::unique(ready.begin(), ready.end()), ready.end());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(w.readable(pairs[i].a), i % 3 == 0) << i;
  }
  // Level-triggered: what was not taken is reported again.
  EXPECT_EQ(w.wait(0), 100);
}

TEST_P(EventWaitContract, AnEventDiesWithItsDescriptorsWatch) {
  pf::EventWait w(GetParam());
  Pair old_pair;
  ASSERT_EQ(write(old_pair.b, "x", 1), 1);
  ASSERT_EQ(w.watch(old_pair.a, true, true), 0);
  ASSERT_EQ(w.wait(0), 1);
  ASSERT_TRUE(w.readable(old_pair.a));

  // Removed while its event is pending: the event is gone.
  int number = old_pair.a;
  w.forget(number);
  EXPECT_FALSE(w.readable(number));
  EXPECT_FALSE(w.writable(number));

  // The number closed and taken by a new, silent descriptor: it starts with
  // nothing reported, and the wait says nothing of the old one's bytes.
  close(old_pair.a);
  old_pair.a = -1;
  Pair fresh;
  move_to(fresh.a, number);
  ASSERT_EQ(w.watch(number, true, false), 0);
  EXPECT_FALSE(w.readable(number));
  EXPECT_EQ(w.wait(0), 0);
  EXPECT_FALSE(w.readable(number));
  ASSERT_EQ(write(fresh.b, "y", 1), 1);
  EXPECT_EQ(w.wait(1000), 1);
  EXPECT_TRUE(w.readable(number));
}

TEST_P(EventWaitContract, ADescriptorClosedWhileWatchedCanBeWatchedAgain) {
  // The kernel drops a closed descriptor by itself; the wait's own account
  // must not keep a newcomer with the same number out.
  pf::EventWait w(GetParam());
  Pair p;
  ASSERT_EQ(w.watch(p.a, true, false), 0);
  int number = p.a;
  close(p.a);
  w.forget(number);
  p.a = -1;
  Pair fresh;
  move_to(fresh.a, number);
  ASSERT_EQ(write(fresh.b, "z", 1), 1);
  ASSERT_EQ(w.watch(number, true, false), 0);
  EXPECT_EQ(w.wait(1000), 1);
  EXPECT_TRUE(w.readable(number));
}

TEST_P(EventWaitContract, TimeoutAndBadDescriptor) {
  pf::EventWait w(GetParam());
  Pair p;
  ASSERT_EQ(w.watch(p.a, true, false), 0);
  EXPECT_EQ(w.wait(20), 0);
  EXPECT_EQ(w.watch(-1, true, false), -1);
  int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 0);
  close(closed);
  if (GetParam() == pf::WaitKind::kEpoll) {
    // epoll refuses a descriptor that is not open; poll() would report it.
    EXPECT_EQ(w.watch(closed, true, false), -1);
    EXPECT_FALSE(w.watched_for_read(closed));
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, EventWaitContract,
                         ::testing::Values(pf::WaitKind::kEpoll, pf::WaitKind::kPoll),
                         [](const auto& info) { return info.param == pf::WaitKind::kEpoll ? "epoll" : "poll"; });

}  // namespace
