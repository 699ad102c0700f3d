// "MOP::Curvature" and "MOP::Smoother" in a document with a scene root: their defaults and the
// menus of their mesh and time-window buttons. The engine rows are the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/popup_menu.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/operator_nodes.h"
#include "surfacing/mesh_operators.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

constexpr LONG kProbeNode = 1399531;
// AddProbe writes these parameters and Probe's constructor reads them, which lets one node type
// pose as any kind of engine object.
constexpr LONG kParamCategory = 9531, kParamType = 9532, kParamFlags = 9533;

// An engine object of the category, type and data kinds its node says.
class Probe : public iObject {
 public:
  // The values are copied once, at construction, so the node's parameters have to be set before
  // its engine object is made. Without a host all three are 0.
  Probe(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    category_ = host ? host->GetDataInstance()->GetLong(kParamCategory) : 0;
    type_ = host ? host->GetDataInstance()->GetLong(kParamType) : 0;
    flags_ = host ? ULONG(host->GetDataInstance()->GetLong(kParamFlags)) : 0;
  }
  int GetCategory() const override { return category_; }
  int GetTypeId() const override { return type_; }
  // Adds its bits with OR, so those already in the mask survive.
  void GetDataFlags(ULONG& mask) const override { mask |= flags_; }
  iBase* Clone() const override { return CloneAs(*this); }

 private:
  LONG category_ = 0, type_ = 0;
  ULONG flags_ = 0;
};

// Only the probe is artificial; the two operators run with their real engine classes.
const EngineClassRow kRows[] = {
    {kProbeNode, MakeEngineObject<Probe>},
    {ID_TLMOPCURVATURE, MakeEngineObject<MeshCurvatureOperator>},
    {ID_TLMOPSMOOTHING, MakeEngineObject<MeshSmoothingOperator>},
};

// Fixture with a scene root that holds one curvature and one smoother node. The node types are
// registered once for the suite, while the engine factory, the document and the popup log are set
// up anew for each test.
class MeshOperatorNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scope is opened before the registrations and lists each type registered below, so a new
    // type has to be added in both places.
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{kSceneRootType, ID_TOLUM_SCENE_HOOK, kProbeNode, ID_TLMOPCURVATURE, ID_TLMOPSMOOTHING});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(kProbeNode, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLMOPCURVATURE, NodeKind::Object,
                                          hostkit::AllocData<C4D_Operator_Curvature_Object>, 0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLMOPSMOOTHING, NodeKind::Object,
                                          hostkit::AllocData<C4D_Operator_Smoothing_Object>, 0, TRUE));
  }
  // Ends the scope after the last test, as a static member would otherwise live until the program
  // exits.
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    // The popup log is shared state, so entries of an earlier test must not be counted here.
    hostimpl::ClearPopups();
    previous_ = InstalledEngineFactory();
    // Installed before any node is added, so that engine objects come from the rows above.
    // TearDown puts the former factory back, which keeps other suites unaffected.
    InstallEngineFactory(&factory_);
    root = f.Add(kSceneRootType, "root");
    curvature = f.Add(ID_TLMOPCURVATURE, "curvature", root);
    smoother = f.Add(ID_TLMOPSMOOTHING, "smoother", root);
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    InstallEngineFactory(previous_);
  }
  // The flags are a mask with one bit per data kind, such as 1 << kDataBitMesh, not the bit number
  // itself.
  void AddProbe(const char* name, LONG category, LONG type, LONG flags) {
    BaseObject* p = f.Add(kProbeNode, name, root);
    hostkit::SetParam(p, kParamCategory, GeData(category));
    hostkit::SetParam(p, kParamType, GeData(type));
    hostkit::SetParam(p, kParamFlags, GeData(flags));
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  // Declared before f, so it is destroyed after the document.
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* curvature = nullptr;
  BaseObject* smoother = nullptr;
};

TEST_F(MeshOperatorNodes, InitWritesTheirDefaultsThenTheNodeBase) {
  // Each fallback differs from the expected value, so a default that was never written fails
  // instead of passing by chance.
  EXPECT_EQ(curvature->GetDataInstance()->GetBool(TLMOPCURVATURE_SMOOTH, FALSE), TRUE);
  EXPECT_EQ(smoother->GetDataInstance()->GetLong(TLMOPSMOOTHING_ITERATIONS, -1), 1);
  for (BaseObject* op : {curvature, smoother}) {
    // These two belong to the base, which shows that the operators' Init goes on to call it.
    EXPECT_EQ(op->GetDataInstance()->GetLong(TLBASE_STAGE, -1), 0);
    EXPECT_EQ(op->GetDataInstance()->GetBool(TLBASE_RUNALONE, FALSE), TRUE);
  }
}

// Each button lists its candidates (never a multi-volume) and offers its kinds to create.
TEST_F(MeshOperatorNodes, ButtonsListTheirSourcesAndKinds) {
  AddProbe("volume", kCategoryGeometry, kTypeVolumeMesh, 1 << kDataBitVolume);
  // Has the same data bit as the plain volume, so only its type can keep it out of the menus.
  AddProbe("multivolume", kCategoryGeometry, kTypeMultiVolume, 1 << kDataBitVolume);
  AddProbe("mesher", kCategoryGeometry, kTypeImplicitMesher, 1 << kDataBitMesh);
  AddProbe("multimesh", kCategoryGeometry, kTypeMultiMesh, 1 << kDataBitMesh);
  AddProbe("mesh", kCategoryGeometry, kTypeMesh, 1 << kDataBitMesh);
  // Carries no data bit at all and must still be listed by the time-window buttons.
  AddProbe("window", kCategorySettings, kTypeDuration, 0);
  // The step comes after the probes have their parameters, since the engine objects read them only
  // when they are built.
  ASSERT_TRUE(f.Step());
  const struct {
    BaseObject* node;
    LONG button;
    std::vector<std::string> candidates, kinds;
  } cases[] = {
      {curvature, TLMOPCURVATURE_SOURCE_LINK, {"volume", "mesher", "mesh", "multimesh"}, {"1028106", "1300143", "1300033"}},
      {curvature, TLMOPCURVATURE_DURATION_LINK, {"window"}, {"1028240"}},
      {smoother, TLMOPSMOOTHING_SOURCE_LINK, {"volume", "mesher"}, {"1028106", "1300033"}},
      {smoother, TLMOPSMOOTHING_DURATION_LINK, {"window"}, {"1028240"}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the log size of 1 below counts this button's menu alone.
    hostimpl::ClearPopups();
    // The answer has to be queued before the message is sent, because the menu opens while Message
    // runs.
    hostimpl::PushPopupId(0);
    DescriptionCommand cmd;
    cmd.id = DescID(c.button);
    c.node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
    ASSERT_EQ(hostimpl::PopupLog().size(), 1u) << c.button;
    std::vector<std::string> candidates, kinds;
    // Top-level entries are the candidates and nested ones the kinds to create. The text is cut at
    // the first '&', which drops any suffix; without one the whole text is kept.
    for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog()[0].menu))
      (e.depth == 0 ? candidates : kinds).push_back(e.text.substr(0, e.text.find('&')));
    EXPECT_EQ(candidates, c.candidates) << c.button;
    EXPECT_EQ(kinds, c.kinds) << c.button;
  }
}

}  // namespace
