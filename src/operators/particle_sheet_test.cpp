// The thin-sheet operator over a particle group of a scene at cell size 0.1 (half voxel 0.05:
// frame radius 0.2, gap 0.04, pair radius 0.175, chain radius 0.04 and close distance 0.01 by the
// fallbacks), run as the scene runs an iterative pool node.
#include "operators/particle_sheet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "operators/surface_operator_test_fixture.h"

namespace {

using namespace surface_ops;
using Sheet = ParticleSheet;

// A pair moving apart along x, `gap` apart, starting at `at`.
void PutPair(SurfaceScene& s, const V& at, double gap = 0.12) {
  // Opposite velocities of 1 along x, so the pair separates at relative speed 2 and its mean
  // velocity is zero.
  s.Put(at, V{-1, 0, 0});
  s.Put(at + V{gap, 0, 0}, V{1, 0, 0});
}

// Adds up the stored Mass property, not the link weights behind it, so it shows what the
// operator's mass pass has written back.
double TotalMass(SurfaceScene& s) {
  double m = 0.0;
  for (std::int32_t i = 0; i < s.Count(); ++i) m += s.At(i)->GetScalar(0.0, ParticlePropertyId::Mass);
  return m;
}

// The pool steps one substep runs.
std::vector<LONG> StepsRun(SurfaceScene& s) {
  // Drives the operator by hand in the pool's order: prepare, then NextIteration before each pass.
  // The serial steps 2, 4 and 9 run inside NextIteration, so their indices never reach the
  // returned list.
  Sheet& op = s.Op<Sheet>();
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  op.PrepareExecute(0);
  std::vector<LONG> steps;
  while (op.HasState(kStateDataReady) && op.NextIteration()) {
    steps.push_back(op.GetIterationIndex());
    RunPoolPass(op, 2);
  }
  // Frees candidates still waiting and their tree, which the operator owns until this call.
  op.Finish();
  return steps;
}

TEST(ParticleSheet, IdentityAndFallbacks) {
  SurfaceScene s(kSheetNode);
  s.Build();
  Sheet& op = s.Op<Sheet>();
  EXPECT_EQ(op.GetTypeId(), 103);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.IsIterative());
  EXPECT_FALSE(op.RunsOnCachedFrame());
  EXPECT_EQ(op.GetPriority(), 5);
  EXPECT_EQ(op.GetStageMask(), 1u << kStageOperators);
  // This is the index of the last step, not the number of pool passes, of which there are at most
  // eight.
  EXPECT_EQ(op.GetIterationCount(), 11);
  // The half voxel passes through a float, which shifts it by about 7e-10. Expectations built on a
  // plain 0.05 would miss the few-ulp tolerance of EXPECT_DOUBLE_EQ.
  const double s2 = double(0.05f);
  EXPECT_DOUBLE_EQ(op.GetFrameRadius(), 4.0 * s2);
  EXPECT_DOUBLE_EQ(op.GetGap(), 0.8 * s2);
  EXPECT_DOUBLE_EQ(op.GetPairRadius(), 3.5 * s2);
  EXPECT_DOUBLE_EQ(op.GetChainRadius(), 0.8 * s2);
  EXPECT_DOUBLE_EQ(op.GetCloseDistance(), 0.2 * s2);
  EXPECT_FALSE(op.ComputesFrames());
  EXPECT_TRUE(op.SeparatingOnly());
  // After the iso-density and the volume properties whatever the priorities.
  struct Type105 : iBase {
    // Only the type id is overridden, so the ordering below has to follow from the id.
    int GetTypeId() const override { return 105; }
  } iso;
  EXPECT_FALSE(op.RunsBefore(iso));
  // Kept for last, because clearing the link leaves the operator without the group it works on.
  s.Set(Sheet::kParamGroup, GeData(static_cast<BaseList2D*>(nullptr)));
  EXPECT_FALSE(s.Reread());
}

