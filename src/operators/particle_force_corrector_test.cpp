// The weak-spring correction on a group of a scene built from host nodes under the real plug-in
// ids, with a stand-in solver, hand-filled volumes and a cutting constraint, run as the scene's
// iterative pool runs it.
#include "operators/particle_force_corrector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "geometry/volume.h"
#include "host/console.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"
#include "solvers/grid_boundary.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using Id = ParticlePropertyId;
using Op = ParticleForce_Corrector;

constexpr LONG kNode = 1300054;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kVolumeNode = 1399040;
// The type that Add creates and that the operator picks by default (the first test reads it back
// as 2), so a scene need not set the type parameter.
constexpr LONG kLiquid = 2;

// A collider whose distance grid a test fills from a function, voxels of 1/128.
class HandVolume : public VolumeBase {
 public:
  using VolumeBase::VolumeBase;
  static constexpr double kVoxel = 1.0 / 128.0;
  iBase* Clone() const override { return CloneAs(*this); }
  // Voxel size and bounds are set before AllocateGrid, because the loops read back the placement
  // the grid was given. Each node is sampled at scaledOrigin + index * cellSize rather than
  // measured from min, so a stored distance belongs to the point the grid assigns to that node.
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

// The fixture's rows plus the three node kinds added here. The volume id maps to HandVolume, which
// lets a test fetch the volume back as that type and fill it.
std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kNode, MakeEngineObject<ParticleForce_Corrector>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kVolumeNode, MakeEngineObject<HandVolume>});
  return rows;
}

// Step 0.04, voxel 0.1; strength 1 and radius scale 0.5 (h = 0.05) unless a test says otherwise.
struct SpringScene {
  SpringScene() : rows(Rows()), s(rows) {
    node = s.Add(kNode, "weak spring");
    groupNode = s.Add(kGroupNode, "group");
    hostkit::SetLinkParam(node, Op::kParamGroup, groupNode);
    Set(Op::kParamStrength, GeData(1.0));
    Set(Op::kParamRadiusScale, GeData(0.5));
    // A window that starts at 5.0 therefore lies in the future, which one of the skip cases relies
    // on.
    s.scene->GetFrameTime().simulatedTime = 1.0;
  }
  // Writes to the host node only. The tests call it before Build, so the operator already sees the
  // values when it is set up.
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  // Returns void because the ASSERT macros need it. op and group are null until this has run, so
  // H, Add and Run may only be used afterwards.
  void Build() {
    s.Build();
    op = s.As<Op>(node);
    group = s.As<ParticleGroup>(groupNode);
    ASSERT_NE(op, nullptr);
    ASSERT_NE(group, nullptr);
  }
  void Reread() {
    op->ReleaseLinks();
    op->ReadParameters(0);
    op->ResolveLinks(0);
  }
  // A negative mass means that none is stored, while 0 is stored like any other value. Particles
  // added with the default therefore carry no mass property, which the test of skipped substeps
  // depends on when it asks HasNoProperties.
  TolumParticle* Add(const V& p, const V& v = V(), double mass = -1.0) {
    TolumParticle* q = group->NewParticle(kLiquid);
    q->position = p;
    q->velocity = v;
    if (mass >= 0.0) q->SetScalar(mass, Id::Mass);
    return q;
  }
  // One substep as the scene's iterative pool runs it; the number of passes.
  int Run(LONG workers = 1) {
    s.scene->SetThreads(workers);
    // Set on each call, so a second Run in the same test counts as a new substep.
    op->SetState(kStateDirty, true);
    group->MarkNeighbourTreeDirty(kLiquid);  // the advection before it moved the particles
    op->Prepare(0);
    op->PrepareExecute(0);
    int passes = 0;
    // The state stays unset when there is nothing to do. Run then returns 0, which the tests take
    // as the sign of a skipped substep; Finish is called either way.
    if (op->HasState(kStateDataReady))
      while (op->NextIteration()) {
        RunPoolPass(*op, workers);
        ++passes;
      }
    op->Finish();
    return passes;
  }
  double H() const { return op->GetRadius(); }

