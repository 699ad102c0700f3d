/*
 * Steers one particle at a time by a rule over its neighbours within a radius. Prepare settles the
 * time window and the constraint clones, ReadPacked may then hand in shared neighbour data, and
 * Execute adds to the record's accumulator until Finish drops what the step held. In Execute the
 * constraints come first, since they can end the work before the costlier neighbour query; the
 * rule comes from the subclass through GetRule. Found neighbours go into a per-thread list or the
 * worker's own slot of the shared data.
 */
#include "forces/force_flocking.h"

#include "constraints/clone_object_list.h"
#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/per_thread.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {
// One list per thread, reused from particle to particle.
PerThread<std::vector<KdNeighbour>> g_found;
}  // namespace

FlockingForce::FlockingForceData::~FlockingForceData() { Release(); }

// Finishes the clones before deleting them and leaves the list empty, so Prepare, ReleaseLinks,
// Finish and the destructor can each call it again.
void FlockingForce::FlockingForceData::Release() {
  FinishAndReleaseConstraints(constraints);
  DeleteObjects(constraints);
}

bool FlockingForce::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  const double voxel = domain ? static_cast<double>(domain->cellSize) : 0.0;
  strength_ = handle_.GetDouble(kParamStrength, kDefaultStrength);
  // Without a domain the voxel is 0 and so is the radius; with cells of 0.1 a parameter of 1
  // becomes 0.1.
  radius_ = handle_.GetDouble(kParamRadius, kDefaultRadius) * voxel;
  return true;
}

bool FlockingForce::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  port_.window = dynamic_cast<Duration*>(
      FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  return true;
}

void FlockingForce::ReleaseLinks() {
  port_.Release();
  port_.window = nullptr;
  iObject::ReleaseLinks();
}

void FlockingForce::ReadPacked(const ParticleGroup* group, LONG type, FlockingNeighbours* shared) {
  packed_.push_back({group, type, shared});
}

FlockingNeighbours* FlockingForce::SharedOf(const ParticleGroup* group, LONG type) const {
  for (const PackedGroup& g : packed_)
    if (g.group == group && g.type == type) return g.shared;
  return nullptr;
}

void FlockingForce::Prepare(int flags) {
  // Shared data lasts one step, so ReadPacked has to come after Prepare: whatever was handed in
  // earlier is dropped here.
  packed_.clear();
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(port_.window, time, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  if (flags != kForceArgOther) {
    port_.Release();
    // Until the next call has cloned them, the list holds the scene's own constraints; a Release
    // in between would delete those.
    CollectForceConstraints(*this, port_.constraints);
    CloneObjectList(port_.constraints);
    // Without an argument the scene has read and linked the originals the clones copy.
    if (flags == kForceArgZero)
      for (iBase* c : port_.constraints) {
        c->ReadParameters(flags);
        c->ResolveLinks(flags);
      }
  }
  PrepareConstraints(port_.constraints, this);
  SetState(kStateDataReady, true);
}

void FlockingForce::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kParticle || !HasState(kStateDataReady) || !r->group) return;
  ForceEvaluationRecord::ParticleBody& sample = r->particle;
  const ParticleFactory* factory = r->group->GetFactoryConst(sample.type);
  TolumParticle* particle = factory ? factory->GetParticle(sample.index) : nullptr;
  if (!particle) return;

  const double dt = frameTime_ ? frameTime_->step : 0.0;
  double factor = dt * sample.weight * windowFactor_;
  if (!port_.constraints.empty() &&
      !EvaluateParticleConstraints(this, port_.constraints, sample.position, factor, r->threadIndex, particle))
    return;
  if (factor == 0.0) return;

  FlockingNeighbours* shared = SharedOf(r->group, sample.type);
  const std::size_t worker = std::size_t(r->threadIndex);
  // A thread index without a slot in the shared data falls back to the thread's own list and the
  // particles themselves.
  if (shared && (r->threadIndex < 0 || worker >= shared->last.size())) shared = nullptr;
  // The thread's own list; the shared one while another force's query of this particle stands.
  std::vector<KdNeighbour> local;
  std::vector<KdNeighbour>* own = g_found.Get();
  if (!own) own = &local;
  std::vector<KdNeighbour>* found = own;
  if (shared) {
    FlockingNeighbours::Query& last = shared->last[worker];
    // Group and type are not compared because SharedOf has already matched them.
    if (last.index != sample.index || last.position != sample.position || last.radius != radius_) {
      r->group->FindNeighboursInto(sample.type, sample.position, radius_, last.found, r->threadIndex);
      last.index = sample.index;
      last.position = sample.position;
      last.radius = radius_;
    }
    found = &last.found;
  } else {
    r->group->FindNeighboursInto(sample.type, sample.position, radius_, *own, r->threadIndex);
  }
  const std::vector<KdNeighbour>& neighbours = *found;
  // The count includes the particle itself, so one entry means it is alone; this also keeps the
  // divisor below from being 0.
  if (neighbours.size() < 2) return;

  const Rule rule = GetRule();
  const PackedParticles* packed = shared ? &shared->copy : nullptr;
  // A copy that holds fewer velocities than entries cannot serve alignment, which then reads the
  // particles.
  if (packed && rule == Rule::kAlignment && packed->velocity.size() < packed->packed.size()) packed = nullptr;
  Vec3D<double> sum;
  for (const KdNeighbour& n : neighbours) {
    if (n.index == sample.index) continue;
    const std::size_t k = std::size_t(n.index);
    const std::uint8_t state = packed ? packed->StateOf(k) : PackedParticles::kUnpacked;
    if (state == PackedParticles::kMissing) continue;
    const TolumParticle* other = state == PackedParticles::kUnpacked ? factory->GetParticle(n.index) : nullptr;
    if (state == PackedParticles::kUnpacked && !other) continue;
    const Vec3D<double>& position = other ? other->GetPosition() : packed->position[k];
    switch (rule) {
      case Rule::kAlignment: sum += other ? other->GetVelocity() : packed->velocity[k]; break;
      case Rule::kCohesion: sum += position; break;
      case Rule::kSeparation:
        // A neighbour on the particle itself has no direction to weigh.
        if (n.distance2 > 0.0) sum += (position - sample.position) / n.distance2;
        break;
    }
  }
  // Neighbour velocities (0, 2, 0) and (0, 0, 4) make three entries and a mean of (0, 1, 2); a
  // particle moving at (1, 0, 0) gets the term (-1, 1, 2).
  Vec3D<double> term = sum / static_cast<double>(neighbours.size() - 1);
  if (rule == Rule::kAlignment) term -= particle->GetVelocity();
  else if (rule == Rule::kCohesion) term -= sample.position;
  sample.accumulator += term * factor * strength_;
}

void FlockingForce::Finish() {
  packed_.clear();
  port_.Release();
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
