/* Serving a listening socket that the program made or was given, rather
 * than one from tornel_listen: tornel_poll serves whatever listener it is
 * passed.
 *   listen_fd PATH   makes a Unix socket at PATH and serves it there;
 *   listen_fd        serves descriptor 3, handed over by systemd's socket
 *                    activation (LISTEN_FDS and LISTEN_PID, which name this
 *                    process and how many descriptors from 3 on are its).
 * Either way /hello answers, until SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tornel/tornel.h"

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
  tornel_wake();
}

static int hello(struct UrlHandlerArg* arg) {
  static const char text[] = "Hello through a socket of my own!\n";
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text, sizeof text - 1);
}

/* A listening Unix socket at path (an old one there is removed first). */
static int unix_listener(const char* path) {
  struct sockaddr_un sa;
  int fd;
  if (strlen(path) >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path);
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  unlink(path);
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Descriptor 3 when the environment hands it to this process, else -1.
 * The variables are taken out, as they are meant for this process alone. */
static int activated_listener(void) {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  int ok = pid && fds && strtol(pid, NULL, 10) == (long)getpid() && strtol(fds, NULL, 10) >= 1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return ok ? 3 : -1;
}

int main(int argc, char** argv) {
  int listener = argc > 1 ? unix_listener(argv[1]) : activated_listener();
  if (listener < 0) {
    if (argc > 1)
      fprintf(stderr, "listen_fd: cannot listen at %s: %s\n", argv[1], strerror(errno));
    else
      fprintf(stderr, "listen_fd: no socket handed over (LISTEN_FDS, LISTEN_PID)\n");
    return 1;
  }
  /* Non-blocking, so that a pass accepts every client waiting; close-on-exec,
   * so that no CGI script keeps the listener. */
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  fcntl(listener, F_SETFD, FD_CLOEXEC);

  tornel_setopt("serve_files", "0");
  tornel_setopt("keep_alive", "1");
  tornel_init(NULL);
  tornel_register_route("GET", "/hello", hello, NULL);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!stop) tornel_poll(listener, 0xffffffffu);
  tornel_fini();
  close(listener);
  if (argc > 1) unlink(argv[1]);
  return 0;
}
