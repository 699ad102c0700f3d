// Small vector helpers of the engine: normalising, running vector sums, bounded steering vectors
// for the flocking rules, uniformly distributed random directions and rotations from quaternions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "core/vec3d.h"
#include "host/vector_math.h"

namespace QUARN_GLOBAL {

// v / |v|; the zero vector stays zero.
Vec3D<double> Normalize(const Vec3D<double>& v);

// A sum of vectors with the number of vectors added.
struct VectorSum {
  Vec3D<double> sum;
  std::uint32_t count = 0;

  VectorSum() = default;
  VectorSum(const Vec3D<double>& v, std::uint32_t n) : sum(v), count(n) {}

  void Reset() {
    sum = Vec3D<double>{};
    count = 0;
  }
  void Add(const Vec3D<double>& v) {
    sum += v;
    ++count;
  }
  VectorSum& operator+=(const VectorSum& o) {
    sum += o.sum;
    count += o.count;
    return *this;
  }
  VectorSum& operator+=(const Vec3D<double>& v) {
    Add(v);
    return *this;
  }
};
inline VectorSum operator+(VectorSum a, const VectorSum& b) { return a += b; }
inline VectorSum operator+(VectorSum a, const Vec3D<double>& v) { return a += v; }

// Weights and force limits per steering mode (weights are used in single precision) and the
// maximum speed.
struct SteeringSettings {
  double weight1 = 0.0, limit1 = 0.0;  // mode 1: cohesion
  double weight2 = 0.0, limit2 = 0.0;  // mode 2: separation
  double weight0 = 0.0, limit0 = 0.0;  // mode 0: alignment
  double maxSpeed = 0.0;
};

// A bounded steering vector: `desired` (divided by `count` unless 0) turned into a velocity of
// `maxSpeed` along it, less `velocity`, at most `maxForce` long. `desired` receives that unweighted
// vector; the answer is `weight` times it. A zero desired vector gives the zero vector.
Vec3D<double> SteeringForce(const Vec3D<double>& velocity, Vec3D<double>& desired, std::uint32_t count, float weight,
                            double maxSpeed, double maxForce);

// Mode 1 steers towards the average of the sum, modes 0 and 2 steer the sum itself; any other
// mode gives the zero vector.
void SteeringForce(const VectorSum& sum, Vec3D<double>& out, const Vec3D<double>& position,
                   const Vec3D<double>& velocity, std::int32_t mode, const SteeringSettings& settings);

// Two unit vectors perpendicular to `d` and to each other, with a x b along d: a = normalise(c x d)
// for c = (d.y, d.z, d.x), b = normalise(d x a). Each is zero where its cross product is (so for
// every d with three equal components).
void OrthonormalBasis(const Vec3D<double>& d, Vec3D<double>& a, Vec3D<double>& b);

// The rotation of the unit quaternion (w, v), with zero offset. Its axes are the rows of the usual
// rotation matrix: X = (1 - 2(y^2 + z^2), 2(xy - wz), 2(xz + wy)) and so on; callers that turn
// frames by a vorticity rely on that orientation.
Matrix QuaternionToMatrix(double w, const Vec3D<double>& v);

// A hash of `x` onto [0, 1) in steps of 2^-31 (32-bit unsigned arithmetic): x ^= x << 13, then
// ((x * x * 15731 + 789221) * x - 771171059) & 0x7fffffff, times 2^-31.
double IntegerNoise(std::uint32_t x);

// A unit vector uniformly distributed on the sphere from two 32-bit outputs of the caller's
// generator (each worker owns its own MT19937).
template <class Generator = std::mt19937>
Vec3D<double> RandomDirection(Generator& generator) {
  constexpr double kScale = 2.3283064370807974e-10;  // 1 / (2^32 - 1): both ends included
  constexpr double kTwoPi = 6.283185307179586;
  const double u1 = static_cast<double>(static_cast<std::uint32_t>(generator())) * kScale;
  const double u2 = static_cast<double>(static_cast<std::uint32_t>(generator())) * kScale;
  const double z = 2.0 * u1 - 1.0;
  const double angle = u2 * kTwoPi;
  const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
  return Vec3D<double>{r * std::cos(angle), r * std::sin(angle), z};
}

}  // namespace QUARN_GLOBAL
