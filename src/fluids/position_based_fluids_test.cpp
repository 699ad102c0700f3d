/*
 * Checks the liquid solver by running it through small scenes and comparing particle positions,
 * velocities and properties with hand-derived values. Fixture holds one particle group and one
 * solver; parameters are set on the host nodes, Build carries them into the engine objects, Put
 * adds particles, and Substep runs the solver's passes and returns the phases it went through.
 * InvertedBox and RecordingInstantOperator stand in as collider and contact listener. DamBreak
 * wraps a Fixture in a longer simulation and measures density with its own kernel sums rather than
 * the solver's. A parameter changed after Build has no effect in these tests until Build runs
 * again.
 */
#include "fluids/position_based_fluids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "geometry/volume.h"
#include "host/console.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Id = ParticlePropertyId;
using PBF = PositionBasedFluidDynamics;

constexpr LONG kPbfNode = 1300137;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kVolumeNode = 1399030;
constexpr LONG kInstantNode = 1399031;
constexpr LONG kLiquid = 2;
// Velocities come from displacement over this step, so a move of 0.03 units shows up as a speed of
// 3.
constexpr double kStep = 0.01;

// A collision volume over a box whose inside is free and whose outside is solid: the distance is
// the way to the nearest face, negative outside.
class InvertedBox : public VolumeBase {
 public:
  using VolumeBase::VolumeBase;
  static constexpr double kVoxel = 0.25;
  void GetDataFlags(ULONG& mask) const override {
    VolumeBase::GetDataFlags(mask);
    mask |= 1u << kDataBitExtraData;  // a collider, as an obstacle tag makes it
  }
  iBase* Clone() const override { return CloneAs(*this); }
  // The grid reaches 2 units past the box on every side, so a particle that has left by less than
  // that still finds a negative distance to be pushed back by. The tests call this after Build and
  // then resolve the solver's links again.
  void Fill(const V& size) {
    SetVoxelSize(kVoxel);
    SetCellSpacing(V(kVoxel, kVoxel, kVoxel));
    SetBounds(V(-2, -2, -2), size + V(2, 2, 2));
    UpdateBounds();
    AllocateGrid();
    EGrid<double, double>* g = GetDistanceGrid();
    const GridSpace& s = g->placement;
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) {
          const V p = s.scaledOrigin + V(i, j, k) * double(s.cellSize);
          double d = 1e9;
          // The smallest of the six face distances. In a 4 by 4 by 4 box the point (2, -0.2, 2)
          // gives min(2, 2, -0.2, 4.2, 2, 2) = -0.2, and (1, 2, 2) gives 1. Beyond an edge it is
          // the larger of the two overshoots, not the diagonal distance: (-1, -1, 2) gives -1.
          for (int a = 0; a < 3; ++a) d = std::min({d, p[a], size[a] - p[a]});
          g->At(i, j, k) = d;
        }
    SetState(kStateDataReady, true);
  }
};

// Records what the solver hands it at a contact.
class RecordingInstantOperator : public iInstantOperator {
 public:
  using iInstantOperator::iInstantOperator;
  iBase* Clone() const override { return nullptr; }
  void UpdateFactor(iBase* owner) override { owner_ = owner; }
  void NotifyTargets() override { ++notified_; }
  // Keeps a copy of the contact as it was handed over and changes nothing in it, so the solver's
  // own push-out is what the test sees.
  void Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context, LONG) override {
    contacts_.push_back(contact);
    caller_ = context.caller;
  }
  iBase* owner_ = nullptr;
  iBase* caller_ = nullptr;
  int notified_ = 0;
  std::vector<ParticleCollision> contacts_;
};

constexpr EngineClassRow kRows[] = {
    {kPbfNode, MakeEngineObject<PBF>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kVolumeNode, MakeEngineObject<InvertedBox>},
    {kInstantNode, MakeEngineObject<RecordingInstantOperator>},
};

