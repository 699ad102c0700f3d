/*
 * Works out for every entry of positions a matrix that turns a round kernel into an ellipsoid of
 * the same volume, and a scale that is the length of its longest axis relative to the sphere. Mode
 * 0 takes the shape from the spread of the neighbours; mode 1 reads each entry as a vector and
 * stretches along it. Compute sizes the results, builds the tree if needed and splits the indices
 * over pool threads, falling back to the calling thread. Each index writes only its own matrix and
 * scale, so the workers share the inputs without locks.
 */
#include "particles/anisotropy_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/worker_threads.h"
#include "particles/symmetric_eigen.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr AnisotropySettings::Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Both pointers are borrowed: the tree lives on Compute's stack, which waits for the workers
// before it returns.
struct ParticleAnisotropyThreadData : EvaluationThreadData {
  AnisotropySettings* settings = nullptr;
  const PointKdTree* tree = nullptr;  // mode 0 only
  std::int32_t first = 0, end = 0;
};

void RunRange(ParticleAnisotropyThreadData& data) {
  AnisotropySettings& a = *data.settings;
  if (data.tree) {
    PointKdTree::Query query;  // this worker's own
    for (std::int32_t i = data.first; i < data.end; ++i) a.ComputeFromNeighbours(i, *data.tree, query);
  } else {
    for (std::int32_t i = data.first; i < data.end; ++i) a.ComputeFromVelocity(i);
  }
}

class ParticleAnisotropyThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override { RunRange(data_); }
  const CHAR* GetThreadName() override { return "Particle Anisotropy"; }
  ParticleAnisotropyThreadData& GetThreadData() { return data_; }

 private:
  ParticleAnisotropyThreadData data_;
};

// Near-equal runs of the positions, the last taking the remainder.
class ParticleAnisotropyControl : public CustomControlThread<ParticleAnisotropyThread, ParticleAnisotropyThreadData> {
 public:
  Bool PrepareThreads(const ParticleAnisotropyThreadData& data, LONG count) override {
    // Never more workers than positions: 8 workers for 3 positions become 3, so no range is empty.
    workerCount_ = std::min<LONG>(count, data.end);
    if (workerCount_ < 1) return FALSE;
    SplitRange(starts_, ends_, data.end, 0, workerCount_);
    return TRUE;
  }
  void SetThreadData(ParticleAnisotropyThreadData& data) override {
    data.first = starts_[data.threadIndex];
    data.end = ends_[data.threadIndex];
  }

 private:
  std::int32_t starts_[MAX_WORKER_THREADS] = {};
  std::int32_t ends_[MAX_WORKER_THREADS] = {};
};

// A ratio below 1 would make the shorter axes the longer ones (and 0 divides by zero).
double UsableRatio(double ratio) { return ratio >= 1.0 ? ratio : 1.0; }

}  // namespace

// False means too many positions for a 32-bit index or a tree that could not be built. An unknown
// mode returns true and leaves the earlier results as they are.
bool AnisotropySettings::Compute(std::int32_t workers) {
  if (mode != 0 && mode != 1) return true;
  const std::size_t n = positions ? positions->size() : 0;
  if (n > std::size_t(std::numeric_limits<std::int32_t>::max())) return false;
  // Filled before the tree is built, so a failed build leaves spheres of the right count.
  matrices.assign(n, kIdentity);
  scales.assign(n, 1.0);
  if (n == 0) return true;
  PointKdTree tree;
  if (mode == 0 && !tree.Build(positions->data(), std::int64_t(n))) return false;
  ParticleAnisotropyThreadData data;
  data.settings = this;
  data.tree = mode == 0 ? &tree : nullptr;
  data.end = std::int32_t(n);
  auto control = std::make_unique<ParticleAnisotropyControl>();
  const LONG count = workers > 0 ? LONG(workers) : GeGetCPUCount();
  // Running the whole range again is harmless, as each index resets its own result first.
  if (!control->Start(data, ClampWorkerCount(std::max<LONG>(count, 1))) || !control->StartAndWait())
    RunRange(data);  // no pool: the caller's thread does it all
  return true;
}

