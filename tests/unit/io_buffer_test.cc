// The blocks behind the connections' buffers: taken, grown and given back.
#include <gtest/gtest.h>

#include <vector>

#include <cstring>
#include <memory>
#include <string>

#include "tornel/core/connection.h"
#include "../common/test_server.h"

using namespace tornel;

namespace {

TEST(IoBuffer, AFreshBufferHoldsNoBlock) {
  auto c = test_server::connection();
  for (const IoBuffer* io : {&c->remote, &c->local}) {
    EXPECT_EQ(io->buf, nullptr);
    EXPECT_EQ(io->size, 0u);
  }
  EXPECT_EQ(c->req.uri, nullptr);
  EXPECT_EQ(c->req.saved_uri, nullptr);
}

TEST(IoBuffer, GrowingKeepsTheStoredBytesAndShrinkingNever) {
  IoBuffer io;
  ASSERT_TRUE(io_reserve(&io, kFirstBlockSize));
  ASSERT_NE(io.buf, nullptr);
  EXPECT_EQ(io.size, kFirstBlockSize);
  std::string head(kFirstBlockSize - 1, 'h');
  memcpy(io.buf, head.data(), head.size());
  io.nread = static_cast<uint32_t>(head.size());
  io.nwritten = 7;

  ASSERT_TRUE(io_reserve(&io, kIoBufferSize));
  EXPECT_EQ(io.size, kIoBufferSize);
  EXPECT_EQ(std::string(io.buf, io.nread), head);
  EXPECT_EQ(io.nwritten, 7u);
  // The full block is written to its end (an over-short block would show
  // under the sanitizers).
  memset(io.buf, 'x', kIoBufferSize);

  char* full = io.buf;
  ASSERT_TRUE(io_reserve(&io, kFirstBlockSize));  // asks for less: nothing changes
  EXPECT_EQ(io.buf, full);
  EXPECT_EQ(io.size, kIoBufferSize);
}

TEST(IoBuffer, ReleaseDropsTheBlockAndItsBytesButNotTheEnd) {
  IoBuffer io;
  ASSERT_TRUE(io_reserve(&io, kIoBufferSize));
  io.nread = 10;
  io.nwritten = 3;
  io.done = 1;
  io_release(&io);
  EXPECT_EQ(io.buf, nullptr);
  EXPECT_EQ(io.size, 0u);
  EXPECT_EQ(io.nread, 0u);
  EXPECT_EQ(io.nwritten, 0u);
  EXPECT_EQ(io.done, 1);
  io_release(&io);  // twice is harmless
  EXPECT_EQ(io.buf, nullptr);
}

TEST(IoBuffer, AGivenBackBlockServesTheNextTaker) {
  // A loop's spares make a small request's take and give-back free of the
  // allocator: the block one connection gave back is the next one's, up to
  // the pool's bound; past it blocks go back to the allocator.
  for (uint32_t size : {kFirstBlockSize, kIoBufferSize}) {
    SCOPED_TRACE(size);
    BlockPool pool;
    IoBuffer a;
    ASSERT_TRUE(io_reserve(&a, size, &pool));
    char* block = a.buf;
    io_release(&a, &pool);
    IoBuffer b;
    ASSERT_TRUE(io_reserve(&b, size, &pool));
    EXPECT_EQ(b.buf, block);
    io_release(&b, &pool);
    const int bound = size == kIoBufferSize ? BlockPool::kSpareFull : BlockPool::kSpareFirst;
    std::vector<IoBuffer> many(static_cast<size_t>(bound) + 5);
    for (IoBuffer& io : many) ASSERT_TRUE(io_reserve(&io, size, &pool));
    for (IoBuffer& io : many) io_release(&io, &pool);
    EXPECT_EQ(size == kIoBufferSize ? pool.full_count : pool.first_count, bound);
  }
}

TEST(IoBuffer, ReserveLocalGivesAFullBuffer) {
  auto c = test_server::connection();
  ASSERT_TRUE(reserve_local(c.get()));
  EXPECT_EQ(c->local.size, kIoBufferSize);
  EXPECT_FALSE(c->flags & kFinished);
  EXPECT_EQ(c->remote.buf, nullptr);  // the other buffer is left alone
}

}  // namespace
