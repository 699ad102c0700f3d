#include "surfacing/foam_spray_bubbles.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "constraints/constraint.h"
#include "core/evaluation_thread_data.h"
#include "core/scene_test_fixture.h"
#include "core/vector_utils.h"
#include "emitters/block_twister.h"
#include "geometry/host_lookups.h"
#include "host/console.h"
#include "hostkit/outside_particles.h"
#include "solvers/fluid_step_test_owner.h"
#include "surfacing/surface_reconstructor.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Foam = FoamSprayBubbles;

constexpr LONG kGroupNode = 1300036;
constexpr LONG kFoamNode = 1300077;
constexpr LONG kLiquidNode = 1300003;
constexpr LONG kPassNode = 1399301;  // a constraint that passes every value unchanged
constexpr LONG kReconNode = 1300032;
constexpr double kCell = 0.1;
constexpr double kStep = 0.04;

// The liquid solver as the generator sees it: type 43 with a velocity channel.
class LiquidStandIn : public fluid_test::StandInSolver {
 public:
  using StandInSolver::StandInSolver;
  int GetTypeId() const override { return kTypeWaterSolver; }
};

class PassConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  bool Evaluate(const V&, double& factor, void*, LONG) override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
};

constexpr EngineClassRow kRows[] = {
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kFoamNode, MakeEngineObject<FoamSprayBubbles>},
    {kLiquidNode, MakeEngineObject<LiquidStandIn>},
    {kPassNode, MakeEngineObject<PassConstraint>},
    {kReconNode, MakeEngineObject<SurfaceReconstructor>},
};

class ThreadedScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
  void SetState(ULONG bits) { sceneState_ = bits; }
};

struct Fixture {
  explicit Fixture(bool outputGroup = true) : factory(kRows) {
    for (LONG id : {kSceneRootType, kGroupNode, kFoamNode, kLiquidNode, kPassNode, kReconNode})
      scene_fixture::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<ThreadedScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->GetFrameTime().step = kStep;
    scene->GetFrameTime().simulatedTime = kStep;
    scene->GetFrameTime().framesPerSecond = 25;
    scene->SetState(kSceneTimeChanged);
    liquid = doc.Add(kGroupNode, "liquid", root);
    solver = doc.Add(kLiquidNode, "container", root);
    foam = doc.Add(kFoamNode, "foam", root);
    hostkit::SetLinkParam(foam, TLFOAM_LIQUID, liquid);
    hostkit::SetLinkParam(foam, TLFOAM_SOLVER, solver);
    if (outputGroup) {
      output = doc.Add(kGroupNode, "diffuse", root);
      hostkit::SetLinkParam(foam, TLFOAM_FOAM_TARGET, output);
    }
    Defaults();
    scene->SyncWithHost(doc.doc());
    auto* s = As<LiquidStandIn>(solver);
    s->velocity.ReadParameters(0);
    EXPECT_TRUE(s->velocity.FitToBounds(V(), V(1, 1, 1)));
  }
  // The node's defaults, with variations off so that no draw hides what a test looks at.
  void Defaults() {
    for (auto [id, v] : std::initializer_list<std::pair<LONG, double>>{
             {TLFOAM_SUBDIVISION, 1.0}, {TLFOAM_SAMPLE_SPACING, 0.5}, {TLFOAM_FOAM_CURVATURE, 0.3},
             {TLFOAM_SURFACE_DEPTH, 0.01}, {TLFOAM_FOAM_SPEED, 1.0}, {TLFOAM_FOAM_VORTICITY, 0.5},
             {TLFOAM_FOAM_LIFE, 4.0}, {TLFOAM_SPRAY_MASS, 0.3}, {TLFOAM_SPRAY_DRAG, 0.3},
             {TLFOAM_SPRAY_CURVATURE, 0.3}, {TLFOAM_SPRAY_SPEED, 1.0}, {TLFOAM_SPRAY_SECOND_SPEED, 0.5},
             {TLFOAM_SPRAY_LIFE, 20.0}, {TLFOAM_SPRAY_GAIN, 1.0}, {TLFOAM_SPRAY_PUSH, 0.1},
             {TLFOAM_WAVE_CREST_LOW, 2.0}, {TLFOAM_WAVE_CREST_HIGH, 8.0}, {TLFOAM_TRAPPED_AIR_LOW, 5.0},
             {TLFOAM_TRAPPED_AIR_HIGH, 20.0}, {TLFOAM_KINETIC_LOW, 1.5}, {TLFOAM_KINETIC_HIGH, 50.0}})
      Set(id, GeData(v));
    for (LONG id : {TLFOAM_FOAM_ON, TLFOAM_FOAM_TO_SPRAY, TLFOAM_SPRAY_ON, TLFOAM_SPRAY_TO_FOAM})
      Set(id, GeData(TRUE));
    Set(TLFOAM_WAVE_CREST_COEFFICIENT, GeData(LONG(100000)));
    Set(TLFOAM_TRAPPED_AIR_COEFFICIENT, GeData(LONG(10000)));
  }
  void Set(LONG id, const GeData& v) { hostkit::SetParam(foam, id, v); }
  template <class T>
  T* As(const BaseList2D* host) {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return dynamic_cast<T*>(obj);
    return nullptr;
  }
  Foam* F() { return As<Foam>(foam); }
  ParticleGroup* Liquid() { return As<ParticleGroup>(liquid); }
  ParticleGroup* Output() { return As<ParticleGroup>(output); }
  // Parameters and links read; workers sized and seeded.
  Foam& Ready(LONG workers = 1) {
    scene->SetThreads(workers);
    Foam* f = F();
    EXPECT_TRUE(f->ReadParameters(0));
    EXPECT_TRUE(f->ResolveLinks(0));
    f->SizeWorkers(workers);
    return *f;
  }
  // A reconstructor whose grid is `R` (corner samples): the level set the generator reads.
  SurfaceReconstructor* LinkReconstructor(EGrid<double, double>* R) {
    BaseObject* r = doc.Add(kReconNode, "recon", root);
    hostkit::SetLinkParam(foam, TLFOAM_RECONSTRUCTOR, r);
    scene->SyncWithHost(doc.doc());
    auto* recon = As<SurfaceReconstructor>(r);
    recon->AdoptCachedGrid(R);
    return recon;
  }
  // Both iterations of one step as the pipeline runs them, on `workers` workers.
  void Step(LONG workers) {
    scene->SetThreads(workers);
    Foam* f = F();
    while (f->NextIteration()) {
      ASSERT_TRUE(f->ReadParameters(0));
      ASSERT_TRUE(f->ResolveLinks(0));
      f->MarkDirty(false);
      f->Prepare(0);
      f->PrepareExecute(0);
      for (LONG t = 0; t < workers; ++t) {
        EvaluationThreadData d;
        d.threadIndex = t;
        f->Execute(d);
      }
      f->Finish();
    }
  }
  TolumParticle* AddLiquid(const V& p, const V& v = V()) {
    TolumParticle* made = Liquid()->NewParticle(2);
    made->position = p;
    made->velocity = v;
    return made;
  }
  TolumParticle* AddDiffuse(const V& p, std::uint16_t flags) {
    TolumParticle* made = Output()->NewParticle(3);
    made->position = p;
    made->flags = flags;
    return made;
  }

  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<ThreadedScene> scene;
  BaseObject* liquid = nullptr;
  BaseObject* output = nullptr;
  BaseObject* solver = nullptr;
  BaseObject* foam = nullptr;
};

