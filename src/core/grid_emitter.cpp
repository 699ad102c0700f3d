/*
 * Fills simulation channels from the cells inside a source volume's distance grid. ResolveLinks
 * finds the volume, channel pairs and constraints; Prepare works out a time factor for each pair
 * and decides whether there is anything to emit; PrepareExecute splits the grids into slabs and
 * sizes the sample lists. Execute then runs on several threads, each appending samples to lists of
 * its own and leaving the channels alone. Finish joins those lists on one thread and hands them to
 * the channels' emission handlers. The ready state links the steps: without it PrepareExecute and
 * Execute return early and Finish finds no targets.
 */
#include "core/grid_emitter.h"

#include <algorithm>

#include "channels/channel_pair.h"
#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "geometry/volume.h"
#include "particles/grid_emission_settings.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Gives null for a null volume as well as for one without volume access, since dynamic_cast passes
// null through.
const EGrid<double, double>* DistanceGrid(const iBase* volume) {
  const auto* access = dynamic_cast<const iVolumeAccess*>(volume);
  return access ? access->GetDistanceGrid() : nullptr;
}

bool HasCells(const EGrid<double, double>* grid) { return grid && grid->HasCells() && grid->count > 0; }

// The members of a multi-volume in its own order; none for any other object.
void MembersOf(const iBase* volume, std::vector<iBase*>& out) {
  if (!volume || volume->GetTypeId() != kTypeMultiVolume) return;
  if (const auto* group = dynamic_cast<const iMemberGroup*>(volume)) group->AppendMembers(out);
}

// Null when the volume is not a multi-volume or has no members, which DistanceGrid in turn makes a
// null grid.
iBase* FirstMember(const iBase* volume) {
  std::vector<iBase*> members;
  MembersOf(volume, members);
  return members.empty() ? nullptr : members.front();
}

}  // namespace

// ---- ObjectVolume

void ObjectVolume::ReleaseLinks() {
  // The volume is only pointed to here, so the link is dropped and nothing is deleted.
  iObject::ReleaseLinks();
  volume_ = nullptr;
}

// ---- ObjectGridEmitter

template <class T>
ObjectGridEmitter<T>::ObjectGridEmitter() {
  SetClassDefaults(1u << kStageEmitters, kPriority);
}

template <class T>
ObjectGridEmitter<T>::ObjectGridEmitter(BaseObject* host, TolumScene* scene) : ObjectVolume(host, scene) {
  SetClassDefaults(1u << kStageEmitters, kPriority);
}

// A copy starts with no volume, pairs or sample lists of its own; ResolveLinks has to run on it
// before it can emit.
template <class T>
ObjectGridEmitter<T>::ObjectGridEmitter(const ObjectGridEmitter& other) : ObjectVolume(other) {
  volume_ = nullptr;
}

template <class T>
ObjectGridEmitter<T>& ObjectGridEmitter<T>::operator=(const ObjectGridEmitter& other) {
  // Without this test, assigning an object to itself would clear its own links and lists.
  if (this != &other) {
    ObjectVolume::operator=(other);
    volume_ = nullptr;
    pairFactors_.clear();
    slabTables_.clear();
    pairs_.clear();
    constraints_.clear();
    targets_.clear();
    kept_.clear();
    // With no workers, Execute turns away each thread index until PrepareExecute has run again.
    workers_ = 0;
  }
  return *this;
}

template <class T>
ObjectGridEmitter<T>::~ObjectGridEmitter() = default;

// The grid that stands for the whole source when Prepare and ExtendBounds ask whether there is
// one. For a multi-volume that is the first member's alone, while EmittingVolumes returns the full
// list of members to emit from.
template <class T>
const EGrid<double, double>* ObjectGridEmitter<T>::SourceGrid() const {
  if (!volume_) return nullptr;
  if (volume_->GetTypeId() == kTypeMultiVolume) return DistanceGrid(FirstMember(volume_));
  return DistanceGrid(volume_);
}

template <class T>
void ObjectGridEmitter<T>::EmittingVolumes(std::vector<iBase*>& out) const {
  if (!volume_) return;
  if (volume_->GetTypeId() == kTypeMultiVolume)
    MembersOf(volume_, out);
  else
    out.push_back(volume_);
}

template <class T>
void ObjectGridEmitter<T>::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  if (volume_ && HasCells(SourceGrid())) volume_->ExtendBounds(min, max);
}

template <class T>
bool ObjectGridEmitter<T>::ReadParameters(int flags) {
  priority_ = kPriority;
  return ObjectVolume::ReadParameters(flags);
}

