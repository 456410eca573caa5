// The fault switch of test builds: see fault.h. Built only into the test
// build of the library, never into the product.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tornel/platform/fault.h"

namespace tornel::platform {

namespace {

// Turns the TORNEL_FAULT setting into a single fault that stays fixed for the process. The first
// fault_injected call has read_fault split the setting, with error_named turning its error part
// into a number; later calls only compare strings with the stored result. An empty call field
// stands for no fault.
struct Fault {
  char call[32] = "";
  char match[256] = "";
  int err = 0;
};

int error_named(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kErrors[] = {{"EACCES", EACCES}, {"EIO", EIO},       {"EMFILE", EMFILE},
                 {"ENOENT", ENOENT}, {"ENOMEM", ENOMEM}, {"ENOSPC", ENOSPC},
                 {"EPERM", EPERM}};
  for (const auto& e : kErrors)
    if (strcmp(name, e.name) == 0) return e.value;
  // A name outside the table makes atoi give 0 and so becomes EIO; "13" gives 13.
  int n = atoi(name);
  return n > 0 ? n : EIO;
}

// "call:error[:match]", cut to the fields' sizes.
Fault read_fault() {
  Fault f;
  const char* setting = getenv("TORNEL_FAULT");
  if (!setting) return f;
  const char* colon = strchr(setting, ':');
  size_t n = colon ? static_cast<size_t>(colon - setting) : strlen(setting);
  // A call name of 32 or more characters leaves call empty, so no fault is set.
  if (n >= sizeof f.call) return f;
  memcpy(f.call, setting, n);
  f.call[n] = '\0';
  char error[32] = "EIO";
  if (colon) {
    const char* second = strchr(colon + 1, ':');
    // For "open:EACCES:conf", n is 4, m is 6 and match becomes "conf".
    size_t m = second ? static_cast<size_t>(second - colon - 1) : strlen(colon + 1);
    if (m < sizeof error) {
      memcpy(error, colon + 1, m);
      error[m] = '\0';
    }
    if (second) {
      size_t k = strlen(second + 1);
      if (k >= sizeof f.match) k = sizeof f.match - 1;
      memcpy(f.match, second + 1, k);
      f.match[k] = '\0';
    }
  }
  f.err = error_named(error);
  return f;
}

}  // namespace

bool fault_injected(const char* call, const char* subject) {
  static const Fault fault = read_fault();
  if (fault.call[0] == '\0' || strcmp(fault.call, call) != 0) return false;
  // A null subject never meets a fault that has a match.
  if (fault.match[0] != '\0' && (!subject || !strstr(subject, fault.match))) return false;
  errno = fault.err;
  return true;
}

}  // namespace tornel::platform
