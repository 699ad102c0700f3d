// The volume properties operator on a group of a scene built from host nodes under the real
// plug-in ids, run as the scene's iterative pool runs it.
#include "operators/particle_volume_properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "host/console.h"
#include "particles/particle_group.h"
#include "particles/particle_iso_density.h"
#include "particles/tolum_particle.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using Id = ParticlePropertyId;
using Op = ParticleVolumeProperties;

constexpr LONG kNode = 1300065;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kLiquid = 2;

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kNode, MakeEngineObject<ParticleVolumeProperties>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

// Radius 4 half voxels (h = 0.2), kernel 1 - d^2 / h^2, every property kept.
struct VolumeScene {
  VolumeScene() : rows(Rows()), s(rows) {
    node = s.Add(kNode, "volume properties");
    groupNode = s.Add(kGroupNode, "group");
    hostkit::SetLinkParam(node, Op::kParamGroup, groupNode);
    Set(Op::kParamRadius, GeData(4.0));
    Set(Op::kParamKernelType, GeData(LONG(6)));
    for (LONG id : {Op::kParamKeepPosition, Op::kParamKeepRelativeDensity, Op::kParamKeepDensity}) Set(id, GeData(TRUE));
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  void Build() {
    s.Build();
    op = s.As<Op>(node);
    group = s.As<ParticleGroup>(groupNode);
    ASSERT_NE(op, nullptr);
    ASSERT_NE(group, nullptr);
  }
  // New settings as the next frame reads them.
  void Reread() {
    op->ReleaseLinks();
    op->ReadParameters(0);
    op->ResolveLinks(0);
  }
  TolumParticle* Add(const V& p, double mass = -1.0) {
    TolumParticle* q = group->NewParticle(kLiquid);
    q->position = p;
    if (mass >= 0.0) q->SetScalar(mass, Id::Mass);
    return q;
  }
  // A 3 x 3 x 3 block at `spacing` around `centre`; the centre particle is the 14th.
  TolumParticle* Block(const V& centre, double spacing, double mass = -1.0) {
    TolumParticle* middle = nullptr;
    for (int k = -1; k <= 1; ++k)
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          TolumParticle* p = Add(centre + V(i, j, k) * spacing, mass);
          if (i == 0 && j == 0 && k == 0) middle = p;
        }
    return middle;
  }
  // Prepare and PrepareExecute; whether the passes will run.
  bool Start(LONG workers) {
    s.scene->SetThreads(workers);
    op->SetState(kStateDirty, true);
    op->Prepare(0);
    op->PrepareExecute(0);
    return op->HasState(kStateDataReady);
  }
  bool Pass(LONG workers) {
    if (!op->NextIteration()) return false;
    RunPoolPass(*op, workers);
    return true;
  }
  // One substep as the scene's iterative pool runs it; the number of passes.
  int Run(LONG workers = 1) {
    int passes = 0;
    if (Start(workers))
      while (Pass(workers)) ++passes;
    op->Finish();
    return passes;
  }
  double Reference() const { return s.scene->GetIsoDensity()->GetReferenceDensity(); }

  std::vector<EngineClassRow> rows;
  OpScene s;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  Op* op = nullptr;
  ParticleGroup* group = nullptr;
};

V Vector29(const TolumParticle* p) {
  V v;
  p->GetVectorInto(v, V(-1, -1, -1), Op::kSmoothedPosition);
  return v;
}

