/*
 * Builds render channels over new, cloned or resampled grids, and copies and frees the map set of
 * one light. Small maker subclasses fill in the protected members of a channel base; the factories
 * allocate them without throwing, and Checked turns a channel that lacks a grid into null. The
 * copy functions work the other way round: ScaledCopy makes the grids first, then a maker takes
 * them over, and the value range and initial value follow from the source. A caller therefore gets
 * either a complete channel or null.
 */
#include "rendering/render_channels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/frame_failures.h"
#include "core/grid_resamplers.h"
#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// The cell size is widened before multiplying, so the products are formed in double: a resolution
// of 4, 5, 6 at 0.5 gives an extent of 2, 2.5, 3.
Vec3D<double> SizeOf(const VecInt3D& res, float cellSize) {
  const double h = cellSize;
  return Vec3D<double>{res.x * h, res.y * h, res.z * h};
}

// Render channels are built by classes of their own that reach the protected grids; copies are
// plain channels of the base class.
template <class Base>
class ScalarMaker : public Base {
 public:
  ScalarMaker(const VecInt3D& res, const Vec3D<double>& size, const Vec3D<double>& origin, float cellSize,
              std::int32_t kind, double minimum, double maximum, double initial)
      : Base(nullptr, nullptr) {
    this->SetValueRange(minimum, maximum);
    this->SetInitialValue(initial);
    this->kind_ = kind;
    this->grid_ = RenderGrid::Create(res, size, cellSize, kind, origin);
    // A refused grid leaves grid_ null, which Ok() reports; the constructor itself has no way to
    // fail.
    if (!this->grid_) return;
    this->grid_->minValue = minimum;
    this->grid_->maxValue = maximum;
  }
  ScalarMaker(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind, double minimum,
              double maximum, double initial)
      : ScalarMaker(res, SizeOf(res, cellSize), origin, cellSize, kind, minimum, maximum, initial) {}
  // Takes over a grid (may be null).
  explicit ScalarMaker(RenderGrid* grid) : Base(nullptr, nullptr) {
    this->grid_ = grid;
    // The layout stands in for the kind argument of the other constructors, so a copy carries the
    // kind its source grid was laid out with.
    if (grid) this->kind_ = grid->layout;
  }
  bool Ok() const { return this->grid_ != nullptr; }
};

class VectorMaker : public RenderVectorChannel {
 public:
  VectorMaker(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind)
      : RenderVectorChannel(nullptr, nullptr) {
    SetValueRange(Vec3D<double>{}, Vec3D<double>{});
    kind_ = kind;
    // The loop variable is a reference to the pointer, so the assignment lands in grids_. One
    // component may fail while the others succeed, hence the test of all three in Ok().
    for (auto*& g : grids_) g = RenderGrid::Create(res, SizeOf(res, cellSize), cellSize, kind, origin);
  }
  explicit VectorMaker(RenderGrid* const grids[3]) : RenderVectorChannel(nullptr, nullptr) {
    for (int c = 0; c < 3; ++c) grids_[c] = grids[c];
    if (grids[0]) kind_ = grids[0]->layout;
  }
  bool Ok() const { return grids_[0] && grids_[1] && grids_[2]; }
};

// The grid at scale 1 as a clone; otherwise the same box at cells `scale` times smaller, resampled.
RenderGrid* ScaledCopy(const RenderGrid* source, double scale, std::int32_t mode) {
  if (!source || !source->cells) return nullptr;
  if (scale == 1.0) return RenderGrid::Clone(*source);
  const GridSpace& s = source->placement;
  const double largest = std::max({s.resolution.x, s.resolution.y, s.resolution.z, 1});
  // Written as negated comparisons so that NaN is refused too. The last one keeps the scaled
  // resolution within 32 bits: 1000 cells at scale 3000000 would make 3e9 and are turned down.
  if (!(scale > 0.0) || !std::isfinite(scale) || !(largest * scale < 2147483647.0)) return nullptr;
  // Scale 2 turns cells of 0.5 into cells of 0.25, so the same box takes about twice as many cells
  // along each axis.
  const float cell = float(double(s.cellSize) / scale);
  // Bounds in simulation units, as the cell size is: the same box whatever the domain's scale.
  const GridPlacement at = GridPlacementFromBounds(s.scaledOrigin, s.scaledMax, cell, s.spacing / scale);
  RenderGrid* g = RenderGrid::Create(at.resolution, at.size, cell, source->layout, at.origin);
  if (!g) return nullptr;
  EGridResampler r;
  if (!r.Setup(source, g, false, mode, 0, VecInt3D{}, true) || !r.RunThreaded(GeGetCPUCount())) {
    // The new grid has no owner yet, so it is freed here whether the setup or the threaded run
    // failed.
    gDelete(g);
    return nullptr;
  }
  // The stored extremes are taken from the source, not measured again on the resampled cells.
  g->minValue = source->minValue;
  g->maxValue = source->maxValue;
  return g;
}

// Takes ownership of the channel: it comes back unchanged when complete and is deleted otherwise.
// A null argument means the nothrow allocation failed, and only that case is noted here.
template <class T>
T* Checked(T* c) {
  if (c && c->Ok()) return c;
  // Refused cells the grid layer says itself.
  if (!c) NoteMemoryRanOut("a render channel", std::int64_t(sizeof(T)));
  delete c;
  return nullptr;
}

