/*
 * Adds a gas density, computed per cell from temperature and substance, onto a target grid without
 * clearing what is already there. ResolveLinks turns the links into channel ports, Prepare turns
 * the ports into raw grid pointers and a split into slabs, and Execute then handles one slab per
 * call. Slabs share w faces at their borders, so Execute parks one side's adds in deferred_ and
 * Finish merges them. Prepare has to come first because Execute and Finish follow the stored
 * pointers without checking them again.
 */
#include "fluids/grid_variable_density.h"

#include <algorithm>
#include <cmath>

#include "core/scene_queries.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = GridChannelOperator::Grid;

iBase* FindChannel(TolumScene* scene, BaseObject* op) { return FindInScene(scene, op, kCategoryChannel); }

// Component c of a channel of doubles or vectors, with cells; none otherwise.
Grid* ComponentGrid(iBase* channel, std::int32_t c, bool source) {
  // A null channel fails both casts and yields null, so callers can pass an unset port.
  Grid* g = nullptr;
  if (auto* s = dynamic_cast<Channel_Dynamic<double, Grid>*>(channel))
    g = source ? s->GetSourceGrid(c) : s->GetGrid(c);
  else if (auto* v = dynamic_cast<Channel_Dynamic<Vec3D<double>, Grid>*>(channel))
    g = source ? v->GetSourceGrid(c) : v->GetGrid(c);
  // A grid object can exist before it has cells; callers treat that the same as no grid.
  return g && g->HasCells() ? g : nullptr;
}

}  // namespace

GridVariableDensity::GridVariableDensity(BaseObject* host, TolumScene* scene) : GridChannelOperator(host, scene) {
  SetClassDefaults(1u << kOperatorStage, kPriority);
}

bool GridVariableDensity::ReadParameters(int flags) {
  SetClassDefaults(1u << kOperatorStage, kPriority);
  // A failed base read leaves both densities at their previous values.
  if (!iObject::ReadParameters(flags)) return false;
  referenceDensity = handle_.GetDouble(kParamReferenceDensity, 1.184);
  substanceDensity = handle_.GetDouble(kParamSubstanceDensity, 8.314472);
  return true;
}

bool GridVariableDensity::ResolveLinks(int flags) {
  // Cleared before anything can fail, so no pointer from an earlier resolve survives.
  ports_ = GridVariableDensityPortData{};
  if (!scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* target = handle_.GetObjectLink(kParamTarget, doc);
  if (!target) return false;
  iBase* channel = FindChannel(scene_, target);
  if (!channel) return false;
  (channel->HasDataFlag(kDataBitScalar) ? ports_.scalarTarget : ports_.otherTarget) = channel;
  BaseObject* substance = handle_.GetObjectLink(kParamSubstance, doc);
  BaseObject* temperature = handle_.GetObjectLink(kParamTemperature, doc);
  if (!substance || !temperature) return false;
  // Only the links are required here. An object with no channel behind it leaves a null port and
  // the result is still true; Prepare then stops at the missing grid.
  ports_.substance = FindChannel(scene_, substance);
  ports_.temperature = FindChannel(scene_, temperature);
  return true;
}

void GridVariableDensity::ReleaseLinks() {
  GridChannelOperator::ReleaseLinks();
  ports_ = GridVariableDensityPortData{};
}

void GridVariableDensity::MarkInputsDirty() {
  for (iBase* obj : {ports_.scalarTarget, ports_.otherTarget, ports_.substance, ports_.temperature})
    if (obj) obj->MarkDirty(false);
}

void GridVariableDensity::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) {
    MarkInputsDirty();
    return;
  }
  bool inputDirty = false;
  for (iBase* obj : {ports_.scalarTarget, ports_.otherTarget, ports_.substance, ports_.temperature})
    if (obj && obj->IsDirty()) {
      inputDirty = true;
      break;
    }
  // With clean inputs the operator stays clean in one case: the current frame is past the start,
  // nothing later than the start was simulated, and time did not change. With start 0, frame 5 and
  // last simulated frame 0 it returns; with last simulated frame 3 it goes on and marks everything
  // dirty.
  if (scene_ && !inputDirty) {
    const FrameController& fc = scene_->GetFrameController();
    if (fc.GetCurrentFrame() > fc.GetStartFrame() && fc.GetLastSimulatedFrame() <= fc.GetStartFrame() &&
        !scene_->HasSceneState(kSceneTimeChanged))
      return;
  }
  MarkDirty(false);
  MarkInputsDirty();
}

double GridVariableDensity::Density(double ratio, double substance, double temperature) const {
  // At T = 294 the temperature factor is 294 / 588, so 1.184 becomes 0.592. With S = 1 the last
  // factor is rhoS / rho0, which turns the reference density into the substance's own.
  const double d = referenceDensity * kTemperatureOffset / (temperature + kTemperatureOffset) * (1.0 + substance * ratio);
  const double floor = kFloorShare * referenceDensity;
  // Not a number, and an infinite density at T = -294, give the floor.
  return std::isfinite(d) ? std::max(d, floor) : floor;
}

