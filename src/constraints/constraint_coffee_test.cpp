/*
 * Tests the scripted constraint from node parameters to printed console lines. Each test builds a
 * CoffeeScene with one script node, syncs it to get the engine object, then goes through Prepare,
 * Evaluate and Finish as an owner would. Later script changes are written to the node and reach
 * the constraint through ResolveLinks. Tests that count console lines clear the log before they
 * sync, so the counts cover only the script under test.
 */
#include "constraints/constraint_coffee.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "host/console.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

constexpr LONG kCoffeeNode = 1399420;
constexpr EngineClassRow kRows[] = {{kCoffeeNode, MakeEngineObject<CoffeeConstraint>}};

struct CoffeeScene {
  CoffeeScene() : factory(kRows) {
    scene_fixture::RegisterNodeType(kCoffeeNode);
    f.scene->SetFactory(&factory);
    op = f.AddNode(kCoffeeNode, "script");
    hostkit::SetParam(op, CoffeeConstraint::kParamScriptIntensity, GeData(1.0));
    hostkit::SetParam(op, kCoffeeParamScript, GeData(DefaultConstraintScript()));
    // With both clamps on, a raw measure outside the input range is cut before weighing: a script
    // result of 3.0 counts as 1.0.
    hostkit::SetParam(op, Constraint::kParamClampBelow, GeData(TRUE));
    hostkit::SetParam(op, Constraint::kParamClampAbove, GeData(TRUE));
  }
  // Reads parameters and links explicitly, so the returned object holds whatever the test wrote to
  // the node beforehand.
  CoffeeConstraint& Sync() {
    f.Sync();
    auto* c = dynamic_cast<CoffeeConstraint*>(f.Obj(op));
    EXPECT_NE(c, nullptr);
    c->ReadParameters(0);
    c->ResolveLinks(0);
    return *c;
  }
  void Script(const char* text) { hostkit::SetParam(op, kCoffeeParamScript, GeData(String(text))); }

  // Declared before the fixture, so it is destroyed after the scene that was given its address.
  EngineFactory factory;
  scene_fixture::SceneFixture f;
  BaseObject* op = nullptr;
};

struct Case {
  const char* name;
  const char* script;  // null: the host object's default
  double scriptIntensity, intensity;
  bool invert;
  double incoming;
  double value;  // afterwards
  bool result;
};

TEST(CoffeeConstraint, ScriptResultIsTheRawMeasure) {
  // The default ranges pass 0 to 1 through, so without invert the expected value is incoming *
  // clamped script result * intensity; the first row is 2.0 * 0.5 * 1.5 = 1.5.
  const Case cases[] = {
      {"default script: remap(intensity) x base intensity", nullptr, 0.5, 1.5, false, 2.0, 2.0 * 0.5 * 1.5, true},
      {"default script, clamped", nullptr, 3.0, 1.0, false, 0.5, 0.5, true},
      {"source value", "main(op) { return source_value; }", 1.0, 1.0, false, 0.4, 0.4 * 0.4, true},
      {"source value above the range", "main(op) { return source_value; }", 1.0, 1.0, false, 2.0, 2.0, true},
      {"zero stops", "main(op) { return 0; }", 1.0, 1.0, false, 0.8, 0.0, false},
      {"the position", "main(op) { return physical_pos.y / 10; }", 1.0, 1.0, false, 1.0, 0.3, true},
      // The script sees invert and answers 0.25; the remap inverts that as well.
      {"invert reaches both", "main(op) { if (invert) return 0.25; return 0.5; }", 1.0, 1.0, true, 1.0, 0.75, true},
      {"invert off", "main(op) { if (invert) return 0.25; return 0.5; }", 1.0, 1.0, false, 1.0, 0.5, true},
      {"no main", "helper(op) { return 1; }", 1.0, 1.0, false, 1.0, 0.0, false},
  };
  for (const Case& c : cases) {
    CoffeeScene s;
    if (c.script) s.Script(c.script);
    hostkit::SetParam(s.op, CoffeeConstraint::kParamScriptIntensity, GeData(c.scriptIntensity));
    hostkit::SetParam(s.op, Constraint::kParamIntensity, GeData(c.intensity));
    hostkit::SetParam(s.op, Constraint::kParamInvert, GeData(Bool(c.invert)));
    CoffeeConstraint& k = s.Sync();
    k.Prepare(nullptr);
    EXPECT_TRUE(k.HasState(kStateDataReady)) << c.name;
    double value = c.incoming;
    // The y of 3 gives the position row its 3 / 10 = 0.3.
    EXPECT_EQ(k.Evaluate(V(1, 3, 5), value, nullptr, 0), c.result) << c.name;
    EXPECT_NEAR(value, c.value, 1e-12) << c.name;
    k.Finish();
    EXPECT_EQ(k.GetScriptHost().GetEngineCount(), 0) << c.name;
  }
}

