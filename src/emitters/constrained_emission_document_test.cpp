// A grid emitter gated by constraints in a document stepped by the host: a polygon cube emits a
// constant into a scalar channel through "CS::Falloff" (a box) and "CS::Volume" (an off-centre
// sphere), so every cell holds the unconstrained amount times the chain's factor at its centre.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/channel_pair.h"
#include "constraints/constraint.h"
#include "constraints/constraint_classes.h"
#include "constraints/constraint_nodes.h"
#include "core/channel.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/grid_emitter.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/volume_nodes.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kSettingsNode = 1300024;
constexpr LONG kScalarNode = 1300027;

// The sphere of the volume constraint, in simulation units (100 host units to one).
const Vec3D<double> kSphereCentre(0.4, 0.1, 0.0);
constexpr double kSphereRadius = 0.6;
// The falloff box's half size.
constexpr double kBoxHalf = 0.5;

bool RegisterPlainNode(LONG id) {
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

const EngineFactory& Factory() {
  static const std::vector<EngineClassRow> rows = [] {
    std::vector<EngineClassRow> r(std::begin(emitter_test::kRows), std::end(emitter_test::kRows));
    r.push_back({ID_TLCONSTRAINT_FALLOFF, MakeEngineObject<QuadricsConstraint>});
    r.push_back({ID_TLCONSTRAINT_VOLUME, MakeEngineObject<VolumeConstraint>});
    return r;
  }();
  static const EngineFactory factory(rows);
  return factory;
}

struct Outcome {
  std::vector<double> cells;    // the channel after the last frame
  std::vector<double> factors;  // the chain at each cell centre
  std::vector<Vec3D<double>> centres;
};

class ConstrainedEmissionDocument : public ::testing::Test {
 protected:
  static constexpr double kValue = 0.25;

  void SetUp() override {
    mesh_fixture::RegisterTypes();
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLCONSTRAINT_FALLOFF, NodeKind::Object,
                                          hostkit::AllocData<C4D_Constraint_Quadrics_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLCONSTRAINT_VOLUME, NodeKind::Object,
                                          hostkit::AllocData<C4D_Constraint_Volume_Object>));
    for (LONG id : {kEmitterNode, kPairNode, kSettingsNode, kScalarNode}) ASSERT_TRUE(RegisterPlainNode(id)) << id;
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&Factory());
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  void TearDown() override {
    hostimpl::SetCPUCount(0);
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
  }

  // Steps a fresh document through `frames` frames on `workers` evaluation threads; the falloff
  // box has the half size `box` in host units.
  Outcome Simulate(LONG workers, LONG frames, const Vector& box) {
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    f.doc()->SetFps(30);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.1));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));

    PolygonObject* cube = geometry_test::MakeBoxObject(Vector(200, 200, 200));
    f.doc()->InsertObject(cube, nullptr, nullptr);
    BaseObject* cubeMesh = f.Add(mesh_fixture::kMeshNode, "cube mesh", root);
    hostkit::SetLinkParam(cubeMesh, Mesh::kParamGeometry, cube);
    BaseObject* cubeVolume = f.Add(ID_TLVOLUME_OBJECT, "cube volume", root);
    hostkit::SetLinkParam(cubeVolume, TLVOLUMEOBJ_SOURCE, cubeMesh);

    PolygonObject* ball = geometry_test::MakePolygonObject(
        geometry_test::MakeIcosphere(kSphereRadius * 100.0, 3, kSphereCentre * 100.0));
    f.doc()->InsertObject(ball, nullptr, nullptr);
    BaseObject* ballMesh = f.Add(mesh_fixture::kMeshNode, "ball mesh", root);
    hostkit::SetLinkParam(ballMesh, Mesh::kParamGeometry, ball);
    BaseObject* ballVolume = f.Add(ID_TLVOLUME_OBJECT, "ball volume", root);
    hostkit::SetLinkParam(ballVolume, TLVOLUMEOBJ_SOURCE, ballMesh);

    BaseObject* falloff = f.Add(ID_TLCONSTRAINT_FALLOFF, "falloff", root);
    hostkit::SetParam(falloff, TLCSFALLOFF_SHAPE, GeData(LONG(TLCSFALLOFF_SHAPE_BOX)));
    hostkit::SetParam(falloff, TLCSFALLOFF_SIZE, GeData(box));
    BaseObject* inside = f.Add(ID_TLCONSTRAINT_VOLUME, "inside", root);
    hostkit::SetLinkParam(inside, TLCSVOLUME_SOURCE, ballVolume);

    BaseObject* channel = f.Add(kScalarNode, "density", root);
    hostkit::SetParam(channel, kChannelParamMinimum, GeData(0.0));
    hostkit::SetParam(channel, kChannelParamMaximum, GeData(1000.0));
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeAdd)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamInterpolate, GeData(FALSE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(kValue));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, cubeVolume);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);
    hostkit::AddToList(emitter, TLBASE_CONSTRAINTS, falloff);
    hostkit::AddToList(emitter, TLBASE_CONSTRAINTS, inside);

    Outcome run;
    for (LONG frame = 0; frame < frames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, 30));
      EXPECT_TRUE(f.Step());
    }
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    TolumScene* scene = data ? data->FindSceneOfRoot(root) : nullptr;
    if (!scene) {
      ADD_FAILURE() << "no scene";
      return run;
    }
    auto* density = dynamic_cast<ScalarChannelD*>(
        scene->FindObject(channel, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
    if (!density || !density->GetGrid(0)) {
      ADD_FAILURE() << "no channel grid";
      return run;
    }
    const EGrid<double, double>& g = *density->GetGrid(0);
    run.cells.assign(g.cells, g.cells + g.count);

    // The chain as the emitter runs it, over the scene's own constraints with their links resolved.
    std::vector<iBase*> chain;
    for (BaseObject* node : {falloff, inside})
      chain.push_back(scene->FindObject(node, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny));
    for (iBase* c : chain) {
      if (!c) {
        ADD_FAILURE() << "no engine constraint";
        return run;
      }
      c->ReadParameters(0);
      c->ResolveLinks(0);
    }
    PrepareConstraints(chain, nullptr);
    const GridSpace& s = g.placement;
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const Vec3D<double> c = s.scaledOrigin + Mul(Vec3D<double>(i + 0.5, j + 0.5, k + 0.5), s.cellSizeAxis);
          double factor = 1.0;
          if (!EvaluateConstraints(nullptr, chain, c, factor, 0)) factor = 0.0;
          run.centres.push_back(c);
          run.factors.push_back(factor);
        }
    FinishConstraints(chain);
    return run;
  }

  hostkit::NodeTypeScope types_{kEmitterNode,           kPairNode,          kSettingsNode,
                                kScalarNode,            ID_TOLUM_SCENE_HOOK, ID_TLVOLUME_OBJECT,
                                kSceneRootType,         mesh_fixture::kMeshNode, kObstacleTagType,
                                ID_TLCONSTRAINT_FALLOFF, ID_TLCONSTRAINT_VOLUME};
  const EngineFactory* previous_ = nullptr;
};

