/*
 * Implements the scalar channels as a chain of templates in which each level runs its base's step
 * first and then adds its own part. The emission handler and the grids are owned raw pointers,
 * released by the level that declares them. In a substep ExtendBounds widens the scene box,
 * FitToBounds places the current grid in it and then lets the previous grid follow, and the
 * samplers read either one. The kind set by a constructor picks the grid layout and the sample
 * offset, so it has to be settled before the first fit. GetObjectGrid gives other code one way to
 * get a grid from different sorts of objects.
 */
#include "core/channel.h"

#include <algorithm>
#include <utility>

#include "core/channel_fitting.h"
#include "core/volume_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// ---- iChannel

template <class T>
iChannel<T>::iChannel(const iChannel& other)
    : iObject(other), resetEachStep_(other.resetEachStep_), cachedDomain_(other.cachedDomain_) {}

template <class T>
iChannel<T>::~iChannel() {
  // Runs after the derived destructors have released their grids, so a handler must not use its
  // channel while it is being destroyed.
  DeleteHandler();
}

template <class T>
void iChannel<T>::DeleteHandler() {
  gDelete(handler_);
}

template <class T>
void iChannel<T>::CopyFrom(const iBase& other) {
  iObject::CopyFrom(other);
  // The cached domain is not taken over here, while the copy constructor does copy it.
  if (const auto* c = dynamic_cast<const iChannel*>(&other)) resetEachStep_ = c->resetEachStep_;
}

template <class T>
bool iChannel<T>::ReadParameters(int flags) {
  // Every level reads its base first and stops on false, which leaves its own values as they were.
  if (!iObject::ReadParameters(flags)) return false;
  resetEachStep_ = handle_.GetBool(kChannelParamResetEachStep, false);
  SetState(kStateFollowsSceneBounds, handle_.GetBool(kChannelParamFollowBounds, true));
  return true;
}

template <class T>
void iChannel<T>::ExtendByCachedDomain(Vec3D<double>& min, Vec3D<double>& max) const {
  // Needs both the loaded state and a valid placement; a domain left from an earlier load does not
  // widen the box once the state is cleared.
  if (!HasState(kStateLoadedFromCache) || !cachedDomain_.valid) return;
  const GridSpace& p = cachedDomain_.placement;
  for (int a = 0; a < 3; ++a) {
    // The box can only grow: a minimum of 0 with a cached origin of -2 becomes -2, with a cached
    // origin of 3 it stays 0.
    min[a] = std::min(min[a], p.scaledOrigin[a]);
    max[a] = std::max(max[a], p.scaledMax[a]);
  }
}

// ---- Channel_Dynamic

template <class T, class G>
Channel_Dynamic<T, G>::Channel_Dynamic(const Channel_Dynamic& other)
    : iChannel<T>(other), keepPrevious_(other.keepPrevious_) {
  // Handlers are bound to one channel, so a copy makes its own. Each derived copy constructor that
  // has a handler type replaces this one in turn: copying a fire channel goes through the general,
  // the scalar and the fire handler.
  if (other.handler_) Channel_Dynamic::CreateEmissionHandler();
}

template <class T, class G>
void Channel_Dynamic<T, G>::CopyFrom(const iBase& other) {
  iChannel<T>::CopyFrom(other);
  if (const auto* c = dynamic_cast<const Channel_Dynamic*>(&other)) keepPrevious_ = c->keepPrevious_;
}

template <class T, class G>
bool Channel_Dynamic<T, G>::ReadParameters(int flags) {
  if (!iChannel<T>::ReadParameters(flags)) return false;
  keepPrevious_ = this->handle_.GetBool(kChannelParamKeepPrevious, false);
  return true;
}

template <class T, class G>
void Channel_Dynamic<T, G>::CreateEmissionHandler() {
  // The old handler goes first, as the assignment below would otherwise leak it.
  this->DeleteHandler();
  using Handler = ChannelEmissionHandler<T, G>;
  this->handler_ = gNew(Handler, this);
}

// ---- ChannelBase_Scalar

template <class T, class G>
ChannelBase_Scalar<T, G>::ChannelBase_Scalar(BaseObject* host, TolumScene* scene)
    : Channel_Dynamic<T, G>(host, scene), maximum_(T(1.0)) {
  // The qualified name makes plain which version runs: during construction a virtual call would
  // not reach a derived override either.
  ChannelBase_Scalar::CreateEmissionHandler();
}

