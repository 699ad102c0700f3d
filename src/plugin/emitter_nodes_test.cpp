// The grid emitter's host objects as the plug-in registers them: "Emitter::Grid" with its link and
// building buttons, "Value", and the link buttons of "ROP::Forces".
#include "emitters/emitter_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_base.h"
#include "description/tl_duration.h"
#include "geometry/geometry_nodes.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kEmitter = ID_TLGRIDEMITTER, kRate = ID_TLEMISSIONRATE, kRigidForces = 1300123;
constexpr LONG kPair = 1300012, kSettings = 1300024, kDuration = 1028240, kVolume = 1028106, kCsg = 1300034,
               kSolverHost = 1300002, kBuoyancy = 1300015;
// Parameter ids on the pair node: 1000 holds the link to the channel or solver host, 1001 the link
// to the settings node.
constexpr LONG kPairChannel = 1000, kPairSettings = 1001;

// A solver engine object, enough for the pressure emitter's target.
class FakeSolver : public iObject {
 public:
  FakeSolver(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // Type and category are what let the scene file this object among its solvers, which is where
  // the pressure command finds its target.
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
};

class EmitterNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kPair, kSettings, kDuration, kVolume, kCsg, kSolverHost, kBuoyancy>(
        Filename(PTL_FOLDER), {kEmitter, kRate, kRigidForces});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  // The list of refused types is static and outlives a test, so it is emptied both before and
  // after each one. Otherwise a node type refused in one test could not be made in the next.
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    StandIn::refused.clear();
    root = f.Add(kRoot, "root");
  }
  void TearDown() override { StandIn::refused.clear(); }

  // Returns the list's objects in list order. A parameter that was never set gives an empty
  // result, just like an empty list, so a test that has to tell the two apart must look at the
  // stored data itself.
  static std::vector<BaseList2D*> Listed(BaseObject* op, LONG id) {
    std::vector<BaseList2D*> out;
    const auto* list =
        static_cast<const InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    if (list)
      for (LONG i = 0; i < list->GetObjectCount(); ++i) out.push_back(list->ObjectFromIndex(op->GetDocument(), i));
    return out;
  }
  // Direct children only, from first to last; a test that wants the settings below a pair calls
  // this again on the pair.
  static std::vector<BaseObject*> Children(BaseObject* op) {
    std::vector<BaseObject*> out;
    for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) out.push_back(c);
    return out;
  }
  // The cast is not checked, so op has to be a node whose data is a StandIn, as pairs, settings
  // and time windows are in this suite.
  static int Updates(BaseObject* op) { return static_cast<StandIn*>(op->GetNodeData())->updates; }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(EmitterNodes, NewNodesHoldTheirDefaults) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  BaseObject* rate = f.Add(kRate, "rate", root);
  ASSERT_NE(emitter, nullptr);
  ASSERT_NE(rate, nullptr);
  EXPECT_TRUE(Listed(emitter, TLGRIDEMITTER_PAIRS).empty());
  // An empty result from Listed could also mean that no list exists, so this makes sure the empty
  // list is really stored.
  EXPECT_NE(emitter->GetDataInstance()->GetCustomDataType(TLGRIDEMITTER_PAIRS, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  // The source link is not merely empty: no value is stored under its id.
  EXPECT_EQ(emitter->GetDataInstance()->GetDataPointer(TLGRIDEMITTER_SOURCE), nullptr);

  struct Case {
    BaseObject* op;
    LONG id;
    GeData value;  // empty: the parameter stays unset
  };
  const Case cases[] = {
      {emitter, TLBASE_STAGE, GeData(LONG(0))},
      {emitter, TLBASE_PRIORITY, GeData(LONG(0))},
      {emitter, TLBASE_ITERATIONS, GeData(LONG(0))},
      {emitter, TLBASE_RUNALONE, GeData(LONG(1))},
      {rate, TLRATE_KIND, GeData(LONG(0))},
      {rate, TLRATE_SCALAR, GeData(1.0)},
      {rate, TLRATE_VECTOR, GeData(Vector(1, 0, 0))},
      {rate, TLRATE_INTEGER, GeData(LONG(100))},
      {rate, TLBASE_STAGE, GeData()},
      {rate, TLBASE_PRIORITY, GeData()},
      {rate, TLBASE_RUNALONE, GeData()},
      {rate, TLBASE_ITERATIONS, GeData()},
      {rate, TLBASE_CONSTRAINTS, GeData()},
  };
  for (const Case& c : cases) {
    const GeData* stored = c.op->GetDataInstance()->GetDataPointer(c.id);
    // A default-built GeData has type DA_NIL, which marks a parameter that must have no stored
    // value. The rate node leaves the stage, priority and iteration fields unset, while the
    // emitter stores them as 0.
    if (c.value.GetType() == DA_NIL) {
      EXPECT_EQ(stored, nullptr) << c.op->GetName().Std() << " " << c.id;
      continue;
    }
    ASSERT_NE(stored, nullptr) << c.op->GetName().Std() << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.op->GetName().Std() << " " << c.id;
  }

  // Asks the node for its geometry directly, without a host cache. The result belongs to the test,
  // which frees it at the end.
  BaseObject* geometry = static_cast<ObjectData*>(emitter->GetNodeData())->GetVirtualObjects(emitter, nullptr);
  ASSERT_NE(dynamic_cast<PolygonObject*>(geometry), nullptr);
  EXPECT_EQ(static_cast<PolygonObject*>(geometry)->GetPointCount(), 0);
  BaseObject::Free(geometry);
}

TEST_F(EmitterNodes, ValueShowsOnlyTheValueOfItsKind) {
  BaseObject* rate = f.Add(kRate, "rate", root);
  struct Case {
    LONG kind;
    bool scalar, vector, integer;
  };
  // Kinds 0, 1 and 2 each show one value. Kind 5 matches none of them and hides all three, so an
  // out-of-range kind must not fall back to the scalar.
  const Case cases[] = {
      {0, true, false, false}, {1, false, true, false}, {2, false, false, true}, {5, false, false, false}};
  for (const Case& c : cases) {
    hostkit::SetParam(rate, TLRATE_KIND, GeData(c.kind));
    EXPECT_EQ(Hidden(rate, TLRATE_SCALAR), !c.scalar) << c.kind;
    EXPECT_EQ(Hidden(rate, TLRATE_VECTOR), !c.vector) << c.kind;
    EXPECT_EQ(Hidden(rate, TLRATE_INTEGER), !c.integer) << c.kind;
    EXPECT_TRUE(Hidden(rate, TLBASE_GROUP)) << c.kind;
    EXPECT_FALSE(Hidden(rate, TLRATE_KIND)) << c.kind;
  }
}

TEST_F(EmitterNodes, NewPairTwiceMakesTwoPairsEachWithItsOwnSettings) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  ASSERT_NE(SceneOf(f, emitter), nullptr);
  EXPECT_TRUE(Press(emitter, TLGRIDEMITTER_NEW_PAIR));
  EXPECT_TRUE(Press(emitter, TLGRIDEMITTER_NEW_PAIR));

  // Children come in scene order, with the latest pair first. After presses that make A and then
  // B, this holds B, A while the emitter's list holds A, B.
  const std::vector<BaseObject*> pairs = Children(emitter);
  ASSERT_EQ(pairs.size(), 2u);
  // Each new pair goes first, so the list holds them in the opposite order.
  EXPECT_EQ(Listed(emitter, TLGRIDEMITTER_PAIRS), (std::vector<BaseList2D*>{pairs[1], pairs[0]}));
  for (BaseObject* pair : pairs) {
    EXPECT_EQ(pair->GetType(), kPair);
    const std::vector<BaseObject*> below = Children(pair);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0]->GetType(), kSettings);
    EXPECT_EQ(pair->GetDataInstance()->GetLink(kPairSettings, f.doc()), below[0]);
    // The command makes and links the settings but leaves the channel for the user to choose, so
    // nothing is stored for it.
    EXPECT_EQ(pair->GetDataInstance()->GetDataPointer(kPairChannel), nullptr);
    // One update for each new node: a second press must not update the nodes of the first again.
    EXPECT_EQ(Updates(pair), 1);
    EXPECT_EQ(Updates(below[0]), 1);
  }
  // The two pairs must not share a settings node, or editing one would change the other.
  EXPECT_NE(Children(pairs[0])[0], Children(pairs[1])[0]);
}

