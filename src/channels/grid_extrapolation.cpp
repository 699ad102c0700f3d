/*
 * Fills unknown grid values with the average of their known face neighbours, growing the known
 * region by one layer of cells per pass. Two flag grids per value grid steer this: Mark or
 * MarkLiquid sets the known flags at index 0, Reset copies them into the previous flags, and
 * Extend reads the previous flags while writing the known ones. NextIteration drives that sequence
 * and cuts the z range into chunks, which Execute takes on the workers. Prepare has to run at
 * index 0 first, because it allocates the flags that the other steps need.
 */
#include "channels/grid_extrapolation.h"

#include <algorithm>
#include <cstring>

#include "core/worker_threads.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The unit step along the active grid's own axis; none for the scalar grid.
VecInt3D AxisStep(std::int32_t grid) {
  VecInt3D o;
  // The scalar grid is index 3, which would lie past the three components of the vector.
  if (grid >= 0 && grid < 3) o[grid] = 1;
  return o;
}

bool SameShape(const Grid<unsigned char>* a, const Grid<unsigned char>* b) {
  return a && b && a->cells && b->cells && a->Resolution() == b->Resolution();
}

}  // namespace

GridExtrapolation::GridExtrapolation() { SetIterationCount(2); }

GridExtrapolation::GridExtrapolation(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetIterationCount(2);
}

GridExtrapolation::GridExtrapolation(const GridExtrapolation& other) : iObject(other) { CopyFrom(other); }

GridExtrapolation& GridExtrapolation::operator=(const GridExtrapolation& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  // CopyFrom overwrites the flag pointers without freeing them, so the old grids must go first.
  // The self-assignment test above matters for the same reason: this call would otherwise delete
  // the source's flags.
  DeleteFlags();
  CopyFrom(other);
  return *this;
}

GridExtrapolation::~GridExtrapolation() { DeleteFlags(); }

// Links are copied as plain pointers, while flag grids are duplicated because each node deletes
// its own. The chunks are not copied; NextIteration or Prepare cuts them anew.
void GridExtrapolation::CopyFrom(const GridExtrapolation& other) {
  objects_ = other.objects_;
  scalar_ = other.scalar_;
  vector_ = other.vector_;
  solver_ = other.solver_;
  activeGrid_ = other.activeGrid_;
  layers_ = other.layers_;
  liquidMode_ = other.liquidMode_;
  passCounter_ = other.passCounter_;
  for (int g = 0; g < kGridSlots; ++g) {
    known_[g] = other.known_[g] ? gNew(FlagGrid, *other.known_[g]) : nullptr;
    previous_[g] = other.previous_[g] ? gNew(FlagGrid, *other.previous_[g]) : nullptr;
  }
}

void GridExtrapolation::DeleteFlags() {
  for (int g = 0; g < kGridSlots; ++g) {
    gDelete(known_[g]);
    gDelete(previous_[g]);
  }
}

// With layers_ = 3 the calls yield index 0, then index 1 with passCounter_ at 1, 2 and 3. The next
// call raises the counter to 4, falls through to index 2, sets the index back to -1 and returns
// false. With no layers, index 0 is followed directly by the end.
bool GridExtrapolation::NextIteration() {
  if (iterationIndex_ == 1) {
    ++passCounter_;
    Reset();
    if (static_cast<std::uint32_t>(passCounter_) <= static_cast<std::uint32_t>(layers_)) {
      SetChunks();
      return true;
    }
  }
  ++iterationIndex_;
  if (iterationIndex_ == 1) {
    if (layers_ == 0) {
      iterationIndex_ = 2;
    } else {
      Reset();
      passCounter_ = 1;
    }
  }
  if (iterationIndex_ < 2) {
    SetChunks();
    return true;
  }
  iterationIndex_ = -1;
  return false;
}

