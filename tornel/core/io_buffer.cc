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

// A loop's blocks given back and kept for the next taker: a connection
// takes and gives back its blocks within one service step when its request
// is small, so a few of each size serve any number of such connections,
// and no block goes back to the allocator (and its pages to be faulted in
// again) per request. The count is bounded: what is kept costs at most
// kSpareFull * 64 KiB + kSpareFirst * 1 KiB however many connections come
// and go. Without a pool blocks come from the allocator and go back to it.
char* take_block(BlockPool* pool, uint32_t size) {
  if (pool) {
    if (size == kIoBufferSize && pool->full_count > 0) return pool->full[--pool->full_count];
    if (size == kFirstBlockSize && pool->first_count > 0) return pool->first[--pool->first_count];
  }
  return static_cast<char*>(std::malloc(size));
}

void give_block(BlockPool* pool, char* block, uint32_t size) {
  if (pool) {
    if (size == kIoBufferSize && pool->full_count < BlockPool::kSpareFull) {
      pool->full[pool->full_count++] = block;
      return;
    }
    if (size == kFirstBlockSize && pool->first_count < BlockPool::kSpareFirst) {
      pool->first[pool->first_count++] = block;
      return;
    }
  }
  std::free(block);
}

}  // namespace

BlockPool::~BlockPool() {
  for (int i = 0; i < full_count; ++i) std::free(full[i]);
  for (int i = 0; i < first_count; ++i) std::free(first[i]);
}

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

bool io_reserve(IoBuffer* io, uint32_t size, BlockPool* pool) {
  TORNEL_ASSERT(size == kFirstBlockSize || size == kIoBufferSize);
  if (io->buf && io->size >= size) return true;
  char* block = take_block(pool, size);
  if (!block) return false;
  if (io->buf) {
    TORNEL_ASSERT(io->nread <= io->size);
    memcpy(block, io->buf, io->nread);
    give_block(pool, io->buf, io->size);
  }
  io->buf = block;
  io->size = size;
  return true;
}

void io_give_back(IoBuffer* io, BlockPool* pool) {
  give_block(pool, io->buf, io->size);
  io->buf = nullptr;
  io->size = 0;
  io->nread = io->nwritten = 0;
}

IoBuffer::~IoBuffer() { io_release(this); }

bool reserve_local(Connection* c) {
  if (io_reserve(&c->local, kIoBufferSize, blocks_of(c))) return true;
  logmsg(c, kWarningLevel, "reserve_local: %s", strerror(ENOMEM));
  c->flags |= kFinished;
  return false;
}

}  // namespace tornel
