/*
 * Checks by capacity and data address that a pool of byte buffers hands memory back out instead of
 * allocating anew. Buffers enter through give(), or through share() once their last owner lets go,
 * and leave through take() or releaseIdle(). An empty pool's take() yields capacity 0, which the
 * tests read as nothing idle.
 */
#include "Varnel/cache/chunk_buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace varnel {
namespace {

TEST(ChunkBuffers, ABufferGivenBackIsTakenAgainWithItsMemory) {
  ChunkBuffers buffers(2);
  EXPECT_EQ(buffers.take().capacity(), 0u);  // none idle yet

  ByteBuffer first(4096, 1);
  // Noted before the move, after which first no longer owns the memory; an equal address later
  // proves reuse, which capacity alone could not.
  const std::uint8_t* memory = first.data();
  buffers.give(std::move(first));
  ByteBuffer again = buffers.take();
  EXPECT_EQ(again.data(), memory);
  EXPECT_EQ(buffers.take().capacity(), 0u);  // it was the only one
}

TEST(ChunkBuffers, OnlyTheLimitStaysIdleAndReleaseFreesThemAll) {
  ChunkBuffers buffers(2);
  for (int i = 0; i < 3; ++i) buffers.give(ByteBuffer(100));
  EXPECT_GT(buffers.take().capacity(), 0u);
  EXPECT_GT(buffers.take().capacity(), 0u);
  EXPECT_EQ(buffers.take().capacity(), 0u);  // the third was freed

  // The takes above emptied the pool, so this is its only idle buffer.
  buffers.give(ByteBuffer(100));
  buffers.releaseIdle();
  EXPECT_EQ(buffers.take().capacity(), 0u);
}

TEST(ChunkBuffers, ReleaseKeepsTheBuffersGivenBackLast) {
  ChunkBuffers buffers(4);
  ByteBuffer older(100);
  ByteBuffer last(100);
  const std::uint8_t* kept = last.data();
  buffers.give(std::move(older));
  buffers.give(std::move(last));
  buffers.releaseIdle(1);
  EXPECT_EQ(buffers.take().data(), kept);
  EXPECT_EQ(buffers.take().capacity(), 0u);
  buffers.releaseIdle(1);  // nothing idle: nothing to do
  EXPECT_EQ(buffers.take().capacity(), 0u);
}

TEST(ChunkBuffers, ASharedBufferComesBackWhenItsLastOwnerLetsGoEvenAfterThePoolIsGone) {
  auto buffers = std::make_unique<ChunkBuffers>(4);
  ByteBuffer bytes(4096, 7);
  const std::uint8_t* memory = bytes.data();
  std::shared_ptr<const ByteBuffer> shared = buffers->share(std::move(bytes));
  std::shared_ptr<const ByteBuffer> reader = shared;
  EXPECT_EQ((*reader)[4095], 7);
  // Two owners become one, so the bytes must stay out of the pool.
  shared.reset();
  EXPECT_EQ(buffers->take().capacity(), 0u);  // a reader still holds it
  reader.reset();
  EXPECT_EQ(buffers->take().data(), memory);

  std::shared_ptr<const ByteBuffer> outliving = buffers->share(ByteBuffer(100));
  // The pool goes first, so the last owner's release must not reach into it.
  buffers.reset();
  outliving.reset();  // freed, not given back to anything (AddressSanitizer would see a fault)
}

}  // namespace
}  // namespace varnel
