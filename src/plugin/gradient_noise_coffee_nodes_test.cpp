// The host objects of the gradient, noise and scripted constraints as the plug-in registers them:
// defaults, descriptions, the gradient's length handle and gizmo, the noise preview button and the
// script buttons; and the engine classes the scene makes for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "constraints/coffee_constraint_nodes.h"
#include "constraints/constraint_classes.h"
#include "constraints/gradient_constraint_nodes.h"
#include "constraints/noise_constraint_nodes.h"
#include "constraints/noise_preview.h"
#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/console.h"
#include "host/gradient.h"
#include "hostkit/draw_recorder.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostkit::DrawKind;

// Adds gradient, noise and script constraint objects under a root and drives them as the host
// would: parameters are set, handles dragged, buttons pressed, gizmos drawn and messages sent.
// Results are read back from the object's container, its description, the recorded draw calls, the
// popup menu or the console. Registration and the resource are shared by the suite, while the
// document, root and draw objects are new for each test. Tests that need engine objects add the
// host objects first and then ask for the scene.
constexpr LONG kGradient = ID_TLCONSTRAINT_GRADIENT, kNoise = ID_TLCONSTRAINT_NOISE, kCoffee = ID_TLCONSTRAINT_COFFEE;
// Registered next to the constraint classes because the alignment button's menu is expected to end
// with this id.
constexpr LONG kAlignment = 1300010;

class GradientNoiseCoffeeNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kAlignment, ID_TOLUM_NODE_GROUP>(Filename(PTL_FOLDER), {kGradient, kNoise, kCoffee});
    // The && chain stops at the first failure, so no description is registered from a resource
    // that did not initialise. SetUp then reports the failure in each test.
    baseRegistered = res.Init(Filename(PTL_FOLDER)) &&
                     RegisterDescription(ID_TOLUM_CONSTRAINT_BASE, String("tl_constraint"), &res) &&
                     RegisterDescription(1300058, String("tl_coffee_extension"), &res);
  }
  static void TearDownTestSuite() {
    // The descriptions were registered with a pointer to res, so res is freed last.
    SceneRows::Release();
    res.Free();
  }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered() && baseRegistered);
    root = f.Add(kRoot, "root");
  }

  static ObjectData* Data(BaseObject* op) { return static_cast<ObjectData*>(op->GetNodeData()); }
  // Calls DrawNode directly for the object pass. Old records are cleared first, so the counts
  // after a call belong to that call alone. The tests expect 1 from a displayed gradient and 2
  // when its display is off.
  LONG Draw(BaseObject* op) {
    hostimpl::ClearDrawRecords(bd);
    hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
    return static_cast<C4D_Constraint_Base_Object*>(op->GetNodeData())->DrawNode(op, DRAWPASS_OBJECT, &bd, &bh);
  }

  static inline GeResource res;
  static inline Bool baseRegistered = FALSE;
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseDraw bd;
  // Members are initialised in declaration order, so bh must stay below f and bd, which its
  // initialiser uses.
  BaseDrawHelp bh{&bd, f.doc()};
};

TEST_F(GradientNoiseCoffeeNodes, NewObjectsHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  const Case cases[] = {
      {kGradient, TLCSGRADIENT_MODE, GeData(LONG(1))},
      {kGradient, TLCSGRADIENT_LENGTH, GeData(100.0)},
      {kGradient, TLCSGRADIENT_POSITIVE_ONLY, GeData(LONG(0))},
      {kGradient, TLCSGRADIENT_SQUARED, GeData(LONG(0))},
      {kNoise, TLCSNOISE_TYPE, GeData(LONG(13))},
      {kNoise, TLCSNOISE_SCALE, GeData(1.0)},
      {kNoise, TLCSNOISE_AXIS_SCALE, GeData(Vector(1.0))},
      {kNoise, TLCSNOISE_OCTAVES, GeData(3.0)},
      {kNoise, TLCSNOISE_CONTRAST, GeData(1.0)},
      {kNoise, TLCSNOISE_SPEED, GeData(0.0)},
      {kNoise, TLCSNOISE_SEED, GeData(LONG(0))},
      {kNoise, TLCSNOISE_BRIGHTNESS, GeData(0.0)},
      {kNoise, TLCSNOISE_REPEAT, GeData(LONG(0))},
      {kNoise, TLCSNOISE_LOW_CLIP, GeData(0.0)},
      {kNoise, TLCSNOISE_HIGH_CLIP, GeData(1.0)},
      {kNoise, TLCSNOISE_DETAIL_ATTENUATION, GeData(1.0)},
      {kNoise, TLCSNOISE_SAMPLE_RADIUS, GeData(1.0)},
      {kNoise, TLCSNOISE_ABSOLUTE, GeData(LONG(0))},
      {kCoffee, TLCSCOFFEE_INTENSITY, GeData(1.0)},
      {kCoffee, TLCOFFEE_SCRIPT, GeData(DefaultConstraintScript())},
      {kCoffee, TLCONSTRAINT_INTENSITY, GeData(1.0)},
      {kGradient, TLCONSTRAINT_FIELD, GeData(LONG(0))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "constraint", root);
    ASSERT_NE(op, nullptr) << c.type;
    // Reads the stored entry itself, with no fallback, so a default that was never written shows
    // up as null.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_EQ(*stored, c.value) << c.type << " " << c.id;
    EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE)) << c.type;
  }
  // White at 1, black at 0, linear.
  BaseObject* op = f.Add(kGradient, "gradient", root);
  const auto* g = static_cast<const Gradient*>(
      op->GetDataInstance()->GetCustomDataType(TLCSGRADIENT_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->GetKnotCount(), 2);
  EXPECT_EQ(g->GetInterpolation(), Gradient::INTERPOLATION_LINEAR);
  EXPECT_EQ(g->CalcGradientPixel(0.0), Vector(0.0));
  EXPECT_EQ(g->CalcGradientPixel(1.0), Vector(1.0));
  // A sample at 0.3 tells linear from smooth blending, which 0.5 would not: a smoothstep gives
  // 0.216 at 0.3 but also 0.5 at 0.5.
  EXPECT_NEAR(g->CalcGradientPixel(0.3).x, 0.3, 1e-12);
}

