// The grid operator and settings host nodes as the plug-in registers them: their defaults,
// description and enabling rules, and link buttons.
#include "nodes/operator_nodes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "host/spline_data.h"
#include "nodes/settings_nodes.h"
#include "particles/grid_emission_settings.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;

constexpr LONG kAdvection = ID_TLGRIDADVECTION, kCooling = ID_TLGRIDCOOLING, kDissipation = ID_TLGRIDDISSIPATE,
               kCombustion = ID_TLGRIDCOMBUSTION, kVariableDensity = ID_TLGRIDVARIABLEDENSITY;
constexpr LONG kDurationNode = ID_TLDURATION_NODE, kAlignmentNode = ID_TLALIGNMENT_NODE, kKernel = ID_TLKERNEL_NODE,
               kEmission = ID_TLEMISSION_NODE, kParticleEmission = ID_TLPEMISSION_NODE;
constexpr LONG kScalar = 1300027, kVector = 1300030, kTemperature = 1300112, kRate = 1300011, kSolverHost = 1300002,
               kFire = 1300029, kFuel = 1300028;

// Registers the node types once for the suite and gives each test a new document with a scene
// root. Tests add nodes below root to have them in a simulation, or without a parent to keep them
// out.
class OperatorNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The template arguments are the channel, rate and solver types that the tests link to or
    // expect in menus. The braces hold the ten node types under test.
    SceneRows::Register<kScalar, kVector, kTemperature, kRate, kSolverHost, kFire, kFuel>(
        Filename(PTL_FOLDER), {kAdvection, kCooling, kDissipation, kCombustion, kVariableDensity, kDurationNode,
                               kAlignmentNode, kKernel, kEmission, kParticleEmission});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with types
    // missing.
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }
  // The entries of drop-down `id` in `node`'s description.
  static std::vector<LONG> CycleEntries(BaseList2D* node, LONG id) {
    // The result is empty when the description can't be built, when it has no such parameter and
    // when the parameter has no drop-down, so a comparison with a list of ids fails in all three
    // cases.
    std::vector<LONG> out;
    Description d;
    if (!BuildNodeDescription(node, &d)) return out;
    const BaseContainer* e = d.GetParameterI(DescID(id));
    const BaseContainer* cycle = e ? e->GetContainerInstance(DESC_CYCLE) : nullptr;
    if (cycle)
      for (LONG i = 0; i < cycle->GetCount(); ++i) out.push_back(cycle->GetIndexId(i));
    return out;
  }

  // Each press opens the menu it names.
  struct MenuCase {
    // In menu, a plain string is the name of a node already in the scene, and "+" with a type id
    // is an entry that creates a node of that type. Order counts, since the vectors are compared
    // element by element.
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  };
  static void ExpectMenus(std::span<const MenuCase> cases) {
    for (const MenuCase& c : cases) {
      // The cancel is queued before the press: the menu opens and can be read, but nothing is
      // picked, so a case links and creates nothing that would change the next menu.
      hostkit::CancelPopup();
      EXPECT_TRUE(Press(c.op, c.button)) << c.button;
      EXPECT_EQ(LastMenu(), c.menu) << c.op->GetName().Std() << " " << c.button;
    }
  }

  // Declared before the document and so destroyed after it, which keeps the dialog scope alive
  // while the document's nodes go away.
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(OperatorNodes, NewNodesHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The values are typed, so an integer default is written as LONG and a real one with a decimal
  // point; GeData(LONG(1)) and GeData(1.0) are different expectations.
  const Case cases[] = {
      {kAdvection, TLGRIDADVECTION_SCHEME, GeData(LONG(1))},
      {kAdvection, TLGRIDADVECTION_TRACE, GeData(LONG(0))},
      {kAdvection, TLGRIDADVECTION_INTERPOLATION, GeData(LONG(0))},
      {kAdvection, TLGRIDADVECTION_STRENGTH, GeData(1.0)},
      {kCooling, TLGRIDCOOLING_RATE, GeData(0.6)},
      {kCooling, TLGRIDCOOLING_MODE, GeData(LONG(0))},
      {kDissipation, TLGRIDDISSIPATE_RATE, GeData(0.04)},
      {kCombustion, TLGRIDCOMBUSTION_FUEL_RULE, GeData(LONG(0))},
      {kCombustion, TLGRIDCOMBUSTION_BURN_RATE, GeData(1.0)},
      {kCombustion, TLGRIDCOMBUSTION_MIXTURE_RATIO, GeData(0.19)},
      {kCombustion, TLGRIDCOMBUSTION_FLAME_TEMPERATURE, GeData(500.0)},
      {kCombustion, TLGRIDCOMBUSTION_HEAT_RELEASE, GeData(1000.0)},
      {kCombustion, TLGRIDCOMBUSTION_PRODUCT_RATE, GeData(0.2)},
      {kCombustion, TLGRIDCOMBUSTION_EXPANSION, GeData(0.2)},
      {kVariableDensity, TLGRIDVARDENSITY_STRENGTH, GeData(0.5)},
      {kVariableDensity, TLGRIDVARDENSITY_REFERENCE, GeData(1.184)},
      {kVariableDensity, TLGRIDVARDENSITY_SUBSTANCE_DENSITY, GeData(8.314472)},
      {kVariableDensity, TLGRIDVARDENSITY_MODE, GeData(LONG(0))},
      {kDurationNode, TLDURATION_IN_FRAMES, GeData(LONG(0))},
      {kDurationNode, TLDURATION_START, GeData(0.0)},
      {kDurationNode, TLDURATION_LENGTH, GeData(0.0)},
      {kDurationNode, TLDURATION_GAP, GeData(10.0)},
      {kDurationNode, TLDURATION_START_FRAMES, GeData(LONG(0))},
      {kDurationNode, TLDURATION_LENGTH_FRAMES, GeData(LONG(0))},
      {kDurationNode, TLDURATION_GAP_FRAMES, GeData(LONG(10))},
      {kDurationNode, TLDURATION_REPEAT, GeData(LONG(0))},
      {kAlignmentNode, TLALIGNMENT_MODE, GeData(LONG(0))},
      {kAlignmentNode, TLALIGNMENT_INVERT, GeData(LONG(0))},
      {kAlignmentNode, TLALIGNMENT_DIRECTION, GeData(Vector(0, 1, 0))},
      {kKernel, TLKERNEL_TYPE, GeData(LONG(6))},
      {kEmission, TLEMISSION_INTERPOLATE, GeData(LONG(0))},
      {kEmission, TLEMISSION_WRITE_MODE, GeData(LONG(0))},
      {kEmission, TLEMISSION_PER_SUBSTEP, GeData(LONG(0))},
      {kEmission, TLEMISSION_WEIGHT_MODE, GeData(LONG(0))},
      {kEmission, TLEMISSION_VALUE, GeData(1.0)},
      {kEmission, TLEMISSION_VECTOR_VALUE, GeData(Vector(1, 1, 1))},
      {kEmission, TLEMISSION_USE_VECTOR, GeData(LONG(0))},
      {kParticleEmission, TLPEMISSION_RATE_VALUE, GeData(1000.0)},
      {kParticleEmission, TLPEMISSION_PER_FRAME, GeData(LONG(0))},
      {kParticleEmission, TLPEMISSION_SPEED, GeData(1.0)},
  };
  for (const Case& c : cases) {
    // A new node for each row, so the value read is the one set at creation and nothing an earlier
    // row left.
    BaseObject* op = f.Add(c.type, "node", root);
    ASSERT_NE(op, nullptr) << c.type;
    // GetDataPointer tells a stored value from a missing one, where a getter would hide the gap
    // behind its fallback. A null pointer is also what the unset links are checked for further
    // down.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  // Every node carries the node base's values.
  for (LONG type : {kAdvection, kCooling, kDissipation, kCombustion, kVariableDensity, kDurationNode, kAlignmentNode,
                    kKernel, kEmission, kParticleEmission}) {
    const BaseContainer* bc = f.Add(type, "node", root)->GetDataInstance();
    // The fallback of -1 separates a stored 0 from a value that was never set.
    EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0) << type;
    EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY, -1), 0) << type;
    EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE)) << type;
  }
  // Links and the envelope stay unset until the user gives them.
  const struct {
    LONG type, id;
  } unset[] = {{kAdvection, TLGRIDADVECTION_CHANNEL}, {kAdvection, TLGRIDADVECTION_SOLVER},
               {kDurationNode, TLDURATION_ENVELOPE},  {kAlignmentNode, TLALIGNMENT_OBJECT},
               {kEmission, TLEMISSION_RATE},          {kParticleEmission, TLPEMISSION_ALIGNMENT},
               {kCombustion, TLGRIDCOMBUSTION_TEMPERATURE}, {kCombustion, TLGRIDCOMBUSTION_FIRE},
               {kCombustion, TLGRIDCOMBUSTION_FUEL},  {kCombustion, TLGRIDCOMBUSTION_PRODUCT},
               {kCombustion, TLGRIDCOMBUSTION_SOLVER}, {kVariableDensity, TLGRIDVARDENSITY_TARGET},
               {kVariableDensity, TLGRIDVARDENSITY_SUBSTANCE}, {kVariableDensity, TLGRIDVARDENSITY_TEMPERATURE}};
  // A null pointer means the container has no entry at all, which is stricter than an entry
  // holding an empty link.
  for (const auto& u : unset)
    EXPECT_EQ(f.Add(u.type, "node", root)->GetDataInstance()->GetDataPointer(u.id), nullptr) << u.type << " " << u.id;

  // The kernel's curve: three knots, the ends flagged.
  BaseObject* kernel = f.Add(kKernel, "kernel", root);
  const auto* curve = static_cast<const SplineData*>(
      kernel->GetDataInstance()->GetCustomDataType(TLKERNEL_CURVE, CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(curve, nullptr);
  // Fatal, because the loop below reads knots 0 to 2 and must not run on a shorter curve.
  ASSERT_EQ(curve->GetKnotCount(), 3);
  const struct {
    Real x, y;
    LONG flags;
  } knots[] = {{0.0, 1.0, 32}, {0.4, 0.8, 0}, {1.0, 0.0, 96}};
  for (LONG i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(curve->GetKnot(i)->vPos.x, knots[i].x) << i;
    EXPECT_DOUBLE_EQ(curve->GetKnot(i)->vPos.y, knots[i].y) << i;
    EXPECT_EQ(curve->GetKnot(i)->lFlagsSettings, knots[i].flags) << i;
  }
  // The combustion's two curves: one five-knot preset, rising from (0, 0) to (1, 1).
  BaseObject* combustion = f.Add(kCombustion, "combustion", root);
  const BaseContainer* cbc = combustion->GetDataInstance();
  const auto* temperatureCurve =
      static_cast<const SplineData*>(cbc->GetCustomDataType(TLGRIDCOMBUSTION_TEMPERATURE_CURVE, CUSTOMDATATYPE_SPLINE));
  const auto* productCurve =
      static_cast<const SplineData*>(cbc->GetCustomDataType(TLGRIDCOMBUSTION_PRODUCT_CURVE, CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(temperatureCurve, nullptr);
  ASSERT_NE(productCurve, nullptr);
  EXPECT_EQ(temperatureCurve->GetKnotCount(), 5);
  // Since both curves are equal, the knot count and the end points checked on the temperature
  // curve hold for the product curve too.
  EXPECT_TRUE(temperatureCurve->IsEqual(*productCurve));
  EXPECT_DOUBLE_EQ(temperatureCurve->GetPoint(0.0).y, 0.0);
  EXPECT_DOUBLE_EQ(temperatureCurve->GetPoint(1.0).y, 1.0);

  // The emission curves are new curves of their own.
  for (const auto& [type, id] :
       {std::pair{kEmission, LONG(TLEMISSION_WEIGHT_CURVE)}, std::pair{kParticleEmission, LONG(TLPEMISSION_CURVE)}}) {
    BaseObject* op = f.Add(type, "emission", root);
    const auto* c = static_cast<const SplineData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_SPLINE));
    ASSERT_NE(c, nullptr) << type;
    // More than one knot means the curve has a start and an end; its shape is left open here.
    EXPECT_GT(c->GetKnotCount(), 1) << type;
  }
}

TEST_F(OperatorNodes, AdvectionOffersTwoSchemesToASolverWithoutAChannel) {
  BaseObject* op = f.Add(kAdvection, "advection", root);
  BaseObject* solver = f.Add(kSolverHost, "gas", root);
  BaseObject* channel = f.Add(kScalar, "smoke", root);
  // The full set of schemes, expected with nothing linked and again once a channel is linked.
  const std::vector<LONG> all = {0, 1, 2, 3};
  EXPECT_EQ(CycleEntries(op, TLGRIDADVECTION_SCHEME), all);
  EXPECT_FALSE(Hidden(op, TLGRIDADVECTION_STRENGTH));
  EXPECT_FALSE(Hidden(op, TLBASE_GROUP));

  hostkit::SetLinkParam(op, TLGRIDADVECTION_SOLVER, solver);
  // With a solver and no channel the list shrinks to schemes 0 and 1. The solver stays linked for
  // the next check, which shows that the channel decides and brings back 2 and 3.
  EXPECT_EQ(CycleEntries(op, TLGRIDADVECTION_SCHEME), (std::vector<LONG>{0, 1}));
  hostkit::SetLinkParam(op, TLGRIDADVECTION_CHANNEL, channel);
  EXPECT_EQ(CycleEntries(op, TLGRIDADVECTION_SCHEME), all);

  // The strength belongs to scheme 1: it is hidden for 0, shown for 1 and hidden again for 2, so
  // both directions of the change are seen.
  for (const auto& [scheme, hidden] : {std::pair{LONG(0), true}, std::pair{LONG(1), false}, std::pair{LONG(2), true}}) {
    hostkit::SetParam(op, TLGRIDADVECTION_SCHEME, GeData(scheme));
    EXPECT_EQ(Hidden(op, TLGRIDADVECTION_STRENGTH), hidden) << scheme;
  }
}

TEST_F(OperatorNodes, CombustionShowsTheSettingsOfItsRule) {
  BaseObject* op = f.Add(kCombustion, "combustion", root);
  BaseObject* fuel = f.Add(kFuel, "fuel", root);
  struct Case {
    BaseObject* fuel;
    LONG rule;
    // True means the parameter is expected hidden. The name rule_ stands for the visibility of the
    // rule drop-down itself, while rule above is the value set in it.
    bool rule_, heat, mixture, curves;  // hidden
  };
  // Without fuel the rule has no effect on what is shown: both curves are visible and the rule,
  // heat and mixture settings are not. With fuel the curves go and the rule and heat settings
  // appear; the mixture ratio also needs rule 1.
  const Case cases[] = {
      {nullptr, 0, true, true, true, false},
      {nullptr, 1, true, true, true, false},
      {fuel, 0, false, false, true, true},
      {fuel, 1, false, false, false, true},
  };
  for (const Case& c : cases) {
    // A null pointer clears the link. Both inputs are set in each round, so a case doesn't depend
    // on the one before it.
    hostkit::SetLinkParam(op, TLGRIDCOMBUSTION_FUEL, c.fuel);
    hostkit::SetParam(op, TLGRIDCOMBUSTION_FUEL_RULE, GeData(c.rule));
    const std::string at = std::string(c.fuel ? "fuel" : "fire") + " rule " + std::to_string(c.rule);
    EXPECT_EQ(Hidden(op, TLGRIDCOMBUSTION_FUEL_RULE), c.rule_) << at;
    EXPECT_EQ(Hidden(op, TLGRIDCOMBUSTION_HEAT_RELEASE), c.heat) << at;
    EXPECT_EQ(Hidden(op, TLGRIDCOMBUSTION_MIXTURE_RATIO), c.mixture) << at;
    EXPECT_EQ(Hidden(op, TLGRIDCOMBUSTION_TEMPERATURE_CURVE), c.curves) << at;
    EXPECT_EQ(Hidden(op, TLGRIDCOMBUSTION_PRODUCT_CURVE), c.curves) << at;
    // The burn rate and the expansion stay visible in all four combinations.
    EXPECT_FALSE(Hidden(op, TLGRIDCOMBUSTION_BURN_RATE)) << at;
    EXPECT_FALSE(Hidden(op, TLGRIDCOMBUSTION_EXPANSION)) << at;
  }
}

TEST_F(OperatorNodes, VariableDensityGreysOutItsDensitiesOutsideTheCustomMode) {
  BaseObject* op = f.Add(kVariableDensity, "density", root);
  // Mode 0 comes back at the end to show that the two densities are enabled again after mode 1
  // greyed them out.
  for (const auto& [mode, enabled] : {std::pair{LONG(0), true}, std::pair{LONG(1), false}, std::pair{LONG(0), true}}) {
    hostkit::SetParam(op, TLGRIDVARDENSITY_MODE, GeData(mode));
    EXPECT_EQ(Enabled(op, TLGRIDVARDENSITY_REFERENCE), enabled) << mode;
    EXPECT_EQ(Enabled(op, TLGRIDVARDENSITY_SUBSTANCE_DENSITY), enabled) << mode;
    EXPECT_TRUE(Enabled(op, TLGRIDVARDENSITY_STRENGTH)) << mode;
    // Greyed out is not hidden: the reference density stays in view in both modes.
    EXPECT_FALSE(Hidden(op, TLGRIDVARDENSITY_REFERENCE)) << mode;
  }
}

TEST_F(OperatorNodes, SettingsDescriptionsFollowTheirSwitches) {
  BaseObject* window = f.Add(kDurationNode, "window", root);
  struct DurationCase {
    Bool frames;
    LONG repeats;
    std::vector<LONG> shown, hidden;
  };
  // 1000 and 1001 show when frames are off, 1005 and 1006 when they are on. 1003 and 1007 also
  // need a repeat count above 0, the first without frames and the second with them. So frames with
  // 3 repeats shows 1007 and hides 1003, and frames with 0 repeats hides both.
  const DurationCase durations[] = {
      {FALSE, 0, {1000, 1001, 1002}, {1003, 1005, 1006, 1007, TLBASE_GROUP}},
      {TRUE, 3, {1005, 1006, 1007, 1002}, {1000, 1001, 1003}},
      {FALSE, 2, {1000, 1001, 1003}, {1005, 1006, 1007}},
      {TRUE, 0, {1005, 1006}, {1007, 1003}},
  };
  for (const DurationCase& c : durations) {
    // One node goes through all rows, so each row also tests that the description drops what the
    // row before it had shown.
    hostkit::SetParam(window, TLDURATION_IN_FRAMES, GeData(c.frames));
    hostkit::SetParam(window, TLDURATION_REPEAT, GeData(c.repeats));
    for (LONG id : c.shown) EXPECT_FALSE(Hidden(window, id)) << c.frames << c.repeats << " " << id;
    for (LONG id : c.hidden) EXPECT_TRUE(Hidden(window, id)) << c.frames << c.repeats << " " << id;
  }

  BaseObject* alignment = f.Add(kAlignmentNode, "alignment", root);
  BaseObject* kernel = f.Add(kKernel, "kernel", root);
  struct Case {
    BaseObject* op;
    LONG switchId, value, id;
    bool hidden;
  };
  // A single value of each switch reveals its parameter: 7 for the direction and 12 for the curve.
  // The values tried before and after it check that the parameter is hidden on either side of the
  // change.
  const Case cases[] = {
      {alignment, TLALIGNMENT_MODE, 0, TLALIGNMENT_DIRECTION, true},
      {alignment, TLALIGNMENT_MODE, 7, TLALIGNMENT_DIRECTION, false},
      {alignment, TLALIGNMENT_MODE, 8, TLALIGNMENT_DIRECTION, true},
      {kernel, TLKERNEL_TYPE, 6, TLKERNEL_CURVE, true},
      {kernel, TLKERNEL_TYPE, 12, TLKERNEL_CURVE, false},
      {kernel, TLKERNEL_TYPE, 9, TLKERNEL_CURVE, true},
  };
  for (const Case& c : cases) {
    hostkit::SetParam(c.op, c.switchId, GeData(c.value));
    EXPECT_EQ(Hidden(c.op, c.id), c.hidden) << c.switchId << " = " << c.value;
    // Settings nodes hide the node base's group, unlike the advection operator, whose group is
    // checked as visible in an earlier test.
    EXPECT_TRUE(Hidden(c.op, TLBASE_GROUP));
  }

  // Grid emission: a linked emission value hides the node's own value in every form.
  BaseObject* emission = f.Add(kEmission, "emission", root);
  BaseObject* rate = f.Add(kRate, "rate", root);
  struct EmissionCase {
    BaseObject* linked;
    Bool byVector;
    bool useVector, value, vector;  // hidden
  };
  // Without a link the vector switch chooses which of the two values shows: FALSE shows the single
  // value, TRUE the vector. With a rate linked the switch and both values are hidden, whichever
  // way the switch stands.
  const EmissionCase emissions[] = {
      {nullptr, FALSE, false, false, true},
      {nullptr, TRUE, false, true, false},
      {rate, FALSE, true, true, true},
      {rate, TRUE, true, true, true},
  };
  for (const EmissionCase& c : emissions) {
    hostkit::SetLinkParam(emission, TLEMISSION_RATE, c.linked);
    hostkit::SetParam(emission, TLEMISSION_USE_VECTOR, GeData(c.byVector));
    EXPECT_EQ(Hidden(emission, TLEMISSION_USE_VECTOR), c.useVector) << bool(c.linked) << c.byVector;
    EXPECT_EQ(Hidden(emission, TLEMISSION_VALUE), c.value) << bool(c.linked) << c.byVector;
    EXPECT_EQ(Hidden(emission, TLEMISSION_VECTOR_VALUE), c.vector) << bool(c.linked) << c.byVector;
  }
}

// The write mode's entries name what the emission handler does with each value.
TEST_F(OperatorNodes, EmissionWriteModesAreLabelledByWhatTheyDo) {
  BaseObject* emission = f.Add(kEmission, "emission", root);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(emission, &d));
  const BaseContainer* e = d.GetParameterI(DescID(TLEMISSION_WRITE_MODE));
  ASSERT_TRUE(e);
  const BaseContainer* cycle = e->GetContainerInstance(DESC_CYCLE);
  ASSERT_TRUE(cycle);
  // Listed in menu order, because the loop compares entry i of the drop-down with element i here.
  const struct {
    LONG value;
    const char* label;
  } cases[] = {{QUARN_GLOBAL::QUARN_TOLUM::kEmissionModeAdd, "Add"},
               {QUARN_GLOBAL::QUARN_TOLUM::kEmissionModeReplace, "Replace"},
               {QUARN_GLOBAL::QUARN_TOLUM::kEmissionModeAddUpToLimit, "Add Up To Cap"}};
  // Fatal, since the loop runs to the drop-down's own count and would read past the array if there
  // were more entries than cases.
  ASSERT_EQ(cycle->GetCount(), LONG(std::size(cases)));
  for (LONG i = 0; i < cycle->GetCount(); ++i) {
    EXPECT_EQ(cycle->GetIndexId(i), cases[i].value);
    EXPECT_EQ(cycle->GetString(cases[i].value).Std(), cases[i].label) << cases[i].value;
  }
  // The default is compared with the handler's constant, so the description and the code that
  // reads the mode can't drift apart unnoticed.
  EXPECT_EQ(e->GetLong(DESC_DEFAULT), QUARN_GLOBAL::QUARN_TOLUM::kEmissionModeAdd);
}

