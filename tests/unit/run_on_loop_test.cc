// Calls handed to the loop from other threads: each runs once, on the
// loop's thread, in the order its thread handed it, and the hand-over wakes
// a wait that would otherwise run to its timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tornel/tornel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  std::vector<std::pair<int, int>> calls;  // (thread, sequence) in the order run
  std::thread::id loop;
  int off_the_loop = 0;
};
Seen seen;

struct Item {
  int thread = 0;
  int sequence = 0;
};

void record(void* arg) {
  auto* item = static_cast<Item*>(arg);
  seen.calls.emplace_back(item->thread, item->sequence);
  if (std::this_thread::get_id() != seen.loop) ++seen.off_the_loop;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(RunOnLoop, CallsFromThreadsRunOnceOnTheLoopInTheirOrder) {
  constexpr int kThreads = 4, kCalls = 500;
  static Item items[kThreads][kCalls];
  seen = Seen{};
  seen.loop = std::this_thread::get_id();
  std::vector<std::thread> threads;
  int refused = 0;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &refused] {
      for (int i = 0; i < kCalls; ++i) {
        items[t][i] = Item{t, i};
        if (tornel_run_on_loop(record, &items[t][i]) != 0) ++refused;
      }
    });
  // Each wait would last 5 s if nothing woke it.
  auto start = Clock::now();
  while (seen.calls.size() < kThreads * kCalls && seconds_since(start) < 20) tornel_poll(-1, 5000);
  for (auto& t : threads) t.join();
  tornel_poll(-1, 0);

  EXPECT_EQ(refused, 0);
  ASSERT_EQ(seen.calls.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(seen.off_the_loop, 0);
  int next[kThreads] = {};
  for (auto [t, i] : seen.calls) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(tornel_run_on_loop(nullptr, nullptr), -1);
}

TEST(RunOnLoop, AHandOverEndsAWaitUnderWay) {
  seen = Seen{};
  seen.loop = std::this_thread::get_id();
  static Item item{7, 0};
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tornel_run_on_loop(record, &item);
  });
  auto start = Clock::now();
  tornel_poll(-1, 60000);  // a minute, unless woken
  double waited = seconds_since(start);
  late.join();
  // The failure this catches waits the whole minute.
  EXPECT_LT(waited, 30.0);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0], std::make_pair(7, 0));
}

}  // namespace
