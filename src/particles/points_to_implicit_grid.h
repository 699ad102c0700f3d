// @brief Particles to an implicit function on the nodes of a regular grid (`PointsToImplicitGrid`):
// every node looks up the particles within the smoothing radius h and stores a signed distance to
// the smoothed particle surface (mode 0, negative inside), an anisotropic density estimate (mode 1)
// or an anisotropic surface distance (mode 2). `Inplace_ParticleProperty_sph` uses the same
// neighbour search for interpolating particle properties at arbitrary points.
//
//   PointsToImplicitGrid field(&factory, nullptr, n, 0, VecInt3D{32, 32, 32}, size, cell, origin,
//                              16, workers, 72, ParticlePropertyId::Position);
//   field.radiusFactor = 3.0;
//   ImplicitGridWork work;                     // one per worker, disjoint node boxes
//   work.threadIndex = w;  work.begin = ...;  work.end = ...;
//   field.FillRange(work);
//
// Nodes are the grid's samples: resolution + 1 per axis, node (i, j, k) at (i, j, k) cells from the
// placement's scaled origin, in the simulation units of the particles. A node no particle reaches
// keeps the largest extent of the grid's size (far outside).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/grid.h"
#include "core/grid_budget.h"
#include "host/threads.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleFactory;
class TolumParticle;
template <class T>
class Kernel;
template <class T>
class Property;

// The node box [begin, end) one worker fills; its thread index is its kd-tree slot.
struct ImplicitGridWork {
  BaseThread* thread = nullptr;  // asked for a break after the box; may be null
  std::int32_t threadIndex = 0;
  VecInt3D begin;
  VecInt3D end;
};

// The anisotropic per-node fields. Each neighbour j (an index into the factory's first cell; empty
// slots and indices outside it are skipped) is seen through its frame: q = A_j (x - c_j), with c_j
// its vector property 29 (its position when absent) and A_j the matrix whose columns are its axes
// (vector properties 30 to 32, unit axes when absent).
//
// Distance field: weights from the kernel at |q|^2, else (1 - (|q| / h)^2)^3 inside h; Q = the
// weighted mean of q; answers min(|Q|, R) - R, from 0 far away to -R at the centre. When no
// neighbour weighs anything the node is far: 0.
double ParticleDistanceField(const ParticleFactory& factory, const std::vector<KdNeighbour>& neighbours,
                             const Vec3D<double>& x, float h, double h2, double h3, double radius,
                             const Kernel<double>* kernel);
// SPH field: starts at `initial` and subtracts w_j x mass_j / property 10 of j (each 1.0 when
// absent) for every neighbour of non-zero weight: the kernel at |q|^2, else (1 - |q|^2)^3 for
// |q| < 1 (q not divided by h).
double ParticleSphField(const ParticleFactory& factory, const std::vector<KdNeighbour>& neighbours,
                        const Vec3D<double>& x, double h, double h2, double h3, double initial,
                        const Kernel<double>* kernel);

class PointsToImplicitGrid {
 public:
  using GridD = EGrid<double, double>;

  enum Mode : std::int32_t { kSurfaceDistance = 0, kAnisotropicDensity = 1, kAnisotropicSurface = 2 };

  // Places `resolution` cells of `size` at `origin` (resolution + 1 nodes per axis) and builds the
  // tree over the factory's first cell [start, start + count) by `propertyId` (40: positions), the
  // filter's marked particles only when one is given. The tree holds a slot per worker and one
  // more, which `Fill` queries with. Without cells for the grid (too large) `HasGrid` is false.
  // Callers that size the grid from outside data hold it to the budget first (NodeRequest). A
  // break asked of `stop` ends the grid's first fill early (the grid is then not meant for use).
  PointsToImplicitGrid(const ParticleFactory* factory, const KdPointFilter* filter, std::int32_t count,
                       std::int32_t start, const VecInt3D& resolution, const Vec3D<double>& size, double cellSize,
                       const Vec3D<double>& origin, std::int32_t leafSize, std::int32_t threadCount,
                       std::int32_t neighbourLimit, std::int32_t propertyId, BaseThread* stop = nullptr);
  // Grid, tree and settings; the copy's tree and grid are its own.
  PointsToImplicitGrid(const PointsToImplicitGrid& other);
  PointsToImplicitGrid& operator=(const PointsToImplicitGrid&) = delete;
  virtual ~PointsToImplicitGrid();

