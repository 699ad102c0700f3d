/*
 * Tests the script host by compiling small scripts and comparing what they return with numbers
 * worked out by hand. Most tests follow the same path: prepare engines, declare the globals, set
 * the script, compile, set values in one engine or in all, then execute and read the result. Names
 * must be declared before the compile, because a script that uses an undeclared name is refused.
 * The helpers at the top build a host or a document with a variable list; the rest covers copies,
 * slots, error reporting and a check that one sample makes no allocation.
 */
#include "core/coffee_gui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/base_object.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// A node whose variable list (9003) holds one object per entry: name, kind (5000; -1 leaves it
// unset) and the values it carries.
struct Variable {
  // Becomes the object's name and so the name of the global; it may be text that no script could
  // spell.
  const char* name;
  LONG kind;
  // False leaves 5002 unset, so a vector variable can be tested without its value.
  bool withVector = true;
};

// Builds a document holding one node and the objects its list 9003 refers to, in the order given.
struct ListFixture {
  BaseObject* node = nullptr;
  std::vector<BaseObject*> vars;
  hostkit::DocFixture doc;

  // Each object gets a real and an integer, and a vector unless refused, whatever its kind. The
  // three values differ (1.5, (1, 2, 3) and 7), so a test can tell from the result which parameter
  // the kind selected.
  explicit ListFixture(std::initializer_list<Variable> variables) {
    node = doc.Add(Onull, "node");
    for (const Variable& v : variables) {
      BaseObject* op = doc.Add(Onull, v.name);
      if (v.kind >= 0) hostkit::SetParam(op, kCoffeeVarKind, GeData(v.kind));
      hostkit::SetParam(op, kCoffeeVarReal, GeData(Real(1.5)));
      if (v.withVector) hostkit::SetParam(op, kCoffeeVarVector, GeData(Vector(1, 2, 3)));
      hostkit::SetParam(op, kCoffeeVarInt, GeData(LONG(7)));
      hostkit::AddToList(node, kCoffeeParamVariables, op);
      vars.push_back(op);
    }
  }
  BaseDocument* Doc() { return doc.doc(); }
};

// Compiles `text` in a prepared host of `threads` engines; declares the force's globals.
std::unique_ptr<C4D_CoffeeGui> Compiled(const char* text, LONG threads = 1, const BaseContainer* data = nullptr,
                                        BaseDocument* doc = nullptr) {
  // The concrete type is the force host although the base is returned; the slot tests rely on this
  // when they cast back to C4D_CoffeeGui_Force.
  auto gui = std::make_unique<C4D_CoffeeGui_Force>();
  // Must come before the declaration: preparing replaces the engines and leaves their tables
  // empty, so names declared earlier would be lost.
  gui->PrepareEngines(threads);
  EXPECT_TRUE(gui->DeclareVariables(data, doc));
  gui->SetScript(text);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. After a failure the host is still returned and the caller's own checks run.
  EXPECT_TRUE(gui->Compile()) << text << ": " << gui->GetErrorText().Std();
  return gui;
}

// A host is usable straight after construction, which lets the single-engine tests below skip
// PrepareEngines.
TEST(CoffeeGui, BuiltWithOneEngineAndAnEmptyTable) {
  C4D_CoffeeGui gui;
  EXPECT_EQ(gui.GetEngineCount(), 1);
  EXPECT_EQ(gui.GetTableCount(), 1);
  EXPECT_FALSE(gui.GetScript().Content());
  EXPECT_FALSE(gui.GetErrorText().Content());
  EXPECT_EQ(gui.GetErrorLine(), 0);
  EXPECT_EQ(gui.GetErrorColumn(), 0);
}

