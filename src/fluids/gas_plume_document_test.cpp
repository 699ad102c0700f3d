// A smoke plume on a document stepped by the frame driver: a gas container 32 cells a side, a
// sphere (polygons -> "Mesh" -> "Volume") that a grid emitter fills with density and temperature
// every substep, buoyancy on the container's force list, and advection of both channels and of
// the velocity; adaptive substeps under the CFL condition. Every node is a plain node of the root
// type under its plug-in id, so what the test does not set takes the engine's fallbacks; the
// container gets the density and linear-solver settings of its initial values (the fallbacks leave
// no working projection) and a margin wider than itself, so its grid is the whole container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/channel_pair.h"
#include "emitters/grid_emitter.h"
#include "fluids/gas_test_fixture.h"
#include "geometry/bullet_world.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/volume_mesh.h"
#include "geometry/volume_nodes.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace gas_test;
using hostimpl::NodeKind;

constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kSubstepProbeNode = 1399030;

constexpr LONG kFrames = 24;
constexpr LONG kFps = 25;
constexpr LONG kCells = 32;
constexpr LONG kMostSubsteps = 200;  // root 1005 + 1
constexpr double kCfl = 1.0;

// What the scene's time step saw at the start of one substep.
struct SubstepRecord {
  LONG frame = 0;
  LONG substep = 0;
  double measure = 0.0;  // the scene's CFL measure
  double cflStep = 0.0;  // the step the CFL condition allows
};

std::vector<SubstepRecord>*& Sink() {
  static std::vector<SubstepRecord>* sink = nullptr;
  return sink;
}

// Runs early in every substep and records the scene's step limits. Asking the scene for its step
// again gives the loop's own value: no solver has changed its speed bound since.
class SubstepProbe : public iObject {
 public:
  SubstepProbe(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    SetClassDefaults(1u << kStageVolumes, 0);
  }
  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool IsSerial() const override { return true; }
  bool IsDirty() const override { return true; }
  void Prepare(int) override {
    if (!Sink() || !scene_ || !frameTime_) return;
    SubstepRecord r;
    r.frame = frameTime_->frame;
    r.substep = frameTime_->substepNumber;
    r.measure = scene_->GetCflMeasure();
    r.cflStep = frameTime_->simulatedTime == 0.0 ? 0.0 : scene_->ComputeTimeStep(1e-16);
    Sink()->push_back(r);
  }
};

