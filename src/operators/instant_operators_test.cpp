#include "operators/instant_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/vector_utils.h"
#include "geometry/volume.h"
#include "operators/particle_advection.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Id = ParticlePropertyId;

constexpr LONG kSpawnNode = 1300109, kRepulsionNode = 1300110, kGroupNode = 1300036, kDurationNode = 1028240;
constexpr LONG kAdvectionNode = 1300126, kConstraintNode = 1399031, kVolumeNode = 1399032;
constexpr LONG kLiquid = 2, kPassive = 0;
constexpr double kStep = 0.04;
constexpr double kPi = 3.141592653589793;

// A constraint whose factor a test sets; it counts the steps it was prepared and finished for.
class SetConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int) override { return true; }
  void Prepare(void*) override { ++prepared; }
  void Finish() override { ++finished; }
  bool EvaluateParticle(const Vec3D<double>&, double& value, void*, LONG, TolumParticle*) override {
    value *= weight;
    return value != 0.0;
  }
  double weight = 1.0;
  int prepared = 0, finished = 0;
};

// A collision volume filled from a distance function (voxels of 1/64), no mesh behind it.
class HandVolume : public VolumeBase {
 public:
  using VolumeBase::VolumeBase;
  void GetDataFlags(ULONG& mask) const override {
    VolumeBase::GetDataFlags(mask);
    mask |= 1u << kDataBitExtraData;
  }
  iBase* Clone() const override { return CloneAs(*this); }
  void Fill(const std::function<double(const V&)>& f) {
    constexpr double kVoxel = 1.0 / 64.0;
    SetVoxelSize(kVoxel);
    SetCellSpacing(V(kVoxel, kVoxel, kVoxel));
    SetBounds(V(0, 0, 0), V(1, 1, 1));
    UpdateBounds();
    AllocateGrid();
    EGrid<double, double>* g = GetDistanceGrid();
    const GridSpace& s = g->placement;
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = f(s.scaledOrigin + V(i, j, k) * double(s.cellSize));
    SetState(kStateDataReady, true);
  }
};

constexpr EngineClassRow kRows[] = {
    {kSpawnNode, MakeEngineObject<InstantOperator_Spawn>},
    {kRepulsionNode, MakeEngineObject<InstantOperator_Repulsion>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kDurationNode, MakeEngineObject<Duration>},
    {kConstraintNode, MakeEngineObject<SetConstraint>},
    {kAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kVolumeNode, MakeEngineObject<HandVolume>},
};