TEST_F(OperatorNodes, EmissionSettingsGreyOutWhatALinkReplaces) {
  BaseObject* emission = f.Add(kEmission, "emission", root);
  // The weight curve is enabled in mode 2 alone among the three modes. Trying 2 between the others
  // checks that the curve is also disabled again.
  for (const auto& [mode, enabled] : {std::pair{LONG(0), false}, std::pair{LONG(2), true}, std::pair{LONG(1), false}}) {
    hostkit::SetParam(emission, TLEMISSION_WEIGHT_MODE, GeData(mode));
    EXPECT_EQ(Enabled(emission, TLEMISSION_WEIGHT_CURVE), enabled) << mode;
    EXPECT_TRUE(Enabled(emission, TLEMISSION_VALUE));
  }

  BaseObject* particles = f.Add(kParticleEmission, "particles", root);
  BaseObject* window = f.Add(kDurationNode, "window", root);
  BaseObject* rate = f.Add(kRate, "rate", root);
  EXPECT_TRUE(Enabled(particles, TLPEMISSION_CURVE));
  EXPECT_TRUE(Enabled(particles, TLPEMISSION_RATE_VALUE));
  // A linked duration greys out the node's curve but not its rate value; that one waits for a
  // linked rate. The window stays linked in the next step, so the links are tested one on top of
  // the other.
  hostkit::SetLinkParam(particles, TLPEMISSION_DURATION, window);
  EXPECT_FALSE(Enabled(particles, TLPEMISSION_CURVE));
  EXPECT_TRUE(Enabled(particles, TLPEMISSION_RATE_VALUE));
  hostkit::SetLinkParam(particles, TLPEMISSION_RATE, rate);
  EXPECT_FALSE(Enabled(particles, TLPEMISSION_RATE_VALUE));
  // The speed has no part in either link and stays enabled with both set.
  EXPECT_TRUE(Enabled(particles, TLPEMISSION_SPEED));
}