// Thread count 3 gives three engines and three tables; worker 2 sets and calls only the third.
TEST(CoffeeGui, EachWorkerUsesOnlyItsOwnEngine) {
  auto gui = Compiled("main(op) { return intensity; }", 3);
  EXPECT_EQ(gui->GetEngineCount(), 3);
  EXPECT_EQ(gui->GetTableCount(), 3);
  // Engine -1 writes 1.0 into all three engines, then only engine 2 is overwritten with 2.0.
  // Reading back 1, 1, 2 shows that the second write stayed in its engine.
  ASSERT_TRUE(gui->SetRealVariable(1.0, CoffeeNames::kIntensity, -1));
  ASSERT_TRUE(gui->SetRealVariable(2.0, CoffeeNames::kIntensity, 2));
  EXPECT_EQ(gui->ExecuteMain(nullptr, 0), 1.0);
  EXPECT_EQ(gui->ExecuteMain(nullptr, 1), 1.0);
  EXPECT_EQ(gui->ExecuteMain(nullptr, 2), 2.0);
  for (LONG e = 0; e < 3; ++e) {
    EXPECT_NE(gui->FindVariable(CoffeeNames::kIntensity, e), nullptr);
    // Compares each pair once (1-0, 2-0, 2-1): the same name must have a different handle in each
    // engine, or workers would share a value.
    for (LONG other = 0; other < e; ++other)
      EXPECT_NE(gui->FindVariable(CoffeeNames::kIntensity, e), gui->FindVariable(CoffeeNames::kIntensity, other));
  }
  // A worker without engine gets nothing.
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  // Engine 3 is one past the last. Status starts as kCallRan, so the check below passes only if
  // the call really writes it.
  EXPECT_EQ(gui->ExecuteMain(nullptr, 3, &status), 0.0);
  EXPECT_EQ(status, C4D_CoffeeGui::kCallNoEngine);
  EXPECT_FALSE(gui->SetRealVariable(1.0, CoffeeNames::kIntensity, 3));
}

