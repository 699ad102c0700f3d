// "POP::Property", "POP::Boids" and the three flocking forces as the plug-in registers them:
// defaults, description rules and link buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forces/particle_force_nodes.h"
#include "nodes/particle_group_node.h"
#include "nodes/particle_operator_nodes.h"
#include "nodes/property_nodes.h"
#include "nodes/settings_nodes.h"
#include "particles/particle_properties.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyPopupEntries;

// The five node types under test, held as LONG so that the case tables and type loops below can
// mix them freely.
constexpr LONG kProperty = ID_TLPOPPROPERTY, kFlock = ID_TLPOPFLOCK;
constexpr LONG kCohesion = ID_TLPFORCE_COHESION, kAlignment = ID_TLPFORCE_ALIGNMENT,
               kSeparation = ID_TLPFORCE_SEPARATION;

// Registration happens once for the suite, while each test gets a new document and its own root
// object, so nodes added by one test are not seen by the next. `dialogs` is declared before `f`,
// so it is constructed first and outlives the document when the fixture is destroyed.
class FlockPropertyNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Besides the five types under test, this registers the group, property and duration nodes,
    // because the tests link to them and expect them in the button menus.
    SceneRows::Register<>(Filename(PTL_FOLDER),
                          {kProperty, kFlock, kCohesion, kAlignment, kSeparation, ID_TLPARTICLEGROUP,
                           ID_TLPROPERTY_VECTOR_NODE, ID_TLPROPERTY_SCALAR_NODE, ID_TLDURATION_NODE});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing registration is
    // reported here and not as a null node later on.
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }
  // Every value Init writes has its place in the description.
  static void ExpectDescribed(BaseObject* op) {
    // Walks the stored container by index and looks each id up in the built description. The
    // ASSERT leaves only this helper, so the calling loop goes on to its next type.
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << op->GetType();
    const BaseContainer* bc = op->GetDataInstance();
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << op->GetType() << ": " << bc->GetIndexId(i);
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(FlockPropertyNodes, NewNodesHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // Each row gives a node type, a parameter id and the value a new node must hold there. Integers
  // are wrapped as LONG and reals as plain doubles, so that GeData is built with the intended
  // type.
  const Case cases[] = {
      {kProperty, 1008, GeData(LONG(2))}, {kProperty, 1009, GeData(LONG(1))},
      {kFlock, 1008, GeData(LONG(0))},    {kFlock, 1009, GeData(LONG(0))},    {kFlock, 1011, GeData(0.5)},
      {kFlock, 1012, GeData(0.3)},        {kFlock, 1013, GeData(0.15)},       {kFlock, 1014, GeData(2.0)},
      {kFlock, 1015, GeData(2.0)},        {kFlock, 1016, GeData(2.0)},        {kFlock, 1017, GeData(10.0)},
      {kFlock, 1018, GeData(0.5)},        {kFlock, 1019, GeData(5.0)},        {kFlock, 1020, GeData(0.3)},
      {kFlock, 1021, GeData(3.0)},        {kFlock, 1022, GeData(10.0)},       {kFlock, 1025, GeData(0.8)},
      {kFlock, 1026, GeData(3.0)},        {kFlock, 1028, GeData(0.5)},        {kFlock, 1027, GeData(TRUE)},
      // The three flocking rules start exactly alike.
      {kCohesion, 1000, GeData(-9.81)},   {kCohesion, 1003, GeData(1.0)},     {kAlignment, 1000, GeData(-9.81)},
      {kAlignment, 1003, GeData(1.0)},    {kSeparation, 1000, GeData(-9.81)}, {kSeparation, 1003, GeData(1.0)},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "node", root);
    ASSERT_NE(op, nullptr) << c.type;
    // The pointer tells an unset id from a stored zero. For the row {kFlock, 1008, 0}, a container
    // without the entry stops at the ASSERT below, where a getter with a default of 0 would have
    // hidden the gap.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  // The engine's fallbacks differ: the constant 5001 of "POP::Property" is not written.
  EXPECT_EQ(f.Add(kProperty, "node", root)->GetDataInstance()->GetDataPointer(5001), nullptr);
  for (LONG type : {kProperty, kFlock, kCohesion, kAlignment, kSeparation}) ExpectDescribed(f.Add(type, "node", root));
  for (LONG type : {kCohesion, kAlignment, kSeparation}) {
    BaseObject* op = f.Add(type, "rule", root);
    // The two checks together mean that the link entry has been written but points to nothing.
    EXPECT_NE(op->GetDataInstance()->GetDataPointer(1001), nullptr);
    EXPECT_EQ(op->GetDataInstance()->GetLink(1001, f.doc()), nullptr);
    EXPECT_TRUE(op->IsInstanceOf(ID_TLFORCE_DESCRIPTION_BASE));
    // A particle force: one handle.
    hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
    // The field is switched on first, so the single handle is what the object reports with its
    // field active. The cast relies on these types having ObjectData as their node data.
    EXPECT_EQ(static_cast<ObjectData*>(op->GetNodeData())->GetHandleCount(op), 1) << type;
  }
}

// Hiding depends on two inputs, the linked source and the value kind. Without a source, the kind
// selector shows together with the one constant it selects: 0 the real, 1 the vector, 2 the
// integer. With a source, the selector and all three constants are hidden, whatever the kind; the
// operation stays visible throughout.
TEST_F(FlockPropertyNodes, ThePropertyConstantShowsItsKindUntilASourceIsLinked) {
  BaseObject* op = f.Add(kProperty, "property", root);
  BaseObject* heat = f.Add(ID_TLPROPERTY_SCALAR_NODE, "heat", root);
  const struct {
    bool source;
    LONG kind;
    // True means hidden: the row {false, 1, false, true, false, true} expects the selector and the
    // vector to show, and the real and the integer to be hidden.
    bool kindHidden, real, vector, integer;  // hidden
  } cases[] = {
      {false, 0, false, false, true, true},
      {false, 1, false, true, false, true},
      {false, 2, false, true, true, false},
      {true, 0, true, true, true, true},
      {true, 1, true, true, true, true},
  };
  for (const auto& c : cases) {
    // One node serves all rows, so both inputs are set on each pass; otherwise the kind or link of
    // the previous row would carry over.
    hostkit::SetParam(op, TLPOPPROPERTY_VALUE_KIND, GeData(c.kind));
    hostkit::SetLinkParam(op, TLPOPPROPERTY_SOURCE, c.source ? heat : nullptr);
    // Labels a failure with the row's inputs: a linked source with kind 1 reads "1 1".
    const std::string at = std::to_string(c.source) + " " + std::to_string(c.kind);
    EXPECT_EQ(Hidden(op, TLPOPPROPERTY_VALUE_KIND), c.kindHidden) << at;
    EXPECT_EQ(Hidden(op, TLPOPPROPERTY_VALUE_REAL), c.real) << at;
    EXPECT_EQ(Hidden(op, TLPOPPROPERTY_VALUE_VECTOR), c.vector) << at;
    EXPECT_EQ(Hidden(op, TLPOPPROPERTY_VALUE_INTEGER), c.integer) << at;
    EXPECT_FALSE(Hidden(op, TLPOPPROPERTY_OPERATION)) << at;
  }
}

TEST_F(FlockPropertyNodes, FlightShowsOnlyWithPredators) {
  BaseObject* op = f.Add(kFlock, "boids", root);
  BaseObject* hunters = f.Add(ID_TLPARTICLEGROUP, "hunters", root);
  // The third pass removes the link again, which shows that the flight parameters follow the
  // current link and do not stay visible once shown.
  for (const bool linked : {false, true, false}) {
    hostkit::SetLinkParam(op, TLPOPFLOCK_PREDATORS, linked ? hunters : nullptr);
    for (LONG id : {TLPOPFLOCK_FLIGHT_GROUP, TLPOPFLOCK_FLIGHT, TLPOPFLOCK_FLIGHT_RADIUS})
      EXPECT_EQ(Hidden(op, id), !linked) << id << " " << linked;
    // These belong to the hunt and the flock's own motion, and must show with or without
    // predators.
    for (LONG id : {TLPOPFLOCK_CHASE, TLPOPFLOCK_CATCH, TLPOPFLOCK_SPEED}) EXPECT_FALSE(Hidden(op, id)) << id;
  }
}

// An expected menu lists the names of matching scene nodes first, then "+" and a type id for each
// kind that can be created. One node of each linkable kind is added, so a button that fails to
// filter would show a foreign name.
TEST_F(FlockPropertyNodes, ButtonsListTheScenesMatchingNodes) {
  BaseObject* property = f.Add(kProperty, "property", root);
  BaseObject* boids = f.Add(kFlock, "boids", root);
  BaseObject* cohesion = f.Add(kCohesion, "cohesion", root);
  BaseObject* steering = f.Add(kAlignment, "steering", root);
  BaseObject* separation = f.Add(kSeparation, "separation", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(ID_TLDURATION_NODE, "window", root);
  f.Add(ID_TLPROPERTY_VECTOR_NODE, "drift", root);
  ASSERT_NE(SceneOf(f, property), nullptr);
  // The creatable part comes from the popup table itself, so the expectation follows when that
  // table gains a property. Entries with id 0 are skipped, and "drift" leads as the one property
  // node in this scene.
  const std::vector<std::string> properties = [] {
    std::vector<std::string> out = {"drift"};
    for (const auto& e : ParticlePropertyPopupEntries())
      if (e.id) out.push_back("+" + std::to_string(e.id));
    return out;
  }();
  const struct {
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  } cases[] = {
      {property, TLPOPPROPERTY_PARTICLEGROUP_LINK, {"group", "+1300036"}},
      {property, TLPOPPROPERTY_SOURCE_LINK, properties},
      {property, TLPOPPROPERTY_TARGET_LINK, properties},
      {property, TLPOPPROPERTY_DURATION_LINK, {"window", "+1028240"}},
      {boids, TLPOPFLOCK_FLOCK_LINK, {"group", "+1300036"}},
      {boids, TLPOPFLOCK_PREDATORS_LINK, {"group", "+1300036"}},
      {boids, TLPOPFLOCK_DURATION_LINK, {"window", "+1028240"}},
      {cohesion, TLPFORCECOHESION_DURATION_LINK, {"window", "+1028240"}},
      {steering, TLPFORCEALIGNMENT_DURATION_LINK, {"window", "+1028240"}},
      {separation, TLPFORCESEPARATION_DURATION_LINK, {"window", "+1028240"}},
      {cohesion, TLFORCE_PARTICLEGROUP_MENU, {"group", "+1300036"}},
  };
  for (const auto& c : cases) {
    // The popup is cancelled before each press, so this loop compares menus without choosing a
    // link.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(c.op, c.button)) << c.button;
    // Vectors compare element by element, so the order of the entries counts as well as their
    // presence.
    EXPECT_EQ(LastMenu(), c.menu) << c.op->GetName().Std() << " " << c.button;
  }
  // Choosing links: the source and the target each into their own field.
  for (const LONG button : {LONG(TLPOPPROPERTY_SOURCE_LINK), LONG(TLPOPPROPERTY_TARGET_LINK)}) {
    // The choice is set again before each press. The first entry is "drift", as in the expected
    // menu above.
    hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
    Press(property, button);
  }
  const BaseContainer* bc = property->GetDataInstance();
  // Both fields are read after both presses, so a button that wrote into the other's field would
  // leave its own link null here.
  ASSERT_NE(bc->GetLink(TLPOPPROPERTY_SOURCE, f.doc()), nullptr);
  EXPECT_EQ(bc->GetLink(TLPOPPROPERTY_SOURCE, f.doc())->GetName(), String("drift"));
  ASSERT_NE(bc->GetLink(TLPOPPROPERTY_TARGET, f.doc()), nullptr);
  EXPECT_EQ(bc->GetLink(TLPOPPROPERTY_TARGET, f.doc())->GetName(), String("drift"));
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(separation, TLPFORCESEPARATION_DURATION_LINK);
  ASSERT_NE(separation->GetDataInstance()->GetLink(TLPFORCESEPARATION_DURATION, f.doc()), nullptr);
}

}  // namespace
