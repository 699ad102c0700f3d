#include "emitters/block_twister.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::BlockTwister;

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

}  // namespace
