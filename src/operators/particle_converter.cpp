/*
 * Turns particles of one group or outside particle object into new particles elsewhere, or only
 * removes them. Prepare finds both ends, works out how many particles a source gives and splits
 * the sources among workers. Execute runs once per worker, stages new particles in made_ and flags
 * used sources as dead. Finish appends the staged particles, writes results back to an outside
 * system and clears the step's state. The three are tied by kStateDataReady, which is set only
 * when Prepare reaches its end. Between Prepare and Finish, particles_ stands in for an outside
 * object, as source or as target.
 */
#include "operators/particle_converter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <unordered_set>

#include "constraints/constraint.h"
#include "core/keyed_draws.h"
#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "core/worker_threads.h"
#include "emitters/particle_source_readers.h"
#include "emitters/particle_volume_emitter.h"
#include "geometry/host_lookups.h"
#include "host/outside_particles.h"
#include "particles/emission_rate.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The two kinds go through different libraries: 1027133 through OutsideWriter, 1001381 through
// HostSystemWriter. Prepare, OutsideTargetWritable and Finish must agree on this split.
bool IsOutsideParticleObject(const BaseList2D* op) {
  return IsHostParticleType1027133(op) || IsHostParticleType1001381(op);
}

// Most steps a walk of the host's particle system takes: beyond them the walk is broken.
constexpr LONG kMaxSystemWalk = HOST_PARTICLES_MAX;
// The id an outside particle is tagged with, with the frame it was written in.
constexpr LONG kOutsideDataId = 1311100;

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// Seconds as a host time: thousandths, within plus or minus 1e15 seconds.
BaseTime HostTime(double seconds) {
  // NaN is replaced first because clamp would let it through to the integer cast. The limit gives
  // at most 1e18 thousandths, which fits a 64-bit integer. Rounding is to the nearest: 0.0406
  // seconds is 40.6 thousandths, plus 0.5 and floored gives 41.
  const double s = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -1e15, 1e15);
  return BaseTime(LLONG(std::floor(s * 1000.0 + 0.5)), 1000);
}

// The host particle system's library when every entry the converter reads or writes is there.
const HostParticleSystemLibrary* HostSystemWriter() {
  const auto* lib = static_cast<const HostParticleSystemLibrary*>(HostParticleLibrary);
  // The size is tested before the table pointers are read, as a smaller library structure may not
  // hold them.
  if (!HostParticleSystemPresent || !lib || lib->size < LONG(sizeof(HostParticleSystemLibrary)) || !lib->system ||
      !lib->group || !lib->iteration)
    return nullptr;
  const HostParticleSystemTable& s = *lib->system;
  // Callers use these entries without testing them again, so an entry newly used in
  // WriteHostParticle, LiveHostIds or WriteHostTarget has to be added to this list.
  if (!s.Alloc || !s.Alive || !s.GetMass || !s.GetSize || !s.GetBirth || !s.GetUser || !s.SetPosition ||
      !s.SetVelocity || !s.SetMass || !s.SetBirth || !s.SetLife || !s.SetGroup || !s.SetSize || !s.SetAlignment ||
      !s.SetUser || !s.Commit || !lib->group->First || !lib->group->End || !lib->iteration->Id || !lib->iteration->Next)
    return nullptr;
  return lib;
}

// The live particle ids of a group of the host's system, in walk order, as far as the walk holds
// (an id met twice, a negative id or too many steps end it).
std::vector<LONG> LiveHostIds(const HostParticleSystemLibrary& lib, BaseSceneHook* sys, BaseObject* group) {
  std::vector<LONG> ids;
  std::unordered_set<LONG> seen;
  HostParticleIterator it = lib.group->First(sys, group);
  for (LONG steps = 0; !(it == lib.group->End(sys, group)) && steps < kMaxSystemWalk; ++steps) {
    const LONG id = lib.iteration->Id(sys, it);
    // Without the set, a walk that loops back would hand out the same particles again until the
    // step limit. What was gathered before the break is still returned.
    if (id < 0 || !seen.insert(id).second) break;
    // Dead particles count as steps and as seen, but their ids are left out, so -1 or any other
    // negative id never appears in the result.
    if (lib.system->Alive(sys, id)) ids.push_back(id);
    it = lib.iteration->Next(sys, it);
  }
  return ids;
}

// The outside library when its walk can be taken and particles added and placed.
const OutsideParticleLibrary* OutsideWriter() {
  C4DLibrary* cache = nullptr;
  const OutsideParticleLibrary* lib = FindOutsideParticleLibrary(&cache, nullptr);
  // Only the entries that every write needs are demanded. The others, such as End, SetMass or
  // SetColor, are optional and tested where they are used.
  return lib && lib->First && lib->Next && lib->Count && lib->Add && lib->SetPosition ? lib : nullptr;
}