TEST_F(OperatorNodes, ButtonsListTheScenesMatchingNodes) {
  BaseObject* advection = f.Add(kAdvection, "advection", root);
  BaseObject* cooling = f.Add(kCooling, "cooling", root);
  BaseObject* dissipation = f.Add(kDissipation, "dissipation", root);
  BaseObject* emission = f.Add(kEmission, "emission", root);
  BaseObject* particles = f.Add(kParticleEmission, "particles", root);
  f.Add(kVector, "wind", root);
  f.Add(kTemperature, "heat", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kRate, "value", root);
  f.Add(kDurationNode, "window", root);
  f.Add(kAlignmentNode, "up", root);
  // Buttons of a node outside a scene open no menu, so the scene has to be there before the menus
  // are compared.
  ASSERT_NE(SceneOf(f, advection), nullptr);

  // Existing nodes come first, then the entries that create one. The scene has no solver, so the
  // solver button shows creation entries and nothing else. The dissipation button leaves out
  // "wind" although it can create a vector channel, and its order of "smoke" and "heat" differs
  // from the advection's.
  const MenuCase cases[] = {
      {advection,
       TLGRIDADVECTION_CHANNEL_LINK,
       {"heat", "smoke", "wind", "+1300027", "+1300112", "+1300029", "+1300028", "+1300030"}},
      {advection, TLGRIDADVECTION_SOLVER_LINK, {"+1300002", "+1300003"}},
      {cooling, TLGRIDCOOLING_TEMPERATURE_LINK, {"smoke", "heat", "+1300027", "+1300112"}},
      {cooling, TLGRIDCOOLING_FIRE_LINK, {"heat", "smoke", "+1300027", "+1300029", "+1300028"}},
      {dissipation,
       TLGRIDDISSIPATE_CHANNEL_LINK,
       {"smoke", "heat", "+1300027", "+1300112", "+1300029", "+1300028", "+1300030"}},
      {emission, TLEMISSION_RATE_LINK, {"value", "+1300011"}},
      {emission, TLEMISSION_CAP_LINK, {"value", "+1300011"}},
      {emission, TLEMISSION_DURATION_LINK, {"window", "+1028240"}},
      {particles, TLPEMISSION_RATE_LINK, {"value", "+1300011"}},
      {particles, TLPEMISSION_ALIGNMENT_LINK, {"up", "+1300010"}},
      {particles, TLPEMISSION_DURATION_LINK, {"window", "+1028240"}},
  };
  ExpectMenus(cases);

  // The alignment's object button offers the document's objects and a null object to create.
  BaseObject* alignment = f.Add(kAlignmentNode, "alignment", root);
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(alignment, TLALIGNMENT_OBJECT_LINK));
  const std::vector<std::string> menu = LastMenu();
  // Calling back() on an empty vector is undefined, so the test stops here if no menu came up.
  ASSERT_FALSE(menu.empty());
  // The last entry is checked alone, because the ones before it depend on the objects in the
  // document.
  EXPECT_EQ(menu.back(), "+5140");
}

