// Test support: a smoke plume on a document stepped by the frame driver. A gas container `cells` a
// side (3.2 units, every side closed), a sphere (polygons -> "Mesh" -> "Volume") that a grid
// emitter fills with density and temperature 1 every substep, buoyancy on the container's force
// list, and advection of both channels and of the velocity (and, when asked, cooling of the
// temperature after them). Every node is a plain node of the root
// type under its plug-in id, so what is not set here takes the engine's fallbacks; the container
// gets the density and linear-solver settings of its initial values and a margin wider than itself,
// so its grid is the whole container.
//
//   gas_plume::PlumeRegistry registry(gas_plume::kPlumeRows<>);   // node types and factory
//   gas_plume::PlumeDocument p(32, {.iterations = 200, .accuracy = 0.5});
//   for (LONG frame = 0; frame < 24; ++frame) p.StepFrame(frame);
#pragma once

#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "channels/channel_pair.h"
#include "channels/grid_cooling.h"
#include "emitters/grid_emitter.h"
#include "fluids/gas_test_fixture.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/volume_mesh.h"
#include "geometry/volume_nodes.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace gas_plume {

using namespace gas_test;

constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kCoolingNode = 1300041;
constexpr LONG kFps = 25;
constexpr double kSide = 3.2;
constexpr double kTemperatureCoefficient = 12.0;
constexpr double kDensityCoefficient = -0.5;
constexpr double kSphereRadius = 0.4;
inline const Vec3D<double> kSphereCentre{0.5 * kSide, 0.7, 0.5 * kSide};

template <class T>
using Plain = T;

// The engine classes of the plume's nodes; `Wrap` lets a caller put a class of its own around each.
template <template <class> class Wrap = Plain>
inline constexpr EngineClassRow kPlumeRows[] = {
    {kContainerNode, MakeEngineObject<Wrap<FluidSolver>>},
    {kBuoyancyNode, MakeEngineObject<Wrap<Force_Buoyancy>>},
    {kScalarNode, MakeEngineObject<Wrap<ScalarGridChannel<double, DGrid>>>},
    {kAdvectionNode, MakeEngineObject<Wrap<GridAdvection>>},
    {kSettingsNode, MakeEngineObject<Wrap<GridEmissionSettings>>},
    {kPairNode, MakeEngineObject<Wrap<ChannelPair>>},
    {kEmitterNode, MakeEngineObject<Wrap<ObjectGridEmitter<double>>>},
    {mesh_fixture::kMeshNode, MakeEngineObject<Wrap<Mesh>>},
    {ID_TLVOLUME_OBJECT, MakeEngineObject<Wrap<VolumeMesh>>},
};

// The cooling operator's row, for documents made with `PlumeSettings::coolingRate`.
template <template <class> class Wrap = Plain>
inline constexpr EngineClassRow kCoolingRow = {kCoolingNode, MakeEngineObject<Wrap<GridCooling>>};