template <class T>
T* CloneOf(const T* c) {
  return c ? dynamic_cast<T*>(c->Clone()) : nullptr;
}

}  // namespace

RenderScalarChannel* CreateRenderScalarChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind) {
  return Checked(new (std::nothrow) ScalarMaker<RenderScalarChannel>(res, origin, cellSize, kind, 0.0, 1.0, 0.0));
}

RenderScalarChannel* CreateRenderScalarChannel(const VecInt3D& res, const Vec3D<double>& size,
                                               const Vec3D<double>& origin, float cellSize, std::int32_t kind) {
  return Checked(
      new (std::nothrow) ScalarMaker<RenderScalarChannel>(res, size, origin, cellSize, kind, 0.0, 1.0, 0.0));
}

RenderScalarChannel* CopyRenderScalarChannel(ChannelBase_Scalar<double, RenderGrid>& source, double scale,
                                             std::int32_t mode) {
  // The grid comes before the channel, so a failure here leaves nothing to undo. Until the maker
  // exists this function owns the grid and must free it.
  RenderGrid* g = ScaledCopy(source.GetSourceGrid(0), scale, mode);
  if (!g) return nullptr;
  auto* c = new (std::nothrow) ScalarMaker<RenderScalarChannel>(g);
  if (!c) {
    NoteMemoryRanOut("a render channel", std::int64_t(sizeof(ScalarMaker<RenderScalarChannel>)));
    gDelete(g);
    return nullptr;
  }
  // The maker took only the grid and its kind, so the range and initial value have to be set
  // separately.
  c->SetValueRange(source.GetMinimum(), source.GetMaximum());
  c->SetInitialValue(source.GetInitialValue());
  return c;
}

RenderVectorChannel* CopyRenderVectorChannel(ChannelBase_Vector<Vec3D<double>, RenderGrid>& source, double scale,
                                             std::int32_t mode) {
  RenderGrid* grids[3] = {};
  // A component that fails does not stop the loop. The maker takes whatever was made, and Checked
  // at the end drops the channel if one of the three is null.
  for (int c = 0; c < 3; ++c) grids[c] = ScaledCopy(source.GetSourceGrid(c), scale, mode);
  auto* c = new (std::nothrow) VectorMaker(grids);
  if (!c) {
    NoteMemoryRanOut("a render channel", std::int64_t(sizeof(VectorMaker)));
    for (RenderGrid* g : grids) gDelete(g);
    return nullptr;
  }
  c->SetValueRange(source.GetMinimum(), source.GetMaximum());
  c->SetInitialValue(source.GetInitialValue());
  return Checked(c);
}

RenderVectorChannel* CreateRenderVectorChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind) {
  return Checked(new (std::nothrow) VectorMaker(res, origin, cellSize, kind));
}

RenderLevelsetChannel* CreateRenderLevelsetChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize) {
  return CreateRenderLevelsetChannel(res, SizeOf(res, cellSize), origin, cellSize);
}

RenderLevelsetChannel* CreateRenderLevelsetChannel(const VecInt3D& res, const Vec3D<double>& size,
                                                   const Vec3D<double>& origin, float cellSize) {
  // max() is the largest finite double and its negative the lowest; numeric_limits::min() would be
  // the smallest positive normal value instead. The initial value is the upper end of the range.
  constexpr double big = std::numeric_limits<double>::max();
  return Checked(new (std::nothrow) ScalarMaker<RenderLevelsetChannel>(res, size, origin, cellSize, 13, -big, big, big));
}

double GridMean(const RenderGrid& grid) {
  // Also keeps the division below from dividing by zero. Border cells count like the others: cells
  // 1, 2, 3 and 6 give 12 / 4 = 3.
  if (!grid.cells || grid.count <= 0) return 0.0;
  double sum = 0.0;
  for (std::int64_t i = 0; i < grid.count; ++i) sum += grid.cells[i];
  return sum / static_cast<double>(grid.count);
}

// A failed clone looks the same as a member the source never had, so a caller that needs a certain
// map has to test it after copying.
ScatteringMapSet::ScatteringMapSet(const ScatteringMapSet& other)
    : map(CloneOf(other.map)),
      firstCopy(CloneOf(other.firstCopy)),
      secondCopy(CloneOf(other.secondCopy)),
      vectorGrid(other.vectorGrid ? VectorCellGrid::Clone(*other.vectorGrid) : nullptr) {}

ScatteringMapSet& ScatteringMapSet::operator=(const ScatteringMapSet& other) {
  if (this == &other) return *this;
  // The clones are made before the old members are released, then swapped in. The temporary leaves
  // with what Release() left behind, so its destructor does not touch the new maps.
  ScatteringMapSet copy(other);
  Release();
  std::swap(map, copy.map);
  std::swap(firstCopy, copy.firstCopy);
  std::swap(secondCopy, copy.secondCopy);
  std::swap(vectorGrid, copy.vectorGrid);
  return *this;
}

void ScatteringMapSet::Release() {
  // Channels are engine objects (their own allocator); the grid is a plain host block.
  for (RenderScalarChannel** c : {&map, &firstCopy, &secondCopy}) {
    // Setting the pointer to null afterwards lets Release() run again, as the destructor does
    // after an explicit call, without deleting a channel twice.
    delete *c;
    *c = nullptr;
  }
  gDelete(vectorGrid);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
