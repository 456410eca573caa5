// The expiry order of the live connections (see expiry.h).
#include "tornel/loop/expiry.h"

#include <utility>
#include <vector>

#include "tornel/core/connection.h"

namespace tornel {

namespace {

// The earliest expire_time is at index 0, and the children of i are at 2i+1 and 2i+2. Each entry's
// expiry_place must match its index.
std::vector<Connection*> heap;

void place(Connection* c, size_t at) {
  heap[at] = c;
  c->expiry_place = static_cast<int>(at);
}

void sift_up(size_t at) {
  Connection* c = heap[at];
  while (at > 0) {
    size_t parent = (at - 1) / 2;
    // Equal times stay put; a later parent moves down into the gap, and c is stored once at the
    // end.
    if (heap[parent]->expire_time <= c->expire_time) break;
    place(heap[parent], at);
    at = parent;
  }
  place(c, at);
}

void sift_down(size_t at) {
  Connection* c = heap[at];
  size_t n = heap.size();
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child + 1]->expire_time < heap[child]->expire_time) ++child;
    if (heap[child]->expire_time >= c->expire_time) break;
    place(heap[child], at);
    at = child;
  }
  place(c, at);
}

}  // namespace

void expiry_update(Connection* c) {
  if (c->expiry_place < 0) {
    heap.push_back(c);
    sift_up(heap.size() - 1);
    return;
  }
  size_t at = static_cast<size_t>(c->expiry_place);
  // An entry earlier than its parent can only need to rise; otherwise it stays or sinks.
  if (at > 0 && heap[(at - 1) / 2]->expire_time > c->expire_time)
    sift_up(at);
  else
    sift_down(at);
}

void expiry_remove(Connection* c) {
  if (c->expiry_place < 0) return;
  size_t at = static_cast<size_t>(c->expiry_place);
  c->expiry_place = -1;
  Connection* last = heap.back();
  heap.pop_back();
  // With c in the last slot there is no gap to fill, and index at is already gone.
  if (last == c) return;
  place(last, at);
  // The moved entry may come from another branch, so it may have to go either way.
  expiry_update(last);
}

Connection* expiry_first() { return heap.empty() ? nullptr : heap.front(); }

}  // namespace tornel