// The object's particles in walk order; false (with what was walked) when the walk runs past the
// count, meets a particle again or the count changes.
bool WalkOutside(const OutsideParticleLibrary& lib, BaseObject* op, std::vector<OutsideParticle*>& out) {
  out.clear();
  if (!lib.First || !lib.Next || !lib.Count) return false;
  const LONG count = lib.Count(op);
  if (count < 0) return false;
  std::unordered_set<const OutsideParticle*> seen;
  for (OutsideParticle* p = lib.First(op); p; p = lib.Next(op, p)) {
    // Tested before the push, so out never grows past the count: with a count of 3, a fourth
    // particle ends the walk as false with three in out.
    if (LONG(out.size()) >= count || !seen.insert(p).second) return false;
    out.push_back(p);
    // Asked again after each particle, because a count that changes means the list was altered
    // under the walk and the pointers may no longer match it.
    if (lib.Count(op) != count) return false;
  }
  return true;
}

// Writes one already allocated particle, new or reused. It relies on the caller having got lib
// from HostSystemWriter, and it commits only after every value is set.
void WriteHostParticle(const HostParticleSystemLibrary& lib, BaseSceneHook* system, BaseObject* group, LONG id,
                       const Vector& position, const Vector& velocity, double age, double frameRate, double radius,
                       double mass, double kept) {
  const HostParticleSystemTable& s = *lib.system;
  s.SetBirth(system, id, BaseTime(0, 1));
  // A life of zero would end the particle at once: it lives one tick at least.
  BaseTime life = HostTime(frameRate > 0.0 ? age / frameRate : 0.0);
  if (life.GetNumerator() < 1) life = BaseTime(1, 1000);
  s.SetLife(system, id, life);
  s.SetUser(system, id, kept);
  const Vec3D<double> along = Normalize(Vec3D<double>{velocity.x, velocity.y, velocity.z});
  Vec3D<double> a, b;
  OrthonormalBasis(along, a, b);
  // The third axis points along the velocity and the other two complete the basis. The matrix
  // offset stays zero because the position is set on its own.
  s.SetAlignment(system, id, Matrix(Vector(), ToVector(a), ToVector(b), ToVector(along)));
  s.SetPosition(system, id, position);
  s.SetVelocity(system, id, velocity);
  s.SetSize(system, id, radius);
  s.SetMass(system, id, mass);
  s.SetGroup(system, id, group);
  s.Commit(system, id);
}

// Live particles of every cell: stored less the trailing free objects.
std::int32_t LiveParticles(const ParticleFactory& f) {
  // Summed in 64 bits so that many cells cannot overflow the total, which is then capped at the
  // largest 32-bit value.
  std::int64_t n = 0;
  for (std::int32_t c = 0; c < f.GetCellCount(); ++c) n += f.GetLiveCount(c);
  return std::int32_t(std::min<std::int64_t>(n, 0x7fffffff));
}

}  // namespace

// Types other than 0, 1 and 2 have no setting and keep the source's velocity unchanged.
double ParticleConverter::Settings::VelocityScale(std::int32_t type) const {
  switch (type) {
    case 0: return velocityScale0;
    case 1: return velocityScale1;
    case 2: return velocityScale2;
    default: return 1.0;
  }
}

void CreateHostParticle(BaseSceneHook* system, BaseObject* group, const Vector& position, const Vector& velocity,
                        double age, double frameRate, double radius, double mass) {
  const HostParticleSystemLibrary* lib = HostSystemWriter();
  if (!lib || !system) return;
  // Alloc reports failure with -1, and then nothing is written. A new particle starts with a user
  // value of 0.0, while UpdateHostParticle is given the value to keep.
  const LONG id = lib->system->Alloc(system);
  if (id == -1) return;
  WriteHostParticle(*lib, system, group, id, position, velocity, age, frameRate, radius, mass, 0.0);
}

void UpdateHostParticle(BaseSceneHook* system, BaseObject* group, LONG id, const Vector& position,
                        const Vector& velocity, double age, double frameRate, double radius, double mass,
                        double kept) {
  const HostParticleSystemLibrary* lib = HostSystemWriter();
  if (!lib || !system || id == -1) return;
  WriteHostParticle(*lib, system, group, id, position, velocity, age, frameRate, radius, mass, kept);
}

ParticleConverter::ParticleConverter() { SetClassDefaults(1u << kStageChannelsOperators, kPriority); }

