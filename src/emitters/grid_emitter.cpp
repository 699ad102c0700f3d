/*
 * Emits from a volume, or from the members of a multi-volume, into grid channels in two phases.
 * Execute runs on several workers at once, finds the volume cells whose mean corner distance is
 * not positive and only keeps the amounts, sorted by the slab of channel layers they will change.
 * Finish then delivers them slab by slab, possibly on threads, so that no two threads write the
 * same layer. Prepare and PrepareExecute must run before Execute, since they set the time factors,
 * slab tables and targets both phases read. Replaying the amounts in cell order makes the result
 * independent of the number of workers.
 */
#include "emitters/grid_emitter.h"

#include <algorithm>
#include <climits>
#include <memory>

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

// Accepts null, so callers can pass the result of a failed lookup straight in.
bool HasCells(const EGrid<double, double>* grid) { return grid && grid->HasCells() && grid->count > 0; }

// The members of a multi-volume in its own order; none for any other object.
void MembersOf(const iBase* volume, std::vector<iBase*>& out) {
  // Appends to out without clearing it.
  if (!volume || volume->GetTypeId() != kTypeMultiVolume) return;
  if (const auto* group = dynamic_cast<const iMemberGroup*>(volume)) group->AppendMembers(out);
}

iBase* FirstMember(const iBase* volume) {
  std::vector<iBase*> members;
  MembersOf(volume, members);
  return members.empty() ? nullptr : members.front();
}

}  // namespace

// ---- ObjectVolume

void ObjectVolume::ReleaseLinks() {
  iObject::ReleaseLinks();
  volume_ = nullptr;
}

// Null for an object that offers no volume access and also for a null volume, as dynamic_cast
// passes null through.
const EGrid<double, double>* ObjectVolume::DistanceGrid(const iBase* volume) {
  const auto* access = dynamic_cast<const iVolumeAccess*>(volume);
  return access ? access->GetDistanceGrid() : nullptr;
}

// A multi-volume answers with the grid of its first member alone. This serves as a test for
// something to emit from; the walk over all members goes through EmittingVolumes.
const EGrid<double, double>* ObjectVolume::SourceGrid() const {
  if (!volume_) return nullptr;
  if (volume_->GetTypeId() == kTypeMultiVolume) return DistanceGrid(FirstMember(volume_));
  return DistanceGrid(volume_);
}

void ObjectVolume::EmittingVolumes(std::vector<iBase*>& out) const {
  if (!volume_) return;
  if (volume_->GetTypeId() == kTypeMultiVolume)
    MembersOf(volume_, out);
  else
    out.push_back(volume_);
}