void GridExtrapolation::SetChunks() {
  const FlagGrid* known = activeGrid_ >= 0 && activeGrid_ < kGridSlots ? known_[activeGrid_] : nullptr;
  // The first and last z layers are left out, so 13 layers give the range [1, 12). Without flags
  // the range [1, 1) is empty and workers get no layers.
  chunks_.Set(1, known ? std::int32_t(known->nz) - 1 : 1);
}

void GridExtrapolation::Reset() {
  if (activeGrid_ < 0 || activeGrid_ >= kGridSlots) return;
  FlagGrid* from = known_[activeGrid_];
  FlagGrid* to = previous_[activeGrid_];
  if (!SameShape(from, to)) return;
  to->boxMin = from->boxMin;
  to->boxMax = from->boxMax;
  // Flags take one byte per cell, so the cell count is also the byte count.
  std::memcpy(to->cells, from->cells, static_cast<std::size_t>(from->count));
}

void GridExtrapolation::FreeData(bool all) {
  // Finish passes false, which drops the flags and the pass counter but skips the base class
  // cleanup.
  if (all) iObject::FreeData(all);
  DeleteFlags();
  passCounter_ = 0;
}

bool GridExtrapolation::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  SetLayers(handle_.GetLong(kParamLayers, 0));
  // A caller that wants liquid marking has to switch it on after the parameters are read.
  liquidMode_ = false;
  return true;
}

void GridExtrapolation::ReleaseLinks() {
  scalar_ = nullptr;
  vector_ = nullptr;
  solver_ = nullptr;
  objects_.clear();
  iObject::ReleaseLinks();
}

void GridExtrapolation::Prepare(int flags) {
  auto* owner = dynamic_cast<iFluidStepOwner*>(solver_);
  const bool scalar = activeGrid_ == kScalarGrid;
  if ((!owner && !scalar) || (scalar && !scalar_) || layers_ == 0) {
    SetState(kStateDataReady, false);
    return;
  }
  // Later passes must keep the flags they build on, so only index 0 reallocates. For velocities
  // all three components are allocated whichever one is active, which lets the caller switch the
  // active grid without another Prepare.
  if (iterationIndex_ == 0) {
    FreeData(false);
    auto allocate = [this](std::int32_t slot, const EGrid<double, double>* source) {
      if (!source) return false;
      known_[slot] = gNew(FlagGrid, source->Resolution(), source->layout);
      if (!known_[slot] || known_[slot]->AllocationFailed() || !known_[slot]->cells) return false;
      previous_[slot] = gNew(FlagGrid, *known_[slot]);
      return previous_[slot] && !previous_[slot]->AllocationFailed() && previous_[slot]->cells;
    };
    bool ok = true;
    if (scalar) {
      ok = allocate(kScalarGrid, scalar_->GetSourceGrid(0));
    } else {
      VelocityChannel* velocity = owner->GetVelocityChannel();
      for (int c = 0; c < 3 && ok; ++c) ok = velocity && allocate(c, velocity->GetSourceGrid(c));
    }
    if (!ok) {
      // A failure on a later component also releases the ones already allocated.
      FreeData(false);
      SetState(kStateDataReady, false);
      return;
    }
  }
  SetState(kStateDataReady, true);
  // The flags may be new since NextIteration cut the pass.
  SetChunks();
}

EGrid<double, double>* GridExtrapolation::ValueGrid() const {
  if (scalar_) return scalar_->GetGrid(0);
  auto* owner = dynamic_cast<iFluidStepOwner*>(solver_);
  VelocityChannel* velocity = owner ? owner->GetVelocityChannel() : nullptr;
  return velocity && activeGrid_ >= 0 && activeGrid_ < 3 ? velocity->GetGrid(activeGrid_) : nullptr;
}