ParticleConverter::ParticleConverter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageChannelsOperators, kPriority);
}

// Leaves the copying to the assignment operator, so the members to copy are listed in one place.
ParticleConverter::ParticleConverter(const ParticleConverter& other) : iObject(other) { *this = other; }

// Copies settings, links and counts, but nothing that belongs to a running step: factories,
// handler, staged particles and outside links start empty. The contents of particles_ are not
// copied either. The copy is marked not ready, so it must go through its own Prepare.
ParticleConverter& ParticleConverter::operator=(const ParticleConverter& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  // Frees what this node had staged before made_ is cleared below; clearing the lists alone would
  // drop only the pointers.
  DestroyMade();
  constraints_ = other.constraints_;
  emissionSettings_ = other.emissionSettings_;
  // A group read into the other node's own group means this node's own copy.
  sourceGroup_ = other.sourceGroup_ == &other.particles_ ? &particles_ : other.sourceGroup_;
  targetGroup_ = other.targetGroup_ == &other.particles_ ? &particles_ : other.targetGroup_;
  settings_ = other.settings_;
  emissionRecord_ = other.emissionRecord_;
  rangeStart_ = other.rangeStart_;
  rangeEnd_ = other.rangeEnd_;
  sourceFactory_ = nullptr;
  targetFactory_ = nullptr;
  emissionHandler_.reset();
  made_.clear();
  workers_ = 0;
  outsideSource_ = nullptr;
  outsideTarget_ = nullptr;
  sourceCount_ = other.sourceCount_;
  targetCount_ = other.targetCount_;
  SetState(kStateDataReady, false);
  return *this;
}

// Staged particles belong to made_ until AppendMade passes them on, so a node destroyed in
// mid-step has to free them itself.
ParticleConverter::~ParticleConverter() { DestroyMade(); }

bool ParticleConverter::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageChannelsOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  settings_.oneToOne = handle_.GetBool(kParamOneToOne, false);
  settings_.variation = handle_.GetDouble(kParamVariation, 0.0);
  settings_.velocityScale1 = handle_.GetDouble(kParamVelocityScale1, 0.0);
  settings_.velocityScale0 = handle_.GetDouble(kParamVelocityScale0, 0.0);
  settings_.velocityScale2 = handle_.GetDouble(kParamVelocityScale2, 0.0);
  settings_.sourceType = std::int32_t(handle_.GetLong(kParamSourceType, 0));
  settings_.targetType = std::int32_t(handle_.GetLong(kParamTargetType, 1));
  settings_.removeSource = handle_.GetBool(kParamRemoveSource, true);
  settings_.reuseOutside = handle_.GetBool(kParamReuseOutside, true);
  return true;
}

// Fails without a scene or a source link. A source that is linked but is not one of our groups
// still succeeds with sourceGroup_ null, which Prepare takes as the sign to read it as an outside
// object. A missing target is accepted here too, since a converter that only removes needs none.
bool ParticleConverter::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  ClearLinks();
  if (!scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
  if (!source) return false;
  sourceGroup_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, source));
  if (BaseObject* target = handle_.GetObjectLink(kParamTarget, doc))
    targetGroup_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, target));
  if (BaseObject* settings = handle_.GetObjectLink(kParamSettings, doc))
    emissionSettings_ = dynamic_cast<ParticleEmissionSettings*>(FindEmissionSettingsObject(scene_, settings));
  settings_.copyAllProperties = true;
  if (const InExcludeData* properties = handle_.GetInExclude(kParamProperties)) {
    // A list that is present but empty means the same as no list: every property is copied. With
    // entries, only the collected records go along.
    settings_.copyAllProperties = properties->GetObjectCount() == 0;
    CollectScalarPropertyRecords(scene_, properties, emissionRecord_.scalars, kDataBitScalar, true);
    CollectVectorPropertyRecords(scene_, properties, emissionRecord_.vectors, kDataBitVector, true);
    // Position and velocity are the source particle's own, whatever the list holds.
    for (std::int32_t id : {ParticlePropertyId::Position, ParticlePropertyId::Velocity}) {
      auto [first, last] = emissionRecord_.vectors.Range(id);
      emissionRecord_.vectors.Erase(first, last);
    }
    CollectBoolPropertyRecords(scene_, properties, emissionRecord_.states, kDataBitBool, true);
  }
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

void ParticleConverter::ReleaseLinks() {
  ClearLinks();
  iObject::ReleaseLinks();
}

// Shared by ResolveLinks and ReleaseLinks, so resolving again starts from empty constraint and
// property lists instead of what the last call gathered.
void ParticleConverter::ClearLinks() {
  sourceGroup_ = nullptr;
  targetGroup_ = nullptr;
  emissionSettings_ = nullptr;
  constraints_.clear();
  emissionRecord_ = BaseParticleData();
}

