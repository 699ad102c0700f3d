#include "operators/particle_advection.h"

#include <algorithm>
#include <atomic>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// How one particle moves for the whole step.
enum : std::int32_t { kTrace = 0, kBallistic = 1, kRelaxed = 2, kVerlet = 3, kMassFree = 4 };

using Id = ParticlePropertyId;
// Where the mass-free integrator leaves the position a particle had before the step.
constexpr std::int32_t kPositionBeforeStep = 27;

// The staggered field at a position of its own frame: each face grid read smoothly, half a cell
// back on the two axes it is not stored along.
Vec3D<double> FaceVelocity(const StaggeredVelocity& field, const Vec3D<double>& p) {
  Vec3D<double> u;
  for (int a = 0; a < 3; ++a) {
    const EGrid<double, double>* g = field.grids[a];
    if (!g) continue;
    Vec3D<double> c{p.x * g->placement.invCellSize.x, p.y * g->placement.invCellSize.y,
                    p.z * g->placement.invCellSize.z};
    for (int b = 0; b < 3; ++b)
      if (b != a) c[b] -= 0.5;
    u[a] = g->SampleSmooth(c.x, c.y, c.z);
  }
  return u;
}

}  // namespace

// Everything a worker's kernel call shares across its particles.
struct ParticleAdvection::Step {
  double dt = 0.0;
  std::int32_t substeps = 1;
  std::int32_t firstCollisionSubstep = 0;
  bool firstOfFrame = false;
  bool ageing = false;
  bool killInSolids = false;
  Vec3D<double> gravity;
  std::int32_t block = 0;  // being moved, for its contacts
  InstantOperatorContext context;
};

ParticleAdvection::ParticleAdvection(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageAdvection, kPriority);
}

ParticleGroup* ParticleAdvection::Group() const {
  return dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(0)));
}

bool ParticleAdvection::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageAdvection, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const LONG source = handle_.GetLong(kParamVelocitySource, kSourceSolver);
  useSolvers_ = source == kSourceSolver || source == kSourceSolverOrBallistic;
  ballistic_ = source == kSourceBallistic || source == kSourceSolverOrBallistic;
  tracingOrder_ = static_cast<std::uint8_t>(handle_.GetLong(kParamTracingOrder, 0));
  // Only the low byte counts, and the count is that plus one: 255 makes 256 substeps, never 0.
  extraSubsteps_ = static_cast<std::uint8_t>(handle_.GetLong(kParamExtraSubsteps, 0));
  collisionMode_ = handle_.GetLong(kParamCollisionMode, kCollisionNone);
  killInSolids_ = handle_.GetBool(kParamKillInSolids, true);
  integrator_ = static_cast<std::uint8_t>(handle_.GetLong(kParamIntegrator, kIntegratorExplicit));
  particleType_ = handle_.GetLong(kParamParticleType, 0);
  collisionOffset_ = static_cast<float>(handle_.GetDouble(kParamCollisionOffset, 0.0));
  return true;
}

