// The handler pool's threads and their queue. This is the one file whose
// code runs on threads other than the loops' (with the wake and the handed
// calls of core/server.cc): a job is a connection the loop handed over; its
// handler runs here, and the connection goes back to its loop's list of
// answered jobs.
#include "tornel/embed/handler_pool.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/server.h"
#include "tornel/embed/url_call.h"

namespace tornel {

struct HandlerPool {
  std::mutex lock;
  std::condition_variable work;
  std::deque<Connection*> jobs;  // under lock
  bool ending = false;           // under lock
  std::vector<std::thread> threads;
};

namespace {

// A job done: the connection goes back to its loop, which takes it in its
// next pass.
void give_back(Connection* c) {
  Loop& loop = *c->loop;
  {
    std::lock_guard<std::mutex> hold(loop.handed_lock);
    loop.pool_answers.push_back(c);
    loop.calls_handed.store(true);
  }
  wake_loop(loop);
}

void serve_jobs(HandlerPool* pool) {
  // The thread's own areas for templates its handlers render; a thread that
  // cannot have them ends, and the others take the jobs.
  std::unique_ptr<TemplateAreas> areas;
  try {
    areas = std::make_unique_for_overwrite<TemplateAreas>();
  } catch (const std::bad_alloc&) {
    return;
  }
  for (;;) {
    Connection* c;
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      pool->work.wait(hold, [pool] { return pool->ending || !pool->jobs.empty(); });
      if (pool->jobs.empty()) return;  // ending, and nothing left
      c = pool->jobs.front();
      pool->jobs.pop_front();
    }
    c->resp.pool_areas = areas.get();
    c->resp.pool_result = call_handler(c);
    c->resp.pool_areas = nullptr;
    give_back(c);
  }
}

void free_pool(HandlerPool* pool) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->ending = true;
  }
  pool->work.notify_all();
  for (std::thread& t : pool->threads) t.join();
  std::unique_ptr<HandlerPool> gone(pool);
}

}  // namespace

int start_handler_pool(Server& s, int threads) {
  std::unique_ptr<HandlerPool> pool;
  try {
    pool = std::make_unique<HandlerPool>();
    for (int i = 0; i < threads; ++i) pool->threads.emplace_back(serve_jobs, pool.get());
  } catch (const std::system_error&) {
    if (pool) free_pool(pool.release());
    errno = EAGAIN;
    return -1;
  } catch (const std::bad_alloc&) {
    if (pool) free_pool(pool.release());
    errno = ENOMEM;
    return -1;
  }
  s.pool.set(pool.release(), free_pool);
  return 0;
}

void stop_handler_pool(Server& s) { s.pool.reset(); }

bool run_on_pool(Connection* c) {
  if (!server_of(c).pool.get()) return false;
  try {
    c->loop->pool_leaving.push_back(c);
  } catch (const std::bad_alloc&) {
    return false;  // the handler runs on the loop
  }
  c->flags |= kOnPool;
  ++c->loop->pool_jobs;
  return true;
}

void hand_jobs_to_pool(Loop& loop) {
  if (loop.pool_leaving.empty()) return;
  HandlerPool* pool = loop.server->pool.get();
  size_t handed = 0;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    try {
      for (; handed < loop.pool_leaving.size(); ++handed) pool->jobs.push_back(loop.pool_leaving[handed]);
    } catch (const std::bad_alloc&) {
      // The queue has no room: the others' handlers run here, and their
      // answers are taken as the pool's are.
    }
  }
  pool->work.notify_all();
  for (size_t i = handed; i < loop.pool_leaving.size(); ++i) {
    Connection* c = loop.pool_leaving[i];
    c->resp.pool_areas = &scratch_of(c).templates;
    c->resp.pool_result = call_handler(c);
    c->resp.pool_areas = nullptr;
    give_back(c);
  }
  loop.pool_leaving.clear();
}

Refusal finish_pool_call(Connection* c) {
  c->flags &= ~kOnPool;
  --c->loop->pool_jobs;
  return answer_of_handler(c, c->resp.pool_result);
}

}  // namespace tornel
