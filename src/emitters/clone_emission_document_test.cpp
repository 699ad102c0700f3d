// Clones as emission sources: a linear cloner's three spheres become a multi-mesh, a multi-volume
// voxelises every clone, and the grid emitter fills a channel from them, with the same bits for
// any worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/channel.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/grid_emitter.h"
#include "geometry/bullet_world.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/multi_mesh.h"
#include "geometry/multi_volume_node.h"
#include "host/mograph.h"
#include "host/render.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

constexpr LONG kEmitterNode = 1300005, kPairNode = 1300012, kSettingsNode = 1300024, kScalarNode = 1300027,
               kMultiMeshNode = 1300144;

// An id that is already registered counts as success, so SetUp can run again for a further test
// without failing here.
bool RegisterPlainNode(LONG id) {
  if (hostimpl::FindNodeType(id)) return true;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  return hostimpl::RegisterNodeType(t);
}

// Each test runs with its own engine factory and physics world maker installed. Both are global,
// so SetUp remembers the earlier factory and TearDown puts it back.
class CloneEmission : public ::testing::Test {
 protected:
  static constexpr LONG kFrames = 3;

  void SetUp() override {
    mesh_fixture::RegisterTypes();
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_MULTI_OBJECT, NodeKind::Object,
                                          hostkit::AllocData<C4D_MultiVolume_Object>));
    for (LONG id : {kEmitterNode, kPairNode, kSettingsNode, kScalarNode, kMultiMeshNode})
      ASSERT_TRUE(RegisterPlainNode(id)) << id;
    // Has to be read before the install below replaces it.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&emitter_test::Factory());
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  void TearDown() override {
    // Simulate leaves the CPU count at its last value, 8 after the test below, and this keeps it
    // from carrying over into later tests.
    hostimpl::SetCPUCount(0);
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
  }

  // The channel's cells after each frame, on `workers` evaluation threads.
  std::vector<std::vector<double>> Simulate(LONG workers) {
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    f.doc()->SetFps(30);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.25));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));

    BaseObject* cloner = f.Add(Omgcloner, "cloner");
    hostkit::SetParam(cloner, MGCLONER_COUNT, GeData(LONG(3)));
    // The clones sit at 0, 150 and 300 in the document, which are the x positions 0, 1.5 and 3
    // checked below. The radius of 50 is 0.5 on that scale, so neighbouring spheres are 0.5 apart,
    // two cells of 0.25, and do not add to each other's centre.
    hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(Vector(150, 0, 0)));
    BaseObject* sphere = f.Add(Osphere, "sphere", cloner);
    hostkit::SetParam(sphere, PRIM_SPHERE_RAD, GeData(50.0));
    hostkit::SetParam(sphere, PRIM_SPHERE_SUB, GeData(LONG(12)));

    BaseObject* clones = f.Add(kMultiMeshNode, "MultiMesh", root);
    hostkit::SetParam(clones, 10002, GeData(LONG(-10)));  // the meshes before the volumes
    // The source is reached in steps: the emitter links the multi-volume, which lists the
    // multi-mesh, which lists the cloner.
    hostkit::AddToList(clones, MultiMesh::kParamObjects, cloner);
    BaseObject* volumes = f.Add(ID_TLVOLUME_MULTI_OBJECT, "MultiVolume", root);
    hostkit::AddToList(volumes, TLVOLUMEMULTI_OBJECTS, clones);

    BaseObject* channel = f.Add(kScalarNode, "density", root);
    // Far above the 0.75 that three frames add up to, so the limit does not hide a wrong sum.
    hostkit::SetParam(channel, kChannelParamMaximum, GeData(1000.0));
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeAdd)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamInterpolate, GeData(TRUE));
    // In add mode a covered cell gains 0.25 per frame: 0.25, 0.5, then 0.75.
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(0.25));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, volumes);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);

    std::vector<std::vector<double>> run;
    // Frames are stepped in order within one document, since each one adds to the channel the last
    // one left.
    for (LONG frame = 0; frame < kFrames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, 30));
      EXPECT_TRUE(f.Step());
      BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
      auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
      TolumScene* scene = data ? data->FindSceneOfRoot(root) : nullptr;
      if (!scene) {
        // The fatal assertions of googletest need a void function, so failures here are recorded
        // and the frames gathered so far are returned. The caller then stops on the wrong number
        // of frames.
        ADD_FAILURE() << "no scene";
        return run;
      }
      auto* mm = dynamic_cast<MultiMesh*>(FindMeshOrMultiMesh(scene, clones, false));
      EXPECT_TRUE(mm && mm->CountMembers() == 3);
      auto* density = dynamic_cast<ScalarChannelD*>(
          scene->FindObject(channel, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
      if (!density || !density->GetGrid(0)) {
        ADD_FAILURE() << "no channel grid after frame " << frame;
        return run;
      }
      const EGrid<double, double>& g = *density->GetGrid(0);
      // Each sphere's centre cell holds the emission of every frame so far.
      for (double x : {0.0, 1.5, 3.0}) {
        const GridSpace& s = g.placement;
        // Turns a position into a cell index by its distance from the grid's origin. With an
        // origin of -1 and cells of 0.25, x = 1.5 would give floor(2.5 / 0.25) = 10. The spheres'
        // centres have y = z = 0, which leaves just the negated origin there.
        const auto i = std::int32_t(std::floor((x - s.scaledOrigin.x) / s.cellSizeAxis.x));
        const auto j = std::int32_t(std::floor(-s.scaledOrigin.y / s.cellSizeAxis.y));
        const auto k = std::int32_t(std::floor(-s.scaledOrigin.z / s.cellSizeAxis.z));
        EXPECT_NEAR(g.At(i, j, k), 0.25 * double(frame + 1), 1e-9) << "sphere at x " << x << ", frame " << frame;
      }
      // Copies the cells, because the next frame changes the grid and the document is gone once
      // this function returns.
      run.emplace_back(g.cells, g.cells + g.count);
    }
    return run;
  }

  hostkit::NodeTypeScope types_{kEmitterNode,   kPairNode,      kSettingsNode,           kScalarNode,
                                kMultiMeshNode, ID_TOLUM_SCENE_HOOK, ID_TLVOLUME_MULTI_OBJECT, kSceneRootType,
                                mesh_fixture::kMeshNode, kObstacleTagType};
  // Borrowed, not owned: it is kept just to be installed again in TearDown.
  const EngineFactory* previous_ = nullptr;
};

TEST_F(CloneEmission, ThreeClonedSpheresFillTheChannelAlikeForAnyWorkerCount) {
  // Each call builds a fresh document, so the runs share no channel contents and differ in the
  // thread count alone.
  const auto reference = Simulate(1);
  ASSERT_EQ(reference.size(), std::size_t(kFrames));
  for (LONG workers : {2, 3, 8}) {
    const auto run = Simulate(workers);
    ASSERT_EQ(run.size(), reference.size());
    // Compared frame by frame and without stopping at a mismatch, so the output shows the first
    // frame at which the runs part.
    for (std::size_t frame = 0; frame < run.size(); ++frame)
      EXPECT_EQ(run[frame], reference[frame]) << workers << " workers, frame " << frame;
  }
}

}  // namespace