// The container's own values (what a new container shows), without the groups.
void WriteContainerValues(BaseObject* node) {
  // Several values differ on purpose-relevant points from the solver's field defaults, such as a
  // radius of 0.5 against 1.5 and 3 passes against 6; the fallback test relies on that to tell the
  // two sources apart.
  const std::pair<LONG, GeData> values[] = {
      {PBF::kParamKernelRadius, GeData(0.5)},      {PBF::kParamRestDensity, GeData(1000.0)},
      {PBF::kParamViscosity, GeData(0.00018)},     {PBF::kParamCollide, GeData(TRUE)},
      {PBF::kParamCollisionOffset, GeData(0.1)},   {PBF::kParamRelaxation, GeData(0.05)},
      {PBF::kParamIterations, GeData(LONG(3))},    {PBF::kParamCorrectionDistance, GeData(0.1)},
      {PBF::kParamCorrectionStrength, GeData(0.1)}, {PBF::kParamCorrectionExponent, GeData(LONG(4))},
      {PBF::kParamForceTreeRebuild, GeData(LONG(16))}, {PBF::kParamVorticity, GeData(25.0)},
  };
  for (const auto& [id, value] : values) hostkit::SetParam(node, id, value);
}

// A PBF solver over one group at cell size `cell`, its time moving.
struct Fixture {
  // By default the list entry's flags are 2, which selects liquid, the type Put creates. With
  // values false only the group list is written, so the solver runs on its fallbacks.
  explicit Fixture(double cell = 1.0, LONG flags = 2, bool values = true) : s(kRows, kStep, cell) {
    FrameTimeRecord& ft = s.scene->GetFrameTime();
    ft.step = kStep;
    ft.simulatedTime = 1.0;
    group = s.Add(kGroupNode, "group");
    node = s.Add(kPbfNode, "pbf");
    if (values) WriteContainerValues(node);
    hostkit::AddToList(node, PBF::kParamGroups, group, flags);
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  // The first call builds the scene. Later calls keep the scene and its particles and only
  // release, re-read and relink the solver, which is how a test changes a parameter halfway. A
  // failed ASSERT here leaves Build, not the test that called it.
  void Build() {
    if (built) {
      Solver().ReleaseLinks();
      ASSERT_TRUE(Solver().ReadParameters(0));
      Solver().ResolveLinks(0);
      return;
    }
    s.Build();
    built = true;
  }
  PBF& Solver() { return *s.As<PBF>(node); }
  ParticleGroup& Group() { return *s.As<ParticleGroup>(group); }
  // The start property is set to p, so a test that moves the particle afterwards creates a
  // displacement for phase 4 to turn into velocity. Without it the solver has to find another
  // start position.
  TolumParticle* Put(const V& p, const V& v = {}, bool withStart = true) {
    TolumParticle* q = Group().NewParticle(kLiquid);
    q->position = p;
    q->velocity = v;
    if (withStart) q->SetVector(p, PBF::kStepStart);
    return q;
  }
  std::int32_t Count() { return Group().GetFactory(kLiquid)->GetLiveCount(0); }
  TolumParticle* At(std::int32_t i) { return Group().GetFactory(kLiquid)->GetParticle(i); }
  // One substep as the scene runs an iterative pool node; the phases it ran.
  std::vector<LONG> Substep(LONG workers = 1) {
    std::vector<LONG> phases;
    s.scene->SetThreads(workers);
    PBF& pbf = Solver();
    // Set by hand because SyncDirtyState, which can leave the solver not dirty, is not part of
    // this run.
    pbf.SetState(kStateDirty, true);
    pbf.Prepare(0);
    pbf.PrepareExecute(0);
    // Without the ready state no pass runs and the returned list stays empty, which is how a test
    // recognises a substep with nothing to do. Finish is called either way.
    if (pbf.HasState(kStateDataReady))
      while (pbf.NextIteration()) {
        phases.push_back(pbf.GetIterationIndex());
        grid_ops::RunPoolPass(pbf, workers);
      }
    pbf.Finish();
    return phases;
  }
  // Every particle's position, velocity and properties, as bits.
  std::vector<std::uint64_t> State() {
    std::vector<std::uint64_t> out;
    // Copying the bits makes the comparison stricter than == on doubles: 0.0 and -0.0 count as
    // different, while two NaNs with the same bits count as equal.
    auto put = [&out](double v) {
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      out.push_back(b);
    };
    for (std::int32_t i = 0; i < Count(); ++i) {
      const TolumParticle* p = At(i);
      for (int a = 0; a < 3; ++a) put(p->position[a]), put(p->velocity[a]);
      // The property id goes in beside the value, so a property that is missing or extra also
      // changes the result.
      for (const auto& [id, e] : p->GetScalars()) out.push_back(std::uint64_t(id)), put(e.value);
      for (const auto& [id, e] : p->GetVectors()) {
        out.push_back(std::uint64_t(id));
        for (int a = 0; a < 3; ++a) put(e.value[a]);
      }
    }
    return out;
  }

  grid_ops::OpScene s;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
  bool built = false;
};

// Phase 3 reuses this property, so after a full Substep it holds the vorticity and no longer the
// position correction. The zero vector is passed as the fallback.
V Correction(const TolumParticle* p) {
  V out;
  p->GetVector(out, V(), PBF::kCorrection);
  return out;
}

TEST(PositionBasedFluids, EntryFlagsChooseTheParticleType) {
  const struct {
    LONG flags, type;  // -1: left out
  } cases[] = {{2, 2}, {3, 2}, {6, 2}, {7, 2}, {1, 0}, {5, 0}, {4, 1}, {8, 3}, {0, -1}, {-1, -1}};
  // Each row goes through a real group list, so the test covers the link step as well as the
  // mapping. The 8 tries a value past the named ones, and 0 is left out just like -1.
  for (const auto& c : cases) {
    Fixture f(1.0, c.flags);
    f.Build();
    const auto& ports = f.Solver().GetPorts();
    if (c.type < 0) {
      EXPECT_TRUE(ports.groups.empty()) << c.flags;
      continue;
    }
    ASSERT_EQ(ports.types.size(), 1u) << c.flags;
    EXPECT_EQ(ports.types[0], c.type) << c.flags;
    EXPECT_EQ(ports.groups[0], &f.Group()) << c.flags;
  }
}

TEST(PositionBasedFluids, NoGroupListResolvesNothing) {
  Fixture f;
  f.Build();
  PBF& pbf = f.Solver();
  // Build has already linked the group, so the links are dropped before the two failing cases:
  // first a list that is there but empty, then no list at all.
  pbf.ReleaseLinks();
  hostkit::SetParam(f.node, PBF::kParamGroups, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  EXPECT_FALSE(pbf.ResolveLinks(0));
  f.node->GetDataInstance()->RemoveData(PBF::kParamGroups);
  EXPECT_FALSE(pbf.ResolveLinks(0));
}

// Container values are what a user sees; the fallbacks only apply to a container without them.
TEST(PositionBasedFluids, FallbacksApplyOnlyWithoutTheParameter) {
  Fixture bare(1.0, 2, false);
  bare.Build();
  EXPECT_EQ(bare.Solver().GetKernelRadiusCells(), 1.5);
  EXPECT_EQ(bare.Solver().GetDensityPassCount(), 6);
  EXPECT_EQ(bare.Solver().GetRestDensity(), 100000.0);
  EXPECT_EQ(bare.Solver().GetRelaxation(), 0.01);
  Fixture set;
  set.Build();
  EXPECT_EQ(set.Solver().GetKernelRadiusCells(), 0.5);
  EXPECT_EQ(set.Solver().GetDensityPassCount(), 3);
  EXPECT_EQ(set.Solver().GetRelaxation(), 0.05);
}

TEST(PositionBasedFluids, DensityPassesRepeatThePhasesBeforeVorticityAndVelocity) {
  const struct {
    LONG passes;
    std::vector<LONG> phases;
  } cases[] = {
      {-2, {0, 1, 2, 3, 4, 5}},
      {0, {0, 1, 2, 3, 4, 5}},
      {1, {0, 1, 2, 3, 4, 5}},
      {3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5}},
  };
  // Counts below 1 still give one density pass. With n passes the run has 3n + 3 phases: 6 for one
  // pass, 12 for three.
  for (const auto& c : cases) {
    Fixture f;
    f.Set(PBF::kParamIterations, GeData(c.passes));
    f.Build();
    f.Put(V(1, 1, 1));
    EXPECT_EQ(f.Substep(), c.phases) << c.passes;
    // The next substep starts over.
    EXPECT_EQ(f.Substep(), c.phases) << c.passes;
  }
}

TEST(PositionBasedFluids, NothingToDoWithoutParticlesOrTime) {
  Fixture f;
  f.Build();
  EXPECT_TRUE(f.Substep().empty());  // no particle
  f.Put(V(1, 1, 1));
  // A particle is there now, so only the zero simulated time can keep the solver from becoming
  // dirty.
  f.s.scene->GetFrameTime().simulatedTime = 0.0;
  PBF& pbf = f.Solver();
  pbf.SyncDirtyState();
  EXPECT_FALSE(pbf.IsDirty());
}

// A lone particle, and pairs at h or more apart although the search (1.1 h) lists them.
TEST(PositionBasedFluids, ParticlesWithoutNeighboursInReachAreLone) {
  const double h = 0.5;  // cells, at cell size 1
  // -1 means no second particle. With h = 0.5 the search reaches 0.55, so a neighbour at 1.05 h =
  // 0.525 is listed but adds neither density nor gradient.
  for (const double apart : {-1.0, h, 1.05 * h}) {
    Fixture f;
    f.Set(PBF::kParamIterations, GeData(LONG(1)));
    f.Build();
    const V start(2, 2, 2), moved(2.03, 2.01, 2);
    TolumParticle* p = f.Put(start);
    p->position = moved;
    TolumParticle* q = apart > 0 ? f.Put(moved + V(apart, 0, 0)) : nullptr;
    f.Substep();
    // A particle's own weight is not counted, so the density is 0 and the constraint 0 - 1 = -1.
    // With no gradients the denominator is the relaxation alone, and lambda is 1 / 0.05 = 20. The
    // fallback -7 would reveal a lambda that was never stored.
    EXPECT_DOUBLE_EQ(p->GetScalar(-7.0, PBF::kLambda), 1.0 / 0.05) << apart;
    EXPECT_EQ(Correction(p), V()) << apart;
    EXPECT_EQ(p->position, moved) << apart;
    const V v = (moved - start) / kStep;
    EXPECT_EQ(p->velocity, v) << apart;
    if (q) {
      EXPECT_DOUBLE_EQ(q->GetScalar(-7.0, PBF::kLambda), 20.0);
      EXPECT_EQ(q->velocity, V());
    }
  }
}

TEST(PositionBasedFluids, NoRelaxationAndNoGradientGiveNoLambda) {
  Fixture f;
  f.Set(PBF::kParamRelaxation, GeData(0.0));
  f.Build();
  TolumParticle* p = f.Put(V(2, 2, 2));
  f.Substep();
  // Relaxation and gradient sum are both 0, so the lambda formula would divide by zero; the solver
  // has to store 0 instead. The fallback of -7 shows that the value really was written.
  EXPECT_EQ(p->GetScalar(-7.0, PBF::kLambda), 0.0);
  EXPECT_EQ(p->position, V(2, 2, 2));
}

TEST(PositionBasedFluids, StartPositionFallsBackToTheOldPositionThenToNothing) {
  Fixture f;
  f.Build();
  TolumParticle* withOld = f.Put(V(1, 1, 1), V(5, 5, 5), false);
  withOld->SetVector(V(1, 0.9, 1), Id::OldPosition);
  TolumParticle* without = f.Put(V(4, 4, 4), V(5, 5, 5), false);
  f.Substep();
  // The old position lies 0.1 below the current one, giving 0.1 / 0.01 = 10. The particle with
  // neither property gets zero velocity, so the 5s it was given must not survive.
  EXPECT_NEAR(withOld->velocity.y, 0.1 / kStep, 1e-9);
  EXPECT_EQ(without->velocity, V());
}

TEST(PositionBasedFluids, OverDensePairMovesApartInOnePass) {
  Fixture f;
  f.Set(PBF::kParamIterations, GeData(LONG(1)));
  f.Set(PBF::kParamCorrectionStrength, GeData(0.0));
  // Rest density well below what the pair makes.
  f.Set(PBF::kParamRestDensity, GeData(0.001));
  // Nearly no relaxation, so the correction is not damped, and with the correction strength at 0
  // the movement comes from the density constraint alone.
  f.Set(PBF::kParamRelaxation, GeData(1e-9));
  f.Build();
  TolumParticle* a = f.Put(V(2, 2, 2));
  TolumParticle* b = f.Put(V(2.2, 2, 2));
  f.Substep();
  EXPECT_LT(a->position.x, 2.0);
  EXPECT_GT(b->position.x, 2.2);
  // Both particles see the same density and opposite gradients, so their shifts must cancel.
  EXPECT_NEAR(a->position.x - 2.0, 2.2 - b->position.x, 1e-12);
  EXPECT_LT(a->velocity.x, 0.0);
  EXPECT_GT(b->velocity.x, 0.0);
}

// A swirl of particles: confinement goes only to those that carry a ballistic force.
TEST(PositionBasedFluids, ConfinementOnlyWhereTheBallisticForceIs) {
  Fixture f;
  f.Set(PBF::kParamKernelRadius, GeData(1.5));
  f.Set(PBF::kParamIterations, GeData(LONG(1)));
  f.Build();
  std::vector<TolumParticle*> all;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const V p(2 + 0.5 * i, 2 + 0.5 * j, 2);
      const V c(2.75, 2.75, 2);
      // A swirl about the centre of the 4 by 4 patch, faster with each column so that the
      // vorticity varies across it. It has to be in the velocity itself: phase 3 works from it
      // before phase 4 replaces it with the displacement over the step.
      TolumParticle* q = f.Put(p, V(-(p.y - c.y), p.x - c.x, 0) * (1.0 + 0.3 * i));
      if ((i + j) % 2 == 0) q->SetVector(V(), Id::BallisticForce);
      all.push_back(q);
    }
  f.Substep();
  int pushed = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    V force(-1, -1, -1);
    const bool has = all[k]->GetVectorIfPresent(Id::BallisticForce, force);
    // j was the inner loop when the particles were added, so k / 4 gives back i and k % 4 gives j.
    const int i = int(k) / 4, j = int(k) % 4;
    EXPECT_EQ(has, (i + j) % 2 == 0) << k;
    if (has) pushed += SquaredLength(force) > 0.0;
    EXPECT_NE(Correction(all[k]), V()) << "the vorticity of " << k;
  }
  // Only some pushes are required, because the force may vanish where the vorticity length has no
  // gradient.
  EXPECT_GT(pushed, 0);
}

