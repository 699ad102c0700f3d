/*
 * Samples a grid source at the position of each particle in the listed groups and stores the
 * result in one particle property. ResolveLinks turns the parameters into groups, one source and
 * the ports; Prepare settles the time factor and whether the step can run; PrepareExecute cuts the
 * live particles into chunks; the workers in Execute take chunks and hand them to WriteRange;
 * Finish drops the chunks. The kStateDataReady flag carries the verdict from one step to the next,
 * so the steps must run in that order. The source pointers and the adds_ table are filled before
 * Execute and only read in it.
 */
#include "operators/grid_to_particles.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/multi_volume.h"
#include "geometry/volume.h"
#include "particles/particle_group.h"
#include "particles/played_replacements.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Chunks of a group's particles: about this many, of at least this many particles.
constexpr std::int32_t kChunksPerGroup = 64;
constexpr std::int32_t kLeastChunk = 64;

// The kind of value the target property stores, which decides how a sample is converted. kNone
// stands for an id outside the known ranges and makes WriteRange write nothing.
enum class TargetKind { kNone, kScalar, kVector, kState };

// Picks the kind from the id alone: 3 gives a scalar, 27 a vector, 52 a state, while -1 or 78
// gives kNone.
TargetKind KindOfProperty(std::int32_t id) {
  if ((id >= 0 && id <= 24) || id == 75) return TargetKind::kScalar;
  if ((id >= 25 && id <= 49) || id == 76) return TargetKind::kVector;
  if ((id >= 50 && id <= 74) || id == 77) return TargetKind::kState;
  return TargetKind::kNone;
}

// Turns a position into cell units of the channel's first grid, axis by axis: with its origin at 0
// and a cell size of 0.1, 0.55 becomes 5.5. The grid pointer is dereferenced unchecked, so callers
// first ask ChannelHasSourceGrid.
template <class Channel>
Vec3D<double> CellCoordinates(Channel* channel, const Vec3D<double>& p) {
  const GridSpace& s = channel->GetSourceGrid(0)->placement;
  return Mul(p - s.scaledOrigin, s.invCellSize);
}

}  // namespace

GridToParticles::GridToParticles(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

GridToParticles::GridToParticles(const GridToParticles& other)
    : iObject(other), mode_(other.mode_), interpolation_(other.interpolation_) {}

// The bits are tested in the order 2, 1, 4 and the first one set wins: 3 and 6 give type 2, 5
// gives 0. A positive value with none of them, such as 8, gives 3. Zero or less gives -1, which
// ResolveLinks skips.
LONG GridToParticles::TypeOfEntryFlags(LONG flags) {
  if (flags <= 0) return -1;
  if (flags & 2) return 2;
  if (flags & 1) return 0;
  if (flags & 4) return 1;
  return 3;
}

bool GridToParticles::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  mode_ = static_cast<std::int32_t>(handle_.GetLong(kParamMode, 1));
  interpolation_ = static_cast<std::int32_t>(handle_.GetLong(kParamInterpolation, 0));
  return true;
}

// Clears the flags together with the pointers, because the later steps test the flags first.
void GridToParticles::ClearSource() {
  scalar_ = nullptr;
  vector_ = nullptr;
  volume_ = nullptr;
  multiVolume_ = nullptr;
  sourceScalar_ = sourceVector_ = sourceVolume_ = false;
}

