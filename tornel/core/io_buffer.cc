// The blocks behind the connections' buffers: taken when a request's bytes
// come or its response begins, given back when the request is over, with a
// few of each size kept for the next request. What fills them is left to
// the service step and the response sources.
#include <cstdlib>
#include <cstring>

#include "tornel/core/connection.h"
#include "tornel/core/log.h"

namespace tornel {
namespace {

// Blocks given back and kept for the next taker: a connection takes and
// gives back its blocks within one service step when its request is small,
// so a few of each size serve any number of such connections, and no block
// goes back to the allocator (and its pages to be faulted in again) per
// request. The count is bounded: what is kept costs at most
// kSpareFull * 64 KiB + kSpareFirst * 1 KiB however many connections come
// and go.
//
// The arrays hold plain pointers so that they need no destructor: a record
// released during the program's exit still has a place to give its blocks
// back to, whatever the order in which static objects go. Kept blocks stay
// reachable to the end and are no leak.
constexpr int kSpareFull = 16;
constexpr int kSpareFirst = 64;

struct Spares {
  char* blocks[kSpareFull > kSpareFirst ? kSpareFull : kSpareFirst];
  int count;
  int limit;
};
Spares spare_full{{}, 0, kSpareFull};
Spares spare_first{{}, 0, kSpareFirst};

Spares& spares_of(uint32_t size) { return size == kIoBufferSize ? spare_full : spare_first; }

char* take_block(uint32_t size) {
  Spares& s = spares_of(size);
  if (s.count > 0) return s.blocks[--s.count];
  return static_cast<char*>(std::malloc(size));
}

void give_block(char* block, uint32_t size) {
  Spares& s = spares_of(size);
  if (s.count < s.limit)
    s.blocks[s.count++] = block;
  else
    std::free(block);
}

}  // namespace

// The buffer's room, as the message names it.
static void check_room(const IoBuffer* io) {
  if (!(io->nread <= kIoBufferSize)) internal_error("io->nread <= sizeof(io->buf)", __FILE__, __LINE__);
}

void io_consume(IoBuffer* io, uint32_t n) {
  TORNEL_ASSERT(io->nwritten <= io->nread);
  check_room(io);
  io->nwritten += n;
  TORNEL_ASSERT(io->nwritten <= io->nread);
  if (io->nwritten == io->nread) io->nwritten = io->nread = 0;
}

bool io_reserve(IoBuffer* io, uint32_t size) {
  TORNEL_ASSERT(size == kFirstBlockSize || size == kIoBufferSize);
  if (io->buf && io->size >= size) return true;
  char* block = take_block(size);
  if (!block) return false;
  if (io->buf) {
    TORNEL_ASSERT(io->nread <= io->size);
    memcpy(block, io->buf, io->nread);
    give_block(io->buf, io->size);
  }
  io->buf = block;
  io->size = size;
  return true;
}

void io_release(IoBuffer* io) {
  if (io->buf) give_block(io->buf, io->size);
  io->buf = nullptr;
  io->size = 0;
  io->nread = io->nwritten = 0;
}

IoBuffer::~IoBuffer() { io_release(this); }

bool reserve_local(Connection* c) {
  if (io_reserve(&c->local, kIoBufferSize)) return true;
  logmsg(c, kWarningLevel, "reserve_local: %s", strerror(ENOMEM));
  c->flags |= kFinished;
  return false;
}

}  // namespace tornel
