// The scripted and channel-operator host objects as the plug-in registers them: "COP::Math",
// "COP::Coffee", "COP::Remap", "GF::Coffee" and "PF::Coffee", with their defaults, descriptions,
// script buttons and code editor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channel_operator_nodes.h"
#include "forces/script_force_nodes.h"
#include "host/gradient.h"
#include "hostkit/code_editor.h"
#include "nodebase/script_commands.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// The types of this row reach Register as a run-time list and those of the next row as template
// arguments, so a type added here also needs its place in the matching half of that call.
constexpr LONG kMath = 1300056, kScript = 1300059, kRemap = 1300063, kGridForce = 13000141, kParticleForce = 1300060;
constexpr LONG kScalar = 1300027, kVector = 1300030, kFire = 1300029, kDuration = 1028240, kSettings = 1300024;

// Registration is shared by the whole suite, while the document and its root are built anew for
// each test, so objects added in one test never show up in the next.
class ScriptNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kScalar, kVector, kFire, kDuration, kSettings>(
        Filename(PTL_FOLDER), {kMath, kScript, kRemap, kGridForce, kParticleForce});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  // A failed assertion here skips the test body, so no test runs against half-registered types.
  // The logs are emptied because the console test counts its lines exactly.
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
    hostimpl::ClearLogs();
  }
  // Sends one editor message and returns the answer. The code is four characters plus the
  // terminator, hence the array of five. The message in `extra` is copied first and its id set
  // afterwards, so a caller fills in only the values and may leave the id out.
  static GeData Editor(BaseList2D* op, const char (&code)[5], const BaseContainer* extra = nullptr) {
    BaseContainer msg(ScriptEditorCode(code));
    if (extra) msg = *extra, msg.SetId(ScriptEditorCode(code));
    return ScriptEditorCallback(op, msg);
  }

  // Declared before the document and therefore destroyed after it, so the scope still stands while
  // the document goes away.
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ScriptNodes, NewObjectsHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  const Case cases[] = {
      {kMath, TLCHANNELOPMATH_MODE, GeData(LONG(0))},
      {kMath, TLCHANNELOPMATH_CONSTANT, GeData(1.0)},
      {kMath, TLCHANNELOPMATH_CONSTANT_VECTOR, GeData(Vector(1, 1, 1))},
      {kMath, TLCHANNELOPMATH_USE_VECTOR, GeData(LONG(0))},
      {kScript, TLCHANNELOPCOFFEE_INTENSITY, GeData(1.0)},
      {kScript, TLCOFFEE_SCRIPT, GeData(DefaultChannelOperatorScript())},
      {kGridForce, TLFORCECOFFEE_INTENSITY, GeData(1.0)},
      {kGridForce, TLCOFFEE_SCRIPT, GeData(DefaultGridForceScript())},
      {kGridForce, TLFORCE_REGION, GeData(Vector(25, 25, 25))},
      {kParticleForce, TLPFORCECOFFEE_INTENSITY, GeData(1.0)},
      {kParticleForce, TLCOFFEE_SCRIPT, GeData(DefaultParticleForceScript())},
      {kParticleForce, TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "node", root);
    ASSERT_NE(op, nullptr) << c.type;
    // The raw entry is fetched instead of a typed value, so a default that was never stored fails
    // as a null pointer and can't pass by way of a getter's fallback.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  // A new "COP::Remap" holds a two-knot black-to-white gradient.
  BaseObject* remap = f.Add(kRemap, "remap", root);
  const auto* g = static_cast<const Gradient*>(
      remap->GetDataInstance()->GetCustomDataType(TLCHANNELOPREMAP_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  // Both the lookup and the knot count must hold before the knots are dereferenced below, so these
  // two are fatal assertions.
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->GetKnotCount(), 2);
  EXPECT_EQ(*g->GetKnot(0), (GradientKnot{Vector(0.0), 1.0, 0.0, 0.5}));
  EXPECT_EQ(*g->GetKnot(1), (GradientKnot{Vector(1.0), 1.0, 1.0, 0.5}));
  EXPECT_EQ(g->GetMode(), Gradient::MODE_COLOR);
  EXPECT_EQ(g->GetInterpolation(), Gradient::INTERPOLATION_LINEAR);
}

// The constant real shows without operand and flag; the flag swaps it for the vector; a linked
// "Vector Channel" shows the vector whatever the flag says.
TEST_F(ScriptNodes, MathShowsTheConstantThatApplies) {
  BaseObject* math = f.Add(kMath, "math", root);
  BaseObject* vector = f.Add(kVector, "wind", root);
  BaseObject* scalar = f.Add(kScalar, "smoke", root);
  struct Case {
    BaseObject* operand;
    bool flag, realHidden, vectorHidden;
  };
  // Exactly one of the two constants is hidden in each row. The last row shows that a linked
  // scalar channel also overrules the flag: with the flag set, the real stays visible and the
  // vector hidden.
  const Case cases[] = {
      {nullptr, false, false, true},
      {nullptr, true, true, false},
      {vector, false, true, false},
      {vector, true, true, false},
      {scalar, true, false, true},
  };
  for (const Case& c : cases) {
    // Operand and flag are both set in every round because the rows share one node; a row would
    // otherwise inherit the link or flag of the row before.
    hostkit::SetLinkParam(math, TLCHANNELOPMATH_OPERAND, c.operand);
    hostkit::SetParam(math, TLCHANNELOPMATH_USE_VECTOR, GeData(Bool(c.flag)));
    EXPECT_EQ(Hidden(math, TLCHANNELOPMATH_CONSTANT), c.realHidden) << c.flag;
    EXPECT_EQ(Hidden(math, TLCHANNELOPMATH_CONSTANT_VECTOR), c.vectorHidden) << c.flag;
  }
}

// Only the five channel objects may be dropped onto the operand link.
TEST_F(ScriptNodes, MathOperandTakesChannelsOnly) {
  BaseObject* math = f.Add(kMath, "math", root);
  // Asks the node whether `element` may be dropped on parameter `id`; the node answers by writing
  // into the message's result field.
  auto drop = [&](BaseObject* element, LONG id) {
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(id);
    dd.element = element;
    math->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
    return dd.result;
  };
  EXPECT_TRUE(drop(f.Add(kFire, "fire", root), TLCHANNELOPMATH_OPERAND));
  EXPECT_FALSE(drop(f.Add(Opolygon, "mesh", root), TLCHANNELOPMATH_OPERAND));
  // The same kind of object that the operand refuses is accepted on another parameter, so the
  // refusal is tied to the operand's id and not to the object alone.
  EXPECT_TRUE(drop(f.Add(Opolygon, "other", root), TLCHANNELOPMATH_CONSTANT));
}

// 9001 prints whether the script compiles, against the globals the simulation declares.
TEST_F(ScriptNodes, CheckButtonPrintsTheResult) {
  // The script is left at its default, so this press also proves that the default compiles as it
  // is.
  BaseObject* force = f.Add(kParticleForce, "drag", root);
  EXPECT_TRUE(Press(force, TLCOFFEE_CHECK));
  BaseObject* broken = f.Add(kGridForce, "broken", root);
  // The name `particle_pos` is not known to a grid force. It stands on the third line after two
  // spaces, `return` and one more space, nine characters in all, so the error is expected at
  // column 10, counted from 1.
  broken->GetDataInstance()->SetString(TLCOFFEE_SCRIPT, "main(op)\n{\n  return particle_pos;\n}");
  EXPECT_TRUE(Press(broken, TLCOFFEE_CHECK));
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "drag: script compiles");
  // Searching backwards from position 0 matches only at the start of the line, which fixes the
  // prefix and leaves the wording of the message open.
  EXPECT_EQ(lines[1].rfind("broken: script error, line 3, column 10: ", 0), 0u) << lines[1];
}

