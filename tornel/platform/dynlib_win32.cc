// Run-time loading of a DLL and lookup of its functions (LoadLibraryW,
// GetProcAddress); the broken-pipe setting, which Windows does not need;
// and the stop on Ctrl-C, Ctrl-Break and the console's closing.
#include <atomic>
#include <csignal>
#include <string>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"
#include "tornel/platform/win32.h"

#include <psapi.h>

namespace tornel::platform {

void* library_open(const char* file) {
  if (fault_injected("library_open", file)) return nullptr;
  std::wstring wide;
  if (!win32::widen(file, &wide)) return nullptr;
  // No error box for a DLL that is missing or cannot load: the caller says
  // what it is missing.
  UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE lib = LoadLibraryW(wide.c_str());
  SetErrorMode(old_mode);
  return reinterpret_cast<void*>(lib);
}

void* library_symbol(void* library, const char* name) {
  if (fault_injected("library_symbol", name)) return nullptr;
  if (FARPROC f = GetProcAddress(static_cast<HMODULE>(library), name)) return reinterpret_cast<void*>(f);
  // GetProcAddress does not look in the DLLs a library depends on, as
  // dlsym does: libssl's own calls are in libssl, ERR_* in libcrypto. The
  // modules of the process are asked in turn (libcrypto among them once
  // libssl has loaded).
  HMODULE modules[512];
  DWORD bytes = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return nullptr;
  for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 512; ++i)
    if (FARPROC f = GetProcAddress(modules[i], name)) return reinterpret_cast<void*>(f);
  return nullptr;
}

// A send to a peer that has gone fails with an error on Windows; there is
// no signal to ignore.
void ignore_broken_pipe() {}

namespace {

std::atomic<void (*)(int)> stop_handler{nullptr};

// Runs on a thread the system starts for the event. The handler only sets
// a flag (and may wake the loop); the program then ends by itself. For
// the console's closing, logging off and shutting down the system ends
// the process when this returns, so it waits a little for the loop.
BOOL WINAPI on_control(DWORD event) {
  void (*handler)(int) = stop_handler.load();
  if (!handler) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      handler(SIGTERM);
      Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_stop_signals(void (*handler)(int)) {
  stop_handler.store(handler);
  SetConsoleCtrlHandler(on_control, TRUE);
  // The C run-time's SIGTERM, which raise() and some runtimes send.
  signal(SIGTERM, handler);
}

// Windows has no SIGHUP, nor another event a service manager or a user
// sends to say "read your files again": the reload is asked through the
// library's call (tornel_server_tls_reload_soon) instead.
void on_reload_signal(void (*)(int)) {}

}  // namespace tornel::platform
