// The particle advection, forces and grid-to-particles host nodes as the plug-in registers them:
// defaults, description rules, link buttons and the flags of the entries they add; and the
// advection node a "Particle Group" gets when it is created from the menu.
#include "nodes/particle_operator_nodes.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/scene.h"
#include "forces/particle_force_nodes.h"
#include "nodes/particle_group_node.h"
#include "nodes/property_nodes.h"
#include "nodes/settings_nodes.h"
#include "operators/particle_advection.h"
#include "particles/particle_group.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Typed as LONG so that the ids fit the LONG members of the tables below without narrowing, and so
// that pairs built from them all share one type.
constexpr LONG kAdvection = ID_TLPARTICLEADVECTION, kForces = ID_TLPARTICLEFORCES, kGridToParticles = ID_TLGRIDTOPARTICLES;
constexpr LONG kGas = 1300002, kSpawn = 1300109, kRepulsion = 1300110, kNotInstant = 1399311;

// Settings objects as the instant operators report themselves, and one whose data kinds carry one
// bit more.
template <ULONG flags>
class FakeSettings : public iObject {
 public:
  FakeSettings(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategorySettings; }
  // The bits are ORed in, so whatever the caller already has in the mask stays. An instance with
  // 0x200 adds one bit, the one with 0x201 adds that bit and the lowest one.
  void GetDataFlags(ULONG& mask) const override { mask |= flags; }
  iBase* Clone() const override { return nullptr; }
};

// The node types and the engine factory are set up once for the suite, while the document, the
// popup state and the root are members and so are new for each test.
class ParticleOperatorNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kGas, kSpawn, kRepulsion, kNotInstant>(
        Filename(PTL_FOLDER), {kAdvection, kForces, kGridToParticles, ID_TLPARTICLEGROUP, ID_TLPFORCE_ACCELERATION,
                               ID_TLPROPERTY_VECTOR_NODE, ID_TLPROPERTY_SCALAR_NODE, ID_TLDURATION_NODE});
    static const std::vector<EngineClassRow> rows = [] {
      // The container moves what it holds uniformly, as a test sets it.
      std::vector<EngineClassRow> r = {{kGas, MakeEngineObject<grid_ops::StandInSolver>},
                                       {kSpawn, MakeEngineObject<FakeSettings<0x200>>},
                                       {kRepulsion, MakeEngineObject<FakeSettings<0x200>>},
                                       {kNotInstant, MakeEngineObject<FakeSettings<0x201>>}};
      for (const EngineClassRow& row : EngineFactoryTable()) r.push_back(row);
      return r;
    }();
    // Static because its address is handed out on the next line and has to stay valid after this
    // function returns, for as long as the tests run.
    static const EngineFactory factory(rows);
    InstallEngineFactory(&factory);
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on node types
    // that failed to register.
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  struct MenuCase {
    BaseObject* op;
    LONG button;
    // Expected entries in order: nodes found in the scene by name, then "+" and a type id for each
    // kind the menu can create.
    std::vector<std::string> menu;
  };
  // Presses each button with the popup cancelled, so the menu is recorded but nothing is chosen
  // and the scene stays the same from one case to the next. The comparison covers the order of
  // entries as well as their presence.
  static void ExpectMenus(std::span<const MenuCase> cases) {
    for (const MenuCase& c : cases) {
      hostkit::CancelPopup();
      // The press has to count as handled even though the popup is cancelled.
      EXPECT_TRUE(Press(c.op, c.button)) << c.button;
      EXPECT_EQ(LastMenu(), c.menu) << c.op->GetName().Std() << " " << c.button;
    }
  }
  // The cast is unchecked and relies on the type id passed in the call. A null result comes
  // through as null, so callers test it before they read the list.
  static InExcludeData* List(BaseObject* op, LONG id) {
    return static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }

  // Declared before the document fixture, so it is constructed first and destroyed last and covers
  // the document's whole life.
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ParticleOperatorNodes, NewNodesHoldTheirDefaults) {
  // The advection node's own values; its engine falls back to 0 for 1009, 1011, 1013 and 1015
  // and to type 0 for 1014 on a container without them.
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The value's type matters as much as its number: LONG(1), TRUE and 0.001 build GeData of
  // different kinds, as Init has to store them.
  const Case cases[] = {
      {kAdvection, 1007, GeData(LONG(0))},  {kAdvection, 1008, GeData(LONG(1))},  {kAdvection, 1009, GeData(LONG(1))},
      {kAdvection, 1010, GeData(LONG(0))},  {kAdvection, 1011, GeData(LONG(2))},  {kAdvection, 1012, GeData(TRUE)},
      {kAdvection, 1013, GeData(LONG(1))},  {kAdvection, 1014, GeData(LONG(2))},  {kAdvection, 1015, GeData(0.001)},
      {kGridToParticles, 1005, GeData(LONG(1))}, {kGridToParticles, 1006, GeData(LONG(0))},
      {kForces, 1002, GeData(LONG(0))},     {kForces, 1005, GeData(LONG(0))},     {kForces, 1006, GeData(TRUE)},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "node", root);
    // Reads the stored entry itself instead of using a getter with a fallback. GetLong would give
    // 0 for a missing 1007 and hide that Init never wrote it.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  const struct {
    LONG type;
    std::vector<LONG> lists;
  } lists[] = {{kAdvection, {1002, 1004}}, {kGridToParticles, {1000}}, {kForces, {1000, 1001}}};
  for (const auto& l : lists) {
    BaseObject* op = f.Add(l.type, "node", root);
    for (LONG id : l.lists) {
      // The list has to exist before it can be counted. An absent list and an empty one are
      // different results, and only the empty one is right for a new node.
      ASSERT_NE(List(op, id), nullptr) << l.type << " " << id;
      EXPECT_EQ(List(op, id)->GetObjectCount(), 0) << l.type << " " << id;
    }
    // Every value Init writes has its place in the description.
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << l.type;
    const BaseContainer* bc = op->GetDataInstance();
    // Walks the container by index, not by a fixed list of ids, so a default added to Init later
    // is checked here too.
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << l.type << ": " << bc->GetIndexId(i);
  }
  // No entry has been added yet, so the node's own record of entry flags has to start empty.
  EXPECT_EQ(static_cast<C4D_Operator_ParticleForces_Object*>(f.Add(kForces, "node", root)->GetNodeData())->entryFlags,
            std::vector<LONG>{});
}