// Both operators on a bare scene (no gravity, simulated time 1), a group, and a contact on the
// floor y = 0 whose step is kStep. `caller` stands for the solver that drives the operators.
struct Fixture {
  explicit Fixture(const V& gravity = V()) : s(kRows, kStep) {
    hostkit::SetParam(s.root, kRootGravity, GeData(grid_ops::ToVector(gravity)));
    s.scene->ExecuteFrame(nullptr, false);  // the scene takes the root's gravity per frame
    s.scene->GetFrameTime().step = kStep;
    s.scene->GetFrameTime().simulatedTime = 1.0;
    s.scene->SetThreads(4);
    group = s.Add(kGroupNode, "group");
    spawnNode = s.Add(kSpawnNode, "spawn");
    repulsionNode = s.Add(kRepulsionNode, "repulsion");
    callerNode = s.Add(kGroupNode, "caller");
  }
  void SetSpawn(LONG id, const GeData& v) { hostkit::SetParam(spawnNode, id, v); }
  void SetRepulsion(LONG id, const GeData& v) { hostkit::SetParam(repulsionNode, id, v); }
  void Build() {
    s.Build();
    spawn = s.As<InstantOperator_Spawn>(spawnNode);
    repulsion = s.As<InstantOperator_Repulsion>(repulsionNode);
    grp = s.As<ParticleGroup>(group);
    caller = s.Obj(callerNode);
    ASSERT_NE(spawn, nullptr);
    ASSERT_NE(repulsion, nullptr);
    ASSERT_NE(grp, nullptr);
    contact.hit = true;
    contact.normal = V(0, 1, 0);
    contact.dt = kStep;
    contact.surface = V(0.5, 0, 0.5);
    contact.before = V(0.5, 0.1, 0.5);
    contact.after = V(0.5, -0.05, 0.5);
  }
  TolumParticle* Add(const V& p, const V& v, LONG type = kLiquid) {
    TolumParticle* q = grp->NewParticle(type);
    q->position = p;
    q->velocity = v;
    return q;
  }
  InstantOperatorContext Context(TolumParticle* p, LONG type = kLiquid) {
    return InstantOperatorContext{grp, grp->GetFactory(type), p, caller};
  }
  std::int32_t Count(LONG type = kLiquid) { return grp->GetFactory(type)->LiveCount(); }
  // The new particles of a factory, after `before` ones.
  std::vector<TolumParticle*> Made(std::int32_t before, LONG type = kLiquid) {
    const ParticleCell& cell = *grp->GetFactory(type)->GetCell(0);
    return std::vector<TolumParticle*>(cell.begin() + before, cell.end());
  }
  // One collision of `p` through the spawn operator, within one step.
  std::vector<TolumParticle*> SpawnOnce(TolumParticle* p, LONG thread = 0) {
    const std::int32_t before = Count();
    spawn->UpdateFactor(caller);
    InstantOperatorContext c = Context(p);
    spawn->Apply(0, contact, c, thread);
    spawn->NotifyTargets();
    return Made(before);
  }

  grid_ops::OpScene s;
  BaseObject *group = nullptr, *spawnNode = nullptr, *repulsionNode = nullptr, *callerNode = nullptr;
  InstantOperator_Spawn* spawn = nullptr;
  InstantOperator_Repulsion* repulsion = nullptr;
  ParticleGroup* grp = nullptr;
  iBase* caller = nullptr;
  ParticleCollision contact;
};

void ExpectNear(const V& a, const V& b, double eps = 1e-12) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// ---- Repulsion