std::vector<const TolumParticle*> Particles(const ParticleFactory* f) {
  std::vector<const TolumParticle*> out;
  if (const ParticleCell* c = f ? f->GetCell(0) : nullptr)
    for (std::int32_t i = 0; i < f->GetLiveCount(0); ++i) out.push_back((*c)[std::size_t(i)]);
  return out;
}

void ExpectNear(const V& a, const V& b, double tol = 1e-12) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

TEST(FoamSprayBubbles, ClassDefaults) {
  Fixture f;
  Foam* foam = f.F();
  ASSERT_NE(foam, nullptr);
  EXPECT_EQ(foam->GetTypeId(), 97);
  EXPECT_EQ(foam->GetCategory(), kCategoryOperator);
  EXPECT_EQ(foam->GetPriority(), 40);
  EXPECT_TRUE(foam->RunsInStage(22));
  EXPECT_EQ(foam->GetIterationCount(), 2);
  EXPECT_TRUE(foam->IsIterative());
  EXPECT_TRUE(foam->PrepareEachIteration());
  EXPECT_FALSE(foam->IsSerial());
}

// Foam and bubbles start at rest whatever velocity they are given; spray keeps it with one step
// of gravity and moves by the drag-scaled step. Every kind carries its life in frames.
TEST(FoamSprayBubbles, EmittedKindsStartAsTheyShould) {
  Fixture f;
  Foam& foam = f.Ready();
  const double dt = double(float(kStep)), drag = double(float(0.3));
  const V x(0.5, 0.5, 0.5), v(1.0, 2.0, 0.0);
  struct Row {
    int kind;
    std::uint16_t flags;
    V velocity;
    V position;
  };
  const V sprayV(1.0, 2.0 - 9.81 * dt, 0.0);
  const Row rows[] = {
      {Foam::kBubble, 0x1a13, V(), x},
      {Foam::kFoam, 0x1213, V(), x},
      {Foam::kSpray, 0x1613, sprayV, x + sprayV * ((1.0 - drag) * dt)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    f.Output()->GetFactory(3)->DestroyAllParticles();
    foam.EmitFoamParticle(x, v, 2.0f, r.kind, 0);
    EXPECT_EQ(f.Output()->GetFactory(3)->GetFirstCellCount(), 0) << "staged until the pass ends";
    foam.JoinStaged();
    const auto made = Particles(f.Output()->GetFactory(3));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->flags, r.flags);
    ExpectNear(made[0]->velocity, r.velocity);
    ExpectNear(made[0]->position, r.position);
    EXPECT_EQ(made[0]->GetScalar(0.0, ParticlePropertyId::Age), 50.0);
    if (r.kind == Foam::kSpray) {
      EXPECT_EQ(made[0]->GetScalar(0.0, ParticlePropertyId::Mass), 0.3);
    }
  }
}

