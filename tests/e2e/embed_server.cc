// An embedding program for the tests of handler results and streamed
// responses: the server with a few registered pages, on the port given.
//
//   embed_server PORT [-o NAME VALUE | -a PREFIX FOLDER]...
//
// "/fill" answers with a response that fills the whole buffer ('L' after
// the head); "/fail" writes nothing and returns -1, as a failed snprintf
// does; "/created" answers 201 with a 5-byte body; "/forged" writes more
// than its Content-Length (see there); "/stream" and "/released" test
// streamed responses (see there); "/waiting" streams that never have
// anything, and "/asked" says how often they were asked; "/form" tells what
// it got of a posted form (see there); "/text" and "/cut" read a posted
// body as a C text (see there).
// Runs until SIGTERM or SIGINT.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tornel/platform/platform.h"
#include "tornel/tornel.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int fill_page(UrlHandlerArg* arg) {
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  memset(arg->out_buf + head, 'L', static_cast<size_t>(arg->out_len - head));
  return arg->out_len;
}

int fail_page(UrlHandlerArg*) { return -1; }

int created_page(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
}

// /forged[?body=TEXT]: a response whose Content-Length counts TEXT ("hello"
// when not given), followed by a second response of the handler's own
// making, as a handler that copies what it was sent into its page might.
int forged_page(UrlHandlerArg* arg) {
  const char* body = tornel_get_var(arg->connection, "body");
  if (!body) body = "hello";
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s"
                  "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL",
                  strlen(body), body);
}

// Streams: every state made is counted, and every release checks that it
// gets a live state and counts it. "/released" tells the counts; they are
// printed at exit too, after tornel_fini.
struct Piece {
  long long left = 0;  // bytes still to come
  int idle = 0;        // calls to answer "nothing now" first
  bool abort = false;  // abort instead of ending
  bool live = true;
};
int made = 0, released = 0, bad_releases = 0;

int piece_fill(void* state, char* buf, int len) {
  auto* p = static_cast<Piece*>(state);
  if (p->idle > 0) {
    --p->idle;
    return 0;
  }
  if (p->left == 0) return p->abort ? TORNEL_STREAM_ABORT : TORNEL_STREAM_END;
  int n = p->left < len ? static_cast<int>(p->left) : len;
  memset(buf, 'x', static_cast<size_t>(n));
  p->left -= n;
  return n;
}

void piece_release(void* state) {
  auto* p = static_cast<Piece*>(state);
  if (!p->live) ++bad_releases;
  p->live = false;
  ++released;
  // Kept, not freed: a second release would be seen above, not crash.
}

Piece pieces[64];

Piece* new_piece(long long bytes, int idle, bool abort) {
  if (made == 64) return nullptr;
  Piece* p = &pieces[made++];
  p->left = bytes;
  p->idle = idle;
  p->abort = abort;
  return p;
}

long long var_or(UrlHandlerArg* arg, const char* name, long long fallback) {
  const char* v = tornel_get_var(arg->connection, name);
  return v ? atoll(v) : fallback;
}

// /stream?n=N[&length=L][&idle=K][&abort=1][&twice=1]: a head with
// Content-Length L (default N), then N bytes of 'x' after K "nothing now"
// answers, then the end (or an abort).
int stream_page(UrlHandlerArg* arg) {
  long long n = var_or(arg, "n", 0);
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n", var_or(arg, "length", n));
  Piece* p = new_piece(n, static_cast<int>(var_or(arg, "idle", 0)), var_or(arg, "abort", 0) != 0);
  if (!p) return -1;
  if (tornel_stream(arg, piece_fill, p, piece_release) != 0) return -1;
  // A second stream for the same response is refused and released at once.
  if (var_or(arg, "twice", 0) && new_piece(0, 0, false)) {
    if (tornel_stream(arg, piece_fill, &pieces[made - 1], piece_release) != -1) ++bad_releases;
  }
  return head;
}

