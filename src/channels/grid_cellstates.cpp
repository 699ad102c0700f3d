/*
 * Gives each velocity face a state byte, worked out from the solver's solid, open fraction and
 * liquid surface grids. Prepare allocates one grid per axis and raises the ready flag, then each
 * worker's Execute passes its slab to Classify axis by axis. Execute does nothing while the flag
 * is down. The solver is only borrowed and Classify looks its grids up again on each call, so they
 * must outlive the pass.
 */
#include "channels/grid_cellstates.h"

#include <algorithm>

#include "core/grid_sampling.h"
#include "core/worker_threads.h"
#include "geometry/volume_fractions.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The liquid counts as near a face closer than this many scene cells.
constexpr double kNearCells = 3.0;

}  // namespace

Grid_Cellstates::Grid_Cellstates(const Grid_Cellstates& other) : iObject(other), solver_(other.solver_) {
  for (int a = 0; a < 3; ++a)
    if (other.states_[a]) states_[a] = gNew(StateGrid, *other.states_[a]);
}

Grid_Cellstates& Grid_Cellstates::operator=(const Grid_Cellstates& other) {
  // Without this test a self-assignment would free the grids it is about to copy.
  if (this == &other) return *this;
  iObject::operator=(other);
  solver_ = other.solver_;
  DeleteStates();
  for (int a = 0; a < 3; ++a)
    if (other.states_[a]) states_[a] = gNew(StateGrid, *other.states_[a]);
  return *this;
}

Grid_Cellstates::~Grid_Cellstates() { DeleteStates(); }

void Grid_Cellstates::DeleteStates() {
  for (StateGrid*& g : states_) gDelete(g);
}

void Grid_Cellstates::Reset() {
  for (StateGrid* g : states_)
    if (g) {
      g->EmptyBox();
      g->FillCells(kClosed);
    }
}

void Grid_Cellstates::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  DeleteStates();
}

void Grid_Cellstates::ReleaseLinks() {
  solver_ = nullptr;
  iObject::ReleaseLinks();
}

void Grid_Cellstates::Prepare(int flags) {
  // Freeing the last pass's grids first means that each early return below leaves no grids behind
  // and the ready flag down.
  FreeData(false);
  SetState(kStateDataReady, false);
  GridBoundary* boundary = solver_ ? solver_->GetGridBoundary() : nullptr;
  VelocityChannel* velocity = solver_ ? solver_->GetVelocityChannel() : nullptr;
  if (!boundary || !boundary->HasSolidGrid() || !velocity) return;
  for (std::int32_t a = 0; a < 3; ++a) {
    const EGrid<double, double>* face = velocity->GetSourceGrid(a);
    if (face && face->HasCells()) states_[a] = gNew(StateGrid, face->Resolution(), a);
    // Catches both a missing face grid, which leaves the entry null, and a failed allocation.
    if (!states_[a] || !states_[a]->HasCells()) {
      DeleteStates();
      return;
    }
  }
  Reset();
  SetState(kStateDataReady, true);
}

void Grid_Cellstates::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  const auto& slab = static_cast<const MPdata&>(data);
  for (std::int32_t a = 0; a < 3; ++a) {
    VecInt3D end = slab.slabEnd;
    // With 10 cells along z in slabs 0-4, 4-7 and 7-10, only the last takes z faces up to 11; if
    // the others did too, layers 4 and 7 would be written twice.
    if (a != 2 || slab.lastThread) end[a] += 1;
    Classify(a, slab.slabStart, end);
  }
}

void Grid_Cellstates::Classify(std::int32_t axis, VecInt3D begin, VecInt3D end) const {
  StateGrid* states = states_[axis];
  const EGrid<double, double>* solid = solver_ && solver_->GetGridBoundary() ? solver_->GetGridBoundary()->GetSolidGrid()
                                                                              : nullptr;
  if (!states || !solid || !solid->HasCells()) return;
  Grid_VolumeFractions* fractions = solver_->GetSolidFractions();
  const EGrid<float, double>* open = fractions ? fractions->GetFractionGrid(axis, Grid_VolumeFractions::kKindFace)
                                               : nullptr;
  const EGrid<double, double>* liquid = solver_->GetSurfaceGrid();
  // An empty surface grid counts as no liquid at all, so every open face becomes fluid.
  if (liquid && !liquid->HasCells()) liquid = nullptr;
  const GridSpace* domain = GetSceneSettings();
  const float s = domain ? domain->cellSize : 0.0f;
  const double nearLimit = kNearCells * static_cast<double>(s);
  const Vec3D<double> shift = GetSampleOffsetByCode(axis) - Vec3D<double>(0.5, 0.5, 0.5);

  const VecInt3D n = states->Resolution();
  VecInt3D limit = n - VecInt3D(1, 1, 1);
  // The x faces of a 10-cell box form an 11 x 10 x 10 grid, so limit is (9, 9, 9) and only indices
  // 1 to 8 on each axis may open.
  limit[axis] -= 1;
  for (int d = 0; d < 3; ++d) {
    begin[d] = std::clamp(begin[d], 0, n[d]);
    end[d] = std::clamp(end[d], begin[d], n[d]);
  }
  // The four solid samples around a face: its own index and the next along the two other axes.
  const std::int64_t sx = 1, sy = solid->nx, sz = solid->slice;
  const std::int64_t across[3][2] = {{sy, sz}, {sx, sz}, {sx, sy}};
  const std::int64_t e1 = across[axis][0], e2 = across[axis][1];
  const VecInt3D solidRes = solid->Resolution();
  VecInt3D reach(1, 1, 1);  // the corners reach one further on the two other axes
  reach[axis] = 0;

  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y)
      for (std::int32_t x = begin.x; x < end.x; ++x) {
        unsigned char state = kClosed;
        const bool inside = x >= 1 && y >= 1 && z >= 1 && x < limit.x && y < limit.y && z < limit.z;
        // Keeps the four corner reads below inside the solid grid; a face it does not cover stays
        // closed.
        const bool solidCovered = x + reach.x < solidRes.x && y + reach.y < solidRes.y && z + reach.z < solidRes.z;
        const bool fractionCovered = open && x < open->nx && y < open->ny && z < open->nz;
        if (inside && solidCovered && fractionCovered && open->At(x, y, z) != 0.0f) {
          const double* c = solid->cells + solid->Index(x, y, z);
          // Corners of 0.3, 0.1, -0.1 and -0.1 average 0.05, so the face is open although two of
          // them are negative; a mean of exactly 0 is closed.
          const double mean = 0.25 * (c[0] + c[e1] + c[e2] + c[e1 + e2]);
          if (mean > 0.0) {
            bool near = true;
            if (liquid) {
              const double phi = liquid->SampleSmooth(x + shift.x, y + shift.y, z + shift.z);
              // The comparison is strict: with cells of 0.5, a distance of 1.5 is air and 1.4 is
              // fluid.
              near = nearLimit > phi;
            }
            state = near ? kFluid : kAir;
          }
        }
        states->At(x, y, z) = state;
      }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
