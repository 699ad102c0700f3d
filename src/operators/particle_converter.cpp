#include "operators/particle_converter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "constraints/constraint.h"
#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "core/worker_threads.h"
#include "emitters/particle_source_readers.h"
#include "emitters/particle_volume_emitter.h"
#include "particles/emission_rate.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

bool IsOutsideParticleObject(const BaseList2D* op) {
  return IsHostParticleType1027133(op) || IsHostParticleType1001381(op);
}

// Live particles of every cell: stored less the trailing free objects.
std::int32_t LiveParticles(const ParticleFactory& f) {
  std::int64_t n = 0;
  for (std::int32_t c = 0; c < f.GetCellCount(); ++c) n += f.GetLiveCount(c);
  return std::int32_t(std::min<std::int64_t>(n, 0x7fffffff));
}

}  // namespace

double ParticleConverter::Settings::VelocityScale(std::int32_t type) const {
  switch (type) {
    case 0: return velocityScale0;
    case 1: return velocityScale1;
    case 2: return velocityScale2;
    default: return 1.0;
  }
}

ParticleConverter::ParticleConverter() { SetClassDefaults(1u << kStageChannelsOperators, kPriority); }

ParticleConverter::ParticleConverter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageChannelsOperators, kPriority);
}

ParticleConverter::ParticleConverter(const ParticleConverter& other) : iObject(other) { *this = other; }

ParticleConverter& ParticleConverter::operator=(const ParticleConverter& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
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
  sourceCount_ = other.sourceCount_;
  targetCount_ = other.targetCount_;
  SetState(kStateDataReady, false);
  Seed(std::int32_t(other.generators_.size()));
  return *this;
}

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

void ParticleConverter::ClearLinks() {
  sourceGroup_ = nullptr;
  targetGroup_ = nullptr;
  emissionSettings_ = nullptr;
  constraints_.clear();
  emissionRecord_ = BaseParticleData();
}

void ParticleConverter::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  bool refresh = emissionSettings_ && emissionSettings_->IsDirty();
  for (iBase* c : constraints_) refresh = refresh || (c && c->IsDirty());
  refresh = refresh || (scene_ && scene_->HasSceneState(kSceneTimeChanged));
  if (!refresh) return;
  MarkDirty(false);
  if (emissionSettings_) emissionSettings_->MarkDirty(false);
  for (iBase* c : constraints_)
    if (c) c->MarkDirty(false);
}

void ParticleConverter::NotReady() { SetState(kStateDataReady, false); }

void ParticleConverter::Seed(std::int32_t workers) {
  const LONG seed = scene_ ? scene_->GetRandomSeed() : 902891;
  generators_.assign(std::size_t(std::max(workers, 0)), std::mt19937());
  for (std::int32_t t = 0; t < workers; ++t)
    generators_[std::size_t(t)].seed(std::uint32_t(seed + kTypeParticleConverter + t));
}

void ParticleConverter::Prepare(int flags) {
  if (!IsDirty()) return;
  NotReady();
  DestroyMade();
  if (!scene_) return;
  BaseDocument* doc = scene_->GetDocument();
  const std::int32_t sourceType = settings_.sourceType, targetType = settings_.targetType;
  BaseObject* sourceLink = handle_.GetObjectLink(kParamSource, doc);
  BaseObject* targetLink = handle_.GetObjectLink(kParamTarget, doc);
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
  } else if (!targetGroup_ && targetType != kRemoveOnly && sourceLink != targetLink &&
             IsOutsideParticleObject(targetLink)) {
    // Outside targets are written from the own group at the end of the step; until they can be,
    // there is nothing to convert into.
    return;
  }

  settings_.windowFactor = 1.0;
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
  if (targetType != kRemoveOnly && !targetFactory_) return;
  if (targetFactory_) emissionHandler_ = std::make_unique<ParticleEmissionHandler>(targetFactory_);

  sourceCount_ = LiveParticles(*sourceFactory_);
  targetCount_ = targetFactory_ ? LiveParticles(*targetFactory_) : 0;

  workers_ = std::clamp<std::int32_t>(std::int32_t(scene_->GetThreadCount()), 1, kMaxWorkers);
  settings_.removedMarks.assign(std::size_t(workers_), kRemovedNone);
  settings_.emittedBits.assign(std::size_t(workers_), 0);
  made_.assign(std::size_t(workers_), Made());
  PrepareConstraints(constraints_, this);
  rangeStart_.fill(0);
  rangeEnd_.fill(0);
  SplitRange(rangeStart_.data(), rangeEnd_.data(), sourceCount_, 0, workers_);
  Seed(workers_);
  SetState(kStateDataReady, true);
}