template <class T>
bool ObjectGridEmitter<T>::ResolveLinks(int flags) {
  if (!ObjectVolume::ResolveLinks(flags)) return false;
  // Cleared before the checks below, so that a failure in one of them leaves no links from an
  // earlier resolve.
  volume_ = nullptr;
  pairs_.clear();
  constraints_.clear();
  if (!scene_) return false;
  BaseObject* source = handle_.GetObjectLink(kParamSource, scene_->GetDocument());
  if (!source) return false;
  iBase* found = TolumScene::FindInContainer(source, scene_->GetContainer(kCategoryGeometry));
  // A link to an object that is in the geometry container but does not carry the volume flag
  // counts as no source.
  if (!found || !found->HasDataFlag(kDataBitVolume)) return false;
  volume_ = found;
  CollectChannelPairs(scene_, handle_.GetInExclude(kParamChannelPairs), pairs_);
  // An emitter without channel pairs has nowhere to emit and fails to resolve; constraints are
  // optional, so an empty list of them is accepted.
  if (pairs_.empty()) return false;
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

template <class T>
void ObjectGridEmitter<T>::ReleaseLinks() {
  ObjectVolume::ReleaseLinks();
  pairs_.clear();
  constraints_.clear();
  targets_.clear();
}

// Carries changes both ways. A dirty emitter, a dirty volume or a changed scene time marks the
// emitter and its pairs' channels dirty; otherwise a dirty channel, settings object or time window
// marks the emitter. This matters because Prepare, PrepareExecute and Execute skip an emitter that
// is not dirty.
template <class T>
void ObjectGridEmitter<T>::SyncDirtyState() {
  ObjectVolume::SyncDirtyState();
  const bool timeChanged = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (IsDirty() || (volume_ && volume_->IsDirty()) || timeChanged) {
    MarkDirty(false);
    for (iBase* obj : pairs_)
      if (auto* pair = dynamic_cast<ChannelPair*>(obj); pair && pair->GetChannel()) pair->GetChannel()->MarkDirty(false);
    return;
  }
  for (iBase* obj : pairs_) {
    auto* pair = dynamic_cast<ChannelPair*>(obj);
    if (!pair) continue;
    const GridEmissionSettings* settings = pair->GetSettings();
    const bool dirty = (settings && settings->IsDirty()) ||
                       (settings && settings->timeWindow && settings->timeWindow->IsDirty()) ||
                       (pair->GetChannel() && pair->GetChannel()->IsDirty());
    if (dirty) {
      MarkDirty(false);
      // One dirty pair is enough, as the emitter is marked as a whole.
      return;
    }
  }
}

template <class T>
bool ObjectGridEmitter<T>::RunsBefore(const iBase& other) const {
  // Never claims to run before particle objects or caches; for other objects the base's ordering
  // decides.
  if (other.HasDataFlag(kDataBitParticles) || other.GetCategory() == kCategoryCache) return false;
  return ObjectVolume::RunsBefore(other);
}

template <class T>
void ObjectGridEmitter<T>::Prepare(int flags) {
  if (!IsDirty()) return;
  ObjectVolume::Prepare(flags);
  if (!volume_ || pairs_.empty() || !SourceGrid()) {
    SetState(kStateDataReady, false);
    return;
  }
  // One factor for each pair, by the same index as pairs_ and later targets_. A pair without an
  // enabled time window keeps 1.0 and counts as active.
  pairFactors_.assign(pairs_.size(), 1.0);
  bool anyActive = false;
  const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto* pair = dynamic_cast<ChannelPair*>(pairs_[i]);
    const GridEmissionSettings* settings = pair ? pair->GetSettings() : nullptr;
    bool active = true;
    if (settings && settings->timeWindow && settings->timeWindow->IsEnabledState()) {
      double factor = 1.0;
      active = settings->timeWindow->Factor(now, factor);
      // A closed window stores 0, so PairAmount drops this pair while the others still emit.
      pairFactors_[i] = active ? factor : 0.0;
    }
    anyActive = anyActive || active;
  }
  // With each pair's window closed, clearing the ready state saves the walk over the grids.
  if (!anyActive) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

template <class T>
void ObjectGridEmitter<T>::ClearKept() {
  for (auto& list : kept_) list.clear();
}

template <class T>
void ObjectGridEmitter<T>::PrepareExecute(int flags) {
  // Lists, workers and targets are reset before the early return, because Finish calls
  // ApplyEmissions even when this frame has nothing to emit; empty targets make that call do
  // nothing.
  ClearKept();
  workers_ = 0;
  targets_.clear();
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  // A worker's index is also its slab's index, so there may be no more workers than kMaxGridSlabs,
  // and there is at least one.
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  std::vector<iBase*> volumes;
  EmittingVolumes(volumes);
  slabTables_.assign(volumes.size(), SlabTable{});
  for (std::size_t m = 0; m < volumes.size(); ++m) {
    SlabTable& table = slabTables_[m];
    table.volume = volumes[m];
    table.grid = DistanceGrid(volumes[m]);
    // Corner samples: one cell fewer than samples per axis; the border cells never emit.
    const VecInt3D cells = table.grid ? table.grid->Resolution() - VecInt3D{1, 1, 1} : VecInt3D{};
    // One volume without a grid, or one that can't be split, stops the emission of all of them;
    // targets and workers are still empty at this point.
    if (!table.grid || !SplitGridSlabs(table.starts, table.ends, cells, false, threads, &table.count)) {
      SetState(kStateDataReady, false);
      return;
    }
  }

  // Finds each pair's handler once, so the cell loop needs no casts for it. At most one of scalar,
  // single and vector is set; a channel of another value type leaves all three null and is passed
  // over later.
  targets_.assign(pairs_.size(), PairTarget{});
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto* pair = dynamic_cast<ChannelPair*>(pairs_[i]);
    if (!pair) continue;
    PairTarget& t = targets_[i];
    t.channel = pair->GetChannel();
    t.settings = pair->GetSettings();
    if (auto* c = dynamic_cast<iChannel<double>*>(t.channel))
      t.scalar = c->GetEmissionHandler();
    else if (auto* c = dynamic_cast<iChannel<float>*>(t.channel))
      t.single = c->GetEmissionHandler();
    else if (auto* c = dynamic_cast<iChannel<Vec3D<double>>*>(t.channel))
      t.vector = c->GetEmissionHandler();
  }
  workers_ = threads;
  // One list for each pair, volume and worker, which lets threads append without a lock: 2 pairs,
  // 3 volumes and 4 workers make 24 lists. It is sized here because Execute must not resize it
  // while threads run.
  kept_.resize(pairs_.size() * slabTables_.size() * std::size_t(workers_));
}