  // What the grid of `resolution` cells asks: its nodes (resolution + 1 per axis) with their
  // double and the byte of the fill's reach mask.
  static GridRequest NodeRequest(const VecInt3D& resolution);

  // Every node, on the calling thread; false when the thread asks for a break afterwards.
  virtual bool Fill(BaseThread* thread);
  // The work record's node box (cut to the grid), with its thread index as tree slot; false when
  // its thread asks for a break afterwards.
  virtual bool FillRange(const ImplicitGridWork& work);

  bool HasGrid() const { return grid_ && grid_->HasCells(); }
  GridD* GetGrid() { return grid_; }
  const GridD* GetGrid() const { return grid_; }
  // Hands the grid over to the caller (host allocator, gDelete); the field keeps none.
  GridD* ReleaseGrid() {
    GridD* g = grid_;
    grid_ = nullptr;
    return g;
  }
  const ParticleKdTree& GetTree() const { return tree_; }
  ParticleKdTree& GetTree() { return tree_; }
  const ParticleFactory* GetFactory() const { return factory_; }
  // The particle radius rp and the smoothing radius h of the current settings.
  double ParticleRadius() const;
  double SmoothingRadius() const { return ParticleRadius() * radiusFactor; }
  // The particle behind a tree index: the factory's first cell at the index the tree read it from.
  const TolumParticle* ParticleOfTreeIndex(std::int32_t k) const;

  double radiusFactor = 1.0;
  double radiusScale = 1.0;
  std::int32_t minimumNeighbours = 1;
  bool massWeighting = false;
  bool refine = false;
  double lowThreshold = 0.0;
  double highThreshold = 1.05;
  std::int32_t weightedSampling = 1;
  const Kernel<double>* kernel = nullptr;
  std::int32_t mode = kSurfaceDistance;

 protected:
  // What a fill reads besides the tree, made once for the settings of the first fill that needs it.
  struct FillCache {
    // Node (i, j, k) may have a particle within h only where this is set (z, then y, then x).
    std::vector<std::uint8_t> reach;
    std::int32_t reachCells = -1;  // the dilation, in cells, the mask was made for
    // Mass / property 10 of each tree index's particle, 1.0 without a particle.
    std::vector<double> massFactor;
    bool massRead = false;
    // No factor is negative or not a number: the built-in weights only grow a sum.
    bool massNonNegative = true;
    double massMinimum = 1.0;
  };

  // One node's neighbours in `neighbours` (tree indices): the value it stores, or false to keep it.
  bool NodeValue(const Vec3D<double>& p, std::int32_t slot, std::vector<KdNeighbour>& neighbours, double& value);
  // Mode 0 over the slot's results of the query at p (`count` of them, nearest first).
  double FillSurface(const Vec3D<double>& p, std::int32_t slot, const ParticleKdTree::Result* found,
                     std::int32_t count);
  // True when the refinement around c surely sums to the high threshold or more (built-in weights
  // of non-negative factors only), judged from the first query's `count` results without a query.
  bool ReachesHighThreshold(const Vec3D<double>& c, std::int32_t slot, const ParticleKdTree::Result* found,
                            std::int32_t count, double h) const;
  double FillEstimate(const Vec3D<double>& p, std::vector<KdNeighbour>& neighbours);
  // The built-in weight or the kernel's, times mass / property 10 with mass weighting.
  double Weight(const KdNeighbour& n, double h) const;
  double Weight(std::int32_t index, double distance2, double h) const;
  // The neighbours kept of `count` found: only the nearest when there are fewer than the minimum.
  std::int32_t KeptNeighbours(std::int32_t count) const;
  void ApplyMinimum(std::vector<KdNeighbour>& neighbours) const;
  Vec3D<double> TreePosition(std::int32_t k) const;
  // Brings the fill cache up to the current settings. Concurrent fills share the reading of the
  // mass factors in runs and wait until every run is read.
  // A break asked of `stop` leaves the cache to be made again.
  void PrepareFillCache(BaseThread* stop = nullptr);
  void BuildReachMask(std::int32_t cells, BaseThread* stop);
  // Reads the runs of mass factors not yet taken by another fill.
  void ReadMassRuns();

