/*
 * Writes emitted values into the grids of a channel, either spread over neighbouring cells or into
 * a single cell under a write mode. Scalar handlers write one grid, fire handlers clamp the value
 * first, and vector handlers write a grid per component. Each write is limited to a range of z
 * layers, and TouchedLayers reports the range an emission would reach. EmitSamples builds on this:
 * each worker walks the whole sample list but writes only its own slab, so workers share no cells
 * and each cell receives its samples in list order, whatever the number of workers.
 */
#include "core/emission_handler.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "core/channel.h"
#include "core/grid_sampling.h"
#include "core/worker_threads.h"
#include "host/threads.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Holds a fire value in [0, 1]: -0.2 becomes 0 and 1.7 becomes 1.
double ClampFireValue(double value) {
  if (!(value >= 0.0)) return 0.0;  // NaN too
  return value > 1.0 ? 1.0 : value;
}

// A cap in the settings takes the place of the grid's maximum as the limit. ApplyMode still clamps
// to the grid's range afterwards, so a cap above that maximum does not raise it.
double EmissionLimit(const GridEmissionSettings& settings, double gridMaximum) {
  return settings.capValue ? settings.capValue->scalar : gridMaximum;
}

double EmissionLimit(const GridEmissionSettings& settings, int component, double gridMaximum) {
  return settings.capValue ? settings.capValue->vector[component] : gridMaximum;
}

namespace {

// The trilinear splat of Grid::SplatLinear restricted to z layers; with every layer allowed it
// writes the same cells with the same values.
template <class T>
void SplatInLayers(Grid<T>& g, double value, double x, double y, double z, std::int32_t operation,
                   const EmissionLayers& layers) {
  if (!g.cells) return;
  std::int32_t i, j, k;
  double f[3];
  // Each call yields the lower cell on one axis and the weight of its upper neighbour; the lower
  // cell gets the rest.
  gridimpl::AxisRule0(x, g.nx, i, f[0]);
  gridimpl::AxisRule0(y, g.ny, j, f[1]);
  gridimpl::AxisRule0(z, g.nz, k, f[2]);
  // An axis of a single cell has no upper neighbour, and a step along it would leave the grid.
  const bool has[3] = {g.nx > 1, g.ny > 1, g.nz > 1};
  const std::int64_t step[3] = {1, g.nx, g.slice};
  T* base = g.cells + g.Index(i, j, k);
  // Bits 0, 1 and 2 of the corner number choose the upper cell in x, y and z. Corner 5 (binary
  // 101) is upper in x and z: its weight is f[0] * (1 - f[1]) * f[2] and its offset is 1 + slice.
  for (int corner = 0; corner < 8; ++corner) {
    const bool upperZ = (corner >> 2) & 1;
    // Only the write is filtered, never the weights, so a splat that straddles two slabs puts the
    // same values into the cells as an undivided one.
    if (!layers.Has(k + (upperZ ? 1 : 0))) continue;
    double w = 1.0;
    std::int64_t off = 0;
    bool skip = false;
    for (int a = 0; a < 3; ++a) {
      const bool upper = (corner >> a) & 1;
      if (upper && !has[a]) {
        skip = true;
        break;
      }
      w *= upper ? f[a] : 1.0 - f[a];
      off += upper ? step[a] : 0;
    }
    if (skip) continue;
    T& cell = base[off];
    const double wv = w * value;
    // Set stores the weighted share, not the full value: with value 8, f[0] = 0.25 and the other
    // fractions 0, the two cells in x get 6 and 2.
    if (operation == SPLAT_SET) cell = static_cast<T>(wv);
    else cell = static_cast<T>(static_cast<double>(cell) + wv);
  }
}

// The z layers a splat at sample coordinate z writes.
template <class T>
EmissionLayers SplatLayers(const Grid<T>& g, double z) {
  // The end is exclusive: a lower layer of 3 gives [3, 5), as the splat writes layers 3 and 4.
  std::int32_t k;
  double f;
  gridimpl::AxisRule0(z, g.nz, k, f);
  return EmissionLayers{k, g.nz > 1 ? k + 2 : k + 1};
}

// The smallest range that covers both. Empty ranges are passed over, otherwise {0, 0} joined with
// {5, 7} would grow to {0, 7}.
EmissionLayers Union(const EmissionLayers& a, const EmissionLayers& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return EmissionLayers{std::min(a.begin, b.begin), std::max(a.end, b.end)};
}

// Sample coordinates of a world position in a grid: relative to its scaled origin, in cells, less
// its layout's sample offset.
template <class G>
Vec3D<double> SampleCoordinates(const G& g, const Vec3D<double>& position) {
  const GridSpace& p = g.placement;
  return Mul(position - p.scaledOrigin, p.invCellSize) - GetCellSampleOffset(g);
}

// The linear index of a cell, or -1 outside the grid.
template <class G>
std::int64_t CellAt(const G& g, const VecInt3D& c) {
  // Tested on each axis, because x = nx would otherwise give the valid linear index of the first
  // cell in the next row.
  if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= g.nx || c.y >= g.ny || c.z >= g.nz) return -1;
  return g.Index(c.x, c.y, c.z);
}