  std::vector<EngineClassRow> rows;
  OpScene s;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  Op* op = nullptr;
  ParticleGroup* group = nullptr;
};

// The constraint factor is not asked for here, because a particle the constraints let through
// still carries it after Finish.
bool NoTemporaries(const TolumParticle* p) {
  return !p->HasProperty(Op::kPredictedPosition) && !p->HasProperty(Op::kCorrectedVelocity) &&
         !(p->flags & Op::kExcludedFlag);
}

TEST(ParticleForceCorrector, IdentityAndFallbacks) {
  SpringScene f;
  f.Set(Op::kParamStrength, GeData());  // nothing stored: the engine's fallbacks
  f.Set(Op::kParamRadiusScale, GeData());
  f.Build();
  Op& op = *f.op;
  EXPECT_EQ(op.GetTypeId(), 102);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  ULONG mask = 0;
  op.GetDataFlags(mask);
  EXPECT_EQ(mask, 0x80u);
  EXPECT_TRUE(op.IsIterative());
  EXPECT_FALSE(op.IsSerial());
  EXPECT_FALSE(op.RunsOnCachedFrame());
  EXPECT_EQ(op.GetIterationCount(), 4);
  EXPECT_EQ(op.GetPriority(), 0);
  EXPECT_TRUE(op.RunsInStage(kStageOperators));
  EXPECT_EQ(op.GetStrength(), double(50.0f));
  // The fallback is a float widened to double, and 1.4f is not exactly 1.4, so the expected value
  // is widened the same way. The radius is scale times voxel, 1.4 * 0.1 = 0.14, with a tolerance
  // that covers this error.
  EXPECT_EQ(op.GetRadiusScale(), double(1.4f));
  EXPECT_NEAR(op.GetRadius(), 0.14, 1e-7);
  EXPECT_EQ(op.GetParticleType(), 2);
  EXPECT_EQ(op.GetRepetitions(), 1);
  EXPECT_FALSE(op.GetMassFallback());
  EXPECT_FALSE(op.GetSoftRepulsion());
  const NeighbourMeanSettings mean = op.MeanSettings();
  EXPECT_EQ(mean.group, f.group);
  EXPECT_EQ(mean.radius, op.GetRadius());
  // h squared is the numerator of the weight h^2 / d^2 - 1, which falls to 0 at d = h.
  EXPECT_EQ(mean.restValue, op.GetRadius() * op.GetRadius());
}

