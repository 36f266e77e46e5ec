#include "lib/wasm/block_memory.h"

#include <gtest/gtest.h>

namespace oxvane::wasm {
namespace {

TEST(BlockMemory, BlocksHaveLengthsAndFreedSpaceIsReused) {
  BlockMemory m(1 << 20);
  EXPECT_EQ(m.Alloc(0), 0u);
  const uint64_t a = m.Alloc(5);
  const uint64_t b = m.Alloc(20);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(m.Length(a), 5u);
  EXPECT_EQ(m.Length(b), 20u);
  EXPECT_EQ(m.Length(a + 1), 0u);  // not a block start
  m.Free(a);
  EXPECT_EQ(m.Length(a), 0u);
  EXPECT_EQ(m.Alloc(3), a);  // first fit
  EXPECT_EQ(m.Length(a), 3u);
}

TEST(BlockMemory, AccessOutsideTheAllocatedRangeFails) {
  BlockMemory m(1 << 20);
  const uint64_t a = m.Alloc(8);
  uint64_t v = 0x0102030405060708;
  EXPECT_TRUE(m.Store(a, &v, 8));
  EXPECT_FALSE(m.Store(a + 1, &v, 8));  // one byte past the end
  EXPECT_FALSE(m.Load(0, &v, 1));
  EXPECT_FALSE(m.Load(~uint64_t{0} - 2, &v, 8));  // no overflow on the bound
  EXPECT_FALSE(m.ReadBlock(a + 4).ok());
  EXPECT_EQ(*m.ReadBlock(0), "");
}

TEST(BlockMemory, LimitBoundsAllocation) {
  BlockMemory m(64);
  EXPECT_NE(m.Alloc(40), 0u);
  EXPECT_EQ(m.Alloc(40), 0u);
  EXPECT_FALSE(m.WriteBlock(std::string(100, 'x')).ok());
  m.Reset();
  EXPECT_NE(m.Alloc(40), 0u);
}

}  // namespace
}  // namespace oxvane::wasm
