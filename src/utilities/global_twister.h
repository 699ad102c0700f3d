// @brief One process-wide MT19937 state (32-bit Mersenne Twister): the reference seedings and the
// block regeneration, without tempering. Shared by the whole process without a lock: one thread.
#pragma once

#include <cstdint>

void SeedGlobalTwister(std::uint32_t seed);
// A key of length 0 leaves the state unchanged.
void SeedGlobalTwisterByArray(const std::uint32_t* key, int length);
void RegenerateGlobalTwister();

// The state as it stands: word i of 624 (0 outside) and the index (624 after seeding, 0 after a
// regeneration).
std::uint32_t GlobalTwisterWord(int i);
int GlobalTwisterIndex();
