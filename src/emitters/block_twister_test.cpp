#include "emitters/block_twister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::BlockTwister;
using QUARN_GLOBAL::QUARN_TOLUM::KeyedSeed;
using QUARN_GLOBAL::QUARN_TOLUM::SplitChunkRuns;

// Several renewals of the state, from seeds whose bits reach every word, and a reseed in the middle
// of a block.
TEST(BlockTwister, DrawsTheNumbersOfTheStandardTwister) {
  for (const std::uint32_t seed : {0u, 1u, 5489u, 902891u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(seed);
    std::mt19937 reference(seed);
    BlockTwister ours(seed);
    for (int i = 0; i < 3 * 624 + 5; ++i) ASSERT_EQ(ours(), reference()) << i;
    reference.seed(seed + 7);
    ours.seed(seed + 7);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(ours(), reference()) << i;
  }
  std::mt19937 reference;
  BlockTwister ours;
  for (int i = 0; i < 700; ++i) ASSERT_EQ(ours(), reference()) << i;
}

// The runs follow each other from 0 to the count, each starts at a chunk's first item, and the
// parts hold as many chunks as they can, no two more than one chunk apart.
TEST(SplitChunkRuns, WholeChunksInOrderDealtEvenly) {
  struct Row {
    std::int32_t count, chunk, parts;
  };
  for (const Row& r : {Row{0, 64, 3}, Row{1, 64, 3}, Row{64, 64, 3}, Row{65, 64, 3}, Row{1000, 64, 8},
                       Row{1000, 64, 1}, Row{2147483647, 4096, 64}}) {
    SCOPED_TRACE(testing::Message() << r.count << " / " << r.chunk << " over " << r.parts);
    std::int32_t starts[64], ends[64];
    SplitChunkRuns(starts, ends, r.count, r.chunk, r.parts);
    const std::int64_t chunks = (std::int64_t(r.count) + r.chunk - 1) / r.chunk;
    std::int32_t at = 0, fewest = 2147483647, most = 0;
    for (std::int32_t k = 0; k < r.parts; ++k) {
      if (starts[k] == ends[k]) {
        EXPECT_EQ(starts[k], 0) << k;
        fewest = 0;
        continue;
      }
      EXPECT_EQ(starts[k], at) << k;
      EXPECT_EQ(starts[k] % r.chunk, 0) << k;
      const auto held = std::int32_t((std::int64_t(ends[k]) - starts[k] + r.chunk - 1) / r.chunk);
      fewest = std::min(fewest, held);
      most = std::max(most, held);
      at = ends[k];
    }
    EXPECT_EQ(at, r.count);
    if (chunks >= r.parts) EXPECT_LE(most - fewest, 1);
    else EXPECT_LE(most, 1);
  }
}

// Keys that differ in one part, or only in the order of two, give different seeds: frame f's chunk
// c + 1 does not draw what frame f + 1's chunk c draws.
TEST(KeyedSeed, NeighbouringKeysApart) {
  std::set<std::uint32_t> seeds;
  for (std::uint64_t frame = 0; frame < 64; ++frame)
    for (std::uint64_t chunk = 0; chunk < 64; ++chunk) seeds.insert(KeyedSeed({902891, 6, frame, chunk}));
  EXPECT_EQ(seeds.size(), 64u * 64u);
  EXPECT_NE(KeyedSeed({1, 2}), KeyedSeed({2, 1}));
  EXPECT_EQ(KeyedSeed({902891, 6, 3, 4}), KeyedSeed({902891, 6, 3, 4}));
}

}  // namespace
