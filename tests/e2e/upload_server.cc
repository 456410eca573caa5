// An embedding program for the tests of bodies taken as they come and of
// forms: a server value on 127.0.0.1 with body routes and form routes.
//
//   upload_server PORT FOLDER [-o NAME VALUE]...
//   upload_server PORT FOLDER --short
//
// With --short only /count, /form and /events, on the default server
// (the short calls, tornel_poll on the main thread).
// Body routes (POST): "/count" answers "length N hash H" (the length as
// on_end was given it, FNV-1a of the bytes as they came), and " in pieces"
// when they came in more than one; "/limited"
// is /count with a bound of 1000 bytes; "/pool" is /count with its end on
// the handler pool; "/pause" pauses after each piece until a "GET /resume"
// resumes it on the loop's thread; "/pause_thread" pauses after each piece
// and a thread of its own resumes it 20 ms later through tornel_loop_run;
// "/refuse" refuses the body once 100 bytes have come.
// Form routes (POST): "/form" answers with what it heard, a line each
// ("field NAME=VALUE", "file NAME [FILENAME] TYPE", "end NAME SIZE HASH
// SAVED"); with "?save" in the query it saves each file into FOLDER;
// "/small_form" is /form with small bounds (fields of 16 bytes, 3 fields,
// part heads of 256 bytes).
// "GET /events" answers with the ends and failures the program heard
// ("end ROUTE" or "fail ROUTE REASON", a line each), and forgets them.
// Runs until SIGTERM or SIGINT.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tornel/tornel.h"

namespace {

tornel_server* the_server = nullptr;
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
  stop_requested = 1;
  if (the_server) tornel_server_stop(the_server);
}

std::string folder;
std::string events;
std::mutex events_lock;  // /pool's end runs on a pool thread
Connection* paused = nullptr;  // the body /pause holds, for /resume

// One request's count. Freed once its end or failure has come and no
// resume handed to the loop still refers to it.
struct Count {
  const char* route;
  unsigned long long bytes = 0, pieces = 0;
  unsigned hash = 2166136261u;
  int handed = 0;  // resumes handed to the loop not yet run
  bool over = false;
  Connection* connection = nullptr;
};

// The threads that resume /pause_thread's bodies, joined at the end, and
// the counts whose resume the stopping server refused.
std::mutex threads_lock;
std::vector<std::thread> resumers;
std::vector<std::unique_ptr<Count>> orphans;

void done_with(Count* k) {
  k->over = true;
  if (paused == k->connection) paused = nullptr;
  if (k->handed == 0) std::unique_ptr<Count> gone(k);
}

int count_begin(Connection* c, void* user_data, void** state) {
  auto k = std::make_unique<Count>();
  k->route = static_cast<const char*>(user_data);
  k->connection = c;
  *state = k.release();
  return 0;
}

void resume_handed(void* arg) {
  auto* k = static_cast<Count*>(arg);
  --k->handed;
  if (!k->over) tornel_body_resume(k->connection);
  if (k->over && k->handed == 0) std::unique_ptr<Count> gone(k);
}

int count_data(Connection* c, void* state, const char* data, size_t len) {
  auto* k = static_cast<Count*>(state);
  k->bytes += len;
  ++k->pieces;
  for (size_t i = 0; i < len; ++i) k->hash = (k->hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
  if (strcmp(k->route, "/refuse") == 0 && k->bytes >= 100) return -1;
  if (strcmp(k->route, "/pause") == 0) {
    paused = c;
    if (k->pieces == 1) {  // so that a test measures the socket once reading has stopped
      std::lock_guard<std::mutex> hold(events_lock);
      events += "paused /pause\n";
    }
    return TORNEL_BODY_PAUSE;
  }
  if (strcmp(k->route, "/pause_thread") == 0) {
    ++k->handed;
    tornel_loop* loop = tornel_loop_of(c);
    std::lock_guard<std::mutex> hold(threads_lock);
    resumers.emplace_back([loop, k] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Refused only once the server stops: the count is then freed after
      // the run.
      if (tornel_loop_run(loop, resume_handed, k) != 0) {
        std::lock_guard<std::mutex> hold_orphans(threads_lock);
        orphans.emplace_back(k);
      }
    });
    return TORNEL_BODY_PAUSE;
  }
  return 0;
}