TEST(ParticleVolumeProperties, IdentityAndSettings) {
  VolumeScene f;
  f.Build();
  Op& op = *f.op;
  EXPECT_EQ(op.GetTypeId(), 105);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  ULONG mask = 0;
  op.GetDataFlags(mask);
  EXPECT_EQ(mask, 0x80u);
  EXPECT_TRUE(op.IsIterative());
  EXPECT_TRUE(op.RunsOnCachedFrame());
  EXPECT_FALSE(op.IsSerial());
  EXPECT_FALSE(op.PrepareEachIteration());
  EXPECT_FALSE(op.ResetOnChange());
  EXPECT_EQ(op.GetIterationCount(), 2);
  EXPECT_EQ(op.GetPriority(), 1);
  EXPECT_TRUE(op.RunsInStage(kStageOperators));
  EXPECT_NEAR(op.GetRadius(), 0.2, 1e-7);  // 4 x half of the single-precision voxel
  EXPECT_EQ(op.GetBuiltInKernel().type, 6);
  EXPECT_EQ(op.GetParticleType(), 2);
  EXPECT_EQ(op.GetReferenceDensity(), f.Reference());
  EXPECT_EQ(op.GetGroup(), f.group);

  // Fallbacks without the settings: radius 4 half voxels, kernel 0, type 2.
  Op bare(nullptr, nullptr);
  EXPECT_EQ(bare.GetRadius(), 2.0);
  EXPECT_FALSE(bare.ReadParameters(0));
  EXPECT_FALSE(bare.ResolveLinks(0));

  // The group is required.
  hostkit::SetLinkParam(f.node, Op::kParamGroup, nullptr);
  f.op->ReleaseLinks();
  EXPECT_FALSE(f.op->ResolveLinks(0));
}

TEST(ParticleVolumeProperties, ResetSettingsGivesANewNodesSettings) {
  VolumeScene f;
  f.Set(Op::kParamParticleType, GeData(LONG(1)));
  f.Build();
  Op& op = *f.op;
  ASSERT_TRUE(op.KeepsPosition() && op.KeepsDensity() && op.KeepsRelativeDensity());
  ASSERT_EQ(op.GetParticleType(), 1);
  op.ResetSettings();
  EXPECT_EQ(op.GetParticleType(), 2);
  EXPECT_EQ(op.GetRadius(), 2.0);
  EXPECT_EQ(op.GetBuiltInKernel().type, KernelBase<double>().type);
  EXPECT_FALSE(op.KeepsPosition());
  EXPECT_FALSE(op.KeepsDensity());
  EXPECT_FALSE(op.KeepsRelativeDensity());
}