// A stream that waits for ever: its client's life ends it.
long long waiting_asks = 0;
int waiting_fill(void*, char*, int) {
  ++waiting_asks;
  return 0;
}

int waiting_page(UrlHandlerArg* arg) {
  if (tornel_stream(arg, waiting_fill, nullptr, nullptr) != 0) return -1;
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\n\r\n");
}

int asked_page(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len), "HTTP/1.1 200 OK\r\n\r\n%lld", waiting_asks);
}

int released_page(UrlHandlerArg* arg) {
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 200 OK\r\n\r\nmade %d released %d bad %d", made, released, bad_releases);
}

// /form: the length and FNV-1a hash of variable "v" as the handler gets
// it, decoded, and the value of "z": "v LENGTH HASH z VALUE", "-" for an
// absent one.
int form_page(UrlHandlerArg* arg) {
  const char* v = tornel_get_var(arg->connection, "v");
  const char* z = tornel_get_var(arg->connection, "z");
  unsigned hash = 2166136261u;
  size_t len = 0;
  for (const char* p = v; p && *p; ++p, ++len) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  char text[200];
  int n = v ? snprintf(text, sizeof text, "v %zu %08x z %.100s", len, hash, z ? z : "-")
            : snprintf(text, sizeof text, "v - z %.100s", z ? z : "-");
  return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                  "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", n, text);
}

// /text: the body read as the C text the request calls promise (up to its
// NUL): "text LENGTH", or "text none". /cut does the same after cutting
// short every file without a name that the process holds, as something
// outside might do to a body waiting in temp_folder while its handler runs.
int text_of_body(UrlHandlerArg* arg, bool cut) {
  size_t len = 0;
  const char* body = tornel_body(arg->connection, &len);
  // Windows has no /proc: /cut cuts nothing there (its test is Linux's).
#ifndef _WIN32
  if (cut) {
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(fds)) {
        int fd = atoi(e->d_name);
        struct stat st;
        if (fd > 2 && fd != dirfd(fds) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
          (void)!ftruncate(fd, 0);
      }
      closedir(fds);
    }
  }
#else
  (void)cut;
#endif
  char text[64];
  int n = body ? snprintf(text, sizeof text, "text %zu", strlen(body)) : snprintf(text, sizeof text, "text none");
  return tornel_respond(arg, 200, nullptr, text, static_cast<size_t>(n));
}
int text_page(UrlHandlerArg* arg) { return text_of_body(arg, false); }
int cut_page(UrlHandlerArg* arg) { return text_of_body(arg, true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: embed_server PORT [-o NAME VALUE | -a PREFIX FOLDER]...\n");
    return 2;
  }
  for (int i = 2; i < argc; i += 3) {
    bool option = strcmp(argv[i], "-o") == 0, alias = strcmp(argv[i], "-a") == 0;
    if ((!option && !alias) || i + 2 >= argc) {
      fprintf(stderr, "embed_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
    if (option)
      tornel_setopt(argv[i + 1], argv[i + 2]);
    else
      tornel_addalias(argv[i + 1], argv[i + 2]);
  }
  tornel_register_url("/fill", fill_page, nullptr);
  tornel_register_url("/fail", fail_page, nullptr);
  tornel_register_url("/created", created_page, nullptr);
  tornel_register_url("/forged", forged_page, nullptr);
  tornel_register_url("/stream", stream_page, nullptr);
  tornel_register_url("/released", released_page, nullptr);
  tornel_register_url("/waiting", waiting_page, nullptr);
  tornel_register_url("/asked", asked_page, nullptr);
  tornel_register_url("/form", form_page, nullptr);
  tornel_register_url("/text", text_page, nullptr);
  tornel_register_url("/cut", cut_page, nullptr);
  tornel_init(nullptr);

  tornel::platform::on_stop_signals(on_signal);
  tornel::platform::ignore_broken_pipe();

  int listener = tornel_open_port(atoi(argv[1]));
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  tornel::platform::close_fd(listener);
  printf("made %d released %d bad %d\n", made, released, bad_releases);
  return 0;
}
