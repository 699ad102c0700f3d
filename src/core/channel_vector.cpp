/*
 * Stores a three-component channel as three scalar grids, one per component, and fits, resets,
 * samples and frees them together. FitToBounds creates or moves the grids and records in
 * kStateDataReady whether they can be used. VectorGridChannel adds a previous_ buffer per
 * component, which follows the placement of the current grid and is exchanged with it in
 * SwapBuffers. VelocityGridChannel gives each component its own layout and samples the three grids
 * as one staggered field. Several loops stop at the first null pointer, so grids are expected to
 * be filled from component 0 upwards.
 */
#include <limits>

#include "core/channel.h"
#include "core/channel_fitting.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// ---- ChannelBase_Vector

template <class T, class G>
ChannelBase_Vector<T, G>::ChannelBase_Vector(BaseObject* host, TolumScene* scene)
    : Channel_Dynamic<T, G>(host, scene), maximum_(1.0, 1.0, 1.0) {
  // The qualified name states which version runs, since virtual dispatch during construction does
  // not reach a derived class anyway.
  ChannelBase_Vector::CreateEmissionHandler();
}

template <class T, class G>
ChannelBase_Vector<T, G>::ChannelBase_Vector(const ChannelBase_Vector& other)
    : Channel_Dynamic<T, G>(other),
      kind_(other.kind_),
      minimum_(other.minimum_),
      maximum_(other.maximum_),
      initial_(other.initial_) {
  // Grids are cloned because each channel deletes its own; a shared pointer would be freed twice.
  for (int c = 0; c < 3; ++c)
    if (other.grids_[c]) grids_[c] = G::Clone(*other.grids_[c]);
  // A handler is built around its channel's this pointer, so the copy needs a new one and cannot
  // take over the source's.
  if (other.handler_) ChannelBase_Vector::CreateEmissionHandler();
}

template <class T, class G>
ChannelBase_Vector<T, G>::~ChannelBase_Vector() {
  for (G*& g : grids_) gDelete(g);
}

// Takes the settings but not the cells: unlike the copy constructor, it leaves grids_ alone. The
// base class copies before the cast, so its part is handled even when other turns out not to be a
// ChannelBase_Vector.
template <class T, class G>
void ChannelBase_Vector<T, G>::CopyFrom(const iBase& other) {
  Channel_Dynamic<T, G>::CopyFrom(other);
  const auto* c = dynamic_cast<const ChannelBase_Vector*>(&other);
  if (!c) return;
  minimum_ = c->minimum_;
  maximum_ = c->maximum_;
  kind_ = c->kind_;
  initial_ = c->initial_;
}

// Gives the layout passed to EnsureGrid and MoveGrid. In a velocity channel components 0, 1 and 2
// get layouts 0, 1 and 2; in other kinds the three components share the value of kind_.
template <class T, class G>
std::int32_t ChannelBase_Vector<T, G>::ComponentLayout(int component) const {
  return kind_ == kChannelKindVelocity ? component : kind_;
}

template <class T, class G>
void ChannelBase_Vector<T, G>::Reset() {
  Channel_Dynamic<T, G>::Reset();
  for (int c = 0; c < 3 && grids_[c]; ++c) channelimpl::ResetGrid(grids_[c], initial_[c]);
}

// Deletes the three grids whatever the flag says; all only decides whether the base class releases
// its data too. The ready state is cleared in both cases, because no cells remain to be read.
template <class T, class G>
void ChannelBase_Vector<T, G>::FreeData(bool all) {
  if (all) Channel_Dynamic<T, G>::FreeData(all);
  for (G*& g : grids_) gDelete(g);
  this->SetState(kStateDataReady, false);
}

template <class T, class G>
void ChannelBase_Vector<T, G>::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  for (const G* g : grids_) channelimpl::ExtendByActiveBox(g, min, max);
  this->ExtendByCachedDomain(min, max);
}