TEST(PositionBasedFluids, CorrectionDistanceAtOrPastItsLimitTurnsTheTermOffOnce) {
  auto run = [](double fraction, double strength, int& lines) {
    Fixture f;
    f.Set(PBF::kParamKernelRadius, GeData(1.0));
    f.Set(PBF::kParamCorrectionDistance, GeData(fraction));
    f.Set(PBF::kParamCorrectionStrength, GeData(strength));
    f.Build();
    for (int i = 0; i < 3; ++i) f.Put(V(2 + 0.4 * i, 2, 2));
    // Cleared after Build so that only messages from the two substeps are counted; two of them are
    // run to show that the message does not repeat.
    hostimpl::ClearLogs();
    f.Substep();
    f.Substep();
    lines = 0;
    for (const std::string& l : hostimpl::ConsoleLines()) lines += l.find("correction term off") != std::string::npos;
    return f.State();
  };
  int lines = 0;
  const auto off = run(0.6, 0.0, lines);
  EXPECT_EQ(lines, 0);
  // With the distance too large, a strength of 0.1 must give the same bits as a strength of 0. The
  // last case, at 0.5, is still under the limit and must differ, which proves that the term
  // matters for these three particles.
  EXPECT_EQ(run(0.6, 0.1, lines), off);
  EXPECT_EQ(lines, 1);
  EXPECT_NE(run(0.5, 0.1, lines), off);
  EXPECT_EQ(lines, 0);
}