TEST_F(ConstrainedEmissionDocument, EveryCellHoldsTheAmountTimesTheChainForAnyWorkerCount) {
  constexpr LONG kFrames = 2;
  const Outcome reference = Simulate(1, kFrames, Vector(50, 50, 50));
  ASSERT_FALSE(reference.cells.empty());
  ASSERT_EQ(reference.cells.size(), reference.factors.size());
  const double unconstrained = kValue * kFrames;
  int gated = 0, passed = 0, checkedByShape = 0;
  for (std::size_t n = 0; n < reference.cells.size(); ++n) {
    const Vec3D<double>& c = reference.centres[n];
    const bool inCube = std::abs(c.x) < 1.0 && std::abs(c.y) < 1.0 && std::abs(c.z) < 1.0;
    const double expected = inCube ? unconstrained * reference.factors[n] : 0.0;
    ASSERT_NEAR(reference.cells[n], expected, 1e-12) << "cell at " << c.x << " " << c.y << " " << c.z;
    gated += reference.factors[n] == 0.0 && inCube;
    passed += reference.factors[n] > 0.0;

    // Away from the sphere's surface the chain is the box's linear falloff, or 0 outside the ball
    // (to the single precision of the grid's placement).
    const double r = Length(c - kSphereCentre);
    if (std::abs(r - kSphereRadius) < 0.15) continue;
    const double m = std::max({std::abs(c.x), std::abs(c.y), std::abs(c.z)}) / kBoxHalf;
    const double box = m >= 1.0 ? 0.0 : 1.0 - m;
    EXPECT_NEAR(reference.factors[n], r < kSphereRadius ? box : 0.0, 1e-6)
        << "cell at " << c.x << " " << c.y << " " << c.z;
    ++checkedByShape;
  }
  EXPECT_GT(passed, 50);
  EXPECT_GT(gated, 1000);
  EXPECT_GT(checkedByShape, 1000);

  for (LONG workers : {2, 3, 8}) {
    const Outcome run = Simulate(workers, kFrames, Vector(50, 50, 50));
    EXPECT_EQ(run.cells, reference.cells) << workers << " workers";
  }
}

TEST_F(ConstrainedEmissionDocument, AFlatFalloffBoxGatesEverythingAndWritesNoNaN) {
  const Outcome run = Simulate(3, 1, Vector(0, 50, 50));
  ASSERT_FALSE(run.cells.empty());
  for (std::size_t n = 0; n < run.cells.size(); ++n) {
    ASSERT_TRUE(std::isfinite(run.cells[n])) << n;
    EXPECT_EQ(run.cells[n], 0.0) << n;
    EXPECT_EQ(run.factors[n], 0.0) << n;
  }
}

}  // namespace