void GridExtrapolation::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || activeGrid_ < 0 || activeGrid_ >= kGridSlots) return;
  const FlagGrid* known = known_[activeGrid_];
  if (!SameShape(known, previous_[activeGrid_])) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  const VecInt3D n = known->Resolution(), o = AxisStep(activeGrid_);
  VecInt3D begin, end;
  // x and y from the worker's slab, with the face grid's extra layer; z in chunks of [1, n.z - 1).
  for (int a = 0; a < 2; ++a) {
    begin[a] = std::max(LONG(1), slab.slabStart[a]);
    // Ending at n - 1 keeps the outer layer out of every pass, so Extend can read all six
    // neighbours without bounds checks.
    end[a] = std::min(n[a] - 1, slab.slabEnd[a] + o[a]);
  }
  chunks_.Take([&](std::int32_t z0, std::int32_t z1) {
    begin.z = z0;
    end.z = z1;
    if (iterationIndex_ == 0)
      Mark(begin, end);
    else if (iterationIndex_ == 1)
      Extend(begin, end);
  });
}

void GridExtrapolation::Mark(const VecInt3D& begin, const VecInt3D& end) {
  FlagGrid& known = *known_[activeGrid_];
  FlagGrid& previous = *previous_[activeGrid_];
  if (activeGrid_ == kScalarGrid) {
    const EGrid<double, double>* values = scalar_ ? scalar_->GetSourceGrid(0) : nullptr;
    if (!values || values->Resolution() != known.Resolution()) return;
    // The comparison is strict: with a default of 0, a cell holding 4 is known and one holding
    // exactly 0 is not.
    const double background = scalar_->GetInitialValue();
    for (LONG k = begin.z; k < end.z; ++k)
      for (LONG j = begin.y; j < end.y; ++j)
        for (LONG i = begin.x; i < end.x; ++i) {
          const std::int64_t c = known.Index(i, j, k);
          known.cells[c] = previous.cells[c] = values->cells[c] > background ? 1 : 0;
        }
    return;
  }
  if (liquidMode_) {
    // This path writes only the known flags; the Reset in NextIteration copies them before the
    // first extending pass.
    MarkLiquid(activeGrid_, begin, end);
    return;
  }
  auto* owner = dynamic_cast<iFluidStepOwner*>(solver_);
  Grid_VolumeFractions* fractions = owner ? owner->GetSolidFractions() : nullptr;
  const EGrid<float, double>* open =
      fractions ? fractions->GetFractionGrid(activeGrid_, Grid_VolumeFractions::kKindFace) : nullptr;
  if (!open || open->Resolution() != known.Resolution()) return;
  for (LONG k = begin.z; k < end.z; ++k)
    for (LONG j = begin.y; j < end.y; ++j)
      for (LONG i = begin.x; i < end.x; ++i) {
        const std::int64_t c = known.Index(i, j, k);
        known.cells[c] = previous.cells[c] = open->cells[c] > 0.0f ? 1 : 0;
      }
}

void GridExtrapolation::MarkLiquid(std::int32_t component, const VecInt3D& begin, const VecInt3D& end) {
  if (component < 0 || component > 2 || !known_[component]) return;
  FlagGrid& known = *known_[component];
  auto* owner = dynamic_cast<iFluidStepOwner*>(solver_);
  Grid_VolumeFractions* fractions = owner ? owner->GetSolidFractions() : nullptr;
  const EGrid<float, double>* open =
      fractions ? fractions->GetFractionGrid(component, Grid_VolumeFractions::kKindFace) : nullptr;
  if (!open || open->Resolution() != known.Resolution()) return;
  if (!fractions->HasState(kStateDataReady)) return;
  const EGrid<double, double>* phi = owner->GetSurfaceGrid();
  if (!phi || !phi->cells) return;
  const VecInt3D o = AxisStep(component), cells = phi->Resolution();
  auto inside = [&](LONG i, LONG j, LONG k) {
    // A face grid has one more layer than the cells along its axis, so its first and last faces
    // each look up one cell outside the level set, which counts as dry.
    if (i < 0 || j < 0 || k < 0 || i >= cells.x || j >= cells.y || k >= cells.z) return false;
    return static_cast<float>(phi->At(i, j, k)) < 0.0f;
  };
  for (LONG k = begin.z; k < end.z; ++k)
    for (LONG j = begin.y; j < end.y; ++j)
      for (LONG i = begin.x; i < end.x; ++i) {
        const std::int64_t c = known.Index(i, j, k);
        // A face lies between its own cell and the one a step back. With liquid in cells below y
        // 5, the open y face 5 is known through cell 4, while face 6 sees the dry cells 6 and 5.
        known.cells[c] = open->cells[c] > 0.0f && (inside(i, j, k) || inside(i - o.x, j - o.y, k - o.z)) ? 1 : 0;
      }
}