TEST(PositionBasedFluids, CollisionsPushOutAndShowInstantOperatorsBothPositions) {
  Fixture f;
  BaseObject* volume = f.s.Add(kVolumeNode, "box");
  BaseObject* instant = f.s.Add(kInstantNode, "instant");
  f.Build();
  f.s.As<InvertedBox>(volume)->Fill(V(4, 4, 4));
  f.Solver().ReleaseLinks();
  ASSERT_TRUE(f.Solver().ResolveLinks(0));
  // Resolving twice in a row must not list the volume or the operator a second time, hence the
  // counts of 1 below.
  ASSERT_TRUE(f.Solver().ResolveLinks(0));  // again, without a release
  ASSERT_EQ(f.Solver().GetPorts().volumes.size(), 1u);
  auto* op = f.s.As<RecordingInstantOperator>(instant);
  ASSERT_EQ(f.Solver().GetPorts().instantOperators.size(), 1u);
  TolumParticle* p = f.Put(V(2, 0.3, 2));
  p->position = V(2, -0.2, 2);
  p->SetVector(V(2, 0.3, 2), Id::OldPosition);
  TolumParticle* inside = f.Put(V(1, 2, 2));
  f.Substep();
  // The substep has three density passes, each with a collision phase, yet one contact is
  // expected, since the first push already puts the particle back inside.
  ASSERT_EQ(op->contacts_.size(), 1u);
  EXPECT_EQ(op->contacts_[0].before, V(2, 0.3, 2));
  // The position as it was before the push, not the corrected one.
  EXPECT_EQ(op->contacts_[0].after, V(2, -0.2, 2));
  EXPECT_EQ(op->contacts_[0].dt, kStep);  // spawn and repulsion divide by it
  EXPECT_EQ(op->caller_, &f.Solver());
  EXPECT_EQ(op->owner_, &f.Solver());
  EXPECT_EQ(op->notified_, 1);
  // Onto the surface one collision offset (0.1 cells) inside the box.
  EXPECT_NEAR(p->position.y, 0.1, 0.02);
  EXPECT_EQ(inside->position, V(1, 2, 2));

  f.Set(PBF::kParamCollide, GeData(FALSE));
  f.Build();
  p->position = V(2, -0.2, 2);
  f.Substep();
  EXPECT_EQ(p->position, V(2, -0.2, 2));
}

