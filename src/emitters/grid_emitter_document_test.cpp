// A grid emitter in a document stepped by the host: a polygon cube becomes a volume through its
// "Mesh" and "Volume" nodes, and the emitter fills a scalar channel from it frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/channel_pair.h"
#include "core/channel.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/grid_emitter.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/volume_nodes.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

// Host type ids of the nodes that SetUp registers as plain types and Simulate then adds to its
// documents.
constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kSettingsNode = 1300024;
constexpr LONG kScalarNode = 1300027;

// Nodes of the scene without host classes of their own yet: plain instances of the root type.
bool RegisterPlainNode(LONG id) {
  // A type registered earlier is accepted when kSceneRootType is among its bases, so registering
  // the same id twice succeeds. One registered with other bases gives false, which stops SetUp at
  // its ASSERT.
  if (const hostimpl::NodeType* t = hostimpl::FindNodeType(id)) {
    for (LONG base : t->bases)
      if (base == kSceneRootType) return true;
    return false;
  }
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  return hostimpl::RegisterNodeType(t);
}

// The cells are copied, so two runs can be compared after their documents are gone.
struct Frames {
  std::vector<std::vector<double>> frames;  // the channel's cells after each frame
};

// SetUp registers the node types and installs the test engine factory and the Bullet world maker.
// Simulate then builds and steps one document per call and has CheckFrame compare every frame with
// the exact expectation, so the test itself only has to compare the runs with each other.
class GridEmitterDocument : public ::testing::Test {
 protected:
  // A power of two: the sums 0.25, 0.5, 0.75 and 1.0 after the four frames are exact doubles,
  // which lets CheckFrame ask for equality when nothing is splatted.
  static constexpr double kValue = 0.25;
  static constexpr LONG kFrames = 4;

