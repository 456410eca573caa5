#include "tornel/core/server.h"

#include "tornel/core/connection.h"

namespace tornel {

Server::~Server() = default;

Loop::Loop(Server* s) : server(s), scratch(std::make_unique_for_overwrite<LoopScratch>()) {}

Loop::~Loop() {
  int fd = wake_fd.exchange(-1);
  tornel::platform::close_if_open(&fd);
}

std::atomic<Server*> default_server{nullptr};

Server& the_default_server() {
  Server* s = default_server.load(std::memory_order_acquire);
  if (s) return *s;
  // Made by the first call on the program's thread; another thread's
  // first call at the same time finds the one that won.
  auto made = std::make_unique<Server>();
  made->loops.push_back(std::make_unique<Loop>(made.get()));
  Server* expected = nullptr;
  if (default_server.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

Loop& default_loop() { return *the_default_server().loops.front(); }

}  // namespace tornel
