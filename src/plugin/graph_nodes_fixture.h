// Test support for the graph nodes as the plug-in registers them: the nodes with their
// descriptions, the plug-in's operator class and groups, the scene root, gas container, channels,
// particle group and property nodes; a document with a scene root of unit cells and a graph tag.
//
//   class Cells : public graph_fixture::GraphTest {
//    protected:
//     static void SetUpTestSuite() { RegisterNodes(Filename(PTL_FOLDER)); }
//   };
//   TEST_F(Cells, Writes) {
//     BaseObject* smoke = f.Add(kScalar, "smoke", root);
//     ASSERT_TRUE(StepTo(0));
//     GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
//     Wire(ObjectNode(smoke), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
//     EXPECT_TRUE(master->Execute(f.doc()));
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/graph.h"
#include "host/render.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "nodes/graph_nodes.h"
#include "plugin/engine_factory_table.h"
#include "plugin/registrations.h"

namespace graph_fixture {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kRoot = 1300000, kGas = 1300002, kScalar = 1300027, kVector = 1300030, kGroup = 1300036;
constexpr LONG kMesh = 1300143, kVolume = 1028106, kMultiVolume = 1300133;
constexpr LONG kScalarProperty = 1300037, kVectorProperty = 1300038, kStateProperty = 13000391;

constexpr LONG kGraphNodes[] = {ID_XPRESSO_GRID_CELL,       ID_XPRESSO_PARTICLE_EDIT,       ID_XPRESSO_PARTICLE_INFO,
                                ID_XPRESSO_GRADIENT,        ID_XPRESSO_VOXEL_ITERATOR,      ID_XPRESSO_SPACE_CONVERTER,
                                ID_XPRESSO_FLUID_ADVECTION, ID_XPRESSO_KINEMATIC_ADVECTION, ID_XPRESSO_VOLUME_COLLIDER};

inline const String& ClassName() {
  static const String name("Tolum");
  return name;
}

class GraphTest : public ::testing::Test {
 protected:
  // Call from the suite's SetUpTestSuite with the build's plug-in folder.
  static void RegisterNodes(const Filename& pluginFolder) {
    hostimpl::SetPluginPath(pluginFolder);
    hostimpl::ResetDescriptions();
    hostimpl::ReleasePlugins();
    res_ = std::make_unique<GeResource>();
    ok_ = res_->Init(pluginFolder);
    static XPressoCategoryRecord cls{ptl::ID_TOLUM_OPERATOR_CLASS, &ClassName, nullptr};
    static XPressoCategoryRecord groups[] = {{ptl::ID_GROUP_GENERAL, &ClassName, nullptr},
                                             {ptl::ID_GROUP_PARTICLES, &ClassName, nullptr},
                                             {ptl::ID_GROUP_MODIFIERS, &ClassName, nullptr}};
    ok_ = ok_ && GvRegisterOperatorClassType(&cls, sizeof cls);
    for (auto& g : groups) ok_ = ok_ && GvRegisterOperatorGroupType(&g, sizeof g);
    std::vector<LONG> ids(std::begin(kGraphNodes), std::end(kGraphNodes));
    for (LONG id : {kRoot, kGas, kScalar, kVector, kGroup, kMesh, kVolume, kMultiVolume, kScalarProperty,
                    kVectorProperty, kStateProperty})
      ids.push_back(id);
    std::vector<ptl::ClassRow> rows;
    for (auto table : {ptl::ObjectRows(), ptl::TagAndNodeRows()})
      for (const ptl::ClassRow& r : table)
        for (LONG id : ids)
          if (r.id == id) rows.push_back(r);
    std::vector<LONG> taken(ids);
    taken.push_back(ID_TOLUM_SCENE_HOOK);
    types_ = std::make_unique<hostkit::NodeTypeScope>(taken);
    ok_ = ok_ && rows.size() == ids.size() && ptl::RegisterClassRows(rows) == LONG(ids.size());
    ok_ = ok_ &&
          hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
  }
  static void TearDownTestSuite() {
    hostimpl::ReleasePlugins();
    types_.reset();
    hostimpl::ResetDescriptions();
    if (res_) res_->Free();
    res_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    previous_ = InstalledEngineFactory();
    InstallPluginEngineFactory();
    hostimpl::SetGraphProcessor(0);
    f.doc()->SetFps(30);
    root = f.Add(kRoot, "root");
    ASSERT_NE(root, nullptr);
    BaseContainer* bc = root->GetDataInstance();
    bc->SetReal(kRootDomainSize, 1.0);
    bc->SetReal(kRootScale, 1.0);
    bc->SetReal(kRootCellSize, 1.0);
    bc->SetReal(kRootTimeScale, 1.0);
    bc->SetLong(kRootTimeStepMode, 1);
    bc->SetLong(kRootSubsteps, 0);
    bc->SetBool(kRootUseDocumentRange, FALSE);
    bc->SetLong(kRootStartFrame, 0);
    bc->SetLong(kRootEndFrame, 90);
    holder = f.Add(Onull, "graph");
    tag = holder ? holder->MakeTag(Texpresso) : nullptr;
    master = GvGetNodeMaster(tag);
    ASSERT_NE(master, nullptr);
    // Graphs in these tests run when the test says so, not with the document.
    tag->GetDataInstance()->SetBool(EXPRESSION_ENABLE, FALSE);
  }
  void TearDown() override {
    hostimpl::SetGraphProcessor(0);
    InstallEngineFactory(previous_);
  }