void GridExtrapolation::MarkLiquidComponents(const VecInt3D& begin, const VecInt3D& end) {
  for (std::int32_t c = 0; c < 3; ++c) {
    if (!known_[c]) continue;
    const VecInt3D n = known_[c]->Resolution();
    VecInt3D b, e;
    for (int a = 0; a < 3; ++a) {
      b[a] = std::max(LONG(0), begin[a]);
      // Unlike Execute, this range may include the outer layers. An end equal to the cell count
      // misses a component's last face along its own axis, so pass a larger one to reach it.
      e[a] = std::min(n[a], end[a]);
    }
    MarkLiquid(c, b, e);
  }
}

void GridExtrapolation::Extend(const VecInt3D& begin, const VecInt3D& end) {
  FlagGrid& known = *known_[activeGrid_];
  const FlagGrid& previous = *previous_[activeGrid_];
  EGrid<double, double>* values = ValueGrid();
  if (!values || values->Resolution() != known.Resolution()) return;
  const EGrid<double, double>* solid = nullptr;
  if (!liquidMode_ && activeGrid_ != kScalarGrid)
    if (auto* owner = dynamic_cast<iFluidStepOwner*>(solver_))
      if (const GridBoundary* boundary = owner->GetGridBoundary())
        if (boundary->HasSolidGrid()) solid = boundary->GetSolidGrid();
  // The solid grid is negative inside solids, so this is a depth of two cells: -0.2 for a cell
  // size of 0.1.
  const double deep = -2.0 * static_cast<double>(values->placement.cellSize);
  const std::int64_t step[3] = {1, known.nx, known.slice};
  for (LONG k = begin.z; k < end.z; ++k)
    for (LONG j = begin.y; j < end.y; ++j)
      for (LONG i = begin.x; i < end.x; ++i) {
        const std::int64_t c = known.Index(i, j, k);
        // A cell filled during this pass still has its previous flag at 0, so neighbours cannot
        // use it until the next pass. If face 5 holds 5.0 and the faces beyond are unknown, pass
        // one fills face 6 and pass two fills face 7.
        if (previous.cells[c]) continue;
        // Positions whose eight corners do not all fit in the solid grid skip the depth test and
        // are filled like others.
        if (solid && i + 1 < solid->nx && j + 1 < solid->ny && k + 1 < solid->nz) {
          double mean = 0.0;
          for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy)
              for (int dx = 0; dx < 2; ++dx) mean += solid->At(i + dx, j + dy, k + dz);
          if (mean * 0.125 < deep) continue;
        }
        double sum = 0.0;
        int count = 0;
        // Upper neighbours are added before lower ones; keep this order, since rounding can make
        // another order differ in the last bits.
        for (int a = 0; a < 3; ++a)
          if (previous.cells[c + step[a]]) {
            sum += values->cells[c + step[a]];
            ++count;
          }
        for (int a = 0; a < 3; ++a)
          if (previous.cells[c - step[a]]) {
            sum += values->cells[c - step[a]];
            ++count;
          }
        if (count == 0) continue;
        // Only known neighbours count in the divisor: 2 and 4 give 3, whatever the other four
        // cells hold.
        values->cells[c] = sum == 0.0 ? 0.0 : sum / count;
        known.cells[c] = 1;
      }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