TEST(ParticleSheet, ACommitTakesAThirdOfBothParentsAndKeepsTheMass) {
  SurfaceScene s(kSheetNode);
  PutPair(s, V{0.5, 0.5, 0.5});
  s.Build();
  // With a candidate waiting, the full sequence runs, including the candidate steps 3 and 5.
  EXPECT_EQ(StepsRun(s), (std::vector<LONG>{0, 1, 3, 5, 7, 8, 10, 11}));
  // Each partner proposes the same midpoint, so two candidates lie on one spot; the spacing rule
  // lets only one of them through.
  ASSERT_EQ(s.Count(), 3);
  const TolumParticle* made = s.At(2);
  EXPECT_EQ(made->flags & (ParticleFlag::Alive | ParticleFlag::Split), ParticleFlag::Alive | ParticleFlag::Split);
  EXPECT_NEAR(made->position.x, 0.56, 1e-12);
  EXPECT_EQ(made->velocity, V{});
  // One link from each parent, each carrying a third of that parent's mass of 1: the parents keep
  // 2/3 each and the new particle gets 1/3 + 1/3.
  ASSERT_EQ(made->links.size(), 2u);
  const double parent = s.At(0)->GetScalar(0.0, ParticlePropertyId::Mass);
  EXPECT_NEAR(parent, 2.0 / 3.0, 1e-7);
  EXPECT_EQ(s.At(1)->GetScalar(0.0, ParticlePropertyId::Mass), parent);
  EXPECT_NEAR(made->GetScalar(0.0, ParticlePropertyId::Mass), 2.0 / 3.0, 1e-7);
  // Compared exactly, unlike the single thirds above: what the parents give up must equal what the
  // new particle gains, without rounding loss.
  EXPECT_EQ(TotalMass(s), 2.0);
  // The density it was born with, and no scratch left.
  EXPECT_EQ(made->GetScalar(0.0, ParticlePropertyId::Density), 1.0);
  for (std::int32_t i = 0; i < 3; ++i) EXPECT_FALSE(s.At(i)->HasProperty(Sheet::kBirthDensity));
  // The ids stay unique.
  EXPECT_NE(made->id, s.At(0)->id);
  EXPECT_NE(made->id, s.At(1)->id);
}

TEST(ParticleSheet, NothingQualifiesSkipsTheCandidateStepsButNotTheMass) {
  SurfaceScene s(kSheetNode);
  PutPair(s, V{0.5, 0.5, 0.5});
  s.Build();
  // Not flat: no sheet particle. The second carries a mass its links do not back.
  for (std::int32_t i = 0; i < 2; ++i) s.At(i)->SetScalar(1.0, ParticlePropertyId::Anisotropy);
  s.At(1)->SetScalar(3.0, ParticlePropertyId::Mass);
  s.At(1)->links.push_back(ParticleLink{0.5f, 1, s.At(1)});
  // An empty gather jumps from step 1 straight to 7. The later steps still have to run, since
  // masses and clean-up do not depend on new particles.
  EXPECT_EQ(StepsRun(s), (std::vector<LONG>{0, 1, 7, 8, 10, 11}));
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s.At(0)->GetScalar(0.0, ParticlePropertyId::Mass), 1.0);
  // The mass is rebuilt from the links: the single weight of 0.5 replaces the stored 3.0.
  EXPECT_EQ(s.At(1)->GetScalar(0.0, ParticlePropertyId::Mass), 0.5);
}

TEST(ParticleSheet, ProposalRules) {
  struct Case {
    const char* what;
    double gap;       // between the pair
    double speed;     // apart (> 0) or together (< 0)
    bool separating;  // parameter 1013
    double density;   // < 0: none (1.0 by step 0)
    bool filled;
  };
  // With the fallbacks, a distance of 0.12 lies between the gap of 0.04 and the pair radius of
  // 0.175. The later rows break one condition at a time: 0.03 leaves no gap, 0.2 is out of reach,
  // and density 0.1 is under the least density of 0.2.
  const Case cases[] = {
      {"separating pair with a gap", 0.12, 1.0, true, -1.0, true},
      {"approaching pair", 0.12, -1.0, true, -1.0, false},
      {"approaching pair, any pair", 0.12, -1.0, false, -1.0, true},
      {"no gap", 0.03, 1.0, true, -1.0, false},
      {"beyond the pair radius", 0.2, 1.0, true, -1.0, false},
      {"too thin", 0.12, 1.0, true, 0.1, false},
  };
  for (const Case& c : cases) {
    SurfaceScene s(kSheetNode);
    s.Set(Sheet::kParamSeparatingOnly, GeData(c.separating));
    s.Put(V{0.5, 0.5, 0.5}, V{-c.speed, 0, 0});
    s.Put(V{0.5 + c.gap, 0.5, 0.5}, V{c.speed, 0, 0});
    if (c.density >= 0.0)
      for (std::int32_t i = 0; i < 2; ++i) s.At(i)->SetScalar(c.density, ParticlePropertyId::Density);
    s.Build();
    s.Run(1);
    EXPECT_EQ(s.Count(), c.filled ? 3 : 2) << c.what;
  }
}