bool ParticleAdvection::ResolveLinks(int flags) {
  if (!scene_ || !iObject::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* linked = handle_.GetObjectLink(kParamGroup, doc);
  if (!linked) return false;
  ports_.RemovePort(0);
  if (iBase* group = scene_->FindObject(linked, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny))
    ports_.SetPort(0, group);
  ports_.solvers.clear();
  CollectSolvers(scene_, handle_.GetInExclude(kParamSolvers), ports_.solvers,
                 handle_.GetLong(kParamSolverListExcludes, 0) == 0);
  std::vector<iBase*> found;
  CollectSceneObjects(scene_, handle_.GetInExclude(kParamInstantOperators), found, kCategorySettings,
                      1u << kDataBitInstantOperator, kTypeAny, kDataBitAny, true, kDataBitAny);
  ports_.instantOperators.clear();
  for (iBase* obj : found)
    if (auto* op = dynamic_cast<iInstantOperator*>(obj)) ports_.instantOperators.push_back(op);
  return true;
}

void ParticleAdvection::ReleaseLinks() {
  iObject::ReleaseLinks();
  for (iInstantOperator* op : ports_.instantOperators) op->ReleaseLinks();
  ports_.RemovePort(0);
  ports_.solvers.clear();
  ports_.instantOperators.clear();
}

void ParticleAdvection::SyncDirtyState() {
  iObject::SyncDirtyState();
  const bool advanced = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (!IsDirty() && !advanced) return;
  if (!IsDirty()) MarkDirty(false);
  if (ParticleGroup* group = Group()) group->MarkDirty(false);
  MarkObjectsDirty(ports_.solvers);
  for (iInstantOperator* op : ports_.instantOperators) op->MarkDirty(false);
}

void ParticleAdvection::Prepare(int flags) {
  SetState(kStateDataReady, false);
  // The very first evaluation has no time to move anything through.
  if (!frameTime_ || frameTime_->simulatedTime == 0.0) return;
  ParticleGroup* group = Group();
  const ParticleFactory* factory = group ? group->GetFactory(particleType_) : nullptr;
  if (!factory || factory->LiveCount() == 0 || group->IsTypeFromCache(particleType_)) return;
  for (iInstantOperator* op : ports_.instantOperators) op->UpdateFactor(this);
  SetState(kStateDataReady, true);
}

void ParticleAdvection::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const std::int32_t threads = std::clamp(scene_ ? scene_->GetThreadCount() : 1, LONG(1), MAX_WORKER_THREADS);
  ParticleGroup* group = Group();
  ParticleFactory* factory = group ? group->GetFactory(particleType_) : nullptr;
  cell_ = factory ? factory->GetCell(0) : nullptr;
  particleCount_ = cell_ ? std::min(factory->LiveCount(), std::int32_t(cell_->size())) : 0;
  blockCount_ = 0;
  blocks_.Reset(0);
  if (particleCount_ < 1) {
    SetState(kStateDataReady, false);
    return;
  }
  blockCount_ = (particleCount_ - 1) / kBlockParticles + 1;
  blocks_.Reset(blockCount_);
  // Instant operators gather per block, so what they gather does not depend on which worker was
  // quicker.
  for (iInstantOperator* op : ports_.instantOperators) op->PrepareChunks(this, blockCount_);
  contacts_.resize(std::size_t(threads));
  liveContactLists_ = contacts_.size();
  // Finish keeps the lists' capacity, so this allocates only for workers new since the last step.
  for (ContactList& list : contacts_) {
    list.records.clear();
    list.records.reserve(kReservedContacts);
  }
  // Once per step for all workers and solvers; the workers only read it.
  volumes_.clear();
  CollectLinkedVolumes(scene_, nullptr, volumes_, true);
  fields_.clear();
  runs_.clear();
  if (useSolvers_) {
    fields_.reserve(ports_.solvers.size());  // runs_ point into it
    for (iBase* solver : ports_.solvers) {
      auto* access = dynamic_cast<iGridSolverAccess*>(solver);
      VelocityChannel* channel = access ? access->GetVelocityChannel() : nullptr;
      if (!channel || !channel->HasState(kStateDataReady) || !channel->GetGrid(0)) continue;
      const StaggeredVelocity& field =
          fields_.emplace_back(StaggeredVelocity{{channel->GetGrid(0), channel->GetGrid(1), channel->GetGrid(2)}});
      Run run;
      run.field = &field;
      run.boundary = access->GetGridBoundary();
      run.space = &field.grids[0]->placement;
      run.origin = run.space->scaledOrigin;
      run.local = true;
      runs_.push_back(run);
    }
  } else if (ballistic_) {
    Run run;
    run.space = GetSceneSettings();
    runs_.push_back(run);
  }
  const bool nothingToHit = collisionMode_ == kCollisionNone || volumes_.empty();
  for (Run& run : runs_) {
    run.margin = run.space ? static_cast<double>(run.space->cellSize) * collisionOffset_ : 0.0;
    run.plainFlight = !run.field && !run.boundary && !run.local && integrator_ == kIntegratorExplicit && nothingToHit;
  }
}

