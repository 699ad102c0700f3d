// The channel host objects and the channel value, channel settings and diffusor objects in a
// document with a scene root: defaults, the range check, drops onto the operator list, enabling
// and description rules, the advection operator a channel makes, and the link menus.
#include "channels/channel_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "channels/channel_settings_nodes.h"
#include "core/channel.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/gradient.h"
#include "host/resource_parser.h"
#include "hostkit/hostkit.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/stand_in_nodes.h"
#include "particles/grid_emission_settings.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;
using GridD = EGrid<double, double>;

// Further kinds: solvers, operators, property objects, emission settings.
enum : LONG {
  // Of these kinds only kGas and kLiquid have a row in the engine table below, so only they can
  // become solvers in a scene; the others serve as host nodes to link, drop or read a type from.
  kGas = 1300002,
  kLiquid = 1300003,
  kViscous = 1300004,
  kGridEmitter = 1300005,
  kRemap = 1300063,
  kVelocityProperty = 1300095,
  kDensityProperty = 1300045,
  kColorProperty = 1300051,
};

using stand_in::UpdatesOf;

// An engine solver that simulates nothing. It reports the solver category and a type id, which is
// enough for the scene to list it, for a channel to link it and for a menu to offer it.
class FakeSolver : public iObject {
 public:
  FakeSolver(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  // There is no copy to give, so a test that needs the engine object cloned cannot use this class.
  iBase* Clone() const override { return nullptr; }
};

// Fuel and fire channels have no row, so in these tests they exist as host objects without an
// engine channel. Whatever is tested on them must therefore work from the host side alone.
const EngineClassRow kRows[] = {
    {ID_TLCHANNEL_SCALAR, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {ID_TLCHANNEL_VECTOR, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {ID_TLCHANNEL_TEMPERATURE, MakeEngineObject<TemperatureGridChannel<double, GridD>>},
    {kGas, MakeEngineObject<FakeSolver>},
    {kLiquid, MakeEngineObject<FakeSolver>},
    {ID_TLEMISSION_SETTINGS, MakeEngineObject<GridEmissionSettings>},
};

// Goes up three levels from the test data directory: /r/a/b/c gives /r. The path must not end in a
// slash, since parent_path would then spend one step on removing it.
Filename RepoRoot() {
  return Filename(std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
}

// Registers the node types once for the whole suite, while the document, its scene root and the
// engine factory are fresh for each test. Objects added under `root` belong to the scene; objects
// added without a parent lie outside it.
class ChannelNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every id registered further down is also named in this list, so a new type has to be entered
    // in both places.
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{
        kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLCHANNEL_SCALAR, ID_TLCHANNEL_VECTOR, ID_TLCHANNEL_TEMPERATURE,
        ID_TLCHANNEL_FUEL, ID_TLCHANNEL_FIRE, ID_TLCHANNELVALUE, ID_TLCHANNELSETTINGS, ID_TLGRIDDIFFUSION,
        ID_TLCHANNEL_ADVECTION, ID_TLCHANNELOP_MATH, ID_TLCHANNELOP_COFFEE, ID_TLEMISSION_SETTINGS, ID_TLPROPERTY_STATE,
        kGas, kLiquid, kViscous, kGridEmitter, kRemap, kVelocityProperty, kDensityProperty, kColorProperty});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    const std::pair<LONG, hostimpl::DataAllocator> classes[] = {
        {ID_TLCHANNEL_SCALAR, hostkit::AllocData<C4D_ScalarChannel_Object>},
        {ID_TLCHANNEL_VECTOR, hostkit::AllocData<C4D_VectorChannel_Object>},
        {ID_TLCHANNEL_TEMPERATURE, hostkit::AllocData<C4D_TempChannel_Object>},
        {ID_TLCHANNEL_FUEL, hostkit::AllocData<C4D_FuelChannel_Object>},
        {ID_TLCHANNEL_FIRE, hostkit::AllocData<C4D_FireChannel_Object>},
        {ID_TLCHANNELVALUE, hostkit::AllocData<C4D_ChannelValue_Object>},
        {ID_TLCHANNELSETTINGS, hostkit::AllocData<C4D_ChannelSettings_Object>},
        {ID_TLGRIDDIFFUSION, hostkit::AllocData<C4D_GridDiffusion_Object>},
        {ID_TLCHANNEL_ADVECTION, stand_in::Make<ID_TLCHANNEL_ADVECTION>},
        {ID_TLEMISSION_SETTINGS, stand_in::Make<ID_TLEMISSION_SETTINGS>},
    };
    for (const auto& [id, alloc] : classes) ASSERT_TRUE(hostkit::RegisterTestType(id, NodeKind::Object, alloc));
    for (LONG id : std::initializer_list<LONG>{ID_TLCHANNELOP_MATH, ID_TLCHANNELOP_COFFEE, ID_TLPROPERTY_STATE, kGas,
                                               kLiquid, kViscous, kGridEmitter, kRemap, kVelocityProperty,
                                               kDensityProperty, kColorProperty})
      ASSERT_TRUE(hostkit::RegisterTestType(id, NodeKind::Object, hostkit::AllocData<stand_in::Node>));
  }
  // Released here rather than at program exit, because the pointer is static and would otherwise
  // outlive the suite.
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    // The installed factory is global to the process. The previous one is kept so that TearDown
    // can put it back before factory_, a member of this fixture, is destroyed and the global
    // pointer would dangle.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    // The refusal set is shared between tests. Clearing it before and after each one keeps a test
    // that stops early from blocking operators in the next.
    stand_in::Refused().clear();
    root = f.Add(kSceneRootType, "root");
  }
  void TearDown() override {
    InstallEngineFactory(previous_);
    stand_in::Refused().clear();
  }