TEST(ParticleForceCorrector, SpringsJitterAndTheVelocityMean) {
  struct Case {
    const char* what;
    std::vector<V> at;  // in units of h from (0.5, 0.5, 0.5)
    double strength;
  };
  // The order counts: the switch below picks its checks by the index into this table.
  const Case cases[] = {
      {"a pair half a radius apart", {V(0, 0, 0), V(0.5, 0, 0)}, 1.0},
      {"coincident: no push", {V(0, 0, 0), V(0, 0, 0)}, 1.0},
      {"closer than 0.1 h: only the jitter", {V(0, 0, 0), V(0, 0.05, 0)}, 1.0},
      {"pushed beyond every neighbour: velocity 0", {V(0, 0, 0), V(0.5, 0, 0)}, 50.0},
  };
  for (const Case& c : cases) {
    SpringScene f;
    f.Set(Op::kParamStrength, GeData(c.strength));
    f.Build();
    const double h = f.H(), k = f.op->GetStrength(), dt = 0.04;
    std::vector<TolumParticle*> ps;
    std::vector<V> before;
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      before.push_back(V(0.5, 0.5, 0.5) + c.at[i] * h);
      // The velocities are 1 and 2 along x, so where the resulting mean lies between them shows
      // the weights that were used.
      ps.push_back(f.Add(before.back(), V(double(i + 1), 0, 0)));
    }
    EXPECT_EQ(f.Run(3), 4) << c.what;
    const V moved0 = ps[0]->position - before[0], moved1 = ps[1]->position - before[1];
    for (TolumParticle* p : ps) EXPECT_TRUE(NoTemporaries(p)) << c.what;
    switch (&c - cases) {
      case 0: {
        // (x_i - x_j) / r k h (1 - r^2 / h^2) dt, opposite for the other.
        const double push = k * h * 0.75 * dt;
        // At r = h / 2 the falloff is 1 - 0.25 = 0.75, so push = 1 * 0.05 * 0.75 * 0.04 = 0.0015.
        // The starting velocities of 1 and 2 add nothing to the positions.
        EXPECT_NEAR(moved0.x, -push, 1e-15);
        EXPECT_NEAR(moved1.x, push, 1e-15);
        EXPECT_EQ(moved0.y, 0.0);
        // Each sees both at its predicted place: weights h^2 / max(d^2, 1e-5) - 1 of itself (so
        // close that the floor holds) and of the other.
        ASSERT_LT(push * push, 1e-5);
        // 0.0025 / 1e-5 - 1 = 249. The floor applies because the particle has moved only 0.0015
        // from its old place, and 0.0015 squared is 2.25e-6.
        const double self = h * h / 1e-5 - 1.0;
        // Only one push is added, since the other particle is still seen at its old place: 0.025 +
        // 0.0015 = 0.0265, which gives a weight of about 2.56.
        const double dOther = 0.5 * h + push, other = h * h / (dOther * dOther) - 1.0;
        // (249 + 2 * 2.56) / 251.56 is about 1.010, and the other particle gets about 1.990: each
        // keeps nearly its own velocity.
        EXPECT_NEAR(ps[0]->velocity.x, (1.0 * self + 2.0 * other) / (self + other), 1e-9);
        EXPECT_NEAR(ps[1]->velocity.x, (2.0 * self + 1.0 * other) / (self + other), 1e-9);
        break;
      }
      case 1:
        // Distance 0 gives no direction to push along, and the jitter of the next case does not
        // apply either, so the positions must match exactly.
        EXPECT_EQ(moved0, V());
        EXPECT_EQ(moved1, V());
        EXPECT_NEAR(ps[0]->velocity.x, 1.5, 1e-12);  // both at distance 0: equal weights
        break;
      case 2:
        // The jitter is one non-negative amount, the same on the three axes, and at most 100 *
        // 0.05 * 1e-4 = 0.0005.
        for (const V& m : {moved0, moved1}) {
          EXPECT_EQ(m.x, m.y);
          EXPECT_EQ(m.y, m.z);
          EXPECT_GE(m.x, 0.0);
          EXPECT_LE(m.x, 100 * h * 1e-4 * (1 + 1e-12));
        }
        break;
      case 3:
        // The push is 50 * 0.05 * 0.75 * 0.04 = 0.075 and h is 0.05, so from its predicted place a
        // particle does not even find its own old place within the radius. The empty mean gives
        // velocity 0, not the old velocity.
        ASSERT_GT(k * h * 0.75 * dt, h);
        EXPECT_EQ(ps[0]->velocity, V());
        EXPECT_EQ(ps[1]->velocity, V());
        break;
    }
  }
}

// Particles a cache played stay as the file holds them; the same pair unmarked is pushed apart.
TEST(ParticleForceCorrector, LeavesATypeACachePlayedAlone) {
  for (bool played : {false, true}) {
    SpringScene f;
    f.Build();
    TolumParticle* a = f.Add(V(0.5, 0.5, 0.5), V(1, 0, 0));
    TolumParticle* b = f.Add(V(0.5 + 0.5 * f.H(), 0.5, 0.5), V(2, 0, 0));
    if (played) f.group->SetTypeFromCache(kLiquid);
    const V pa = a->position, va = a->velocity, pb = b->position, vb = b->velocity;
    // A played type gets no pass at all, so neither the push nor the velocity mean can reach it.
    EXPECT_EQ(f.Run(1), played ? 0 : 4);
    const bool same = a->position == pa && a->velocity == va && b->position == pb && b->velocity == vb;
    EXPECT_EQ(same, played) << (played ? "played" : "simulated");
  }
}