// The code editor: comp answers the compile result, gets the script, sets stores one.
TEST_F(ScriptNodes, CodeEditorMessages) {
  BaseObject* force = f.Add(kParticleForce, "drag", root);
  // 9000 opens the host's editor on the object with this callback, also outside a scene.
  hostkit::CodeEditorScope editors;
  // Added without a parent, so the object stands beside the root and belongs to no scene.
  BaseObject* loose = f.Add(kGridForce, "loose");
  EXPECT_TRUE(Press(loose, TLCOFFEE_EDIT));
  const std::vector<hostimpl::CodeEditorRequest> opened = hostkit::CodeEditorsOpened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].op, loose);
  EXPECT_EQ(opened[0].callback, &ScriptEditorCallback);
  EXPECT_EQ(hostkit::EditorGetText().GetString(), DefaultGridForceScript());
  const hostkit::EditorResult good = hostkit::EditorCompile();
  EXPECT_EQ(good.ok, 1);
  EXPECT_FALSE(good.message.Content());
  // A script that compiles has no error position, which is reported as -1 for both line and
  // column.
  EXPECT_EQ(good.line, -1);
  EXPECT_EQ(good.column, -1);

  const GeData got = Editor(force, "gets");
  EXPECT_EQ(got.GetType(), DA_STRING);
  EXPECT_EQ(got.GetString(), DefaultParticleForceScript());

  struct Case {
    const char* script;
    LONG resr;
    bool hasText;
    LONG resl, resp;
  };
  const Case cases[] = {
      {nullptr, 1, false, -1, -1},  // the default script
      {"main(op) {\n  return intensity +;\n}", 0, true, 2, 21},
  };
  for (const Case& c : cases) {
    if (c.script) {
      BaseContainer msg;
      msg.SetString(ScriptEditorCode("sets"), c.script);
      // Storing answers 1 even for a script that doesn't compile; the text is kept unchanged and
      // only `comp` reports the error.
      EXPECT_EQ(Editor(force, "sets", &msg).GetLong(), 1);
      EXPECT_EQ(force->GetDataInstance()->GetString(TLCOFFEE_SCRIPT), String(c.script));
    }
    const GeData answer = Editor(force, "comp");
    const BaseContainer* bc = answer.GetContainer();
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->GetLong(ScriptEditorCode("resr")), c.resr);
    EXPECT_EQ(bc->GetString(ScriptEditorCode("ress")).Content(), c.hasText);
    EXPECT_EQ(bc->GetLong(ScriptEditorCode("resl")), c.resl);
    EXPECT_EQ(bc->GetLong(ScriptEditorCode("resp")), c.resp);
  }
  // The node still holds the broken script of the last row, yet the answer is 1, so this value
  // must not be read as a compile result.
  const GeData exec = Editor(force, "exec");
  ASSERT_NE(exec.GetContainer(), nullptr);
  EXPECT_EQ(exec.GetContainer()->GetLong(ScriptEditorCode("resr")), 1);
  // An unknown code and a missing object both give an empty answer instead of an error.
  EXPECT_EQ(Editor(force, "what").GetType(), DA_NIL);
  EXPECT_EQ(ScriptEditorCallback(nullptr, BaseContainer(ScriptEditorCode("gets"))).GetType(), DA_NIL);
}

// The list of 9003 takes part in the check: a script reading a listed "Value" compiles.
TEST_F(ScriptNodes, ListedVariablesAreDeclaredForTheCheck) {
  BaseObject* op = f.Add(kScript, "cells", root);
  BaseObject* value = f.Add(Onull, "gain", root);
  op->GetDataInstance()->SetString(TLCOFFEE_SCRIPT, "main(op) { return cell_value * gain; }");
  // The script fails first because of `gain` alone. Once the object of that name is in the list,
  // the unchanged script compiles, so the variable takes its name from the object.
  EXPECT_EQ(Editor(op, "comp").GetContainer()->GetLong(ScriptEditorCode("resr")), 0);
  hostkit::AddToList(op, TLCOFFEE_VARIABLES, value);
  EXPECT_EQ(Editor(op, "comp").GetContainer()->GetLong(ScriptEditorCode("resr")), 1);
}

}  // namespace