  // Sends the message a button press in the attribute manager would cause. Channels answer TRUE to
  // every message, so the return value alone does not show that the button did anything; tests
  // look at the objects as well.
  static Bool Press(BaseObject* op, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // Asks the node's class directly, with empty data and no item description, so the answer depends
  // only on the id and the node's stored parameters.
  static Bool Enabled(BaseObject* op, LONG id) {
    return op->GetNodeData()->GetDEnabling(op, DescID(id), GeData(), 0, nullptr);
  }
  // The ids of the entries of the one menu shown.
  static std::vector<LONG> ShownEntries() {
    const auto requests = hostkit::PopupRequests();
    std::vector<LONG> ids;
    // No popup, or more than one, gives an empty list. A test that asserts a non-empty result
    // therefore also asserts that exactly one menu was opened.
    if (requests.size() != 1) return ids;
    for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) ids.push_back(e.id);
    return ids;
  }
  static bool Has(const std::vector<LONG>& ids, LONG id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  // Declared after factory_ and so destroyed before it: the document and its nodes are gone while
  // the factory object still exists.
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

// ---- defaults

TEST_F(ChannelNodes, NewObjectsHaveTheirDefaults) {
  // Numeric ids are used on purpose beside the symbols, so the table also pins the ids under which
  // the values are stored. The type of each GeData selects the comparison below; booleans are
  // listed as LONG 0 or 1.
  const struct {
    LONG type, id;
    GeData value;
  } values[] = {
      // Every channel.
      {ID_TLCHANNEL_SCALAR, 1000, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1001, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1002, GeData(LONG(1))},
      {ID_TLCHANNEL_SCALAR, 1008, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1021, GeData(LONG(1))},
      {ID_TLCHANNEL_SCALAR, 1018, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1012, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1013, GeData(0.5)},
      {ID_TLCHANNEL_SCALAR, 1014, GeData(0.01)},
      {ID_TLCHANNEL_SCALAR, 1015, GeData(1.0)},
      {ID_TLCHANNEL_SCALAR, 1016, GeData(Vector(1, 1, 0))},
      {ID_TLCHANNEL_SCALAR, 1017, GeData(LONG(1))},
      {ID_TLCHANNEL_SCALAR, 1019, GeData(1.0)},
      {ID_TLCHANNEL_SCALAR, 1020, GeData(0.03)},
      {ID_TLCHANNEL_SCALAR, 1025, GeData(LONG(0))},
      {ID_TLCHANNEL_SCALAR, 1022, GeData(LONG(1))},
      {ID_TLCHANNEL_SCALAR, 1023, GeData(LONG(2))},
      {ID_TLCHANNEL_SCALAR, TLBASE_RUNALONE, GeData(LONG(1))},
      {ID_TLCHANNEL_SCALAR, 1050, GeData(0.0)},
      {ID_TLCHANNEL_SCALAR, 1051, GeData(1.0)},
      {ID_TLCHANNEL_SCALAR, 1052, GeData(0.0)},
      {ID_TLCHANNEL_TEMPERATURE, 1050, GeData(0.0)},
      {ID_TLCHANNEL_TEMPERATURE, 1051, GeData(5000.0)},
      {ID_TLCHANNEL_TEMPERATURE, 1052, GeData(0.0)},
      {ID_TLCHANNEL_TEMPERATURE, 1023, GeData(LONG(2))},
      {ID_TLCHANNEL_FUEL, 2000, GeData(600.0)},
      {ID_TLCHANNEL_FUEL, 1051, GeData(1.0)},
      {ID_TLCHANNEL_FIRE, 2000, GeData(1600.0)},
      {ID_TLCHANNEL_FIRE, 2001, GeData(2.5)},
      {ID_TLCHANNEL_FIRE, 2002, GeData(0.5)},
      {ID_TLCHANNEL_FIRE, 1051, GeData(1.0)},
      {ID_TLCHANNEL_VECTOR, 1050, GeData(Vector(0, 0, 0))},
      {ID_TLCHANNEL_VECTOR, 1051, GeData(Vector(1, 1, 1))},
      {ID_TLCHANNEL_VECTOR, 1052, GeData(Vector(0, 0, 0))},
      {ID_TLCHANNEL_VECTOR, 1053, GeData(LONG(0))},
      {ID_TLCHANNEL_VECTOR, 1014, GeData(0.01)},
      {ID_TLCHANNELVALUE, 1001, GeData(1.0)},
      {ID_TLCHANNELVALUE, 1002, GeData(Vector(1, 1, 1))},
      {ID_TLCHANNELVALUE, 1003, GeData(0.0)},
      {ID_TLCHANNELVALUE, TLBASE_STAGE, GeData(LONG(0))},
      {ID_TLCHANNELSETTINGS, TLBASE_RUNALONE, GeData(LONG(1))},
      {ID_TLGRIDDIFFUSION, 1001, GeData(1.0)},
      {ID_TLGRIDDIFFUSION, 1002, GeData(LONG(1))},
      {ID_TLGRIDDIFFUSION, 1005, GeData(LONG(1))},
  };
  for (const auto& v : values) {
    // Each row gets a new object, so no value can come from an earlier row.
    BaseObject* op = f.Add(v.type, nullptr, root);
    ASSERT_NE(op, nullptr) << v.type;
    const BaseContainer* bc = op->GetDataInstance();
    SCOPED_TRACE(testing::Message() << v.type << " " << v.id);
    // The fallbacks of -1 and (-1, -1, -1) occur nowhere among the expected values, so a parameter
    // that was never written fails instead of passing by its fallback.
    switch (v.value.GetType()) {
      case DA_REAL:
        EXPECT_DOUBLE_EQ(bc->GetReal(v.id, -1.0), v.value.GetReal());
        break;
      case DA_VECTOR:
        EXPECT_EQ(bc->GetVector(v.id, Vector(-1, -1, -1)), v.value.GetVector());
        break;
      default:
        EXPECT_EQ(bc->GetLong(v.id, -1), v.value.GetLong());
    }
  }
  // The display gradients start as the looks without them: white smoke, a fire ramp.
  const BaseContainer* channelData = f.Add(ID_TLCHANNEL_FIRE, nullptr, root)->GetDataInstance();
  // Each entry holds the gradient id, its knot count and the colour of its last knot. The count is
  // asserted first, so the index `knots - 1` below is valid: 0 for smoke and 2 for fire.
  for (const auto& [id, knots, last] : {std::tuple<LONG, LONG, Vector>{1026, 1, Vector(1.0)},
                                        {1027, 3, Vector(0.98, 0.95, 0.86)}}) {
    const auto* g = static_cast<const Gradient*>(channelData->GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
    ASSERT_NE(g, nullptr) << id;
    ASSERT_EQ(g->GetKnotCount(), knots) << id;
    EXPECT_EQ(g->GetKnot(knots - 1)->col, last) << id;
  }
  // The settings object has nothing of its own; the diffusor's curve has two knots.
  BaseObject* diffusor = f.Add(ID_TLGRIDDIFFUSION, "diffusor", root);
  const auto* curve =
      static_cast<const SplineData*>(diffusor->GetDataInstance()->GetCustomDataType(1000, CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->GetKnotCount(), 2);
  // Both links of a new channel value start empty.
  for (LONG link : {1000, 1004})
    EXPECT_EQ(f.Add(ID_TLCHANNELVALUE, nullptr, root)->GetDataInstance()->GetLink(link, f.doc()), nullptr);
  // DA_NIL means that nothing was stored under the id at all, which is stricter than reading a
  // zero.
  EXPECT_EQ(f.Add(ID_TLCHANNELSETTINGS, nullptr, root)->GetDataInstance()->GetData(1000).GetType(), DA_NIL);
}

// ---- range check, drops, enabling

TEST_F(ChannelNodes, RangeCheckKeepsTheScalarMaximumAboveTheMinimum) {
  // The expected value is the larger of the maximum and the minimum plus 0.01. So 2 and 1 give
  // 2.01, while 0 and 1 stay at 1. The pair 1 and 1.005 is in order but too close, and becomes
  // 1.01. With -1 and -3 the sum is -0.99, which shows that negative ranges follow the same rule.
  const struct {
    LONG type;
    Real minimum, maximum, checked;
  } cases[] = {
      {ID_TLCHANNEL_SCALAR, 2.0, 1.0, 2.01},
      {ID_TLCHANNEL_SCALAR, 0.0, 1.0, 1.0},
      {ID_TLCHANNEL_SCALAR, 1.0, 1.005, 1.01},
      {ID_TLCHANNEL_TEMPERATURE, 6000.0, 5000.0, 6000.01},
      {ID_TLCHANNEL_FIRE, -1.0, -3.0, -0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.minimum << " " << c.maximum);
    BaseObject* op = f.Add(c.type, nullptr, root);
    // The minimum is stored without any check of its own; the two values are compared only when
    // the validate message arrives.
    hostkit::SetParam(op, 1050, GeData(c.minimum));
    hostkit::SetParam(op, 1051, GeData(c.maximum));
    DescriptionValidate check;
    EXPECT_TRUE(op->Message(MSG_DESCRIPTION_VALIDATE, &check));
    EXPECT_DOUBLE_EQ(op->GetDataInstance()->GetReal(1051), c.checked);
  }
  BaseObject* vector = f.Add(ID_TLCHANNEL_VECTOR, nullptr, root);
  // The minimum is put above the default maximum of (1, 1, 1), a case the scalar check would
  // correct. The null message data is fine here because the channel does not read it for
  // validation.
  hostkit::SetParam(vector, 1050, GeData(Vector(2, 2, 2)));
  EXPECT_TRUE(vector->Message(MSG_DESCRIPTION_VALIDATE, nullptr));
  EXPECT_EQ(vector->GetDataInstance()->GetVector(1051), Vector(1, 1, 1)) << "vector ranges are left alone";
}

TEST_F(ChannelNodes, OperatorListTakesOnlyMathAndScriptedOperators) {
  BaseObject* channel = f.Add(ID_TLCHANNEL_SCALAR, "density", root);
  // The last row aims the rejected kRemap at another parameter, showing that the restriction
  // belongs to the operator list and not to the dropped kind.
  const struct {
    LONG target, dropped;
    Bool accepted;
  } cases[] = {
      {TLCHANNEL_OPERATORS, kRemap, FALSE},
      {TLCHANNEL_OPERATORS, ID_TLCHANNELOP_MATH, TRUE},
      {TLCHANNEL_OPERATORS, ID_TLCHANNELOP_COFFEE, TRUE},
      {TLCHANNEL_OPERATORS, kGas, FALSE},
      {1000, kRemap, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.dropped);
    BaseObject* dropped = f.Add(c.dropped);
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(c.target);
    dd.element = dropped;
    // Starts as the opposite of the expected answer, so a handler that leaves the result untouched
    // fails in every row.
    dd.result = !c.accepted;
    EXPECT_TRUE(channel->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd));
    EXPECT_EQ(dd.result, c.accepted);
  }
}

TEST_F(ChannelNodes, FixedRangeParametersAreGreyedOut) {
  // The flags are the expected enabled state, so FALSE means greyed out. Temperature and fuel lock
  // only their minimum, fire locks both ends.
  const struct {
    LONG type;
    Bool minimum, maximum;
  } cases[] = {
      {ID_TLCHANNEL_SCALAR, TRUE, TRUE},   {ID_TLCHANNEL_VECTOR, TRUE, TRUE}, {ID_TLCHANNEL_TEMPERATURE, FALSE, TRUE},
      {ID_TLCHANNEL_FUEL, FALSE, TRUE},    {ID_TLCHANNEL_FIRE, FALSE, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    BaseObject* op = f.Add(c.type, nullptr, root);
    EXPECT_EQ(Enabled(op, 1050), c.minimum);
    EXPECT_EQ(Enabled(op, 1051), c.maximum);
    // The reset value stays editable for every channel type, including those with a locked range.
    EXPECT_TRUE(Enabled(op, 1052));
    // The upper threshold belongs to the slice display.
    EXPECT_FALSE(Enabled(op, TLCHANNEL_DISPLAY_HIGH));
    // Display type 1 is the slice display; a new object starts with 0, the volume. The minimum is
    // asked for again afterwards to show that its lock does not depend on the display type.
    hostkit::SetParam(op, TLCHANNEL_DISPLAY_TYPE, GeData(LONG(1)));
    EXPECT_TRUE(Enabled(op, TLCHANNEL_DISPLAY_HIGH));
    EXPECT_EQ(Enabled(op, 1050), c.minimum);
  }
}

// ---- descriptions

TEST_F(ChannelNodes, DescriptionsShowWhatTheSettingsUse) {
  // Uses the real description resources of the repository, so a parameter missing from them fails
  // the test just as a wrong hide rule does.
  GeResource res;
  ASSERT_TRUE(res.Init(RepoRoot()));
  // Only these four descriptions are registered, and the objects built in this test are limited to
  // them. A failure prints the last resource error, which helps to find the broken entry.
  for (const auto& [id, name] : {std::pair<LONG, const char*>{ID_TLCHANNEL_SCALAR, "tl_channel_scalar"},
                                 {ID_TLCHANNEL_VECTOR, "tl_channel_vector"},
                                 {ID_TLCHANNEL_FIRE, "tl_channel_fire"},
                                 {ID_TLCHANNELVALUE, "tl_channelvalue"}})
    ASSERT_TRUE(RegisterDescription(id, name, &res)) << name << ": " << hostimpl::ResourceErrors().back();
  // The caller supplies the description because the returned pointer refers to an element inside
  // it; the pointer must not be used after that description is gone.
  auto element = [](BaseObject* op, LONG id, Description& d) {
    EXPECT_TRUE(BuildNodeDescription(op, &d));
    return d.GetParameterI(DescID(id));
  };
  // Builds a fresh description for each question, so it reflects the parameters as they are now.
  // An element that does not exist is a test failure, not a hidden one; use `element` where
  // absence is expected.
  auto hidden = [&](BaseObject* op, LONG id) {
    Description d;
    const BaseContainer* el = element(op, id, d);
    EXPECT_NE(el, nullptr) << id;
    return el && el->GetBool(DESC_HIDE);
  };

  // Channels: the volume settings or the slice settings; never the pipeline group.
  for (LONG type : {ID_TLCHANNEL_SCALAR, ID_TLCHANNEL_VECTOR, ID_TLCHANNEL_FIRE}) {
    SCOPED_TRACE(type);
    BaseObject* op = f.Add(type, nullptr, root);
    for (LONG display : {0, 1}) {
      // 0 is the volume display and 1 the slice display. The same object is switched, which proves
      // that the visibility is worked out anew from the container.
      hostkit::SetParam(op, TLCHANNEL_DISPLAY_TYPE, GeData(display));
      for (LONG slice : {1012, 1013, 1017}) EXPECT_EQ(hidden(op, slice), display == 0) << slice;
      for (LONG volume : {1019, 1020}) EXPECT_EQ(hidden(op, volume), display != 0) << volume;
      // The gradients colour scalar channels only; the fire one also a temperature slice.
      const bool vector = type == ID_TLCHANNEL_VECTOR;
      // The smoke gradient needs both a scalar channel and the volume display, so a vector channel
      // hides it in either mode.
      EXPECT_EQ(hidden(op, 1026), vector || display != 0);
      // The gradient switch and the fire gradient ignore the display type, since a slice can use
      // them too; only vector channels hide them.
      for (LONG gradients : {1025, 1027}) EXPECT_EQ(hidden(op, gradients), vector) << gradients;
      if (type == ID_TLCHANNEL_FIRE) {
        Description d;
        // Looked up directly because `hidden` would report a missing element as a failure, and
        // here the group must be missing.
        EXPECT_EQ(element(op, 10000, d), nullptr) << "2000 is the fire's own value: no node base groups";
        EXPECT_NE(d.GetParameterI(DescID(2000)), nullptr);
      } else {
        EXPECT_TRUE(hidden(op, 10000));
      }
      // The maximum is visible for each type and display. Fire only greys it out, which is a
      // matter of enabling and not of the description.
      EXPECT_FALSE(hidden(op, 1051));
    }
  }

  // The channel value shows the constant that fits its property and the container channel.
  BaseObject* value = f.Add(ID_TLCHANNELVALUE, "value", root);
  // The four flags state what is hidden, not what is shown. A velocity property, for example,
  // hides the scalar constant, the state and the container channel, and leaves the vector constant
  // visible. A state property leaves just the state and the container channel.
  const struct {
    const char* what;
    LONG property;  // 0: none linked
    LONG source;
    Bool scalar, vector, state, containerChannel;
  } cases[] = {
      {"nothing linked", 0, 0, FALSE, FALSE, FALSE, TRUE},
      {"velocity property", kVelocityProperty, 0, TRUE, FALSE, TRUE, TRUE},
      {"density property", kDensityProperty, ID_TLCHANNEL_SCALAR, FALSE, TRUE, TRUE, TRUE},
      {"state property", ID_TLPROPERTY_STATE, kGas, TRUE, TRUE, FALSE, FALSE},
      {"liquid container", 0, kLiquid, FALSE, FALSE, FALSE, FALSE},
      {"viscous container", 0, kViscous, FALSE, FALSE, FALSE, FALSE},
      {"grid emitter", 0, kGridEmitter, FALSE, FALSE, FALSE, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same object is used for all rows, so a row without a property or source must write a
    // null link to clear the one left by the row before.
    hostkit::SetLinkParam(value, TLCHANNELVALUE_PROPERTY, c.property ? f.Add(c.property) : nullptr);
    hostkit::SetLinkParam(value, TLCHANNELVALUE_SOURCE, c.source ? f.Add(c.source) : nullptr);
    EXPECT_EQ(hidden(value, TLCHANNELVALUE_SCALAR), c.scalar);
    EXPECT_EQ(hidden(value, TLCHANNELVALUE_VECTOR), c.vector);
    EXPECT_EQ(hidden(value, TLCHANNELVALUE_STATE), c.state);
    EXPECT_EQ(hidden(value, TLCHANNELVALUE_CONTAINER_CHANNEL), c.containerChannel);
  }
  // Called on the node class directly because the lock flag has to be passed in by hand. The
  // description is still registered at this point, so the FALSE comes from the lock alone.
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description d;
  EXPECT_FALSE(value->GetNodeData()->GetDDescription(value, &d, flags));
  // Must stay at the end of the test: it drops the registered descriptions, and every earlier
  // check needs them. The flags are reset as well, so that the next FALSE is not caused by the
  // lock.
  hostimpl::ResetDescriptions();
  flags = 0;
  EXPECT_FALSE(value->GetNodeData()->GetDDescription(value, &d, flags)) << "no description to load";
}

// ---- the advection operator

TEST_F(ChannelNodes, ChannelFromTheMenuLinksItselfAndTheFirstSolver) {
  // The order of creation matters, as the operator links the front of the collected solver list;
  // the second solver is there to show that it is not picked.
  BaseObject* first = f.Add(kGas, "first solver", root);
  f.Add(kLiquid, "second solver", root);
  BaseObject* channel = f.Add(ID_TLCHANNEL_SCALAR, "smoke", root);
  // The step lets the scene take in the new objects. Without it the channel might find no solver
  // to link, so the scene is asserted before the message is sent.
  ASSERT_TRUE(f.Step());
  ASSERT_NE(GetSceneOfNode(channel), nullptr);
  EXPECT_TRUE(channel->Message(MSG_MENUPREPARE, f.doc()));
  BaseObject* advection = channel->GetDown();
  ASSERT_NE(advection, nullptr);
  // The operator is the channel's only child, so the menu message has made one and not several.
  EXPECT_EQ(advection->GetNext(), nullptr) << "one operator";
  EXPECT_EQ(advection->GetType(), ID_TLCHANNEL_ADVECTION);
  const BaseContainer* bc = advection->GetDataInstance();
  EXPECT_EQ(bc->GetLink(TLADVECTION_CHANNEL, f.doc()), channel);
  EXPECT_EQ(bc->GetLink(TLADVECTION_SOLVER, f.doc()), first);
  // 14 is the stage CreateAdvection sets through kStageChannelsAdvection; the literal pins the
  // stored number, as the next line does for the value 2001.
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE), 14);
  EXPECT_EQ(bc->GetLong(2001), 2001);
  // Exactly one update message, although several parameters were set before it.
  EXPECT_EQ(UpdatesOf(advection), 1);
  // A single undo must remove the operator, which holds only if its creation lies in one closed
  // undo group. The operator is no longer below the channel afterwards, so it is not used again.
  ASSERT_TRUE(f.doc()->DoUndo());
  EXPECT_EQ(channel->GetDown(), nullptr) << "one undo step";

  // The button does the same inside a scene.
  BaseObject* vector = f.Add(ID_TLCHANNEL_VECTOR, "wind", root);
  ASSERT_TRUE(f.Step());
  // The button takes the document from the channel itself, while the menu message receives it as
  // data. Using a vector channel here also shows that the operator does not depend on a scalar
  // range.
  EXPECT_TRUE(Press(vector, TLCHANNEL_ADD_ADVECTION));
  ASSERT_NE(vector->GetDown(), nullptr);
  EXPECT_EQ(vector->GetDown()->GetDataInstance()->GetLink(TLADVECTION_CHANNEL, f.doc()), vector);
  EXPECT_EQ(vector->GetDown()->GetDataInstance()->GetLink(TLADVECTION_SOLVER, f.doc()), first);
}

TEST_F(ChannelNodes, AdvectionOperatorNeedsItsClassAndWithoutSolversLinksTheChannelOnly) {
  // A fire channel has no engine object in these tests, yet it still gets its operator: the
  // creation works on the host objects and needs the scene only to look for solvers.
  BaseObject* channel = f.Add(ID_TLCHANNEL_FIRE, "fire", root);
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(channel->Message(MSG_MENUPREPARE, f.doc()));
  ASSERT_NE(channel->GetDown(), nullptr);
  EXPECT_EQ(channel->GetDown()->GetDataInstance()->GetLink(TLADVECTION_CHANNEL, f.doc()), channel);
  // Without a solver the parameter is left unwritten, which is stronger than holding an empty
  // link.
  EXPECT_EQ(channel->GetDown()->GetDataInstance()->GetData(TLADVECTION_SOLVER).GetType(), DA_NIL);
  BaseObject* made = channel->GetDown();
  // The first operator is removed so that the empty child list at the end can prove that the later
  // messages made nothing.
  BaseObject::Free(made);

  // From here on the advection class cannot be created. Both the menu and the button must take the
  // null result quietly, still answer TRUE and leave the channel without a child.
  stand_in::Refused().insert(ID_TLCHANNEL_ADVECTION);
  EXPECT_TRUE(channel->Message(MSG_MENUPREPARE, f.doc()));
  EXPECT_TRUE(Press(channel, TLCHANNEL_ADD_ADVECTION));
  EXPECT_EQ(channel->GetDown(), nullptr);
  // A null document must be turned away before StartUndo is called on it.
  EXPECT_TRUE(channel->Message(MSG_MENUPREPARE, nullptr));
}

// ---- buttons and link menus

TEST_F(ChannelNodes, ButtonsOnNodesOutsideARootDoNothing) {
  // One scope spans all the rows, so the check after the loop covers the popups of every button
  // together.
  hostkit::DialogScope dialogs;
  const struct {
    LONG type, button;
  } cases[] = {
      {ID_TLCHANNEL_SCALAR, TLCHANNEL_ADD_ADVECTION},         {ID_TLCHANNELVALUE, TLCHANNELVALUE_SOURCE_LINK},
      {ID_TLCHANNELVALUE, TLCHANNELVALUE_PROPERTY_LINK},      {ID_TLCHANNELSETTINGS, TLCHANNELSETTINGS_CHANNEL_LINK},
      {ID_TLCHANNELSETTINGS, TLCHANNELSETTINGS_SETTINGS_LINK}, {ID_TLGRIDDIFFUSION, TLDIFFUSION_CHANNEL_LINK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // No parent is given, so the object stands beside the scene root and finds no scene.
    BaseObject* op = f.Add(c.type, "loose");
    EXPECT_TRUE(Press(op, c.button));
    EXPECT_EQ(op->GetDown(), nullptr);
    EXPECT_EQ(op->GetNext(), nullptr);
  }
  EXPECT_TRUE(hostkit::PopupRequests().empty());
  // Nothing to undo means that no button left an undo step behind, not even an empty one.
  EXPECT_FALSE(f.doc()->DoUndo());
}

TEST_F(ChannelNodes, LinkMenusOfferTheirCandidatesAndKinds) {
  BaseObject* scalar = f.Add(ID_TLCHANNEL_SCALAR, "scalar", root);
  BaseObject* vector = f.Add(ID_TLCHANNEL_VECTOR, "vector", root);
  BaseObject* solver = f.Add(kGas, "solver", root);
  BaseObject* value = f.Add(ID_TLCHANNELVALUE, "value", root);
  BaseObject* settings = f.Add(ID_TLCHANNELSETTINGS, "settings", root);
  BaseObject* diffusor = f.Add(ID_TLGRIDDIFFUSION, "diffusor", root);
  ASSERT_TRUE(f.Step());
  // Written as numbers to pin the host ids of the five channel classes independently of their
  // symbols.
  const LONG kAllChannels[] = {1300027, 1300030, 1300029, 1300028, 1300112};
  // The candidates are compared by number only, whereas the kinds are looked up by id. `absent`
  // names a kind that must not be offered: the settings menu leaves out the vector channel, and
  // the diffusor menu the solver kGas.
  const struct {
    const char* what;
    BaseObject* node;
    LONG button;
    std::vector<BaseObject*> candidates;
    std::vector<LONG> kinds, absent;
  } cases[] = {
      {"value channel", value, TLCHANNELVALUE_SOURCE_LINK, {scalar, vector, solver},
       {1300002, 1300003, 1300027, 1300030, 1300029, 1300028, 1300112}, {}},
      {"settings channel", settings, TLCHANNELSETTINGS_CHANNEL_LINK, {scalar, solver},
       {1300002, 1300003, 1300027, 1300029, 1300028, 1300112}, {1300030}},
      {"diffusor channel", diffusor, TLDIFFUSION_CHANNEL_LINK, {scalar, vector},
       std::vector<LONG>(std::begin(kAllChannels), std::end(kAllChannels)), {1300002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scope for each row, because ShownEntries returns nothing once more than one popup has
    // been recorded.
    hostkit::DialogScope dialogs;
    EXPECT_TRUE(Press(c.node, c.button));
    const std::vector<LONG> shown = ShownEntries();
    ASSERT_FALSE(shown.empty());
    LONG candidates = 0;
    // Candidate entries are numbered upwards from LINKMENU_FIRST_ID, and the host ids of the kinds
    // lie outside the counted range of 100. Each comparison adds 1 or 0, so three offered objects
    // give 3.
    for (LONG id : shown) candidates += id >= LINKMENU_FIRST_ID && id < LINKMENU_FIRST_ID + 100;
    EXPECT_EQ(candidates, LONG(c.candidates.size()));
    for (LONG kind : c.kinds) EXPECT_TRUE(Has(shown, kind)) << kind;
    for (LONG kind : c.absent) EXPECT_FALSE(Has(shown, kind)) << kind;
  }

  // Choosing a candidate links it.
  {
    hostkit::DialogScope dialogs;
    // The choice has to be set before the button is pressed, since the popup is answered during
    // the press. The first id stands for the first candidate, the scalar channel, which was added
    // before the vector channel.
    hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
    EXPECT_TRUE(Press(diffusor, TLDIFFUSION_CHANNEL_LINK));
    EXPECT_EQ(diffusor->GetDataInstance()->GetLink(TLDIFFUSION_CHANNEL, f.doc()), scalar);
  }
  // "Emission Settings" under "Create.." makes one below the settings object and links it.
  {
    hostkit::DialogScope dialogs;
    // Entries that create an object carry the host id of its kind, so choosing that id makes the
    // object instead of linking an existing one.
    hostkit::ChoosePopupId(ID_TLEMISSION_SETTINGS);
    EXPECT_TRUE(Press(settings, TLCHANNELSETTINGS_SETTINGS_LINK));
    EXPECT_TRUE(Has(ShownEntries(), ID_TLEMISSION_SETTINGS));
    BaseObject* made = settings->GetDown();
    // Asserted before the type is read, since a failed creation would leave the settings object
    // without a child.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), ID_TLEMISSION_SETTINGS);
    EXPECT_EQ(settings->GetDataInstance()->GetLink(TLCHANNELSETTINGS_SETTINGS, f.doc()), made);
  }
  // The emission settings of the scene are offered next time.
  ASSERT_TRUE(f.Step());
  {
    hostkit::DialogScope dialogs;
    // A second settings object is asked, so the emission settings on offer come from the scene and
    // not from the asking object's own link.
    BaseObject* other = f.Add(ID_TLCHANNELSETTINGS, "other settings", root);
    // The new object also needs a step before its menu is opened, so that the scene knows it.
    ASSERT_TRUE(f.Step());
    EXPECT_TRUE(Press(other, TLCHANNELSETTINGS_SETTINGS_LINK));
    EXPECT_TRUE(Has(ShownEntries(), LINKMENU_FIRST_ID));
  }
  // The property menu offers the property kinds.
  {
    hostkit::DialogScope dialogs;
    EXPECT_TRUE(Press(value, TLCHANNELVALUE_PROPERTY_LINK));
    const std::vector<LONG> shown = ShownEntries();
    // Only the presence of these kinds is checked; the menu may hold further entries.
    for (LONG kind : {1300037, 1300038, 13000391, 1300095}) EXPECT_TRUE(Has(shown, kind)) << kind;
  }
}

}  // namespace
