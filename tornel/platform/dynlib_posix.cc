// Run-time loading of a shared library and lookup of its functions, on the
// dynamic loader; and the broken-pipe setting a socket-writing library needs.
#include <dlfcn.h>

#include <atomic>
#include <csignal>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/signals_posix.h"

namespace tornel::platform {

void* library_open(const char* file) {
  if (fault_injected("library_open", file)) return nullptr;
  // RTLD_LOCAL: the library's names serve only lookups through this handle.
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* library, const char* name) {
  if (fault_injected("library_symbol", name)) return nullptr;
  return dlsym(library, name);
}

namespace {
// Set once, by whichever start comes first; read by every loop.
std::atomic<bool> pipe_ignored{false};
}

void ignore_broken_pipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) == 0) pipe_ignored.store(true);
}

bool broken_pipe_ignored() { return pipe_ignored; }

void on_stop_signals(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void on_reload_signal(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace tornel::platform