// A change of scene time is enough to make the node dirty, so it converts again as time moves on,
// even when no setting was touched. A node that is dirty already returns early and passes nothing
// on.
void ParticleConverter::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  bool refresh = emissionSettings_ && emissionSettings_->IsDirty();
  for (iBase* c : constraints_) refresh = refresh || (c && c->IsDirty());
  refresh = refresh || (scene_ && scene_->HasSceneState(kSceneTimeChanged));
  if (!refresh) return;
  // The emission settings and the constraints are marked along with the node, whichever of them
  // caused the refresh.
  MarkDirty(false);
  if (emissionSettings_) emissionSettings_->MarkDirty(false);
  for (iBase* c : constraints_)
    if (c) c->MarkDirty(false);
}

void ParticleConverter::NotReady() { SetState(kStateDataReady, false); }

void ParticleConverter::Prepare(int flags) {
  if (!IsDirty()) return;
  // Cleared before anything else, so each early return below leaves a step in which Execute does
  // nothing and Finish only cleans up.
  NotReady();
  DestroyMade();
  if (!scene_) return;
  BaseDocument* doc = scene_->GetDocument();
  const std::int32_t sourceType = settings_.sourceType, targetType = settings_.targetType;
  BaseObject* sourceLink = handle_.GetObjectLink(kParamSource, doc);
  BaseObject* targetLink = handle_.GetObjectLink(kParamTarget, doc);
  // No group of ours behind the source link: the outside object is read into particles_, which
  // then acts as the source group. Finish sets the pointer back to null, so the next step reads
  // the object afresh.
  if (!sourceGroup_) {
    if (!sourceLink) return;
    particles_.FreeData(false);
    const double fps = doc ? double(doc->GetFps()) : 0.0;
    if (!ReadParticlesFromSource(doc, fps, sourceLink, LONG(sourceType), particles_, true, nullptr)) {
      particles_.FreeData(false);
      return;
    }
    particles_.MarkNeighbourTreeDirty(sourceType);
    particles_.UpdateValueRange();
    sourceGroup_ = &particles_;
    outsideSource_ = sourceLink;
  } else if (!targetGroup_ && targetType != kRemoveOnly && sourceLink != targetLink &&
             IsOutsideParticleObject(targetLink)) {
    // Converting into a system that cannot take the particles would only lose the sources.
    if (!OutsideTargetWritable(doc, targetLink)) return;
    // particles_ can stand in for one side only. This branch is reached only when the source is a
    // group of ours, so outsideSource_ and outsideTarget_ are not both set in the same step.
    particles_.FreeData(false);
    targetGroup_ = &particles_;
    outsideTarget_ = targetLink;
  }

  settings_.windowFactor = 1.0;
  // Outside its time window the step ends here: nothing is made and no source is taken away.
  if (emissionSettings_ && !emissionSettings_->WindowFactor(frameTime_ ? frameTime_->simulatedTime : 0.0,
                                                            settings_.windowFactor)) {
    settings_.windowFactor = 0.0;
    return;
  }

  settings_.spawnCount = 1;
  if (emissionSettings_ && !settings_.oneToOne) {
    std::int32_t count = emissionSettings_->count;
    if (const auto* rate = dynamic_cast<const EmissionRate*>(emissionSettings_->GetValueObject()))
      rate->GetIntValue(count);
    // A count that is not per substep is a rate, multiplied by the step length and rounded up. A
    // count of 100 with a step of 0.125 gives 12.5 and so 13; a count of 10 with a step of 0.04
    // gives 0.4 and so 1. A step of zero gives 0 and stops the conversion below.
    if (!emissionSettings_->perSubstep) {
      const double step = frameTime_ ? frameTime_->step : 0.0;
      const double n = std::ceil(double(count) * step);
      count = n > 0.0 ? std::int32_t(std::min(n, 2147483647.0)) : 0;
    }
    settings_.spawnCount = count;
  }
  if (settings_.spawnCount <= 0) return;

  sourceFactory_ = sourceGroup_->GetFactory(sourceType);
  if (!sourceFactory_) return;
  targetFactory_ = targetGroup_ ? targetGroup_->GetFactory(targetType) : nullptr;
  // A target factory may be missing only when the converter just removes. Otherwise the sources
  // would be used up with nowhere to put the result.
  if (targetType != kRemoveOnly && !targetFactory_) return;
  // Particles a cache played this frame stay as the file holds them: none taken away, none added.
  const bool takesSources = settings_.removeSource || targetType == kRemoveOnly;
  if ((takesSources && sourceGroup_->IsTypeFromCache(sourceType)) ||
      (targetFactory_ && targetGroup_->IsTypeFromCache(targetType)))
    return;
  if (targetFactory_) emissionHandler_ = std::make_unique<ParticleEmissionHandler>(targetFactory_);

  sourceCount_ = LiveParticles(*sourceFactory_);
  targetCount_ = targetFactory_ ? LiveParticles(*targetFactory_) : 0;

  // At least one worker, and no more than kMaxWorkers. The marks, emitted bits and staging lists
  // get one slot for each, indexed by thread number in Execute.
  workers_ = std::clamp<std::int32_t>(std::int32_t(scene_->GetThreadCount()), 1, kMaxWorkers);
  settings_.removedMarks.assign(std::size_t(workers_), kRemovedNone);
  settings_.emittedBits.assign(std::size_t(workers_), 0);
  made_.assign(std::size_t(workers_), Made());
  PrepareConstraints(constraints_, this);
  rangeStart_.fill(0);
  rangeEnd_.fill(0);
  SplitRange(rangeStart_.data(), rangeEnd_.data(), sourceCount_, 0, workers_);
  // Set last, when ranges, slots, handler and constraints are all in place for the workers.
  SetState(kStateDataReady, true);
}

