/* The benchmark's /hello on libmicrohttpd, the peer of examples/handlers.cc:
 *   embed_mhd PORT
 * GET /hello answers "Hello, world!\n" as text/plain, the same body and
 * Content-Type as the tornel program; anything else gets 404. One internal
 * thread waits with epoll, on 127.0.0.1 only. SIGTERM or SIGINT stops it.
 * Built by bench/run.sh (gcc -O2 ... -lmicrohttpd); not part of the project's
 * build. */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kHello[] = "Hello, world!\n";
static const char kNotFound[] = "not found\n";

/* Made once and queued for every request, libmicrohttpd's way for a fixed
 * answer: the peer pays no allocation per request. */
static struct MHD_Response* hello;
static struct MHD_Response* not_found;

static enum MHD_Result answer(void* cls, struct MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
  (void)cls, (void)version, (void)upload_data;
  /* The first call brings the head only; a response queued then makes the
   * library close the connection after it (a body might still be coming).
   * The answer goes on the second call, once the request is whole, as the
   * library's documentation does it. */
  static int head_seen;
  if (*con_cls == NULL) {
    *con_cls = &head_seen;
    return MHD_YES;
  }
  if (*upload_data_size != 0) { /* a body is not read: it is let go */
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (strcmp(url, "/hello") == 0 && (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0))
    return MHD_queue_response(connection, MHD_HTTP_OK, hello);
  return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, not_found);
}

static struct MHD_Response* text_response(const char* text) {
  struct MHD_Response* r =
      MHD_create_response_from_buffer(strlen(text), (void*)text, MHD_RESPMEM_PERSISTENT);
  if (r) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  return r;
}

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  if (port < 1 || port > 65535) {
    fprintf(stderr, "usage: embed_mhd PORT\n");
    return 2;
  }
  hello = text_response(kHello);
  not_found = text_response(kNotFound);
  if (!hello || !not_found) return 1;

  /* Blocked before the daemon's thread starts, so that it inherits the mask
   * and the signals reach sigwait below. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct MHD_Daemon* d =
      MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, (uint16_t)port, NULL, NULL,
                       answer, NULL, MHD_OPTION_SOCK_ADDR, (struct sockaddr*)&addr,
                       MHD_OPTION_CONNECTION_LIMIT, 8192u, MHD_OPTION_END);
  if (!d) {
    fprintf(stderr, "embed_mhd: MHD_start_daemon failed on 127.0.0.1:%d\n", port);
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  MHD_stop_daemon(d);
  MHD_destroy_response(hello);
  MHD_destroy_response(not_found);
  return 0;
}