// The static casts rely on PrepareExecute: a handler is set only after a dynamic_cast to that same
// channel type succeeded.
template <class T>
bool ObjectGridEmitter<T>::ChannelContains(const PairTarget& target, const Vec3D<double>& p) const {
  if (target.scalar) return static_cast<const iChannel<double>*>(target.channel)->Contains(p, false);
  if (target.single) return static_cast<const iChannel<float>*>(target.channel)->Contains(p, false);
  if (target.vector) return static_cast<const iChannel<Vec3D<double>>*>(target.channel)->Contains(p, false);
  return false;
}

// The amount one pair emits at p, before the settings' own amount is applied; 0 means no sample is
// kept. With a step of 0.02, a time factor of 0.5, weight mode 0 and no constraints it returns
// 0.02 * 0.5 = 0.01. It runs on several threads at once and changes no members itself.
template <class T>
double ObjectGridEmitter<T>::PairAmount(std::size_t pair, const Vec3D<double>& p, const iBase* volume, LONG thread) {
  const PairTarget& target = targets_[pair];
  const double f = pairFactors_[pair];
  if (!target.channel || f == 0.0 || !target.settings || !ChannelContains(target, p)) return 0.0;
  const GridEmissionSettings& settings = *target.settings;
  // Per substep the full amount goes in each time; otherwise it is a rate scaled by the step,
  // which is 0 when there is no frame time.
  double a = settings.perSubstep ? 1.0 : (frameTime_ ? frameTime_->step : 0.0);
  for (iBase* obj : constraints_) {
    if (!obj->IsEnabledState()) continue;
    auto* constraint = dynamic_cast<Constraint*>(obj);
    if (!constraint) continue;
    const bool goOn = constraint->Evaluate(p, a, this, thread);
    if (a == 0.0) return 0.0;
    // A constraint that returns false ends the chain, but the amount reached so far still counts;
    // only an amount of exactly 0 rejects the point.
    if (!goOn) break;
  }
  switch (settings.weightMode) {
    case 0:
      a *= f;
      break;
    case 1:
    case 2: {
      const auto* v = dynamic_cast<const VolumeBase*>(volume);
      // The distance comes from the member volume whose grid holds the cell, not from the
      // multi-volume. One that is not a VolumeBase counts as distance 0, which in mode 1 emits
      // nothing.
      const double d = v ? v->GetNormalisedDistance(p) : 0.0;
      if (settings.weightMode == 1)
        a *= d * f;
      else if (settings.weightCurve)
        a *= C4D_InterfaceHandler::SampleSplineData(settings.weightCurve, float(d)) * f;
      break;
    }
    default:
      break;
  }
  return a;
}