// The index a non-interpolated emission writes: the list entry (when the list is not empty), else
// the position's cell; -1 when that lies outside the grid.
template <class G>
std::int64_t TargetCell(const G& g, const Vec3D<double>& position, const EmissionCellList& cells, std::size_t entry,
                        bool staggered) {
  // A list replaces the position entirely. A missing or out-of-range entry drops the emission and
  // does not fall back to the position.
  if (!cells.empty()) {
    if (entry >= cells.size()) return -1;
    const std::int64_t index = cells[entry];
    return index >= 0 && index < g.count ? index : -1;
  }
  // A position outside the placement writes nothing, also where the cell-index rule would round
  // it onto the first layer.
  const GridSpace& p = g.placement;
  // Measured in cells from the placement's origin. The tolerance of 1e-6 below accepts a position
  // that rounding put just under the lower face, and the negated comparison also rejects NaN.
  const Vec3D<double> cell = Mul(position - p.scaledOrigin, p.invCellSize);
  for (int a = 0; a < 3; ++a)
    if (!(cell[a] >= -1e-6) || CellIndex(cell[a]) >= p.resolution[a]) return -1;
  // The scalar rule takes the cell that holds the position; the vector rule the sample at or below.
  return CellAt(g, staggered ? CellIndex(cell - GetCellSampleOffset(g)) : CellIndex(cell));
}

template <class T>
void ApplyMode(T& cell, double value, std::int32_t mode, double limit, double minimum, double maximum) {
  double v = static_cast<double>(cell);
  switch (mode) {
    case kEmissionModeAdd: v += value; break;
    case kEmissionModeReplace: v = value; break;
    case kEmissionModeAddUpToLimit: v = std::min(v + value, limit); break;
    default: return;  // unknown modes leave the cell alone
  }
  if (v < minimum) v = minimum;
  if (v > maximum) v = maximum;
  cell = static_cast<T>(v);
}

// One component grid: splat or single cell by the settings. `entry` picks the cell list entry.
template <class G>
void EmitIntoGrid(G& g, double value, const Vec3D<double>& position, const GridEmissionSettings& settings,
                  const EmissionCellList& cells, std::size_t entry, bool staggered, double limit,
                  const EmissionLayers& layers) {
  using Cell = std::remove_pointer_t<decltype(g.cells)>;
  // When splatting, every mode other than replace adds; the limit and the grid's value range
  // belong to the single-cell path below.
  if (settings.interpolate) {
    const Vec3D<double> c = SampleCoordinates(g, position);
    SplatInLayers(g, value, c.x, c.y, c.z,
                  settings.writeMode == kEmissionModeReplace ? SPLAT_SET : SPLAT_ADD, layers);
    return;
  }
  const std::int64_t index = TargetCell(g, position, cells, entry, staggered);
  // Dividing by the slice size recovers the z layer: with 100 cells per slice, index 250 lies in
  // layer 2.
  if (index < 0 || !layers.Has(static_cast<std::int32_t>(index / g.slice))) return;
  // Float cells compare with a float limit.
  const double cap = static_cast<double>(static_cast<Cell>(limit));
  ApplyMode(g.cells[index], value, settings.writeMode, cap, static_cast<double>(g.minValue),
            static_cast<double>(g.maxValue));
}

// Must follow the same branches as EmitIntoGrid and use the same cell rule, or the reported range
// would not match the layers written.
template <class G>
EmissionLayers LayersOfGrid(const G& g, const Vec3D<double>& position, const GridEmissionSettings& settings,
                            const EmissionCellList& cells, std::size_t entry, bool staggered) {
  if (settings.interpolate) return SplatLayers(g, SampleCoordinates(g, position).z);
  const std::int64_t index = TargetCell(g, position, cells, entry, staggered);
  if (index < 0) return EmissionLayers{0, 0};
  const auto k = static_cast<std::int32_t>(index / g.slice);
  return EmissionLayers{k, k + 1};
}