template <class T, class G>
void ChannelBase_Vector<T, G>::UpdateValueRange() {
  for (int c = 0; c < 3 && grids_[c]; ++c) grids_[c]->ClampAndFindActiveBox(minimum_[c], maximum_[c], true);
}

// Works in two passes. The first runs EnsureGrid on each component, so that grids_[0] can be read
// afterwards; the second keeps the grids in place or moves them to the placement derived from the
// bounds. A failure at any stage clears kStateDataReady and returns false.
template <class T, class G>
bool ChannelBase_Vector<T, G>::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  using namespace channelimpl;
  SceneGridUnits units;
  bool ok = GetSceneGridUnits(*this, units);
  for (int c = 0; c < 3 && ok; ++c) {
    ok = EnsureGrid(grids_[c], ComponentLayout(c), minimum_[c], maximum_[c], initial_[c], units);
    if (ok) grids_[c]->ClampAndFindActiveBox(minimum_[c], maximum_[c], false);
  }
  if (!ok) {
    this->SetState(kStateDataReady, false);
    return false;
  }
  const GridPlacement target = GridPlacementFromBounds(min, max, units.cellSize, units.spacing);
  // The first component decides for all three.
  const bool keep = HasTargetPlacement(grids_[0]->placement, target, units.cellSize);
  const GridRequest request = FitRequest(min, max, units.cellSize, 1, sizeof(*grids_[0]->cells), 3);
  // Admission is asked for once, before the first grid moves, so a refusal leaves the grids at
  // their old placement. Grids that stay in place need no request.
  if (!keep && !AdmitGrid(*this, "grid", request)) {
    this->SetState(kStateDataReady, false);
    return false;
  }
  for (int c = 0; c < 3 && ok; ++c) {
    if (keep) {
      // Without a move the cells carry over from the last step, unless the channel starts each
      // step from its initial value.
      if (this->resetEachStep_) grids_[c]->Fill(initial_[c]);
      continue;
    }
    ok = MoveGrid(grids_[c], ComponentLayout(c), minimum_[c], maximum_[c], initial_[c], this->resetEachStep_, target,
                  units.cellSize);
    // A failure also ends the loop through ok. Earlier components may have moved by then, so the
    // ready state below covers the three as a set.
    if (!ok) ReportAllocationFailure(*this, "grid", request);
  }
  this->SetState(kStateDataReady, ok);
  return ok;
}

template <class T, class G>
bool ChannelBase_Vector<T, G>::ReadParameters(int flags) {
  if (!Channel_Dynamic<T, G>::ReadParameters(flags)) return false;
  C4D_InterfaceHandler& h = this->handle_;
  minimum_ = h.GetVector(kChannelParamMinimum, Vec3D<double>{});
  maximum_ = h.GetVector(kChannelParamMaximum, Vec3D<double>{});
  initial_ = h.GetVector(kChannelParamInitial, Vec3D<double>{});
  return true;
}

template <class T, class G>
void ChannelBase_Vector<T, G>::CreateEmissionHandler() {
  this->DeleteHandler();
  using Handler = VectorEmissionHandler<T, G>;
  this->handler_ = gNew(Handler, this);
}

// Without a first grid there are no limits to test against, and each position counts as inside.
template <class T, class G>
bool ChannelBase_Vector<T, G>::Contains(const Vec3D<double>& position, bool interior) const {
  return !grids_[0] || channelimpl::PlacementContains(*grids_[0], position, interior);
}

template <class T, class G>
bool ChannelBase_Vector<T, G>::ContainsCell(const Vec3D<double>& position, bool interior) const {
  return !grids_[0] || channelimpl::PlacementContainsCell(*grids_[0], position, interior);
}

