/* An embedding C program with global names of its own, the plain names a
 * server's insides would also reach for. It links with the library, serves
 * one request through it on loopback, and its own variables and functions
 * keep their values and meaning: the library neither shares them nor calls
 * them.   own_names   (prints "own names kept" and exits 0, or prints each
 * failure and exits 1) */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tornel/tornel.h"

/* The program's own globals, of types of its choosing. */
int options = 11;
int connections = 22;
const char* aliases = "mine";
long long current_time = 33;
int mime_list = 44;
int user_urls = 55;
int logged = 0;
void logmsg(void) { logged++; }
int disconnect(int x) { return x + 1; }
int io_consume(int x) { return x * 2; }
int serve(int x) { return x * 3; }
int handle(int x) { return x * 5; }

static int failures = 0;
static void expect(const char* what, long long want, long long got) {
  if (want != got) {
    printf("FAILED: %s: want %lld, got %lld\n", what, want, got);
    failures++;
  }
}

/* The page: built from the program's own globals, and it calls the
 * program's own logmsg. */
static int page(struct UrlHandlerArg* arg) {
  const char* who = tornel_get_var(arg->connection, "who");
  logmsg();
  return snprintf(arg->out_buf, (size_t)arg->out_len,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                  "%s %d %d %s %lld",
                  who ? who : "-", options, connections, aliases, current_time);
}

/* A loopback port that was free a moment ago. */
static int free_port(void) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int s = socket(AF_INET, SOCK_STREAM, 0), port = 0;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && bind(s, (struct sockaddr*)&a, sizeof a) == 0 &&
      getsockname(s, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

/* Sends one request and runs the server until it has closed the
 * connection (HTTP/1.0), within a bounded number of passes. */
static int fetch(int listener, int port, const char* request, char* reply, size_t size) {
  struct sockaddr_in a;
  size_t got = 0;
  int pass, client = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (client < 0 || connect(client, (struct sockaddr*)&a, sizeof a) != 0 ||
      send(client, request, strlen(request), 0) != (ssize_t)strlen(request)) {
    perror("own_names: client");
    if (client >= 0) close(client);
    return -1;
  }
  for (pass = 0; pass < 500; pass++) {
    ssize_t n;
    tornel_poll(listener, 20);
    n = recv(client, reply + got, size - 1 - got, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got += (size_t)n;
  }
  reply[got] = '\0';
  close(client);
  return pass < 500 ? 0 : -1;
}

int main(void) {
  char reply[1024];
  const char* body;
  int listener = -1, port = 0, attempt;

  tornel_setopt("keep_alive", "0");
  tornel_init(NULL);
  if (!tornel_register_url("/own", page, NULL)) {
    printf("FAILED: tornel_register_url\n");
    return 1;
  }
  for (attempt = 0; attempt < 20 && listener < 0; attempt++) {
    port = free_port();
    if (port > 0) listener = tornel_listen("127.0.0.1", port);
  }
  if (listener < 0) {
    printf("FAILED: no loopback port to listen on\n");
    return 1;
  }

  if (fetch(listener, port, "GET /own?who=me HTTP/1.0\r\n\r\n", reply, sizeof reply) != 0) {
    printf("FAILED: no complete reply; got [%s]\n", reply);
    failures++;
  }
  body = strstr(reply, "\r\n\r\n");
  if (strncmp(reply, "HTTP/1.1 200 OK\r\n", 17) != 0 || !body ||
      strcmp(body + 4, "me 11 22 mine 33") != 0) {
    printf("FAILED: reply [%s]\n", reply);
    failures++;
  }
  close(listener);
  tornel_fini();

  /* The library has served, kept its list of connections, taken the time
   * and logged: none of it reached the program's names. */
  expect("options", 11, options);
  expect("connections", 22, connections);
  expect("aliases", 0, strcmp(aliases, "mine"));
  expect("current_time", 33, current_time);
  expect("mime_list", 44, mime_list);
  expect("user_urls", 55, user_urls);
  expect("logmsg calls (the page's one only)", 1, logged);
  expect("disconnect", 8, disconnect(7));
  expect("io_consume", 14, io_consume(7));
  expect("serve", 21, serve(7));
  expect("handle", 35, handle(7));

  if (failures) return 1;
  printf("own names kept\n");
  return 0;
}
