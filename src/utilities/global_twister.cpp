/*
 * Keeps one shared MT19937 state block: seeding fills its 624 words, RegenerateGlobalTwister turns
 * them into the next block, and GlobalTwisterWord reads them raw, without tempering. Seeding sets
 * the index to 624 and regeneration sets it to 0; reading a word does not move it.
 */
#include "utilities/global_twister.h"

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
std::uint32_t g_mt[kN];
int g_mti = kN + 1;

}  // namespace

void SeedGlobalTwister(std::uint32_t seed) {
  g_mt[0] = seed;
  for (int i = 1; i < kN; ++i)
    g_mt[i] = 1812433253u * (g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  g_mti = kN;
}

void SeedGlobalTwisterByArray(const std::uint32_t* key, int length) {
  if (key == nullptr || length <= 0) return;
  SeedGlobalTwister(19650218u);
  int i = 1, j = 0;
  for (int k = kN > length ? kN : length; k > 0; --k) {
    g_mt[i] = (g_mt[i] ^ ((g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    j = (j + 1) % length;
    if (i >= kN) {
      // Each step mixes in the word before it, so word 0 must hold the last word before the walk
      // restarts at 1.
      g_mt[0] = g_mt[kN - 1];
      i = 1;
    }
  }
  for (int k = kN - 1; k > 0; --k) {
    g_mt[i] = (g_mt[i] ^ ((g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      g_mt[0] = g_mt[kN - 1];
      i = 1;
    }
  }
  g_mt[0] = 0x80000000u;
  g_mti = kN;
}

void RegenerateGlobalTwister() {
  for (int k = 0; k < kN; ++k) {
    const std::uint32_t y = (g_mt[k] & 0x80000000u) | (g_mt[(k + 1) % kN] & 0x7fffffffu);
    // From k = 227 on, this reads words already renewed in the same pass, so the ascending order
    // matters.
    g_mt[k] = g_mt[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
  }
  g_mti = 0;
}

std::uint32_t GlobalTwisterWord(int i) { return (i >= 0 && i < kN) ? g_mt[i] : 0u; }

int GlobalTwisterIndex() { return g_mti; }