// One surface sample, spray before foam: with angle 0 the spray starts one emission cell off the
// sample along e1; failing the second speed test falls back to foam; without constraints a value
// of 0 is never rejected for being 0, with one it is.
TEST(FoamSprayBubbles, SurfaceSamplesDecideSprayBeforeFoam) {
  struct Row {
    const char* name;
    double value;
    double secondSpeed;
    V curl;
    bool constraint;
    double threshold;
    int sprays, foams;
  };
  const Row rows[] = {
      {"both pass: spray only", 10.0, 0.5, V(0, 0, 5), false, 0.3, 1, 0},
      {"second speed fails: foam", 10.0, 3.0, V(0, 0, 5), false, 0.3, 0, 1},
      {"second speed and vorticity fail", 10.0, 3.0, V(), false, 0.3, 0, 0},
      {"below both thresholds", 0.1, 0.5, V(0, 0, 5), false, 0.3, 0, 0},
      {"zero without constraints", 0.0, 0.5, V(0, 0, 5), false, 0.0, 1, 0},
      {"zero with a constraint", 0.0, 0.5, V(0, 0, 5), true, 0.0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.Set(TLFOAM_SPRAY_SECOND_SPEED, GeData(r.secondSpeed));
    f.Set(TLFOAM_SPRAY_DRAG, GeData(1.0));  // no drag step: the start position shows as placed
    f.Set(TLFOAM_FOAM_CURVATURE, GeData(r.threshold));
    f.Set(TLFOAM_SPRAY_CURVATURE, GeData(r.threshold));
    if (r.constraint) {
      BaseObject* c = f.doc.Add(kPassNode, "pass", f.root);
      hostkit::AddToList(f.foam, Foam::kParamConstraints, c);
      f.scene->SyncWithHost(f.doc.doc());
    }
    Foam& foam = f.Ready();
    const V W(0.5, 0.5, 0.5), n(0, 1, 0), vel(2, 0, 0);
    foam.EmitSurfaceSampleWith(W, n, r.value, vel, r.curl, 0);
    foam.JoinStaged();
    int sprays = 0, foams = 0;
    for (const TolumParticle* p : Particles(f.Output()->GetFactory(3))) {
      if (p->flags == Foam::kFlagsSpray) {
        ++sprays;
        V e1, e2;
        OrthonormalBasis(V(1, 0, 0), e1, e2);
        ExpectNear(p->position, W + e1 * foam.GetEmissionCellSize());
      } else if (p->flags == Foam::kFlagsFoam) {
        ++foams;
        ExpectNear(p->position, W);
        ExpectNear(p->velocity, V());
      }
    }
    EXPECT_EQ(sprays, r.sprays);
    EXPECT_EQ(foams, r.foams);
  }
}

// Link 1012 a particle group and 1002 an outside object: the output group is empty (1002's lookup
// replaced it), foam goes to the liquid group's diffuse list, spray waits for the outside
// container, bubbles never wait.
TEST(FoamSprayBubbles, TargetsFollowTheLinks) {
  hostkit::OutsideParticleFake fake;
  Fixture f;
  BaseObject* outside = hostkit::OutsideParticleFake::AllocObject();
  f.doc.doc()->InsertObject(outside, nullptr, nullptr);
  hostkit::SetLinkParam(f.foam, TLFOAM_SPRAY_TARGET, outside);
  Foam& foam = f.Ready();
  EXPECT_EQ(foam.GetOutputGroup(), nullptr);
  for (int kind : {Foam::kBubble, Foam::kFoam, Foam::kSpray}) foam.EmitFoamParticle(V(0.5, 0.5, 0.5), V(), 1.0f, kind, 0);
  foam.JoinStaged();
  const auto own = Particles(f.Liquid()->GetFactory(3));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]->flags, Foam::kFlagsBubble);
  EXPECT_EQ(own[1]->flags, Foam::kFlagsFoam);
  EXPECT_EQ(foam.GetHeldSpray().GetLiveCount(0), 1);
  EXPECT_TRUE(foam.HasHeldParticles());
  foam.HandOverToOutsideSystem();
  ASSERT_EQ(fake.Size(outside), 1);
  const auto& data = fake.Data(outside, 0);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(std::get<0>(data[0]), Foam::kHostTag);
  EXPECT_EQ(fake.Values(outside, 0).color.x, 1.0);
  EXPECT_NEAR(fake.Values(outside, 0).life, 1.0, 1e-6);
  foam.ClearHeldParticles();
  EXPECT_FALSE(foam.HasHeldParticles());
}

// Without a level set the depth of a diffuse particle comes from the liquid particles within one
// cell: 5 -> 1.0 (foam leaves as spray), 6 and 19 -> 0 (foam stays), 20 -> d0 - 2 cs (bubble);
// a particle emitted this step only loses its mark.
TEST(FoamSprayBubbles, NeighbourCountsGiveDepths) {
  struct Row {
    int liquid;
    std::uint16_t before, after;
  };
  const Row rows[] = {
      {5, 0x1203, 0x1603}, {6, 0x1203, 0x1203}, {19, 0x1203, 0x1203}, {20, 0x1203, 0x1a03}, {20, 0x1213, 0x1203},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.liquid);
    Fixture f;
    const V x(0.5, 0.5, 0.5);
    for (int i = 0; i < r.liquid; ++i) f.AddLiquid(x + V(0.001 * i, 0, 0));
    TolumParticle* p = f.AddDiffuse(x, r.before);
    Foam& foam = f.Ready();
    ASSERT_TRUE(f.Liquid()->BuildNeighbourTree(2, 1, true, 0));
    foam.SetRange(0, 0, 1);
    foam.ClassifyDiffuseParticles(0);
    EXPECT_EQ(p->flags, r.after);
  }
}

TEST(FoamSprayBubbles, PotentialClampAndCounts) {
  struct Row {
    double I, lo, hi, expected;
  };
  const Row rows[] = {{1.0, 2.0, 8.0, 0.0}, {5.0, 2.0, 8.0, 0.5}, {9.0, 2.0, 8.0, 1.0},
                      {2.9, 3.0, 3.0, 0.0}, {3.0, 3.0, 3.0, 1.0}, {4.0, 3.0, 3.0, 1.0}};
  for (const Row& r : rows) EXPECT_EQ(ClampPotential(r.I, r.lo, r.hi), r.expected) << r.I << " " << r.lo;
  Fixture f;
  Foam& foam = f.Ready();
  // trunc((100000 x 0.5 + 10000 x 1) x 0.5 x 0.04)
  EXPECT_EQ(foam.DiffuseParticleCount(0.5, 0.5, 1.0), 1200);
  EXPECT_EQ(foam.DiffuseParticleCount(0.0, 1.0, 1.0), 0);
}

// A liquid particle whose count is 0 emits nothing and draws nothing.
TEST(FoamSprayBubbles, NoCountNoDraws) {
  Fixture f;
  f.Set(TLFOAM_WAVE_CREST_COEFFICIENT, GeData(LONG(0)));
  f.Set(TLFOAM_TRAPPED_AIR_COEFFICIENT, GeData(LONG(0)));
  for (int i = 0; i < 30; ++i) f.AddLiquid(V(0.3 + 0.01 * i, 0.5, 0.5), V(0.5, 0.5, 0));
  Foam& foam = f.Ready();
  ASSERT_TRUE(f.Liquid()->BuildNeighbourTree(2, 1, true, 0));
  foam.SetRange(0, 0, 30);
  const std::mt19937 before = foam.GetGenerators()[0];
  foam.EmitFromLiquidParticles(0);
  foam.JoinStaged();
  EXPECT_EQ(foam.GetGenerators()[0], before);
  EXPECT_EQ(f.Output()->GetFactory(3)->GetFirstCellCount(), 0);
}

