#include "particles/particle_iso_density.h"

#include <gtest/gtest.h>

#include "core/kernel_object.h"
#include "core/scene_test_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using scene_fixture::SceneFixture;

constexpr double kCell = 0.1;

// Reads, links and fills the sample block as the scene's domain update does, stopping before the
// density pass so the block can be counted.
std::int32_t PrepareSamples(ParticleIsoDensity& iso) {
  iso.ResolveLinks(0);
  iso.Prepare(0);
  const ParticleGroup* g = iso.GetSampleGroup();
  return g ? g->GetFactoryConst(iso.GetParticleType())->GetLiveCount(0) : -1;
}

void RunRest(ParticleIsoDensity& iso) {
  EvaluationThreadData none;
  iso.Execute(none);
  iso.Finish();
  iso.ReleaseLinks();
}

TEST(ParticleIsoDensity, BlockSizeRadiusAndReferenceDensityFromTheRoot) {
  // Radius 4 half voxels = 2 voxels, kernel 1 - d^2 / h^2. One particle per voxel: an inner one
  // sees 1 + 6 x 3/4 + 12 x 1/2 + 8 x 1/4 = 13.5. Eight per voxel (spacing h / 4): the 72 nearest
  // are the shells |o|^2 = 0, 1, 2, 3, 4, 5 and 15 of the 24 at 6, summing 864 / 16 = 54.
  struct Case {
    const char* what;
    GeData count;  // 1401; nothing when empty
    GeData radius;  // 1402
    std::int32_t particles;
    double radiusInCells, reference;
  };
  const Case cases[] = {
      {"root without the settings: fallbacks n = 0, radius 4", GeData(), GeData(), 1000, 2.0, 13.5},
      {"the root's initial values: switch true is n = 1", GeData(TRUE), GeData(4.0), 8000, 2.0, 54.0},
      {"a radius of one half voxel finds only the particle itself: 1.0", GeData(LONG(0)), GeData(1.0), 1000, 0.5, 1.0},
      {"radius 0: nobody near, the reference stays 1.0", GeData(LONG(0)), GeData(0.0), 1000, 0.0, 1.0},
      {"negative radius: the same", GeData(LONG(0)), GeData(-3.0), 1000, -1.5, 1.0},
      {"negative n counts as 0", GeData(LONG(-4)), GeData(4.0), 1000, 2.0, 13.5},
  };
  for (const Case& c : cases) {
    SceneFixture f;
    if (c.count.GetType() != DA_NIL) hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, c.count);
    if (c.radius.GetType() != DA_NIL) hostkit::SetParam(f.root, ParticleIsoDensity::kParamRadius, c.radius);
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    ParticleIsoDensity* iso = f.scene->GetIsoDensity();
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->GetTypeId(), 105);
    EXPECT_EQ(iso->GetCategory(), 4);
    EXPECT_EQ(iso->GetBuiltInKernel().type, 6);
    EXPECT_NEAR(iso->GetRadius(), c.radiusInCells * kCell, 1e-8) << c.what;
    EXPECT_NEAR(iso->GetReferenceDensity(), c.reference, 1e-9) << c.what;
    EXPECT_EQ(iso->GetSampleGroup(), nullptr);  // only from Prepare to Finish
    EXPECT_FALSE(iso->HasState(kStateDataReady));

    EXPECT_EQ(PrepareSamples(*iso), c.particles) << c.what;
    EXPECT_TRUE(iso->HasState(kStateDataReady));
    EXPECT_EQ(iso->GetReferenceDensity(), 1.0);  // the maximum starts again at 1.0
    RunRest(*iso);
    EXPECT_NEAR(iso->GetReferenceDensity(), c.reference, 1e-9) << c.what;
    EXPECT_GE(iso->GetReferenceDensity(), 1.0);
  }
}

TEST(ParticleIsoDensity, ChangedAnswerDrivesTheRecomputation) {
  SceneFixture f;
  f.scene->UpdateDomain(1.0, 1.0, kCell);
  ParticleIsoDensity* iso = f.scene->GetIsoDensity();
  ASSERT_NE(iso, nullptr);
  EXPECT_FALSE(iso->ReadParameters(0));  // nothing changed since the domain update read them
  EXPECT_FALSE(iso->ReadParameters(0));
  EXPECT_DOUBLE_EQ(iso->GetLatticeFactor(), 1.0);

  hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(1)));
  EXPECT_TRUE(iso->ReadParameters(0));
  EXPECT_DOUBLE_EQ(iso->GetLatticeFactor(), 0.5);
  EXPECT_FALSE(iso->ReadParameters(0));
  // The scene's next update (same domain) recomputes with eight particles per voxel.
  hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(0)));
  f.scene->UpdateDomain(1.0, 1.0, kCell);
  EXPECT_NEAR(iso->GetReferenceDensity(), 13.5, 1e-9);
  hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(1)));
  f.scene->UpdateDomain(1.0, 1.0, kCell);
  EXPECT_NEAR(iso->GetReferenceDensity(), 54.0, 1e-9);

  // A huge n is held to the cap instead of filling memory.
  hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(1 << 20)));
  EXPECT_TRUE(iso->ReadParameters(0));
  EXPECT_DOUBLE_EQ(iso->GetLatticeFactor(), 1.0 / (ParticleIsoDensity::kMaxLatticeDivisions + 1));

  // A domain change alone recomputes too: the radius follows the voxel.
  hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(0)));
  f.scene->UpdateDomain(1.0, 1.0, 0.2);
  EXPECT_NEAR(iso->GetRadius(), 0.4, 1e-7);
  EXPECT_NEAR(iso->GetReferenceDensity(), 13.5, 1e-9);

  ParticleIsoDensity orphan(nullptr, nullptr);
  EXPECT_FALSE(orphan.ReadParameters(0));
}

TEST(ParticleIsoDensity, LinkedKernelReplacesTheBuiltInOne) {
  constexpr LONG kKernelNode = 1300066;
  SceneFixture f;
  scene_fixture::RegisterNodeType(kKernelNode);
  const EngineClassRow rows[] = {{kKernelNode, MakeEngineObject<Kernel<double>>}};
  EngineFactory factory(rows);
  f.scene->SetFactory(&factory);
  BaseObject* node = f.AddNode(kKernelNode, "kernel");
  hostkit::SetParam(node, Kernel<double>::kParamKernelType, GeData(LONG(7)));
  hostkit::SetParam(f.root, ParticleIsoDensity::kParamKernel, GeData(static_cast<BaseList2D*>(node)));
  f.Sync();
  iBase* kernel = f.Obj(node);
  ASSERT_NE(kernel, nullptr);
  ASSERT_TRUE(kernel->ReadParameters(0));
  f.scene->UpdateDomain(1.0, 1.0, kCell);
  ParticleIsoDensity* iso = f.scene->GetIsoDensity();
  // Shape 7, h^2 / max(d^2, 1e-5) - 1, with h = 0.2 (h^2 = 0.04): itself 3999, then the shells
  // 6 x 3, 12 x 1 and 8 x 1/3.
  EXPECT_NEAR(iso->GetReferenceDensity(), 3999.0 + 18.0 + 12.0 + 8.0 / 3.0, 1e-3);  // h from single precision
  EXPECT_EQ(iso->GetPorts().GetPortCount(), 0u);  // released after the run
  EXPECT_EQ(iso->GetBuiltInKernel().type, 6);
}

}  // namespace