TEST(ParticleForceCorrector, MasslessNeighboursAndTheFallback) {
  for (bool fallback : {false, true}) {
    SpringScene f;
    f.Set(Op::kParamMassFallback, GeData(fallback));
    f.Build();
    // With 3 here and 5 on the neighbour, a real mean of the two would lie between them, so it
    // cannot be mistaken for the kept velocity 3 or for the zero sum.
    TolumParticle* a = f.Add(V(0.5, 0.5, 0.5), V(3, 0, 0), 0.0);
    f.Add(V(0.5 + 0.5 * f.H(), 0.5, 0.5), V(5, 0, 0), 0.0);
    EXPECT_EQ(f.Run(), 4);
    // Every weight is 0: without the fallback the own velocity stays; with it, the mass mean of
    // no mass is the zero sum.
    EXPECT_EQ(a->velocity, fallback ? V() : V(3, 0, 0));
  }
}

TEST(ParticleForceCorrector, RepetitionsRunTheFourPassesAgain) {
  SpringScene f;
  f.Set(Op::kParamRepetitions, GeData(LONG(3)));
  f.Build();
  TolumParticle* a = f.Add(V(0.5, 0.5, 0.5));
  TolumParticle* b = f.Add(V(0.5 + 0.5 * f.H(), 0.5, 0.5));
  EXPECT_EQ(f.Run(2), 12);
  // Three pushes apart, all through the tree of Prepare: more than two first pushes, less than
  // four.
  const double once = 2 * 0.75 * f.H() * 0.04;
  const double gap = b->position.x - a->position.x - 0.5 * f.H();
  // Here once is 2 * 0.75 * 0.05 * 0.04 = 0.003. Applying the pair formula again at each widened
  // gap gives falloffs of about 0.75, 0.69 and 0.62, so the gap grows by about 0.0082, between
  // 0.006 and 0.012.
  EXPECT_GT(gap, 2 * once);
  EXPECT_LT(gap, 4 * once);
  EXPECT_TRUE(NoTemporaries(a));
  EXPECT_EQ(f.Run(2), 12);  // the counter starts again
}

TEST(ParticleForceCorrector, ExcludedParticlesStayAndLoseTheTemporaries) {
  SpringScene f;
  BaseObject* cut = f.s.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.5));
  hostkit::AddToList(f.node, Op::kParamConstraints, cut);
  f.Build();
  // At x = 0.4875 this one lies below the cut of 0.5 and the other, at 0.5125, above it. They are
  // half a radius apart, so the spring acts between them.
  TolumParticle* out = f.Add(V(0.5 - 0.25 * f.H(), 0.5, 0.5), V(1, 0, 0));
  TolumParticle* in = f.Add(V(0.5 + 0.25 * f.H(), 0.5, 0.5), V(2, 0, 0));
  // Leftovers of an interrupted substep.
  out->SetScalar(0.5, Op::kConstraintFactor);
  out->SetVector(V(9, 9, 9), Op::kPredictedPosition);
  EXPECT_EQ(f.Run(2), 4);
  EXPECT_EQ(out->position, V(0.5 - 0.25 * f.H(), 0.5, 0.5));
  EXPECT_EQ(out->velocity, V(1, 0, 0));
  // Both leftovers must go although the particle itself is never moved; otherwise a stale factor
  // or predicted place would outlive the substep.
  EXPECT_FALSE(out->HasProperty(Op::kConstraintFactor));
  EXPECT_TRUE(NoTemporaries(out));
  EXPECT_GT(in->position.x, 0.5 + 0.25 * f.H());  // pushed by the excluded one all the same
  EXPECT_EQ(in->GetScalar(-1, Op::kConstraintFactor), 1.0);
  EXPECT_TRUE(NoTemporaries(in));
}