// Runs at the same time on several threads. Each worker writes only to its own slot of made_,
// removedMarks and emittedBits and to the flags of particles in its own range, so no lock is
// taken. The target factory gets nothing until Finish.
void ParticleConverter::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !sourceFactory_) return;
  const std::int32_t worker = std::int32_t(data.threadIndex);
  if (worker < 0 || worker >= workers_) return;
  const ParticleCell* cell = sourceFactory_->GetCell(0);
  if (!cell) return;
  // The ranges were split from a count over all cells, while only cell 0 is walked, so the end is
  // cut to that cell's size.
  const std::int32_t end = std::min<std::int32_t>(rangeEnd_[std::size_t(worker)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(rangeStart_[std::size_t(worker)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    // A particle another node ended this step is not brought back as a new one.
    if (!p || !(p->flags & ParticleFlag::Alive)) continue;
    double w = settings_.windowFactor;
    // The constraints start from the window factor and may change w through the reference. A
    // particle they refuse, or one left with zero weight, is neither converted nor removed.
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, p->position, w, worker, p)) continue;
    if (w == 0.0) continue;
    if (settings_.targetType == kRemoveOnly) {
      Remove(p, worker);
      continue;
    }
    // The draws are keyed by seed, particle id, frame and substep, not by worker or index, so a
    // particle gets the same draws however the range was split.
    KeyedDraws generator({std::uint64_t(std::uint32_t(scene_ ? scene_->GetRandomSeed() : 902891)),
                          std::uint64_t(kTypeParticleConverter), std::uint64_t(std::uint32_t(p->id)),
                          std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->frame : 0)),
                          std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->substepNumber : 0))});
    std::int32_t n = 1;
    // One to one, w only decides whether the particle converts: any weight but zero gives exactly
    // one. Otherwise w scales the count.
    if (!settings_.oneToOne) {
      // The added 0.5 makes the cast round to the nearest: a varied count of 5.3 becomes 5.8 and
      // gives 5, while 0.4 becomes 0.9 and gives 0. With 0 the source is kept, since the loop
      // moves on before Remove.
      const double count = generator.Vary(double(settings_.spawnCount) * w, settings_.variation) + 0.5;
      n = count > 0.0 ? std::int32_t(std::min(count, 2147483647.0)) : 0;
      if (n == 0) continue;
    }
    // A fresh copy for each source, so properties stored from one particle cannot leak into the
    // next one's record.
    BaseParticleData record = emissionRecord_;
    if (settings_.copyAllProperties) {
      p->StoreToData(record);
      // Partners live in the source's list, which may delete them at the end of the step.
      record.links.clear();
      record.references.clear();
    }
    // Set after StoreToData, so the scaled velocity replaces the one copied from the source.
    record.velocity = p->velocity * settings_.VelocityScale(settings_.targetType);
    Made& made = made_[std::size_t(worker)];
    const GridSpace* domain = GetSceneSettings();
    const double cellSize = domain ? double(domain->cellSize) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      Vec3D<double> at = p->position;
      // Several particles from one source are each shifted by their own random direction times the
      // cell size, so they do not pile up on one point. Without scene settings the cell size is 0
      // and they all sit on the source.
      if (!settings_.oneToOne) at = at + RandomDirection(generator) * cellSize;
      record.position = at;
      TolumParticle* q = emissionHandler_->MakeParticle(record, at, emissionSettings_, p->id, p);
      if (!q) break;  // out of memory: what was made still goes in
      made.particles.push_back(q);
    }
    settings_.emittedBits[std::size_t(worker)] = 1;
    // Comes last, so the source still carries its Alive flag while its properties are copied and
    // its successors are made.
    if (settings_.removeSource) Remove(p, worker);
  }
}

