// The particle emitter and cell emitter host objects as the plug-in registers them:
// "Emitter::Particle In Volume", "POP::PointData To Grid" and "Emitter::Cell Iterator" with their
// defaults, rules and link buttons.
#include "emitters/particle_emitter_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/gradient.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;

constexpr LONG kFill = ID_TLPARTICLEGRIDEMITTER, kToGrid = ID_TLPARTICLETOGRID, kCells = ID_TLCELLEMITTER;
constexpr LONG kGroup = 1300036, kSettings = 1300026, kProperty = 1300037, kVolume = 1028106, kMesh = 1300143,
               kMultiMesh = 1300144, kChannelValue = 1300013, kDuration = 1028240, kScalar = 1300027,
               kGas = 1300002, kLiquid = 1300003, kViscous = 1300004, kCoffeeOperator = 1300059;

// Tests get their own document and root. Listed and ListCount read a node's list parameters: the
// first resolves the entries to objects, the second only counts them.
class ParticleEmitterNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kGroup, kProperty, kVolume, kMesh, kMultiMesh, kDuration, kScalar, kGas, kLiquid, kViscous,
                        kCoffeeOperator>(Filename(PTL_FOLDER), {kFill, kToGrid, kCells, kSettings, kChannelValue});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  // Entries are resolved in the node's document and kept in list order. A missing list gives an
  // empty result, the same as an empty list; ListCount tells the two apart.
  static std::vector<BaseList2D*> Listed(BaseObject* op, LONG id) {
    std::vector<BaseList2D*> out;
    const auto* list =
        static_cast<const InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    if (list)
      for (LONG i = 0; i < list->GetObjectCount(); ++i) out.push_back(list->ObjectFromIndex(op->GetDocument(), i));
    return out;
  }
  static LONG ListCount(BaseObject* op, LONG id) {
    const auto* list =
        static_cast<const InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    // The -1 marks a missing list, so that a test for 0 also proves that the list was created.
    return list ? list->GetObjectCount() : -1;
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ParticleEmitterNodes, NewNodesHoldTheirDefaults) {
  BaseObject* fill = f.Add(kFill, "fill", root);
  BaseObject* toGrid = f.Add(kToGrid, "to grid", root);
  BaseObject* cells = f.Add(kCells, "cells", root);
  ASSERT_TRUE(fill && toGrid && cells);
  // One table serves all three nodes. An empty GeData says that nothing may be stored under the
  // id, which is a different result from a stored zero.
  struct Case {
    BaseObject* op;
    LONG id;
    GeData value;  // empty: Init leaves it to the engine's fallback
  };
  const Case cases[] = {
      {fill, TLPGRIDEMITTER_GROUP, GeData()},
      {fill, TLPGRIDEMITTER_TYPE, GeData(LONG(2))},
      {fill, TLPGRIDEMITTER_SETTINGS, GeData()},
      {fill, TLPGRIDEMITTER_VOLUME, GeData()},
      {fill, TLPGRIDEMITTER_CONSTRAINT_PER_POINT, GeData(LONG(1))},
      {fill, TLPGRIDEMITTER_INNER_BAND, GeData(1.0)},
      {fill, TLPGRIDEMITTER_OUTER_BAND, GeData(0.0)},
      {fill, TLPGRIDEMITTER_THRESHOLD, GeData(-3.0)},
      {fill, TLPGRIDEMITTER_OUTER_EXPONENT, GeData(LONG(1))},
      {fill, TLPGRIDEMITTER_INNER_EXPONENT, GeData(LONG(1))},
      {fill, TLPGRIDEMITTER_SHADER, GeData()},
      {fill, TLPGRIDEMITTER_CLOSENESS, GeData(1.0)},
      {toGrid, TLPTOGRID_SOURCE, GeData()},
      {toGrid, TLPTOGRID_TYPE, GeData(LONG(0))},
      {toGrid, TLPTOGRID_FALLOFF, GeData(LONG(0))},
      {toGrid, TLPTOGRID_WEIGHT, GeData(1.0)},
      {toGrid, TLPTOGRID_WEIGHT_B, GeData(1.0)},
      {toGrid, TLPTOGRID_PER_SECOND, GeData(LONG(0))},
      {toGrid, TLPTOGRID_KEPT_1009, GeData(LONG(0))},
      {toGrid, TLPTOGRID_CONSTRAINT_MODE, GeData(LONG(0))},
      {toGrid, TLPTOGRID_RADIUS, GeData()},
      {toGrid, TLPTOGRID_DURATION, GeData()},
      {cells, TLCELLITERATOR_TARGET, GeData()},
      {cells, TLCELLITERATOR_CONTAINER_CHANNEL, GeData()},
  };
  for (const Case& c : cases) {
    const GeData* stored = c.op->GetDataInstance()->GetDataPointer(c.id);
    // A row without a value ends here, because the checks below would read through a null pointer.
    if (c.value.GetType() == DA_NIL) {
      EXPECT_EQ(stored, nullptr) << c.op->GetName().Std() << " " << c.id;
      continue;
    }
    ASSERT_NE(stored, nullptr) << c.op->GetName().Std() << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.op->GetName().Std() << " " << c.id;
  }
  // The first pair fixes the element type, with the id as a LONG; the braced pairs after it are
  // converted to that type.
  for (const auto& [op, id] : {std::pair{fill, LONG(TLPGRIDEMITTER_PROPERTIES)}, {fill, TLPGRIDEMITTER_SOLVERS},
                               {toGrid, TLPTOGRID_TARGETS}, {cells, TLCELLITERATOR_OPERATORS}})
    EXPECT_EQ(ListCount(op, id), 0) << op->GetName().Std() << " " << id;
  // Every node ends in the node base's values.
  for (BaseObject* op : {fill, toGrid, cells}) {
    const BaseContainer* bc = op->GetDataInstance();
    // The fallback of -1 can't be mistaken for the expected 0, so a value that was not stored
    // makes the check fail.
    EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0);
    EXPECT_EQ(bc->GetLong(TLBASE_ITERATIONS, -1), 0);
    EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE));
    EXPECT_EQ(ListCount(op, TLBASE_CONSTRAINTS), 0);
  }

  // The falloff gradient: black at 0, white at 1, linear.
  const auto* gradient =
      static_cast<const Gradient*>(toGrid->GetDataInstance()->GetCustomDataType(TLPTOGRID_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(gradient, nullptr);
  ASSERT_EQ(gradient->GetKnotCount(), 2);
  EXPECT_EQ(*gradient->GetKnot(0), (GradientKnot{Vector(0.0), 1.0, 0.0, 0.5}));
  EXPECT_EQ(*gradient->GetKnot(1), (GradientKnot{Vector(1.0), 1.0, 1.0, 0.5}));
  EXPECT_EQ(gradient->GetInterpolation(), 4);
  // Linear blending gives 0.25 at a quarter of the way from black to white; a smoothed curve would
  // give another value here.
  EXPECT_EQ(gradient->CalcGradientPixel(0.25), Vector(0.25));

  for (BaseObject* op : {fill, toGrid, cells}) {
    // The three nodes return an empty polygon object rather than null. It belongs to the caller,
    // which frees it at the end of the round.
    BaseObject* geometry = static_cast<ObjectData*>(op->GetNodeData())->GetVirtualObjects(op, nullptr);
    ASSERT_NE(dynamic_cast<PolygonObject*>(geometry), nullptr) << op->GetName().Std();
    EXPECT_EQ(static_cast<PolygonObject*>(geometry)->GetPointCount(), 0);
    EXPECT_EQ(static_cast<PolygonObject*>(geometry)->GetPolygonCount(), 0);
    BaseObject::Free(geometry);
  }
}

// A negative outer band reaches inside the surface. Its depth, limited to the range 0 to 1, is the
// least value the inner band may have, and a larger inner band is kept.
TEST_F(ParticleEmitterNodes, ValidationKeepsTheInnerBandAtLeastTheOuterBandsInsidePart) {
  BaseObject* fill = f.Add(kFill, "fill", root);
  struct Case {
    Real outer, inner, expected;
  };
  // An outer band of -0.4 raises an inner band of 0.1 to 0.4 but leaves 0.6. At -3 the limit is 1,
  // so 0.2 becomes 1 and 1.5 stays. An outer band of 0 or more gives a limit of 0, which only
  // lifts negative values.
  const Case cases[] = {
      {-0.4, 0.1, 0.4},  {-0.4, 0.6, 0.6}, {-3.0, 0.2, 1.0}, {-3.0, 1.5, 1.5},
      {0.0, -0.3, 0.0},  {0.5, -2.0, 0.0}, {0.5, 0.3, 0.3},  {-1.0, 1.0, 1.0},
  };
  DescriptionValidate validate;
  validate.doc = f.doc();
  for (const Case& c : cases) {
    BaseContainer* bc = fill->GetDataInstance();
    // The values go straight into the container, so a pair that breaks the rule is in place when
    // the message arrives.
    bc->SetReal(TLPGRIDEMITTER_OUTER_BAND, c.outer);
    bc->SetReal(TLPGRIDEMITTER_INNER_BAND, c.inner);
    EXPECT_TRUE(fill->Message(MSG_DESCRIPTION_VALIDATE, &validate));
    EXPECT_DOUBLE_EQ(bc->GetReal(TLPGRIDEMITTER_INNER_BAND), c.expected) << c.outer << " " << c.inner;
    // Only the inner band is corrected; the outer band is the reference and has to keep its value,
    // even at -3.
    EXPECT_DOUBLE_EQ(bc->GetReal(TLPGRIDEMITTER_OUTER_BAND), c.outer);
  }
  // Without its data the message changes nothing.
  fill->GetDataInstance()->SetReal(TLPGRIDEMITTER_OUTER_BAND, -0.5);
  // Had the rule run, the inner band would have become 0.5, so the 0 read below proves that
  // nothing was changed.
  fill->GetDataInstance()->SetReal(TLPGRIDEMITTER_INNER_BAND, 0.0);
  fill->Message(MSG_DESCRIPTION_VALIDATE, nullptr);
  EXPECT_EQ(fill->GetDataInstance()->GetReal(TLPGRIDEMITTER_INNER_BAND), 0.0);
}

// Deleting a node does not shorten the lists that name it. The volume filler drops such entries
// from its property list when it handles its next message.
TEST_F(ParticleEmitterNodes, PropertyEntriesOfDeletedNodesGoAtTheNextMessage) {
  BaseObject* fill = f.Add(kFill, "fill", root);
  std::vector<BaseObject*> properties;
  for (const char* name : {"a", "b", "c", "d"}) {
    properties.push_back(f.Add(kProperty, name, root));
    hostkit::AddToList(fill, TLPGRIDEMITTER_PROPERTIES, properties.back());
  }
  // The same node is also put in the solver list, to show below that this list keeps its entry
  // after the node is gone.
  hostkit::AddToList(fill, TLPGRIDEMITTER_SOLVERS, properties[3]);
  // Two neighbours in the list, then the last one.
  for (int i : {1, 2, 3}) {
    // The object is taken out of the document before it is freed, as the document must not keep a
    // pointer to it.
    properties[i]->Remove();
    BaseObject::Free(properties[i]);
  }
  // The count is still 4 although three nodes are gone, so the shorter list below is the work of
  // the message.
  ASSERT_EQ(ListCount(fill, TLPGRIDEMITTER_PROPERTIES), 4);
  fill->Message(MSG_UPDATE, nullptr);
  // Entries 1 and 2 are neighbours: a forward loop that removes an entry and then steps on would
  // skip the second. Entry 3 tests the end of the list, and entry 0 must survive.
  EXPECT_EQ(Listed(fill, TLPGRIDEMITTER_PROPERTIES), (std::vector<BaseList2D*>{properties[0]}));
  EXPECT_EQ(ListCount(fill, TLPGRIDEMITTER_SOLVERS), 1) << "only the property list is tidied";

  // A node without the list, and a null list, are left alone.
  fill->GetDataInstance()->RemoveData(TLPGRIDEMITTER_PROPERTIES);
  EXPECT_TRUE(fill->Message(MSG_UPDATE, nullptr));
  RemoveStaleListEntries(nullptr, f.doc());
}

// The grid transfer hides parameters by its falloff and by the type of its source, the cell
// iterator by the type of its target. The volume filler has no such rule for the ids tested.
TEST_F(ParticleEmitterNodes, DescriptionsShowWhatTheSettingsUse) {
  BaseObject* toGrid = f.Add(kToGrid, "to grid", root);
  BaseObject* cells = f.Add(kCells, "cells", root);
  BaseObject* fill = f.Add(kFill, "fill", root);
  struct Source {
    LONG type;  // 0: no link
    bool typeShown;
  };
  // Groups have particle types, so the type choice stays for them as well as for no link and a
  // scalar source. The two mesh sources hide it.
  for (const Source& s : {Source{0, true}, {kGroup, true}, {kMesh, false}, {kMultiMesh, false}, {kScalar, true}}) {
    BaseObject* source = s.type ? f.Add(s.type, "source", root) : nullptr;
    hostkit::SetLinkParam(toGrid, TLPTOGRID_SOURCE, source);
    // The falloff is run through for each source, which shows that the two rules do not affect
    // each other: the gradient appears only with falloff 2, whatever is linked.
    for (LONG falloff : {0, 1, 2}) {
      hostkit::SetParam(toGrid, TLPTOGRID_FALLOFF, GeData(falloff));
      EXPECT_EQ(Hidden(toGrid, TLPTOGRID_GRADIENT), falloff != 2) << s.type << " " << falloff;
      EXPECT_EQ(Hidden(toGrid, TLPTOGRID_TYPE), !s.typeShown) << s.type << " " << falloff;
      EXPECT_FALSE(Hidden(toGrid, TLPTOGRID_RADIUS));
    }
  }
  struct Target {
    LONG type;
    bool channelShown;
  };
  // The container channel shows only for the gas, liquid and viscous targets. No link, a scalar
  // channel and a particle group leave it hidden.
  for (const Target& t : {Target{0, false}, {kScalar, false}, {kGas, true}, {kLiquid, true}, {kViscous, true},
                          {kGroup, false}}) {
    BaseObject* target = t.type ? f.Add(t.type, "target", root) : nullptr;
    hostkit::SetLinkParam(cells, TLCELLITERATOR_TARGET, target);
    EXPECT_EQ(Hidden(cells, TLCELLITERATOR_CONTAINER_CHANNEL), !t.channelShown) << t.type;
    EXPECT_FALSE(Hidden(cells, TLCELLITERATOR_OPERATORS)) << t.type;
  }
  // The volume filler hides nothing.
  for (LONG id : {TLPGRIDEMITTER_TYPE, TLPGRIDEMITTER_INNER_BAND, TLPGRIDEMITTER_SHADER, TLPGRIDEMITTER_SOLVERS})
    EXPECT_FALSE(Hidden(fill, id)) << id;
  Description d;
  // Hidden gave false for the ids above; building the description directly also proves that it
  // exists and holds the closeness parameter.
  EXPECT_TRUE(BuildNodeDescription(fill, &d));
  EXPECT_NE(d.GetParameterI(DescID(TLPGRIDEMITTER_CLOSENESS)), nullptr);
}

// A menu lists the matching nodes of the scene first and then the kinds that can be created,
// written as a plus sign and the type id. Nodes of other kinds are in the scene so that a wrong
// filter would show.
TEST_F(ParticleEmitterNodes, ButtonsListTheScenesMatchingNodes) {
  BaseObject* fill = f.Add(kFill, "fill", root);
  BaseObject* toGrid = f.Add(kToGrid, "to grid", root);
  BaseObject* cells = f.Add(kCells, "cells", root);
  f.Add(kGroup, "group", root);
  f.Add(kSettings, "settings", root);
  f.Add(kChannelValue, "value", root);
  f.Add(kDuration, "window", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kGas, "gas", root);
  f.Add(kCoffeeOperator, "script", root);
  // The buttons work on the simulation scene of their node, so its existence is settled before the
  // first press.
  ASSERT_NE(SceneOf(f, fill), nullptr);

  struct Case {
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  };
  // The cell target takes both the scalar channel "smoke" and the container "gas", listed in the
  // order in which they were added, before the kinds to create.
  const Case cases[] = {
      {fill, TLPGRIDEMITTER_GROUP_LINK, {"group", "+1300036"}},
      {fill, TLPGRIDEMITTER_SETTINGS_LINK, {"settings", "+1300026"}},
      {toGrid, TLPTOGRID_SOURCE_LINK, {"group", "+1300036", "+1300143", "+1300144"}},
      {toGrid, TLPTOGRID_DURATION_LINK, {"window", "+1028240"}},
      {toGrid, TLPTOGRID_TARGETS_LINK, {"value", "+1300013"}},
      {cells,
       TLCELLITERATOR_TARGET_LINK,
       {"smoke", "gas", "+1300027", "+1300029", "+1300028", "+1300112", "+1300030", "+1300002", "+1300003"}},
      {cells, TLCELLITERATOR_OPERATORS_LINK, {"script", "+1300059", "+1300056"}},
  };
  for (const Case& c : cases) {
    // A cancelled popup makes no node and sets no link, so the expected menus hold for the whole
    // table.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(c.op, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.op->GetName().Std() << " " << c.button;
  }
  hostkit::CancelPopup();
  Press(fill, TLPGRIDEMITTER_VOLUME_LINK);
  const std::vector<std::string> volumes = LastMenu();
  // The range below starts two entries before the end, which is only valid for a menu of at least
  // two.
  ASSERT_GE(volumes.size(), 2u);
  // Only the tail is compared, so the test says nothing about the entries that come before the two
  // kinds to create.
  EXPECT_EQ(std::vector<std::string>(volumes.end() - 2, volumes.end()),
            (std::vector<std::string>{"+1300034", "+1028106"}));

  // List buttons add the choice to their list; link buttons set their link.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  // The first id stands for the first scene node in the menu, here "value", so the choice links an
  // existing node instead of making one.
  Press(toGrid, TLPTOGRID_TARGETS_LINK);
  ASSERT_EQ(Listed(toGrid, TLPTOGRID_TARGETS).size(), 1u);
  EXPECT_EQ(Listed(toGrid, TLPTOGRID_TARGETS)[0]->GetName(), String("value"));
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(cells, TLCELLITERATOR_OPERATORS_LINK);
  ASSERT_EQ(Listed(cells, TLCELLITERATOR_OPERATORS).size(), 1u);
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(fill, TLPGRIDEMITTER_GROUP_LINK);
  // The link is checked for null first, because the next line reads the name through it.
  ASSERT_NE(fill->GetDataInstance()->GetLink(TLPGRIDEMITTER_GROUP, f.doc()), nullptr);
  EXPECT_EQ(fill->GetDataInstance()->GetLink(TLPGRIDEMITTER_GROUP, f.doc())->GetName(), String("group"));
}

// The scene's property has to come first in the menu, as the choice of the first id relies on it.
// The kinds are looked up one by one, so their order and further kinds are left open.
TEST_F(ParticleEmitterNodes, ThePropertyButtonOffersTheScenesPropertiesAndEveryPropertyKind) {
  BaseObject* fill = f.Add(kFill, "fill", root);
  f.Add(kProperty, "age", root);
  ASSERT_NE(SceneOf(f, fill), nullptr);
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  EXPECT_TRUE(Press(fill, TLPGRIDEMITTER_PROPERTIES_LINK));
  const std::vector<std::string> menu = LastMenu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.front(), "age");
  for (const char* kind : {"+1300037", "+1300038", "+1300043"})
    EXPECT_NE(std::find(menu.begin(), menu.end(), kind), menu.end()) << kind;
  ASSERT_EQ(Listed(fill, TLPGRIDEMITTER_PROPERTIES).size(), 1u);
  EXPECT_EQ(Listed(fill, TLPGRIDEMITTER_PROPERTIES)[0]->GetName(), String("age"));
}