// A sample is spray with fewer than 6 liquid particles within a cell of it, foam with 6 to 20,
// a bubble with more: one moving particle on a crest (curvature 10, its normal along its velocity)
// emits one sample into a tight cluster of 5, 6, 20 or 21 liquid particles.
TEST(FoamSprayBubbles, NeighbourCountsGiveKinds) {
  struct Row {
    int cluster;
    std::uint16_t kind;
  };
  for (const Row& r : {Row{5, Foam::kFlagsSpray}, Row{6, Foam::kFlagsFoam}, Row{20, Foam::kFlagsFoam},
                       Row{21, Foam::kFlagsBubble}}) {
    SCOPED_TRACE(r.cluster);
    Fixture f;
    f.Set(TLFOAM_SOURCE_MODE, GeData(LONG(1)));
    f.Set(TLFOAM_BUBBLES_ON, GeData(TRUE));
    f.Set(TLFOAM_WAVE_CREST_COEFFICIENT, GeData(LONG(25)));
    f.Set(TLFOAM_TRAPPED_AIR_COEFFICIENT, GeData(LONG(0)));
    f.Set(TLFOAM_KINETIC_LOW, GeData(0.0));
    f.Set(TLFOAM_KINETIC_HIGH, GeData(1e-12));
    for (LONG id : {TLFOAM_FOAM_SPEED, TLFOAM_SPRAY_SPEED}) f.Set(id, GeData(0.0));
    const V x(0.5, 0.5, 0.5), v(0.001, 0, 0);
    TolumParticle* crest = f.AddLiquid(x, v);
    crest->SetScalar(10.0, ParticlePropertyId::Curvature);
    crest->SetVector(V(1, 0, 0), ParticlePropertyId::Normal);
    for (int i = 1; i < r.cluster; ++i) f.AddLiquid(x + V(0, 0.0001 * i, 0));
    Foam& foam = f.Ready();
    ASSERT_TRUE(f.Liquid()->BuildNeighbourTree(2, 1, true, 0));
    foam.SetRange(0, 0, r.cluster);
    foam.EmitFromLiquidParticles(0);
    foam.JoinStaged();
    const auto made = Particles(f.Output()->GetFactory(3));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->flags, r.kind);
  }
}

// The classification of a fixed diffuse set gives the same bits for 1, 2, 3 and 8 workers; so does
// the emission from more liquid particles than a chunk holds, whatever order the workers finish in
// (each run of whole chunks draws from the chunks' own streams).
TEST(FoamSprayBubbles, ParticlePassesRepeatAndClassifyAlikeForAnyWorkerCount) {
  auto run = [](LONG workers, bool emit, bool reversed) {
    Fixture f;
    f.Set(TLFOAM_BUBBLES_ON, GeData(TRUE));
    f.Set(TLFOAM_FOAM_CURVATURE, GeData(0.0));
    f.Set(TLFOAM_SPRAY_CURVATURE, GeData(0.0));
    f.Set(TLFOAM_KINETIC_LOW, GeData(0.0));
    f.Set(TLFOAM_KINETIC_HIGH, GeData(0.01));
    f.Set(TLFOAM_TRAPPED_AIR_LOW, GeData(0.0));
    f.Set(TLFOAM_TRAPPED_AIR_HIGH, GeData(0.5));
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 3 * Foam::kChunk; ++i)
      f.AddLiquid(V(0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen)),
                  V(u(gen) - 0.5, u(gen), u(gen) - 0.5) * 0.2);
    for (int i = 0; i < 40; ++i)
      f.AddDiffuse(V(0.35 + 0.3 * u(gen), 0.35 + 0.3 * u(gen), 0.35 + 0.3 * u(gen)), i % 3 == 0 ? 0x1603 : 0x1203);
    Foam& foam = f.Ready(workers);
    EXPECT_TRUE(f.Liquid()->BuildNeighbourTree(2, workers, true, 0));
    std::int32_t s[64], e[64];
    auto each = [&](auto&& pass) {
      for (LONG k = 0; k < workers; ++k) pass(reversed ? workers - 1 - k : k);
    };
    if (emit) {
      SplitChunkRuns(s, e, 3 * Foam::kChunk, Foam::kChunk, workers);
      for (LONG t = 0; t < workers; ++t) foam.SetRange(t, s[t], e[t]);
      each([&](LONG t) { foam.EmitFromLiquidParticles(t); });
      foam.JoinStaged();
    }
    const std::int32_t n = f.Output()->GetFactory(3)->GetFirstCellCount();
    SplitRange(s, e, n, 0, workers);
    for (LONG t = 0; t < workers; ++t) foam.SetRange(t, s[t], e[t]);
    each([&](LONG t) { foam.ClassifyDiffuseParticles(t); });
    std::vector<std::tuple<std::int32_t, std::uint16_t, double, double, double>> out;
    for (const TolumParticle* p : Particles(f.Output()->GetFactory(3)))
      out.emplace_back(p->id, p->flags, p->position.x, p->position.y, p->position.z);
    return out;
  };
  const auto fixed = run(1, false, false);
  for (LONG w : {2, 3, 8}) EXPECT_EQ(run(w, false, true), fixed) << w << " workers";
  const auto emitted = run(1, true, false);
  EXPECT_GT(emitted.size(), 100u);
  for (LONG w : {1, 2, 3, 8}) EXPECT_EQ(run(w, true, true), emitted) << w << " workers";
}

// A sphere of radius 0.15 around the box's centre as corner samples of 0.1 cells, 10 cells a side.
EGrid<double, double>* SphereGrid(std::int32_t layout = 14) {
  const std::int32_t n = layout == 14 ? 11 : 10;
  auto* g = EGrid<double, double>::Create(VecInt3D{n, n, n}, V(1, 1, 1), float(kCell), layout, V());
  const double shift = layout == 14 ? 0.0 : 0.5;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) g->At(i, j, k) = Length(V(i + shift, j + shift, k + shift) * kCell - V(0.5, 0.5, 0.5)) - 0.15;
  return g;
}

