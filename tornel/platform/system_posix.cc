// Time, working directory, the standard descriptors, the fatal box and the
// browser launch on POSIX.
#include <malloc.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tornel/platform/platform.h"

extern char** environ;

namespace tornel::platform {

int reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() gives exactly this number.
    // Not close-on-exec: a standard descriptor is inherited as usual.
    int got;
    do {
      got = open("/dev/null", O_RDWR);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    if (got != fd) {  // taken meanwhile by another thread of the program
      close_fd(got);
      errno = EBUSY;
      return -1;
    }
  }
  return 0;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool break_down(int64_t t, bool local, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return (local ? localtime_r(&tt, out) : gmtime_r(&tt, out)) != nullptr;
}

char* current_directory() { return getcwd(nullptr, 0); }

void give_back_memory() { malloc_trim(0); }

void lock_stream(FILE* f) { flockfile(f); }
void unlock_stream(FILE* f) { funlockfile(f); }

void standard_streams_as_bytes() {}

void show_fatal_box(const char*, const char*) { fflush(stdout); }

namespace {

// Splits the first command of $BROWSER (a colon-separated list by convention)
// into words; "%s" in a word is replaced by the URL, and without any "%s"
// the URL is added as the last word. No shell is involved.
std::vector<std::string> browser_argv(const char* url) {
  std::vector<std::string> argv;
  const char* env = getenv("BROWSER");
  if (env && *env) {
    std::string first(env, strcspn(env, ":"));
    bool placed = false;
    size_t i = 0;
    while (i < first.size()) {
      while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
      size_t j = i;
      while (j < first.size() && first[j] != ' ' && first[j] != '\t') ++j;
      if (j > i) {
        std::string w = first.substr(i, j - i);
        size_t at = w.find("%s");
        if (at != std::string::npos) {
          w.replace(at, 2, url);
          placed = true;
        }
        argv.push_back(w);
      }
      i = j;
    }
    if (!argv.empty() && !placed) argv.push_back(url);
  }
  if (argv.empty()) argv = {"xdg-open", url};
  return argv;
}

}  // namespace

void launch_browser(const char* url) {
  std::vector<std::string> words = browser_argv(url);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Launch through an intermediate child that exits at once: the browser is
  // then adopted by init, so we never wait for it and it never lingers as a
  // zombie of ours.
  pid_t mid = fork();
  if (mid < 0) return;
  if (mid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (devnull >= 0) {
      // Our standard output carries the console lines; keep the browser's
      // chatter out of it.
      posix_spawn_file_actions_adddup2(&fa, devnull, 0);
      posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    }
    pid_t pid;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    _exit(0);
  }
  int st;
  while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tornel::platform