// Fills one table for one volume and returns false when the grid cannot be split. The table keeps
// a plain pointer to the grid, which Execute and later Deliver read, so the grid must stay in
// place until Finish is through.
bool ObjectVolume::SplitVolume(const iBase* volume, const EGrid<double, double>& grid, LONG threads,
                               SlabTable& table) {
  // Null when the object is no VolumeBase; PairAmount then takes the distance as 0.
  table.volume = dynamic_cast<const VolumeBase*>(volume);
  table.grid = &grid;
  // Corner samples: one cell fewer than samples per axis; the border cells never emit.
  return SplitGridSlabs(table.starts, table.ends, grid.Resolution() - VecInt3D{1, 1, 1}, false, threads, &table.count);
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

// Copies only the settings of the base. Links, targets and kept emissions start out empty, so the
// copy has to resolve its links before it can emit.
template <class T>
ObjectGridEmitter<T>::ObjectGridEmitter(const ObjectGridEmitter& other) : ObjectVolume(other) {
  volume_ = nullptr;
}

// Has to clear by hand what the copy constructor gets empty for free; otherwise targets and slab
// tables of this emitter's last pass would survive next to the new settings.
template <class T>
ObjectGridEmitter<T>& ObjectGridEmitter<T>::operator=(const ObjectGridEmitter& other) {
  if (this != &other) {
    ObjectVolume::operator=(other);
    volume_ = nullptr;
    pairFactors_.clear();
    slabTables_.clear();
    pairs_.clear();
    constraints_.clear();
    targets_.clear();
    kept_.clear();
    workers_ = 0;
  }
  return *this;
}

template <class T>
ObjectGridEmitter<T>::~ObjectGridEmitter() = default;

// Leaves min and max untouched when there is no grid with cells.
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
  // Cleared ahead of the checks below, since each of them can return early and must not leave
  // pointers from an earlier resolve behind.
  volume_ = nullptr;
  pairs_.clear();
  constraints_.clear();
  if (!scene_) return false;
  BaseObject* source = handle_.GetObjectLink(kParamSource, scene_->GetDocument());
  if (!source) return false;
  iBase* found = TolumScene::FindInContainer(source, scene_->GetContainer(kCategoryGeometry));
  // The source must be a geometry object that also carries the volume bit; being listed in the
  // category is not enough.
  if (!found || !found->HasDataFlag(kDataBitVolume)) return false;
  volume_ = found;
  CollectChannelPairs(scene_, handle_.GetInExclude(kParamChannelPairs), pairs_);
  if (pairs_.empty()) return false;
  // Constraints are optional: an empty list still counts as resolved, while a missing pair does
  // not.
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

// Targets hold plain pointers to channels and settings of the scene, so they have to go together
// with the pairs they came from.
template <class T>
void ObjectGridEmitter<T>::ReleaseLinks() {
  ObjectVolume::ReleaseLinks();
  pairs_.clear();
  constraints_.clear();
  targets_.clear();
}

// Passes changes both ways. A change of the emitter, its volume or the scene time marks the
// emitter and the channels of its pairs; otherwise a dirty setting, time window or channel marks
// the emitter. Prepare and Execute return at once on a clean emitter, so a change missed here
// would mean no emission.
template <class T>
void ObjectGridEmitter<T>::SyncDirtyState() {
  ObjectVolume::SyncDirtyState();
  const bool timeChanged = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (IsDirty() || (volume_ && volume_->IsDirty()) || timeChanged) {
    MarkDirty(false);
    for (iBase* obj : pairs_)
      if (auto* pair = dynamic_cast<ChannelPair*>(obj); pair && pair->GetChannel())
        pair->GetChannel()->MarkDirty(false);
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
      return;
    }
  }
}

// Never asks to run ahead of particle objects or caches; for the rest the base decides.
template <class T>
bool ObjectGridEmitter<T>::RunsBefore(const iBase& other) const {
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
  // One factor per pair in the order of pairs_; it stays 1 for a pair without an enabled time
  // window.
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
      // A closed window is stored as 0, which PairAmount takes as nothing to emit. With one of two
      // pairs closed the factors are 1 and 0 and the emitter still runs; with both closed it is
      // not ready.
      pairFactors_[i] = active ? factor : 0.0;
    }
    anyActive = anyActive || active;
  }
  if (!anyActive) {
    SetState(kStateDataReady, false);
    return;
  }
  // Prepared only once it is certain that some pair is active.
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

// Empties the lists but not their memory, so the next pass can fill them with fewer allocations.
template <class T>
void ObjectGridEmitter<T>::ClearKept() {
  for (WorkerEmissions& worker : kept_)
    for (auto& list : worker.lists) list.clear();
}

// Gives the layers of slab d as a half-open range. With 10 layers and 3 slabs the inner bounds are
// 3 and 6, so the slabs take 3, 3 and 4 layers. The product is formed in 64 bits so that it cannot
// overflow.
template <class T>
EmissionLayers ObjectGridEmitter<T>::PairTarget::Slab(std::int32_t d, std::int32_t count) const {
  // The outer slabs are open: whatever a sample writes belongs to some worker.
  const auto bound = [&](std::int32_t i) { return std::int32_t(std::int64_t(layers) * i / count); };
  return EmissionLayers{d == 0 ? INT32_MIN : bound(d), d == count - 1 ? INT32_MAX : bound(d + 1)};
}