// A node outside a simulation has no scene to list from. The press is still handled and returns
// true, but it opens no popup and makes no child.
TEST_F(ParticleEmitterNodes, ButtonsOutsideASimulationDoNothing) {
  // A simulation with a matching group exists in the same document, so the missing popup is due to
  // the place of the loose nodes and not to a lack of candidates.
  BaseObject* inside = f.Add(kFill, "inside", root);
  f.Add(kGroup, "group", root);
  ASSERT_NE(SceneOf(f, inside), nullptr);
  const struct {
    LONG type, button;
  } presses[] = {
      {kFill, TLPGRIDEMITTER_VOLUME_LINK},      {kFill, TLPGRIDEMITTER_GROUP_LINK},
      {kFill, TLPGRIDEMITTER_SETTINGS_LINK},    {kFill, TLPGRIDEMITTER_PROPERTIES_LINK},
      {kToGrid, TLPTOGRID_SOURCE_LINK},         {kToGrid, TLPTOGRID_DURATION_LINK},
      {kToGrid, TLPTOGRID_TARGETS_LINK},        {kCells, TLCELLITERATOR_TARGET_LINK},
      {kCells, TLCELLITERATOR_OPERATORS_LINK},
  };
  for (const auto& p : presses) {
    // No parent is given, so the node stands at the top of the document, outside the root.
    BaseObject* loose = f.Add(p.type, "loose");
    EXPECT_TRUE(Press(loose, p.button)) << p.type << " " << p.button;
    EXPECT_EQ(loose->GetDown(), nullptr) << p.type;
  }
  // Checked once after the loop: the requests of all nine presses would have gathered in the
  // fixture's dialog scope.
  EXPECT_TRUE(hostkit::PopupRequests().empty());
}

// The rendering flag is a member of the common node base. It can only be set here if a node's own
// message handler hands on the messages it has no use for.
TEST_F(ParticleEmitterNodes, EveryNodePassesItsMessagesOnToTheNodeBase) {
  for (LONG type : {kFill, kToGrid, kCells}) {
    BaseObject* op = f.Add(type, "node", root);
    RenderNotificationData start;
    start.doc = f.doc();
    // A start value of 1 announces the beginning of a render, which the node base records in its
    // rendering flag.
    start.start = 1;
    EXPECT_TRUE(op->Message(MSG_MULTI_RENDERNOTIFICATION, &start)) << type;
    EXPECT_TRUE(static_cast<C4D_TolumNode*>(op->GetNodeData())->rendering) << type;
  }
}

}  // namespace