// Only clears the flag. The particle keeps its place in the cell, which the index ranges of the
// workers and the pairing in EndOutsideSources and EndHostSources depend on.
void ParticleConverter::Remove(TolumParticle* p, std::int32_t worker) {
  p->flags = std::uint16_t(p->flags & ~ParticleFlag::Alive);
  // Once a worker removed a split particle its mark stays: any one of them decides.
  std::uint8_t& mark = settings_.removedMarks[std::size_t(worker)];
  // Taking the larger value works only while kRemovedNone, kRemoved and kRemovedSplit rise in that
  // order.
  mark = std::max<std::uint8_t>(mark, (p->flags & ParticleFlag::Split) ? kRemovedSplit : kRemoved);
}

// Called from Finish, when the workers are done. Adding earlier would change the cell they walk
// whenever source and target are the same group and type.
void ParticleConverter::AppendMade() {
  if (targetFactory_) targetFactory_->AppendStaged(made_, [](Made& m) -> auto& { return m.particles; }, 0);
  DestroyMade();
}

void ParticleConverter::DestroyMade() {
  ParticleFactory::DestroyStaged(made_, [](Made& m) -> auto& { return m.particles; });
}

// The second return assumes the other outside kind, which holds because Prepare tests
// IsOutsideParticleObject first.
bool ParticleConverter::OutsideTargetWritable(BaseDocument* doc, BaseObject* target) const {
  if (IsHostParticleType1027133(target)) return OutsideWriter() != nullptr;
  return HostSystemWriter() && FindHostParticleSystemHook(doc);
}

// Pairs the walk with the cell by position: the i-th outside particle belongs to the i-th particle
// read. It must therefore run before dead particles are removed or particles_ is freed.
void ParticleConverter::EndOutsideSources() {
  const OutsideParticleLibrary* lib = OutsideWriter();
  const ParticleCell* cell = particles_.GetFactoryCells(settings_.sourceType);
  if (!lib || !lib->End || !cell) return;
  std::vector<OutsideParticle*> walk;
  WalkOutside(*lib, outsideSource_, walk);
  const std::size_t n = std::min(walk.size(), cell->size());
  for (std::size_t i = 0; i < n; ++i) {
    const TolumParticle* q = (*cell)[i];
    if (q && !(q->flags & ParticleFlag::Alive)) lib->End(walk[i], lib->GetTime ? lib->GetTime(walk[i]) : 0.0);
  }
}