TEST(InstantOperatorRepulsion, CorrectsTheNormalPartAndBrakesAlongTheSurface) {
  // The contact runs from before (0, 0.1, 0) to after (0.1, -0.1, 0): a position-based motion of
  // (0.1, -0.2, 0).
  struct Case {
    const char* name;
    double strength, friction;
    bool positionBased, force;
    V velocity;
    V wantVelocity, wantSurfaceShift, wantForceChange;
  };
  const double dt = kStep;
  const Case cases[] = {
      {"strength 1 removes", 1.0, 0.0, false, true, V(1, -2, 0), V(1, 0, 0), V(), V(0, 2, 0) / dt},
      {"strength 2 mirrors", 2.0, 0.0, false, true, V(1, -2, 0), V(1, 2, 0), V(), V(0, 4, 0) / dt},
      {"moving out is corrected too", 1.0, 0.0, false, false, V(1, 2, 0), V(1, 0, 0), V(), V()},
      {"friction brakes the tangent", 0.0, 0.5, false, true, V(2, -1, 0), V(1, -1, 0), V(), V(-1, 0, 0) / dt},
      {"position based moves P only", 1.0, 0.0, true, true, V(3, 3, 3), V(3, 3, 3), V(0, 0.2, 0), V(0, 0.2, 0) / dt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SetRepulsion(InstantOperator_Repulsion::kParamStrength, GeData(c.strength));
    f.SetRepulsion(InstantOperator_Repulsion::kParamFriction, GeData(c.friction));
    f.SetRepulsion(InstantOperator_Repulsion::kParamPositionBased, GeData(Bool(c.positionBased)));
    f.Build();
    f.contact.before = V(0, 0.1, 0);
    f.contact.after = V(0.1, -0.1, 0);
    TolumParticle* p = f.Add(V(0, 0, 0), c.velocity);
    const V force(0.5, 0.25, 0);
    if (c.force) p->SetVector(force, Id::BallisticForce);
    f.repulsion->UpdateFactor(f.caller);
    InstantOperatorContext ctx = f.Context(p);
    f.repulsion->Apply(0, f.contact, ctx, 0);
    f.repulsion->NotifyTargets();
    ExpectNear(p->velocity, c.wantVelocity);
    ExpectNear(f.contact.surface, V(0.5, 0, 0.5) + c.wantSurfaceShift);
    V got;
    EXPECT_EQ(p->GetVectorIfPresent(Id::BallisticForce, got), c.force);
    if (c.force) ExpectNear(got, force + c.wantForceChange, 1e-9);
  }
}

// Nothing for another mode, a disabled operator, a closed window or a refusing constraint; a
// constraint's factor scales the strength, not the friction.
TEST(InstantOperatorRepulsion, WeighsEachContact) {
  struct Case {
    const char* name;
    LONG mode;
    bool enabled, closedWindow;
    double weight;
    V want;
  };
  const Case cases[] = {
      {"plain", 0, true, false, 1.0, V(1, 0, 0)},       {"mode 1", 1, true, false, 1.0, V(1, -2, 0)},
      {"disabled", 0, false, false, 1.0, V(1, -2, 0)},  {"closed window", 0, true, true, 1.0, V(1, -2, 0)},
      {"refused", 0, true, false, 0.0, V(1, -2, 0)},    {"half", 0, true, false, 0.5, V(1, -1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SetRepulsion(InstantOperator_Repulsion::kParamStrength, GeData(1.0));
    if (c.closedWindow) {
      BaseObject* window = f.s.Add(kDurationNode, "window");
      hostkit::SetParam(window, Duration::kParamStart, GeData(5.0));
      hostkit::SetLinkParam(f.repulsionNode, InstantOperator_Repulsion::kParamTimeWindow, window);
    }
    BaseObject* constraint = f.s.Add(kConstraintNode, "constraint");
    hostkit::AddToList(f.repulsionNode, InstantOperator_Repulsion::kParamConstraints, constraint);
    f.Build();
    ASSERT_EQ(f.repulsion->GetConstraints().size(), 1u);
    auto* set = f.s.As<SetConstraint>(constraint);
    set->weight = c.weight;
    f.repulsion->SetState(kStateEnabled, c.enabled);
    TolumParticle* p = f.Add(V(0, 0, 0), V(1, -2, 0));
    f.repulsion->UpdateFactor(f.caller);
    InstantOperatorContext ctx = f.Context(p);
    f.repulsion->Apply(c.mode, f.contact, ctx, 0);
    f.repulsion->NotifyTargets();
    ExpectNear(p->velocity, c.want);
    EXPECT_EQ(set->prepared, c.closedWindow ? 0 : 1);
    EXPECT_EQ(set->finished, 1);
  }
}

// ---- Spawn

// The engine's fallbacks when the host object has none of the parameters; the host node writes
// other values (6 particles, among others), which the node tests check.
TEST(InstantOperatorSpawn, ReadsItsFallbacksFromABareHost) {
  Fixture f;
  f.Build();
  EXPECT_EQ(f.spawn->GetSpawnCount(), 10);
  EXPECT_EQ(f.spawn->GetParticleType(), 2);
  EXPECT_EQ(f.spawn->GetInitialAge(), 100.0);
  EXPECT_EQ(f.spawn->GetConeAngle(), kPi / 3);
  EXPECT_EQ(f.spawn->GetSpeed(), 1.0);
  EXPECT_EQ(f.spawn->GetCountVariation(), 0.25);
  EXPECT_EQ(f.spawn->GetAngleVariation(), 0.4);
  EXPECT_EQ(f.spawn->GetSpeedVariation(), 0.8);
  EXPECT_EQ(f.spawn->GetAgeVariation(), 0.5);
  EXPECT_FALSE(f.spawn->IsPositionBased());
  EXPECT_EQ(f.repulsion->GetStrength(), 0.2);
  EXPECT_EQ(f.repulsion->GetFriction(), 0.0f);
}

TEST(InstantOperatorSpawn, CountsFollowTheVariation) {
  {
    Fixture f;
    f.SetSpawn(InstantOperator_Spawn::kParamCount, GeData(LONG(6)));
    f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
    f.Build();
    TolumParticle* p = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
    f.spawn->UpdateFactor(f.caller);
    InstantOperatorContext ctx = f.Context(p);
    f.spawn->Apply(0, f.contact, ctx, 1);
    // Staged, not yet in the factory the caller walks; its tree is marked once they join.
    EXPECT_EQ(f.Count(), 1);
    EXPECT_EQ(f.spawn->StagedCount(), 6u);
    f.grp->ClearNeighbourTreeDirty(kLiquid);
    f.spawn->NotifyTargets();
    EXPECT_EQ(f.Count(), 7);
    EXPECT_EQ(f.spawn->StagedCount(), 0u);
    EXPECT_TRUE(f.grp->IsNeighbourTreeDirty(kLiquid));
    EXPECT_TRUE(f.spawn->GetCallerStages().empty());
  }
  // The defaults (10, 0.25): 7 to 10 for every contact.
  Fixture f;
  f.Build();
  f.spawn->UpdateFactor(f.caller);
  std::set<std::int32_t> seen;
  for (int i = 0; i < 60; ++i) {
    TolumParticle* p = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
    const std::size_t before = f.spawn->StagedCount();
    InstantOperatorContext ctx = f.Context(p);
    f.spawn->Apply(0, f.contact, ctx, i % 4);
    const std::int32_t n = std::int32_t(f.spawn->StagedCount() - before);
    EXPECT_GE(n, 7);
    EXPECT_LE(n, 10);
    seen.insert(n);
  }
  f.spawn->NotifyTargets();
  EXPECT_GT(seen.size(), 1u);
}

// A particle spawns once in its life, spawned particles never; not even when a constraint refused
// its first contact. Other modes, and workers beyond the generators, spawn nothing.
TEST(InstantOperatorSpawn, SpawnsOnceInAParticlesLife) {
  Fixture f;
  f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
  BaseObject* constraint = f.s.Add(kConstraintNode, "constraint");
  hostkit::AddToList(f.spawnNode, InstantOperator_Spawn::kParamConstraints, constraint);
  f.Build();
  auto* set = f.s.As<SetConstraint>(constraint);
  TolumParticle* p = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  const std::vector<TolumParticle*> made = f.SpawnOnce(p);
  ASSERT_EQ(made.size(), 10u);
  EXPECT_TRUE(p->flags & ParticleFlag::Spawned);
  EXPECT_TRUE(f.SpawnOnce(p).empty());
  for (TolumParticle* q : made) {
    EXPECT_TRUE(q->flags & ParticleFlag::Spawned);
    EXPECT_TRUE(f.SpawnOnce(q).empty());
  }
  set->weight = 0.0;
  TolumParticle* refused = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  EXPECT_TRUE(f.SpawnOnce(refused).empty());
  set->weight = 1.0;
  EXPECT_TRUE(f.SpawnOnce(refused).empty());

  // Mode 1 leaves the particle as it was; a worker beyond the four generators marks it only.
  TolumParticle* q = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  f.spawn->UpdateFactor(f.caller);
  InstantOperatorContext ctx = f.Context(q);
  f.spawn->Apply(1, f.contact, ctx, 0);
  f.spawn->Apply(0, f.contact, ctx, 4);
  EXPECT_EQ(f.spawn->StagedCount(), 0u);
  f.spawn->NotifyTargets();
  EXPECT_TRUE(q->flags & ParticleFlag::Spawned);
  // Another caller's generators, or none left after a step's end: nothing.
  TolumParticle* r = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  f.spawn->UpdateFactor(f.caller);
  f.spawn->NotifyTargets();
  ctx = f.Context(r);
  f.spawn->Apply(0, f.contact, ctx, 0);
  EXPECT_EQ(f.spawn->StagedCount(), 0u);
}

// The N particles of a contact leave at the cone angle from the normal, 360 / N degrees apart
// about it; liquid particles with s x dir alone, others with the source's velocity and gravity.
TEST(InstantOperatorSpawn, LaunchesARingAboutTheNormal) {
  struct Case {
    const char* name;
    LONG count;
    V normal;
    bool liquid;
  };
  const Case cases[] = {
      {"four liquid", 4, V(0, 1, 0), true},    {"five tilted", 5, V(0.6, 0.8, 0), false},
      {"one", 1, V(0, 0, 1), true},            {"zero normal", 3, V(0, 0, 0), false},
  };
  const double cone = kPi / 6, speed = 2.0;
  const V sourceVelocity(0.5, -1, 0), gravity(0, -10, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(gravity);
    f.SetSpawn(InstantOperator_Spawn::kParamCount, GeData(c.count));
    f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
    f.SetSpawn(InstantOperator_Spawn::kParamConeAngle, GeData(cone));
    f.SetSpawn(InstantOperator_Spawn::kParamAngleVariation, GeData(0.0));
    f.SetSpawn(InstantOperator_Spawn::kParamSpeed, GeData(speed));
    f.SetSpawn(InstantOperator_Spawn::kParamSpeedVariation, GeData(0.0));
    f.Build();
    ASSERT_EQ(f.s.scene->GetGravity(), gravity);
    f.contact.normal = c.normal;
    TolumParticle* p = f.Add(V(0.5, 0, 0.5), sourceVelocity);
    const V force(1, 2, 3);
    p->SetVector(force, Id::BallisticForce);
    if (c.liquid) p->flags |= ParticleFlag::EmittedType2;
    const std::vector<TolumParticle*> made = f.SpawnOnce(p);
    ASSERT_EQ(made.size(), std::size_t(c.count));
    const double dt = kStep, step = double(float(kStep));
    std::vector<V> dirs;
    for (TolumParticle* q : made) {
      V got;
      ASSERT_TRUE(q->GetVectorIfPresent(Id::BallisticForce, got));
      if (c.liquid) {
        // The launch alone; the copied ballistic force stays as it was.
        dirs.push_back(q->velocity / speed);
        EXPECT_EQ(got, force);
      } else {
        const V launch = (q->velocity - sourceVelocity - gravity * step) / step * dt;
        dirs.push_back(launch / speed);
        ExpectNear(got, force + launch / dt, 1e-9);
        ExpectNear(q->position, f.contact.surface + q->velocity * step);
      }
    }
    if (c.normal == V()) {
      for (const V& d : dirs) ExpectNear(d, V(), 1e-12);
      continue;
    }
    const V n = Normalize(c.normal);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_NEAR(Length(dirs[i]), 1.0, 1e-6);
      EXPECT_NEAR(std::acos(std::clamp(Dot(dirs[i], n), -1.0, 1.0)), cone, 1e-6);
      if (i == 0) continue;
      // Azimuth about the normal, from the first particle's.
      const V a = Normalize(dirs[0] - n * Dot(dirs[0], n)), b = Normalize(dirs[i] - n * Dot(dirs[i], n));
      const double turn = std::atan2(Dot(Cross(a, b), n), Dot(a, b));
      EXPECT_NEAR(std::remainder(turn + 2 * kPi * double(i) / double(c.count), 2 * kPi), 0.0, 1e-6) << i;
    }
  }
}

// Age and birth take the drawn age as an integer; the old position is the contact; position-based
// launches: only the first particle carries the source's P - previous, the caller sees P after.
TEST(InstantOperatorSpawn, PositionBasedLaunchCarriesTheSourceOnce) {
  Fixture f;
  f.SetSpawn(InstantOperator_Spawn::kParamCount, GeData(LONG(3)));
  f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
  f.SetSpawn(InstantOperator_Spawn::kParamSpeed, GeData(0.0));
  f.SetSpawn(InstantOperator_Spawn::kParamPositionBased, GeData(TRUE));
  f.SetSpawn(InstantOperator_Spawn::kParamAge, GeData(LONG(41)));
  f.SetSpawn(InstantOperator_Spawn::kParamAgeVariation, GeData(0.3));
  f.Build();
  TolumParticle* p = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  p->SetScalar(7.0, Id::Age);
  p->SetScalar(5.0, Id::Birth);
  p->SetVector(V(), Id::OldPosition);
  const V P = f.contact.surface, previous = f.contact.before;
  const std::vector<TolumParticle*> made = f.SpawnOnce(p);
  ASSERT_EQ(made.size(), 3u);
  ExpectNear(made[0]->position, P + (P - previous));
  ExpectNear(made[0]->velocity, P - previous);
  for (std::size_t i = 1; i < made.size(); ++i) {
    ExpectNear(made[i]->position, P);
    ExpectNear(made[i]->velocity, V());
  }
  EXPECT_EQ(f.contact.before, P);
  for (TolumParticle* q : made) {
    const double age = q->GetScalar(-1, Id::Age);
    EXPECT_EQ(age, std::trunc(age));
    EXPECT_GE(age, 41 * 0.7 - 1);
    EXPECT_LE(age, 41);
    EXPECT_EQ(q->GetScalar(-1, Id::Birth), age);
    V old;
    EXPECT_EQ(q->GetVector(old, V(9, 9, 9), Id::OldPosition), P);
  }
}

// Without a target group the particles join the source's own factory, whatever 1014 says; with
// one, the target's factory of that type, whose tree is marked.
TEST(InstantOperatorSpawn, ParticlesJoinTheTargetOrTheSourcesFactory) {
  for (bool target : {false, true}) {
    SCOPED_TRACE(target ? "target" : "own");
    Fixture f;
    f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
    f.SetSpawn(InstantOperator_Spawn::kParamCount, GeData(LONG(2)));
    f.SetSpawn(InstantOperator_Spawn::kParamParticleType, GeData(LONG(kPassive)));
    BaseObject* other = f.s.Add(kGroupNode, "target");
    if (target) hostkit::SetLinkParam(f.spawnNode, InstantOperator_Spawn::kParamTargetGroup, other);
    f.Build();
    auto* targetGroup = f.s.As<ParticleGroup>(other);
    EXPECT_EQ(f.spawn->GetTargetGroup(), target ? targetGroup : nullptr);
    TolumParticle* p = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
    targetGroup->ClearNeighbourTreeDirty(kPassive);
    f.SpawnOnce(p);
    EXPECT_EQ(f.Count(kLiquid), target ? 1 : 3);
    EXPECT_EQ(f.Count(kPassive), 0);
    EXPECT_EQ(targetGroup->GetFactory(kPassive)->LiveCount(), target ? 2 : 0);
    EXPECT_EQ(targetGroup->IsNeighbourTreeDirty(kPassive), target);
  }
}

// A factory that refuses the particles, or copies them into free objects of its own: the staged
// objects are freed (the leak checker watches) and a refusal ends its contact's spawning only.
TEST(InstantOperatorSpawn, RefusedAndCopiedParticlesAreFreed) {
  Fixture f;
  f.SetSpawn(InstantOperator_Spawn::kParamCountVariation, GeData(0.0));
  f.SetSpawn(InstantOperator_Spawn::kParamCount, GeData(LONG(3)));
  f.Build();
  TolumParticle* a = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  // Two trailing free objects: the first two spawned particles are copied into them.
  TolumParticle* free1 = f.Add(V(9, 9, 9), V());
  TolumParticle* free2 = f.Add(V(9, 9, 9), V());
  ParticleFactory* liquid = f.grp->GetFactory(kLiquid);
  liquid->freeSlots.assign(1, 2);
  ASSERT_EQ(liquid->LiveCount(), 1);
  f.SpawnOnce(a);
  ASSERT_EQ(liquid->GetCell(0)->size(), 4u);
  EXPECT_EQ(liquid->LiveCount(), 4);
  EXPECT_TRUE(free1->flags & ParticleFlag::Spawned);
  EXPECT_TRUE(free2->flags & ParticleFlag::Spawned);
  EXPECT_NE(free1->position, V(9, 9, 9));

  // A factory without cells refuses everything.
  TolumParticle* b = f.Add(V(0.5, 0, 0.5), V(0, -1, 0));
  f.spawn->UpdateFactor(f.caller);
  ParticleFactory empty;
  InstantOperatorContext ctx{f.grp, &empty, b, f.caller};
  f.spawn->Apply(0, f.contact, ctx, 0);
  EXPECT_EQ(f.spawn->StagedCount(), 3u);
  f.spawn->NotifyTargets();
  EXPECT_EQ(f.spawn->StagedCount(), 0u);
  EXPECT_EQ(empty.GetCellCount(), 0);
}

// ---- Driven by the particle advection

// A position-based repulsion moves the contact, and the advection leaves the particle there: one
// particle hits the floor y = 0.5 and ends the repulsion's dv above where it ends without it.
TEST(InstantOperators, AdvectionKeepsTheContactTheOperatorsMoved) {
  const auto run = [](bool repel) {
    grid_ops::OpScene s(kRows, kStep);
    hostkit::SetParam(s.root, kRootGravity, GeData(Vector(0, 0, 0)));
    s.scene->ExecuteFrame(nullptr, false);
    s.scene->GetFrameTime().step = kStep;
    s.scene->GetFrameTime().simulatedTime = 1.0;
    s.scene->GetFrameTime().lastSubstep = 0;
    BaseObject* group = s.Add(kGroupNode, "group");
    BaseObject* node = s.Add(kAdvectionNode, "advection");
    BaseObject* op = s.Add(kRepulsionNode, "repulsion");
    BaseObject* volume = s.Add(kVolumeNode, "volume");
    hostkit::SetLinkParam(node, ParticleAdvection::kParamGroup, group);
    hostkit::SetParam(node, ParticleAdvection::kParamParticleType, GeData(kLiquid));
    hostkit::SetParam(node, ParticleAdvection::kParamVelocitySource, GeData(LONG(ParticleAdvection::kSourceBallistic)));
    hostkit::SetParam(node, ParticleAdvection::kParamCollisionMode, GeData(LONG(ParticleAdvection::kCollisionVolumes)));
    hostkit::AddToList(node, ParticleAdvection::kParamInstantOperators, op);
    hostkit::SetParam(op, InstantOperator_Repulsion::kParamStrength, GeData(1.0));
    hostkit::SetParam(op, InstantOperator_Repulsion::kParamPositionBased, GeData(TRUE));
    s.Build();
    s.As<InstantOperator_Repulsion>(op)->SetState(kStateEnabled, repel);
    s.As<HandVolume>(volume)->Fill([](const V& q) { return q.y - 0.5; });
    TolumParticle* p = s.As<ParticleGroup>(group)->NewParticle(kLiquid);
    p->position = V(0.5, 0.6, 0.5);
    p->velocity = V(1, -10, 0);
    auto* adv = s.As<ParticleAdvection>(node);
    adv->Prepare(0);
    adv->PrepareExecute(0);
    grid_ops::RunPoolPass(*adv, 1);
    adv->Finish();
    EXPECT_TRUE(p->flags & ParticleFlag::Collided);
    return p->position;
  };
  // The motion into the floor was (0.04, -0.4, 0): strength 1 takes its normal part back.
  ExpectNear(run(true) - run(false), V(0, 0.4, 0), 1e-12);
}


// Particles rain onto a sphere: the result of either operator, the spawn's draws and the order
// its particles join in included, is the same bit for bit for any worker count and whichever of
// the advection's blocks is taken first; with a time step filled in, nothing is infinite.
TEST(InstantOperators, DrivenByAdvectionForAnyWorkerCountAndBlockOrder) {
  struct Outcome {
    std::vector<V> positions, velocities;
    std::vector<std::uint16_t> flags;
    std::size_t count = 0;
  };
  const auto run = [](LONG instant, LONG workers) {
    grid_ops::OpScene s(kRows, kStep);
    hostkit::SetParam(s.root, kRootGravity, GeData(Vector(0, -10, 0)));
    s.scene->ExecuteFrame(nullptr, false);
    FrameTimeRecord& ft = s.scene->GetFrameTime();
    ft.step = kStep;
    ft.simulatedTime = 1.0;
    ft.substepNumber = 1;
    ft.lastSubstep = 0;
    BaseObject* group = s.Add(kGroupNode, "group");
    BaseObject* node = s.Add(kAdvectionNode, "advection");
    BaseObject* op = s.Add(instant, "instant");
    BaseObject* volume = s.Add(kVolumeNode, "volume");
    hostkit::SetLinkParam(node, ParticleAdvection::kParamGroup, group);
    hostkit::SetParam(node, ParticleAdvection::kParamParticleType, GeData(kLiquid));
    hostkit::SetParam(node, ParticleAdvection::kParamVelocitySource, GeData(LONG(ParticleAdvection::kSourceBallistic)));
    hostkit::SetParam(node, ParticleAdvection::kParamCollisionMode, GeData(LONG(ParticleAdvection::kCollisionVolumes)));
    hostkit::SetParam(node, ParticleAdvection::kParamExtraSubsteps, GeData(LONG(2)));
    hostkit::AddToList(node, ParticleAdvection::kParamInstantOperators, op);
    if (instant == kRepulsionNode) {
      hostkit::SetParam(op, InstantOperator_Repulsion::kParamStrength, GeData(1.5));
      hostkit::SetParam(op, InstantOperator_Repulsion::kParamFriction, GeData(0.2));
    }
    s.Build();
    auto* adv = s.As<ParticleAdvection>(node);
    auto* grp = s.As<ParticleGroup>(group);
    s.As<HandVolume>(volume)->Fill([](const V& q) { return Length(q - V(0.5, 0.5, 0.5)) - 0.2; });
    for (int i = 0; i < 2200; ++i) {
      const double a = i * 0.37;
      TolumParticle* p = grp->NewParticle(kLiquid);
      p->position = V(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a), 0.45 + 0.1 * i / 2200.0);
      p->velocity = V(-8 * std::cos(a), -8 * std::sin(a), 0.1 * (i % 5));
      if (i % 3 == 0) p->SetVector(V(0, 0, 1), Id::BallisticForce);
    }
    s.scene->SetThreads(workers);
    adv->Prepare(0);
    adv->PrepareExecute(0);
    grid_ops::RunPoolPass(*adv, workers);
    adv->Finish();
    Outcome out;
    for (TolumParticle* p : *grp->GetFactory(kLiquid)->GetCell(0)) {
      out.positions.push_back(p->position);
      out.velocities.push_back(p->velocity);
      out.flags.push_back(p->flags);
      EXPECT_TRUE(std::isfinite(Length(p->velocity)) && std::isfinite(Length(p->position)));
    }
    out.count = out.positions.size();
    return out;
  };
  const auto same = [](const Outcome& a, const Outcome& b) {
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(std::memcmp(a.positions.data(), b.positions.data(), a.count * sizeof(V)), 0);
    EXPECT_EQ(std::memcmp(a.velocities.data(), b.velocities.data(), a.count * sizeof(V)), 0);
  };
  for (LONG instant : {kRepulsionNode, kSpawnNode}) {
    SCOPED_TRACE(instant == kSpawnNode ? "spawn" : "repulsion");
    const Outcome one = run(instant, 1);
    if (instant == kSpawnNode) {
      EXPECT_GT(one.count, 2200u + 100u);
    }
    for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled}) {
      for (LONG workers : {2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << workers << " workers, order " << int(order));
        SetChunkOrder(order);
        const Outcome o = run(instant, workers);
        SetChunkOrder(ChunkOrder::Rising);
        same(o, one);
      }
    }
  }
}

}  // namespace