  GridD* grid_ = nullptr;
  ParticleKdTree tree_;
  std::int32_t workerSlots_ = 1;  // the slot `Fill` queries with
  // The first-cell index of each tree index, when the tree did not read [0, count) in order.
  std::vector<std::int32_t> particleIndex_;
  std::int32_t start_ = 0;
  const ParticleFactory* factory_ = nullptr;
  const KdPointFilter* filter_ = nullptr;
  FillCache cache_;
  std::unique_ptr<std::mutex> cacheLock_ = std::make_unique<std::mutex>();
  // The mass factor read in progress: runs of kMassRun tree indices, each with its smallest factor
  // and whether all are non-negative, gathered once every run is read.
  struct MassRead {
    bool active = false;
    std::int32_t runs = 0;
    std::vector<double> minimum;
    std::vector<std::uint8_t> nonNegative;
    std::atomic<std::int32_t> next{0};
    std::atomic<std::int32_t> done{0};
  };
  std::unique_ptr<MassRead> massRead_ = std::make_unique<MassRead>();
};

// Interpolates particle properties at arbitrary positions from the particles within a radius.
class Inplace_ParticleProperty_sph : public PointsToImplicitGrid {
 public:
  // A single-node grid; the tree as the base builds it.
  Inplace_ParticleProperty_sph(const ParticleFactory* factory, const KdPointFilter* filter, std::int32_t count,
                               std::int32_t start, std::int32_t leafSize, std::int32_t threadCount,
                               std::int32_t neighbourLimit, std::int32_t propertyId);

  // Zero with fewer neighbours than the minimum, or when no weight is positive (weighted).
  void SampleVector(Vec3D<double>& out, const Vec3D<double>& p, const Property<Vec3D<double>>& property,
                    double radius, std::int32_t slot);
  double SampleScalar(const Vec3D<double>& p, const Property<double>& property, double radius, std::int32_t slot);
  // Read every particle's value of the property once; later samples of that same property read
  // the copy instead of the particles (the particles must not change meanwhile).
  void CacheScalar(const Property<double>& property);
  void CacheVector(const Property<Vec3D<double>>& property);
  // The mean of 1 - d / R, in [0, 1].
  double SampleDensity(const Vec3D<double>& p, double radius, std::int32_t slot);

 private:
  // Weighted or plain mean over the neighbours: `value(tree index, d, weight, sum)` adds the
  // weight times that neighbour's value to sum (1 as weight for the plain mean); an empty particle
  // slot adds nothing but counts in the plain divisor.
  template <class T, class Value>
  T Mean(const Vec3D<double>& p, double radius, std::int32_t slot, const Value& value);

  // A property's value per tree index, read once; missing particles are marked.
  template <class T>
  struct Copy {
    const Property<T>* property = nullptr;
    std::vector<T> values;
    std::vector<std::uint8_t> present;
  };
  template <class T>
  void Read(Copy<T>& copy, const Property<T>& property);
  template <class T>
  T MeanOf(const Vec3D<double>& p, const Property<T>& property, double radius, std::int32_t slot,
           const Copy<T>& copy);

  Copy<double> scalars_;
  Copy<Vec3D<double>> vectors_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