void AnisotropySettings::ComputeFromNeighbours(std::int32_t i, const PointKdTree& tree, PointKdTree::Query& query) {
  Matrix3& out = matrices[std::size_t(i)];
  double& scale = scales[std::size_t(i)];
  out = kIdentity;
  scale = 1.0;
  const double r = radius * radiusScale;
  // With no span between the neighbour limits every particle counts as having too few.
  if (!(r > 0.0) || maximumNeighbours <= minimumNeighbours || maximumNeighbours < 1) return;
  const Vec3D<double> x = (*positions)[std::size_t(i)];
  const auto found = tree.FindNearestK(x, maximumNeighbours, r, query);
  const std::size_t count = found.size();
  // Blends from sphere to full stretch: with limits 5 and 25, 15 neighbours give (15 - 5) / 20 =
  // 0.5. The search returns at most the maximum, so t does not pass 1.
  const double t = std::max(double(std::int64_t(count) - minimumNeighbours) / (maximumNeighbours - minimumNeighbours), 0.0);
  if (t <= 0.0) return;  // the blend would give the sphere exactly

  double weightSum = 0.0;
  Vec3D<double> mean(0.0, 0.0, 0.0);
  for (const auto& nb : found) {
    const double q = std::sqrt(nb.distance2) / r;
    // The weight falls from 1 at the particle to 0 at the radius, so a neighbour crossing the edge
    // causes no jump.
    const double w = 1.0 - q * q * q;
    weightSum += w;
    mean += (*positions)[std::size_t(nb.index)] * w;
  }
  if (weightSum < 0.01) return;
  mean = mean / weightSum;
  Matrix3 k{};
  for (const auto& nb : found) {
    const double q = std::sqrt(nb.distance2) / r;
    const double w = 1.0 - q * q * q;
    const Vec3D<double> d = (*positions)[std::size_t(nb.index)] - mean;
    const double c[3] = {d.x, d.y, d.z};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) k[3 * a + b] += w * c[a] * c[b];
  }
  for (double& e : k) e /= weightSum;

  std::array<double, 3> s;
  Matrix3 rot;
  SlSymetricEigenDecomp(k, s, rot);
  int largest = 0;
  for (int j = 1; j < 3; ++j)
    if (s[j] > s[largest]) largest = j;
  // Brings the longest axis to the front by swapping its value and its column together. The other
  // two need no order, since both are treated alike below.
  if (largest != 0) {
    std::swap(s[0], s[largest]);
    for (int row = 0; row < 3; ++row) std::swap(rot[3 * row], rot[3 * row + largest]);
  }
  // A flat or empty spread (or a non-finite one) has no axis to stretch along.
  if (!(s[0] > 0.0) || !std::isfinite(s[0])) return;
  // With ratio 4, spreads (8, 1, 4) become (8, 2, 4). Inverted and divided by the cube root of
  // their product they are (0.5, 2, 1), and t = 0.5 turns them into about (0.71, 1.41, 1), with a
  // scale of 1.41. The product stays 1, which keeps the volume.
  const double floor = s[0] / UsableRatio(maximumRatio);
  s[1] = std::max(s[1], floor);
  s[2] = std::max(s[2], floor);
  for (double& v : s) v = 1.0 / v;
  double norm = std::cbrt(s[0] * s[1] * s[2]);
  for (double& v : s) v /= norm;
  for (double& v : s) v = std::pow(v, t);
  norm = std::cbrt(s[0] * s[1] * s[2]);
  for (double& v : s) v /= norm;

  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      out[3 * a + b] = rot[3 * a] * s[0] * rot[3 * b] + rot[3 * a + 1] * s[1] * rot[3 * b + 1] +
                       rot[3 * a + 2] * s[2] * rot[3 * b + 2];
  scale = 1.0 / s[0];
}

void AnisotropySettings::ComputeFromVelocity(std::int32_t i) {
  Matrix3& out = matrices[std::size_t(i)];
  double& scale = scales[std::size_t(i)];
  out = kIdentity;
  scale = 1.0;
  const Vec3D<double> u = (*positions)[std::size_t(i)];
  const double length = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
  if (!(length > 0.01) || !std::isfinite(length)) return;
  const Vec3D<double> dir = u / length;
  // A negative velocity scale would shrink the stretch below 1, down to a division by zero.
  const double stretch = std::clamp(length * velocityScale, 0.0, std::cbrt(UsableRatio(maximumRatio)) - 1.0);
  const double a = 1.0 + (std::isnan(stretch) ? 0.0 : stretch);
  // The axis least along dir gives a well-conditioned perpendicular.
  const double ax = std::fabs(dir.x), ay = std::fabs(dir.y), az = std::fabs(dir.z);
  const Vec3D<double> axis = ax <= ay && ax <= az ? Vec3D<double>(1, 0, 0)
                             : ay <= az           ? Vec3D<double>(0, 1, 0)
                                                  : Vec3D<double>(0, 0, 1);
  Vec3D<double> p1 = Cross(dir, axis);
  p1 = p1 / std::sqrt(p1.x * p1.x + p1.y * p1.y + p1.z * p1.z);
  const Vec3D<double> p2 = Cross(dir, p1);
  const double a2 = a * a;
  // The rows measure an offset along dir, p1 and p2. The factors 1 / a^2, a and a multiply to 1,
  // so the volume is kept here too.
  out = {dir.x / a2, dir.y / a2, dir.z / a2, p1.x * a, p1.y * a, p1.z * a, p2.x * a, p2.y * a, p2.z * a};
  scale = a2;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