TEST_F(GradientNoiseCoffeeNodes, TheSceneMakesTheMeasuringClasses) {
  BaseObject* gradient = f.Add(kGradient, "gradient", root);
  BaseObject* noise = f.Add(kNoise, "noise", root);
  BaseObject* coffee = f.Add(kCoffee, "script", root);
  TolumScene* scene = SceneOf(f, gradient);
  ASSERT_NE(scene, nullptr);
  // Looks up the engine object by the host object it was made for. The category and constraint bit
  // narrow the search while the type stays open, so the casts below really test which class was
  // made.
  auto find = [&](BaseObject* op) {
    return scene->FindObject(op, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny);
  };
  EXPECT_NE(dynamic_cast<GradientConstraint*>(find(gradient)), nullptr);
  EXPECT_NE(dynamic_cast<NoiseConstraint*>(find(noise)), nullptr);
  EXPECT_NE(dynamic_cast<CoffeeConstraint*>(find(coffee)), nullptr);
  EXPECT_EQ(find(gradient)->GetTypeId(), 18);
  EXPECT_EQ(find(noise)->GetTypeId(), 20);
  EXPECT_EQ(find(coffee)->GetTypeId(), 25);
}

TEST_F(GradientNoiseCoffeeNodes, GradientDescription) {
  BaseObject* op = f.Add(kGradient, "gradient", root);
  for (LONG id : {TLCONSTRAINT_USE_CURVE, TLCONSTRAINT_CURVE}) EXPECT_TRUE(Hidden(op, id)) << id;
  EXPECT_FALSE(Hidden(op, TLCSGRADIENT_POSITIVE_ONLY));
  EXPECT_FALSE(Hidden(op, TLCONSTRAINT_INPUT_MIN));
  // A new gradient starts in mode 1, where the positive-only switch is shown; the radial mode
  // hides it.
  hostkit::SetParam(op, TLCSGRADIENT_MODE, GeData(LONG(TLCSGRADIENT_MODE_RADIAL)));
  EXPECT_TRUE(Hidden(op, TLCSGRADIENT_POSITIVE_ONLY));
}

