/* The floor for this machine: the least a server can do for a small file.
 * One thread waiting with epoll; every request (each head that ends in an
 * empty line) gets the same 1 KiB response from memory in one send, and
 * the connection stays unless the request says "Connection: close". No
 * parsing beyond that, no file system, no log.
 *   floor PORT */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define BODY 1024

static volatile sig_atomic_t stop = 0;
static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

/* The answer to a kept request, and to one that asked for the close (which
 * says so: a client would take an unannounced close for an error). */
static char response[BODY + 256], closing_response[BODY + 256];
static size_t response_len, closing_len;

/* Per connection: the last three bytes seen, to find "\r\n\r\n" across reads. */
static unsigned tail[65536];

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGPIPE, SIG_IGN);
  /* An orderly end, so that callgrind writes its profile. */
  struct sigaction sa = {0};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  int head = snprintf(response, sizeof response,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n", BODY);
  memset(response + head, 'f', BODY);
  response_len = (size_t)head + BODY;
  head = snprintf(closing_response, sizeof closing_response,
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Length: %d\r\n\r\n", BODY);
  memset(closing_response + head, 'f', BODY);
  closing_len = (size_t)head + BODY;

  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, SOMAXCONN) != 0) return 1;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);

  struct epoll_event ready[256];
  char buf[16384];
  while (!stop) {
    int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == l) {
        int c;
        while ((c = accept4(l, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= 65536) {
            close(c);
            continue;
          }
          tail[c] = 0;
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      int closing = memmem(buf, (size_t)got, "onnection: close", 16) != NULL;
      unsigned t = tail[fd];
      int answers = 0;
      for (ssize_t k = 0; k < got; ++k) {
        t = (t << 8) | (unsigned char)buf[k];
        if (t == 0x0d0a0d0a) ++answers;
      }
      tail[fd] = t;
      if (closing && answers > 0) {
        send(fd, closing_response, closing_len, MSG_NOSIGNAL);
        close(fd);
        continue;
      }
      for (int k = 0; k < answers; ++k) send(fd, response, response_len, MSG_NOSIGNAL);
    }
  }
  return 0;
}
