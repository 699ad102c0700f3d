/*
 * Turns the neighbours of a point into a local frame. PrincipalSpread builds a distance-weighted
 * covariance matrix and decomposes it; SheetFrame and SurfaceFrame bound the three spreads, divide
 * their approximate geometric mean by each and compose axes and scales into one matrix, so a wide
 * direction gets a small scale. Missing or degenerate spreads end in Neutral. The scratch list is
 * the caller's and is overwritten on each call. The remaining functions serve operators: a
 * repeatable random draw, a live count, voxel sizes and a radius check that reports.
 */
#include "operators/particle_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/grid_space.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The weighted spread of the neighbours within the radius, eigen-decomposed, the largest value
// and its vector in place 0. False when no neighbour carries weight.
bool PrincipalSpread(ParticleKdTree& tree, const Vec3D<double>& p, double radius,
                     std::vector<KdNeighbour>& scratch, std::int32_t slot, std::array<double, 3>& d, Matrix3& e) {
  scratch.clear();
  tree.CollectNeighbours(p, radius, scratch, slot);
  if (scratch.empty()) return false;
  const double r2 = radius * radius;
  Vec3D<double> mean;
  double total = 0.0;
  for (const KdNeighbour& n : scratch) {
    // Falls from 1 at p to 0 at the radius; at half the radius it is 1 - 0.25 = 0.75.
    const double w = std::max(0.0, 1.0 - n.distance2 / r2);
    mean += tree.GetPosition(n.index) * w;
    total += w;
  }
  // Neighbours lying exactly on the radius weigh 0, so the list can be non-empty and the total
  // still 0.
  if (!(total > 0.0)) return false;
  mean /= total;
  // Weighed about the mean, not about p.
  Matrix3 s{};
  double spreadTotal = 0.0;
  for (const KdNeighbour& n : scratch) {
    const Vec3D<double> q = tree.GetPosition(n.index) - mean;
    // The distance is now taken from the mean, so a neighbour within the radius of p can be
    // farther than that from the mean and weigh 0.
    const double w = std::max(0.0, 1.0 - SquaredLength(q) / r2);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) s[std::size_t(3 * r + c)] += w * q[r] * q[c];
    spreadTotal += w;
  }
  if (spreadTotal > 0.0)
    for (double& v : s) v /= spreadTotal;
  ComputeAnisotropyMatrix(s, d, e);
  std::size_t big = 0;
  for (std::size_t k = 1; k < 3; ++k)
    if (d[k] > d[big]) big = k;
  if (big != 0) {
    // The vectors are the columns of e, so the swap runs down the rows and keeps each value with
    // its vector.
    std::swap(d[0], d[big]);
    for (std::size_t r = 0; r < 3; ++r) std::swap(e[3 * r], e[3 * r + big]);
  }
  return true;
}

// E diag(s) E^T.
Matrix3 Compose(const Matrix3& e, const Vec3D<double>& s) {
  Matrix3 m{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      double v = 0.0;
      for (std::size_t k = 0; k < 3; ++k) v += e[3 * r + k] * s[int(k)] * e[3 * c + k];
      m[3 * r + c] = v;
    }
  return m;
}

bool Finite(const LocalFrame& f) {
  for (double v : f.frame)
    if (!std::isfinite(v)) return false;
  return std::isfinite(f.scales.x) && std::isfinite(f.scales.y) && std::isfinite(f.scales.z) &&
         std::isfinite(f.flatness);
}

// Identity axes and the default flatness of 1, so callers that look for a flat neighbourhood take
// the result as round.
LocalFrame Neutral(double scale) {
  LocalFrame f;
  f.scales = Vec3D<double>{scale, scale, scale};
  return f;
}

}  // namespace

double FrameCubeRoot(double a) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof bits);
  const std::uint64_t high = std::uint64_t(std::uint32_t(bits >> 32) / 3u + 715094163u);
  const std::uint64_t estimate = high << 32;
  double t = 0.0;
  std::memcpy(&t, &estimate, sizeof t);
  // For a = 1 the estimate t is about 0.983 here, and the step below brings it to within 1e-5 of
  // 1.
  const double t3 = t * t * t;
  return t * (t3 + 2.0 * a) / (2.0 * t3 + a);
}