TEST(ParticleSheet, TheLeastDenseCandidateIsCommittedFirst) {
  SurfaceScene s(kSheetNode);
  // Two pairs side by side propose a crowd of candidates; the lone pair far off two.
  PutPair(s, V{0.3, 0.3, 0.3});
  // The shift of 0.05 keeps the diagonals in reach as well: sqrt(0.12² + 0.05²) = 0.13, below
  // 0.175. They add candidates here and raise the local candidate density.
  PutPair(s, V{0.3, 0.35, 0.3});
  PutPair(s, V{0.7, 0.7, 0.7});
  s.Build();
  s.Run(1);
  ASSERT_GT(s.Count(), 7);
  // New particles are appended after the six originals, so index 6 is the first commit. It must be
  // the lone pair's midpoint, 0.7 + 0.06 = 0.76.
  EXPECT_NEAR(s.At(6)->position.x, 0.76, 1e-12);
  EXPECT_NEAR(s.At(6)->position.y, 0.7, 1e-12);
}

TEST(ParticleSheet, WithFramesOffEveryDenseParticleCounts) {
  // A small 3D block flying apart: not a sheet, but without frames nothing tells.
  auto made = [](bool frames) {
    SurfaceScene s(kSheetNode);
    s.Set(Sheet::kParamComputeFrames, GeData(frames));
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // Velocity is the offset from the block's centre at 0.49, so any two particles move
          // apart and the separation test cannot be what rejects them.
          const V p{0.4 + 0.06 * i, 0.4 + 0.06 * j, 0.4 + 0.06 * k};
          // Density 0.5 is above the least density of 0.2 but below 0.7, beyond which no frame
          // would be computed and the two runs could not be told apart by flatness.
          s.Put(p, p - V{0.49, 0.49, 0.49})->SetScalar(0.5, ParticlePropertyId::Density);
        }
    s.Build();
    s.Run(1);
    return s.Count() - 64;
  };
  EXPECT_GT(made(false), 0);
  EXPECT_EQ(made(true), 0);
}

TEST(ParticleSheet, AFrameWithoutNeighboursAndForTheDense) {
  SurfaceScene s(kSheetNode);
  s.Set(Sheet::kParamComputeFrames, GeData(true));
  TolumParticle* lone = s.Put(V{0.2, 0.2, 0.2});
  // Below the 0.7 limit, so a frame is really computed here; the other particle at 0.9 skips it.
  // Both paths must end in unit scales and anisotropy 1, which counts as not flat.
  lone->SetScalar(0.5, ParticlePropertyId::Density);
  TolumParticle* dense = s.Put(V{0.8, 0.8, 0.8});
  dense->SetScalar(0.9, ParticlePropertyId::Density);
  s.Build();
  s.Run(1);
  V scales;
  lone->GetVector(scales, V{}, Sheet::kScales);
  // Itself is its only neighbour: no spread.
  EXPECT_EQ(scales, (V{1, 1, 1}));
  EXPECT_EQ(lone->GetScalar(0.0, ParticlePropertyId::Anisotropy), 1.0);
  dense->GetVector(scales, V{}, Sheet::kScales);
  EXPECT_EQ(scales, (V{1, 1, 1}));
  EXPECT_EQ(dense->GetScalar(0.0, ParticlePropertyId::Anisotropy), 1.0);
  V first;
  lone->GetVector(first, V{}, Sheet::kFirstSeen);
  EXPECT_EQ(first, (V{0.2, 0.2, 0.2}));
}