void GridVariableDensity::Prepare(int flags) {
  // Cleared first, so every early return below leaves the operator not ready, and Finish then
  // skips its merge.
  SetState(kStateDataReady, false);
  kind_ = TargetKind::None;
  iBase* target = ports_.scalarTarget ? ports_.scalarTarget : ports_.otherTarget;
  S_ = ComponentGrid(ports_.substance, 0, true);
  T_ = ComponentGrid(ports_.temperature, 0, true);
  if (!ComponentGrid(target, 0, true) || !S_ || !T_) return;
  const Grid* first = ComponentGrid(target, 0, false);
  if (!first) return;
  // Taken from the placement because a face grid's own resolution is one larger along its axis:
  // {7, 6, 6} for u over 6 cells a side.
  cells_ = first->placement.resolution;
  // Every grid is addressed by the target's cell index: grids of other counts are not read.
  if (S_->Resolution() != cells_ || T_->Resolution() != cells_) return;
  std::fill(std::begin(target_), std::end(target_), nullptr);
  if (ports_.scalarTarget) {
    kind_ = TargetKind::Scalar;
    target_[0] = ComponentGrid(target, 0, false);
  } else if (target->GetTypeId() == kTypeVectorGridChannel || target->GetTypeId() == kTypeVelocityGridChannel) {
    // A target of any other type keeps TargetKind::None, for which Execute returns without adding.
    const bool faces = target->GetTypeId() == kTypeVelocityGridChannel;
    kind_ = faces ? TargetKind::Velocity : TargetKind::Vector;
    for (std::int32_t c = 0; c < 3; ++c) {
      VecInt3D want = cells_;
      if (faces) want[c] += 1;
      target_[c] = ComponentGrid(target, c, false);
      if (!target_[c] || target_[c]->Resolution() != want) return;
    }
  }
  if (kind_ == TargetKind::Scalar && target_[0]->Resolution() != cells_) return;
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  slabCount_ = 0;
  if (!SplitGridSlabs(slabBegin_, slabEnd_, cells_, false, threads, &slabCount_)) return;
  // One full x-y layer per slab above the first, border cells included, so y * cells_.x + x
  // indexes it directly. Three slabs over 6 by 6 columns need 72 values.
  if (kind_ == TargetKind::Velocity)
    deferred_.assign(std::size_t(slabCount_ - 1) * std::size_t(cells_.x) * std::size_t(cells_.y), 0.0);
  SetState(kStateDataReady, true);
}

void GridVariableDensity::Execute(EvaluationThreadData& data) {
  VecInt3D b, e;
  if (!SlabOf(data, b, e) || kind_ == TargetKind::None) return;
  const double r = Ratio();
  const double* S = S_->cells;
  const double* T = T_->cells;
  const Grid& cell = *S_;
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      // One index serves S, T and a cell-centred target, since Prepare required equal resolutions.
      // Face grids have other strides and go through At instead.
      std::int64_t c = cell.Index(b.x, y, z);
      for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
        const double d = Density(r, S[c], T[c]);
        switch (kind_) {
          case TargetKind::Scalar: target_[0]->cells[c] += d; break;
          case TargetKind::Vector:
            for (Grid* g : target_) g->cells[c] += d;
            break;
          case TargetKind::Velocity: {
            const double h = d / 2.0;
            Grid& u = *target_[0];
            Grid& v = *target_[1];
            Grid& w = *target_[2];
            // The u and v faces of a cell stay within its z layer, so slabs stacked along z never
            // share them and can add directly.
            u.At(x, y, z) += h;
            u.At(x + 1, y, z) += h;
            v.At(x, y, z) += h;
            v.At(x, y + 1, z) += h;
            // The low w faces of a slab's bottom layer take the lower slab's adds first.
            if (z == b.z && data.threadIndex > 0)
              deferred_[std::size_t(data.threadIndex - 1) * std::size_t(cells_.x) * std::size_t(cells_.y) +
                        std::size_t(y) * std::size_t(cells_.x) + std::size_t(x)] = h;
            else
              w.At(x, y, z) += h;
            // In a slab's top layer this face is also the low face of the slab above. That slab
            // defers its own add, so two workers never write the same w face.
            w.At(x, y, z + 1) += h;
            break;
          }
          default: break;
        }
      }
    }
}

void GridVariableDensity::Finish() {
  if (HasState(kStateDataReady) && kind_ == TargetKind::Velocity) {
    Grid& w = *target_[2];
    const std::size_t layer = std::size_t(cells_.x) * std::size_t(cells_.y);
    // Starts at 1 because the first slab has no lower neighbour and added its low faces directly.
    // The n - 1 offset matches threadIndex - 1 in Execute.
    for (std::int32_t n = 1; n < slabCount_; ++n) {
      const VecInt3D& b = slabBegin_[n];
      const VecInt3D& e = slabEnd_[n];
      const double* halves = deferred_.data() + std::size_t(n - 1) * layer;
      for (std::int32_t y = b.y; y < e.y; ++y)
        for (std::int32_t x = b.x; x < e.x; ++x) w.At(x, y, b.z) += halves[std::size_t(y) * std::size_t(cells_.x) + std::size_t(x)];
    }
  }
  // Must follow the merge, which still needs the data-ready state.
  GridChannelOperator::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
