/*
 * Checks the process-wide MT19937 state against std::mt19937 and against fixed outputs for a
 * four-word key. The module exposes untempered words, so Temper turns them into generator outputs
 * before they are compared.
 */
#include "utilities/global_twister.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::uint32_t Temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  return y ^ (y >> 18);
}

TEST(GlobalTwister, SeedingAndRegenerationMatchTheReference) {
  SeedGlobalTwister(5489);
  EXPECT_EQ(GlobalTwisterIndex(), 624);
  RegenerateGlobalTwister();
  EXPECT_EQ(GlobalTwisterIndex(), 0);
  EXPECT_EQ(GlobalTwisterWord(0), 2601187879u);
  EXPECT_EQ(Temper(GlobalTwisterWord(0)), 3499211612u);
  // A default-constructed std::mt19937 is seeded with 5489 too, so its first 624 outputs are this
  // block, tempered in order.
  std::mt19937 reference;
  for (int i = 0; i < 624; ++i) ASSERT_EQ(Temper(GlobalTwisterWord(i)), reference()) << i;

  const std::uint32_t key[4] = {0x123, 0x234, 0x345, 0x456};
  SeedGlobalTwisterByArray(key, 4);
  RegenerateGlobalTwister();
  EXPECT_EQ(Temper(GlobalTwisterWord(0)), 1067595299u);
  EXPECT_EQ(Temper(GlobalTwisterWord(1)), 955945823u);
  EXPECT_EQ(Temper(GlobalTwisterWord(2)), 477289528u);

  const std::uint32_t before = GlobalTwisterWord(5);
  SeedGlobalTwisterByArray(key, 0);
  SeedGlobalTwisterByArray(nullptr, 4);
  EXPECT_EQ(GlobalTwisterWord(5), before) << "an empty key changes nothing";
  EXPECT_EQ(GlobalTwisterWord(624), 0u);
}

}  // namespace