  // A "Mesh" node of a cube of edge `size` at `centre`.
  BaseObject* AddMesh(const Vector& centre, Real size) {
    BaseObject* cube = f.Add(Ocube, "cube");
    cube->GetDataInstance()->SetVector(1100, Vector(size));
    cube->SetMl(MatrixMove(centre));
    BaseObject* mesh = f.Add(kMesh, "mesh", root);
    mesh->GetDataInstance()->SetLink(1000, cube);
    return mesh;
  }
  // A cube of edge `size` at `centre` turned into a volume (cube -> "Mesh" -> "Volume"): content
  // that gives the scene its box. Answers the volume node.
  BaseObject* AddVolume(const Vector& centre, Real size, const char* name = "volume") {
    BaseObject* mesh = AddMesh(centre, size);
    BaseObject* volume = f.Add(kVolume, name, root);
    volume->GetDataInstance()->SetLink(1003, mesh);
    volume->GetDataInstance()->SetBool(1001, TRUE);  // it gives the scene its box
    return volume;
  }
  // A gas container of n x n x n unit cells with its lower corner at the origin (the grid adds a
  // wall layer on each side), and a small volume inside that gives the scene its box.
  BaseObject* AddGas(LONG n, BaseObject* parent = nullptr) {
    AddVolume(Vector(Real(n) * 0.5), 1.0, "content");
    BaseObject* gas = f.Add(kGas, "gas", parent ? parent : root);
    // A margin wider than the container: its grid is the whole container from the first frame.
    gas->GetDataInstance()->SetVector(1010, Vector(Real(n)));
    gas->GetDataInstance()->SetLong(1009, 2 * n);
    return gas;
  }
  bool StepTo(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, 30));
    return f.Step();
  }
  TolumScene* Scene() { return FindSceneOfObject(root->GetDown(), f.doc()); }

  GvNode* Node(LONG type) {
    String error;
    GvNode* n = master->CreateNode(type, &error);
    EXPECT_NE(n, nullptr) << error.Std();
    return n;
  }
  static GvPort* In(GvNode* n, LONG id) {
    GvPort* p = n->GetInPortFirstMainID(id);
    return p ? p : n->AddPort(GV_PORT_INPUT, id);
  }
  static GvPort* Out(GvNode* n, LONG id) {
    GvPort* p = n->GetOutPortFirstMainID(id);
    return p ? p : n->AddPort(GV_PORT_OUTPUT, id);
  }
  void Wire(GvNode* from, LONG out, GvNode* to, LONG in) {
    String error;
    EXPECT_TRUE(master->Connect(from, Out(from, out), to, In(to, in), &error)) << error.Std();
  }
  // A constant node whose output `id` (GV_CONST_*) shows `value`.
  GvNode* Constant(LONG id, const GeData& value) {
    GvNode* c = Node(ID_GV_OPERATOR_CONSTANT);
    c->GetOpContainerInstance()->SetData(id, value);
    return c;
  }
  void Feed(GvNode* to, LONG in, LONG kind, const GeData& value) { Wire(Constant(kind, value), kind, to, in); }
  GvNode* ObjectNode(BaseList2D* op) {
    GvNode* o = Node(ID_GV_OPERATOR_OBJECT);
    o->GetOpContainerInstance()->SetLink(GV_OBJECT_OBJECT, op);
    return o;
  }
  // A record node fed by output `out` of `from` into its input `kind` (GV_RECORD_*).
  GvNode* Record(GvNode* from, LONG out, LONG kind) {
    GvNode* r = Node(ID_GV_OPERATOR_RECORD);
    Wire(from, out, r, kind);
    return r;
  }

  static inline std::unique_ptr<GeResource> res_;
  static inline std::unique_ptr<hostkit::NodeTypeScope> types_;
  static inline bool ok_ = false;

  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* holder = nullptr;
  BaseTag* tag = nullptr;
  GvNodeMaster* master = nullptr;
  const EngineFactory* previous_ = nullptr;
};

}  // namespace graph_fixture