// Overwrites the cells with position values measured from the grid's corner, without adding its
// origin. With a cell size of 0.2, the cell at i = 3 gets (3 + 0.5) * 0.2 = 0.7 in component 0,
// whatever j and k are.
template <class T, class G>
bool ChannelBase_Vector<T, G>::SetResolution() {
  if (!grids_[0]) return false;
  const Vec3D<double> cell = grids_[0]->placement.cellSizeAxis;
  for (int c = 0; c < 3; ++c) {
    G* g = grids_[c];
    if (!g || !g->cells) continue;
    // Component c holds the c-th coordinate of each cell's centre, so it varies along axis c only.
    const VecInt3D n = g->Resolution();
    for (std::int32_t k = 0; k < n.z; ++k)
      for (std::int32_t j = 0; j < n.y; ++j)
        for (std::int32_t i = 0; i < n.x; ++i) {
          const std::int32_t index[3] = {i, j, k};
          g->At(i, j, k) = (index[c] + 0.5) * cell[c];
        }
  }
  return true;
}

// Turns a position into cell units before sampling: with a scaled origin of 1.0 and an inverse
// cell size of 10, position 1.5 becomes 5.0. Only the first grid's placement is used, which relies
// on the three sharing it.
template <class T, class G>
Vec3D<double> ChannelBase_Vector<T, G>::Sample(const Vec3D<double>& position) {
  if (!grids_[0]) return Vec3D<double>{};
  const GridSpace& p = grids_[0]->placement;
  return SampleAtVector(Mul(position - p.scaledOrigin, p.invCellSize), 0, nullptr);
}

template <class T, class G>
Vec3D<double> ChannelBase_Vector<T, G>::SampleAt(double x, double y, double z, std::int32_t mode,
                                                 const MonotoneStencil* stencil) {
  Vec3D<double> v;
  // The last grid is the one tested because the grids are filled in order: if it exists, the other
  // two should as well.
  if (!grids_[2]) return v;
  for (int c = 0; c < 3; ++c) {
    const G* g = grids_[c];
    if (!g) continue;
    // The offset is taken per component, since grids with different layouts need not keep their
    // samples at the same point of a cell.
    const Vec3D<double> o = GetCellSampleOffset(*g);
    v[c] = SampleGridAt(*g, x - o.x, y - o.y, z - o.z, mode, stencil, true);
  }
  return v;
}

// ---- VectorGridChannel

template <class T, class G>
VectorGridChannel<T, G>::~VectorGridChannel() {
  for (G*& g : previous_) gDelete(g);
}

template <class T, class G>
void VectorGridChannel<T, G>::Reset() {
  ChannelBase_Vector<T, G>::Reset();
  for (int c = 0; c < 3 && previous_[c]; ++c) channelimpl::ResetGrid(previous_[c], this->initial_[c]);
}

// With all unset only the previous buffers go and the current grids stay, which FitToBounds relies
// on when previous values are not kept.
template <class T, class G>
void VectorGridChannel<T, G>::FreeData(bool all) {
  if (all) ChannelBase_Vector<T, G>::FreeData(all);
  for (G*& g : previous_) gDelete(g);
}

template <class T, class G>
bool VectorGridChannel<T, G>::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  if (!ChannelBase_Vector<T, G>::FitToBounds(min, max)) return false;
  if (!this->keepPrevious_) {
    FreeData(false);
    return true;
  }
  // The first pair decides for all three.
  const bool moved = channelimpl::PlacementsDiffer(previous_[0], this->grids_[0]);
  // The moved flag is settled before this loop because FollowPlacement works on previous_[0]; a
  // test made inside could give the later components a different answer.
  for (int c = 0; c < 3; ++c)
    channelimpl::FollowPlacement(previous_[c], this->grids_[c], this->minimum_[c], this->maximum_[c],
                                 this->initial_[c], moved);
  return true;
}

template <class T, class G>
bool VectorGridChannel<T, G>::SetResolution() {
  if (!ChannelBase_Vector<T, G>::SetResolution()) return false;
  for (int c = 0; c < 3; ++c) {
    const G* g = this->grids_[c];
    if (!g) continue;
    // Reuses the old buffer when placement and copy both succeed; otherwise it is replaced by a
    // clone. Either way the previous values start out equal to the current ones.
    if (previous_[c] && G::SamePlacement(*previous_[c], *g) && previous_[c]->CopyCells(*g)) continue;
    gDelete(previous_[c]);
    previous_[c] = G::Clone(*g);
  }
  return true;
}