LocalFrame SheetFrame(ParticleKdTree& tree, const Vec3D<double>& p, double radius,
                      std::vector<KdNeighbour>& scratch, std::int32_t slot) {
  std::array<double, 3> d{};
  Matrix3 e{};
  if (!PrincipalSpread(tree, p, radius, scratch, slot, d, e)) return Neutral(0.55);
  if (!(d[0] > 0.0)) return Neutral(1.0);
  LocalFrame f;
  f.flatness = d[2] / d[0];
  // Spreads (4, 1, 0) become (4, 1, 1); their geometric mean is about 1.587, which gives scales of
  // about 0.397, 1.587 and 1.587, the first then raised to 0.5. Raising the small spreads also
  // keeps a flat patch from dividing by 0.
  const double l[3] = {d[0], std::max(d[1], d[0] / 4.0), std::max(d[2], d[0] / 4.0)};
  const double k = 1.0 / FrameCubeRoot(1.0 / (l[0] * l[1] * l[2]));
  for (int i = 0; i < 3; ++i) f.scales[i] = std::clamp(k / l[i], 0.5, 10.0);
  f.frame = Compose(e, f.scales);
  // Spreads too small for double precision: treat as degenerate rather than pass on infinities.
  return Finite(f) ? f : Neutral(1.0);
}

LocalFrame SurfaceFrame(ParticleKdTree& tree, const Vec3D<double>& p, double radius,
                        std::vector<KdNeighbour>& scratch, std::int32_t slot) {
  std::array<double, 3> d{};
  Matrix3 e{};
  if (!PrincipalSpread(tree, p, radius, scratch, slot, d, e)) return Neutral(1.0);
  if (!(d[0] > 0.0)) return Neutral(0.55);
  LocalFrame f;
  f.flatness = d[2] / d[0];
  double l[3];
  for (int i = 0; i < 3; ++i) l[i] = std::clamp(d[std::size_t(i)], 0.25, 8.0);
  const double k = 1.0 / FrameCubeRoot(1.0 / (l[0] * l[1] * l[2]));
  for (int i = 0; i < 3; ++i) f.scales[i] = k / l[i];
  f.frame = Compose(e, f.scales);
  return Finite(f) ? f : Neutral(0.55);
}

std::uint32_t ParticleDraw(LONG seed, std::int32_t particleId, LONG frame, LONG substep, std::uint32_t stream) {
  // splitmix64 over the packed key.
  std::uint64_t x = std::uint64_t(std::uint32_t(seed)) << 32 | std::uint32_t(particleId);
  // The casts to unsigned keep a negative number from spreading its sign bits into the other half
  // of the packed key.
  x ^= (std::uint64_t(std::uint32_t(frame)) << 32 | std::uint32_t(substep)) * 0x9E3779B97F4A7C15ull;
  x ^= std::uint64_t(stream) * 0xD1B54A32D192ED03ull;
  for (int round = 0; round < 2; ++round) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    x = z ^ (z >> 31);
  }
  return std::uint32_t(x >> 33);
}

std::int32_t TypeLiveCount(const ParticleGroup* group, LONG type) {
  const ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  std::int64_t n = 0;
  // The sum is kept in 64 bits and capped on return; a negative count adds nothing.
  for (std::int32_t c = 0; f && c < f->GetCellCount(); ++c) n += std::max(0, f->GetLiveCount(c));
  return std::int32_t(std::min<std::int64_t>(n, INT32_MAX));
}

double SceneVoxel(const iBase& node) {
  const GridSpace* domain = node.GetSceneSettings();
  return domain ? double(domain->cellSize) : 0.0;
}

double SceneHalfVoxel(const iBase& node) {
  const GridSpace* domain = node.GetSceneSettings();
  return domain ? double(domain->halfCellSize) : 0.0;
}

bool CheckRadius(const iBase& node, double radius, const char* what, std::uint32_t which, std::uint32_t& told) {
  // A NaN fails the comparison and an infinity the second test.
  if (radius > 0.0 && std::isfinite(radius)) {
    told &= ~which;
    return true;
  }
  if (!(told & which)) {
    const BaseObject* host = node.GetHostObject();
    const std::string name = host ? host->GetName().Std() : node.GetName().Std();
    const std::string line = name + ": the " + what + " must be above 0; the node does nothing until it is";
    GePrint(String(line.c_str()));
    if (TolumScene* scene = node.GetScene()) scene->NoteFailure(line);
  }
  told |= which;
  return false;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