inline constexpr EngineClassRow kPlumeRows[] = {
    {kContainerNode, MakeEngineObject<FluidSolver>},
    {kBuoyancyNode, MakeEngineObject<Force_Buoyancy>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {kAdvectionNode, MakeEngineObject<GridAdvection>},
    {kSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kPairNode, MakeEngineObject<ChannelPair>},
    {kEmitterNode, MakeEngineObject<ObjectGridEmitter<double>>},
    {mesh_fixture::kMeshNode, MakeEngineObject<Mesh>},
    {ID_TLVOLUME_OBJECT, MakeEngineObject<VolumeMesh>},
    {kSubstepProbeNode, MakeEngineObject<SubstepProbe>},
};

// The grids after each frame, u v w then density then temperature.
struct PlumeRun {
  std::vector<std::vector<double>> frames;
  std::vector<double> meanHeight;  // density-weighted, per frame
  std::vector<SubstepRecord> substeps;
};

PolygonObject* MakeSphereObject(double radius, const Vec3D<double>& centre) {
  return geometry_test::MakePolygonObject(geometry_test::MakeIcosphere(radius, 2, centre));
}

class GasPlumeDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh_fixture::RegisterTypes();
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>));
    for (const EngineClassRow& r : kPlumeRows)
      if (r.pluginId != ID_TLVOLUME_OBJECT) RegisterPlainNode(r.pluginId);
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  void TearDown() override {
    Sink() = nullptr;
    hostimpl::SetCPUCount(0);
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
  }

  static TolumScene* SceneOf(hostkit::DocFixture& f, BaseObject* root) {
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    return data ? data->FindSceneOfRoot(root) : nullptr;
  }

  static BaseObject* AddChannel(hostkit::DocFixture& f, BaseObject* root, const char* name) {
    BaseObject* ch = f.Add(kScalarNode, name, root);
    hostkit::SetParam(ch, kChannelParamMinimum, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamMaximum, GeData(1000.0));
    hostkit::SetParam(ch, kChannelParamInitial, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamKeepPrevious, GeData(TRUE));
    return ch;
  }
  // The channel takes `value` inside the sphere every substep.
  static void AddEmission(hostkit::DocFixture& f, BaseObject* root, BaseObject* emitter, BaseObject* channel,
                          double value) {
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeReplace)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(value));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);
  }
  static BaseObject* AddAdvection(hostkit::DocFixture& f, BaseObject* root, BaseObject* gas, BaseObject* channel) {
    BaseObject* a = f.Add(kAdvectionNode, "advection", root);
    if (channel) hostkit::SetLinkParam(a, GridAdvection::kParamChannel, channel);
    hostkit::SetLinkParam(a, GridAdvection::kParamSolver, gas);
    hostkit::SetParam(a, GridAdvection::kParamScheme, GeData(LONG(1)));
    hostkit::SetParam(a, GridAdvection::kParamStrength, GeData(1.0));
    return a;
  }

  PlumeRun Simulate(LONG workers) {
    PlumeRun run;
    Sink() = &run.substeps;
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    f.doc()->SetFps(kFps);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));  // simulation space is host space
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(kCell));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(0)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(kMostSubsteps - 1)));
    hostkit::SetParam(root, kRootMinSubsteps, GeData(LONG(0)));
    hostkit::SetParam(root, kRootCflNumber, GeData(kCfl));
    f.Add(kSubstepProbeNode, "probe", root);

    const double side = kCells * kCell;
    BaseObject* gas = f.Add(kContainerNode, "gas", root);
    hostkit::SetParam(gas, kSize, GeData(Vector(side)));
    hostkit::SetParam(gas, kMargin, GeData(LONG(2 * kCells)));
    hostkit::SetParam(gas, Grid_Incompressibility::kParamDensity, GeData(1.23));
    hostkit::SetParam(gas, kParamSolverIterations, GeData(LONG(200)));
    hostkit::SetParam(gas, kParamSolverAccuracy, GeData(0.5));
    hostkit::SetParam(gas, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(gas, kParamPreconditionerModification, GeData(0.97));

    BaseObject* density = AddChannel(f, root, "density");
    BaseObject* temperature = AddChannel(f, root, "temperature");
    BaseObject* buoyancy = f.Add(kBuoyancyNode, "buoyancy", root);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamTemperature, temperature);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamDensity, density);
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDirection, GeData(Vector(0, 1, 0)));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamTemperatureCoefficient, GeData(12.0));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDensityCoefficient, GeData(-0.5));
    hostkit::AddToList(gas, VelocityGridEmitter::kParamForces, buoyancy);

    f.doc()->InsertObject(MakeSphereObject(0.4, {0.5 * side, 0.7, 0.5 * side}), nullptr, nullptr);
    BaseObject* sphere = f.doc()->GetFirstObject();
    sphere->SetName("sphere");
    BaseObject* mesh = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, sphere);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, volume);
    AddEmission(f, root, emitter, density, 1.0);
    AddEmission(f, root, emitter, temperature, 1.0);

    AddAdvection(f, root, gas, density);
    AddAdvection(f, root, gas, temperature);
    AddAdvection(f, root, gas, nullptr);  // the velocity itself

    for (LONG frame = 0; frame < kFrames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, kFps));
      EXPECT_TRUE(f.Step());
      TolumScene* scene = SceneOf(f, root);
      auto* solver = scene ? dynamic_cast<FluidSolver*>(scene->FindObject(gas, kCategorySolver, kDataBitAny,
                                                                          kDataBitAny, kTypeAny))
                           : nullptr;
      auto channel = [&](BaseObject* host) {
        auto* c = dynamic_cast<ScalarChannelD*>(
            scene->FindObject(host, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
        return c ? c->GetGrid(0) : nullptr;
      };
      if (!solver || !solver->GetVelocityChannel()->GetGrid(0) || !channel(density) || !channel(temperature)) {
        ADD_FAILURE() << "no solver or channel grids after frame " << frame;
        return run;
      }
      EXPECT_EQ(scene->GetThreadCount(), workers);
      const DGrid* grids[] = {solver->GetVelocityChannel()->GetGrid(0), solver->GetVelocityChannel()->GetGrid(1),
                              solver->GetVelocityChannel()->GetGrid(2), channel(density), channel(temperature)};
      std::vector<double> all;
      for (const DGrid* g : grids) all.insert(all.end(), g->cells, g->cells + g->count);
      const auto bad = std::find_if(all.begin(), all.end(), [](double v) { return !std::isfinite(v); });
      EXPECT_EQ(bad, all.end()) << "frame " << frame << ", value " << (bad - all.begin());
      run.frames.push_back(std::move(all));

      const DGrid& d = *channel(density);
      EXPECT_EQ(d.Resolution(), (VecInt3D{kCells + 2, kCells + 2, kCells + 2}));  // and the wall layers
      double mass = 0.0, moment = 0.0;
      for (std::int32_t k = 0; k < d.nz; ++k)
        for (std::int32_t j = 0; j < d.ny; ++j)
          for (std::int32_t i = 0; i < d.nx; ++i) {
            const double y = d.placement.scaledOrigin.y + (j + 0.5) * d.placement.cellSizeAxis.y;
            mass += d.At(i, j, k);
            moment += d.At(i, j, k) * y;
          }
      run.meanHeight.push_back(mass > 0.0 ? moment / mass : 0.0);
    }
    return run;
  }

  hostkit::NodeTypeScope types_{kSceneRootType, ID_TOLUM_SCENE_HOOK, kContainerNode,    kBuoyancyNode,
                                kScalarNode,    kAdvectionNode,      kSettingsNode,     kPairNode,
                                kEmitterNode,   mesh_fixture::kMeshNode, ID_TLVOLUME_OBJECT, kSubstepProbeNode,
                                kObstacleTagType};
  EngineFactory factory_{kPlumeRows};
  const EngineFactory* previous_ = nullptr;
};