int count_end(UrlHandlerArg* arg, void* state, unsigned long long length) {
  auto* k = static_cast<Count*>(state);
  char text[200];
  int n = snprintf(text, sizeof text, "length %llu hash %08x%s", length, k->hash, k->pieces > 1 ? " in pieces" : "");
  if (k->bytes != length) n = snprintf(text, sizeof text, "counted %llu, told %llu", k->bytes, length);
  {
    std::lock_guard<std::mutex> hold(events_lock);
    events += std::string("end ") + k->route + "\n";
  }
  if (strcmp(k->route, "/pool") == 0) {
    std::unique_ptr<Count> gone(k);  // no resume refers to it
  } else {
    done_with(k);
  }
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text, static_cast<size_t>(n));
}

void count_fail(Connection*, void* state, int reason) {
  auto* k = static_cast<Count*>(state);
  {
    std::lock_guard<std::mutex> hold(events_lock);
    events += std::string("fail ") + k->route + " " + std::to_string(reason) + "\n";
  }
  done_with(k);
}

int resume(UrlHandlerArg* arg) {
  int r = paused ? tornel_body_resume(paused) : -1;
  paused = nullptr;
  const char* text = r == 0 ? "resumed" : "nothing paused";
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text, strlen(text));
}

int show_events(UrlHandlerArg* arg) {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(events_lock);
    text.swap(events);
  }
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text.data(), text.size());
}

// A form's report, made as its parts come.
struct FormReport {
  const char* route;
  std::string text;
  bool save = false;
  unsigned hash = 2166136261u;
};

int form_begin(Connection* c, void* user_data, void** state) {
  auto f = std::make_unique<FormReport>();
  f->route = static_cast<const char*>(user_data);
  f->save = strstr(tornel_query(c), "save") != nullptr;
  *state = f.release();
  return 0;
}

int form_field(void* state, const char* name, const char* value, size_t len) {
  auto* f = static_cast<FormReport*>(state);
  f->text += std::string("field ") + name + "=" + std::string(value, len) + "\n";
  return 0;
}

int form_file(tornel_form_file* file, void* state) {
  auto* f = static_cast<FormReport*>(state);
  f->text += std::string("file ") + file->name + " [" + file->filename + "] " +
             (file->content_type ? file->content_type : "(none)") + "\n";
  f->hash = 2166136261u;
  if (f->save && tornel_form_save(file, folder.c_str()) != 0) return -1;
  return 0;
}

int form_file_data(tornel_form_file*, void* state, const char* data, size_t len) {
  auto* f = static_cast<FormReport*>(state);
  for (size_t i = 0; i < len; ++i) f->hash = (f->hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
  return 0;
}

int form_file_end(tornel_form_file* file, void* state) {
  auto* f = static_cast<FormReport*>(state);
  char line[300];
  snprintf(line, sizeof line, "end %s %llu %08x %s\n", file->name, file->size, f->hash,
           file->saved_as ? file->saved_as : "-");
  f->text += line;
  return 0;
}

int form_end(UrlHandlerArg* arg, void* state) {
  std::unique_ptr<FormReport> f(static_cast<FormReport*>(state));
  std::string text = f->text;
  {
    std::lock_guard<std::mutex> hold(events_lock);
    events += std::string("end ") + f->route + "\n";
  }
  return tornel_respond(arg, 200, "Content-Type: text/plain\r\n", text.data(), text.size());
}

void form_fail(void* state, int reason) {
  std::unique_ptr<FormReport> f(static_cast<FormReport*>(state));
  std::lock_guard<std::mutex> hold(events_lock);
  events += std::string("fail ") + f->route + " " + std::to_string(reason) + "\n";
}

}  // namespace