void ParticleConverter::WriteOutsideTarget() {
  const OutsideParticleLibrary* lib = OutsideWriter();
  const ParticleCell* cell = particles_.GetFactoryCells(settings_.targetType);
  if (!lib || !cell) return;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  const double fps = doc ? double(doc->GetFps()) : 0.0;
  const LONG frame = doc ? doc->GetTime().GetFrame(doc->GetFps()) : (frameTime_ ? frameTime_->frame : 0);
  const std::string frameText = std::to_string(frame);
  const GridSpace* domain = GetSceneSettings();
  // Positions, velocities and radii are multiplied by this on the way out, component by component
  // for vectors and by x for radii. Without scene settings they pass unchanged.
  const Vec3D<double> toWorld = domain ? domain->sizeOverExtent : Vec3D<double>{1.0, 1.0, 1.0};
  const std::int32_t kAge = ParticlePropertyId::Age, kMass = ParticlePropertyId::Mass, kRadius = ParticlePropertyId::Radius;
  auto write = [&](OutsideParticle* p, const TolumParticle& q) {
    if (lib->SetData) lib->SetData(p, kOutsideDataId, frameText.c_str(), frame);
    if (lib->SetColor) {
      // The colour already on the outside particle is the fallback, so a particle without a colour
      // of its own leaves it as it was.
      const Vector own = lib->GetColor ? lib->GetColor(p) : Vector();
      Vec3D<double> c;
      q.GetVector(c, Vec3D<double>{own.x, own.y, own.z}, ParticlePropertyId::Color);
      lib->SetColor(p, ToVector(c));
    }
    // Ages are frames here and seconds there; without one of ours the particle keeps its own.
    if (lib->SetAge) {
      const double own = (lib->GetTime ? lib->GetTime(p) : 0.0) - (lib->GetStartTime ? lib->GetStartTime(p) : 0.0);
      // An age of 50 frames at 25 per second is written as 2 seconds. With no age property or no
      // frame rate, the particle's time since its start is written back.
      lib->SetAge(p, q.HasProperty(kAge) && fps > 0.0 ? q.GetScalar(0.0, kAge) / fps : own);
    }
    if (lib->SetMass) lib->SetMass(p, q.HasProperty(kMass) ? q.GetScalar(1.0, kMass) : (lib->GetMass ? lib->GetMass(p) : 1.0));
    lib->SetPosition(p, ToVector(Mul(q.position, toWorld)));
    if (lib->SetVelocity) lib->SetVelocity(p, ToVector(Mul(q.velocity, toWorld)));
    // Taken from the velocity the library reports, so it has to follow SetVelocity to match the
    // new value.
    if (lib->SetSpeed && lib->GetVelocity) {
      const Vector v = lib->GetVelocity(p);
      lib->SetSpeed(p, std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
    }
    // Our radii are in simulation units, like positions.
    if (lib->SetRadius)
      lib->SetRadius(p, q.HasProperty(kRadius) ? q.GetScalar(0.0, kRadius) * toWorld.x
                                               : (lib->GetRadius ? lib->GetRadius(p) : 0.0));
  };
  std::vector<const TolumParticle*> staged;
  for (const TolumParticle* q : *cell) {
    if (!q) break;
    staged.push_back(q);
  }
  std::vector<OutsideParticle*> existing;
  const bool whole = WalkOutside(*lib, outsideTarget_, existing);
  // A broken walk is neither reused nor trimmed: the new particles are added.
  const bool reuse = settings_.reuseOutside && whole;
  // With 5 new and 3 existing particles, 3 are overwritten and 2 added; with 2 new and 5 existing,
  // 2 are overwritten and 3 ended. Without reuse this is 0, every particle is added and none is
  // ended.
  const std::size_t reused = reuse ? std::min(staged.size(), existing.size()) : 0;
  for (std::size_t i = 0; i < reused; ++i) write(existing[i], *staged[i]);
  if (reuse && lib->End)
    for (std::size_t i = reused; i < existing.size(); ++i)
      lib->End(existing[i], lib->GetTime ? lib->GetTime(existing[i]) : 0.0);
  // Adding may move the library's storage: the walked particles are not touched after this.
  for (std::size_t i = reused; i < staged.size(); ++i) {
    OutsideParticle* p = lib->Add(outsideTarget_);
    if (!p) break;
    // Filled in before the next Add, which may move the storage p points into.
    write(p, *staged[i]);
  }
}

// Gives dead sources a life of zero, which ends them in the host's system. Live ids and the
// particles read are stepped through together, and an empty slot in the cell uses up no id.
void ParticleConverter::EndHostSources() {
  const HostParticleSystemLibrary* lib = HostSystemWriter();
  BaseSceneHook* sys = FindHostParticleSystemHook(scene_ ? scene_->GetDocument() : nullptr);
  const ParticleCell* cell = particles_.GetFactoryCells(settings_.sourceType);
  if (!lib || !sys || !cell) return;
  // The reader took the live particles only, so the live ones are walked in step.
  const std::vector<LONG> ids = LiveHostIds(*lib, sys, outsideSource_);
  std::size_t k = 0;
  for (const TolumParticle* q : *cell) {
    if (!q) continue;
    if (k >= ids.size()) break;
    const LONG id = ids[k++];
    if (!(q->flags & ParticleFlag::Alive)) lib->system->SetLife(sys, id, BaseTime(0, 1));
  }
}

void ParticleConverter::WriteHostTarget() {
  const HostParticleSystemLibrary* lib = HostSystemWriter();
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  BaseSceneHook* sys = FindHostParticleSystemHook(doc);
  const ParticleCell* cell = particles_.GetFactoryCells(settings_.targetType);
  if (!lib || !sys || !cell) return;
  const HostParticleSystemTable& s = *lib->system;
  const LONG fpsWhole = doc ? doc->GetFps() : 0;
  const double fps = double(fpsWhole);
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toWorld = domain ? domain->sizeOverExtent : Vec3D<double>{1.0, 1.0, 1.0};
  const std::int32_t kAge = ParticlePropertyId::Age, kMass = ParticlePropertyId::Mass, kRadius = ParticlePropertyId::Radius;
  // Left empty when reuse is off, so each particle below is created new and the closing loop ends
  // nothing.
  const std::vector<LONG> existing = settings_.reuseOutside ? LiveHostIds(*lib, sys, outsideTarget_) : std::vector<LONG>();
  std::size_t k = 0;
  for (const TolumParticle* q : *cell) {
    if (!q) continue;
    // Ids from LiveHostIds are never negative, so -1 can only mean that the existing particles
    // have run out.
    const LONG id = k < existing.size() ? existing[k++] : -1;
    const Vector position = ToVector(Mul(q->position, toWorld)), velocity = ToVector(Mul(q->velocity, toWorld));
    if (id != -1) {
      const BaseTime birth = s.GetBirth(sys, id);
      const double den = std::floor(double(birth.GetDenominator()));
      // The fallback for a missing age property, from the birth time in whole frames: 2500/1000 at
      // 30 frames per second gives 75000 / 1000 = 75. A zero denominator gives 0 instead of a
      // division by zero.
      const double ownAge = den != 0.0 ? std::floor(std::floor(fps * double(birth.GetNumerator())) / den) : 0.0;
      const double radius = q->HasProperty(kRadius) ? q->GetScalar(0.0, kRadius) * toWorld.x : s.GetSize(sys, id);
      // Values the new particle lacks are read from the host particle and written back, and so is
      // its user value, because WriteHostParticle overwrites them all.
      UpdateHostParticle(sys, outsideTarget_, id, position, velocity, q->GetScalar(ownAge, kAge), fps, radius,
                         q->HasProperty(kMass) ? q->GetScalar(1.0, kMass) : s.GetMass(sys, id), s.GetUser(sys, id));
    } else {
      // A new host particle has no values to fall back on, so a missing radius, age or mass
      // becomes 1.0; the age is then one frame.
      const double radius = q->HasProperty(kRadius) ? q->GetScalar(1.0, kRadius) * toWorld.x : 1.0;
      CreateHostParticle(sys, outsideTarget_, position, velocity, q->GetScalar(1.0, kAge), fps, radius,
                         q->GetScalar(1.0, kMass));
    }
  }
  // Host particles beyond the number of new ones are ended, so the group holds only this step's
  // result.
  for (; k < existing.size(); ++k) s.SetLife(sys, existing[k], BaseTime(0, 1));
}

// The order matters: staged particles are appended first because the write-back reads them from
// the cells, and particles_ is freed only after that. The clean-up at the end also runs for a step
// that never became ready.
void ParticleConverter::Finish() {
  const bool ran = HasState(kStateDataReady);
  if (ran) AppendMade();
  DestroyMade();
  // What the step read from or made for an outside system goes back to it.
  if (ran && outsideSource_) {
    if (IsHostParticleType1027133(outsideSource_)) EndOutsideSources();
    else if (IsHostParticleType1001381(outsideSource_)) EndHostSources();
  } else if (ran && outsideTarget_) {
    if (IsHostParticleType1027133(outsideTarget_)) WriteOutsideTarget();
    else if (IsHostParticleType1001381(outsideTarget_)) WriteHostTarget();
  }
  const std::int32_t sourceType = settings_.sourceType, targetType = settings_.targetType;
  const bool split = std::any_of(settings_.removedMarks.begin(), settings_.removedMarks.end(),
                                 [](std::uint8_t m) { return m == kRemovedSplit; });
  // A removed split particle makes the source group drop its dead particles at once. When only
  // unsplit ones were removed, they stay in place with Alive cleared.
  if (ran && split && sourceGroup_) {
    sourceGroup_->MarkNeighbourTreeDirty(sourceType);
    if (ParticleFactory* f = sourceGroup_->GetFactory(sourceType)) f->RemoveDeadParticles(true);
  }
  const bool emitted = std::any_of(settings_.emittedBits.begin(), settings_.emittedBits.end(),
                                   [](std::uint8_t b) { return b != 0; });
  // The appended particles are not in the target's neighbour tree yet, so it is marked only when
  // some worker emitted.
  if (ran && emitted && targetGroup_ && targetType != kRemoveOnly) targetGroup_->MarkNeighbourTreeDirty(targetType);

  settings_.removedMarks.clear();
  settings_.emittedBits.clear();
  particles_.FreeData(false);
  // A pointer left on the emptied particles_ would make the next Prepare take it for a real group
  // and skip reading the outside object.
  if (sourceGroup_ == &particles_) sourceGroup_ = nullptr;
  if (targetGroup_ == &particles_) targetGroup_ = nullptr;
  NotReady();
  FinishConstraints(constraints_);
  sourceFactory_ = nullptr;
  targetFactory_ = nullptr;
  emissionHandler_.reset();
  workers_ = 0;
  outsideSource_ = nullptr;
  outsideTarget_ = nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