void ParticleAdvection::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || !frameTime_ || runs_.empty()) return;
  const LONG t = data.threadIndex;
  if (t < 0 || std::size_t(t) >= liveContactLists_) return;
  Step step;
  step.substeps = GetSubstepCount();
  step.dt = frameTime_->step / step.substeps;
  step.firstCollisionSubstep = step.substeps == 1 ? 0 : step.substeps - 2;
  step.firstOfFrame = frameTime_->substepNumber == 1;
  step.ageing = frameTime_->lastSubstep != 0;
  step.killInSolids = step.ageing && killInSolids_;
  step.gravity = scene_ ? scene_->GetGravity() : Vec3D<double>{};
  ParticleGroup* group = Group();
  step.context = InstantOperatorContext{group, group ? group->GetFactory(particleType_) : nullptr, nullptr, this};
  for (std::int32_t b = blocks_.Next(); b >= 0; b = blocks_.Next()) AdvectBlock(step, b, t);
}

// Each linked solver in turn moves the whole block: a particle meets the solvers in link order.
void ParticleAdvection::AdvectBlock(const Step& step, std::int32_t block, LONG thread) {
  const std::int32_t first = block * kBlockParticles;
  const std::int32_t end = std::min(first + kBlockParticles, particleCount_);
  Step mine = step;
  mine.block = block;
  mine.context.chunk = block;
  for (const Run& run : runs_) {
    if (!run.plainFlight) {
      AdvectRange(run, mine, first, end, thread);
      continue;
    }
    // A particle with properties takes the full path by itself; the plain ones around it fly.
    for (std::int32_t i = FlyPlain(mine, first, end); i < end; i = FlyPlain(mine, i + 1, end))
      AdvectRange(run, mine, i, i + 1, thread);
  }
}

// Without mass (1), ballistic force (0), old positions or age, AdvectRange's explicit scheme only
// adds (0 / 1 + g) dt to the velocity and v dt to the position each substep; the property lookups
// answer their defaults and every write-back of a property is a no-op. Doing exactly those float
// operations here keeps the result bit for bit, without the lookups and virtual calls per particle.
std::int32_t ParticleAdvection::FlyPlain(const Step& step, std::int32_t first, std::int32_t end) const {
  TolumParticle* const* particles = cell_->data();
  const double dt = step.dt;
  const Vec3D<double> dv = (Vec3D<double>{} / 1.0 + step.gravity) * dt;
  const std::int32_t substeps = step.substeps;
  const std::uint16_t keep = step.firstOfFrame ? std::uint16_t(~ParticleFlag::Collided) : std::uint16_t(0xffff);
  for (std::int32_t i = first; i < end; ++i) {
    TolumParticle* particle = particles[i];
    if (!particle || !particle->HasNoProperties()) return i;
    Vec3D<double> p = particle->position;
    Vec3D<double> v = particle->velocity;
    for (std::int32_t k = 0; k < substeps; ++k) {
      v += dv;
      p += v * dt;
    }
    particle->position = p;
    particle->velocity = v;
    particle->flags &= keep;
  }
  return end;
}

