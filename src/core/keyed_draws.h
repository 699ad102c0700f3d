// @brief Random numbers that are a pure function of what names them: the scene's seed, the node,
// the particle, the frame, the substep, which draw. A worker that draws for a particle from these
// draws what any other worker would, so results never depend on the worker count or on the order
// the workers reach the particles.
//
//   KeyedDraws draws({std::uint64_t(seed), std::uint64_t(type), std::uint64_t(p.id), std::uint64_t(frame)});
//   const double u = double(draws()) * 0x1p-32;   // the key's first draw
//   const Vec3D<double> d = RandomDirection(draws);
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// A uniform random bit generator over 32-bit words: splitmix64 from a state mixed out of the key.
class KeyedDraws {
 public:
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xffffffffu; }

  KeyedDraws(std::initializer_list<std::uint64_t> key) {
    for (const std::uint64_t part : key) state_ = Mix((state_ + kGolden) ^ part);
  }

  result_type operator()() {
    state_ += kGolden;
    return result_type(Mix(state_) >> 32);
  }

  // value x (1 - v u), u the next draw x 2^-32 (in [0, 1)); the value without drawing when v is 0.
  double Vary(double value, double v) {
    if (v == 0.0) return value;
    const double u = double((*this)()) * 0x1p-32;
    return value * (1.0 - v * u);
  }

  // The bits of a position, for keys where nothing finer names what draws.
  static std::uint64_t PositionKey(const Vec3D<double>& p) {
    std::uint64_t bits[3];
    std::memcpy(&bits[0], &p.x, 8);
    std::memcpy(&bits[1], &p.y, 8);
    std::memcpy(&bits[2], &p.z, 8);
    return Mix(Mix(Mix(bits[0]) ^ bits[1]) ^ bits[2]);
  }

 private:
  static constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
  static std::uint64_t Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
