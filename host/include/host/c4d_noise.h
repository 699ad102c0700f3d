// The host noise (library 1011190): one seeded, smooth 3D gradient noise answered for every noise
// type number, summed over octaves as fractal Brownian motion. Values lie in [0, 1].
//
//   C4DNoise noise(1234);
//   noise.InitFbm(50, 0.77, 1.0);   // only needed for the fractal types; harmless otherwise
//   Real v = noise.Noise(NOISE_DEFAULT, FALSE, Vector(0.3, 1.2, 4.0), 0.0, 4.0);
#pragma once

#include <array>
#include <cstdint>

#include "host/vector_math.h"

constexpr LONG LIBRARY_NOISE = 1011190;
// The type a new noise parameter starts with.
constexpr LONG NOISE_DEFAULT = 13;

// One entry of the noise type menu.
struct NoiseTypeEntry {
  LONG type;
  const char* name;
};

class C4DNoise {
 public:
  explicit C4DNoise(LONG seed = 665);

  // Sets the fractal parameters: at most maxOctaves octaves, frequency factor per octave
  // (lacunarity) and roughness h (each octave's amplitude is lacunarity^-h times the last).
  // Without it octaves double the frequency and halve the amplitude.
  Bool InitFbm(LONG maxOctaves, Real lacunarity, Real h);

  // The noise at p (z is ignored when twoD), moving with time. octaves (at least 1, fractional
  // parts blend the last octave in) sum octaves; absolute folds each octave's signed value;
  // repeat > 0 makes the noise periodic with that many units on every axis (exactly when
  // repeat times every octave's frequency is whole). sampleRadius and
  // detailAttenuation are accepted for every type and change nothing.
  Real Noise(LONG type, Bool twoD, const Vector& p, Real time = 0.0, Real octaves = 4.0, Bool absolute = FALSE,
             Real sampleRadius = 0.25, Real detailAttenuation = 0.25, LONG repeat = 0) const;

  LONG GetSeed() const { return seed_; }

  // The type menu, in the order the host lists it.
  static const NoiseTypeEntry* GetTypeMenu(LONG* count);

 private:
  Real Signed(Real x, Real y, Real z, Real w, LONG repeat) const;

  LONG seed_;
  std::array<std::uint8_t, 512> perm_{};
  LONG maxOctaves_ = 32;
  Real lacunarity_ = 2.0;
  Real gain_ = 0.5;
};

// The host's plain 3D noise of a point, in [0, 1]: one octave of the default noise with the
// default seed. Scripts and gizmos share it, so the same point gives the same value everywhere.
Real Noise(const Vector& p);
