// A slow answer made by a pool of worker threads while the loop serves
// everyone else.
//   worker PORT      then: curl 'http://127.0.0.1:PORT/square?n=12'
// /square?n=N[&ms=M] answers N*N after M milliseconds (default 1000, at most
// 10000) of "work" on one of kWorkers threads. A request that finds them
// all busy waits in a queue of at most kQueued; one that finds the queue
// full (kWorkers + kQueued requests taken and not done) gets 503 at once,
// so that no number of clients costs more threads or memory than that. The handler starts a stream whose fill says "nothing
// now" until the answer is there; the worker hands the answer to the loop
// with tornel_run_on_loop, which wakes it, and the loop asks the stream
// again in that pass. The loop waits without a timeout of its own: Ctrl-C
// or SIGTERM wakes it through tornel_wake, and it stops cleanly.
//
// square() is the work and nothing else; the pool is Pool alone, and the
// handler only offers it a task: another pool can take its place there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tornel/tornel.h"

namespace {

constexpr size_t kWorkers = 4;  // threads doing the work
constexpr size_t kQueued = 16;  // requests waiting for one of them

std::atomic<bool> stop_requested{false};

// tornel_wake is the one call that a signal handler may make.
void on_signal(int) {
  stop_requested = true;
  tornel_wake();
}

// The slow part, on a worker thread: the answer, or "" when the program
// stops first.
std::string square(long long n, int work_ms) {
  for (int waited = 0; waited < work_ms; waited += 10) {
    if (stop_requested) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(n * n) + "\n";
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

struct Task {
  JobRef job;
  long long n = 0;
  int work_ms = 0;
};

// A fixed number of threads and a bounded queue: offer() takes a task or
// refuses it at once, and never waits or grows. A task counts from its
// offer until its answer is handed over, so that the bound holds while an
// idle thread has yet to wake for it.
class Pool {
 public:
  // False when the system refuses a thread (those started are stopped).
  bool start() {
    for (size_t i = 0; i < kWorkers; ++i) {
      try {
        threads_.emplace_back(&Pool::run, this);
      } catch (const std::system_error& e) {
        fprintf(stderr, "worker: cannot start worker thread %zu of %zu: %s\n", i + 1, kWorkers, e.what());
        stop();
        return false;
      }
    }
    return true;
  }

  bool offer(Task task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_ || taken_ >= kWorkers + kQueued) return false;
      queue_.push_back(std::move(task));
      ++taken_;
    }
    wake_.notify_one();
    return true;
  }

  // Tasks not begun are dropped (their connections close in tornel_fini);
  // those under way see stop_requested and give up.
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string answer = square(task.n, task.work_ms);
      if (!answer.empty()) {  // else the program stops
        auto d = std::make_unique<Delivery>(Delivery{std::move(task.job), std::move(answer)});
        if (tornel_run_on_loop(deliver, d.get()) == 0) d.release();  // the loop owns it now
      }
      std::lock_guard<std::mutex> hold(lock_);
      --taken_;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  size_t taken_ = 0;  // offered and not done: waiting or at work
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool pool;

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
  if (!pool.offer({job, n, static_cast<int>(ms)}))
    return snprintf(arg->out_buf, static_cast<size_t>(arg->out_len),
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 1\r\n\r\n"
                    "busy: try again shortly\n");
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
#ifdef SIGPIPE  // Windows has none: a send to a peer that went away only fails
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (!pool.start()) return 1;
  tornel_init(nullptr);
  tornel_register_url("/square", square_page, nullptr);
  // A program for this computer: only the loopback address.
  int listener = tornel_listen("127.0.0.1", atoi(argv[1]));
  if (listener < 0) {
    perror("worker: tornel_listen");
    pool.stop();
    tornel_fini();
    return 1;
  }
  // No timeout: the workers and the signals wake the loop when it matters.
  while (!stop_requested) tornel_poll(listener, 0xffffffffu);
  // The workers give up their work; what they handed over before runs in
  // tornel_fini, which then closes the open connections (their streams are
  // released).
  pool.stop();
  tornel_fini();
  return 0;
}