template <class T>
void ObjectGridEmitter<T>::PrepareExecute(int flags) {
  // Reset before the readiness test: with workers_ at 0, Execute turns each worker away and Finish
  // has nothing to deliver.
  ClearKept();
  workers_ = 0;
  targets_.clear();
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  // The upper limit matches the fixed pointer array in DeliverAll.
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  std::vector<iBase*> volumes;
  EmittingVolumes(volumes);
  slabTables_.clear();
  for (iBase* volume : volumes) {
    // A member without a grid has nothing to emit from; it is skipped, not read as distance 0.
    const EGrid<double, double>* grid = DistanceGrid(volume);
    if (!grid) continue;
    // A failed split ends the pass for the whole emitter, not just for this volume.
    if (!SplitVolume(volume, *grid, threads, slabTables_.emplace_back())) {
      SetState(kStateDataReady, false);
      return;
    }
  }
  if (slabTables_.empty()) {
    SetState(kStateDataReady, false);
    return;
  }

  // Keeps the length and order of pairs_, so one index fits pairs_, pairFactors_ and targets_. A
  // pair that cannot be used stays as an empty target instead of moving the others up.
  targets_.assign(pairs_.size(), PairTarget{});
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto* pair = dynamic_cast<ChannelPair*>(pairs_[i]);
    if (!pair) continue;
    PairTarget& t = targets_[i];
    t.channel = pair->GetChannel();
    t.settings = pair->GetSettings();
    if (!t.settings) continue;
    t.amount = t.settings->GetAmount();
    // Takes the largest layer count of the component grids, because these can differ in height; a
    // component that does not exist is passed over.
    auto layersOf = [&t](auto* channel) {
      for (std::int32_t c = 0; c < 3; ++c)
        if (const auto* g = channel->GetGrid(c)) t.layers = std::max(t.layers, g->nz);
    };
    // At most one of the three handlers is set, by the channel's value type; the later code picks
    // its branch by which one is not null.
    if (auto* c = dynamic_cast<Channel_Dynamic<double, GridD>*>(t.channel)) {
      t.scalar = dynamic_cast<ChannelEmissionHandler<double, GridD>*>(c->GetEmissionHandler());
      layersOf(c);
    } else if (auto* c = dynamic_cast<Channel_Dynamic<float, GridF>*>(t.channel)) {
      t.single = dynamic_cast<ChannelEmissionHandler<float, GridF>*>(c->GetEmissionHandler());
      layersOf(c);
    } else if (auto* c = dynamic_cast<Channel_Dynamic<Vec3D<double>, GridD>*>(t.channel)) {
      t.vector = dynamic_cast<ChannelEmissionHandler<Vec3D<double>, GridD>*>(c->GetEmissionHandler());
      layersOf(c);
    }
  }
  workers_ = threads;
  // Turns Slab around into a table from layer to slab, with the open outer ends cut to the real
  // layers. For 10 layers and 3 workers it reads 0 0 0 1 1 1 2 2 2 2.
  for (PairTarget& t : targets_) {
    t.slabOfLayer.resize(std::size_t(std::max(t.layers, 0)));
    for (std::int32_t d = 0; d < std::int32_t(workers_); ++d) {
      const EmissionLayers slab = t.Slab(d, std::int32_t(workers_));
      for (std::int32_t z = std::max(slab.begin, 0); z < std::min(slab.end, t.layers); ++z)
        t.slabOfLayer[std::size_t(z)] = d;
    }
  }
  if (kept_.size() != std::size_t(workers_)) kept_.resize(std::size_t(workers_));
  // One list for each combination of pair, volume table and destination slab: 2 pairs, 1 volume
  // and 3 workers need 6 lists per worker. They are sized here, so Execute only appends to them.
  for (WorkerEmissions& worker : kept_) worker.lists.resize(pairs_.size() * slabTables_.size() * std::size_t(workers_));
}