TEST(ParticleForceCorrector, NothingHappensWithoutWhatItNeeds) {
  struct Case {
    const char* what;
    std::function<void(SpringScene&)> setUp;
  };
  const Case cases[] = {
      {"strength 0", [](SpringScene& f) { f.Set(Op::kParamStrength, GeData(0.0)); }},
      {"substep length 0", [](SpringScene& f) { f.s.scene->GetFrameTime().step = 0.0; }},
      {"outside the time window",
       [](SpringScene& f) {
         // The window opens at 5.0 and the scene stands at 1.0.
         BaseObject* w = f.s.Add(kDurationNode, "window");
         hostkit::SetParam(w, Duration::kParamStart, GeData(5.0));
         hostkit::SetLinkParam(f.node, Op::kParamWindow, w);
       }},
      {"no particle of the type", [](SpringScene& f) { f.Set(Op::kParamParticleType, GeData(LONG(0))); }},
      {"a type that does not exist", [](SpringScene& f) { f.Set(Op::kParamParticleType, GeData(LONG(7))); }},
  };
  for (const Case& c : cases) {
    SpringScene f;
    // Runs before Build, so that changed parameters and the added window node are in place when
    // the links are resolved.
    c.setUp(f);
    f.Build();
    TolumParticle* a = f.Add(V(0.5, 0.5, 0.5), V(1, 0, 0));
    f.Add(V(0.5 + 0.5 * f.H(), 0.5, 0.5), V(2, 0, 0));
    EXPECT_EQ(f.Run(2), 0) << c.what;
    EXPECT_EQ(a->position, V(0.5, 0.5, 0.5)) << c.what;
    EXPECT_EQ(a->velocity, V(1, 0, 0)) << c.what;
    // Stricter than NoTemporaries: no property of any kind may be left on the particle.
    EXPECT_TRUE(a->HasNoProperties()) << c.what;
  }
}

TEST(ParticleForceCorrector, RadiusNotAboveZeroSaysSoOnceAndSkips) {
  // NaN fails every ordered comparison, so a guard written as "radius <= 0" would let it through.
  // The operator has to skip for it as well.
  for (double scale : {0.0, -1.0, double(NAN)}) {
    SpringScene f;
    f.Set(Op::kParamRadiusScale, GeData(scale));
    f.Build();
    TolumParticle* a = f.Add(V(0.5, 0.5, 0.5), V(1, 0, 0));
    // Cleared after Build, so only lines from the two substeps count; the second one must add
    // none.
    hostimpl::ClearLogs();
    EXPECT_EQ(f.Run(2), 0);
    EXPECT_EQ(f.Run(2), 0);
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u) << scale;
    EXPECT_EQ(lines[0], "weak spring: the interaction radius must be above 0; the operator skips the substep");
    EXPECT_EQ(a->position, V(0.5, 0.5, 0.5));
    EXPECT_EQ(a->velocity, V(1, 0, 0));
  }
}

TEST(ParticleForceCorrector, SoftRepulsionPushesAtMostHalfARadius) {
  SpringScene f;
  BaseObject* solver = f.s.AddSolver("liquid");
  // Marked walls give the boundary the solid grid asserted below, from which the expected
  // distances are read.
  hostkit::SetParam(solver, kParamMarkWalls, GeData(LONG(1)));
  hostkit::SetLinkParam(f.node, Op::kParamSolver, solver);
  f.Set(Op::kParamSoftRepulsion, GeData(TRUE));
  f.Set(Op::kParamStrength, GeData(5.0));
  f.Build();
  ASSERT_NE(f.op->GetSolver(), nullptr);
  // With a solver linked, the operator gathers no volumes of its own.
  EXPECT_TRUE(f.op->GetVolumes().empty());
  GridBoundary* boundary = f.s.Solver(solver)->GetGridBoundary();
  ASSERT_TRUE(boundary->HasSolidGrid());
  // Lonely particles (more than h apart) marching towards the low-x wall.
  const double h = f.H(), reach = 0.5 * h;
  std::vector<TolumParticle*> ps;
  std::vector<V> before;
  for (int i = 0; i < 60; ++i) {
    // x runs from 0.05 to 0.286, while y and z go in steps of 0.06. That is more than h = 0.05, so
    // no spring has a partner and any movement comes from the wall.
    before.push_back(V(0.05 + 0.004 * i, 0.3 + 0.06 * (i % 10), 0.3 + 0.06 * (i / 10)));
    ps.push_back(f.Add(before.back()));
  }
  EXPECT_EQ(f.Run(3), 4);
  int pushed = 0, kept = 0;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // The absolute value treats both sides of the wall alike.
    const double a = std::fabs(boundary->SolidDistanceAt(before[i]));
    const double moved = Length(ps[i]->position - before[i]);
    EXPECT_LE(moved, reach * (1 + 1e-12)) << i;
    if (a >= reach || a == 0.0) {
      EXPECT_EQ(moved, 0.0) << i;
      ++kept;
    } else if (moved > 0.0) {
      // A particle within reach that stays put is not an error here; the two counts at the end
      // only make sure that both outcomes occurred.
      ++pushed;
    }
  }
  EXPECT_GT(pushed, 0);
  EXPECT_GT(kept, 0);
}