// Fails without a scene or with a missing or empty group list. Entries that cannot be resolved are
// skipped, so it can also succeed with no group at all; Prepare then leaves the step not ready.
// groups and types grow in pairs, so one index addresses both.
bool GridToParticles::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  ports_.groups.clear();
  ports_.types.clear();
  const InExcludeData* list = handle_.GetInExclude(kParamGroups);
  if (!list || list->GetObjectCount() == 0) return false;
  BaseDocument* doc = scene_->GetDocument();
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    BaseList2D* op = list->ObjectFromIndex(doc, i);
    const LONG type = TypeOfEntryFlags(list->GetFlags(i));
    if (!op || type < 0) continue;
    if (iBase* group = FindParticleObject(scene_, op)) {
      ports_.groups.push_back(group);
      ports_.types.push_back(type);
    }
  }

  // The window is optional, and without one the time factor stays 1. Without a property Prepare
  // does not let the step run.
  if (iBase* window = FindSettingsObject(scene_, handle_.GetObjectLink(kParamWindow, doc)))
    ports_.SetPort(kPortWindow, window);
  if (iBase* property = FindPropertyObject(scene_, handle_.GetObjectLink(kParamProperty, doc)))
    ports_.SetPort(kPortProperty, property);

  // A scalar channel wins over a vector channel, which wins over a volume, then a solver's field.
  ClearSource();
  const BaseObject* op = handle_.GetObjectLink(kParamSource, doc);
  iBase* source = nullptr;
  if ((source = FindScalarChannel(scene_, op))) {
    scalar_ = dynamic_cast<ScalarChannelD*>(source);
  } else if ((source = FindVectorChannel(scene_, op))) {
    vector_ = dynamic_cast<VectorChannelD*>(source);
  } else if ((source = FindInScene(scene_, op, kCategoryGeometry, kDataBitVolume))) {
    // Both casts are tried on the same object; where both succeed, WriteRange asks the
    // multi-volume first.
    volume_ = dynamic_cast<VolumeBase*>(source);
    multiVolume_ = dynamic_cast<MultiVolume*>(source);
  } else if ((vector_ = FindSolverVelocityChannel(scene_, op))) {
    source = vector_;
  }
  // The flags follow the cast pointers, not the lookups: an object that was found but has another
  // type leaves them false and the source port unset.
  sourceScalar_ = scalar_ != nullptr;
  sourceVector_ = vector_ != nullptr;
  sourceVolume_ = volume_ || multiVolume_;
  if (sourceScalar_ || sourceVector_ || sourceVolume_) ports_.SetPort(kPortSource, source);

  ports_.constraints.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

void GridToParticles::ReleaseLinks() {
  for (LONG port : {kPortWindow, kPortSource, kPortProperty}) ports_.RemovePort(port);
  ports_.constraints.clear();
  ports_.groups.clear();
  ports_.types.clear();
  ClearSource();
  iObject::ReleaseLinks();
}

// Makes the operator dirty when the scene's time changed or a constraint, window, source or
// property is dirty. The mark is then passed on to all of these linked objects, so one dirty link
// makes the whole set run again.
void GridToParticles::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  bool dirty = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  std::vector<iBase*> linked = ports_.constraints;
  for (LONG port : {kPortWindow, kPortSource, kPortProperty})
    if (void* p = ports_.GetPort(port)) linked.push_back(static_cast<iBase*>(p));
  for (iBase* obj : linked) dirty = dirty || (obj && obj->IsDirty());
  if (!dirty) return;
  MarkDirty(false);
  for (iBase* obj : linked)
    if (obj) obj->MarkDirty(false);
}

// Leaves the ready flag as it was when the operator is not dirty. An enabled time window supplies
// the factor, and a window that yields none turns the step off.
void GridToParticles::Prepare(int flags) {
  if (!IsDirty()) return;
  timeFactor_ = 1.0;
  if (auto* window = static_cast<iBase*>(ports_.GetPort(kPortWindow)); window && window->IsEnabledState()) {
    if (auto* duration = dynamic_cast<Duration*>(window)) {
      const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
      if (!duration->Factor(now, timeFactor_)) {
        timeFactor_ = 0.0;
        SetState(kStateDataReady, false);
        return;
      }
    }
  }
  // WriteRange needs a channel's source grid to compute cell coordinates, so a channel without one
  // stops the step here.
  if (!ports_.groups.empty()) {
    if ((sourceVector_ && !ChannelHasSourceGrid(vector_)) || (sourceScalar_ && !ChannelHasSourceGrid(scalar_))) {
      SetState(kStateDataReady, false);
      return;
    }
  }
  // A missing source is not tested here: WriteRange then finds nothing to sample and passes over
  // each particle.
  SetState(kStateDataReady, !ports_.groups.empty() && ports_.GetPort(kPortProperty) != nullptr);
}

void GridToParticles::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  // Ports hand back void*, so the pointer goes through iBase*, the type it was stored as, before
  // the dynamic cast.
  const auto* property = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortProperty)));
  const std::int32_t id = property ? property->propertyId : -1;
  // live and adds_ have one slot per listed group, in list order, so the group index of a chunk
  // addresses groups, types and adds_ alike.
  std::vector<std::int32_t> live(ports_.groups.size(), 0);
  adds_.assign(ports_.groups.size(), 0);
  for (std::size_t g = 0; g < ports_.groups.size(); ++g) {
    auto* group = dynamic_cast<ParticleGroup*>(ports_.groups[g]);
    const ParticleFactory* f = group ? group->GetFactoryConst(ports_.types[g]) : nullptr;
    // An empty group has no chunks; the other groups are still written.
    live[g] = f ? f->GetLiveCount(0) : 0;
    if (!group || !group->IsTypeFromCache(ports_.types[g])) continue;
    // Particles a cache played this frame keep the values their file gave them. One it did not
    // give they lack, though the recorded particles carried it: it is sampled afresh, as the
    // simulated frame did. A custom property's owner no file keeps, so nothing is added for one.
    if (GivenByPlayedFile(*group, ports_.types[g], id)) live[g] = 0;
    else adds_[g] = id < ParticlePropertyId::FirstCustom;
  }
  chunks_.Set(live, kChunksPerGroup, kLeastChunk);
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