TEST_F(EmitterNodes, AnUnmadeNodeEndsTheCommandThere) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  ASSERT_NE(SceneOf(f, emitter), nullptr);
  // The pair is made and listed before its settings are. With the settings refused the pair
  // therefore stays, listed but without a child or a settings link.
  StandIn::refused = {kSettings};
  Press(emitter, TLGRIDEMITTER_NEW_PAIR);
  const std::vector<BaseObject*> pairs = Children(emitter);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(Listed(emitter, TLGRIDEMITTER_PAIRS).size(), 1u);
  EXPECT_EQ(pairs[0]->GetDown(), nullptr);
  EXPECT_EQ(pairs[0]->GetDataInstance()->GetLink(kPairSettings, f.doc()), nullptr);

  // With the pair itself refused nothing is added, so both counts stay at the 1 left by the first
  // press.
  StandIn::refused = {kPair};
  Press(emitter, TLGRIDEMITTER_NEW_PAIR);
  EXPECT_EQ(Children(emitter).size(), 1u);
  EXPECT_EQ(Listed(emitter, TLGRIDEMITTER_PAIRS).size(), 1u);
}

TEST_F(EmitterNodes, LoopWindowIsATimeWindowBelowTheEmitterAndStaysUnlinked) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  ASSERT_NE(SceneOf(f, emitter), nullptr);
  // A copy of all the emitter's parameters, compared after the press. It shows that the command
  // writes no link or other value into the emitter, although the window is placed below it.
  const BaseContainer before = *emitter->GetDataInstance();
  Press(emitter, TLGRIDEMITTER_LOOP_WINDOW);
  BaseObject* window = emitter->GetDown();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->GetType(), kDuration);
  const BaseContainer* bc = window->GetDataInstance();
  EXPECT_DOUBLE_EQ(bc->GetReal(TLDURATION_LENGTH), 0.2);
  EXPECT_EQ(bc->GetLong(TLDURATION_REPEAT), 10);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLDURATION_GAP), 0.5);
  // The name starts with a space, which is part of the expected text.
  EXPECT_EQ(window->GetName(), String(" Loop"));
  EXPECT_EQ(Updates(window), 1);
  EXPECT_TRUE(*emitter->GetDataInstance() == before);
}