// The short calls' way: /count, /form and /events on the default server,
// served by tornel_poll on this thread.
int run_default_server(int port) {
  const tornel_body_callbacks counting = {count_begin, count_data, count_end, count_fail};
  const tornel_form_callbacks forms = {form_begin, form_field, form_file, form_file_data, form_file_end, form_end,
                                       form_fail};
  static char count[] = "/count", form[] = "/form";
  if (tornel_register_body_route("POST", count, &counting, count, 0) != 0 ||
      tornel_register_form_route("POST", form, &forms, form, nullptr) != 0 ||
      tornel_register_route("GET", "/events", show_events, nullptr) != 0 ||
      tornel_register_body_route("POST", "/x", nullptr, nullptr, 0) != -1) {
    fprintf(stderr, "upload_server: a registration failed\n");
    return 1;
  }
  tornel_init(nullptr);
  int listener = tornel_listen("127.0.0.1", port);
  if (listener < 0) return 1;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  while (!stop_requested) tornel_poll(listener, 200);
  tornel_fini();
  close(listener);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: upload_server PORT FOLDER [--short | -o NAME VALUE...]\n");
    return 2;
  }
  folder = argv[2];
  if (argc > 3 && strcmp(argv[3], "--short") == 0) return run_default_server(atoi(argv[1]));
  tornel_server* s = tornel_server_new();
  if (!s) return 1;
  for (int i = 3; i < argc; i += 3) {
    if (strcmp(argv[i], "-o") != 0 || i + 2 >= argc || tornel_server_setopt(s, argv[i + 1], argv[i + 2]) != 0) {
      fprintf(stderr, "upload_server: bad argument '%s'\n", argv[i]);
      return 2;
    }
  }
  const tornel_body_callbacks counting = {count_begin, count_data, count_end, count_fail};
  static char count[] = "/count", limited[] = "/limited", pool[] = "/pool", pause_loop[] = "/pause",
              pause_thread[] = "/pause_thread", refuse[] = "/refuse", form[] = "/form", small_form[] = "/small_form";
  int bad = 0;
  bad |= tornel_server_body_route(s, "POST", count, &counting, count, 0, 0);
  bad |= tornel_server_body_route(s, "POST", limited, &counting, limited, 1000, 0);
  bad |= tornel_server_body_route(s, "POST", pool, &counting, pool, 0, TORNEL_ON_POOL);
  bad |= tornel_server_body_route(s, "POST", pause_loop, &counting, pause_loop, 0, 0);
  bad |= tornel_server_body_route(s, "POST", pause_thread, &counting, pause_thread, 0, 0);
  bad |= tornel_server_body_route(s, "POST", refuse, &counting, refuse, 0, 0);
  bad |= tornel_server_route(s, "GET", "/resume", resume, nullptr, 0);
  bad |= tornel_server_route(s, "GET", "/events", show_events, nullptr, 0);
  const tornel_form_callbacks forms = {form_begin, form_field, form_file, form_file_data, form_file_end, form_end,
                                       form_fail};
  bad |= tornel_server_form_route(s, "POST", form, &forms, form, nullptr, 0);
  const tornel_form_limits small = {16, 3, 256, 0};
  bad |= tornel_server_form_route(s, "POST", small_form, &forms, small_form, &small, 0);
  if (bad || tornel_server_listen(s, "127.0.0.1", atoi(argv[1]), nullptr) < 0) {
    fprintf(stderr, "upload_server: %s\n", tornel_server_error(s));
    tornel_server_free(s);
    return 1;
  }
  the_server = s;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  if (stop_requested) tornel_server_stop(s);
  int r = tornel_server_run(s);
  the_server = nullptr;
  for (std::thread& t : resumers) t.join();  // each ends within 20 ms
  tornel_server_free(s);
  return r == 0 ? 0 : 1;
}