// Table of setter calls by name and the answer each must give; only the answers are compared here,
// not the stored values.
TEST(CoffeeGui, SetterAnswers) {
  auto gui = Compiled("main(op) { return 0; }", 2);
  struct Case {
    const char* what;
    bool answer;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the host
    // as its argument.
    bool (*set)(C4D_CoffeeGui&);
  };
  // With two engines the valid indices are 0, 1 and the special -1. So 2 and -2 are the nearest
  // refusals on either side. "invert" is refused because the force host does not declare it; only
  // the constraint kind does.
  const Case cases[] = {
      {"real, all engines", true, [](C4D_CoffeeGui& g) { return g.SetRealVariable(1.0, CoffeeNames::kIntensity, -1); }},
      {"vector, engine 1", true,
       [](C4D_CoffeeGui& g) { return g.SetVectorVariable(V{1, 2, 3}, CoffeeNames::kCellVelocity, 1); }},
      {"integer, engine 0", true, [](C4D_CoffeeGui& g) { return g.SetIntVariable(4, CoffeeNames::kVelocityU, 0); }},
      {"bool", true, [](C4D_CoffeeGui& g) { return g.SetBoolVariable(true, CoffeeNames::kVelocityV, -1); }},
      {"engine past the end", false,
       [](C4D_CoffeeGui& g) { return g.SetRealVariable(1.0, CoffeeNames::kIntensity, 2); }},
      {"engine -2", false, [](C4D_CoffeeGui& g) { return g.SetRealVariable(1.0, CoffeeNames::kIntensity, -2); }},
      {"undeclared name", false, [](C4D_CoffeeGui& g) { return g.SetRealVariable(1.0, CoffeeNames::kInvert, -1); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set(*gui), c.answer) << c.what;
  gui->FreeEngines();
  // With no engine left, even -1 must answer false; a loop over zero engines that ended in success
  // would be wrong here.
  EXPECT_FALSE(gui->SetRealVariable(1.0, CoffeeNames::kIntensity, -1));
}

// "invert" reaches the script as the integer 0 or 1.
TEST(CoffeeGui, BooleansAreIntegers) {
  C4D_CoffeeGui_Constraint gui;
  ASSERT_TRUE(gui.DeclareVariables(nullptr, nullptr));
  // Multiplying makes the number visible: true gives 1 * 3 = 3 and false gives 0 * 3 = 0.
  gui.SetScript("main(op) { return invert * 3; }");
  ASSERT_TRUE(gui.Compile());
  ASSERT_TRUE(gui.SetBoolVariable(true, CoffeeNames::kInvert, 0));
  EXPECT_EQ(gui.ExecuteMain(nullptr, 0), 3.0);
  ASSERT_TRUE(gui.SetBoolVariable(false, CoffeeNames::kInvert, 0));
  EXPECT_EQ(gui.ExecuteMain(nullptr, 0), 0.0);
}

// Each kind declares its fixed names after the list's, in its own order.
TEST(CoffeeGui, FixedNamesOfEachKind) {
  struct Case {
    std::unique_ptr<C4D_CoffeeGui> gui;
    std::vector<std::string> names;
  };
  // The expected names are sorted, not in declaration order, because a table is a map keyed by
  // name. The test therefore proves which names exist, with none extra, but not the order in which
  // they were declared.
  Case cases[4];
  cases[0] = {std::make_unique<C4D_CoffeeGui_ChannelOperator>(),
              {"cell_index", "cell_value", "intensity", "physical_pos"}};
  cases[1] = {std::make_unique<C4D_CoffeeGui_Force>(),
              {"cell_velocity", "intensity", "physical_pos", "velocity_u_index", "velocity_v_index", "velocity_w_index"}};
  cases[2] = {std::make_unique<C4D_CoffeeGui_PForce>(),
              {"intensity", "particle_acceleration", "particle_index", "particle_pos"}};
  cases[3] = {std::make_unique<C4D_CoffeeGui_Constraint>(), {"intensity", "invert", "physical_pos", "source_value"}};
  // An empty list with a real node and document, so the list-reading path runs but adds no names
  // of its own.
  ListFixture f({});
  for (Case& c : cases) {
    ASSERT_TRUE(c.gui->DeclareVariables(f.node->GetDataInstance(), f.Doc()));
    std::vector<std::string> got;
    for (const String& s : c.gui->GetVariableNames(0)) got.push_back(s.Std());
    EXPECT_EQ(got, c.names);
  }
}

// Objects of list 9003 become globals named after them, valued by their kind.
TEST(CoffeeGui, ListObjectsBecomeGlobals) {
  // One object per case: the three known kinds, a vector without its value, an unknown kind 7 and
  // a kind never set.
  ListFixture f({{"r", 0}, {"v", 1}, {"i", 2}, {"nov", 1, false}, {"odd", 7}, {"unset", -1}});
  struct Case {
    const char* script;
    // Chooses the entry call; for a real only expected.x is compared.
    bool vector;
    V expected;
  };
  const Case cases[] = {
      {"main(op) { return r; }", false, {1.5, 0, 0}},
      {"main(op) { return v; }", true, {1, 2, 3}},
      {"main(op) { return i; }", false, {7, 0, 0}},
      {"main(op) { return nov; }", true, {0, 0, 0}},   // kind 1 without 5002: the zero vector
      {"main(op) { return odd; }", false, {0, 0, 0}},  // kind 7: declared, never set
      {"main(op) { return unset; }", false, {1.5, 0, 0}},  // no kind reads as 0, a real
  };
  for (const Case& c : cases) {
    // Two engines, so that a list value stored only in the first would be noticed.
    auto gui = Compiled(c.script, 2, f.node->GetDataInstance(), f.Doc());
    for (LONG e = 0; e < 2; ++e) {
      if (c.vector) {
        EXPECT_EQ(gui->ExecuteMainVector(nullptr, e), c.expected) << c.script;
      } else {
        EXPECT_EQ(gui->ExecuteMain(nullptr, e), c.expected.x) << c.script;
      }
    }
  }
}

// A list object named like a fixed name is declared once and holds its own value until the owner
// sets the fixed one; a name no script can spell is declared and unreachable, never spliced.
TEST(CoffeeGui, ListNamesAreKeysOnly) {
  // The second name would end the return expression and add a statement if it were pasted into the
  // script text. Since the names are only table keys, the script still compiles and returns
  // intensity.
  ListFixture f({{"intensity", 0}, {"a b); return 99; //", 0}});
  auto gui = Compiled("main(op) { return intensity; }", 1, f.node->GetDataInstance(), f.Doc());
  std::vector<std::string> names;
  for (const String& s : gui->GetVariableNames(0)) names.push_back(s.Std());
  // The name comes from the list and again from the force's fixed names; the second declaration
  // finds it already there and must not add another.
  EXPECT_EQ(std::count(names.begin(), names.end(), "intensity"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "a b); return 99; //"), 1);
  // Still the list object's 5001 value: declaring the fixed name over it does not reset it. The
  // setter below then replaces it with 4.0 in the same global.
  EXPECT_EQ(gui->ExecuteMain(nullptr, 0), 1.5);
  ASSERT_TRUE(gui->SetRealVariable(4.0, CoffeeNames::kIntensity, -1));
  EXPECT_EQ(gui->ExecuteMain(nullptr, 0), 4.0);
}

TEST(CoffeeGui, WithoutMainEveryCallGivesZero) {
  // A script without "main" is valid and compiles; its absence shows up only as the status of a
  // call.
  auto gui = Compiled("helper(x) { return x; }", 2);
  for (LONG e = 0; e < 2; ++e) {
    C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
    EXPECT_EQ(gui->ExecuteMain(nullptr, e, &status), 0.0);
    EXPECT_EQ(status, C4D_CoffeeGui::kCallNoMain);
    EXPECT_EQ(gui->ExecuteMainVector(nullptr, e), V{});
  }
  // A real where a vector is wanted, and the reverse, read as zero; an integer reads as a real.
  auto real = Compiled("main(op) { return 2; }");
  EXPECT_EQ(real->ExecuteMain(nullptr, 0), 2.0);
  EXPECT_EQ(real->ExecuteMainVector(nullptr, 0), V{});
  auto vec = Compiled("main(op) { return vector(1, 2, 3); }");
  EXPECT_EQ(vec->ExecuteMain(nullptr, 0), 0.0);
  EXPECT_EQ(vec->ExecuteMainVector(nullptr, 0), (V{1, 2, 3}));
}

TEST(CoffeeGui, CompileErrorsStayUntilTheNextFailure) {
  C4D_CoffeeGui_Force gui;
  gui.SetScript("main(op)\n{\n  return nosuch;\n}");
  ASSERT_TRUE(gui.DeclareVariables(nullptr, nullptr));
  EXPECT_FALSE(gui.Compile());
  // Copied, because GetErrorText returns a reference to the host's own string, and comparing that
  // with itself later would prove nothing.
  const String text = gui.GetErrorText();
  EXPECT_TRUE(text.Content());
  EXPECT_EQ(gui.GetErrorLine(), 3);
  EXPECT_EQ(gui.GetErrorColumn(), 10);
  // Without engines the compile fails and the error stays as it was.
  gui.FreeEngines();
  // Broken in a different way from the first script, so a recompile that did record an error would
  // change the text or the line.
  gui.SetScript("main(op) {");
  EXPECT_FALSE(gui.Compile());
  EXPECT_EQ(gui.GetErrorText(), text);
  EXPECT_EQ(gui.GetErrorLine(), 3);
}

// A copy has engines of its own with the same names; what it sets never reaches the source.
TEST(CoffeeGui, CopiesOwnTheirEngines) {
  auto gui = Compiled("main(op) { return intensity; }", 2);
  ASSERT_TRUE(gui->SetRealVariable(1.0, CoffeeNames::kIntensity, -1));
  C4D_CoffeeGui copy(*gui);
  EXPECT_EQ(copy.GetEngineCount(), 2);
  EXPECT_EQ(copy.GetScript(), gui->GetScript());
  EXPECT_EQ(copy.GetVariableNames(1), gui->GetVariableNames(1));
  EXPECT_NE(copy.FindVariable(CoffeeNames::kIntensity, 0), gui->FindVariable(CoffeeNames::kIntensity, 0));
  // The copy's engines are new and hold names but neither values nor a program, so it needs its
  // own compile and its own values before a call can succeed.
  ASSERT_TRUE(copy.Compile());
  ASSERT_TRUE(copy.SetRealVariable(5.0, CoffeeNames::kIntensity, -1));
  EXPECT_EQ(copy.ExecuteMain(nullptr, 1), 5.0);
  // The source still returns 1.0 after the copy was set to 5.0, so the two share no globals.
  EXPECT_EQ(gui->ExecuteMain(nullptr, 1), 1.0);

  C4D_CoffeeGui empty;
  // Leaves a source with no engines at all; copying it must still give one engine, while the
  // assignment from the two-engine host below gives two.
  empty.FreeEngines();
  C4D_CoffeeGui one(empty);
  EXPECT_EQ(one.GetEngineCount(), 1);
  one = *gui;
  EXPECT_EQ(one.GetEngineCount(), 2);
}

// The default scripts compile in their kind's host.
TEST(CoffeeGui, DefaultScriptsCompile) {
  struct Case {
    std::unique_ptr<C4D_CoffeeGui> gui;
    String script;
  };
  Case cases[4];
  cases[0] = {std::make_unique<C4D_CoffeeGui_ChannelOperator>(), DefaultChannelOperatorScript()};
  cases[1] = {std::make_unique<C4D_CoffeeGui_Force>(), DefaultGridForceScript()};
  cases[2] = {std::make_unique<C4D_CoffeeGui_PForce>(), DefaultParticleForceScript()};
  cases[3] = {std::make_unique<C4D_CoffeeGui_Constraint>(), DefaultConstraintScript()};
  for (Case& c : cases) {
    // Declared before the compile, since the default scripts may use their kind's fixed names.
    ASSERT_TRUE(c.gui->DeclareVariables(nullptr, nullptr));
    c.gui->SetScript(c.script);
    EXPECT_TRUE(c.gui->Compile()) << c.script.Std() << "\n" << c.gui->GetErrorText().Std();
  }
  // The first 44 characters are the script's first two lines, newlines included.
  EXPECT_EQ(DefaultParticleForceScript().Std().substr(0, 44), "//Global Variables:\n//*********************\n");
}

// A failed compile is printed once per error; the first failed call of a run once.
TEST(CoffeeGui, ReportsEachErrorOnce) {
  // Empties the console log so that the line counts below include only this test's output.
  hostimpl::ClearLogs();
  ScriptReport report;
  C4D_CoffeeGui_Force gui;
  gui.DeclareVariables(nullptr, nullptr);
  // Five compiles give three printed lines: x is printed, its repeat is not, y is a new error and
  // is printed, the good script clears the memory, and y is printed again.
  for (const char* text : {"main(op) { return x; }", "main(op) { return x; }", "main(op) { return y; }",
                           "main(op) { return 1; }", "main(op) { return y; }"}) {
    gui.SetScript(text);
    // Compile is an argument, so it has finished before the report reads the error from gui, which
    // is passed by reference.
    report.Compiled("force", gui, gui.Compile());
  }
  std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 3u);
  // Column 19 is where x stands: "main(op) { return " is 18 characters long.
  EXPECT_EQ(lines[0].rfind("force: script error, line 1, column 19: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("force: script error, line 1, column 19: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[1]);

  hostimpl::ClearLogs();
  // Dividing by a variable that holds zero compiles and fails only when called, which is what a
  // run-time failure needs.
  gui.SetScript("main(op) { var z = 0; return 1 / z; }");
  ASSERT_TRUE(gui.Compile());
  for (int i = 0; i < 3; ++i) {
    C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
    gui.ExecuteMain(nullptr, 0, &status);
    EXPECT_EQ(status, C4D_CoffeeGui::kCallFailed);
    report.Called("force", gui, 0, status);
  }
  lines = hostimpl::ConsoleLines();
  // Three failed calls, one line: the first sets the flag and the other two find it set.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("force: script error, line 1, column ", 0), 0u) << lines[0];
  report.NewRun();
  report.Called("force", gui, 0, C4D_CoffeeGui::kCallFailed);
  // The log was not cleared in between, so this is the earlier line plus the one printed after
  // NewRun.
  EXPECT_EQ(hostimpl::ConsoleLines().size(), 2u);
}

// By slot the setters answer as by the slot's name, and the script reads what they set.
TEST(CoffeeGui, SlotsAnswerAsTheirNames) {
  // Each global in the expression is one set by slot below, so the result shows that the values
  // arrived, not just that the setters said yes.
  auto owned = Compiled("main(op) { return cell_velocity * velocity_u_index + physical_pos * intensity; }", 2);
  auto& gui = static_cast<C4D_CoffeeGui_Force&>(*owned);
  const C4D_CoffeeGui_Force::Fixed f = gui.GetFixed();
  struct Case {
    const char* what;
    bool answer;
    bool (*set)(C4D_CoffeeGui_Force&);
  };
  // The same boundary cases as by name, plus two invalid slots: the default index -1 and an index
  // past the resolved ones.
  const Case cases[] = {
      {"real, all engines", true,
       [](C4D_CoffeeGui_Force& g) { return g.SetRealVariable(2.0, g.GetFixed().intensity, -1); }},
      {"vector, engine 1", true,
       [](C4D_CoffeeGui_Force& g) { return g.SetVectorVariable(V{1, 2, 3}, g.GetFixed().cellVelocity, 1); }},
      {"integer, engine 1", true,
       [](C4D_CoffeeGui_Force& g) { return g.SetIntVariable(4, g.GetFixed().velocityU, 1); }},
      {"bool", true, [](C4D_CoffeeGui_Force& g) { return g.SetBoolVariable(true, g.GetFixed().velocityV, -1); }},
      {"engine past the end", false,
       [](C4D_CoffeeGui_Force& g) { return g.SetRealVariable(1.0, g.GetFixed().intensity, 2); }},
      {"engine -2", false, [](C4D_CoffeeGui_Force& g) { return g.SetRealVariable(1.0, g.GetFixed().intensity, -2); }},
      {"no slot", false, [](C4D_CoffeeGui_Force& g) { return g.SetRealVariable(1.0, C4D_CoffeeGui::Slot{}, -1); }},
      {"slot past the end", false,
       [](C4D_CoffeeGui_Force& g) { return g.SetRealVariable(1.0, C4D_CoffeeGui::Slot{99}, 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set(gui), c.answer) << c.what;
  ASSERT_TRUE(gui.SetVectorVariable(V{1, 1, 1}, f.physicalPos, 1));
  // Engine 1 holds cell_velocity (1, 2, 3), velocity_u_index 4, intensity 2 and physical_pos (1,
  // 1, 1). That gives (4, 8, 12) + (2, 2, 2) = (6, 10, 14). The refused setters in the table must
  // have left intensity at 2.
  EXPECT_EQ(gui.ExecuteMainVector(nullptr, 1), (V{6, 10, 14}));
  // The same name resolves to the same slot.
  EXPECT_EQ(gui.ResolveVariable(CoffeeNames::kPhysicalPos).index, f.physicalPos.index);
  gui.FreeEngines();
  EXPECT_FALSE(gui.SetRealVariable(1.0, f.intensity, -1));
}

// A slot resolved before its name is declared answers as the undeclared name, then follows it.
TEST(CoffeeGui, SlotsFollowALaterDeclaration) {
  C4D_CoffeeGui gui;
  gui.PrepareEngines(2);
  // Resolved while no engine knows the name, so the slot has an index but no handle behind it yet;
  // the setter below must therefore refuse.
  const C4D_CoffeeGui::Slot late = gui.ResolveVariable(String("late"));
  EXPECT_FALSE(gui.SetRealVariable(1.0, late, -1));
  ASSERT_TRUE(gui.AddVariable(String("late")));
  gui.SetScript("main(op) { return late; }");
  ASSERT_TRUE(gui.Compile());
  // The slot obtained before the declaration now works unchanged; the caller does not have to
  // resolve it again.
  ASSERT_TRUE(gui.SetRealVariable(3.0, late, 1));
  EXPECT_EQ(gui.ExecuteMain(nullptr, 1), 3.0);
}

// A copy's slots name the same variables in the copy's own engines.
TEST(CoffeeGui, CopiesResolveTheirSlots) {
  auto owned = Compiled("main(op) { return intensity; }", 2);
  auto& gui = static_cast<C4D_CoffeeGui_Force&>(*owned);
  ASSERT_TRUE(gui.SetRealVariable(1.0, gui.GetFixed().intensity, -1));
  // The implicit copy takes over the fixed slot indices as they are. They stay correct only if the
  // copy rebuilds its slots under the same indices, with handles from its own engines.
  C4D_CoffeeGui_Force copy(gui);
  ASSERT_TRUE(copy.Compile());
  ASSERT_TRUE(copy.SetRealVariable(5.0, copy.GetFixed().intensity, -1));
  EXPECT_EQ(copy.ExecuteMain(nullptr, 1), 5.0);
  EXPECT_EQ(gui.ExecuteMain(nullptr, 1), 1.0);
}

// Each compile finds "main" anew; engines after a refusal keep their last program.
TEST(CoffeeGui, MainFollowsEachCompile) {
  C4D_CoffeeGui gui;
  gui.PrepareEngines(2);
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  // Engines exist but nothing has been compiled, so the call reports a missing main rather than a
  // missing engine.
  EXPECT_EQ(gui.ExecuteMain(nullptr, 0, &status), 0.0);
  EXPECT_EQ(status, C4D_CoffeeGui::kCallNoMain);
  gui.SetScript("main(op) { return 1; }");
  ASSERT_TRUE(gui.Compile());
  EXPECT_EQ(gui.ExecuteMain(nullptr, 1), 1.0);
  gui.SetScript("main(op) { return 2; }");
  ASSERT_TRUE(gui.Compile());
  // A cached function from the first program would still answer 1.
  EXPECT_EQ(gui.ExecuteMain(nullptr, 1), 2.0);
  gui.SetScript("main(op) {");
  // Compile stops at engine 0, the first to refuse. That engine is left without a main, while
  // engine 1 never receives the text and goes on answering 2, as checked below.
  EXPECT_FALSE(gui.Compile());
  EXPECT_EQ(gui.ExecuteMain(nullptr, 0, &status), 0.0);
  EXPECT_EQ(status, C4D_CoffeeGui::kCallNoMain);
  EXPECT_EQ(gui.ExecuteMain(nullptr, 1, &status), 2.0);
  EXPECT_EQ(status, C4D_CoffeeGui::kCallRan);
}

// The sanitizers' allocation hook (absent without them), counting the asking thread's allocations.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));
// Per thread, so allocations made by other threads while the hook is active do not disturb the
// count.
thread_local bool t_countAllocations = false;
thread_local long t_allocations = 0;
void CountAllocation(const volatile void*, std::size_t) {
  // Counts only while the test has switched it on; the hook itself stays installed for the rest of
  // the process.
  if (t_countAllocations) ++t_allocations;
}
// Installing takes a pair of hooks, so the release side needs a function even though it does
// nothing.
void IgnoreFree(const volatile void*) {}
bool CountingAllocations() {
  // The static makes the installation happen once. The function is declared weak, so its address
  // is null without a sanitizer runtime and must be tested before the call.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree) != 0;
  return installed;
}

// A grid-force sample, globals by slot and the call on an object, allocates nothing; another
// object, or none, still reaches the script as the argument.
TEST(CoffeeGui, ASampleAllocatesNothing) {
  if (!CountingAllocations()) GTEST_SKIP() << "allocations are counted in sanitized builds";
  auto owned = Compiled("main(op) { return cell_velocity * velocity_u_index; }");
  auto& gui = static_cast<C4D_CoffeeGui_Force&>(*owned);
  const C4D_CoffeeGui_Force::Fixed f = gui.GetFixed();
  BaseObject* a = BaseObject::Alloc(Onull);
  BaseObject* b = BaseObject::Alloc(Onull);
  ASSERT_TRUE(gui.SetVectorVariable(V{1, 2, 3}, f.cellVelocity, 0));
  ASSERT_TRUE(gui.SetIntVariable(2, f.velocityU, 0));
  // This call comes before counting starts on purpose: the link to object a is made on the first
  // call and kept, and that may allocate. The result is (1, 2, 3) * 2.
  EXPECT_EQ(gui.ExecuteMainVector(a, 0), (V{2, 4, 6}));
  t_allocations = 0;
  t_countAllocations = true;
  // Each pass sets the five per-sample globals and makes one call, as a worker would. The last
  // pass leaves velocity_u_index at 3, which gives the (3, 6, 9) expected further down.
  for (LONG i = 0; i < 4; ++i) {
    gui.SetVectorVariable(V{0.5, 1, 2}, f.physicalPos, 0);
    gui.SetIntVariable(i, f.velocityU, 0);
    gui.SetIntVariable(i + 1, f.velocityV, 0);
    gui.SetIntVariable(i + 2, f.velocityW, 0);
    gui.SetVectorVariable(V{1, 2, 3}, f.cellVelocity, 0);
    gui.ExecuteMainVector(a, 0);
  }
  // Switched off before the checks, whose own allocations must not be counted.
  t_countAllocations = false;
  EXPECT_EQ(t_allocations, 0);
  // Changing the argument to another object, and then to none, must replace the kept link without
  // disturbing the globals.
  EXPECT_EQ(gui.ExecuteMainVector(b, 0), (V{3, 6, 9}));
  EXPECT_EQ(gui.ExecuteMainVector(nullptr, 0), (V{3, 6, 9}));
  // The argument is the object: returned, it is no number.
  gui.SetScript("main(op) { return op; }");
  ASSERT_TRUE(gui.Compile());
  // Starts as a failure, so kCallRan below proves that the call ran: a result that is no number
  // reads as 0.0 but is not an error.
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallFailed;
  EXPECT_EQ(gui.ExecuteMain(a, 0, &status), 0.0);
  EXPECT_EQ(status, C4D_CoffeeGui::kCallRan);
  BaseObject::Free(a);
  BaseObject::Free(b);
}

}  // namespace