// With a reconstructor: 1025 = 1 copies its level set, any other subdivision resamples it (0.5
// included, which a copy of the empty curvature grid would leave at 0); the curvature grid has one
// node more per axis for corner samples, is clamped to 1 / its cell size and keeps its outer 2 (corner
// samples) or 3 layers at 0.
TEST(FoamSprayBubbles, LevelSetAndCurvatureFromTheReconstructor) {
  struct Row {
    double subdivision;
    std::int32_t layout;
    std::int32_t border;
  };
  for (const Row& r : {Row{1.0, 14, 2}, Row{2.0, 14, 2}, Row{0.5, 14, 2}, Row{1.0, 60, 3}}) {
    SCOPED_TRACE(::testing::Message() << r.subdivision << " layout " << r.layout);
    Fixture f;
    f.Set(TLFOAM_SUBDIVISION, GeData(r.subdivision));
    EGrid<double, double>* R = SphereGrid(r.layout);
    f.LinkReconstructor(R);
    Foam& foam = f.Ready();
    ASSERT_TRUE(foam.PrepareSources(true));
    const auto* L = foam.GetLevelSet();
    const auto* K = foam.GetCurvatureGrid();
    ASSERT_NE(L, nullptr);
    ASSERT_NE(K, nullptr);
    EXPECT_NEAR(foam.GetEmissionCellSize(), kCell / r.subdivision, 1e-7);
    const std::int32_t cells = std::int32_t(std::lround(10 * r.subdivision));
    EXPECT_EQ(K->nx, cells + (r.layout == 14 ? 1 : 0));
    if (r.subdivision == 1.0) {
      EXPECT_EQ(std::vector<double>(L->cells, L->cells + L->count), std::vector<double>(R->cells, R->cells + R->count));
    } else {
      // Each node of L holds the reconstructor's level set where it lies.
      const std::int32_t c = L->nx / 2;
      const double at = c * double(L->placement.cellSize) / double(R->placement.cellSize);
      EXPECT_NEAR(L->At(c, c, c), R->SampleSmooth(at, at, at), 1e-6);
      EXPECT_NE(L->At(0, 0, 0), 0.0);
    }
    const double limit = double(K->placement.invCellSizeF);
    double largest = 0.0;
    for (std::int32_t k = 0; k < K->nz; ++k)
      for (std::int32_t j = 0; j < K->ny; ++j)
        for (std::int32_t i = 0; i < K->nx; ++i) {
          const double v = K->At(i, j, k);
          largest = std::max(largest, std::fabs(v));
          const bool border = std::min({i, j, k}) < r.border || std::max({i - K->nx, j - K->ny, k - K->nz}) >= -r.border;
          if (border) {
            EXPECT_EQ(v, 0.0) << i << " " << j << " " << k;
          }
        }
    EXPECT_GT(largest, 0.0);
    EXPECT_LE(largest, limit);
  }
}

// The level set goes on into later frames where a later frame may read it as it is: in the
// liquid-particle mode, which keeps the last one when no source replaces it. Made from the frame's
// own source it is held (a played frame makes it anew); kept from an earlier frame no cache holds it.
// The surface mode makes it anew before every use: it carries nothing.
TEST(FoamSprayBubbles, ALevelSetNoSourceReplacedCarriesIntoTheNextFrame) {
  Fixture f;
  f.Set(TLFOAM_SOURCE_MODE, GeData(LONG(1)));
  f.LinkReconstructor(SphereGrid(14));
  Foam& foam = f.Ready();
  ASSERT_TRUE(foam.PrepareSources(true));
  ASSERT_NE(foam.GetLevelSet(), nullptr);
  EXPECT_TRUE(foam.CarriesState());
  EXPECT_TRUE(foam.IsHeld({}));
  StateDigest made;
  foam.DigestKept(made);
  hostkit::SetLinkParam(f.foam, TLFOAM_RECONSTRUCTOR, nullptr);
  f.scene->GetFrameTime().frame += 1;
  f.Ready();
  ASSERT_TRUE(foam.PrepareSources(true));
  ASSERT_NE(foam.GetLevelSet(), nullptr);
  EXPECT_TRUE(foam.CarriesState());
  EXPECT_FALSE(foam.IsHeld({}));
  StateDigest kept;
  foam.DigestKept(kept);
  EXPECT_EQ(kept.Value(), made.Value()) << "the same level set";

  Fixture surface;
  surface.LinkReconstructor(SphereGrid(14));
  Foam& s = surface.Ready();
  ASSERT_TRUE(s.PrepareSources(true));
  ASSERT_NE(s.GetLevelSet(), nullptr);
  EXPECT_FALSE(s.CarriesState());
}

// Particles the output group played from a cache are as the recorded frame left them, that frame's
// foam included: the played frame emits and moves none, and makes the level set from its source as
// the recorded frame did.
TEST(FoamSprayBubbles, APlayedFrameLeavesItsParticlesAndMakesTheLevelSet) {
  for (const bool played : {false, true}) {
    SCOPED_TRACE(played ? "played" : "simulated");
    Fixture f;
    f.Set(TLFOAM_SOURCE_MODE, GeData(LONG(1)));
    for (LONG id : {TLFOAM_FOAM_CURVATURE, TLFOAM_SPRAY_CURVATURE, TLFOAM_KINETIC_LOW, TLFOAM_TRAPPED_AIR_LOW})
      f.Set(id, GeData(0.0));
    f.Set(TLFOAM_KINETIC_HIGH, GeData(0.01));
    f.Set(TLFOAM_TRAPPED_AIR_HIGH, GeData(0.5));
    f.LinkReconstructor(SphereGrid(14));
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 40; ++i)
      f.AddLiquid(V(0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen)), V(u(gen) - 0.5, u(gen), 0.1) * 0.2);
    TolumParticle* deep = f.AddDiffuse(V(0.5, 0.5, 0.5), 0x1203);  // deep in the sphere: a bubble
    if (played) f.Output()->SetTypeFromCache(3);
    f.Step(2);
    ASSERT_NE(f.F()->GetLevelSet(), nullptr);
    EXPECT_TRUE(f.F()->IsHeld({}));
    const std::int32_t live = f.Output()->GetFactory(3)->GetLiveCount(0);
    if (played) {
      EXPECT_EQ(live, 1);
      EXPECT_EQ(deep->flags, 0x1203);
    } else {
      EXPECT_GT(live, 1);
      EXPECT_EQ(deep->flags, 0x1a03);
    }
  }
}

