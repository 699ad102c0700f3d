// The volume falloff over a voxelised box: 0 on the surface, 1 at the deepest point, outside
// points kept or weighed by the inside-only switch, and the links that bind nothing; through the
// host, an effector's falloff weighing a cloner's clones.
#include "geometry/volume_falloff.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/engine_factory.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "host/mograph.h"
#include "host/plugin_registration.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"

namespace {

using namespace mesh_fixture;

constexpr LONG kVolumeNode = 1028106, kMultiVolumeNode = 1300133;

void RegisterNode(LONG id) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

struct BoxVolume {
  BoxVolume() {
    RegisterNode(kVolumeNode);
    RegisterNode(kMultiVolumeNode);
    PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
    mesh = f.AddMeshNode(box);
    volume = f.doc.Add(kVolumeNode, "volume", f.root);
    hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, mesh);
    hostkit::SetParam(volume, VolumeMesh::kParamShellFraction, GeData(1.0));  // solid
    multi = f.doc.Add(kMultiVolumeNode, "multi", f.root);
    ok = f.Frame(0);
  }
  MeshScene f;
  BaseObject* mesh = nullptr;
  BaseObject* volume = nullptr;
  BaseObject* multi = nullptr;
  bool ok = false;
};

TEST(VolumeFalloff, ZeroOnTheSurfaceOneDeepestOutsideByTheSwitch) {
  BoxVolume b;
  ASSERT_TRUE(b.ok);
  BaseContainer bc;
  C4D_VolumeFalloff_Object falloff;
  ASSERT_TRUE(falloff.Init(&bc));
  bc.SetLong(C4D_VolumeFalloff_Object::kParamMatrixSource, 0);  // the host's matrices stay
  FalloffDataData data;
  ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
  ASSERT_NE(falloff.GetVolume(), nullptr);
  const double tolerance = 0.15;  // a voxel of the box's volume, relative to its half width
  struct Case {
    const char* name;
    Vector p;
    bool insideOnly;
    double expected;  // -1: left as preset
  } const cases[] = {
      {"Centre", Vector(0, 0, 0), true, 1.0},
      {"JustInsideTheSurface", Vector(49, 0, 0), true, 0.02},
      {"HalfWay", Vector(0, 25, 0), true, 0.5},
      {"OutsideKept", Vector(150, 0, 0), true, -1.0},
      {"OutsideWeighed", Vector(58, 0, 0), false, 0.16},  // the grid ends 10 units out
  };
  for (const Case& c : cases) {
    bc.SetBool(C4D_VolumeFalloff_Object::kParamInsideOnly, c.insideOnly);
    ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
    Real r = -1.0;
    falloff.Sample(c.p, data, &r);
    EXPECT_NEAR(r, c.expected, c.expected < 0.0 ? 0.0 : tolerance) << c.name;
  }
  // Unbound, nothing is written.
  falloff.FreeFalloff(data);
  Real r = 7.0;
  falloff.Sample(Vector(0, 0, 0), data, &r);
  EXPECT_EQ(r, 7.0);
}

TEST(VolumeFalloff, LinksThatBindNothing) {
  BoxVolume b;
  ASSERT_TRUE(b.ok);
  BaseContainer bc;
  C4D_VolumeFalloff_Object falloff;
  ASSERT_TRUE(falloff.Init(&bc));
  FalloffDataData data;
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), b.multi, bc, data));
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), b.mesh, bc, data));  // a mesh is no volume
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), nullptr, bc, data));
  EXPECT_FALSE(falloff.Bind(nullptr, b.volume, bc, data));
  EXPECT_EQ(falloff.GetVolume(), nullptr);
  EXPECT_FALSE(falloff.Init(nullptr));
  // The linked object's own matrix and its inverse.
  bc.SetLong(C4D_VolumeFalloff_Object::kParamMatrixSource, 1);
  b.volume->SetMg(MatrixMove(Vector(3, 0, 0)));
  ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
  EXPECT_EQ(data.mat.off, Vector(3, 0, 0));
  EXPECT_EQ(data.imat.off, Vector(-3, 0, 0));
  for (LONG hidden : {5103L, 5120L, 5124L, 5125L, 5126L}) EXPECT_FALSE(falloff.GetDVisible(hidden)) << hidden;
  EXPECT_TRUE(falloff.GetDVisible(5200));
}

// The geometry classes for the scenes the document's hook makes, for one fixture's life.
struct GeometryFactoryScope {
  GeometryFactoryScope() : previous(InstalledEngineFactory()) { InstallEngineFactory(&GeometryFactory()); }
  ~GeometryFactoryScope() { InstallEngineFactory(previous); }
  const EngineFactory* previous;
};

