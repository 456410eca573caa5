// Child processes on POSIX: start one with exactly the descriptors and
// environment it is meant to have, notice its end without waiting, end it.
// Every child is reaped here; none is left behind as a zombie.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "tornel/platform/fault.h"
#include "tornel/platform/platform.h"

namespace tornel::platform {

namespace {

// Children that were killed but had not died yet when they were released:
// the process's, whichever loop started them (a wait answers for the whole
// process), under their lock.
std::mutex unreaped_lock;
std::vector<int> unreaped;

// True when pid is reaped now, or is no child of ours any more (someone else
// reaped it): either way there is nothing left to wait for.
bool reap_now(int pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

// True while pid is a child of ours that has not been reaped, running or
// not: only then is its id, and the group id equal to it, surely ours.
bool still_ours(int pid) {
  siginfo_t info;
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void reap_unreaped() {
  std::lock_guard<std::mutex> hold(unreaped_lock);
  if (unreaped.empty()) return;
  int saved = errno;
  std::vector<int> left;
  for (int pid : unreaped)
    if (!reap_now(pid)) left.push_back(pid);
  unreaped.swap(left);
  errno = saved;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// True when fd 2 is open and would survive exec.
bool stderr_inheritable() {
  int fl = fcntl(2, F_GETFD);
  return fl != -1 && (fl & FD_CLOEXEC) == 0;
}

}  // namespace

int spawn_process(const char* const* argv, const char* env_block, const char* dir, int stdio_fd) {
  reap_unreaped();
  // The script is the last word of the command.
  const char* const* last = argv;
  while (last[0] && last[1]) ++last;
  if (fault_injected("spawn", *last)) return -1;

  std::vector<char*> envp;
  for (const char* p = env_block; *p != '\0'; p += strlen(p) + 1) envp.push_back(const_cast<char*>(p));
  envp.push_back(nullptr);

  // dup2 onto the same number would keep close-on-exec set, and the socket
  // must not sit where the child's standard streams go before they are made.
  int moved = -1;
  if (stdio_fd < 3) {
    moved = fcntl(stdio_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return -1;
    stdio_fd = moved;
  }

  SpawnSetup s;
  int rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stdio_fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stdio_fd, 1);
  // A missing descriptor 2 would be taken by the child's first open(), and
  // its diagnostics would land in that file.
  if (rc == 0 && !stderr_inheritable())
    rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors without close-on-exec (an embedding program's, or ones the
  // server itself inherited) must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // The server ignores SIGPIPE; ignored signals survive exec, so reset them.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, const_cast<char* const*>(argv), envp.data());
  if (moved >= 0) close_fd(moved);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return static_cast<int>(pid);
}

bool process_ended(int pid) {
  reap_unreaped();
  return reap_now(pid);
}

void terminate_process(int pid) {
  int saved = errno;
  // The group ends what the script started, even after the script itself
  // has exited; the process is named too in case it left its group. Only an
  // unreaped child of ours is signalled: any other id may have been reused.
  if (still_ours(pid)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  errno = saved;
}

void release_process(int pid) {
  reap_unreaped();
  terminate_process(pid);
  // A killed process is normally gone within microseconds; one stuck in the
  // kernel is not worth stalling every other client for.
  for (int i = 0; i < 100; ++i) {
    if (reap_now(pid)) return;
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  int saved = errno;
  {
    std::lock_guard<std::mutex> hold(unreaped_lock);
    try {
      unreaped.push_back(pid);
    } catch (const std::bad_alloc&) {
      // Left to the system: it is reaped at the process's exit.
    }
  }
  errno = saved;
}

}  // namespace tornel::platform
