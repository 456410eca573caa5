// The worker example (worker.cc) on the C++ face: a slow answer made by a
// pool of worker threads while the loop serves everyone else.
//   worker_cpp PORT      then: curl 'http://127.0.0.1:PORT/square?n=12'
// /square?n=N[&ms=M] answers N*N after M milliseconds (default 1000, at most
// 10000) of "work" on one of kWorkers threads; a request that finds them
// all busy waits in a queue of at most kQueued, and one that finds the
// queue full gets 503 at once. The handler starts a stream that says
// "nothing now" until the answer is there; the worker posts the answer to
// the request's loop as a lambda, which wakes it, and the loop asks the
// stream again in that pass. Ctrl-C or SIGTERM stops it cleanly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tornel/tornel.hpp"

namespace {

constexpr size_t kWorkers = 4;  // threads doing the work
constexpr size_t kQueued = 16;  // requests waiting for one of them

std::atomic<bool> stop_requested{false};

// The slow part, on a worker thread: the answer, or "" when the program
// stops first.
std::string square(long long n, int work_ms) {
  for (int waited = 0; waited < work_ms; waited += 10) {
    if (stop_requested) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(n * n) + "\n";
}

// One request's answer, on the loop's thread only: the worker hands the
// answer over. Shared by the stream and the posted lambda: the client may
// leave before the answer comes.
struct Job {
  std::string answer;
  bool done = false;
};

struct Task {
  std::shared_ptr<Job> job;
  tornel::Loop loop;  // the request's
  long long n = 0;
  int work_ms = 0;
};

// A fixed number of threads and a bounded queue: offer() takes a task or
// refuses it at once, and never waits or grows. A task counts from its
// offer until its answer is handed over.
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

  // Tasks not begun are dropped; those under way see stop_requested.
  void stop() {
    stop_requested = true;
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
        // Runs on the loop's thread; refused (and dropped) once it stops.
        task.loop.post([job = std::move(task.job), answer = std::move(answer)]() mutable {
          job->answer = std::move(answer);
          job->done = true;
        });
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

// Decimal digits only, at most 9 of them.
bool read_number(std::optional<std::string_view> text, long long* out) {
  if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  *out = std::stoll(std::string(*text));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: worker PORT\n");
    return 2;
  }
  Pool pool;
  if (!pool.start()) return 1;
  tornel::Server server;
  server.url("/square", [&pool](const tornel::Request& req, tornel::Response& res) {
    long long n = 0, ms = 1000;
    auto ms_text = req.var("ms");
    if (!read_number(req.var("n"), &n) || (ms_text && !read_number(ms_text, &ms)) || ms > 10000) {
      res.status = 400;
      return res.set_content("n must be a number, ms a number up to 10000\n", "text/plain");
    }
    auto job = std::make_shared<Job>();
    if (!pool.offer({job, req.loop(), n, static_cast<int>(ms)})) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      return res.set_content("busy: try again shortly\n", "text/plain");
    }
    // The head now, the answer when it is ready; the close ends it.
    res.stream("text/plain", [job](tornel::Sink& out) {
      if (!job->done) return;  // nothing yet
      out.write(job->answer);
      out.done();
    });
  });
  // A program for this computer: only the loopback address.
  if (!server.listen("127.0.0.1", atoi(argv[1]))) {
    fprintf(stderr, "worker: %s\n", server.error());
    pool.stop();
    return 1;
  }
  tornel::stop_on_signals(server, {SIGINT, SIGTERM});
  bool ran = server.run();
  // The workers give up their work; what they post from now on is refused.
  pool.stop();
  return ran ? 0 : 1;
}
