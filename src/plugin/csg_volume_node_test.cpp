// The "Constructive Solid Geometry (CSG)" host object as the plug-in registers it: its defaults and
// a scene step that combines two volume objects.
#include "geometry/csg_volume_node.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "geometry/csg_volume.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/volume_mesh.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

// Checks the CSG object from its container defaults up to the distance field its engine object
// computes. A polygon box is linked to a mesh node, the mesh node to a volume object, and two such
// volumes to the CSG object; a document step then makes the scene build the matching engine
// objects. These are found again through their host objects and sampled. The types and the engine
// factory have to be in place before the first step, and they are shared by the tests of the
// suite.
Filename PluginFolder() { return Filename(PTL_FOLDER); }

class CSGObject : public ::testing::Test {
 protected:
  // The scene root and the scene hook are registered by hand after the plug-in's rows, with the
  // real node classes behind them.
  static void SetUpTestSuite() {
    rows.Register(PluginFolder(), {ID_TLCSG_OBJECT, ID_TLVOLUME_OBJECT},
                  {kSceneRootType, ID_TOLUM_SCENE_HOOK, mesh_fixture::kMeshNode});
    using hostimpl::NodeKind;
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    mesh_fixture::RegisterTypes();
    // The factory is global to the program, so TearDownTestSuite sets it back to null for the
    // suites that follow.
    InstallPluginEngineFactory();
  }
  static void TearDownTestSuite() {
    InstallEngineFactory(nullptr);
    rows.Release();
  }
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  // A volume object around a box mesh of the given size at `at`.
  BaseObject* AddBoxVolume(BaseObject* root, const Vector& at, Real size) {
    PolygonObject* box = geometry_test::MakeBoxObject(Vector(size, size, size));
    // The box goes into the document without a parent, so it reaches the scene only through the
    // mesh node's link.
    f.doc()->InsertObject(box, nullptr, nullptr);
    box->SetMg(Matrix(at, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    BaseObject* node = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(node, Mesh::kParamGeometry, box);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, node);
    return volume;
  }
  // Returns null if there is no scene, no engine object for op, or one of another class. It has to
  // be called after a step.
  CSGoperatorGrid* EngineOf(BaseObject* op) {
    TolumScene* scene = FindSceneOfObject(op, f.doc());
    return scene ? dynamic_cast<CSGoperatorGrid*>(scene->FindObject(op, kCategoryGeometry, kDataBitVolume, kDataBitAny,
                                                                     kTypeCSGoperatorGrid))
                 : nullptr;
  }

  static inline plugin_rows::PluginRows rows;
  hostkit::DocFixture f;
};

TEST_F(CSGObject, NewObjectHasTheCombinationDefaults) {
  BaseObject* op = f.Add(ID_TLCSG_OBJECT, "csg");
  ASSERT_NE(op, nullptr);
  // The fallbacks in the getters below differ from the expected values: a missing TLCSG_OFFSET
  // would read as -1, not 0, and fail.
  const BaseContainer* bc = op->GetDataInstance();
  EXPECT_EQ(bc->GetLong(TLCSG_OPERATION, -1), TLCSG_OPERATION_UNION);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLCSG_OFFSET, -1.0), 0.0);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLCSG_BLEND_AMOUNT, -1.0), 0.5);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLCSG_BLEND_SHAPE, -1.0), 0.7);
  EXPECT_EQ(bc->GetLong(TLCSG_BLEND_KIND, -1), TLCSG_BLEND_KIND_RFUNCTION);
  EXPECT_FALSE(bc->GetBool(TLCSG_SWAP, TRUE));
  EXPECT_NE(bc->GetCustomDataType(TLBASE_CONSTRAINTS, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  EXPECT_TRUE(op->IsInstanceOf(ID_TLVOLUME_DESCRIPTION_BASE));
  // Commands without a scene and other messages are answered and change nothing.
  DescriptionCommand cmd;
  cmd.id = DescID(TLCSG_FIRST_LINK);
  EXPECT_TRUE(op->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  EXPECT_TRUE(op->Message(MSG_DESCRIPTION_COMMAND, nullptr));
  EXPECT_EQ(bc->GetLink(TLCSG_FIRST, f.doc()), nullptr);
}

TEST_F(CSGObject, ADifferenceOfTwoVolumesAndRefusedLinks) {
  BaseObject* root = f.Add(kSceneRootType, "root");
  BaseObject* a = AddBoxVolume(root, Vector(0, 0, 0), 100);
  // Shifted by 60 along x, less than the box size of 100, so the two volumes overlap.
  BaseObject* b = AddBoxVolume(root, Vector(60, 0, 0), 100);
  BaseObject* op = f.Add(ID_TLCSG_OBJECT, "csg", root);
  hostkit::SetLinkParam(op, TLCSG_FIRST, a);
  hostkit::SetLinkParam(op, TLCSG_SECOND, b);
  op->GetDataInstance()->SetLong(TLCSG_OPERATION, TLCSG_OPERATION_DIFFERENCE);
  ASSERT_TRUE(f.Step());
  CSGoperatorGrid* csg = EngineOf(op);
  ASSERT_NE(csg, nullptr);
  // The distance grid is looked at only once the engine object reports its data as ready.
  ASSERT_TRUE(csg->HasState(kStateDataReady));
  ASSERT_NE(csg->GetDistanceGrid(), nullptr);
  TolumScene* scene = FindSceneOfObject(op, f.doc());
  auto* va = dynamic_cast<VolumeBase*>(scene->FindObject(a, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny));
  auto* vb = dynamic_cast<VolumeBase*>(scene->FindObject(b, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny));
  ASSERT_TRUE(va && vb);
  // Inside the first only, inside both, and inside the second only (outside the result's box).
  const Vec3D<double> onlyA = va->GetBoundsCenter() - (vb->GetBoundsCenter() - va->GetBoundsCenter()) * 0.5;
  const Vec3D<double> both = (va->GetBoundsCenter() + vb->GetBoundsCenter()) * 0.5;
  // Distances are negative inside a volume. The midpoint is inside the first one, but positive in
  // the result because the second is taken away there.
  EXPECT_LT(csg->SampleDistance(onlyA), 0.0);
  EXPECT_GT(csg->SampleDistance(both), 0.0) << "subtracted";
  EXPECT_LT(va->SampleDistance(both), 0.0);

  // The links as the scene's broadcast reads them; its own host object as a member is refused,
  // and so is a missing link.
  ASSERT_TRUE(csg->ResolveLinks(0));
  ASSERT_EQ(csg->GetMembers().size(), 2u);
  // The order matters for a difference: the first link is the volume that is kept, the second the
  // one subtracted.
  EXPECT_EQ(csg->GetMembers()[0].volume, va);
  EXPECT_EQ(csg->GetMembers()[1].volume, vb);
  // The cast gives the braced list one element type, as nullptr alone has a type of its own.
  for (BaseObject* second : {op, static_cast<BaseObject*>(nullptr)}) {
    hostkit::SetLinkParam(op, TLCSG_SECOND, second);
    EXPECT_FALSE(csg->ResolveLinks(0));
    // The first link is still valid, yet the list is emptied as a whole, so no half-filled
    // combination is left behind.
    EXPECT_TRUE(csg->GetMembers().empty());
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