// A block of liquid with a random swirl: the same bits for any worker count.
TEST(PositionBasedFluids, SameBitsForAnyWorkerCount) {
  std::vector<std::uint64_t> first;
  for (LONG workers : {1, 2, 3, 8}) {
    Fixture f;
    f.Set(PBF::kParamKernelRadius, GeData(1.0));
    f.Build();
    // The seed restarts for each worker count, so every fixture gets the same particles and the
    // states can be compared bit by bit.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits divided by 2^24, less a half, give values from -0.5 up to but not
      // including 0.5. The position jitter below is a tenth of that, at most 0.05 per axis against
      // a spacing of 0.45, so no two particles coincide.
      return double(seed >> 8) / double(1u << 24) - 0.5;
    };
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i) {
          const V start(1 + 0.45 * i, 1 + 0.45 * j, 1 + 0.45 * k);
          TolumParticle* q = f.Put(start, V(next(), next(), next()));
          q->position += V(next(), next(), next()) * 0.1;
          if ((i + j + k) % 3 == 0) q->SetVector(V(), Id::BallisticForce);
        }
    f.Substep(workers);
    // The second substep starts from the first one's results, so a difference in any stored
    // property has a chance to spread.
    f.Substep(workers);
    if (first.empty())
      first = f.State();
    else
      EXPECT_EQ(f.State(), first) << workers << " workers";
  }
}