TEST_F(OperatorNodes, CombustionAndDensityButtonsListTheirChannels) {
  BaseObject* combustion = f.Add(kCombustion, "combustion", root);
  BaseObject* density = f.Add(kVariableDensity, "density", root);
  f.Add(kVector, "wind", root);
  f.Add(kTemperature, "heat", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kFire, "fire", root);
  f.Add(kFuel, "fuel", root);
  ASSERT_NE(SceneOf(f, combustion), nullptr);

  // The fire, fuel and product buttons each list one kind of channel, while the temperature
  // buttons take "smoke" as well as "heat". The substance button lists "smoke" but not "fire" or
  // "fuel", though it offers to create both types.
  const MenuCase cases[] = {
      {combustion, TLGRIDCOMBUSTION_TEMPERATURE_LINK, {"smoke", "heat", "+1300027", "+1300112"}},
      {combustion, TLGRIDCOMBUSTION_FIRE_LINK, {"fire", "+1300029"}},
      {combustion, TLGRIDCOMBUSTION_FUEL_LINK, {"fuel", "+1300028"}},
      {combustion, TLGRIDCOMBUSTION_PRODUCT_LINK, {"smoke", "+1300027"}},
      {combustion, TLGRIDCOMBUSTION_SOLVER_LINK, {"+1300002", "+1300003"}},
      {density, TLGRIDVARDENSITY_TARGET_LINK, {"smoke", "wind", "+1300027", "+1300030"}},
      {density, TLGRIDVARDENSITY_TEMPERATURE_LINK, {"smoke", "heat", "+1300027", "+1300112"}},
      {density, TLGRIDVARDENSITY_SUBSTANCE_LINK, {"smoke", "+1300027", "+1300029", "+1300028"}},
  };
  ExpectMenus(cases);
}