// What every grid handler asks first: a channel whose source grid has cells and whose grid exists.
template <class T, class G>
G* WritableGrid(Channel_Dynamic<T, G>* channel) {
  // The source grid is only tested; the grid returned is the one to write. It may be null or have
  // no cells, which callers check themselves.
  if (!channel) return nullptr;
  const G* source = channel->GetSourceGrid(0);
  if (!source || !source->HasCells()) return nullptr;
  return channel->GetGrid(0);
}

}  // namespace

// Uses entry 0 of the cell list and the rule that picks the cell holding the position.
template <class T, class G>
void ScalarEmissionHandler<T, G>::EmitToCellInLayers(const T& value, const Vec3D<double>& position,
                                                     const GridEmissionSettings& settings,
                                                     const EmissionCellList& cells, const EmissionLayers& layers) {
  G* g = WritableGrid(this->channel_);
  if (!g || !g->HasCells()) return;
  const double limit = EmissionLimit(settings, static_cast<double>(g->maxValue));
  EmitIntoGrid(*g, static_cast<double>(value), position, settings, cells, 0, false, limit, layers);
}

template <class T, class G>
EmissionLayers ScalarEmissionHandler<T, G>::TouchedLayers(const Vec3D<double>& position,
                                                          const GridEmissionSettings& settings,
                                                          const EmissionCellList& cells) const {
  const G* g = WritableGrid(this->channel_);
  if (!g || !g->HasCells()) return EmissionLayers{0, 0};
  return LayersOfGrid(*g, position, settings, cells, 0, false);
}

// Clamps the incoming value, not the resulting cell: 1.7 emitted in add mode adds 1.
template <class T, class G>
void FireEmissionHandler<T, G>::EmitToCellInLayers(const T& value, const Vec3D<double>& position,
                                                   const GridEmissionSettings& settings, const EmissionCellList& cells,
                                                   const EmissionLayers& layers) {
  ScalarEmissionHandler<T, G>::EmitToCellInLayers(static_cast<T>(ClampFireValue(static_cast<double>(value))),
                                                  position, settings, cells, layers);
}

template <class T, class G>
void VectorEmissionHandler<T, G>::EmitToCellInLayers(const T& value, const Vec3D<double>& position,
                                                     const GridEmissionSettings& settings,
                                                     const EmissionCellList& cells, const EmissionLayers& layers) {
  if (!WritableGrid(this->channel_)) return;
  for (int c = 0; c < 3; ++c) {
    G* g = this->channel_->GetGrid(c);
    // A missing grid ends the loop, while a grid without cells only skips its own component.
    if (!g) break;
    if (!g->HasCells()) continue;
    const double limit = EmissionLimit(settings, c, static_cast<double>(g->maxValue));
    // The component number also selects the list entry, so a list with two entries leaves the
    // third component unwritten.
    EmitIntoGrid(*g, value[c], position, settings, cells, static_cast<std::size_t>(c), true, limit, layers);
  }
}

template <class T, class G>
EmissionLayers VectorEmissionHandler<T, G>::TouchedLayers(const Vec3D<double>& position,
                                                          const GridEmissionSettings& settings,
                                                          const EmissionCellList& cells) const {
  // Starts empty, so the first grid that would be written sets the range by itself.
  EmissionLayers all{0, 0};
  if (!WritableGrid(this->channel_)) return all;
  for (int c = 0; c < 3; ++c) {
    const G* g = this->channel_->GetGrid(c);
    if (!g) break;
    if (!g->HasCells()) continue;
    all = Union(all, LayersOfGrid(*g, position, settings, cells, static_cast<std::size_t>(c), true));
  }
  return all;
}

namespace {

// A worker that emits every sample into its own z slab of the destination.
template <class T, class G>
class SlabEmitter : public C4DThread {
 public:
  // Waits for Main to finish while the members it reads still exist; the base destructor would run
  // too late for that.
  ~SlabEmitter() override { End(TRUE); }
  void Main() override {
    // Every worker visits all samples, which keeps additions to a cell in list order and makes the
    // floating-point sum independent of the worker count.
    for (const EmissionSample<T>& s : *samples)
      handler->EmitToCellInLayers(s.value, s.position, *settings, kNoCells, slab);
  }
  const CHAR* GetThreadName() override { return "Emission Slab"; }

