#include "particles/points_to_implicit_grid.h"

#include <algorithm>
#include <cmath>

#include "core/kernel_object.h"
#include "core/worker_threads.h"
#include "particles/particle_factory.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Nodes sit on the corners of the placement's cells: one more sample than cells per axis.
constexpr std::int32_t kNodeLayout = 14;
constexpr std::int32_t kDensityOfParticle = 10;

double MassOverDensity(const TolumParticle& p) {
  return p.GetScalar(1.0, ParticlePropertyId::Mass) / p.GetScalar(1.0, kDensityOfParticle);
}

}  // namespace

PointsToImplicitGrid::PointsToImplicitGrid(const ParticleFactory* factory, const KdPointFilter* filter,
                                           std::int32_t count, std::int32_t start, const VecInt3D& resolution,
                                           const Vec3D<double>& size, double cellSize, const Vec3D<double>& origin,
                                           std::int32_t leafSize, std::int32_t threadCount,
                                           std::int32_t neighbourLimit, std::int32_t propertyId)
    : start_(start), factory_(factory), filter_(filter) {
  grid_ = GridD::Create(resolution + VecInt3D{1, 1, 1}, size, float(cellSize), kNodeLayout, origin);
  if (grid_) {
    const double far = std::max({size.x, size.y, size.z});
    grid_->minValue = -far;
    grid_->maxValue = far;
    grid_->Fill(far);
  }
  workerSlots_ = std::clamp(threadCount, std::int32_t(1), std::int32_t(MAX_WORKER_THREADS));
  tree_.Build(factory, filter, count, start, leafSize, workerSlots_ + 1, neighbourLimit, propertyId);
  // With a filter (or a later start) the tree numbers only what it read; the particles behind its
  // indices are found through this list, read the way the tree read them.
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (cell && tree_.GetPointCount() > 0 && (filter || start != 0)) {
    const bool marked = filter && filter->particles;
    const ParticleCell* marks = marked ? filter->particles->GetCell(0) : nullptr;
    particleIndex_.reserve(std::size_t(tree_.GetPointCount()));
    for (std::int64_t i = start; i < std::int64_t(start) + count && std::int32_t(particleIndex_.size()) < tree_.GetPointCount();
         ++i) {
      if (marked) {
        const TolumParticle* m = marks && std::size_t(i) < marks->size() ? (*marks)[std::size_t(i)] : nullptr;
        if (!m || !(m->flags & ParticleFlag::Surface)) continue;
      }
      particleIndex_.push_back(std::int32_t(i));
    }
  }
}

PointsToImplicitGrid::PointsToImplicitGrid(const PointsToImplicitGrid& other)
    : radiusFactor(other.radiusFactor),
      radiusScale(other.radiusScale),
      minimumNeighbours(other.minimumNeighbours),
      massWeighting(other.massWeighting),
      refine(other.refine),
      lowThreshold(other.lowThreshold),
      highThreshold(other.highThreshold),
      weightedSampling(other.weightedSampling),
      kernel(other.kernel),
      mode(other.mode),
      grid_(other.grid_ ? GridD::Clone(*other.grid_) : nullptr),
      tree_(other.tree_),
      workerSlots_(other.workerSlots_),
      particleIndex_(other.particleIndex_),
      start_(other.start_),
      factory_(other.factory_),
      filter_(other.filter_) {
  if (grid_) {
    grid_->minValue = other.grid_->minValue;
    grid_->maxValue = other.grid_->maxValue;
  }
}

PointsToImplicitGrid::~PointsToImplicitGrid() { gDelete(grid_); }

double PointsToImplicitGrid::ParticleRadius() const {
  const float cell = factory_ ? factory_->GetGrid().cellSize : 0.0f;
  return double(cell) * radiusScale;
}

const TolumParticle* PointsToImplicitGrid::ParticleOfTreeIndex(std::int32_t k) const {
  if (!factory_ || k < 0 || k >= tree_.GetPointCount()) return nullptr;
  const std::int32_t i = particleIndex_.empty() ? k : particleIndex_[std::size_t(k)];
  return factory_->GetParticle(i);
}

Vec3D<double> PointsToImplicitGrid::TreePosition(std::int32_t k) const {
  return k >= 0 && k < tree_.GetPointCount() ? tree_.GetPosition(k) : Vec3D<double>();
}