// Placement: a quarter turn about z (x to y), so its inverse turns (0, 1, 0) back to (1, 0, 0).
TEST(ParticleVolumeProperties, PositionVerletStep) {
  const Matrix quarter(Vector(5, 5, 5), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  const struct {
    bool withOld;
    float s, d;
    V want, wantOld;
  } cases[] = {
      // o = (1, 0, 0) from vector 36: p + (1 - d)(p - o) + s (1, 0, 0)
      {true, 0.5f, 0.0f, V{2, 0, 0} + V{1, 0, 0} + V{0.5, 0, 0}, V{2, 0, 0}},
      {true, 0.0f, 1.0f, V{2, 0, 0}, V{2, 0, 0}},
      {true, 2.0f, 0.5f, V{2, 0, 0} + V{0.5, 0, 0} + V{2, 0, 0}, V{2, 0, 0}},
      // Without vector 36 the particle is its own old position: only the turned vector moves it.
      {false, 0.5f, 0.0f, V{2.5, 0, 0}, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.withOld << " " << c.s << " " << c.d);
    TolumParticle p(V{2, 0, 0});
    if (c.withOld) p.SetVector(V{1, 0, 0}, 36);
    PlacedParticle record{&p, quarter, V{0, 1, 0}};
    PositionVerletStep(record, c.s, c.d);
    EXPECT_NEAR(record.stored.x, 1.0, 1e-12);
    EXPECT_NEAR(record.stored.y, 0.0, 1e-12);
    EXPECT_NEAR(p.position.x, c.want.x, 1e-12);
    EXPECT_NEAR(p.position.y, c.want.y, 1e-12);
    V old;
    EXPECT_EQ(p.GetVectorIfPresent(36, old), c.withOld);
    if (c.withOld) {
      EXPECT_EQ(old, c.wantOld);
    }
  }
}

TEST(ParticleVolumeProperties, KnownDensitiesAndTheSmoothedPosition) {
  VolumeScene f;
  f.Build();
  const double rhoRef = f.Reference();
  ASSERT_GE(rhoRef, 1.0);
  // A pair 0.1 apart: each weighs itself 1 and the other 1 - 0.01 / 0.04 = 0.75; mass 2 on the
  // second doubles its share. Smoothed: 0.8 x + 0.2 S / rho.
  TolumParticle* a = f.Add(V(0.3, 0.3, 0.3));
  TolumParticle* b = f.Add(V(0.4, 0.3, 0.3), 2.0);
  // A block at a quarter of the radius with mass 4 is denser than the reference: exactly 1.0 and
  // rho_ref; its centre's weighted mean is itself, far from the origin, so its smoothed position
  // stays put.
  TolumParticle* centre = f.Block(V(0.7, 0.7, 0.7), 0.05, 4.0);
  EXPECT_EQ(f.Run(), 2);

  const double h2 = f.op->GetRadius() * f.op->GetRadius();
  const double w = 1.0 - 0.01 / h2;
  const double rhoA = 1.0 + 2.0 * w, rhoB = w + 2.0;
  ASSERT_LT(rhoB, rhoRef);
  ASSERT_GT(4.0 * 23.625, rhoRef);
  EXPECT_NEAR(a->GetScalar(-1, Id::Density), rhoA / rhoRef, 1e-9);
  EXPECT_NEAR(a->GetScalar(-1, Op::kClampedDensity), rhoA, 1e-9);
  EXPECT_NEAR(b->GetScalar(-1, Id::Density), rhoB / rhoRef, 1e-9);
  const V smoothA = V(0.3, 0.3, 0.3) * 0.8 + (V(0.3, 0.3, 0.3) + V(0.4, 0.3, 0.3) * (2.0 * w)) * (0.2 / rhoA);
  EXPECT_NEAR(Vector29(a).x, smoothA.x, 1e-9);
  EXPECT_NEAR(Vector29(a).y, 0.3, 1e-12);

  EXPECT_EQ(centre->GetScalar(-1, Id::Density), 1.0);
  EXPECT_EQ(centre->GetScalar(-1, Op::kClampedDensity), rhoRef);
  EXPECT_NEAR(Vector29(centre).x, 0.7, 1e-12);
  EXPECT_NEAR(Vector29(centre).z, 0.7, 1e-12);
}

TEST(ParticleVolumeProperties, SwitchesDecideWhatPassZeroKeeps) {
  struct Case {
    const char* what;
    bool position, relative, density;
  };
  const Case cases[] = {
      {"all on", true, true, true},
      {"only the relative density", false, true, false},
      {"only the clamped density", false, false, true},
      {"all off: 3, 10 and 29 go, nothing is written", false, false, false},
  };
  for (const Case& c : cases) {
    VolumeScene f;
    f.Build();
    TolumParticle* p = f.Add(V(0.5, 0.5, 0.5));
    f.Add(V(0.55, 0.5, 0.5));
    // Left from an earlier run with every switch on.
    p->SetScalar(7.0, Id::Density);
    p->SetScalar(7.0, Op::kClampedDensity);
    p->SetVector(V(7, 7, 7), Op::kSmoothedPosition);
    f.Set(Op::kParamKeepPosition, GeData(c.position));
    f.Set(Op::kParamKeepRelativeDensity, GeData(c.relative));
    f.Set(Op::kParamKeepDensity, GeData(c.density));
    f.Reread();
    EXPECT_EQ(f.Run(), 2);
    EXPECT_EQ(p->HasProperty(Id::Density), c.relative) << c.what;
    EXPECT_EQ(p->HasProperty(Op::kClampedDensity), c.density) << c.what;
    EXPECT_EQ(p->HasProperty(Op::kSmoothedPosition), c.position) << c.what;
    if (c.relative) {
      EXPECT_LT(p->GetScalar(-1, Id::Density), 1.0) << c.what;
    }
    if (c.density) {
      EXPECT_GT(p->GetScalar(-1, Op::kClampedDensity), 1.0) << c.what;
    }
  }
}

TEST(ParticleVolumeProperties, ExcludedAndLonelyParticles) {
  VolumeScene f;
  BaseObject* cut = f.s.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.5));
  hostkit::AddToList(f.node, Op::kParamConstraints, cut);
  f.Build();
  ASSERT_EQ(f.op->GetConstraints().size(), 1u);
  // Left of x = 0.5 the constraint says 0: the newly added values of pass 0 stay (1.0, the
  // position), and so do earlier ones.
  TolumParticle* fresh = f.Add(V(0.3, 0.5, 0.5));
  TolumParticle* old = f.Add(V(0.35, 0.5, 0.5));
  old->SetScalar(0.25, Id::Density);
  old->SetVector(V(1, 2, 3), Op::kSmoothedPosition);
  TolumParticle* lonely = f.Add(V(0.8, 0.5, 0.5));
  f.Add(V(0.85, 0.5, 0.5));

  ASSERT_TRUE(f.Start(3));
  ASSERT_TRUE(f.Pass(3));
  EXPECT_TRUE(fresh->flags & Op::kSkipFlag);
  EXPECT_FALSE(lonely->flags & Op::kSkipFlag);
  // Moved away from where the tree has it: nobody near, not even itself.
  lonely->position = V(5, 5, 5);
  ASSERT_TRUE(f.Pass(3));
  EXPECT_FALSE(f.Pass(3));
  f.op->Finish();

  EXPECT_EQ(fresh->GetScalar(-1, Id::Density), 1.0);
  EXPECT_EQ(fresh->GetScalar(-1, Op::kClampedDensity), 1.0);
  EXPECT_EQ(Vector29(fresh), V(0.3, 0.5, 0.5));
  EXPECT_EQ(old->GetScalar(-1, Id::Density), 0.25);
  EXPECT_EQ(Vector29(old), V(1, 2, 3));
  EXPECT_EQ(lonely->GetScalar(-1, Id::Density), 1e-5);
  EXPECT_EQ(lonely->GetScalar(-1, Op::kClampedDensity), 1e-5);
  EXPECT_EQ(Vector29(lonely), V(5, 5, 5));
}

