// A slow answer made on a worker thread while the loop serves everyone else.
//   worker PORT      then: curl 'http://127.0.0.1:PORT/square?n=12'
// /square?n=N[&ms=M] answers N*N after M milliseconds (default 1000, at most
// 10000) of "work" on a thread of its own. The handler starts a stream
// whose fill says "nothing now" until the answer is there; the thread hands
// the answer to the loop with tornel_run_on_loop, which wakes it, and the
// loop asks the stream again in that pass. The loop waits without a timeout
// of its own: Ctrl-C or SIGTERM wakes it through tornel_wake, and it stops
// cleanly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

// One request's answer, on the loop's thread only: the worker never touches
// it, it hands the answer over. Shared by the stream and the call that
// delivers the answer: the client may leave before the answer comes.
struct Job {
  std::string answer;
  bool done = false;
  size_t sent = 0;
};
using JobRef = std::shared_ptr<Job>;

// What a worker hands to the loop.
struct Delivery {
  JobRef job;
  std::string answer;
};

// On the loop's thread, in the pass that the hand-over woke.
void deliver(void* handed) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(handed));
  d->job->answer = std::move(d->answer);
  d->job->done = true;
}

void work(JobRef job, long long n, int work_ms) {
  // The slow part, given up when the program stops.
  for (int waited = 0; waited < work_ms; waited += 10) {
    if (stop_requested) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto d = std::make_unique<Delivery>();
  d->job = std::move(job);
  d->answer = std::to_string(n * n) + "\n";
  if (tornel_run_on_loop(deliver, d.get()) == 0) d.release();  // the loop owns it now
}

// The threads started, each with its job: joined once its answer has been
// delivered (its thread has then ended or is about to), the rest at exit.
struct Worker {
  std::thread thread;
  JobRef job;
};
std::vector<Worker> workers;

void join_delivered_workers() {
  for (size_t i = 0; i < workers.size();) {
    if (workers[i].job->done) {
      workers[i].thread.join();
      workers.erase(workers.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

int fill(void* state, char* buf, int len) {
  Job& job = **static_cast<JobRef*>(state);
  if (!job.done) return 0;  // nothing yet
  size_t left = job.answer.size() - job.sent;
  if (left == 0) return TORNEL_STREAM_END;
  size_t n = std::min(left, static_cast<size_t>(len));
  memcpy(buf, job.answer.data() + job.sent, n);
  job.sent += n;
  return static_cast<int>(n);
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
  workers.push_back({std::thread(work, job, n, static_cast<int>(ms)), job});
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
    join_delivered_workers();
  }
  // The workers give up their work; what they handed over before runs in
  // tornel_fini, which then closes the open connections (their streams are
  // released).
  for (Worker& w : workers) w.thread.join();
  tornel_fini();
  return 0;
}