TEST_F(GasPlumeDocument, RisesWithinTheCflLimitAlikeForAnyWorkerCount) {
  const PlumeRun reference = Simulate(1);
  ASSERT_EQ(reference.frames.size(), std::size_t(kFrames));

  // Every substep after the first frame's stays within the CFL number, and the step the condition
  // allows is never below the smallest the substep count permits, so no clamp hides a violation.
  const double frame = 1.0 / double(kFps);
  const double smallest = float(frame / double(kMostSubsteps));
  std::size_t checked = 0;
  for (const SubstepRecord& r : reference.substeps) {
    if (r.cflStep == 0.0) continue;
    ++checked;
    EXPECT_LE(r.measure, 2.0 * kCfl * (1.0 + 1e-6)) << "frame " << r.frame << " substep " << r.substep;
    EXPECT_GT(r.cflStep, smallest) << "frame " << r.frame << " substep " << r.substep;
  }
  EXPECT_GT(checked, std::size_t(kFrames));
  // The plume moved fast enough for the condition to matter: some frame took several substeps.
  EXPECT_GT(reference.substeps.size(), std::size_t(kFrames));

  // Hot gas rises: the density's centre is higher at frame 24 than at frame 8.
  EXPECT_GT(reference.meanHeight[kFrames - 1], reference.meanHeight[7]);

  for (LONG workers : {2, 3, 8}) {
    const PlumeRun run = Simulate(workers);
    ASSERT_EQ(run.frames.size(), reference.frames.size());
    for (std::size_t f = 0; f < run.frames.size(); ++f)
      EXPECT_EQ(run.frames[f], reference.frames[f]) << workers << " workers, frame " << f;
    EXPECT_EQ(run.substeps.size(), reference.substeps.size()) << workers << " workers";
  }
}

}  // namespace