// ---- the dam break

// A column of liquid in the low corner of a closed box, advected ballistically under gravity in
// between the solver's substeps.
struct DamBreak {
  static constexpr double kSpacing = 0.5;
  static inline const V kBox{6, 5, 2};
  static inline const V kColumn{2, 3, 2};

  // Only the values named here; the rest are the solver's fallbacks (no correction term, no
  // viscosity, no confinement).
  explicit DamBreak(LONG passes) : f(1.0, 2, false) {
    volume = f.s.Add(kVolumeNode, "box");
    f.Set(PBF::kParamKernelRadius, GeData(1.0));
    f.Set(PBF::kParamIterations, GeData(passes));
    f.Build();
    f.s.As<InvertedBox>(volume)->Fill(kBox);
    // 4 by 6 by 4 particles, 96 in all, each half a spacing away from the walls it is next to.
    for (double z = 0.25; z < kColumn.z; z += kSpacing)
      for (double y = 0.25; y < kColumn.y; y += kSpacing)
        for (double x = 0.25; x < kColumn.x; x += kSpacing) f.Put(V(x, y, z));
    // The rest density is an inner particle's start density, the relaxation twice its gradient sum.
    const V inner(0.75, 0.75, 0.75);
    double rho = 0.0;
    V own;
    double s = 0.0;
    for (std::int32_t i = 0; i < f.Count(); ++i) {
      const V d = inner - f.At(i)->position;
      const double r = Length(d);
      // Leaves out the particle itself and everything at h = 1 or beyond. What remains are 26
      // neighbours: 6 at 0.5, 12 at about 0.707 and 8 at about 0.866.
      if (r == 0.0 || r >= 1.0) continue;
      // Poly6 with h = 1, where the divisor is 64 pi. The 26 neighbours add up to 1.5667 * (6 *
      // 0.4219 + 12 * 0.125 + 8 * 0.0156), about 6.51.
      rho += 315.0 / 201.06192982974676 * std::pow(1.0 - r * r, 3);
      const V g = d * (45.0 / 3.14159265358979323846 * (1.0 - r) * (1.0 - r) / (r + 0.001));
      // The gradient with respect to the particle itself is the sum over its neighbours. Around
      // this inner particle they lie symmetrically, so it nearly cancels and s makes up the total.
      own += g;
      s += SquaredLength(g);
    }
    rest = rho;
    // The container gets a hundredth of the density while Compression divides by the full value,
    // so the two have to stay in step if the parameter's scale changes.
    f.Set(PBF::kParamRestDensity, GeData(rho / 100.0));
    // The constraint's gradients carry a factor 1 / rho, hence the square. With relaxation at
    // twice the gradient sum, the denominator of an inner particle starts at three times that sum,
    // which cuts its lambda to about a third.
    f.Set(PBF::kParamRelaxation, GeData(2.0 * (s + SquaredLength(own)) / (rho * rho)));
    f.Build();
    f.Solver().ReleaseLinks();
    f.Solver().ResolveLinks(0);
  }
  // Gravity and flight, then the solver.
  void Substep() {
    for (std::int32_t i = 0; i < f.Count(); ++i) {
      TolumParticle* p = f.At(i);
      // Must come before the move: the solver takes the velocity from the whole displacement since
      // this point, flight and correction together.
      p->SetVector(p->position, PBF::kStepStart);
      p->velocity += V(0, -9.81, 0) * kStep;
      p->position += p->velocity * kStep;
    }
    f.Substep(3);
  }
  // Mean of max(0, rho / rho0 - 1) without a particle's own weight.
  double Compression() {
    std::vector<V> at;
    for (std::int32_t i = 0; i < f.Count(); ++i) at.push_back(f.At(i)->position);
    double sum = 0.0;
    for (std::size_t i = 0; i < at.size(); ++i) {
      double rho = 0.0;
      for (std::size_t j = 0; j < at.size(); ++j) {
        const double r2 = SquaredLength(at[i] - at[j]);
        // The particle's own weight is skipped here because rest was summed without it; counting
        // it would show compression at the start. Under-dense particles count as 0 and do not
        // offset dense ones.
        if (j == i || r2 >= 1.0) continue;
        const double q = 1.0 - r2;
        rho += 315.0 / 201.06192982974676 * q * q * q;
      }
      sum += std::max(0.0, rho / rest - 1.0);
    }
    return sum / double(at.size());
  }
  bool AllInside() {
    for (std::int32_t i = 0; i < f.Count(); ++i)
      for (int a = 0; a < 3; ++a) {
        const double x = f.At(i)->position[a];
        // Written as a negated range check so that a NaN coordinate counts as outside.
        if (!(x >= 0.0 && x <= kBox[a])) return false;
      }
    return true;
  }