TEST_F(ParticleOperatorNodes, TheVelocitySourceShowsItsOwnSettings) {
  BaseObject* op = f.Add(kAdvection, "advection", root);
  // Order is visible for the odd sources 1 and 3, the integrator for 2 and 3. Source 0 therefore
  // hides both and source 3 shows both, while the substeps stay visible throughout.
  const struct {
    LONG source;
    bool order, integrator;  // hidden
  } cases[] = {{0, true, true}, {1, false, true}, {2, true, false}, {3, false, false}};
  // One node takes the four values in turn, so a row also fails if the visibility set by the row
  // before it sticks.
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLPADVECTION_VELOCITY, GeData(c.source));
    EXPECT_EQ(Hidden(op, TLPADVECTION_ORDER), c.order) << c.source;
    EXPECT_EQ(Hidden(op, TLPADVECTION_INTEGRATOR), c.integrator) << c.source;
    EXPECT_FALSE(Hidden(op, TLPADVECTION_SUBSTEPS)) << c.source;
  }
}

TEST_F(ParticleOperatorNodes, ButtonsListTheScenesMatchingNodes) {
  // The scene holds a candidate for each button plus nodes that must be left out of some menus,
  // such as "heat" for the target and "almost" for the instant operators.
  BaseObject* advection = f.Add(kAdvection, "advection", root);
  BaseObject* forces = f.Add(kForces, "forces", root);
  BaseObject* transfer = f.Add(kGridToParticles, "transfer", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(kGas, "gas", root);
  f.Add(ID_TLPFORCE_ACCELERATION, "gravity", root);
  f.Add(ID_TLDURATION_NODE, "window", root);
  f.Add(ID_TLPROPERTY_VECTOR_NODE, "drift", root);
  f.Add(ID_TLPROPERTY_SCALAR_NODE, "heat", root);
  BaseObject* spawn = f.Add(kSpawn, "spawn", root);
  f.Add(kRepulsion, "repulsion", root);
  f.Add(kNotInstant, "almost", root);
  ASSERT_NE(SceneOf(f, advection), nullptr);

  const std::vector<std::string> vectorKinds = {"+1300038", "+1300051", "+1300132", "+1300094", "+1300095",
                                                "+1300096", "+1300097", "+1300119", "+1300120"};
  // Of the two property nodes only the vector one belongs here: "drift" is expected and "heat" is
  // not, although the property button of the transfer node offers both.
  std::vector<std::string> target = {"drift"};
  target.insert(target.end(), vectorKinds.begin(), vectorKinds.end());
  // Built from the same table that supplies the property entries, so a kind added there needs no
  // edit here. Entries with id 0 are skipped.
  const std::vector<std::string> properties = [] {
    std::vector<std::string> out = {"drift", "heat"};
    for (const auto& e : ParticlePropertyPopupEntries())
      if (e.id) out.push_back("+" + std::to_string(e.id));  // separators are no entries
    return out;
  }();
  const MenuCase cases[] = {
      {advection, TLPADVECTION_PARTICLEGROUP_LINK, {"group", "+1300036"}},
      {advection, TLPADVECTION_SOLVERS_LINK, {"gas", "+1300002", "+1300003"}},
      // Only settings objects whose data kinds are exactly the instant-operator kind.
      {advection, TLPADVECTION_INSTANTOPERATORS_LINK, {"spawn", "repulsion", "+1300110", "+1300109"}},
      {forces, TLPARTICLEFORCES_GROUPS_LINK, {"group", "+1300036"}},
      {forces,
       TLPARTICLEFORCES_FORCES_LINK,
       {"gravity", "+1300055", "+1300060", "+1300015", "+1300142", "+1300161", "+1300089", "+1300115"}},
      {forces, TLPARTICLEFORCES_TARGET_LINK, target},
      {forces, TLPARTICLEFORCES_DURATION_LINK, {"window", "+1028240"}},
      {transfer, TLGRIDTOPARTICLES_GROUPS_LINK, {"group", "+1300036"}},
      {transfer,
       TLGRIDTOPARTICLES_SOURCE_LINK,
       {"gas", "+1028106", "+1300133", "+1300002", "+1300003", "+1300027", "+1300030", "+1300029", "+1300028",
        "+1300112"}},
      {transfer, TLGRIDTOPARTICLES_PROPERTY_LINK, properties},
      {transfer, TLGRIDTOPARTICLES_DURATION_LINK, {"window", "+1028240"}},
  };
  ExpectMenus(cases);

  // Listed operators and the node itself are never offered.
  hostkit::AddToList(advection, TLPADVECTION_INSTANTOPERATORS, spawn);
  const MenuCase listed[] = {{advection, TLPADVECTION_INSTANTOPERATORS_LINK, {"repulsion", "+1300110", "+1300109"}}};
  ExpectMenus(listed);
}

TEST_F(ParticleOperatorNodes, EntriesAddedByMenuCarryTheirFlags) {
  BaseObject* advection = f.Add(kAdvection, "advection", root);
  BaseObject* forces = f.Add(kForces, "forces", root);
  BaseObject* transfer = f.Add(kGridToParticles, "transfer", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(kGas, "gas", root);
  f.Add(kSpawn, "spawn", root);
  f.Add(ID_TLPFORCE_ACCELERATION, "gravity", root);
  ASSERT_NE(SceneOf(f, advection), nullptr);
  // Entries in the two group lists carry 2, and those in the forces, solver and instant-operator
  // lists carry 0.
  const struct {
    BaseObject* op;
    LONG button, list, flags;
  } cases[] = {
      {transfer, TLGRIDTOPARTICLES_GROUPS_LINK, TLGRIDTOPARTICLES_GROUPS, 2},
      {forces, TLPARTICLEFORCES_GROUPS_LINK, TLPARTICLEFORCES_GROUPS, 2},
      {forces, TLPARTICLEFORCES_FORCES_LINK, TLPARTICLEFORCES_FORCES, 0},
      {advection, TLPADVECTION_SOLVERS_LINK, TLPADVECTION_SOLVERS, 0},
      {advection, TLPADVECTION_INSTANTOPERATORS_LINK, TLPADVECTION_INSTANTOPERATORS, 0},
  };
  for (const auto& c : cases) {
    // The choice has to be set before the press that opens the popup. Index 0 is the first entry,
    // which is the node already in the scene, for example "group" or "gas".
    hostkit::ChoosePopupEntry(0);
    EXPECT_TRUE(Press(c.op, c.button)) << c.button;
    InExcludeData* list = List(c.op, c.list);
    // Null and a wrong count both stop the test here, since GetFlags(0) needs a list with an entry
    // at index 0.
    ASSERT_TRUE(list && list->GetObjectCount() == 1) << c.button;
    EXPECT_EQ(list->GetFlags(0), c.flags) << c.button;
  }
}

TEST_F(ParticleOperatorNodes, ButtonsOutsideASimulationDoNothing) {
  // The scene does contain a root and a group, so an empty result below comes from where the
  // pressed nodes stand and not from a lack of things to offer.
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "group", root);
  ASSERT_NE(SceneOf(f, group), nullptr);
  // The casts make every element a pair of two LONGs; the braced list can only be deduced if all
  // its elements have the same type.
  for (const auto& [type, button] : {std::pair{kAdvection, LONG(TLPADVECTION_PARTICLEGROUP_LINK)},
                                     std::pair{kForces, LONG(TLPARTICLEFORCES_TARGET_LINK)},
                                     std::pair{kGridToParticles, LONG(TLGRIDTOPARTICLES_PROPERTY_LINK)}}) {
    // Added without the root as parent, unlike the nodes of the other tests.
    BaseObject* loose = f.Add(type, "loose");
    EXPECT_TRUE(Press(loose, button)) << type;
  }
  // Checked once after the loop: none of the three presses may have asked for a popup, though each
  // was reported as handled.
  EXPECT_TRUE(hostkit::PopupRequests().empty());
}

TEST_F(ParticleOperatorNodes, AGroupMadeFromTheMenuIsMovedByItsAdvectionNode) {
  // A domain of 4 with cells of 0.25 gives 16 cells along a side, and the gas box below reaches to
  // the same 4.0 on each axis.
  hostkit::SetParam(root, kRootDomainSize, GeData(4.0));
  hostkit::SetParam(root, kRootScale, GeData(1.0));
  hostkit::SetParam(root, kRootCellSize, GeData(0.25));
  BaseObject* gas = f.Add(kGas, "gas", root);
  hostkit::SetParam(gas, grid_ops::kParamBoxMax, GeData(Vector(4.0, 4.0, 4.0)));
  // The motion is along x alone, which is what the closing checks rely on: x has to grow while y
  // and z keep their values.
  hostkit::SetParam(gas, grid_ops::kParamCellsPerStep, GeData(Vector(1.0, 0.0, 0.0)));
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "group", root);
  ASSERT_NE(SceneOf(f, group), nullptr);
  // Cinema 4D sends this message to an object created from a menu. Here it is sent by hand, and
  // handling it is what puts the advection node below the group.
  group->Message(MSG_MENUPREPARE, f.doc());

  BaseObject* advection = group->GetDown();
  ASSERT_NE(advection, nullptr);
  ASSERT_EQ(advection->GetType(), kAdvection);
  // A matching type id does not prove which class backs the node, so the node data is tested as
  // well.
  ASSERT_NE(dynamic_cast<C4D_Operator_ParticleAdvection_Object*>(advection->GetNodeData()), nullptr);
  const BaseContainer* bc = advection->GetDataInstance();
  EXPECT_EQ(bc->GetLink(TLPADVECTION_PARTICLEGROUP, f.doc()), group);
  // The liquid row: type 2, boundary collisions, the containers' field with ballistic flight
  // outside them.
  EXPECT_EQ(bc->GetLong(TLPADVECTION_TYPE), 2);
  EXPECT_EQ(bc->GetLong(TLPADVECTION_COLLISION), 2);
  EXPECT_EQ(bc->GetLong(TLPADVECTION_VELOCITY), 3);

  TolumScene* scene = SceneOf(f, group);
  ASSERT_NE(scene, nullptr);
  // The cast gives null both when the scene has no engine object for the node and when that object
  // is of another class; the assertion after it covers both.
  auto* g = dynamic_cast<ParticleGroup*>(scene->GetContainer(kCategoryParticle).Find(group));
  ASSERT_NE(g, nullptr);
  // The advection node needs its own engine object in the scene, or the steps below would have
  // nothing to move the particle with.
  ASSERT_NE(scene->GetContainer(kCategoryOperator).Find(advection), nullptr);
  // Type 2 matches the type the new advection node was just seen to handle, and the cells read at
  // the end are those of type 2 as well.
  TolumParticle* p = g->NewParticle(2);
  ASSERT_NE(p, nullptr);
  const Vec3D<double> start(2.0, 2.0, 2.0);
  p->position = start;
  // Three steps, at frames 2, 3 and 4. The time is set before each step so that every step sees a
  // new frame.
  for (LONG frame = 2; frame <= 4; ++frame) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    f.Step();
  }
  // The particle is read back from the group's cells instead of through p, so the check is on what
  // the group holds after the steps. The cell must not be empty before its first element is used.
  const ParticleCell* cell = g->GetFactoryCells(2);
  ASSERT_TRUE(cell && !cell->empty());
  const Vec3D<double> moved = (*cell)[0]->position - start;
  EXPECT_GT(moved.x, 0.0);
  // Around 0 this comparison leaves practically no tolerance, so even a slight drift across the
  // flow fails.
  EXPECT_DOUBLE_EQ(moved.y, 0.0);
  EXPECT_DOUBLE_EQ(moved.z, 0.0);
}

}  // namespace