  void SetUp() override {
    mesh_fixture::RegisterTypes();
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>));
    for (LONG id : {kEmitterNode, kPairNode, kSettingsNode, kScalarNode})
      ASSERT_TRUE(RegisterPlainNode(id)) << id;
    // Remembered before the test factory replaces it, since TearDown has to put it back.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&emitter_test::Factory());
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  void TearDown() override {
    // Simulate leaves its last worker count set, so it is reset here along with the factory and
    // the world maker; otherwise later tests would inherit them.
    hostimpl::SetCPUCount(0);
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
  }

  // Steps a fresh document frame by frame on `workers` evaluation threads.
  Frames Simulate(LONG workers, bool interpolate) {
    // Set before the document exists, because the scene's thread count is expected to follow from
    // it.
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    f.doc()->SetFps(30);
    BaseObject* root = f.Add(kSceneRootType, "root");
    // The root's defaults, written out: 100 host units to one simulation unit, cells of 0.2.
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.2));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    // With a limit of 0 the scene runs on the whole CPU count; the thread count check after each
    // step depends on that.
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    // The root's own range of 0 to 90 counts instead of the document's, and it covers the four
    // frames stepped here.
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    // One substep per frame.
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));

    // 200 host units at 100 to the simulation unit make a cube 2 units wide, which is 10 cells of
    // 0.2 along each axis.
    PolygonObject* cube = geometry_test::MakeBoxObject(Vector(200, 200, 200));
    cube->SetName("cube");
    f.doc()->InsertObject(cube, nullptr, nullptr);
    // The cube reaches the emitter through a chain of links: the mesh node reads the polygon
    // object, the volume node reads the mesh, and the emitter takes the volume as its source.
    BaseObject* mesh = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, cube);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);

    BaseObject* channel = f.Add(kScalarNode, "density", root);
    hostkit::SetParam(channel, kChannelParamMinimum, GeData(0.0));
    // Far above the largest sum of 1.0, so the channel's range cannot cut an amount.
    hostkit::SetParam(channel, kChannelParamMaximum, GeData(1000.0));
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeAdd)));
    // When this is on, the value is emitted as it stands and not multiplied by the substep length,
    // so a frame adds 0.25 whatever the frame rate.
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamInterpolate, GeData(Bool(interpolate)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(kValue));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, volume);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);

    Frames run;
    for (LONG frame = 0; frame < kFrames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, 30));
      EXPECT_TRUE(f.Step());
      BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
      auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
      TolumScene* scene = data ? data->FindSceneOfRoot(root) : nullptr;
      if (!scene) {
        // A run cut short returns fewer frames, and the test's ASSERT on the frame counts stops it
        // before a missing frame is indexed.
        ADD_FAILURE() << "no scene";
        return run;
      }
      EXPECT_EQ(scene->GetThreadCount(), workers);
      auto* density = dynamic_cast<ScalarChannelD*>(
          scene->FindObject(channel, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
      if (!density || !density->GetGrid(0)) {
        ADD_FAILURE() << "no channel grid after frame " << frame;
        return run;
      }
      const EGrid<double, double>& g = *density->GetGrid(0);
      CheckFrame(g, frame, interpolate);
      run.frames.emplace_back(g.cells, g.cells + g.count);
    }
    return run;
  }

  // The cube spans (-1, 1) in simulation space: every cell inside holds the value once per frame
  // so far, every other cell its initial 0.
  void CheckFrame(const EGrid<double, double>& g, LONG frame, bool interpolate) {
    const GridSpace& s = g.placement;
    for (int a = 0; a < 3; ++a) {
      // The channel has to have grown around the whole cube; the slack of 1e-9 only absorbs
      // rounding in the bounds.
      EXPECT_LE(s.scaledOrigin[a], -1.0 + 1e-9) << "frame " << frame;
      EXPECT_GE(s.scaledMax[a], 1.0 - 1e-9) << "frame " << frame;
    }
    // The step at frame 0 already emits, so frame 0 expects 0.25 and frame 3 expects 1.0.
    const double amount = kValue * double(frame + 1);
    // A splat spreads an emission by computed weights, whose rounding can leave tiny errors even
    // where volume and channel cells line up. Without it the values must match exactly.
    const double tolerance = interpolate ? 1e-9 : 0.0;
    int inside = 0;
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const Vec3D<double> c = s.scaledOrigin + Mul(Vec3D<double>(i + 0.5, j + 0.5, k + 0.5), s.cellSizeAxis);
          // The comparison can be strict because no cell centre lies on a face: the nearest ones
          // are at 0.9 and 1.1.
          const bool inCube = std::abs(c.x) < 1.0 && std::abs(c.y) < 1.0 && std::abs(c.z) < 1.0;
          inside += inCube;
          const double v = g.At(i, j, k);
          if (std::abs(v - (inCube ? amount : 0.0)) > tolerance) {
            ADD_FAILURE() << "frame " << frame << " cell " << i << " " << j << " " << k << ": " << v;
            // Stops at the first wrong cell instead of reporting thousands.
            return;
          }
        }
    // Guards the loop above, which would also pass on a grid with too few cells inside the cube.
    EXPECT_EQ(inside, 10 * 10 * 10);
  }

  // As a member it is built before SetUp registers the types and destroyed after TearDown.
  hostkit::NodeTypeScope types_{kEmitterNode,   kPairNode,          kSettingsNode,           kScalarNode,
                                ID_TOLUM_SCENE_HOOK, ID_TLVOLUME_OBJECT, kSceneRootType, mesh_fixture::kMeshNode,
                                kObstacleTagType};
  const EngineFactory* previous_ = nullptr;
};

// The run on one worker is the reference, and the others must equal it bit for bit, also when
// splatting. That holds only while each cell takes its emissions in the same order for any number
// of workers.
TEST_F(GridEmitterDocument, FillsTheCubeFrameByFrameForAnyWorkerCount) {
  for (bool interpolate : {false, true}) {
    const Frames reference = Simulate(1, interpolate);
    ASSERT_EQ(reference.frames.size(), std::size_t(kFrames));
    for (LONG workers : {2, 3, 8}) {
      const Frames run = Simulate(workers, interpolate);
      ASSERT_EQ(run.frames.size(), reference.frames.size());
      for (std::size_t f = 0; f < run.frames.size(); ++f)
        EXPECT_EQ(run.frames[f], reference.frames[f])
            << workers << " workers, frame " << f << (interpolate ? ", splat" : "");
    }
  }
}

}  // namespace