// Mode 0 on a flat square of two triangles at y = 0.5 (simulation units, as the import leaves the
// mesher's points): every sample lies on the square, none is carried through a matrix again.
TEST(FoamSprayBubbles, SurfaceSamplesLieOnTheMesh) {
  Fixture f;
  for (LONG id : {TLFOAM_FOAM_SPEED, TLFOAM_SPRAY_SPEED, TLFOAM_SPRAY_SECOND_SPEED, TLFOAM_FOAM_VORTICITY})
    f.Set(id, GeData(0.0));
  f.Set(TLFOAM_SPRAY_ON, GeData(FALSE));
  f.Set(TLFOAM_SAMPLE_SPACING, GeData(0.05));
  f.Set(TLFOAM_SUBDIVISION, GeData(1.0));
  EGrid<double, double>* R = SphereGrid();
  f.LinkReconstructor(R);
  Foam& foam = f.Ready();
  ASSERT_TRUE(foam.PrepareSources(true));
  TriMesh& mesh = foam.GetMeshCopy();
  mesh.Resize(2, 4);
  mesh.GetVertices() = {V(0.3, 0.5, 0.3), V(0.7, 0.5, 0.3), V(0.7, 0.5, 0.7), V(0.3, 0.5, 0.7)};
  mesh.GetTriangles()[0] = VecInt3D(0, 1, 2);
  mesh.GetTriangles()[1] = VecInt3D(0, 2, 3);
  ASSERT_TRUE(foam.BuildDistributor());
  foam.SetTriangleRange(0, 0, 2);
  foam.EmitFromMeshSurface(0);
  foam.JoinStaged();
  const auto made = Particles(f.Output()->GetFactory(3));
  // About one sample per 0.05 x 0.043 of the 0.16 square, where the curvature passes.
  EXPECT_GT(made.size(), 20u);
  for (const TolumParticle* p : made) {
    EXPECT_EQ(p->flags, Foam::kFlagsFoam);
    EXPECT_NEAR(p->position.y, 0.5, 1e-9);
    EXPECT_GE(p->position.x, 0.3 - 1e-9);
    EXPECT_LE(p->position.x, 0.7 + 1e-9);
    EXPECT_GE(p->position.z, 0.3 - 1e-9);
    EXPECT_LE(p->position.z, 0.7 + 1e-9);
  }
}

// No reconstructor, no mesher and no liquid: there is no box to place the curvature grid in, and
// preparation fails before anything is allocated.
TEST(FoamSprayBubbles, EmptyLiquidBoundsFail) {
  Fixture f;
  Foam& foam = f.Ready();
  EXPECT_FALSE(foam.PrepareSources(true));
  EXPECT_EQ(foam.GetCurvatureGrid(), nullptr);
  EXPECT_EQ(foam.GetLevelSet(), nullptr);
}

// A subdivision of 0 or less makes no step ready and says so once, not once per iteration or step.
TEST(FoamSprayBubbles, SubdivisionNotPositiveIsOneLine) {
  for (double subdivision : {0.0, -1.0}) {
    Fixture f;
    f.Set(TLFOAM_SOURCE_MODE, GeData(LONG(1)));
    f.Set(TLFOAM_SUBDIVISION, GeData(subdivision));
    f.AddLiquid(V(0.5, 0.5, 0.5), V(1, 0, 0));
    hostimpl::ClearLogs();
    f.Step(1);
    f.Step(1);
    int lines = 0;
    for (const std::string& line : hostimpl::ConsoleLines()) lines += line.find("subdivision") != std::string::npos;
    EXPECT_EQ(lines, 1) << subdivision;
    EXPECT_FALSE(f.F()->HasState(kStateDataReady));
    EXPECT_EQ(f.Output()->GetFactory(3)->GetFirstCellCount(), 0);
  }
}

// Foam by its depth D against d0 (cs x 1054) and the cell size cs: exactly d0 - cs turns into spray
// (not a bubble), just below into a bubble, above d0 + cs / 2 into spray; within the band it stays
// foam and is pinned to depth d0 along the gradient (corner samples: no half-cell shift).
TEST(FoamSprayBubbles, FoamByItsDepth) {
  const double cs = double(float(kCell)), d0 = cs * 0.01, hc = double(float(kCell) * 0.5f);
  struct Row {
    const char* name;
    double depth;
    std::uint16_t after;
  };
  const Row rows[] = {
      {"at d0 - cs", d0 - cs, 0x1603},   {"below d0 - cs", d0 - cs - 1e-9, 0x1a03},
      {"above the band", d0 + hc + 1e-9, 0x1603}, {"in the band", d0, 0x1203},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    auto* R = EGrid<double, double>::Create(VecInt3D{11, 11, 11}, V(1, 1, 1), float(kCell), 14, V());
    R->Fill(r.depth);
    f.LinkReconstructor(R);
    f.Set(TLFOAM_SUBDIVISION, GeData(1.0));
    Foam& foam = f.Ready();
    ASSERT_TRUE(foam.PrepareSources(true));
    TolumParticle* p = f.AddDiffuse(V(0.5, 0.5, 0.5), 0x1203);
    foam.SetRange(0, 0, 1);
    foam.ClassifyDiffuseParticles(0);
    EXPECT_EQ(p->flags, r.after);
  }
  Fixture f;
  auto* R = EGrid<double, double>::Create(VecInt3D{11, 11, 11}, V(1, 1, 1), float(kCell), 14, V());
  for (int k = 0; k < 11; ++k)
    for (int j = 0; j < 11; ++j)
      for (int i = 0; i < 11; ++i) R->At(i, j, k) = j * cs - 0.5;  // the surface is y = 0.5
  f.LinkReconstructor(R);
  f.Set(TLFOAM_SUBDIVISION, GeData(1.0));
  Foam& foam = f.Ready();
  ASSERT_TRUE(foam.PrepareSources(true));
  TolumParticle* band = f.AddDiffuse(V(0.5, 0.53, 0.5), 0x1203);
  foam.SetRange(0, 0, 1);
  foam.ClassifyDiffuseParticles(0);
  EXPECT_EQ(band->flags, 0x1203);
  EXPECT_NEAR(band->position.y, 0.5 + d0, 1e-6);
}