void ParticleAdvection::AdvectRange(const Run& run, Step& step, std::int32_t first, std::int32_t end, LONG thread) {
  ParticleCell& cell = *cell_;
  const double dt = step.dt;
  const Vec3D<double> zero;

  for (std::int32_t i = first; i < end; ++i) {
    TolumParticle* particle = cell[std::size_t(i)];
    if (!particle) continue;
    step.context.particle = particle;
    const Vec3D<double> s = particle->GetPosition();
    Vec3D<double> p = s;
    Vec3D<double> o;
    particle->GetVector(o, p, Id::OldPosition);
    Vec3D<double> v = particle->GetVelocity();
    // The old position moves with the particle into the solver's frame, so that both integrate
    // and are stored in one frame.
    if (run.local) {
      p -= run.origin;
      o -= run.origin;
    }
    if (step.firstOfFrame) particle->flags &= ~ParticleFlag::Collided;

    std::int32_t scheme = kTrace;
    if ((particle->flags & ParticleFlag::Ballistic) || !run.field ||
        (ballistic_ && run.boundary && run.boundary->IsInWall(p))) {
      scheme = integrator_ == kIntegratorVerlet     ? kVerlet
               : integrator_ == kIntegratorMassFree ? kMassFree
                                                    : kBallistic;
    } else if (particle->flags & ParticleFlag::Bit11) {
      scheme = kRelaxed;
    }

    bool collided = false;
    for (std::int32_t k = 0; k < step.substeps; ++k) {
      switch (scheme) {
        case kTrace:
          o = p;
          VelocityGrid::TraceBack(*run.field, p, static_cast<float>(dt), tracingOrder_, !run.local);
          break;
        case kBallistic: {
          o = p;
          const double m = particle->GetScalar(1.0, Id::Mass);
          Vec3D<double> F;
          particle->GetVector(F, zero, Id::BallisticForce);
          v += (F / m + step.gravity) * dt;
          p += v * dt;
          break;
        }
        case kRelaxed: {
          o = p;
          const Vec3D<double> u = FaceVelocity(*run.field, p);
          v += (u - v) * 0.3 - step.gravity * (0.01 * dt);
          p += v * dt;
          break;
        }
        case kVerlet: {
          // Acceleration F / m + g, so that mass does not change how fast a particle falls; the
          // velocity is the displacement per time.
          const double m = particle->GetScalar(1.0, Id::Mass);
          Vec3D<double> F;
          particle->GetVector(F, zero, Id::BallisticForce);
          const Vec3D<double> d = (p - o) + (F / m + step.gravity) * (dt * dt);
          o = p;
          p += d;
          v = d / dt;
          break;
        }
        default: {  // mass-free
          o = p;
          Vec3D<double> F;
          particle->GetVector(F, zero, Id::BallisticForce);
          v += (F + step.gravity) * dt;
          p += v * dt;
          break;
        }
      }
      particle->SetVectorIfPresent(zero, Id::BallisticForce);
      if (step.killInSolids && run.boundary && run.boundary->IsInWall(p)) {
        particle->flags &= ~ParticleFlag::Alive;
        break;
      }
      if (collisionMode_ > kCollisionNone && k >= step.firstCollisionSubstep &&
          Collide(run, step, *particle, p, o, v, scheme, thread)) {
        collided = true;
        break;
      }
    }
    if (run.local && !collided) p += run.origin;

    if (scheme == kMassFree) particle->SetVector(particle->GetPosition(), kPositionBeforeStep);
    particle->SetPosition(p);
    if (scheme != kTrace) particle->SetVelocity(v);
    particle->SetVectorIfPresent(run.local ? o + run.origin : o, Id::OldPosition);
    if (particle->GetScalar(1.0, Id::Age) < particle->GetScalar(1.0, Id::Birth))
      particle->flags &= ~ParticleFlag::Born;
    if (step.firstOfFrame) particle->SetVectorIfPresent(s, Id::OldPositionFrame);
    if (step.ageing) {
      const double age = particle->GetScalar(1.0, Id::Age) - 1.0;
      if (particle->SetScalarIfPresent(age, Id::Age) && age <= 0.0) particle->flags &= ~ParticleFlag::Alive;
    }
  }
}