template <class T, class G>
void VectorGridChannel<T, G>::SwapBuffers() {
  if (!this->keepPrevious_) return;
  for (int c = 0; c < 3 && previous_[c]; ++c) channelimpl::SwapCells(this->grids_[c], previous_[c]);
}

template <class T, class G>
Vec3D<double> VectorGridChannel<T, G>::SamplePrevious(double x, double y, double z, std::int32_t mode,
                                                      const MonotoneStencil* stencil) {
  Vec3D<double> v;
  if (!previous_[2]) return v;
  for (int c = 0; c < 3; ++c) {
    const G* g = previous_[c];
    if (!g) continue;
    const Vec3D<double> o = GetCellSampleOffset(*g);
    v[c] = SampleGridAt(*g, x - o.x, y - o.y, z - o.z, mode, stencil, false);
  }
  return v;
}

// ---- VelocityGridChannel

template <class T, class G>
VelocityGridChannel<T, G>::VelocityGridChannel(BaseObject* host, TolumScene* scene)
    : VectorGridChannel<T, G>(host, scene) {
  // Set after the base constructor has run; from here on ComponentLayout returns the component
  // index.
  this->kind_ = kChannelKindVelocity;
  // Velocities are never clamped, whether or not parameters were read.
  constexpr double lo = std::numeric_limits<double>::lowest(), hi = std::numeric_limits<double>::max();
  this->SetValueRange(Vec3D<double>{lo, lo, lo}, Vec3D<double>{hi, hi, hi});
}

// Does not call the base version, so the range and initial value are not read from the parameters;
// the unlimited range is set again instead.
template <class T, class G>
bool VelocityGridChannel<T, G>::ReadParameters(int flags) {
  this->keepPrevious_ = this->handle_.GetBool(kChannelParamKeepPrevious, false);
  constexpr double lo = std::numeric_limits<double>::lowest(), hi = std::numeric_limits<double>::max();
  this->SetValueRange(Vec3D<double>{lo, lo, lo}, Vec3D<double>{hi, hi, hi});
  return true;
}

// Lends out the grid pointers without giving up ownership, so the result must not be used after
// FreeData or after a fit that replaces grids.
template <class T, class G>
StaggeredVelocity VelocityGridChannel<T, G>::GetStaggeredVelocity() const {
  StaggeredVelocity field;
  for (int c = 0; c < 3; ++c) {
    field.grids[c] = this->grids_[c];
    field.previous[c] = this->previous_[c];
  }
  return field;
}

template <class T, class G>
Vec3D<double> VelocityGridChannel<T, G>::SampleAt(double x, double y, double z, std::int32_t mode,
                                                  const MonotoneStencil* stencil) {
  if (!this->grids_[2]) return Vec3D<double>{};
  return VelocityGrid::SampleByMode(GetStaggeredVelocity(), Vec3D<double>{x, y, z}, mode, stencil, true);
}

template <class T, class G>
Vec3D<double> VelocityGridChannel<T, G>::SamplePrevious(double x, double y, double z, std::int32_t mode,
                                                        const MonotoneStencil* stencil) {
  if (!this->previous_[2]) return Vec3D<double>{};
  StaggeredVelocity previous;
  // The old buffers are passed in the place of the current ones, so the same sampler reads them
  // without a special case.
  for (int c = 0; c < 3; ++c) previous.grids[c] = this->previous_[c];
  return VelocityGrid::SampleByMode(previous, Vec3D<double>{x, y, z}, mode, stencil, false);
}

// The member templates are defined in this source file, so other translation units can link only
// against the instantiations listed here. A new cell type needs its own three lines.
template class ChannelBase_Vector<Vec3D<double>, EGrid<double, double>>;
template class VectorGridChannel<Vec3D<double>, EGrid<double, double>>;
template class VelocityGridChannel<Vec3D<double>, EGrid<double, double>>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