// A frame evaluated again takes back what its first evaluation emitted and emits the same again.
TEST(FoamSprayBubbles, AFrameRunTwiceLeavesTheSameParticles) {
  Fixture f;
  f.Set(TLFOAM_SOURCE_MODE, GeData(LONG(1)));
  f.Set(TLFOAM_FOAM_CURVATURE, GeData(0.0));
  f.Set(TLFOAM_SPRAY_CURVATURE, GeData(0.0));
  f.Set(TLFOAM_KINETIC_LOW, GeData(0.0));
  f.Set(TLFOAM_KINETIC_HIGH, GeData(0.01));
  f.Set(TLFOAM_TRAPPED_AIR_LOW, GeData(0.0));
  f.Set(TLFOAM_TRAPPED_AIR_HIGH, GeData(0.5));
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 40; ++i)
    f.AddLiquid(V(0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen), 0.4 + 0.2 * u(gen)), V(u(gen) - 0.5, u(gen), 0.1) * 0.2);
  auto snapshot = [&] {
    std::vector<std::tuple<std::uint16_t, double, double, double>> out;
    for (const TolumParticle* p : Particles(f.Output()->GetFactory(3)))
      out.emplace_back(p->flags, p->position.x, p->position.y, p->position.z);
    return out;
  };
  f.Step(2);
  const auto once = snapshot();
  ASSERT_FALSE(once.empty());
  f.scene->SetState(0);  // the same frame again
  f.Step(2);
  EXPECT_EQ(snapshot(), once);
}

// The finish passes over a fixed set of host-system and outside particles give the same bits for
// 1, 2, 3 and 8 workers: spray below the surface turns into foam, foam far above into spray, deep
// foam comes back as an engine bubble with its remaining life in seconds, into the engine's own
// store (not one that waits for a hand-over already done).
TEST(FoamSprayBubbles, HandOversAreAlikeForAnyWorkerCount) {
  auto run = [](LONG workers) {
    hostimpl::InstallHostParticleSystem();
    HostParticleSystemPresent = CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &HostParticleLibrary) ? 1 : 0;
    const auto* lib = static_cast<HostParticleSystemLibrary*>(HostParticleLibrary);
    hostkit::OutsideParticleFake fake;
    Fixture f;
    auto* R = EGrid<double, double>::Create(VecInt3D{11, 11, 11}, V(1, 1, 1), float(kCell), 14, V());
    for (int k = 0; k < 11; ++k)
      for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 11; ++i) R->At(i, j, k) = j * kCell - 0.5;
    f.LinkReconstructor(R);
    f.Set(TLFOAM_SUBDIVISION, GeData(1.0));
    BaseObject* foamGroup = BaseObject::Alloc(Ohostparticlegroup);
    BaseObject* sprayBox = hostkit::OutsideParticleFake::AllocObject();
    f.doc.doc()->InsertObject(foamGroup, nullptr, nullptr);
    f.doc.doc()->InsertObject(sprayBox, nullptr, nullptr);
    hostkit::SetLinkParam(f.foam, TLFOAM_FOAM_TARGET, foamGroup);
    hostkit::SetLinkParam(f.foam, TLFOAM_SPRAY_TARGET, sprayBox);
    Foam& foam = f.Ready(workers);
    EXPECT_TRUE(foam.PrepareSources(true));
    BaseSceneHook* sys = f.doc.doc()->FindSceneHook(ID_HOST_PARTICLE_SYSTEM);
    const double ys[] = {0.52, 0.9, 0.1, 0.5};
    for (double y : ys) {
      const LONG id = lib->system->Alloc(sys);
      lib->system->SetPosition(sys, id, Vector(0.5, y, 0.5));
      lib->system->SetLife(sys, id, BaseTime(3, 1));
      lib->system->SetGroup(sys, id, foamGroup);
      lib->system->Commit(sys, id);
    }
    for (double y : {0.9, 0.2}) {
      hostkit::OutsideParticleValues values;
      values.position = Vector(0.5, y, 0.5);
      values.velocity = Vector(0, -1, 0);
      values.life = 2.0;
      fake.Add(sprayBox, values);
    }
    foam.TransferHostSystemParticles(-1);
    foam.TransferOutsideParticles();
    foam.JoinStaged();
    std::vector<double> out;
    for (LONG id = 0; id < hostimpl::HostParticleCount(sys); ++id) {
      const hostimpl::HostParticleRecord* p = hostimpl::HostParticle(sys, id);
      out.insert(out.end(), {p->position.x, p->position.y, p->position.z, double(p->ended), double(p->group != 0)});
    }
    for (LONG i = 0; i < fake.Size(sprayBox); ++i)
      out.insert(out.end(), {fake.Values(sprayBox, i).position.y, double(fake.Ended(sprayBox, i))});
    int bubbles = 0;
    for (const TolumParticle* p : Particles(f.Liquid()->GetFactory(3))) {
      out.insert(out.end(), {double(p->flags), p->position.y, p->GetScalar(0.0, ParticlePropertyId::Age)});
      // The deep one: 3 s left, at 25 frames a second.
      bubbles += p->flags == Foam::kFlagsBubble && p->GetScalar(0.0, ParticlePropertyId::Age) == 75.0;
    }
    EXPECT_EQ(bubbles, 1);
    EXPECT_TRUE(hostimpl::HostParticle(sys, 2)->ended);
    // Foam far above went to the outside spray container, spray below the surface to the host's
    // foam group.
    EXPECT_TRUE(hostimpl::HostParticle(sys, 1)->ended);
    EXPECT_EQ(fake.Size(sprayBox), 3);
    EXPECT_NEAR(fake.Values(sprayBox, 2).position.y, 0.9, 1e-12);
    EXPECT_TRUE(fake.Ended(sprayBox, 1));
    EXPECT_EQ(hostimpl::HostParticleCount(sys), 5);
    EXPECT_FALSE(hostimpl::HostParticle(sys, 4)->ended);
    EXPECT_NEAR(hostimpl::HostParticle(sys, 4)->position.y, 0.2, 1e-12);
    HostParticleSystemPresent = 0;
    HostParticleLibrary = nullptr;
    return out;
  };
  const auto one = run(1);
  EXPECT_FALSE(one.empty());
  for (LONG w : {2, 3, 8}) EXPECT_EQ(run(w), one) << w << " workers";
}