template <class T, class G>
ChannelBase_Scalar<T, G>::ChannelBase_Scalar(const ChannelBase_Scalar& other)
    : Channel_Dynamic<T, G>(other),
      kind_(other.kind_),
      minimum_(other.minimum_),
      maximum_(other.maximum_),
      initial_(other.initial_) {
  // The clone gives the copy a grid of its own, since both destructors release theirs.
  if (other.grid_) grid_ = G::Clone(*other.grid_);
  if (other.handler_) ChannelBase_Scalar::CreateEmissionHandler();
}

template <class T, class G>
ChannelBase_Scalar<T, G>::~ChannelBase_Scalar() {
  gDelete(grid_);
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::CopyFrom(const iBase& other) {
  Channel_Dynamic<T, G>::CopyFrom(other);
  const auto* c = dynamic_cast<const ChannelBase_Scalar*>(&other);
  if (!c) return;
  kind_ = c->kind_;
  minimum_ = c->minimum_;
  maximum_ = c->maximum_;
  initial_ = c->initial_;
  // Cell values are not copied. Only when both channels have a grid does this one take the new
  // range and the source's active box.
  if (grid_ && c->grid_) {
    grid_->minValue = minimum_;
    grid_->maxValue = maximum_;
    grid_->boxMin = c->grid_->boxMin;
    grid_->boxMax = c->grid_->boxMax;
  }
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::Reset() {
  Channel_Dynamic<T, G>::Reset();
  channelimpl::ResetGrid(grid_, initial_);
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::FreeData(bool all) {
  // With all false only this level's grid goes and the base data stays; overrides keep the same
  // meaning for their own grids.
  if (all) Channel_Dynamic<T, G>::FreeData(all);
  gDelete(grid_);
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  channelimpl::ExtendByActiveBox(grid_, min, max);
  // The cached domain counts in addition to the active cells, so a loaded channel keeps its full
  // placement even where its cells are inactive.
  this->ExtendByCachedDomain(min, max);
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::UpdateValueRange() {
  if (grid_) grid_->ClampAndFindActiveBox(minimum_, maximum_, true);
}

template <class T, class G>
bool ChannelBase_Scalar<T, G>::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  const bool ok =
      channelimpl::FitGrid(grid_, *this, kind_, minimum_, maximum_, initial_, this->resetEachStep_, min, max);
  // Set on failure too, so that a failed fit clears the flag an earlier one left.
  this->SetState(kStateDataReady, ok);
  return ok;
}

template <class T, class G>
bool ChannelBase_Scalar<T, G>::ReadParameters(int flags) {
  if (!Channel_Dynamic<T, G>::ReadParameters(flags)) return false;
  C4D_InterfaceHandler& h = this->handle_;
  // A maximum at or below the minimum is lifted: minimum 5 with maximum 3 gives 5 to 5.0001. When
  // the host has neither parameter the range becomes 0 to 0.0001, not the 0 to 1 of the
  // constructor.
  const double minimum = h.GetDouble(kChannelParamMinimum, 0.0);
  // The span is taken in double, before a float channel rounds.
  const double maximum = std::max(h.GetDouble(kChannelParamMaximum, 0.0), minimum + kChannelMinimumSpan);
  minimum_ = static_cast<T>(minimum);
  maximum_ = static_cast<T>(maximum);
  initial_ = static_cast<T>(h.GetDouble(kChannelParamInitial, 0.0));
  return true;
}

template <class T, class G>
void ChannelBase_Scalar<T, G>::CreateEmissionHandler() {
  this->DeleteHandler();
  using Handler = ScalarEmissionHandler<T, G>;
  this->handler_ = gNew(Handler, this);
}

template <class T, class G>
bool ChannelBase_Scalar<T, G>::Contains(const Vec3D<double>& position, bool interior) const {
  // Without a grid nothing is contained, whereas the iChannel default answers true for any
  // position.
  return grid_ && channelimpl::PlacementContains(*grid_, position, interior);
}

template <class T, class G>
bool ChannelBase_Scalar<T, G>::ContainsCell(const Vec3D<double>& position, bool interior) const {
  return grid_ && channelimpl::PlacementContainsCell(*grid_, position, interior);
}

template <class T, class G>
bool ChannelBase_Scalar<T, G>::SetResolution(const EGrid<double, double>* domain, std::int32_t layout, T fill) {
  // Taken before the checks, so the initial value changes even when the call returns false.
  initial_ = fill;
  if (!domain) {
    this->SetState(kStateDataReady, false);
    return false;
  }
  const GridSpace& p = domain->placement;
  // A grid already at the domain's placement is kept and just refilled; otherwise it is replaced.
  if (!grid_ || !grid_->HasPlacement(p.resolution, p.size, p.cellSize, p.origin)) {
    gDelete(grid_);
    grid_ = G::Create(p.resolution, p.size, p.cellSize, layout, p.origin);
    if (!grid_) {
      this->SetState(kStateDataReady, false);
      return false;
    }
    // Emission clamps into the grid's range, so a new grid takes the channel's.
    grid_->minValue = minimum_;
    grid_->maxValue = maximum_;
  }
  grid_->Fill(fill);
  this->SetState(kStateDataReady, true);
  return true;
}

template <class T, class G>
double ChannelBase_Scalar<T, G>::Sample(const Vec3D<double>& position) {
  if (!grid_) return 0.0;
  const GridSpace& p = grid_->placement;
  // Turns the world position into cell coordinates: with origin -10 and cell size 2, position -5
  // gives 2.5, the middle of cell 2. The kind's offset is left to SampleAt, or it would be taken
  // off twice.
  return SampleAtVector(Mul(position - p.scaledOrigin, p.invCellSize), 0, nullptr);
}

template <class T, class G>
double ChannelBase_Scalar<T, G>::SampleAt(double x, double y, double z, std::int32_t mode,
                                          const MonotoneStencil* stencil) {
  if (!grid_) return 0.0;
  const Vec3D<double> o = GetSampleOffsetByCode(kind_);
  // The final true allows a stencil to be built when mode 3 comes without one; SamplePrevious
  // passes false and uses the stencil as given.
  return SampleGridAt(*grid_, x - o.x, y - o.y, z - o.z, mode, stencil, true);
}

// ---- ScalarGridChannel

template <class T, class G>
ScalarGridChannel<T, G>::~ScalarGridChannel() {
  // Only the previous grid belongs to this level; the base destructor releases the current one.
  gDelete(previous_);
}

template <class T, class G>
void ScalarGridChannel<T, G>::Reset() {
  ChannelBase_Scalar<T, G>::Reset();
  // Both grids go back to the initial value, or the next swap would bring old cells back.
  channelimpl::ResetGrid(previous_, this->initial_);
}

template <class T, class G>
void ScalarGridChannel<T, G>::FreeData(bool all) {
  if (all) ChannelBase_Scalar<T, G>::FreeData(all);
  gDelete(previous_);
}

template <class T, class G>
bool ScalarGridChannel<T, G>::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  // The current grid has to be fitted first because the previous one takes its placement. When
  // that fails the previous grid is left alone.
  if (!ChannelBase_Scalar<T, G>::FitToBounds(min, max)) return false;
  if (!this->keepPrevious_) {
    // False matters here: it drops the previous grid only, while true would also release the
    // current grid that was just fitted.
    FreeData(false);
    return true;
  }
  channelimpl::FollowPlacement(previous_, this->grid_, this->minimum_, this->maximum_, this->initial_,
                               channelimpl::PlacementsDiffer(previous_, this->grid_));
  return true;
}

template <class T, class G>
void ScalarGridChannel<T, G>::SwapBuffers() {
  // Without keep previous this does nothing, as the fit releases the previous grid in that case.
  if (this->keepPrevious_) channelimpl::SwapCells(this->grid_, previous_);
}

template <class T, class G>
double ScalarGridChannel<T, G>::SamplePrevious(double x, double y, double z, std::int32_t mode,
                                               const MonotoneStencil* stencil) {
  if (!previous_) return 0.0;
  const Vec3D<double> o = GetSampleOffsetByCode(this->kind_);
  return SampleGridAt(*previous_, x - o.x, y - o.y, z - o.z, mode, stencil, false);
}

// ---- Fuel, temperature, fire

template <class T, class G>
FuelGridChannel<T, G>::FuelGridChannel(BaseObject* host, TolumScene* scene) : ScalarGridChannel<T, G>(host, scene) {
  // Replaces the default kind once the base is built; the fit and the samplers both use it.
  this->kind_ = kChannelKindFuel;
}

template <class T, class G>
bool FuelGridChannel<T, G>::ReadParameters(int flags) {
  if (!ScalarGridChannel<T, G>::ReadParameters(flags)) return false;
  // The member's 600 holds only until the first read: a host without the parameter gives 0.
  fuelValue_ = static_cast<double>(this->handle_.GetLong(kChannelParamCombustion0, 0));
  return true;
}

template <class T, class G>
TemperatureGridChannel<T, G>::TemperatureGridChannel(BaseObject* host, TolumScene* scene)
    : ScalarGridChannel<T, G>(host, scene) {
  this->kind_ = kChannelKindTemperature;
}

// The scalar constructor has already made a scalar handler by the time this body runs; it is
// replaced here.
template <class T, class G>
FireGridChannel<T, G>::FireGridChannel(BaseObject* host, TolumScene* scene) : ScalarGridChannel<T, G>(host, scene) {
  this->kind_ = kChannelKindFire;
  // Emitters must never push fire out of [0, 1].
  FireGridChannel::CreateEmissionHandler();
}

template <class T, class G>
FireGridChannel<T, G>::FireGridChannel(const FireGridChannel& other) : ScalarGridChannel<T, G>(other) {
  std::copy(other.combustion_, other.combustion_ + 3, combustion_);
  // The base copy constructor made a scalar handler, so the fire one has to be put in its place.
  if (other.handler_) FireGridChannel::CreateEmissionHandler();
}

template <class T, class G>
bool FireGridChannel<T, G>::ReadParameters(int flags) {
  if (!ScalarGridChannel<T, G>::ReadParameters(flags)) return false;
  C4D_InterfaceHandler& h = this->handle_;
  // The starting values 0.7, 1, 1 last until the first read; parameters the host lacks then give
  // 0, 0, 1.
  combustion_[0] = h.GetDouble(kChannelParamCombustion0, 0.0);
  combustion_[1] = h.GetDouble(kChannelParamCombustion1, 0.0);
  combustion_[2] = h.GetDouble(kChannelParamCombustion2, 1.0);
  return true;
}

template <class T, class G>
void FireGridChannel<T, G>::CreateEmissionHandler() {
  this->DeleteHandler();
  using Handler = FireEmissionHandler<T, G>;
  this->handler_ = gNew(Handler, this);
}

// ---- Grids offered to grid consumers

const EGrid<double, double>* GetObjectGrid(const iBase* object) {
  if (!object) return nullptr;
  if (object->GetCategory() == kCategoryChannel) {
    // Float and vector channels are other instantiations, so the cast fails and they offer no
    // grid.
    auto* channel = dynamic_cast<const Channel_Dynamic<double, EGrid<double, double>>*>(object);
    return channel ? channel->GetGrid(0) : nullptr;
  }
  // Geometry without the volume bit is not refused here but goes on to the type switch.
  if (object->GetCategory() == kCategoryGeometry && object->HasDataFlag(kDataBitVolume)) {
    const auto* volume = dynamic_cast<const iVolumeAccess*>(object);
    return volume ? volume->GetDistanceGrid() : nullptr;
  }
  // Implementing iObjectGridSource is not enough: a new kind of source also needs its type id in
  // this list, or it gets null.
  switch (object->GetTypeId()) {
    case kTypeSurfaceReconstructor:
    case kTypeGridBoundary:
    case kTypeFluidSolver:
    case kTypeWaterSolver: {
      const auto* source = dynamic_cast<const iObjectGridSource*>(object);
      return source ? source->GetOfferedGrid() : nullptr;
    }
    default: return nullptr;
  }
}

// The member functions above are defined in this file only, and the header declares these
// instantiations extern. Using them with another pair of value and grid type needs a line here and
// one there, otherwise linking fails.
template class iChannel<double>;
template class iChannel<float>;
template class iChannel<Vec3D<double>>;
template class Channel_Dynamic<double, EGrid<double, double>>;
template class Channel_Dynamic<float, EGrid<float, double>>;
template class Channel_Dynamic<Vec3D<double>, EGrid<double, double>>;
template class ChannelBase_Scalar<double, EGrid<double, double>>;
template class ChannelBase_Scalar<float, EGrid<float, double>>;
template class ScalarGridChannel<double, EGrid<double, double>>;
template class FuelGridChannel<double, EGrid<double, double>>;
template class TemperatureGridChannel<double, EGrid<double, double>>;
template class FireGridChannel<double, EGrid<double, double>>;
template class LevelsetChannel<double, EGrid<double, double>>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