TEST_F(EmitterNodes, PressureEmitterSharesTheVolumeAndTargetsTheFirstSolver) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  BaseObject* volume = f.Add(kVolume, "volume", root);
  BaseObject* after = f.Add(kCsg, "after", root);
  // Moves this object to the place right behind the emitter. It has to be taken out of the scene
  // before it can be inserted again. The new emitter must then appear between the two, which an
  // insertion at the end of the level would not do.
  after->Remove();
  f.doc()->InsertObject(after, nullptr, emitter);
  hostkit::SetLinkParam(emitter, TLGRIDEMITTER_SOURCE, volume);
  TolumScene* scene = SceneOf(f, emitter);
  ASSERT_NE(scene, nullptr);

  // Both rounds use the same emitter. The second press also inserts right behind it, so GetNext
  // gives the newest pressure emitter each time and the one from the first round moves further
  // down.
  for (const bool withSolver : {false, true}) {
    SCOPED_TRACE(withSolver);
    // Stays null in the round without a solver, and the channel link is compared with it below: no
    // solver means an empty link, otherwise the link points to the solver's host object.
    BaseObject* solverHost = nullptr;
    if (withSolver) {
      solverHost = f.Add(kSolverHost, "gas", root);
      ASSERT_TRUE(scene->AddObject(kCategorySolver, new FakeSolver(solverHost, scene)));
    }
    Press(emitter, TLGRIDEMITTER_PRESSURE_EMITTER);
    BaseObject* pressure = emitter->GetNext();
    ASSERT_NE(pressure, nullptr);
    EXPECT_EQ(pressure->GetType(), kEmitter);
    EXPECT_EQ(pressure->GetName(), String("Pressure Emitter"));
    // The new emitter links the very same volume object, not a copy of it.
    EXPECT_EQ(pressure->GetDataInstance()->GetLink(TLGRIDEMITTER_SOURCE, f.doc()), volume);
    BaseObject* pair = pressure->GetDown();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->GetName(), String("Pressure Channel/Settings"));
    EXPECT_EQ(Listed(pressure, TLGRIDEMITTER_PAIRS), (std::vector<BaseList2D*>{pair}));
    EXPECT_EQ(pair->GetDataInstance()->GetLink(kPairChannel, f.doc()), solverHost);
    BaseObject* settings = pair->GetDown();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetName(), String("Pressure Emission Settings"));
    EXPECT_EQ(pair->GetDataInstance()->GetLink(kPairSettings, f.doc()), settings);
    // The node it came from keeps its own pairs.
    EXPECT_TRUE(Listed(emitter, TLGRIDEMITTER_PAIRS).empty());
  }
}