// The solid box volume of BoxVolume in a document whose scene hook runs the scene, as the host
// samples falloffs: through the link in the active document.
struct HookedBoxVolume {
  HookedBoxVolume() {
    RegisterTypes();
    RegisterNode(kVolumeNode);
    RegisterNode(kMultiVolumeNode);
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
    doc.doc()->SetFps(30);
    BaseObject* root = doc.Add(kSceneRootType, "root");
    PolygonObject* box = geometry_test::MakeBoxObject(Vector(100, 100, 100));
    doc.doc()->InsertObject(box, nullptr, nullptr);
    BaseObject* mesh = doc.Add(kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, box);
    volume = doc.Add(kVolumeNode, "volume", root);
    hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, mesh);
    hostkit::SetParam(volume, VolumeMesh::kParamShellFraction, GeData(1.0));
    multi = doc.Add(kMultiVolumeNode, "multi", root);
    ok = doc.Step();
  }
  GeometryFactoryScope factory;
  hostkit::DocFixture doc;
  BaseObject* volume = nullptr;
  BaseObject* multi = nullptr;
  bool ok = false;
};

// Moves every clone 10 along x, weighed by its falloff at the clone's world position.
class WeighedPush : public EffectorData {
 public:
  void ModifyPoints(BaseObject* op, BaseObject* gen, BaseDocument*, EffectorDataStruct*, MoData* md,
                    BaseThread*) override {
    Matrix* m = md->GetMatrixArray(MODATA_MATRIX);
    for (LONG i = 0; i < md->GetCount(); ++i) m[i].off.x += 10.0 * GetFalloff()->Sample(op, gen->GetMg() * m[i].off);
  }
};

TEST(VolumeFalloff, AnEffectorWeighsClonesByItThroughTheHost) {
  constexpr LONG kVolumeFalloff = 1300085, kPush = 1399952;
  if (!FindPlugin(kVolumeFalloff, PLUGINTYPE_FALLOFF)) {
    ASSERT_TRUE(RegisterFalloffPlugin(kVolumeFalloff, "[Falloff] Volume", 0, AllocVolumeFalloff, String()));
  }
  hostkit::NodeTypeScope types({kPush});
  ASSERT_TRUE(hostkit::RegisterTestType(kPush, hostimpl::NodeKind::Object, hostkit::AllocData<WeighedPush>));
  HookedBoxVolume b;
  ASSERT_TRUE(b.ok);
  // Clones at y 0 (the deepest point), 25, 50 (the surface) and 75 (outside, kept at the preset).
  BaseObject* cloner = b.doc.Add(Omgcloner, "cloner");
  b.doc.Add(Onull, "child", cloner);
  hostkit::SetParam(cloner, MGCLONER_COUNT, GeData(LONG(4)));
  hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(Vector(0, 25, 0)));
  BaseObject* push = b.doc.Add(kPush, "push");
  hostkit::SetParam(push, FALLOFF_SHAPE, GeData(kVolumeFalloff));
  hostkit::SetLinkParam(push, C4D_VolumeFalloff_Object::kParamVolume, b.volume);
  hostkit::AddToList(cloner, MGCLONER_EFFECTORLIST, push);
  const std::vector<Vector> clones = {Vector(0, 0, 0), Vector(0, 25, 0), Vector(0, 50, 0), Vector(0, 75, 0)};
  const auto weights = [&] {
    std::vector<Real> w;
    GetMoDataMessage msg;
    if (!cloner->GetTag(ID_MOTAGDATA)->Message(MSG_GET_MODATA, &msg) || !msg.modata) return w;
    for (LONG i = 0; i < msg.modata->GetCount(); ++i) w.push_back(msg.modata->GetMatrixArray(MODATA_MATRIX)[i].off.x / 10.0);
    return w;
  };
  const std::vector<Real> expected = {1.0, 0.5, 0.0, 0.0};
  const double tolerance = 0.15;  // a voxel of the box's volume, relative to its half width
  const std::vector<Real> byClones = weights(), byKit = hostkit::SampleFalloff(push, clones);
  ASSERT_EQ(byClones.size(), expected.size());
  ASSERT_EQ(byKit.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(byClones[i], expected[i], tolerance) << i;
    EXPECT_EQ(byKit[i], byClones[i]) << i;
  }
  // The volume falloff's defaults joined the effector's container.
  EXPECT_EQ(push->GetDataInstance()->GetLong(C4D_VolumeFalloff_Object::kParamMatrixSource), 2);

  // A multi-volume binds nothing: every clone stays.
  hostkit::SetLinkParam(push, C4D_VolumeFalloff_Object::kParamVolume, b.multi);
  EXPECT_EQ(weights(), (std::vector<Real>{0, 0, 0, 0}));
  EXPECT_EQ(hostkit::SampleFalloff(push, clones), (std::vector<Real>{0, 0, 0, 0}));
}

}  // namespace