TEST_F(OperatorNodes, CombustionOffersANewSolverOnlyWhenItListsNone) {
  BaseObject* combustion = f.Add(kCombustion, "combustion", root);
  BaseObject* gas = f.Add(kSolverHost, "gas", root);
  ASSERT_NE(SceneOf(f, combustion), nullptr);
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(combustion, TLGRIDCOMBUSTION_SOLVER_LINK));
  // One solver is available, so the menu holds its name and no creation entry.
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"gas"}));

  // The linked solver is not offered again: creating one is.
  hostkit::SetLinkParam(combustion, TLGRIDCOMBUSTION_SOLVER, gas);
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(combustion, TLGRIDCOMBUSTION_SOLVER_LINK));
  // Linking "gas" takes it off the list; with no candidate left, the two creation entries appear.
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"+1300002", "+1300003"}));

  // Every other button offers creation beside its candidates.
  hostkit::CancelPopup();
  // The scene has no fire channel, so the creation entry stands alone here.
  EXPECT_TRUE(Press(combustion, TLGRIDCOMBUSTION_FIRE_LINK));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"+1300029"}));
}

TEST_F(OperatorNodes, ButtonsOutsideASimulationDoNothing) {
  BaseObject* inside = f.Add(kAdvection, "inside", root);
  f.Add(kScalar, "smoke", root);
  // Proves the document does have a working scene, so the missing menus below come from where the
  // loose nodes stand and not from an empty document.
  ASSERT_NE(SceneOf(f, inside), nullptr);
  const struct {
    LONG type, button;
  } presses[] = {
      {kAdvection, TLGRIDADVECTION_CHANNEL_LINK},     {kCooling, TLGRIDCOOLING_TEMPERATURE_LINK},
      {kDissipation, TLGRIDDISSIPATE_CHANNEL_LINK},   {kEmission, TLEMISSION_RATE_LINK},
      {kParticleEmission, TLPEMISSION_DURATION_LINK}, {kAlignmentNode, TLALIGNMENT_OBJECT_LINK},
      {kCombustion, TLGRIDCOMBUSTION_SOLVER_LINK},    {kVariableDensity, TLGRIDVARDENSITY_TARGET_LINK},
  };
  for (const auto& p : presses) {
    BaseObject* loose = f.Add(p.type, "loose");
    // The press still counts as handled and returns TRUE, although it has no effect.
    EXPECT_TRUE(Press(loose, p.button)) << p.type;
    // No child means that the press created no node under the loose one.
    EXPECT_EQ(loose->GetDown(), nullptr) << p.type;
  }
  // Checked once after the loop, so a menu opened by any of the eight presses would fail it.
  EXPECT_TRUE(hostkit::PopupRequests().empty());
}

}  // namespace

namespace {

TEST_F(OperatorNodes, EveryNodePassesItsMessagesOnToTheNodeBase) {
  for (LONG type : {kAdvection, kCooling, kDissipation, kCombustion, kVariableDensity, kDurationNode, kAlignmentNode,
                    kKernel, kEmission, kParticleEmission}) {
    BaseObject* op = f.Add(type, "node", root);
    // A notice that a render begins, sent to a new node of each of the ten types. The rendering
    // flag is set in the node base's data, so a node class that handled the message without
    // passing it on would leave the flag unset.
    RenderNotificationData start;
    start.doc = f.doc();
    start.start = 1;
    EXPECT_TRUE(op->Message(MSG_MULTI_RENDERNOTIFICATION, &start)) << type;
    // The static cast checks nothing at run time: it relies on the data of all ten types deriving
    // from C4D_TolumNode, which also has to hold for a type added to this list.
    EXPECT_TRUE(static_cast<C4D_TolumNode*>(op->GetNodeData())->rendering) << type;
  }
}

}  // namespace
