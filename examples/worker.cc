// A slow answer made on a worker thread while the loop serves everyone else.
//   worker PORT      then: curl 'http://127.0.0.1:PORT/square?n=12'
// /square?n=N[&ms=M] answers N*N after M milliseconds (default 1000, at most
// 10000) of "work" on a thread of its own. The handler starts a stream
// whose fill says "nothing now" until the thread is done; the thread then
// calls tornel_wake, and the loop asks the stream again at once. The loop
// waits without a timeout of its own: Ctrl-C or SIGTERM wakes it through
// tornel_wake too, and it stops cleanly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tornel/tornel.h"

namespace {

std::atomic<bool> stop_requested{false};

// tornel_wake is the one call that a signal handler may make.
void on_signal(int) {
  stop_requested = true;
  tornel_wake();
}

// One request's work, shared by the worker thread and the stream: either
// may be the last to let go of it (the client may leave before the answer).
struct Job {
  long long n = 0;
  int work_ms = 1000;
  char answer[32] = {};     // written by the worker before done is set
  int answer_len = 0;
  std::atomic<bool> done{false};
  int sent = 0;             // the loop's side: bytes of the answer given
};
using JobRef = std::shared_ptr<Job>;

// The threads started, each with its job: joined once done, and at exit.
struct Worker {
  std::thread thread;
  JobRef job;
};
std::vector<Worker> workers;

void join_finished_workers() {
  for (size_t i = 0; i < workers.size();) {
    if (workers[i].job->done.load()) {
      workers[i].thread.join();
      workers.erase(workers.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void work(JobRef job) {
  std::this_thread::sleep_for(std::chrono::milliseconds(job->work_ms));
  job->answer_len = snprintf(job->answer, sizeof job->answer, "%lld\n", job->n * job->n);
  job->done.store(true);
  tornel_wake();  // the stream is asked again in the next pass, not at a timeout
}

int fill(void* state, char* buf, int len) {
  Job& job = **static_cast<JobRef*>(state);
  if (!job.done.load()) return 0;  // nothing yet
  if (job.sent == job.answer_len) return TORNEL_STREAM_END;
  int n = std::min(len, job.answer_len - job.sent);
  memcpy(buf, job.answer + job.sent, static_cast<size_t>(n));
  job.sent += n;
  return n;
}

// The stream's own reference to the job, handed to the server with the
// stream and given back by release, called once whatever happens.
void* stream_state(const JobRef& job) { return std::make_unique<JobRef>(job).release(); }
void release(void* state) { std::unique_ptr<JobRef> gone(static_cast<JobRef*>(state)); }

// Decimal digits only, at most 9 of them.
bool read_number(const char* text, long long* out) {
  if (!text || !*text || strlen(text) > 9) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  *out = atoll(text);
  return true;
}

int square_page(UrlHandlerArg* arg) {
  long long n = 0, ms = 1000;
  const char* ms_text = tornel_get_var(arg->connection, "ms");
  if (!read_number(tornel_get_var(arg->connection, "n"), &n) || (ms_text && !read_number(ms_text, &ms)) ||
      ms > 10000)
    return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n"
                    "n must be a number, ms a number up to 10000\n");
  auto job = std::make_shared<Job>();
  job->n = n;
  job->work_ms = static_cast<int>(ms);
  workers.push_back({std::thread(work, job), job});
  // The head now, the answer when it is ready; the close ends it.
  int head = snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  if (tornel_stream(arg, fill, stream_state(job), release) != 0) return 0;
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: worker PORT\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  tornel_init(nullptr);
  tornel_register_url("/square", square_page, nullptr);
  // A program for this computer: only the loopback address.
  int listener = tornel_listen("127.0.0.1", atoi(argv[1]));
  if (listener < 0) {
    perror("worker: tornel_listen");
    tornel_fini();
    return 1;
  }
  // No timeout: the workers and the signals wake the loop when it matters.
  while (!stop_requested) {
    tornel_poll(listener, 0xffffffffu);
    join_finished_workers();
  }
  tornel_fini();  // closes open connections: their streams are released
  for (Worker& w : workers) w.thread.join();
  return 0;
}