TEST(ParticleVolumeProperties, RadiusNotAboveZeroSaysSoOnceAndSkips) {
  for (double radius : {0.0, -2.0, double(NAN)}) {
    VolumeScene f;
    f.Set(Op::kParamRadius, GeData(radius));
    f.Build();
    TolumParticle* p = f.Add(V(0.5, 0.5, 0.5));
    hostimpl::ClearLogs();
    EXPECT_EQ(f.Run(3), 0);
    EXPECT_EQ(f.Run(3), 0);
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u) << radius;
    EXPECT_EQ(lines[0], "volume properties: the kernel radius must be above 0; the operator skips the substep");
    EXPECT_FALSE(p->HasProperty(Id::Density));
    EXPECT_EQ(p->position, V(0.5, 0.5, 0.5));
    // Mended, it runs again; broken again, it says so again.
    f.Set(Op::kParamRadius, GeData(4.0));
    f.Reread();
    EXPECT_EQ(f.Run(3), 2);
    EXPECT_TRUE(std::isfinite(p->GetScalar(NAN, Id::Density)));
    f.Set(Op::kParamRadius, GeData(radius));
    f.Reread();
    EXPECT_EQ(f.Run(3), 0);
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 2u);
  }
}

TEST(ParticleVolumeProperties, NothingToMeasure) {
  VolumeScene f;
  f.Build();
  EXPECT_EQ(f.Run(), 0);  // no particle of the type
  f.group->NewParticle(0)->position = V(0.5, 0.5, 0.5);
  EXPECT_EQ(f.Run(), 0);  // one of another type
  f.Set(Op::kParamParticleType, GeData(LONG(9)));
  f.Reread();
  EXPECT_EQ(f.Run(), 0);  // a type that does not exist
}

TEST(ParticleVolumeProperties, SameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    VolumeScene f;
    f.Build();
    for (int i = 0; i < 400; ++i)
      f.Add(V(0.2 + 0.6 * Hash(i, 1, 2), 0.2 + 0.6 * Hash(i, 3, 4), 0.2 + 0.3 * Hash(i, 5, 6)), 0.5 + Hash(i, 7, 8));
    EXPECT_EQ(f.Run(workers), 2);
    std::vector<double> got;
    for (const TolumParticle* p : f.group->GetFactory(kLiquid)->cells[0]) {
      const V s = Vector29(p);
      for (double v : {p->GetScalar(NAN, Id::Density), p->GetScalar(NAN, Op::kClampedDensity), s.x, s.y, s.z}) {
        EXPECT_TRUE(std::isfinite(v));
        got.push_back(v);
      }
    }
    if (first.empty()) first = got;
    ASSERT_EQ(got.size(), first.size());
    EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

}  // namespace