  Fixture f;
  BaseObject* volume = nullptr;
  double rest = 0.0;
};

// One simulated second at 0.01 s substeps with three density passes: the column collapses and
// stays within a few percent of its rest density and inside its box. Its start is not at rest:
// the particles at its surface and walls are under-dense, their lambda pulls them in, and the
// first substeps carry that in.
TEST(PositionBasedFluids, DamBreakKeepsItsDensityAndItsBox) {
  DamBreak d(3);
  double worst = 0.0, settled = 0.0, total = 0.0, right = 0.0;
  bool inside = true;
  constexpr int kSubsteps = 100, kStart = 4;
  for (int s = 0; s < kSubsteps; ++s) {
    d.Substep();
    const double c = d.Compression();
    worst = std::max(worst, c);
    // The first four substeps are kept out of this figure but still count towards worst and the
    // mean.
    if (s >= kStart) settled = std::max(settled, c);
    total += c;
    inside = inside && d.AllInside();
  }
  for (std::int32_t i = 0; i < d.f.Count(); ++i) right = std::max(right, d.f.At(i)->position.x);
  std::printf("[ figures  ] worst substep %.4f, worst after the first %d %.4f, mean %.4f, front at x %.2f\n", worst,
              kStart, settled, total / kSubsteps, right);
  EXPECT_TRUE(inside);
  // The column starts 2 units wide, so some particle has to get past x = 3 within the simulated
  // second; a column that merely stood still would pass the density limits.
  EXPECT_GT(right, DamBreak::kColumn.x + 1.0) << "the column collapses";
  EXPECT_LE(worst, 0.04);
  EXPECT_LE(settled, 0.03);
  EXPECT_LE(total / kSubsteps, 0.015);
}

}  // namespace