TEST_F(EmitterNodes, LinkButtonsOfferVolumesAndChannelPairs) {
  BaseObject* emitter = f.Add(kEmitter, "emitter", root);
  f.Add(kPair, "pair", root);
  ASSERT_NE(SceneOf(f, emitter), nullptr);
  hostkit::CancelPopup();
  Press(emitter, TLGRIDEMITTER_SOURCE_LINK);
  const std::vector<std::string> volumeMenu = LastMenu();
  // Guards the iterator arithmetic below, which steps back two entries from the end.
  ASSERT_GE(volumeMenu.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(volumeMenu.end() - 2, volumeMenu.end()),
            (std::vector<std::string>{"+1300034", "+1028106"}));
  // The first menu id stands for the first scene object offered, here the pair made above. The
  // choice has to be set before the button is pressed, because the popup is answered during the
  // press.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(emitter, TLGRIDEMITTER_PAIRS_LINK);
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"pair", "+1300012"}));
  ASSERT_EQ(Listed(emitter, TLGRIDEMITTER_PAIRS).size(), 1u);
  EXPECT_EQ(Listed(emitter, TLGRIDEMITTER_PAIRS)[0]->GetName(), String("pair"));
}

TEST_F(EmitterNodes, RigidForcesButtonsFillTheirLists) {
  BaseObject* node = f.Add(kRigidForces, "rigid", root);
  f.Add(kBuoyancy, "lift", root);
  ASSERT_NE(SceneOf(f, node), nullptr);
  // Picks the first scene object, so the existing buoyancy node is put into the list and no new
  // one is made.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  EXPECT_TRUE(Press(node, TLRIGIDFORCES_FORCES_LINK));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"lift", "+1300055", "+1300060", "+1300015", "+1300142", "+1300161",
                                                  "+1300089", "+1300115"}));
  ASSERT_EQ(Listed(node, TLRIGIDFORCES_FORCES).size(), 1u);
  EXPECT_EQ(Listed(node, TLRIGIDFORCES_FORCES)[0]->GetName(), String("lift"));

  // Choosing by type id instead takes the entry that makes a new node. No volume exists in this
  // scene, so the menu has that one entry.
  hostkit::ChoosePopupId(kVolume);
  EXPECT_TRUE(Press(node, TLRIGIDFORCES_VOLUMES_LINK));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"+1028106"}));
  ASSERT_EQ(Listed(node, TLRIGIDFORCES_VOLUMES).size(), 1u);
  // The new volume is placed directly below the forces node, and the list refers to that same
  // object.
  EXPECT_EQ(Listed(node, TLRIGIDFORCES_VOLUMES)[0], node->GetDown());
}

TEST_F(EmitterNodes, ButtonsOutsideASimulationDoNothing) {
  BaseObject* inside = f.Add(kEmitter, "inside", root);
  BaseObject* emitter = f.Add(kEmitter, "loose");
  BaseObject* rigid = f.Add(kRigidForces, "loose rigid");
  // The document does hold a simulation, so the loose nodes are turned down because they stand
  // outside its root and not because no simulation exists.
  ASSERT_NE(SceneOf(f, inside), nullptr);
  for (LONG button : {LONG(TLGRIDEMITTER_SOURCE_LINK), LONG(TLGRIDEMITTER_PAIRS_LINK), LONG(TLGRIDEMITTER_NEW_PAIR),
                      LONG(TLGRIDEMITTER_LOOP_WINDOW), LONG(TLGRIDEMITTER_PRESSURE_EMITTER)})
    EXPECT_TRUE(Press(emitter, button)) << button;
  for (LONG button : {LONG(TLRIGIDFORCES_VOLUMES_LINK), LONG(TLRIGIDFORCES_FORCES_LINK)})
    EXPECT_TRUE(Press(rigid, button)) << button;
  // The presses are still answered with TRUE, but there must be no menu, no child and no new
  // neighbour: the loose rigid node is still the next object after the emitter.
  EXPECT_TRUE(hostkit::PopupRequests().empty());
  EXPECT_EQ(emitter->GetDown(), nullptr);
  EXPECT_EQ(emitter->GetNext(), rigid);
}

}  // namespace
