#include "tornel/core/server.h"

#include "tornel/core/connection.h"

namespace tornel {

Listener::~Listener() { tornel::platform::close_if_open(&fd); }

Server::~Server() = default;

Loop::Loop(Server* s) : server(s), scratch(std::make_unique_for_overwrite<LoopScratch>()) {}

Loop::~Loop() {
  int fd = wake_fd.exchange(-1);
  tornel::platform::close_if_open(&fd);
}

std::atomic<Server*> default_server{nullptr};

void wake_loop(Loop& loop) {
  // The mark first: a pass that has not made the descriptor yet sees it.
  loop.wake_requested.store(true);
  int fd = loop.wake_fd.load();
  if (fd != -1) tornel::platform::signal_wake_fd(fd);
}

int hand_to_loop(Loop& loop, void (*fn)(void*), void* arg) {
  if (!fn) return -1;
  try {
    std::lock_guard<std::mutex> hold(loop.handed_lock);
    if (loop.handing_refused) return -1;
    loop.handed_calls.push_back(HandedCall{fn, arg});
    loop.calls_handed.store(true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  wake_loop(loop);
  return 0;
}

Server& make_default_server() {
  Server* s = default_server.load(std::memory_order_acquire);
  if (s) return *s;
  // Made by the first call on the program's thread; another thread's
  // first call at the same time finds the one that won.
  auto made = std::make_unique<Server>();
  made->loops.reserve(Server::kMostLoops);
  made->loops.push_back(std::make_unique<Loop>(made.get()));
  made->loops_ready.store(1);
  Server* expected = nullptr;
  if (default_server.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}


}  // namespace tornel