bool ParticleAdvection::Collide(const Run& run, const Step& step, TolumParticle& particle, Vec3D<double>& p,
                                const Vec3D<double>& o, Vec3D<double>& v, std::int32_t scheme, LONG thread) {
  const Vec3D<double> toWorld = run.local ? run.origin : Vec3D<double>{};
  const bool volumesFirst = collisionMode_ == kCollisionVolumes && !volumes_.empty();
  if (run.boundary) {
    BoundaryCollision b;
    if (volumesFirst) {
      // Outside the domain the particle is only marked: it stays where it got to.
      if (run.boundary->ClampToDomain(p, b, static_cast<float>(run.margin))) {
        p += toWorld;
        particle.flags |= ParticleFlag::Collided;
        return true;
      }
    } else {
      if (!run.boundary->ResolveCollision(p, false, b, run.margin)) return false;
      ParticleCollision contact;
      contact.hit = true;
      contact.surface = b.position + toWorld;
      contact.normal = b.normal;
      contact.distance = b.depth;
      contact.dt = step.dt;
      contact.before = o + toWorld;
      contact.after = p + toWorld;
      ApplyInstantOperators(step, particle, contact, contact.after, v, scheme, thread);
      p = contact.surface;
      particle.flags |= ParticleFlag::Collided;
      return true;
    }
  }
  const Vec3D<double> world = p + toWorld;
  for (VolumeBase* volume : volumes_) {
    VolumeCollision hit;
    if (!volume || !volume->QueryCollision(world, hit, collisionOffset_)) continue;
    ContactRecord record;
    record.volume = volume;
    record.block = step.block;
    record.collision.hit = true;
    record.collision.surface = hit.surfacePoint;
    record.collision.normal = hit.normal;
    record.collision.distance = hit.distance;
    record.collision.dt = step.dt;
    record.collision.before = o + toWorld;
    record.collision.after = world;
    contacts_[std::size_t(thread)].records.push_back(record);
    ApplyInstantOperators(step, particle, record.collision, world, v, scheme, thread);
    // Where the operators left the contact: a position-based repulsion moves it.
    p = record.collision.surface;
    particle.flags |= ParticleFlag::Collided;
    return true;
  }
  return false;
}

void ParticleAdvection::ApplyInstantOperators(const Step& step, TolumParticle& particle,
                                              ParticleCollision& contact, const Vec3D<double>& p,
                                              Vec3D<double>& v, std::int32_t scheme, LONG thread) {
  if (ports_.instantOperators.empty()) return;
  if (scheme == kBallistic)
    particle.SetVelocity(v);
  else if (scheme == kTrace)
    particle.SetVelocity(v + (p - contact.surface));
  InstantOperatorContext context = step.context;
  for (iInstantOperator* op : ports_.instantOperators)
    if (op->IsEnabledState()) op->Apply(0, contact, context, thread);
  v = particle.GetVelocity();
}

void ParticleAdvection::Finish() {
  // A block is one worker's and its contacts follow each other in particle order; the blocks of a
  // list come in the order its worker claimed them. Taken by block, the contacts are handed over
  // in particle order, as one worker would make them.
  std::vector<const ContactRecord*> all;
  const std::size_t lists = std::min(liveContactLists_, contacts_.size());
  for (std::size_t w = 0; w < lists; ++w)
    for (const ContactRecord& c : contacts_[w].records) all.push_back(&c);
  std::stable_sort(all.begin(), all.end(), [](const ContactRecord* a, const ContactRecord* b) { return a->block < b->block; });
  for (const ContactRecord* c : all)
    if (Mesh* mesh = VolumeSourceMesh(c->volume))
      mesh->AddRigidImpulseRecord(RigidBodyImpulse{c->collision.surface, c->collision.after - c->collision.before});
  // Emptied, not freed: the next step reuses the reserved capacity.
  for (ContactList& list : contacts_) list.records.clear();
  liveContactLists_ = 0;
  runs_.clear();
  fields_.clear();
  ParticleGroup* group = Group();
  const ParticleFactory* factory = group ? group->GetFactory(particleType_) : nullptr;
  if (factory && factory->LiveCount() > 0) group->MarkNeighbourTreeDirty(particleType_);
  for (iInstantOperator* op : ports_.instantOperators) op->NotifyTargets();
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
