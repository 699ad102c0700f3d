// The 32-bit Mersenne Twister of std::mt19937, number for number, its state renewed and tempered
// 624 numbers at a time four lanes wide: a draw is then a read from the block.
//
//   BlockTwister g(902891);   // as std::mt19937 g(902891)
//   std::uint32_t u = g();    // the same numbers in the same order
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace QUARN_GLOBAL::QUARN_TOLUM {

class BlockTwister {
 public:
  using result_type = std::uint32_t;
  static constexpr std::size_t kState = 624;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xffffffffu; }

  BlockTwister() { seed(5489u); }
  explicit BlockTwister(result_type value) { seed(value); }

  void seed(result_type value) {
    x_[0] = value;
    for (std::size_t i = 1; i < kState; ++i) x_[i] = 1812433253u * (x_[i - 1] ^ (x_[i - 1] >> 30)) + std::uint32_t(i);
    next_ = kState;
  }

  result_type operator()() {
    if (next_ == kState) Refill();
    return out_[next_++];
  }

 private:
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  static constexpr std::size_t kShift = 397;
  static_assert((kState - kShift) % 4 == 3 && (kShift - 1) % 4 == 0, "the steps below assume these lengths");

  static Lanes Load(const std::uint32_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(std::uint32_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
  static std::uint32_t Twist(std::uint32_t cur, std::uint32_t next, std::uint32_t far) {
    const std::uint32_t y = (cur & 0x80000000u) | (next & 0x7fffffffu);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
  }
  static Lanes Twist(Lanes cur, Lanes next, Lanes far) {
    const Lanes y = (cur & 0x80000000u) | (next & 0x7fffffffu);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
  }

  // Lanes never read a word another lane of the same step writes: the words a step reads lie at
  // least four ahead of it, or 227 behind. 227 = 4 x 56 + 3 and 623 - 227 = 4 x 99.
  void Refill() {
    constexpr std::size_t kFirst = kState - kShift;
    for (std::size_t k = 0; k < kFirst - 3; k += 4)
      Store(&x_[k], Twist(Load(&x_[k]), Load(&x_[k + 1]), Load(&x_[k + kShift])));
    for (std::size_t k = kFirst - 3; k < kFirst; ++k) x_[k] = Twist(x_[k], x_[k + 1], x_[k + kShift]);
    for (std::size_t k = kFirst; k < kState - 1; k += 4)
      Store(&x_[k], Twist(Load(&x_[k]), Load(&x_[k + 1]), Load(&x_[k - kFirst])));
    x_[kState - 1] = Twist(x_[kState - 1], x_[0], x_[kShift - 1]);
    for (std::size_t i = 0; i < kState; i += 4) {
      Lanes y = Load(&x_[i]);
      y ^= y >> 11;
      y ^= (y << 7) & 0x9d2c5680u;
      y ^= (y << 15) & 0xefc60000u;
      y ^= y >> 18;
      Store(&out_[i], y);
    }
    next_ = 0;
  }

  std::uint32_t x_[kState];
  std::uint32_t out_[kState];
  std::size_t next_ = kState;
};

// A seed for the draws of one piece of work, mixed (splitmix64) from what names it: the scene's
// seed, the node, the frame, the substep, the chunk of the work. Threaded draws seeded so give the
// same numbers whichever worker runs the piece; neighbours get unrelated streams, where seed +
// index would let one frame's second chunk draw what the next frame's first draws.
inline std::uint32_t KeyedSeed(std::initializer_list<std::uint64_t> key) {
  std::uint64_t h = 0;
  for (const std::uint64_t part : key) {
    h += 0x9e3779b97f4a7c15ull ^ part;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
  }
  return std::uint32_t(h >> 32);
}

// Runs of whole chunks of `chunk` items over [0, count), one run per part, the chunks dealt as
// evenly as they go: [starts[k], ends[k]) for k below `parts`, (0, 0) where a part gets none. A
// worker that seeds each chunk's draws afresh then draws for every item what any split would.
inline void SplitChunkRuns(std::int32_t* starts, std::int32_t* ends, std::int32_t count, std::int32_t chunk,
                           std::int32_t parts) {
  if (parts < 1 || chunk < 1) return;
  const std::int64_t n = count > 0 ? (std::int64_t(count) + chunk - 1) / chunk : 0;
  auto at = [&](std::int64_t k) { return std::int32_t(std::min<std::int64_t>(count, n * k / parts * chunk)); };
  for (std::int32_t k = 0; k < parts; ++k) {
    starts[k] = at(k);
    ends[k] = at(k + 1);
    if (starts[k] >= ends[k]) starts[k] = ends[k] = 0;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