void ParticleConverter::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !sourceFactory_) return;
  const std::int32_t worker = std::int32_t(data.threadIndex);
  if (worker < 0 || worker >= workers_) return;
  const ParticleCell* cell = sourceFactory_->GetCell(0);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(rangeEnd_[std::size_t(worker)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(rangeStart_[std::size_t(worker)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    // A particle another node ended this step is not brought back as a new one.
    if (!p || !(p->flags & ParticleFlag::Alive)) continue;
    double w = settings_.windowFactor;
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, p->position, w, worker, p)) continue;
    if (w == 0.0) continue;
    if (settings_.targetType == kRemoveOnly) {
      Remove(p, worker);
      continue;
    }
    std::mt19937& generator = generators_[std::size_t(worker)];
    std::int32_t n = 1;
    if (!settings_.oneToOne) {
      const double count = ApplyRandomVariation(double(settings_.spawnCount) * w, settings_.variation, generator) + 0.5;
      n = count > 0.0 ? std::int32_t(std::min(count, 2147483647.0)) : 0;
      if (n == 0) continue;
    }
    BaseParticleData record = emissionRecord_;
    if (settings_.copyAllProperties) {
      p->StoreToData(record);
      // Partners live in the source's list, which may delete them at the end of the step.
      record.links.clear();
      record.references.clear();
    }
    record.velocity = p->velocity * settings_.VelocityScale(settings_.targetType);
    Made& made = made_[std::size_t(worker)];
    const GridSpace* domain = GetSceneSettings();
    const double cellSize = domain ? double(domain->cellSize) : 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      Vec3D<double> at = p->position;
      if (!settings_.oneToOne) at = at + RandomDirection(generator) * cellSize;
      record.position = at;
      TolumParticle* q = emissionHandler_->MakeParticle(record, at, emissionSettings_, worker, p);
      if (!q) break;  // out of memory: what was made still goes in
      made.particles.push_back(q);
    }
    settings_.emittedBits[std::size_t(worker)] = 1;
    if (settings_.removeSource) Remove(p, worker);
  }
}

void ParticleConverter::Remove(TolumParticle* p, std::int32_t worker) {
  p->flags = std::uint16_t(p->flags & ~ParticleFlag::Alive);
  // Once a worker removed a split particle its mark stays: any one of them decides.
  std::uint8_t& mark = settings_.removedMarks[std::size_t(worker)];
  mark = std::max<std::uint8_t>(mark, (p->flags & ParticleFlag::Split) ? kRemovedSplit : kRemoved);
}

void ParticleConverter::AppendMade() {
  if (!targetFactory_) {
    DestroyMade();
    return;
  }
  for (Made& m : made_)
    if (!m.particles.empty()) targetFactory_->AppendMade(m.particles, 0);
  DestroyMade();
}

void ParticleConverter::DestroyMade() {
  for (Made& m : made_) {
    for (TolumParticle* p : m.particles) {
      if (!p) continue;
      p->DiscardProperties();
      delete p;
    }
    m.particles.clear();
  }
}

void ParticleConverter::Finish() {
  const bool ran = HasState(kStateDataReady);
  if (ran) AppendMade();
  DestroyMade();
  const std::int32_t sourceType = settings_.sourceType, targetType = settings_.targetType;
  const bool split = std::any_of(settings_.removedMarks.begin(), settings_.removedMarks.end(),
                                 [](std::uint8_t m) { return m == kRemovedSplit; });
  if (ran && split && sourceGroup_) {
    sourceGroup_->MarkNeighbourTreeDirty(sourceType);
    if (ParticleFactory* f = sourceGroup_->GetFactory(sourceType)) f->RemoveDeadParticles(true);
  }
  const bool emitted = std::any_of(settings_.emittedBits.begin(), settings_.emittedBits.end(),
                                   [](std::uint8_t b) { return b != 0; });
  if (ran && emitted && targetGroup_ && targetType != kRemoveOnly) targetGroup_->MarkNeighbourTreeDirty(targetType);

  settings_.removedMarks.clear();
  settings_.emittedBits.clear();
  particles_.FreeData(false);
  if (sourceGroup_ == &particles_) sourceGroup_ = nullptr;
  if (targetGroup_ == &particles_) targetGroup_ = nullptr;
  NotReady();
  FinishConstraints(constraints_);
  sourceFactory_ = nullptr;
  targetFactory_ = nullptr;
  emissionHandler_.reset();
  workers_ = 0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
