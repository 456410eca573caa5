// The pool of threads that a server's routes marked to run their handlers
// on: the loop hands such a request over once its body is whole and takes
// the handler's answer back, and serves everyone else meanwhile. What the
// handler reads and writes is its request's own record, which the loop
// leaves alone while it is out (the connection is marked kOnPool).
#pragma once

#include "tornel/core/refusal.h"

namespace tornel {

struct Connection;
struct Loop;
struct Server;

// Starts the server's pool with `threads` threads: 0, or -1 with errno set
// (EAGAIN when the system refuses a thread; none runs then).
int start_handler_pool(Server& s, int threads);
// Lets the threads end once no job is left, and waits for them. Jobs under
// way and queued are run first: their loops wait for their answers.
void stop_handler_pool(Server& s);

// Marks the request of c for its server's pool: true, with c marked kOnPool
// and its loop's count of jobs out one higher; false when the server has
// no pool (the handler then runs on the loop). The loop hands it over at
// the end of its pass (hand_jobs_to_pool), once its step and the wait's
// bookkeeping are done with the record: from then on the handler has it.
bool run_on_pool(Connection* c);
void hand_jobs_to_pool(Loop& loop);

// On the loop, for a connection whose handler returned on the pool: the
// rest of the answer, as after a handler's call on the loop.
Refusal finish_pool_call(Connection* c);

}  // namespace tornel