// Runs on each worker, which takes chunks as a group index and a particle range. A thread index
// outside 0 to 63 does no work.
void GridToParticles::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG thread = data.threadIndex;
  if (thread < 0 || thread >= kMaxWorkers) return;
  chunks_.Take([&](std::size_t g, std::int32_t begin, std::int32_t end) {
    if (g < ports_.groups.size())
      WriteRange(ports_.groups[g], ports_.types[g], g < adds_.size() && adds_[g], begin, end, thread);
  });
}

void GridToParticles::WriteRange(iBase* groupObject, LONG type, bool add, std::int32_t begin, std::int32_t end,
                                 LONG thread) {
  auto* group = dynamic_cast<ParticleGroup*>(groupObject);
  const auto* property = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortProperty)));
  const ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  if (!f || !property || begin >= end) return;
  const std::int32_t id = property->propertyId;
  const BaseObject* owner = property->GetOwner();
  const TargetKind target = KindOfProperty(id);
  if (target == TargetKind::kNone) return;
  const bool vectorOk = sourceVector_ && ChannelHasSourceGrid(vector_);
  const bool scalarOk = sourceScalar_ && ChannelHasSourceGrid(scalar_);
  for (std::int32_t i = begin; i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    if (!p) continue;
    const Vec3D<double> at = p->GetPosition();
    double w = timeFactor_;
    // The constraints may lower the weight or refuse the particle. The weight acts only as a gate:
    // zero skips the particle, and any other value writes the sample unscaled.
    if (!ports_.constraints.empty() &&
        !EvaluateParticleConstraints(this, ports_.constraints, at, w, thread, p))
      continue;
    if (w == 0.0) continue;

    bool isVector = false;
    Vec3D<double> u;
    double s = 0.0;
    // The source must contain the position; a particle outside it reaches the last branch and
    // keeps its value.
    if (vectorOk && vector_->Contains(at, false)) {
      u = vector_->SampleAtVector(CellCoordinates(vector_, at), interpolation_, nullptr);
      isVector = true;
    } else if (scalarOk && scalar_->Contains(at, false)) {
      s = scalar_->SampleAtVector(CellCoordinates(scalar_, at), interpolation_, nullptr);
    } else if (sourceVolume_ && multiVolume_ && multiVolume_->IsInside(at, 0.0f)) {
      s = multiVolume_->SampleDistance(at);
    } else if (sourceVolume_ && volume_ && volume_->IsInside(at, 0.0f)) {
      s = volume_->SampleDistance(at);
    } else {
      continue;
    }

    // A vector becomes a scalar by its length, so (0.5, 0.5, 0.5) gives about 0.866, and a scalar
    // is copied to all three components. A scalar keeps its sign here, so a negative distance is
    // stored as negative and counts as true for a state.
    const double length = isVector ? Length(u) : s;
    const Vec3D<double> vector = isVector ? u : Vec3D<double>{s, s, s};
    // These setters create the property where it is lacking, which can allocate; the setters
    // further down leave such a particle alone.
    if (add) {
      try {
        switch (target) {
          case TargetKind::kScalar: p->SetScalar(length, id); break;
          case TargetKind::kVector: p->SetVector(vector, id); break;
          case TargetKind::kState: p->SetState(length != 0.0, id); break;
          case TargetKind::kNone: break;
        }
      } catch (const std::bad_alloc&) {
        // Out of memory the particle stays without it, as its file left it.
      }
      continue;
    }
    switch (target) {
      case TargetKind::kScalar: p->SetScalarIfPresent(length, id, owner); break;
      case TargetKind::kVector: p->SetVectorIfPresent(vector, id, owner); break;
      case TargetKind::kState: p->SetStateIfPresent(length != 0.0, id, owner); break;
      case TargetKind::kNone: break;
    }
  }
}

// Clearing the ready flag makes Execute return at once until Prepare and PrepareExecute have run
// again.
void GridToParticles::Finish() {
  chunks_.Clear();
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