// A script that does not compile gives the remap of 0.0 and prints its error line once, however
// often it is prepared.
TEST(CoffeeConstraint, ASyntaxErrorPrintsLineAndColumnOnce) {
  CoffeeScene s;
  s.Script("main(op)\n{\n  return 1 +;\n}");
  // A non-zero output low tells the remap of 0.0 from a plain zero: 0.3 + (1 - 0.3) * 0 = 0.3, and
  // 2.0 * 0.3 = 0.6, so the chain goes on.
  hostkit::SetParam(s.op, Constraint::kParamOutputLow, GeData(0.3));
  hostimpl::ClearLogs();
  CoffeeConstraint& k = s.Sync();
  int ownerA = 0, ownerB = 0;
  // Prepare ignores the owner; alternating two addresses shows that repeated preparation, for
  // whichever owner, adds no second line.
  for (void* owner : {static_cast<void*>(&ownerA), static_cast<void*>(&ownerB), static_cast<void*>(&ownerA)}) {
    k.Prepare(owner);
    EXPECT_TRUE(k.HasState(kStateDataReady));
    double value = 2.0;
    EXPECT_TRUE(k.Evaluate(V(), value, owner, 0));
    EXPECT_NEAR(value, 0.6, 1e-12);  // remap(0) = output low
    k.Finish();
  }
  // Copies (the viewport's field display) share the node's report.
  std::unique_ptr<iBase> clone(k.Clone());
  auto* copy = static_cast<CoffeeConstraint*>(clone.get());
  copy->Prepare(nullptr);
  copy->Finish();
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  // A result of 0 from rfind means the line starts with this text, which names the node and leaves
  // the column open; the incomplete expression is on the script's third line.
  EXPECT_EQ(lines[0].rfind("script: script error, line 3, column ", 0), 0u) << lines[0];
  EXPECT_GT(k.GetScriptHost().GetErrorLine(), 0);

  // A fixed script compiles quietly; the same error later is printed again.
  s.Script("main(op) { return 1; }");
  // SetParam changes only the node; ResolveLinks hands the text to SetScript, which starts a new
  // report run because it differs.
  k.ResolveLinks(0);
  k.Prepare(nullptr);
  k.Finish();
  s.Script("main(op)\n{\n  return 1 +;\n}");
  k.ResolveLinks(0);
  k.Prepare(nullptr);
  k.Finish();
  // The log was not cleared in between: one line from the first failure, one from the return of
  // the same error.
  EXPECT_EQ(hostimpl::ConsoleLines().size(), 2u);
}

// Scripts that cannot give a number: the remap of 0.0 at every position, one console line at
// most, never a crash or a hang.
TEST(CoffeeConstraint, BadScripts) {
  const struct {
    const char* name;
    const char* script;
    // Expected console lines after all three calls; a script that runs but returns no number
    // prints nothing.
    std::size_t lines;
  } cases[] = {
      {"empty", "", 0},
      {"unclosed body", "main(op) {", 1},
      {"stray characters", "main(op) { return 1; } @#$", 1},
      {"endless loop", "main(op) { while (1) { } return 1; }", 1},
      {"endless recursion", "f(x) { return f(x); } main(op) { return f(1); }", 1},
      {"returns the object", "main(op) { return op; }", 0},
      {"returns nothing", "main(op) { return; }", 0},
      {"unknown name", "main(op) { return speed; }", 1},
      {"deep nesting", "main(op) { return ((((((((((((((((((((((((((((((((1)))))))))))))))))))))))))))))))); }", 0},
  };
  for (const auto& c : cases) {
    CoffeeScene s;
    s.Script(c.script);
    hostimpl::ClearLogs();
    CoffeeConstraint& k = s.Sync();
    k.Prepare(nullptr);
    // Three calls show that a failure inside main is printed once, not per position.
    for (int i = 0; i < 3; ++i) {
      double value = 1.0;
      const bool result = k.Evaluate(V(1, 2, 3), value, nullptr, 0);
      if (std::string(c.name) == "deep nesting") {
        EXPECT_TRUE(result) << c.name;
        EXPECT_EQ(value, 1.0) << c.name;
      } else {
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(value, 0.0) << c.name;
      }
    }
    k.Finish();
    EXPECT_EQ(hostimpl::ConsoleLines().size(), c.lines) << c.name;
  }
}

TEST(CoffeeConstraint, LinksNeedAVariableObjectAndTakeTheScript) {
  CoffeeScene s;
  CoffeeConstraint& k = s.Sync();
  EXPECT_FALSE(k.ResolveLinks(0));
  EXPECT_EQ(k.GetScriptHost().GetScript(), DefaultConstraintScript());
  BaseObject* variable = s.f.AddNode(Onull, "speed");
  hostkit::SetParam(variable, kCoffeeVarKind, GeData(LONG(0)));
  hostkit::SetParam(variable, kCoffeeVarReal, GeData(0.25));
  // The script sees the object under its name, so speed * 2 is 0.25 * 2 = 0.5.
  hostkit::AddToList(s.op, kCoffeeParamVariables, variable);
  s.Script("main(op) { return speed * 2; }");
  EXPECT_TRUE(k.ResolveLinks(0));
  k.Prepare(nullptr);
  double value = 1.0;
  EXPECT_TRUE(k.Evaluate(V(), value, nullptr, 0));
  EXPECT_NEAR(value, 0.5, 1e-12);
  // A copy carries the script; its engines are made by its own Prepare.
  std::unique_ptr<iBase> clone(k.Clone());
  auto* copy = static_cast<CoffeeConstraint*>(clone.get());
  // The engines of k go first, so the copy's result has to come from engines of its own.
  k.Finish();
  copy->Prepare(nullptr);
  value = 1.0;
  EXPECT_TRUE(copy->Evaluate(V(), value, nullptr, 0));
  EXPECT_NEAR(value, 0.5, 1e-12);
  copy->Finish();
  // Outside Prepare and Finish there is no engine: the remap of 0.0.
  value = 1.0;
  EXPECT_FALSE(k.Evaluate(V(), value, nullptr, 0));
}

}  // namespace