TEST(ParticleSheet, OnlyCreatedParticlesAreRemovedAndTheirMassIsLost) {
  SurfaceScene s(kSheetNode);
  for (int i = 0; i < 60; ++i) {
    TolumParticle* p = s.Put(V{0.1 + 0.8 * Hash(i, 1, 2), 0.1 + 0.8 * Hash(i, 3, 4), 0.1 + 0.8 * Hash(i, 5, 6)});
    p->SetScalar(1.0, ParticlePropertyId::Anisotropy);  // dense and not flat
    if (i >= 20) p->flags |= ParticleFlag::Split;
  }
  s.Build();
  // Originals are tracked by id, because deletions can change a particle's index in the group.
  std::set<std::int32_t> originals;
  for (std::int32_t i = 0; i < 20; ++i) originals.insert(s.At(i)->id);
  s.Run(3);
  // No particle is flat, so none is proposed and the drop in count comes from removal alone.
  const std::int32_t removed = 60 - s.Count();
  // Only the 40 flagged particles may go, and the upper bound demands that one substep does not
  // clear them all.
  EXPECT_GT(removed, 5);
  EXPECT_LT(removed, 35);
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < s.Count(); ++i) kept += originals.count(s.At(i)->id) > 0;
  EXPECT_EQ(kept, 20);
  // Every survivor still has mass 1, so a removed particle's mass is not handed to its neighbours.
  EXPECT_EQ(TotalMass(s), double(s.Count()));
}

TEST(ParticleSheet, EachRadiusAtZeroSaysSoAndLeavesTheParticles) {
  struct Case {
    LONG param;
    const char* line;
  };
  const Case cases[] = {
      {Sheet::kParamFrameRadius, "sheet: the frame radius must be above 0"},
      {Sheet::kParamPairRadius, "sheet: the pair search radius must be above 0"},
  };
  for (const Case& c : cases) {
    hostimpl::ClearLogs();
    SurfaceScene s(kSheetNode, "sheet");
    s.Set(c.param, GeData(0.0));
    PutPair(s, V{0.5, 0.5, 0.5});
    s.Build();
    const std::vector<std::uint64_t> before = s.State();
    s.Run(2);
    // The second run checks that the message is given once and not again each time.
    s.Run(2);
    EXPECT_EQ(LinesWith(c.line), 1) << c.line;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << c.line;
    EXPECT_EQ(s.State(), before) << c.line;
  }
}

TEST(ParticleSheet, SameBitsForAnyWorkerCount) {
  std::vector<std::uint64_t> first;
  std::int32_t count = 0;
  for (LONG workers : {1, 2, 3, 8}) {
    SurfaceScene s(kSheetNode);
    s.Set(Sheet::kParamComputeFrames, GeData(true));
    // A jittered sheet in z = 0.5 spreading in its plane.
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) {
        const V p{0.2 + 0.07 * i + 0.01 * Hash(i, j, 1), 0.2 + 0.07 * j + 0.01 * Hash(i, j, 2), 0.5};
        s.Put(p, (p - V{0.48, 0.48, 0.5}) * 2.0)->SetScalar(0.5, ParticlePropertyId::Density);
      }
    s.Build();
    for (int step = 0; step < 3; ++step) {
      s.Run(workers);
      for (std::int32_t i = 0; i < s.Count(); ++i) s.At(i)->position += s.At(i)->velocity * 0.01;
      // The positions were changed directly, so the neighbour tree still describes the old ones
      // and must be rebuilt before the next substep.
      s.Group().MarkNeighbourTreeDirty(kLiquid);
    }
    // The single-worker run is the reference that the other worker counts must match bit for bit.
    if (workers == 1) {
      first = s.State();
      count = s.Count();
      continue;
    }
    EXPECT_EQ(s.State(), first) << workers << " workers";
  }
  // Growth beyond the 9 × 9 starting particles proves that commits took place; otherwise equal
  // states could come from an idle operator.
  EXPECT_GT(count, 81);
}

}  // namespace