template <class T>
void ObjectGridEmitter<T>::EmitSlab(const SlabTable& table, std::int32_t slab, std::size_t tableIndex, LONG thread) {
  const EGrid<double, double>& g = *table.grid;
  // The end is exclusive on each axis. The slab was split from the cell count, one less than the
  // samples, so the +1 neighbours read below stay inside the grid.
  const VecInt3D start = table.starts[slab], end = table.ends[slab];
  const double h = double(g.placement.cellSize);
  const Vec3D<double> origin = g.placement.scaledOrigin;
  const std::int64_t* corner = g.cornerOffsets;  // (i+1,j+1,k), (i+1,j,k+1), (i,j+1,k+1), (i+1,j+1,k+1)
  const std::int64_t nx = g.nx, sl = g.slice;
  const std::size_t pairs = targets_.size();
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      const double* row = g.cells + g.Index(0, j, k);
      for (std::int32_t i = start.x; i < end.x; ++i) {
        const double* c = row + i;
        // The eight corner samples of cell (i, j, k); their mean, taken below, stands for the
        // distance at the cell's centre.
        const double sum = c[0] + c[1] + c[nx] + c[corner[0]] + c[sl] + c[corner[1]] + c[corner[2]] + c[corner[3]];
        // Not positive: exactly 0 emits, +1e-9 does not (nor does a NaN).
        if (!(sum * 0.125 <= 0.0)) continue;
        // The cell's centre: with h = 0.1 and an origin of 1.0, i = 3 gives x = 3.5 * 0.1 + 1.0 =
        // 1.35.
        const Vec3D<double> p{(i + 0.5) * h + origin.x, (j + 0.5) * h + origin.y, (k + 0.5) * h + origin.z};
        for (std::size_t pr = 0; pr < pairs; ++pr) {
          const double a = PairAmount(pr, p, table.volume, thread);
          if (a == 0.0) continue;
          const double value = a * targets_[pr].settings->GetAmount();
          Kept(pr, tableIndex, thread).push_back(EmissionSample<double>{value, p});
        }
      }
    }
}

template <class T>
void ObjectGridEmitter<T>::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG w = data.threadIndex;
  // Threads beyond the prepared workers have no lists to write to.
  if (w < 0 || w >= workers_) return;
  for (std::size_t m = 0; m < slabTables_.size(); ++m) {
    const SlabTable& table = slabTables_[m];
    // Worker w takes slab w of each volume. A small grid may split into fewer slabs than there are
    // workers: with 5 slabs, workers 5 and up skip that volume.
    if (w < table.count && table.grid && table.grid->HasCells()) EmitSlab(table, w, m, w);
  }
}

namespace {

template <class V>
void Emit(iEmissionHandler<V>* handler, const std::vector<EmissionSample<V>>& samples,
          const GridEmissionSettings& settings, LONG workers) {
  // EmitSamples returning false means that it did not take the samples, and the loop below passes
  // them on instead.
  if (samples.empty() || EmitSamples(handler, samples, settings, workers)) return;
  // Not a handler that splits by destination: one after another, in the same order.
  const EmissionCellList none;
  for (const EmissionSample<V>& s : samples) handler->EmitToCell(s.value, s.position, settings, none);
}

}  // namespace

template <class T>
void ObjectGridEmitter<T>::ApplyEmissions() {
  std::vector<EmissionSample<double>> joined;
  for (std::size_t pr = 0; pr < targets_.size(); ++pr) {
    const PairTarget& target = targets_[pr];
    if (!target.settings || !(target.scalar || target.single || target.vector)) continue;
    joined.clear();
    // Joining by volume and then by worker keeps the order of samples independent of which thread
    // finished first.
    for (std::size_t m = 0; m < slabTables_.size(); ++m)
      for (LONG w = 0; w < workers_; ++w) {
        const auto& list = Kept(pr, m, w);
        joined.insert(joined.end(), list.begin(), list.end());
      }
    if (joined.empty()) continue;
    if (target.scalar) {
      Emit(target.scalar, joined, *target.settings, workers_);
    } else if (target.single) {
      std::vector<EmissionSample<float>> samples(joined.size());
      for (std::size_t s = 0; s < joined.size(); ++s) samples[s] = {float(joined[s].value), joined[s].position};
      Emit(target.single, samples, *target.settings, workers_);
    } else {
      // One value per cell: every component takes it.
      std::vector<EmissionSample<Vec3D<double>>> samples(joined.size());
      for (std::size_t s = 0; s < joined.size(); ++s) {
        const double v = joined[s].value;
        samples[s] = {Vec3D<double>{v, v, v}, joined[s].position};
      }
      Emit(target.vector, samples, *target.settings, workers_);
    }
  }
  // Emptied once applied, so that a second call can't emit the same samples twice.
  ClearKept();
}

template <class T>
void ObjectGridEmitter<T>::Finish() {
  // Comes first, while the targets, their settings and the kept samples are still in place.
  ApplyEmissions();
  SetState(kStateDataReady, false);
  pairFactors_.clear();
  FinishConstraints(constraints_);
  ObjectVolume::Finish();
}

// The member templates are defined in this source file, so another value type needs its own
// instantiation here to link.
template class ObjectGridEmitter<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