// A vertex used by no triangle keeps its sample; one pass over samples 0, 0, 3 gives polygon 1.0 and
// vertices 0.5, 0.5, 2.0; a corner grid (14) is sampled without the half-cell shift.
TEST(PolygonValueDistributor, SmoothsOverTheTriangles) {
  auto grid = std::unique_ptr<EGrid<double, double>>(
      new EGrid<double, double>(VecInt3D{4, 4, 4}, V(0.3, 0.3, 0.3), 0.1f, 14, V()));
  for (std::int32_t i = 0; i < 4; ++i)
    for (std::int32_t j = 0; j < 4; ++j)
      for (std::int32_t k = 0; k < 4; ++k) grid->At(i, j, k) = i == 3 ? 3.0 : 0.0;
  TriMesh mesh;
  mesh.Resize(1, 4);
  mesh.GetVertices() = {V(0, 0, 0), V(0, 0.1, 0), V(0.3, 0, 0), V(0.3, 0.3, 0.3)};
  mesh.GetTriangles()[0] = VecInt3D(0, 1, 2);
  PolygonValueDistributor_STL d(grid.get(), &mesh);
  d.SampleVertices();
  EXPECT_NEAR(d.GetVertexRecords()[2].value, 3.0, 1e-6);
  d.VerticesToPolygons();
  d.PolygonsToVertices();
  d.NormaliseVertices();
  EXPECT_NEAR(d.GetPolygonValues()[0], 1.0, 1e-6);
  const double expected[4] = {0.5, 0.5, 2.0, 3.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(d.GetVertexRecords()[std::size_t(i)].value, expected[i], 1e-6) << i;
  EXPECT_NEAR(d.GridPosition(true, V(0.1, 0.1, 0.1)).x, 1.0, 1e-6);
  EXPECT_NEAR(d.GridPosition(false, V(0.1, 0.1, 0.1)).x, 0.5, 1e-6);
}

// A signed distance to a sphere of radius 16 cells: within half a cell of the surface each cell's
// curvature is within 5% of 2 / its distance from the centre, and their mean within 1% of 2 / r;
// the grid is the same for 1, 2, 3 and 8 workers.
TEST(CurvatureGrid, SphereKnownAnswerAndAnyWorkerCount) {
  const int n = 40;
  const double h = 1.0, r = 16.0, c = 19.5;
  EGrid<double, double> L(VecInt3D{n, n, n}, V(n, n, n), float(h), 60, V());
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) L.At(i, j, k) = Length(V(i - c, j - c, k - c)) - r;
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    EGrid<double, double> K(VecInt3D{n, n, n}, V(n, n, n), float(h), 60, V());
    K.Fill(0.0);
    CurvatureGrid k;
    k.input = &L;
    k.h = h;
    k.output = &K;
    k.low = -1.0 / h;
    k.high = 1.0 / h;
    ASSERT_TRUE(RunCurvatureGrid(k, VecInt3D(1, 1, 1), VecInt3D(n - 1, n - 1, n - 1), workers));
    std::vector<double> values(K.cells, K.cells + K.count);
    if (first.empty()) {
      first = values;
      double sum = 0.0;
      int count = 0;
      for (int kk = 1; kk < n - 1; ++kk)
        for (int j = 1; j < n - 1; ++j)
          for (int i = 1; i < n - 1; ++i)
            if (std::fabs(L.At(i, j, kk)) <= 0.5 * h) {
              const double own = 2.0 / (L.At(i, j, kk) + r);
              EXPECT_NEAR(K.At(i, j, kk), own, 0.05 * own) << i << " " << j << " " << kk;
              sum += K.At(i, j, kk);
              ++count;
            }
      ASSERT_GT(count, 100);
      EXPECT_NEAR(sum / count, 2.0 / r, 0.01 * 2.0 / r);
    } else {
      EXPECT_EQ(values, first) << workers << " workers";
    }
  }
}

// A sphere of radius below two cells saturates at 1 / h; a flat field (zero gradient) gives 0.
TEST(CurvatureGrid, ClampsAndZeroGradient) {
  const int n = 8;
  EGrid<double, double> L(VecInt3D{n, n, n}, V(n, n, n), 1.0f, 60, V());
  EGrid<double, double> K(VecInt3D{n, n, n}, V(n, n, n), 1.0f, 60, V());
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) L.At(i, j, k) = Length(V(i - 3.3, j - 3.4, k - 3.2)) - 0.5;
  CurvatureGrid k{0, &L, 1.0, &K, -1.0, 1.0};
  ASSERT_TRUE(RunCurvatureGrid(k, VecInt3D(1, 1, 1), VecInt3D(n - 1, n - 1, n - 1), 2));
  EXPECT_EQ(K.At(3, 3, 3), 1.0);
  L.Fill(2.0);
  ASSERT_TRUE(RunCurvatureGrid(k, VecInt3D(1, 1, 1), VecInt3D(n - 1, n - 1, n - 1), 2));
  EXPECT_EQ(K.At(3, 3, 3), 0.0);
}

TEST(FoamSprayBubbles, PolygonWeightsXZ) {
  const V tri[3] = {V(0, 0, 0), V(1, 0, 0), V(0, 0, 1)};
  double w[3];
  ComputePolygonWeightsXZ(V(0.25, 7.0, 0.25), tri, 3, w);
  EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-12);
  EXPECT_GT(w[0], 0.0);
  // On a vertex: that vertex's 1e-5 over the sum of the others, which all are non-zero.
  ComputePolygonWeightsXZ(V(1, 0, 0), tri, 3, w);
  EXPECT_NEAR(w[0] + w[2], 1.0, 1e-12);
  EXPECT_GT(w[1], 0.0);
  EXPECT_LT(w[1], 1e-4);
  // A degenerate x-z projection: every term 0.
  const V line[3] = {V(0, 0, 0), V(0, 1, 0), V(0, 2, 0)};
  ComputePolygonWeightsXZ(V(1, 0, 0), line, 3, w);
  EXPECT_EQ(w[0], 0.0);
}

}  // namespace
