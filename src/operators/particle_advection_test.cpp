#include "operators/particle_advection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "geometry/volume.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Id = ParticlePropertyId;

constexpr LONG kParticleAdvectionNode = 1300126;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kVolumeNode = 1399020;
constexpr LONG kInstantNode = 1399021;
constexpr double kStep = 0.04;
constexpr LONG kTypeLiquid = 2;

// A collision volume whose distance grid a test fills from a function: voxels of 1/128 (exact in
// single precision), no mesh behind it.
class HandVolume : public VolumeBase {
 public:
  using VolumeBase::VolumeBase;
  static constexpr double kVoxel = 1.0 / 128.0;
  void GetDataFlags(ULONG& mask) const override {
    VolumeBase::GetDataFlags(mask);
    mask |= 1u << kDataBitExtraData;  // a collider, as an obstacle tag makes it
  }
  iBase* Clone() const override { return CloneAs(*this); }
  void Fill(const V& min, const V& max, const std::function<double(const V&)>& f) {
    SetVoxelSize(kVoxel);
    SetCellSpacing(V(kVoxel, kVoxel, kVoxel));
    SetBounds(min, max);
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

// An instant operator that turns a colliding particle's velocity into a marker and counts what
// its driver asks of it.
class MarkingInstantOperator : public iInstantOperator {
 public:
  using iInstantOperator::iInstantOperator;
  static inline const V kMarker{7, 8, 9};
  iBase* Clone() const override { return nullptr; }
  void UpdateFactor(iBase* owner) override { owner_ = owner; }
  void NotifyTargets() override { ++notified_; }
  void Apply(LONG, ParticleCollision& contact, InstantOperatorContext& context, LONG) override {
    ++applied_;
    EXPECT_TRUE(contact.hit);
    EXPECT_GT(contact.dt, 0.0);  // the substep, for operators that turn changes into forces
    context.particle->SetVelocity(kMarker);
  }
  iBase* owner_ = nullptr;
  int notified_ = 0;
  std::atomic<int> applied_{0};
};

constexpr EngineClassRow kRows[] = {
    {kParticleAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {grid_ops::kSolverNode, MakeEngineObject<grid_ops::StandInSolver>},
    {kVolumeNode, MakeEngineObject<HandVolume>},
    {kInstantNode, MakeEngineObject<MarkingInstantOperator>},
};

// A group, an advection node linked to it, and a scene whose gravity, step and frame-time fields
// a test sets: simulated time 1 (past the first evaluation), the first and last substep of the
// frame (the particles age).
struct Fixture {
  explicit Fixture(const V& gravity = V(0, -10, 0)) : s(kRows, kStep) {
    hostkit::SetParam(s.root, kRootGravity, GeData(grid_ops::ToVector(gravity)));
    s.scene->ExecuteFrame(nullptr, false);  // the scene takes the root's gravity per frame
    s.scene->UpdateDomain(1.0, 1.0, grid_ops::kCell);
    FrameTimeRecord& ft = s.scene->GetFrameTime();
    ft.step = kStep;
    ft.simulatedTime = 1.0;
    ft.substepNumber = 1;
    ft.lastSubstep = 1;
    group = s.Add(kGroupNode, "group");
    node = s.Add(kParticleAdvectionNode, "advection");
    hostkit::SetLinkParam(node, ParticleAdvection::kParamGroup, group);
    Set(ParticleAdvection::kParamParticleType, kTypeLiquid);
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  BaseObject* AddSolver(bool openLowX = false, const V& cellsPerStep = V()) {
    BaseObject* solver = s.AddSolver("solver");
    if (openLowX) hostkit::SetParam(solver, GridBoundary::kParamLowX, GeData(LONG(0)));
    hostkit::SetParam(solver, grid_ops::kParamCellsPerStep, GeData(grid_ops::ToVector(cellsPerStep)));
    return solver;
  }
  BaseObject* AddVolume() { return volumeHost = s.Add(kVolumeNode, "volume"); }
  void Build() {
    s.Build();
    adv = s.As<ParticleAdvection>(node);
    grp = s.As<ParticleGroup>(group);
    ASSERT_NE(adv, nullptr);
    ASSERT_NE(grp, nullptr);
  }
  HandVolume* Volume() const { return s.As<HandVolume>(volumeHost); }
  TolumParticle* Add(const V& p, const V& v, std::uint16_t extraFlags = 0) {
    TolumParticle* q = grp->NewParticle(kTypeLiquid);
    q->position = p;
    q->velocity = v;
    q->flags |= extraFlags;
    return q;
  }
  // Prepare and the workers, not Finish: the contacts are still there to read.
  void Run(LONG workers) {
    s.scene->SetThreads(workers);
    adv->Prepare(0);
    adv->PrepareExecute(0);
    grid_ops::RunPoolPass(*adv, workers);
  }
  void Step(LONG workers = 1) {
    Run(workers);
    adv->Finish();
  }
  std::vector<ParticleAdvection::ContactRecord> Contacts(LONG workers) const {
    std::vector<ParticleAdvection::ContactRecord> all;
    for (LONG t = 0; t < workers; ++t)
      if (const auto* list = adv->GetContacts(t)) all.insert(all.end(), list->begin(), list->end());
    return all;
  }

  grid_ops::OpScene s;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
  BaseObject* volumeHost = nullptr;
  ParticleAdvection* adv = nullptr;
  ParticleGroup* grp = nullptr;
};

void ExpectNear(const V& a, const V& b, double eps = 1e-12) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

const V kStart(0.5, 0.5, 0.5);

TEST(ParticleAdvection, NothingMovesAtTheFirstEvaluationOrWithoutAGroupLink) {
  Fixture f;
  f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
  f.Build();
  TolumParticle* p = f.Add(kStart, V(1, 0, 0));
  f.s.scene->GetFrameTime().simulatedTime = 0.0;
  f.Step();
  EXPECT_EQ(p->position, kStart);
  EXPECT_EQ(p->velocity, V(1, 0, 0));

  hostkit::SetLinkParam(f.node, ParticleAdvection::kParamGroup, nullptr);
  EXPECT_FALSE(f.adv->ResolveLinks(0));
}

// Explicit, Verlet and mass-free steps against their closed forms; ballistic forces are used once
// and zero afterwards; the substep count is the low byte of 1013 plus one.
TEST(ParticleAdvection, BallisticIntegratorsFollowTheirClosedForms) {
  const V g(0, -10, 0), v0(1, 0, 0), force(2, 0, 0);
  const double m = 2.0;
  struct Case {
    const char* name;
    LONG integrator;
    LONG extra;  // 1013
    bool withForce;
    bool withOld;  // vector 36 one hundredth left of the start
    V p, v;
  };
  const auto explicitN = [&](int n, V& p, V& v) {
    const double h = kStep / n;
    v = v0 + g * (n * h);
    p = kStart + v0 * (n * h) + g * (h * h * n * (n + 1) / 2.0);
  };
  V p3, v3, p256, v256;
  explicitN(3, p3, v3);
  explicitN(256, p256, v256);
  const V a = force / m + g;
  const V oldOffset(0.01, 0, 0);
  const Case cases[] = {
      {"explicit, mass and force", ParticleAdvection::kIntegratorExplicit, 0, true, false,
       kStart + (v0 + a * kStep) * kStep, v0 + a * kStep},
      {"explicit, 3 substeps", ParticleAdvection::kIntegratorExplicit, 2, false, false, p3, v3},
      {"explicit, 255: 256 substeps", ParticleAdvection::kIntegratorExplicit, 255, false, false, p256, v256},
      {"explicit, -1: 256 substeps", ParticleAdvection::kIntegratorExplicit, -1, false, false, p256, v256},
      {"explicit, 256: one substep", ParticleAdvection::kIntegratorExplicit, 256, false, false,
       kStart + (v0 + g * kStep) * kStep, v0 + g * kStep},
      {"mass-free ignores the mass", ParticleAdvection::kIntegratorMassFree, 0, true, false,
       kStart + (v0 + (force + g) * kStep) * kStep, v0 + (force + g) * kStep},
      {"Verlet at rest: d = g dt^2, v = d / dt", ParticleAdvection::kIntegratorVerlet, 0, false, false,
       kStart + g * (kStep * kStep), g * kStep},
      {"Verlet: d = (p - o) + (F / m + g) dt^2", ParticleAdvection::kIntegratorVerlet, 0, true, true,
       kStart + oldOffset + a * (kStep * kStep), (oldOffset + a * (kStep * kStep)) / kStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(g);
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamIntegrator, c.integrator);
    f.Set(ParticleAdvection::kParamExtraSubsteps, c.extra);
    f.Build();
    TolumParticle* p = f.Add(kStart, v0);
    if (c.withForce) {
      p->SetScalar(m, Id::Mass);
      p->SetVector(force, Id::BallisticForce);
    }
    if (c.withOld) p->SetVector(kStart - oldOffset, Id::OldPosition);
    f.Step();
    ExpectNear(p->position, c.p);
    ExpectNear(p->velocity, c.v);
    V left;
    if (c.withForce) {
      EXPECT_EQ(p->GetVector(left, V(1, 1, 1), Id::BallisticForce), V());
    }
    if (c.withOld) {
      EXPECT_EQ(p->GetVector(left, V(), Id::OldPosition), kStart);
    }
    if (c.integrator == ParticleAdvection::kIntegratorMassFree) {
      EXPECT_EQ(p->GetVector(left, V(), 27), kStart) << "the position before the step";
    }
  }
}

// One particle per row crosses a thin slab of a collision volume at the end of substep `inside`;
// collisions are tested in the only substep, or in the last two.
TEST(ParticleAdvection, CollisionsAreTestedInTheLastTwoSubsteps) {
  struct Case {
    LONG extra;
    int inside;  // the substep whose end lies in the slab
    bool collides;
  };
  const Case cases[] = {{0, 0, true}, {2, 0, false}, {2, 1, true}, {2, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "1013 = " << c.extra << ", inside after substep " << c.inside);
    Fixture f(V(0, 0, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    f.Set(ParticleAdvection::kParamExtraSubsteps, c.extra);
    f.AddVolume();
    f.Build();
    const int n = int(c.extra) + 1;
    const double h = kStep / n, speed = 0.1 / h;  // a tenth per substep
    const double slab = 0.1 * (c.inside + 1);
    f.Volume()->Fill(V(-0.1, -0.1, -0.1), V(0.5, 0.1, 0.1), [&](const V& q) { return std::abs(q.x - slab) - 0.03; });
    TolumParticle* p = f.Add(V(0, 0, 0), V(speed, 0, 0));
    f.Run(1);
    const auto contacts = f.Contacts(1);
    EXPECT_EQ(contacts.size(), c.collides ? 1u : 0u);
    EXPECT_EQ((p->flags & ParticleFlag::Collided) != 0, c.collides);
    if (c.collides) {
      EXPECT_EQ(contacts[0].volume, f.Volume());
      EXPECT_NEAR(std::abs(p->position.x - slab), 0.03, 0.01) << "on a face of the slab";
      EXPECT_NEAR(contacts[0].collision.after.x, slab, 1e-12);
      EXPECT_NEAR(contacts[0].collision.before.x, slab - 0.1, 1e-12);
    } else {
      EXPECT_NEAR(p->position.x, 0.1 * n, 1e-12);
    }
    // The volume has no mesh: Finish hands nothing over and empties the lists.
    f.adv->Finish();
    EXPECT_EQ(f.adv->GetContacts(0), nullptr);
  }
}

// In a solver's field: tracing moves by the field and keeps the velocity; flag 0x800 relaxes the
// velocity towards the field's (less a hundredth of dt g); flag 0x400, or the wall layer of an open
// side with 1008 = 3, integrates ballistically instead.
TEST(ParticleAdvection, SchemeFollowsFlagsAndWallsInASolverField) {
  enum Scheme { kTraced, kBallistic, kRelaxed };
  struct Case {
    const char* name;
    LONG source;
    std::uint16_t flags;
    double x;  // start, in the solver's frame (cells of 0.1; x < 0.1 is the open side's wall)
    Scheme scheme;
  };
  const Case cases[] = {
      {"traced", ParticleAdvection::kSourceSolver, 0, 0.55, kTraced},
      {"flag 0x800 is relaxed", ParticleAdvection::kSourceSolver, ParticleFlag::Bit11, 0.55, kRelaxed},
      {"flag 0x400 is ballistic in the field", ParticleAdvection::kSourceSolver, ParticleFlag::Ballistic, 0.55,
       kBallistic},
      {"in the wall, 1008 = 3: ballistic", ParticleAdvection::kSourceSolverOrBallistic, 0, 0.05, kBallistic},
      {"in the wall, 1008 = 1: traced", ParticleAdvection::kSourceSolver, 0, 0.05, kTraced},
  };
  const V g(0, -10, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(g);
    f.Set(ParticleAdvection::kParamVelocitySource, c.source);
    f.Set(ParticleAdvection::kParamKillInSolids, GeData(FALSE));
    f.AddSolver(true, V(0, 0, 1));  // one cell along z per substep
    f.Build();
    const V v0(0.5, 0, 0), start(c.x, 0.55, 0.55);
    TolumParticle* p = f.Add(start, v0, c.flags);
    f.Step();
    if (c.scheme == kTraced) {
      EXPECT_EQ(p->velocity, v0);
      ExpectNear(p->position, V(c.x, 0.55, 0.65), 1e-6);
    } else {
      const V u(0, 0, double(float(grid_ops::kCell)) / double(float(kStep)));  // as the stand-in fills it
      const V v = c.scheme == kBallistic ? v0 + g * kStep : v0 + (u - v0) * 0.3 - g * (0.01 * kStep);
      ExpectNear(p->velocity, v, 1e-9);
      ExpectNear(p->position, start + v * kStep, 1e-9);
    }
  }
}

// Bookkeeping at the end of a step: death in the wall, ageing, the collided mark outside the
// domain with volumes present (kept where it got to, no contact, no further substeps).
TEST(ParticleAdvection, KillsAgesAndMarksParticles) {
  {
    SCOPED_TRACE("kill in solids");
    for (bool ageing : {true, false}) {
      Fixture f(V(0, 0, 0));
      f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceSolver));
      f.AddSolver(true);
      f.Build();
      f.s.scene->GetFrameTime().lastSubstep = ageing;
      TolumParticle* p = f.Add(V(0.15, 0.55, 0.55), V(-2.5, 0, 0), ParticleFlag::Ballistic);
      f.Step();
      EXPECT_EQ((p->flags & ParticleFlag::Alive) == 0, ageing);
      ExpectNear(p->position, V(0.05, 0.55, 0.55));
    }
  }
  {
    SCOPED_TRACE("age");
    struct Case {
      double age;
      bool ageing;
      double after;
      bool alive;
    };
    const Case cases[] = {{1.0, true, 0.0, false}, {2.0, true, 1.0, true}, {1.0, false, 1.0, true}};
    for (const Case& c : cases) {
      Fixture f(V(0, 0, 0));
      f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
      f.Build();
      f.s.scene->GetFrameTime().lastSubstep = c.ageing;
      TolumParticle* p = f.Add(kStart, V());
      p->SetScalar(c.age, Id::Age);
      f.Step();
      EXPECT_EQ(p->GetScalar(-1.0, Id::Age), c.after);
      EXPECT_EQ((p->flags & ParticleFlag::Alive) != 0, c.alive);
    }
  }
  {
    SCOPED_TRACE("outside the domain with collision volumes");
    Fixture f(V(0, 0, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceSolver));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    f.Set(ParticleAdvection::kParamExtraSubsteps, LONG(2));
    f.AddSolver(false);
    f.AddVolume();
    f.Build();
    f.Volume()->Fill(V(5, 5, 5), V(5.2, 5.2, 5.2), [](const V& q) { return Length(q - V(5.1, 5.1, 5.1)) - 0.05; });
    f.s.scene->GetFrameTime().step = 0.12;  // three substeps of 0.04: x 0.25 -> 0.15 -> 0.05 (hit) -> -0.05
    TolumParticle* p = f.Add(V(0.25, 0.55, 0.55), V(-2.5, 0, 0), ParticleFlag::Ballistic);
    p->SetVector(V(), Id::OldPosition);
    f.Run(1);
    EXPECT_TRUE(f.Contacts(1).empty());
    f.adv->Finish();
    EXPECT_NE(p->flags & ParticleFlag::Collided, 0);
    ExpectNear(p->position, V(0.05, 0.55, 0.55));
    V old;
    ExpectNear(p->GetVector(old, V(), Id::OldPosition), V(0.15, 0.55, 0.55));
  }
}

// Instant operators: prepared with the node as owner, applied at contacts (the particle keeps what
// they set), told once after the step; a disabled one is not applied.
TEST(ParticleAdvection, DrivesInstantOperatorsAtContacts) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    Fixture f(V(0, 0, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    BaseObject* instant = f.s.Add(kInstantNode, "instant");
    hostkit::AddToList(f.node, ParticleAdvection::kParamInstantOperators, instant);
    f.AddVolume();
    f.Build();
    auto* op = f.s.As<MarkingInstantOperator>(instant);
    ASSERT_EQ(f.adv->GetPorts().instantOperators.size(), 1u);
    op->SetState(kStateEnabled, enabled);
    f.Volume()->Fill(V(-0.1, -0.1, -0.1), V(0.5, 0.1, 0.1), [](const V& q) { return std::abs(q.x - 0.2) - 0.03; });
    TolumParticle* hit = f.Add(V(0, 0, 0), V(0.2 / kStep, 0, 0));
    TolumParticle* miss = f.Add(V(0, 0.05, 0), V(0, 0, 0));
    f.Step();
    EXPECT_EQ(op->owner_, f.adv);
    EXPECT_EQ(op->notified_, 1);
    EXPECT_EQ(op->applied_, enabled ? 1 : 0);
    EXPECT_EQ(hit->velocity, enabled ? MarkingInstantOperator::kMarker : V(0.2 / kStep, 0, 0));
    EXPECT_EQ(miss->velocity, V());
  }
}

// Particles, their flags and every contact come out bit for bit the same for any worker count.
TEST(ParticleAdvection, SameResultForAnyWorkerCount) {
  struct Outcome {
    std::vector<V> positions, velocities;
    std::vector<std::uint16_t> flags;
    std::vector<ParticleAdvection::ContactRecord> contacts;
  };
  const auto run = [](LONG workers) {
    Fixture f(V(0, -10, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    f.Set(ParticleAdvection::kParamExtraSubsteps, LONG(3));
    f.Set(ParticleAdvection::kParamCollisionOffset, 0.01);
    f.AddVolume();
    f.Build();
    f.Volume()->Fill(V(0, 0, 0), V(1, 1, 1), [](const V& q) { return Length(q - V(0.5, 0.5, 0.5)) - 0.2; });
    std::vector<TolumParticle*> ps;
    for (int i = 0; i < 97; ++i) {
      const double a = i * 0.37;
      ps.push_back(f.Add(V(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a), 0.5 + 0.002 * i),
                         V(-12 * std::cos(a), -12 * std::sin(a), 0.1 * (i % 5)), i % 4 == 0 ? ParticleFlag::Bit11 : 0));
      if (i % 3 == 0) ps.back()->SetVector(V(0, 0, 1), Id::BallisticForce);
    }
    Outcome out;
    f.Run(workers);
    out.contacts = f.Contacts(workers);
    f.adv->Finish();
    for (TolumParticle* p : ps) {
      out.positions.push_back(p->position);
      out.velocities.push_back(p->velocity);
      out.flags.push_back(p->flags);
    }
    return out;
  };
  const Outcome one = run(1);
  EXPECT_GT(one.contacts.size(), 10u);
  for (LONG workers : {2, 3, 8}) {
    SCOPED_TRACE(workers);
    const Outcome o = run(workers);
    EXPECT_EQ(o.flags, one.flags);
    ASSERT_EQ(o.positions.size(), one.positions.size());
    EXPECT_EQ(std::memcmp(o.positions.data(), one.positions.data(), one.positions.size() * sizeof(V)), 0);
    EXPECT_EQ(std::memcmp(o.velocities.data(), one.velocities.data(), one.velocities.size() * sizeof(V)), 0);
    ASSERT_EQ(o.contacts.size(), one.contacts.size());
    for (std::size_t i = 0; i < o.contacts.size(); ++i) {
      const ParticleCollision& a = o.contacts[i].collision;
      const ParticleCollision& b = one.contacts[i].collision;
      EXPECT_EQ(std::memcmp(&a.surface, &b.surface, sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(&a.before, &b.before, sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(&a.after, &b.after, sizeof(V)), 0);
      EXPECT_EQ(a.distance, b.distance);
    }
  }
}

}  // namespace

// Over several blocks, workers claim blocks as they come free, with an instant operator linked or
// not: every worker's contacts stay in block order, and taken by block they are one worker's
// list, bit for bit.
TEST(ParticleAdvection, BlocksGiveOneContactOrderForAnyWorkerCount) {
  constexpr int kCount = 3 * ParticleAdvection::kBlockParticles + 100;
  struct Outcome {
    std::vector<V> positions, velocities;
    std::vector<std::vector<ParticleAdvection::ContactRecord>> lists;
  };
  const auto run = [](LONG workers, bool instant) {
    Fixture f(V(0, -10, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    f.Set(ParticleAdvection::kParamExtraSubsteps, LONG(1));
    if (instant) hostkit::AddToList(f.node, ParticleAdvection::kParamInstantOperators, f.s.Add(kInstantNode, "instant"));
    f.AddVolume();
    f.Build();
    f.Volume()->Fill(V(0, 0, 0), V(1, 1, 1), [](const V& q) { return Length(q - V(0.5, 0.5, 0.5)) - 0.2; });
    std::vector<TolumParticle*> ps;
    for (int i = 0; i < kCount; ++i) {
      const double a = i * 0.37;
      ps.push_back(f.Add(V(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a), 0.45 + 0.1 * i / kCount),
                         V(-6 * std::cos(a), -6 * std::sin(a), 0.1 * (i % 5))));
    }
    Outcome out;
    f.Run(workers);
    for (LONG t = 0; t < workers; ++t) out.lists.push_back(*f.adv->GetContacts(t));
    f.adv->Finish();
    for (TolumParticle* p : ps) {
      out.positions.push_back(p->position);
      out.velocities.push_back(p->velocity);
    }
    return out;
  };
  const auto byBlock = [](const Outcome& o) {
    std::vector<ParticleAdvection::ContactRecord> all;
    for (const auto& list : o.lists) {
      for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].block, list[i].block);
      all.insert(all.end(), list.begin(), list.end());
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.block < b.block; });
    return all;
  };
  const auto expectSame = [](const std::vector<ParticleAdvection::ContactRecord>& a,
                             const std::vector<ParticleAdvection::ContactRecord>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].block, b[i].block);
      EXPECT_EQ(std::memcmp(&a[i].collision.after, &b[i].collision.after, sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(&a[i].collision.surface, &b[i].collision.surface, sizeof(V)), 0);
    }
  };
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant ? "instant operator" : "claimed blocks");
    const Outcome one = run(1, instant);
    const auto reference = byBlock(one);
    ASSERT_GT(reference.size(), 100u);
    EXPECT_EQ(reference.front().block, 0);
    EXPECT_EQ(reference.back().block, 3) << "contacts in every block";
    for (LONG workers : {2, 3, 8}) {
      SCOPED_TRACE(workers);
      const Outcome o = run(workers, instant);
      EXPECT_EQ(std::memcmp(o.positions.data(), one.positions.data(), one.positions.size() * sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(o.velocities.data(), one.velocities.data(), one.velocities.size() * sizeof(V)), 0);
      expectSame(byBlock(o), reference);
    }
  }
}

// A scene split for eight workers whose pass runs on one (the serial record, the last worker):
// that worker claims every block and moves every particle, with an instant operator or without.
TEST(ParticleAdvection, OneWorkerOfAWiderSplitMovesEveryParticle) {
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant ? "instant operator" : "claimed blocks");
    Fixture f(V(0, -10, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    if (instant) hostkit::AddToList(f.node, ParticleAdvection::kParamInstantOperators, f.s.Add(kInstantNode, "instant"));
    f.Build();
    std::vector<TolumParticle*> ps;
    for (int i = 0; i < 3 * ParticleAdvection::kBlockParticles + 5; ++i) ps.push_back(f.Add(V(0.5, 0.5, 0.5), V()));
    f.s.scene->SetThreads(8);
    f.adv->Prepare(0);
    f.adv->PrepareExecute(0);
    EvaluationThreadData serial;
    serial.lastThread = TRUE;
    f.adv->Execute(serial);
    f.adv->Finish();
    int unmoved = 0;
    for (const TolumParticle* p : ps) unmoved += p->position == V(0.5, 0.5, 0.5);
    EXPECT_EQ(unmoved, 0);
  }
}

// Explicit flight with nothing to collide with: particles without properties take a shortcut,
// those with one (a temperature, which changes nothing of the flight) the full path: all of the
// second block, every seventh of the third, a short one. Particle n of every block starts alike,
// so each block must end as the first, bit for bit, whatever the worker count. A negative zero in
// gravity and velocity shows that both add the same zero.
TEST(ParticleAdvection, PlainParticlesFlyAsTheFullPathBitForBit) {
  constexpr std::int32_t kBlock = ParticleAdvection::kBlockParticles;
  constexpr std::int32_t kCount = 2 * kBlock + 300;
  struct Case {
    const char* name;
    LONG extra;      // 1013
    LONG collision;  // 1011, with no volume in the scene
    LONG substepNumber;
  };
  const Case cases[] = {
      {"one substep, first of the frame", 0, ParticleAdvection::kCollisionNone, 1},
      {"three substeps, later in the frame", 2, ParticleAdvection::kCollisionNone, 2},
      {"collision volumes asked for, none there", 1, ParticleAdvection::kCollisionVolumes, 1},
  };
  struct Outcome {
    std::vector<V> positions, velocities;
    std::vector<std::uint16_t> flags;
  };
  const auto run = [&](const Case& c, LONG workers) {
    Fixture f(V(0.25, -9.81, -0.0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamExtraSubsteps, c.extra);
    f.Set(ParticleAdvection::kParamCollisionMode, c.collision);
    f.Build();
    f.s.scene->GetFrameTime().substepNumber = c.substepNumber;
    std::vector<TolumParticle*> ps;
    for (std::int32_t i = 0; i < kCount; ++i) {
      const std::int32_t n = i % kBlock;
      const double a = n * 0.37;
      ps.push_back(f.Add(V(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a), 0.1 + 1e-4 * n),
                         V(3 * std::sin(a), -0.7 * n / 97.0, n % 2 ? -0.0 : 0.01 * n),
                         n % 3 ? ParticleFlag::Collided : ParticleFlag::Ballistic));
      if (i / kBlock == 1 || (i / kBlock == 2 && n % 7 == 0)) ps.back()->SetScalar(20.0, Id::Temperature);
    }
    f.Step(workers);
    Outcome out;
    for (const TolumParticle* p : ps) {
      out.positions.push_back(p->position);
      out.velocities.push_back(p->velocity);
      out.flags.push_back(p->flags);
    }
    return out;
  };
  const auto same = [](const V& a, const V& b) { return std::memcmp(&a, &b, sizeof(V)) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = run(c, 1);
    int differing = 0;
    for (std::int32_t i = kBlock; i < kCount; ++i) {
      const std::size_t n = std::size_t(i % kBlock), at = std::size_t(i);
      differing += !same(one.positions[at], one.positions[n]) || !same(one.velocities[at], one.velocities[n]) ||
                   one.flags[at] != one.flags[n];
    }
    EXPECT_EQ(differing, 0) << "a particle of the full path ended elsewhere than its plain twin";
    const std::int32_t substeps = std::int32_t(c.extra) + 1;
    const double h = kStep / substeps;
    const V g(0.25, -9.81, 0), v0(0, 0, 0), p0(0.8, 0.5, 0.1);
    ExpectNear(one.velocities[0], v0 + g * kStep);
    ExpectNear(one.positions[0], p0 + g * (h * h * substeps * (substeps + 1) / 2.0));
    EXPECT_EQ(one.velocities[1].z, 0.0);
    EXPECT_FALSE(std::signbit(one.velocities[1].z)) << "0 / 1 - 0 is +0, added to -0";
    EXPECT_EQ((one.flags[1] & ParticleFlag::Collided) != 0, c.substepNumber != 1);
    for (LONG workers : {2, 3, 8}) {
      SCOPED_TRACE(workers);
      const Outcome o = run(c, workers);
      EXPECT_EQ(o.flags, one.flags);
      EXPECT_EQ(std::memcmp(o.positions.data(), one.positions.data(), one.positions.size() * sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(o.velocities.data(), one.velocities.data(), one.velocities.size() * sizeof(V)), 0);
    }
  }
}

// Blocks claimed in any order (the chunk hook turns the hand-out order): the particles and the
// contacts taken by block come out the same, bit for bit, for any worker count.
TEST(ParticleAdvection, AnyBlockOrderGivesTheSameBits) {
  constexpr int kCount = 3 * ParticleAdvection::kBlockParticles + 7;
  struct Outcome {
    std::vector<V> positions, velocities, contacts;
  };
  const auto run = [](LONG workers, ChunkOrder order) {
    SetChunkOrder(order);
    Fixture f(V(0, -10, 0));
    f.Set(ParticleAdvection::kParamVelocitySource, LONG(ParticleAdvection::kSourceBallistic));
    f.Set(ParticleAdvection::kParamCollisionMode, LONG(ParticleAdvection::kCollisionVolumes));
    f.AddVolume();
    f.Build();
    f.Volume()->Fill(V(0, 0, 0), V(1, 1, 1), [](const V& q) { return Length(q - V(0.5, 0.5, 0.5)) - 0.2; });
    std::vector<TolumParticle*> ps;
    for (int i = 0; i < kCount; ++i) {
      const double a = i * 0.61;
      ps.push_back(f.Add(V(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a), 0.45 + 0.1 * i / kCount),
                         V(-6 * std::cos(a), -6 * std::sin(a), 0.1 * (i % 7))));
    }
    Outcome out;
    f.Run(workers);
    std::vector<ParticleAdvection::ContactRecord> all = f.Contacts(workers);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.block < b.block; });
    for (const auto& c : all) out.contacts.push_back(c.collision.after);
    f.adv->Finish();
    for (TolumParticle* p : ps) {
      out.positions.push_back(p->position);
      out.velocities.push_back(p->velocity);
    }
    SetChunkOrder(ChunkOrder::Rising);
    return out;
  };
  const Outcome one = run(1, ChunkOrder::Rising);
  ASSERT_GT(one.contacts.size(), 100u);
  struct Run {
    ChunkOrder order;
    LONG workers;
  };
  for (const Run r : {Run{ChunkOrder::Falling, 1}, Run{ChunkOrder::Falling, 3}, Run{ChunkOrder::Shuffled, 2},
                      Run{ChunkOrder::Shuffled, 8}}) {
    const ChunkOrder order = r.order;
    const LONG workers = r.workers;
    {
      SCOPED_TRACE(std::to_string(workers) + " workers, order " + std::to_string(int(order)));
      const Outcome o = run(workers, order);
      ASSERT_EQ(o.contacts.size(), one.contacts.size());
      EXPECT_EQ(std::memcmp(o.positions.data(), one.positions.data(), one.positions.size() * sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(o.velocities.data(), one.velocities.data(), one.velocities.size() * sizeof(V)), 0);
      EXPECT_EQ(std::memcmp(o.contacts.data(), one.contacts.data(), one.contacts.size() * sizeof(V)), 0);
    }
  }
}