TEST_F(GradientNoiseCoffeeNodes, GradientLengthHandle) {
  BaseObject* op = f.Add(kGradient, "gradient", root);
  // The field off: one handle, the length, on the mode's axis.
  ASSERT_EQ(Data(op)->GetHandleCount(op), 1);
  // Modes 0, 1 and 2 put the handle on X, Y and Z, and mode 3 uses X again. With the default
  // length of 100 the handle sits at 100 times the direction.
  const struct {
    LONG mode;
    Vector direction;
  } modes[] = {{0, Vector(1, 0, 0)}, {1, Vector(0, 1, 0)}, {2, Vector(0, 0, 1)}, {3, Vector(1, 0, 0)}};
  for (const auto& m : modes) {
    hostkit::SetParam(op, TLCSGRADIENT_MODE, GeData(m.mode));
    HandleInfo h;
    Data(op)->GetHandle(op, 0, h);
    EXPECT_EQ(h.position, m.direction * 100.0) << m.mode;
    EXPECT_EQ(h.direction, m.direction) << m.mode;
  }
  hostkit::SetParam(op, TLCSGRADIENT_MODE, GeData(LONG(1)));
  HandleInfo h;
  // Only the part of the drag along the mode's axis counts: in mode 1, (40, 60, -3) gives a length
  // of 60.
  Data(op)->SetHandle(op, 0, Vector(40, 60, -3), h);
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCSGRADIENT_LENGTH), 60.0);
  // A drag behind the origin is clamped, so -60 on Y stores 0 and not a negative or mirrored
  // length.
  Data(op)->SetHandle(op, 0, Vector(0, -60, 0), h);
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCSGRADIENT_LENGTH), 0.0);

  // The field on: the three field handles, then the length as handle 3.
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
  hostkit::SetParam(op, TLCSGRADIENT_LENGTH, GeData(80.0));
  ASSERT_EQ(Data(op)->GetHandleCount(op), 4);
  Data(op)->GetHandle(op, 0, h);
  EXPECT_EQ(h.position, Vector(25, 0, 0));
  Data(op)->GetHandle(op, 3, h);
  EXPECT_EQ(h.position, Vector(0, 80, 0));
  // The same point is dragged with two handles to show that they do not mix. Handle 0 takes only
  // X, so the extents become (10, 25, 25) and the length stays 80; handle 3 then takes only Y, so
  // the length becomes 70 and the extents stay.
  Data(op)->SetHandle(op, 0, Vector(10, 70, 0), h);
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), Vector(10, 25, 25));
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCSGRADIENT_LENGTH), 80.0);
  Data(op)->SetHandle(op, 3, Vector(10, 70, 0), h);
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCSGRADIENT_LENGTH), 70.0);
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), Vector(10, 25, 25));

  // The display off: no handles.
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
  EXPECT_EQ(Data(op)->GetHandleCount(op), 0);
}

TEST_F(GradientNoiseCoffeeNodes, GradientGizmo) {
  BaseObject* op = f.Add(kGradient, "gradient", root);
  // Each square is four lines. Both sides in mode 1 give 2 + 3 * 4 = 14 lines, and positive only
  // gives 1 + 2 * 4 = 9. Mode 7 draws nothing, yet DrawNode still returns 1.
  const struct {
    LONG mode;
    bool positiveOnly;
    std::size_t lines, circles;
  } cases[] = {
      {1, false, 2 + 3 * 4, 0},  // both sides: two lines, the end squares 100 and 70, the far one at 70
      {1, true, 1 + 2 * 4, 0},
      {3, true, 3, 1},
      {7, false, 0, 0},
  };
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLCSGRADIENT_MODE, GeData(c.mode));
    hostkit::SetParam(op, TLCSGRADIENT_POSITIVE_ONLY, GeData(Bool(c.positiveOnly)));
    EXPECT_EQ(Draw(op), 1) << c.mode;
    EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), c.lines) << c.mode;
    EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Circle), c.circles) << c.mode;
  }
  // The axis reaches the length; the squares stand around its end.
  hostkit::SetParam(op, TLCSGRADIENT_MODE, GeData(LONG(2)));
  hostkit::SetParam(op, TLCSGRADIENT_POSITIVE_ONLY, GeData(TRUE));
  hostkit::SetParam(op, TLCSGRADIENT_LENGTH, GeData(30.0));
  Draw(op);
  const auto lines = hostkit::Drawn(bd, DrawKind::Line);
  // One axis line and two squares of four edges make 9. This must be an ASSERT, since the lines
  // are indexed below.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].points[1], Vector(0, 0, 30));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].points[0].z, 30.0) << k;
    // The larger of |x| and |y| at an edge's start is the square's half size. It stays 100 or 70
    // although the length is now 30, so the squares do not scale with the length.
    const Real reach = std::max(std::abs(lines[k].points[0].x), std::abs(lines[k].points[0].y));
    EXPECT_TRUE(reach == 100.0 || reach == 70.0) << k;
  }
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
  // With the display off the return value changes to 2 and no lines are recorded.
  EXPECT_EQ(Draw(op), 2);
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), 0u);
}

TEST_F(GradientNoiseCoffeeNodes, GradientAlignmentButton) {
  BaseObject* op = f.Add(kGradient, "gradient", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  // The popup's answer is set before the press, because the press itself opens the menu; the
  // entries can still be read afterwards.
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLCSGRADIENT_ALIGNMENT_LINK));
  const std::vector<std::string> menu = LastMenu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.back(), "+1300010");
}

