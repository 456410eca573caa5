// The expiry order of the live connections (see expiry.h).
#include "tornel/loop/expiry.h"

#include <utility>
#include <vector>

#include "tornel/core/connection.h"
#include "tornel/core/server.h"

namespace tornel {

namespace {

using Heap = std::vector<Connection*>;

// Slot and index change together, because expiry_update and expiry_remove find a record by
// expiry_place alone.
void place(Heap& heap, Connection* c, size_t at) {
  heap[at] = c;
  c->expiry_place = static_cast<int>(at);
}

void sift_up(Heap& heap, size_t at) {
  Connection* c = heap[at];
  while (at > 0) {
    size_t parent = (at - 1) / 2;
    if (heap[parent]->expire_time <= c->expire_time) break;
    place(heap, heap[parent], at);
    at = parent;
  }
  // Written even when nothing moved: this gives a newly pushed record its first place.
  place(heap, c, at);
}

void sift_down(Heap& heap, size_t at) {
  Connection* c = heap[at];
  size_t n = heap.size();
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    // The earlier child must rise, or it would end up below a later sibling.
    if (child + 1 < n && heap[child + 1]->expire_time < heap[child]->expire_time) ++child;
    if (heap[child]->expire_time >= c->expire_time) break;
    place(heap, heap[child], at);
    at = child;
  }
  place(heap, c, at);
}

}  // namespace

void expiry_update(Connection* c) {
  Heap& heap = c->loop->expiry_heap;
  if (c->expiry_place < 0) {
    heap.push_back(c);
    sift_up(heap, heap.size() - 1);
    return;
  }
  size_t at = static_cast<size_t>(c->expiry_place);
  // Only c's time changed, so at most one direction needs repair.
  if (at > 0 && heap[(at - 1) / 2]->expire_time > c->expire_time)
    sift_up(heap, at);
  else
    sift_down(heap, at);
}

void expiry_remove(Connection* c) {
  if (c->expiry_place < 0) return;
  Heap& heap = c->loop->expiry_heap;
  size_t at = static_cast<size_t>(c->expiry_place);
  c->expiry_place = -1;
  Connection* last = heap.back();
  heap.pop_back();
  // c held the last slot, so `at` is now past the end.
  if (last == c) return;
  // The filler may come from another branch and have to rise: in 1, 10, 2, 11, 12, 3, 4, removing
  // 11 puts 4 under 10.
  place(heap, last, at);
  expiry_update(last);
}



}  // namespace tornel
