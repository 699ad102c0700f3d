/*
 * Turns accumulated vectors into limited steering vectors and supplies the direction, rotation and
 * noise helpers beside them. The mode switch picks a weight and a limit, then goes through Steer
 * to the other SteeringForce overload, which does the arithmetic. Zero and NaN lengths leave by
 * negated comparisons before anything is divided by them.
 */
#include "core/vector_utils.h"

#include <cmath>

namespace QUARN_GLOBAL {

Vec3D<double> Normalize(const Vec3D<double>& v) {
  const double l = Length(v);
  if (!(l > 0.0)) return Vec3D<double>{};
  return v * (1.0 / l);
}

Vec3D<double> SteeringForce(const Vec3D<double>& velocity, Vec3D<double>& desired, std::uint32_t count, float weight,
                            double maxSpeed, double maxForce) {
  if (count != 0) desired = desired / static_cast<double>(count);
  // Leaves before the velocity is subtracted, so a zero desired vector never acts as a brake.
  if (!(SquaredLength(desired) > 0.0)) return Vec3D<double>{};
  desired = desired / Length(desired) * maxSpeed - velocity;
  const double l = Length(desired);
  // The limit comes before the weight, so the answer can be longer than maxForce: limit 1 with
  // weight 2 gives length 2.
  if (l > maxForce) desired = desired / l * maxForce;
  return desired * static_cast<double>(weight);
}

Matrix QuaternionToMatrix(double w, const Vec3D<double>& v) {
  const double x = v.x, y = v.y, z = v.z;
  return Matrix(Vector(), Vector(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y)),
                Vector(2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x)),
                Vector(2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y)));
}

void OrthonormalBasis(const Vec3D<double>& d, Vec3D<double>& a, Vec3D<double>& b) {
  // Rotating the components gives a second direction without a branch: d = (0, 0, 1) yields a =
  // (1, 0, 0) and b = (0, 1, 0).
  a = Normalize(Cross(Vec3D<double>{d.y, d.z, d.x}, d));
  b = Normalize(Cross(d, a));
}

namespace {

// Takes desired by value because the callee overwrites it; the caller's sum stays intact.
Vec3D<double> Steer(Vec3D<double> desired, std::uint32_t count, float weight, double maxSpeed, double limit,
                    const Vec3D<double>& velocity) {
  return SteeringForce(velocity, desired, count, weight, maxSpeed, limit);
}

}  // namespace

void SteeringForce(const VectorSum& sum, Vec3D<double>& out, const Vec3D<double>& position,
                   const Vec3D<double>& velocity, std::int32_t mode, const SteeringSettings& s) {
  switch (mode) {
    case 1: {
      const Vec3D<double> target = sum.count != 0 ? sum.sum / static_cast<double>(sum.count) : sum.sum;
      // The average is already taken, so count 0 stops a second division.
      out = Steer(target - position, 0, static_cast<float>(s.weight1), s.maxSpeed, s.limit1, velocity);
      break;
    }
    case 2: out = Steer(sum.sum, sum.count, static_cast<float>(s.weight2), s.maxSpeed, s.limit2, velocity); break;
    case 0: out = Steer(sum.sum, sum.count, static_cast<float>(s.weight0), s.maxSpeed, s.limit0, velocity); break;
    default: out = Vec3D<double>{}; break;
  }
}

double IntegerNoise(std::uint32_t x) {
  x ^= x << 13;
  // For x = 0 the difference wraps to 3523796237 and the mask leaves 1376312589, about 0.641 after
  // scaling.
  const std::uint32_t h = ((x * x * 15731u + 789221u) * x - 771171059u) & 0x7fffffffu;
  return double(h) * 4.656612873077393e-10;  // 2^-31
}

}  // namespace QUARN_GLOBAL