TEST_F(GradientNoiseCoffeeNodes, NoisePreviewButton) {
  BaseObject* op = f.Add(kNoise, "noise", root);
  auto* node = static_cast<C4D_Constraint_Noise_Object*>(op->GetNodeData());
  // The noise kinds from the host's menu; the remap's clamps and input range hidden.
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  const BaseContainer* type = d.GetParameterI(DescID(TLCSNOISE_TYPE));
  ASSERT_NE(type, nullptr);
  LONG count = 0;
  C4DNoise::GetTypeMenu(&count);
  const BaseContainer* cycle = type->GetContainerInstance(DESC_CYCLE);
  ASSERT_NE(cycle, nullptr);
  EXPECT_FALSE(cycle->GetString(NOISE_DEFAULT).Std().empty());
  // These four parameters are hidden for noise, while the neighbouring 1110 must stay visible.
  for (LONG id : {1106, 1107, 1108, 1109}) EXPECT_TRUE(Hidden(op, id)) << id;
  EXPECT_FALSE(Hidden(op, 1110));

  // Every noise parameter counts a change; the button's value carries the count.
  for (LONG id : {TLCSNOISE_SCALE, TLCSNOISE_SEED, TLCSNOISE_SAMPLE_RADIUS}) {
    const ULONG before = node->GetPreviewCounter();
    // Writes back the value already stored, so the counter must count each set and not only real
    // changes.
    op->SetParameter(DescID(id), op->GetDataInstance()->GetData(id), 0);
    EXPECT_EQ(node->GetPreviewCounter(), before + 1) << id;
  }
  // The intensity is not a noise parameter, so the count stays at 3 from the loop above.
  op->SetParameter(DescID(TLCONSTRAINT_INTENSITY), GeData(0.5), 0);
  EXPECT_EQ(node->GetPreviewCounter(), 3u);
  GeData value;
  ASSERT_TRUE(op->GetParameter(DescID(TLCSNOISE_PREVIEW), value, 0));
  auto* button = static_cast<BitmapButtonStruct*>(value.GetCustomDataType(CUSTOMDATATYPE_BITMAPBUTTON));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->node, op);
  EXPECT_EQ(button->id, TLCSNOISE_PREVIEW);
  EXPECT_EQ(button->dirty, 3u);
  // Setting the preview parameter itself resets the counter to zero.
  op->SetParameter(DescID(TLCSNOISE_PREVIEW), GeData(LONG(0)), 0);
  EXPECT_EQ(node->GetPreviewCounter(), 0u);

  // The image the host asks for is the preview of the object's settings.
  hostkit::SetParam(op, TLCSNOISE_SEED, GeData(LONG(1008)));
  DescriptionGetBitmap request;
  request.id = DescID(TLCSNOISE_PREVIEW);
  EXPECT_TRUE(op->Message(MSG_DESCRIPTION_GETBITMAP, &request));
  ASSERT_NE(request.bmp, nullptr);
  EXPECT_EQ(request.bmp->GetBw(), 200);
  EXPECT_EQ(request.bmp->GetBh(), 80);
  const NoisePreviewSettings s = NoisePreviewFromContainer(*op->GetDataInstance());
  EXPECT_EQ(s.seed, 1008);
  // The reference generator needs the seed stored in the object, or its values would not match the
  // image.
  C4DNoise noise(1008);
  // Samples the first column, one inside and the last (199 of 200), all on the middle row of 80.
  for (LONG x : {0, 33, 199}) {
    UWORD r = 0, g = 0, b = 0;
    request.bmp->GetPixel(x, 40, &r, &g, &b);
    // The cast truncates, so a preview value of 0.5 is expected as 127, not 128.
    EXPECT_EQ(r, UWORD(NoisePreviewValue(noise, s, x, 40) * 255.0)) << x;
  }
  // The bitmap handed back in the request is freed here by the caller.
  BaseBitmap::Free(request.bmp);
}

TEST_F(GradientNoiseCoffeeNodes, ScriptButtons) {
  BaseObject* op = f.Add(kCoffee, "script", root);
  hostimpl::ClearLogs();
  // The first press checks the default script, so it must yield the success line; the second
  // checks the broken script set below.
  EXPECT_TRUE(Press(op, TLCOFFEE_CHECK));
  hostkit::SetParam(op, TLCOFFEE_SCRIPT, GeData(String("main(op)\n{\n  return intensity *;\n}")));
  EXPECT_TRUE(Press(op, TLCOFFEE_CHECK));
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "script: script compiles");
  // Finding the prefix at position 0 means the line starts with it. The error is on the string's
  // third line, and the column is left open.
  EXPECT_EQ(lines[1].rfind("script: script error, line 3, column ", 0), 0u) << lines[1];
  // Every other message is answered here, the node base's constraint button too.
  const std::size_t shown = hostkit::PopupRequests().size();
  // The press is reported as handled, but the popup count must not grow, so no constraint menu was
  // opened.
  EXPECT_TRUE(Press(op, TLBASE_ADDCONSTRAINT));
  EXPECT_EQ(hostkit::PopupRequests().size(), shown);
  EXPECT_TRUE(op->Message(123456, nullptr));
}

}  // namespace