TEST(ParticleForceCorrector, WithoutSolverTheFirstVolumeThatMovesEndsTheTest) {
  SpringScene f;
  BaseObject* a = f.s.Add(kVolumeNode, "x wall");
  BaseObject* b = f.s.Add(kVolumeNode, "y wall");
  f.Build();
  ASSERT_EQ(f.op->GetVolumes().size(), 2u);
  // The volume objects can be fetched only after Build, so they are filled here. The distance is
  // negative on the low side: at 0.48 both functions give -0.02.
  f.s.As<HandVolume>(a)->Fill(V(0.3, 0.3, 0.3), V(0.7, 0.7, 0.7), [](const V& q) { return q.x - 0.5; });
  f.s.As<HandVolume>(b)->Fill(V(0.3, 0.3, 0.3), V(0.7, 0.7, 0.7), [](const V& q) { return q.y - 0.5; });
  // Inside both: one of them pushes it out along its own axis, the other is not asked.
  TolumParticle* p = f.Add(V(0.48, 0.48, 0.5));
  EXPECT_EQ(f.Run(), 4);
  const bool byX = std::fabs(p->position.x - 0.5) < 1e-3, byY = std::fabs(p->position.y - 0.5) < 1e-3;
  // Exactly one axis may have reached its surface at 0.5. Which volume is asked first is left
  // open, and the untouched coordinate must still be exactly 0.48.
  EXPECT_NE(byX, byY) << p->position.x << " " << p->position.y;
  EXPECT_EQ(byX ? p->position.y : p->position.x, 0.48);
}

TEST(ParticleForceCorrector, SameBitsForAnyWorkerCountJitterIncluded) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    SpringScene f;
    f.Set(Op::kParamRepetitions, GeData(LONG(2)));
    f.Build();
    const double h = f.H();
    for (int i = 0; i < 300; ++i) {
      const V p(0.3 + 0.2 * Hash(i, 1, 2), 0.3 + 0.2 * Hash(i, 3, 4), 0.3 + 0.2 * Hash(i, 5, 6));
      f.Add(p, V(Hash(i, 7, 8), Hash(i, 9, 10), 0), 0.5 + Hash(i, 11, 12));
      // 0.03 h is below the 0.1 h limit for jitter. Every tenth particle gets such a twin, so
      // there are 330 particles and 1980 numbers to compare.
      if (i % 10 == 0) f.Add(p + V(0.03 * h, 0, 0));  // too close to tell apart: jitter
    }
    EXPECT_EQ(f.Run(workers), 8);
    std::vector<double> got;
    for (const TolumParticle* p : f.group->GetFactory(kLiquid)->cells[0])
      for (double v : {p->position.x, p->position.y, p->position.z, p->velocity.x, p->velocity.y, p->velocity.z}) {
        EXPECT_TRUE(std::isfinite(v));
        got.push_back(v);
      }
    // The run with one worker comes first and becomes the reference for 2, 3 and 8 workers.
    if (first.empty()) first = got;
    ASSERT_EQ(got.size(), first.size());
    // Comparing bytes fails even for 0.0 against -0.0, where a tolerance would hide sums that were
    // added up in a different order.
    EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

}  // namespace