  // With no cell list, each sample's position decides its cell.
  static inline const EmissionCellList kNoCells{};
  ChannelEmissionHandler<T, G>* handler = nullptr;
  const std::vector<EmissionSample<T>>* samples = nullptr;
  const GridEmissionSettings* settings = nullptr;
  EmissionLayers slab;
};

// Returns false for a null handler or one of another value or grid type, and when the pool cannot
// be set up or started.
template <class T, class G>
bool EmitSamplesAs(iEmissionHandler<T>* base, const std::vector<EmissionSample<T>>& samples,
                   const GridEmissionSettings& settings, LONG workers) {
  auto* handler = dynamic_cast<ChannelEmissionHandler<T, G>*>(base);
  if (!handler) return false;
  Channel_Dynamic<T, G>* channel = handler->GetChannel();
  std::int32_t layers = 0;
  // Takes the largest layer count, since component grids may differ in depth. A null channel
  // leaves it at 0.
  for (int c = 0; channel && c < 3; ++c)
    if (const G* g = channel->GetGrid(c)) layers = std::max(layers, g->nz);
  if (layers == 0 || samples.empty()) return true;  // nothing could change
  // At most one worker per layer and no more than the pointer array holds; a request of 0 still
  // gives one.
  const LONG count = std::clamp<LONG>(std::min<LONG>(workers, layers), 1, MAX_WORKER_THREADS);
  std::vector<std::unique_ptr<SlabEmitter<T, G>>> threads;
  C4DThread* pointers[MAX_WORKER_THREADS] = {};
  for (LONG w = 0; w < count; ++w) {
    auto t = std::make_unique<SlabEmitter<T, G>>();
    t->handler = handler;
    t->samples = &samples;
    t->settings = &settings;
    // Slabs cover [0, layers); the outer ones are open so that nothing a sample writes is lost.
    t->slab.begin = w == 0 ? INT32_MIN : static_cast<std::int32_t>(std::int64_t(layers) * w / count);
    // With 10 layers and 3 workers the inner bounds are 10 * 1 / 3 = 3 and 10 * 2 / 3 = 6, so the
    // slabs meet without gap or overlap. The product is formed in 64 bits to avoid overflow.
    t->slab.end = w == count - 1 ? INT32_MAX : static_cast<std::int32_t>(std::int64_t(layers) * (w + 1) / count);
    pointers[w] = t.get();
    threads.push_back(std::move(t));
  }
  // A single slab is open at both ends, so it runs on the calling thread without a pool.
  if (count == 1) {
    threads[0]->Main();
    return true;
  }
  // Declared after the emitters and therefore destroyed before them; the pool works on plain
  // pointers that the vector owns.
  MPThreadPool pool;
  if (pool.Init(nullptr, count, pointers) != 1 || !pool.Start()) return false;
  pool.Wait();
  return true;
}

}  // namespace

bool EmitSamples(iEmissionHandler<double>* handler, const std::vector<EmissionSample<double>>& samples,
                 const GridEmissionSettings& settings, LONG workers) {
  return EmitSamplesAs<double, EGrid<double, double>>(handler, samples, settings, workers);
}

bool EmitSamples(iEmissionHandler<float>* handler, const std::vector<EmissionSample<float>>& samples,
                 const GridEmissionSettings& settings, LONG workers) {
  return EmitSamplesAs<float, EGrid<float, double>>(handler, samples, settings, workers);
}

// Vector samples go into grids of double, one per component, hence the scalar grid type here.
bool EmitSamples(iEmissionHandler<Vec3D<double>>* handler, const std::vector<EmissionSample<Vec3D<double>>>& samples,
                 const GridEmissionSettings& settings, LONG workers) {
  return EmitSamplesAs<Vec3D<double>, EGrid<double, double>>(handler, samples, settings, workers);
}

// The member definitions are in this source file, so a new pairing of value and grid type used
// elsewhere needs its own line here to link.
template class ChannelEmissionHandler<double, EGrid<double, double>>;
template class ChannelEmissionHandler<float, EGrid<float, double>>;
template class ChannelEmissionHandler<Vec3D<double>, EGrid<double, double>>;
template class ScalarEmissionHandler<double, EGrid<double, double>>;
template class ScalarEmissionHandler<float, EGrid<float, double>>;
template class FireEmissionHandler<double, EGrid<double, double>>;
template class VectorEmissionHandler<Vec3D<double>, EGrid<double, double>>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