void PointsToImplicitGrid::ApplyMinimum(std::vector<KdNeighbour>& neighbours) const {
  if (std::int64_t(neighbours.size()) < minimumNeighbours && !neighbours.empty()) neighbours.resize(1);
}

double PointsToImplicitGrid::Weight(const KdNeighbour& n, double h) const {
  const double h2 = h * h;
  double w;
  if (kernel) {
    w = kernel->EvaluateSquared(n.distance2, h, h2, h2 * h);
  } else {
    const double s = h2 > 0.0 ? n.distance2 / h2 : 1.0;
    const double t = 1.0 - s * s;
    w = s < 1.0 ? t * t * t : 0.0;
  }
  if (massWeighting && w != 0.0)
    if (const TolumParticle* p = ParticleOfTreeIndex(n.index)) w *= MassOverDensity(*p);
  return w;
}

double PointsToImplicitGrid::FillSurface(const Vec3D<double>& p, std::int32_t slot,
                                         std::vector<KdNeighbour>& neighbours) {
  const double rp = ParticleRadius();
  const double h = rp * radiusFactor;
  auto nearest = [&] { return Length(p - TreePosition(neighbours.front().index)) - rp; };
  if (neighbours.size() == 1) return nearest();
  double W = 0.0;
  Vec3D<double> c;
  double r = 0.0;
  for (const KdNeighbour& n : neighbours) {
    const double w = Weight(n, h);
    if (w == 0.0) continue;
    W += w;
    c += w * TreePosition(n.index);
    r += w * rp;
  }
  if (W == 0.0) return nearest();
  c /= W;
  r /= W;
  const double toCentre = Length(p - c);
  if (!refine) return toCentre - r;
  neighbours.clear();
  tree_.CollectNeighbours(c, h, neighbours, slot);
  if (neighbours.empty()) return toCentre - r;
  ApplyMinimum(neighbours);
  double W2 = 0.0;
  for (const KdNeighbour& n : neighbours) W2 += Weight(n, h);
  const double tH = highThreshold, tL = lowThreshold;
  if (W2 >= tH) W2 = tH;
  const double d = (W2 - tH) * (W2 - tH);
  const double band = (tH - tL) * (tH - tL);
  // A band of zero width has no correction to scale: the surface stays where the centre puts it.
  double f = 1.0;
  if (d != 0.0 && band != 0.0) {
    const double g = 1.0 - d / band;
    f = g * g;
  }
  return toCentre - f * r;
}

double PointsToImplicitGrid::FillEstimate(const Vec3D<double>& p, std::vector<KdNeighbour>& neighbours) {
  if (!factory_) return 0.0;
  const double rp = ParticleRadius();
  const double h = rp * radiusFactor;
  // The fields read particles at the factory's first cell: tree indices become particle indices.
  for (KdNeighbour& n : neighbours) {
    if (n.index < 0 || n.index >= tree_.GetPointCount()) n.index = -1;
    else if (!particleIndex_.empty()) n.index = particleIndex_[std::size_t(n.index)];
  }
  if (mode == kAnisotropicSurface) {
    const float hf = float(h);
    return ParticleDistanceField(*factory_, neighbours, p, hf, h * h, h * h * h, rp, kernel);
  }
  return ParticleSphField(*factory_, neighbours, p, h, h * h, h * h * h, rp, kernel) *
         double(factory_->GetGrid().cellSize);
}

bool PointsToImplicitGrid::NodeValue(const Vec3D<double>& p, std::int32_t slot,
                                     std::vector<KdNeighbour>& neighbours, double& value) {
  neighbours.clear();
  tree_.CollectNeighbours(p, SmoothingRadius(), neighbours, slot);
  if (neighbours.empty()) return false;
  ApplyMinimum(neighbours);
  value = mode == kSurfaceDistance ? FillSurface(p, slot, neighbours) : FillEstimate(p, neighbours);
  return true;
}