// The plume's rows and `more` after them.
template <template <class> class Wrap = Plain>
inline std::vector<EngineClassRow> RowsWith(std::initializer_list<EngineClassRow> more) {
  std::vector<EngineClassRow> rows(std::begin(kPlumeRows<Wrap>), std::end(kPlumeRows<Wrap>));
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// The node types of `rows` (plain nodes, but for the volume object), the scene hook, and an engine
// factory of `rows` while it lives; the previous factory comes back after.
class PlumeRegistry {
 public:
  explicit PlumeRegistry(std::span<const EngineClassRow> rows) : types_(Types(rows)), factory_(rows) {
    mesh_fixture::RegisterTypes();
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
    hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>);
    for (const EngineClassRow& r : rows)
      if (r.pluginId != ID_TLVOLUME_OBJECT) RegisterPlainNode(r.pluginId);
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  ~PlumeRegistry() {
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
  }
  PlumeRegistry(const PlumeRegistry&) = delete;
  PlumeRegistry& operator=(const PlumeRegistry&) = delete;

 private:
  static std::vector<LONG> Types(std::span<const EngineClassRow> rows) {
    std::vector<LONG> t = {kSceneRootType, ID_TOLUM_SCENE_HOOK, kObstacleTagType};
    for (const EngineClassRow& r : rows) t.push_back(r.pluginId);
    return t;
  }

  hostkit::NodeTypeScope types_;
  EngineFactory factory_;
  const EngineFactory* previous_ = nullptr;
};

struct PlumeSettings {
  LONG iterations = 200;   // linear solver limit
  double accuracy = 0.5;   // the container's solver accuracy
  LONG timeStepMode = 0;   // root 1003
  LONG substeps = 200;     // the largest (adaptive) or the fixed count
  double cfl = 1.0;
  double coolingRate = 0.0;  // above 0: "cooling" (exponential) on the temperature, after the advections
};

// The plume document; its nodes are added before the first frame, so callers add theirs first.
struct PlumeDocument {
  PlumeDocument(int n, const PlumeSettings& s, std::initializer_list<LONG> probes = {}) : cells(n) {
    f.doc()->SetFps(kFps);
    root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));  // simulation space is host space
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(kSide / n));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(1000000)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(s.timeStepMode));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(s.substeps - 1)));
    hostkit::SetParam(root, kRootMinSubsteps, GeData(LONG(0)));
    hostkit::SetParam(root, kRootCflNumber, GeData(s.cfl));
    for (LONG probe : probes) f.Add(probe, "probe", root);

    gas = f.Add(kContainerNode, "gas", root);
    hostkit::SetParam(gas, kSize, GeData(Vector(kSide)));
    hostkit::SetParam(gas, kMargin, GeData(LONG(2 * n)));
    hostkit::SetParam(gas, Grid_Incompressibility::kParamDensity, GeData(1.23));
    hostkit::SetParam(gas, kParamSolverIterations, GeData(s.iterations));
    hostkit::SetParam(gas, kParamSolverAccuracy, GeData(s.accuracy));
    hostkit::SetParam(gas, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(gas, kParamPreconditionerModification, GeData(0.97));

    density = AddChannel("density");
    temperature = AddChannel("temperature");
    BaseObject* buoyancy = f.Add(kBuoyancyNode, "buoyancy", root);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamTemperature, temperature);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamDensity, density);
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDirection, GeData(Vector(0, 1, 0)));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamTemperatureCoefficient, GeData(kTemperatureCoefficient));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDensityCoefficient, GeData(kDensityCoefficient));
    hostkit::AddToList(gas, VelocityGridEmitter::kParamForces, buoyancy);

    f.doc()->InsertObject(
        geometry_test::MakePolygonObject(geometry_test::MakeIcosphere(kSphereRadius, 2, kSphereCentre)), nullptr,
        nullptr);
    BaseObject* sphere = f.doc()->GetFirstObject();
    sphere->SetName("sphere");
    BaseObject* mesh = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, sphere);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, volume);
    AddEmission(emitter, density);
    AddEmission(emitter, temperature);
    for (BaseObject* channel : {density, temperature, static_cast<BaseObject*>(nullptr)}) {
      BaseObject* a = f.Add(kAdvectionNode, "advection", root);
      if (channel) hostkit::SetLinkParam(a, GridAdvection::kParamChannel, channel);  // else the velocity
      hostkit::SetLinkParam(a, GridAdvection::kParamSolver, gas);
      hostkit::SetParam(a, GridAdvection::kParamScheme, GeData(LONG(1)));
      hostkit::SetParam(a, GridAdvection::kParamStrength, GeData(1.0));
    }
    if (s.coolingRate > 0.0) {
      BaseObject* cooling = f.Add(kCoolingNode, "cooling", root);
      hostkit::SetLinkParam(cooling, GridCooling::kParamTemperature, temperature);
      hostkit::SetParam(cooling, GridCooling::kParamRate, GeData(s.coolingRate));
      hostkit::SetParam(cooling, GridCooling::kParamMode, GeData(LONG(GridCooling::kModeExponential)));
    }
  }

  bool StepFrame(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, kFps));
    return f.Step();
  }

  TolumScene* Scene() {
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    return data ? data->FindSceneOfRoot(root) : nullptr;
  }
  FluidSolver* Solver() {
    TolumScene* scene = Scene();
    return scene ? dynamic_cast<FluidSolver*>(scene->FindObject(gas, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny))
                 : nullptr;
  }
  // The channel's grid; null before the scene made it.
  DGrid* Channel(BaseObject* host) {
    TolumScene* scene = Scene();
    auto* c = scene ? dynamic_cast<ScalarChannelD*>(
                          scene->FindObject(host, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny))
                    : nullptr;
    return c ? c->GetGrid(0) : nullptr;
  }
  // u, v, w, density, temperature; empty until every one exists.
  std::vector<DGrid*> Grids() {
    FluidSolver* s = Solver();
    if (!s || !s->GetVelocityChannel()->GetGrid(0) || !Channel(density) || !Channel(temperature)) return {};
    VelocityChannel& v = *s->GetVelocityChannel();
    return {v.GetGrid(0), v.GetGrid(1), v.GetGrid(2), Channel(density), Channel(temperature)};
  }

  int cells;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* gas = nullptr;
  BaseObject* density = nullptr;
  BaseObject* temperature = nullptr;

 private:
  BaseObject* AddChannel(const char* name) {
    BaseObject* ch = f.Add(kScalarNode, name, root);
    hostkit::SetParam(ch, kChannelParamMinimum, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamMaximum, GeData(1000.0));
    hostkit::SetParam(ch, kChannelParamInitial, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamKeepPrevious, GeData(TRUE));
    return ch;
  }
  // The channel takes 1 inside the sphere every substep.
  void AddEmission(BaseObject* emitter, BaseObject* channel) {
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeReplace)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(1.0));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);
  }
};

}  // namespace gas_plume
