// Calls handed to the loop from other threads: each runs once, on the
// loop's thread, in the order its thread handed it, and the hand-over wakes
// a wait that would otherwise run to its timeout; through tornel_fini each
// either runs or is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// A call whose argument is the heap's: the call frees it, or the thread that
// handed it when it is refused. A call left over would show as a leak in the
// sanitizer build, and as a count that does not add up in every build.
struct Stop {
  int round = 0;
  long ran = 0;   // calls of this round that ran (the loop's thread)
  long late = 0;  // calls of an earlier round that ran in this one
};
Stop stop;

void count_call(void* arg) {
  std::unique_ptr<int> round(static_cast<int*>(arg));
  if (*round == stop.round)
    ++stop.ran;
  else
    ++stop.late;
}

TEST(RunOnLoop, CallsHandedWhileTheStopRunsAreRunOrRefused) {
  // Rounds, so that the stop meets a hand-over in many of its moments.
  constexpr int kRounds = 30;
  constexpr long kBeforeStop = 300, kAfterStop = 200;
  stop = Stop{};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    stop.round = round;
    stop.ran = 0;
    tornel_init(nullptr);
    std::atomic<long> handed{0}, refused{0};
    std::atomic<bool> stopped{false};
    std::thread hander([&] {
      // Through the stop, and a bounded number after it: those must be
      // refused, as nothing would run them.
      long after = 0;
      while (after < kAfterStop) {
        if (stopped.load()) ++after;
        auto arg = std::make_unique<int>(round);
        if (tornel_run_on_loop(count_call, arg.get()) == 0) {
          arg.release();  // the loop's now
          ++handed;
        } else {
          ++refused;
        }
      }
    });
    // Passes that run calls, then the stop while calls still come.
    auto start = Clock::now();
    for (int pass = 0; pass < 3 || (handed.load() < kBeforeStop && seconds_since(start) < 20); ++pass)
      tornel_poll(-1, 10);
    tornel_fini();
    long ran_by_the_stop = stop.ran;
    stopped.store(true);
    hander.join();

    EXPECT_GE(handed.load(), kBeforeStop);
    // Every call taken ran by the end of the stop; the rest were refused.
    EXPECT_EQ(ran_by_the_stop, handed.load());
    EXPECT_EQ(stop.ran, handed.load());
    EXPECT_GE(refused.load(), kAfterStop);
  }
  // A new start takes calls again, and runs nothing of the earlier rounds:
  // no call was left waiting.
  stop.round = kRounds + 1;
  stop.ran = 0;
  tornel_init(nullptr);
  std::thread one([] {
    auto arg = std::make_unique<int>(kRounds + 1);
    if (tornel_run_on_loop(count_call, arg.get()) == 0) arg.release();
  });
  one.join();
  tornel_poll(-1, 0);
  EXPECT_EQ(stop.ran, 1);
  EXPECT_EQ(stop.late, 0);
  tornel_fini();
}

}  // namespace