bool PointsToImplicitGrid::FillRange(const ImplicitGridWork& work) {
  if (grid_ && grid_->HasCells() && tree_.GetPointCount() > 0 &&
      (mode == kSurfaceDistance || mode == kAnisotropicDensity || mode == kAnisotropicSurface)) {
    const VecInt3D n = grid_->Resolution();
    VecInt3D b, e;
    for (int a = 0; a < 3; ++a) {
      b[a] = std::clamp(work.begin[a], 0, n[a]);
      e[a] = std::clamp(work.end[a], b[a], n[a]);
    }
    // Particles live in simulation units: nodes are placed in the grid's scaled frame.
    const GridSpace& s = grid_->placement;
    std::vector<KdNeighbour> neighbours;
    neighbours.reserve(64);
    for (std::int32_t k = b.z; k < e.z; ++k)
      for (std::int32_t j = b.y; j < e.y; ++j)
        for (std::int32_t i = b.x; i < e.x; ++i) {
          const Vec3D<double> p =
              s.scaledOrigin + Vec3D<double>(i * s.cellSizeAxis.x, j * s.cellSizeAxis.y, k * s.cellSizeAxis.z);
          double value;
          if (NodeValue(p, work.threadIndex, neighbours, value)) grid_->At(i, j, k) = value;
        }
  }
  return !(work.thread && work.thread->TestBreak());
}

bool PointsToImplicitGrid::Fill(BaseThread* thread) {
  ImplicitGridWork work;
  work.thread = thread;
  work.threadIndex = workerSlots_;
  work.end = grid_ ? grid_->Resolution() : VecInt3D();
  return FillRange(work);
}

// ---------------------------------------------------------------------------------------------

Inplace_ParticleProperty_sph::Inplace_ParticleProperty_sph(const ParticleFactory* factory,
                                                           const KdPointFilter* filter, std::int32_t count,
                                                           std::int32_t start, std::int32_t leafSize,
                                                           std::int32_t threadCount, std::int32_t neighbourLimit,
                                                           std::int32_t propertyId)
    : PointsToImplicitGrid(factory, filter, count, start, VecInt3D{}, Vec3D<double>(1, 1, 1), 1.0,
                           Vec3D<double>(), leafSize, threadCount, neighbourLimit, propertyId) {}

template <class T, class Value>
T Inplace_ParticleProperty_sph::Mean(const Vec3D<double>& p, double radius, std::int32_t slot, const Value& value) {
  std::vector<KdNeighbour> neighbours;
  tree_.CollectNeighbours(p, radius, neighbours, slot);
  T sum{};
  if (neighbours.empty() || std::int64_t(neighbours.size()) < minimumNeighbours) return sum;
  if (weightedSampling) {
    double W = 0.0;
    std::vector<double> w(neighbours.size());
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      const double q = neighbours[i].distance / radius;
      const double t = 1.0 - q * q;
      w[i] = neighbours[i].distance < radius ? t * t * t : 0.0;
      W += w[i];
    }
    if (W == 0.0) return sum;
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      const TolumParticle* particle = ParticleOfTreeIndex(neighbours[i].index);
      if (w[i] != 0.0 && particle) sum += (w[i] / W) * value(*particle, neighbours[i].distance);
    }
    return sum;
  }
  for (const KdNeighbour& n : neighbours)
    if (const TolumParticle* particle = ParticleOfTreeIndex(n.index)) sum += value(*particle, n.distance);
  return sum / double(neighbours.size());
}

void Inplace_ParticleProperty_sph::SampleVector(Vec3D<double>& out, const Vec3D<double>& p,
                                                const Property<Vec3D<double>>& property, double radius,
                                                std::int32_t slot) {
  out = Mean<Vec3D<double>>(p, radius, slot, [&](const TolumParticle& particle, double) {
    Vec3D<double> v;
    return particle.GetVector(v, property.value, property.propertyId, property.GetOwner());
  });
}

double Inplace_ParticleProperty_sph::SampleScalar(const Vec3D<double>& p, const Property<double>& property,
                                                  double radius, std::int32_t slot) {
  return Mean<double>(p, radius, slot, [&](const TolumParticle& particle, double) {
    return particle.GetScalar(property.value, property.propertyId, property.GetOwner());
  });
}

double Inplace_ParticleProperty_sph::SampleDensity(const Vec3D<double>& p, double radius, std::int32_t slot) {
  return Mean<double>(p, radius, slot, [&](const TolumParticle&, double d) { return 1.0 - d / radius; });
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
