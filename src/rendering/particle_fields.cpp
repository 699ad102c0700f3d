/*
 * Evaluates two scalar fields at a point from a list of neighbour records that index the factory's
 * first cell. Both turn each neighbour into an offset in the particle's own frame and weigh it
 * with the given kernel or a built-in falloff. One then measures the length of the mean offset,
 * the other subtracts weighted mass over density from a start value.
 */
#include "rendering/particle_fields.h"

#include <algorithm>
#include <cmath>

#include "core/kernel_object.h"
#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kCentreProperty = 29;
constexpr std::int32_t kDensityOfParticle = 10;

// The particle of a neighbour record; none for a negative or too large index and an empty slot.
const TolumParticle* NeighbourParticle(const ParticleCell* cell, const KdNeighbour& n) {
  if (!cell || n.index < 0 || std::size_t(n.index) >= cell->size()) return nullptr;
  return (*cell)[std::size_t(n.index)];
}

// The node seen from the particle: its axes (as columns) times (x - centre).
Vec3D<double> LocalOffset(const TolumParticle& p, const Vec3D<double>& x) {
  Vec3D<double> c, a, b, d;
  // A particle without these properties falls back to its position and the unit axes, which leaves
  // the plain offset x - position.
  p.GetVector(c, p.GetPosition(), kCentreProperty);
  p.GetVector(a, Vec3D<double>(1, 0, 0), ParticlePropertyId::AxisX);
  p.GetVector(b, Vec3D<double>(0, 1, 0), ParticlePropertyId::AxisY);
  p.GetVector(d, Vec3D<double>(0, 0, 1), ParticlePropertyId::AxisZ);
  const Vec3D<double> r = x - c;
  // With an X axis of (2, 0, 0), an offset of 0.2 along x becomes 0.4, so longer axes make the
  // particle seem farther away.
  return a * r.x + b * r.y + d * r.z;
}

}  // namespace

double ParticleDistanceField(const ParticleFactory& factory, const std::vector<KdNeighbour>& neighbours,
                             const Vec3D<double>& x, float h, double h2, double h3, double radius,
                             const Kernel<double>* kernel) {
  const ParticleCell* cell = factory.GetCell(0);
  double W = 0.0;
  Vec3D<double> Q;
  for (const KdNeighbour& n : neighbours) {
    const TolumParticle* p = NeighbourParticle(cell, n);
    if (!p) continue;
    const Vec3D<double> q = LocalOffset(*p, x);
    double w;
    if (kernel) {
      w = kernel->EvaluateSquared(SquaredLength(q), double(h), h2, h3);
    } else {
      const double s = Length(q) / double(h);
      const double t = 1.0 - s * s;
      // The cut at 1 is needed because the cube turns negative beyond it.
      w = s < 1.0 ? t * t * t : 0.0;
    }
    W += w;
    Q += w * q;
  }
  // Reached with no usable neighbour or with zero weights; it avoids the division and equals the
  // clamped value far away.
  if (W == 0.0) return 0.0;
  return std::min(Length(Q / W), radius) - radius;
}

double ParticleSphField(const ParticleFactory& factory, const std::vector<KdNeighbour>& neighbours,
                        const Vec3D<double>& x, double h, double h2, double h3, double initial,
                        const Kernel<double>* kernel) {
  const ParticleCell* cell = factory.GetCell(0);
  double f = initial;
  for (const KdNeighbour& n : neighbours) {
    const TolumParticle* p = NeighbourParticle(cell, n);
    if (!p) continue;
    const Vec3D<double> q = LocalOffset(*p, x);
    double w;
    if (kernel) {
      w = kernel->EvaluateSquared(SquaredLength(q), h, h2, h3);
    } else {
      // The built-in falloff ends at a local length of 1 whatever `h` is; `h` reaches only the
      // kernel.
      const double r = Length(q);
      const double t = 1.0 - r * r;
      w = r < 1.0 ? t * t * t : 0.0;
    }
    if (w == 0.0) continue;
    // Mass 3 and density 2 at weight 0.4 subtract 0.6; a missing value counts as 1.
    f -= p->GetScalar(1.0, ParticlePropertyId::Mass) / p->GetScalar(1.0, kDensityOfParticle) * w;
  }
  return f;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