// False for a target without a handler, so PairAmount gives it nothing.
template <class T>
bool ObjectGridEmitter<T>::ChannelContains(const PairTarget& target, const Vec3D<double>& p) const {
  if (target.scalar) return target.scalar->GetChannel()->Contains(p, false);
  if (target.single) return target.single->GetChannel()->Contains(p, false);
  if (target.vector) return target.vector->GetChannel()->Contains(p, false);
  return false;
}

// Asks with the same settings and the same empty cell list that Deliver uses, so the layers named
// here are the ones the delivery will write.
template <class T>
EmissionLayers ObjectGridEmitter<T>::TouchedLayers(const PairTarget& target, const Vec3D<double>& p) const {
  static const EmissionCellList kNoCells;
  if (target.scalar) return target.scalar->TouchedLayers(p, *target.settings, kNoCells);
  if (target.single) return target.single->TouchedLayers(p, *target.settings, kNoCells);
  if (target.vector) return target.vector->TouchedLayers(p, *target.settings, kNoCells);
  return EmissionLayers{0, 0};
}

// Returns the weight of one cell for one pair, before the pair's own amount is applied. The cheap
// exits come first: no handler, a closed time window, no settings or a point outside the channel.
template <class T>
double ObjectGridEmitter<T>::PairAmount(std::size_t pair, const Vec3D<double>& p, const VolumeBase* volume,
                                        LONG thread) {
  const PairTarget& target = targets_[pair];
  const double f = pairFactors_[pair];
  if (!target.Writable() || f == 0.0 || !target.settings || !ChannelContains(target, p)) return 0.0;
  const GridEmissionSettings& settings = *target.settings;
  // Per substep the full amount is given each time; otherwise it is scaled by the length of the
  // step, so a step of 0.02 gives 0.02 of it.
  double a = settings.perSubstep ? 1.0 : (frameTime_ ? frameTime_->step : 0.0);
  for (iBase* obj : constraints_) {
    if (!obj->IsEnabledState()) continue;
    auto* constraint = dynamic_cast<Constraint*>(obj);
    if (!constraint) continue;
    // Changes a in place. Zero ends the matter, whatever the answer; a false answer with a nonzero
    // value skips the remaining constraints but keeps what has been reached so far.
    const bool goOn = constraint->Evaluate(p, a, this, thread);
    if (a == 0.0) return 0.0;
    if (!goOn) break;
  }
  // The distance scales the amount directly in mode 1 and through the curve in mode 2. With a =
  // 0.5, d = 0.5 and f = 0.8, mode 0 gives 0.4 and mode 1 gives 0.2.
  switch (settings.weightMode) {
    case 0:
      a *= f;
      break;
    case 1:
    case 2: {
      const double d = volume ? volume->GetNormalisedDistance(p) : 0.0;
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

// Files the emission under each slab it reaches into. With slabs of layers 0-2 and 3-5, an
// emission touching layers 2 and 3 goes into both lists. It is not counted twice, since each
// delivery writes only the layers of its own slab.
template <class T>
void ObjectGridEmitter<T>::Keep(WorkerEmissions& kept, std::size_t pair, std::size_t table, const Vec3D<double>& p,
                                const Emission& e) {
  const PairTarget& target = targets_[pair];
  const EmissionLayers touched = TouchedLayers(target, p);
  if (touched.Empty()) return;  // nothing of the channel would change
  // Every slab from the one of the first layer to the one of the last.
  const std::int32_t last = target.SlabOf(touched.end - 1);
  for (std::int32_t d = target.SlabOf(touched.begin); d <= last; ++d)
    kept.lists[ListIndex(pair, table, d)].push_back(e);
}

// Visits one slab of a volume in rising cell order, which the merge in Deliver depends on. It
// writes to no channel, only to this thread's own lists, so no lock is needed.
template <class T>
void ObjectGridEmitter<T>::EmitSlab(const SlabTable& table, std::int32_t slab, std::size_t tableIndex, LONG thread) {
  const EGrid<double, double>& g = *table.grid;
  const VecInt3D start = table.starts[slab], end = table.ends[slab];
  const std::int64_t* corner = g.cornerOffsets;  // (i+1,j+1,k), (i+1,j,k+1), (i,j+1,k+1), (i+1,j+1,k+1)
  const std::int64_t nx = g.nx, sl = g.slice;
  const std::size_t pairs = targets_.size();
  WorkerEmissions& kept = kept_[std::size_t(thread)];
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      const std::int64_t row = g.Index(0, j, k);
      for (std::int32_t i = start.x; i < end.x; ++i) {
        const double* c = g.cells + row + i;
        // The distance of a cell is the mean of its eight corners. Seven corners at -1 and one at
        // 5 sum to -2, a mean of -0.25, so the cell emits although one corner lies outside.
        const double sum = c[0] + c[1] + c[nx] + c[corner[0]] + c[sl] + c[corner[1]] + c[corner[2]] + c[corner[3]];
        // Not positive: exactly 0 emits, +1e-9 does not (nor does a NaN).
        if (!(sum * 0.125 <= 0.0)) continue;
        const Vec3D<double> p = CellPosition(g, i, j, k);
        for (std::size_t pr = 0; pr < pairs; ++pr) {
          const double a = PairAmount(pr, p, table.volume, thread);
          // Stores the cell index instead of the position; Deliver sorts by it and works the
          // position out again.
          if (a != 0.0) Keep(kept, pr, tableIndex, p, Emission{a * targets_[pr].amount, row + i});
        }
      }
    }
}

template <class T>
void ObjectGridEmitter<T>::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG w = data.threadIndex;
  // Also covers a pass that was not set up, where workers_ is 0.
  if (w < 0 || w >= workers_) return;
  for (std::size_t m = 0; m < slabTables_.size(); ++m) {
    const SlabTable& table = slabTables_[m];
    // A thin volume can have fewer slabs than there are workers; those left over skip it.
    if (w < table.count && table.grid && table.grid->HasCells()) EmitSlab(table, w, m, w);
  }
}

// Replays the kept emissions of slab d. It only reads the lists and limits each write to the
// layers of its slab, which is why different slabs can be delivered at the same time.
template <class T>
void ObjectGridEmitter<T>::Deliver(std::int32_t d) {
  static const EmissionCellList kNoCells;
  const std::int32_t count = std::int32_t(workers_);
  const std::size_t pairs = targets_.size();
  std::vector<EmissionLayers> slabs(pairs);
  for (std::size_t pr = 0; pr < pairs; ++pr) slabs[pr] = targets_[pr].Slab(d, count);
  // Cell by cell, and in each cell pair by pair, as a single worker emits: two pairs that feed one
  // channel (a replace, or an add up to a cap, spread over neighbours) must take turns per cell,
  // not one after the other over the whole volume. Each list is in cell order already.
  std::vector<const std::vector<Emission>*> lists(pairs);
  std::vector<std::size_t> next(pairs);
  for (std::size_t m = 0; m < slabTables_.size(); ++m) {
    const EGrid<double, double>& g = *slabTables_[m].grid;
    // Worker w has read slab w of the volume, so going through the workers in order keeps the
    // cells in rising order across their lists.
    for (const WorkerEmissions& worker : kept_) {
      for (std::size_t pr = 0; pr < pairs; ++pr) {
        lists[pr] = targets_[pr].Writable() ? &worker.lists[ListIndex(pr, m, d)] : nullptr;
        next[pr] = 0;
      }
      for (;;) {
        // Merges the lists of the pairs by taking the smallest next cell; the strict comparison
        // lets the earlier pair go first on a tie. If pair 0 holds cells 4 and 9 and pair 1 holds
        // 4 and 6, the order is 4 of pair 0, 4 of pair 1, then 6 and 9.
        std::size_t pick = pairs;
        for (std::size_t pr = 0; pr < pairs; ++pr)
          if (lists[pr] && next[pr] < lists[pr]->size() &&
              (pick == pairs || (*lists[pr])[next[pr]].cell < (*lists[pick])[next[pick]].cell))
            pick = pr;
        if (pick == pairs) break;
        const Emission& e = (*lists[pick])[next[pick]++];
        const PairTarget& t = targets_[pick];
        // Splits the index back into cell coordinates. With nx = 10 and a slice of 80, index 253
        // leaves a rest of 13 and means cell (3, 1, 3).
        const std::int64_t rest = e.cell % g.slice;
        const Vec3D<double> p =
            CellPosition(g, std::int32_t(rest % g.nx), std::int32_t(rest / g.nx), std::int32_t(e.cell / g.slice));
        if (t.scalar) {
          t.scalar->EmitToCellInLayers(e.value, p, *t.settings, kNoCells, slabs[pick]);
        } else if (t.single) {
          t.single->EmitToCellInLayers(float(e.value), p, *t.settings, kNoCells, slabs[pick]);
        } else {
          // One value per cell: every component takes it.
          t.vector->EmitToCellInLayers(Vec3D<double>{e.value, e.value, e.value}, p, *t.settings, kNoCells,
                                       slabs[pick]);
        }
      }
    }
  }
}

namespace {

// Delivers one destination slab of an emitter's kept emissions.
template <class Owner>
class DeliveryThread : public C4DThread {
 public:
  DeliveryThread(Owner* owner, std::int32_t slab) : owner_(owner), slab_(slab) {}
  // Ends the thread while owner_ and slab_ still exist, since Main reads both.
  ~DeliveryThread() override { End(TRUE); }
  void Main() override { owner_->Deliver(slab_); }
  const CHAR* GetThreadName() override { return "Grid Emitter Delivery"; }

 private:
  Owner* owner_;
  std::int32_t slab_;
};

}  // namespace

// Chooses between threads and a plain loop; both give the same cells.
template <class T>
void ObjectGridEmitter<T>::DeliverAll() {
  std::int32_t busy = 0;  // slabs with something to deliver
  for (std::int32_t d = 0; d < std::int32_t(workers_); ++d) {
    bool any = false;
    for (std::size_t pr = 0; pr < targets_.size() && !any; ++pr)
      for (std::size_t m = 0; m < slabTables_.size() && !any; ++m)
        for (const WorkerEmissions& worker : kept_) any = any || !worker.lists[ListIndex(pr, m, d)].empty();
    busy += any;
  }
  if (busy == 0) return;
  // With a single busy slab, threads would gain nothing, so the calling thread does the work.
  if (busy == 1 || workers_ == 1) {
    for (std::int32_t d = 0; d < std::int32_t(workers_); ++d) Deliver(d);
    return;
  }
  // Slabs own disjoint layers, so they may run in any order, at once or one after another.
  std::vector<std::unique_ptr<DeliveryThread<ObjectGridEmitter>>> threads;
  // The pool takes plain pointers; the threads vector owns the objects and, being declared before
  // the pool, outlives it.
  C4DThread* pointers[kMaxGridSlabs] = {};
  for (std::int32_t d = 0; d < std::int32_t(workers_); ++d) {
    threads.push_back(std::make_unique<DeliveryThread<ObjectGridEmitter>>(this, d));
    pointers[d] = threads.back().get();
  }
  MPThreadPool pool;
  if (pool.Init(nullptr, workers_, pointers) == 1 && pool.Start()) {
    // Must not return earlier, because Finish empties the lists the threads are reading.
    pool.Wait();
    return;
  }
  // Reached when the pool cannot be set up or started: the same slabs are delivered one by one.
  for (std::int32_t d = 0; d < std::int32_t(workers_); ++d) Deliver(d);
}

// Delivery has to come first, as it needs the kept lists that are emptied right after it. A second
// call finds them empty and delivers nothing.
template <class T>
void ObjectGridEmitter<T>::Finish() {
  DeliverAll();
  ClearKept();
  SetState(kStateDataReady, false);
  pairFactors_.clear();
  FinishConstraints(constraints_);
  ObjectVolume::Finish();
}

// The member definitions live in this source file, so another value type would need its own line
// here to link.
template class ObjectGridEmitter<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
