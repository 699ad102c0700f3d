/*
 * Runs scripts through the Coffee interpreter and checks the value, the error with its position,
 * and what is left for the next call. An Engine holds one interpreter; a test declares the
 * globals, compiles, looks up main and executes it, in that order, because a name that is not
 * declared does not compile. The tables of coffee_cases.h supply most scripts, and ExpectValue and
 * Engine::Error do the comparing. The later tests cover separate engines on threads, a code editor
 * driven through its callback, and calls that must not allocate.
 */
#include "host/coffee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/base_object.h"
#include "host/c4d_noise.h"
#include "host/ge_data.h"
#include "hostkit/code_editor.h"
#include "coffee_cases.h"

using namespace coffeecases;

// The sanitizers' allocation hook (absent without them): counts the allocations of the thread that
// asks, to show that a call makes none.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));
namespace {
// Per thread, like the counter below, so allocations made by other threads do not disturb the
// count.
thread_local bool t_countAllocations = false;
thread_local long t_allocations = 0;
// Called from inside the allocator, so it must not allocate itself; it does no more than raise a
// counter.
void CountAllocation(const volatile void*, std::size_t) {
  if (t_countAllocations) ++t_allocations;
}
// The hooks are installed as a pair, so frees need a function too, although nothing counts them.
void IgnoreFree(const volatile void*) {}
bool CountingAllocations() {
  // The static is set up once, so repeated calls do not install the hooks again. Without a
  // sanitizer the weak symbol is null, and the first half of the condition keeps it from being
  // called.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree) != 0;
  return installed;
}
}  // namespace

namespace {


struct Engine {
  Coffee* c = Coffee::Alloc();
  Engine() = default;
  // An Engine owns its interpreter and frees it. A copy would free the same one twice.
  Engine(const Engine&) = delete;
  ~Engine() { Coffee::Free(c); }

  // Declares and sets in one step. AddGlobalSymbol gives the existing handle for a known name, so
  // calling Set again just changes the value.
  void Set(const std::string& name, const GeData& v) { ASSERT_EQ(c->SetGlobalValue(c->AddGlobalSymbol(name), v), 1); }

  // Compiles and calls main(op); the error (line, column, text) when either fails.
  bool Run(const std::string& text, GeData* out) {
    // False can mean a failed compile or a failed call; Error tells which. A text without main
    // fails in the next line, since a null function is refused with 0.
    if (!c->CompileCode(text)) return false;
    return c->ExecuteFunction(c->FindFunction("main"), out, GeData()) != 0;
  }

  std::tuple<LONG, LONG, std::string> Error() const {
    String text;
    // After a success the engine reports 0, 0 and an empty text, which tests compare just like an
    // error.
    LONG line = 0, column = 0;
    c->GetLastError(&text, &line, &column);
    return {line, column, text.Std()};
  }
};

// Puts the type in front of the value, so a failure shows "int 3" against "real 3.000000" where
// the numbers alone look alike.
std::string Describe(const GeData& d) {
  switch (d.GetType()) {
    case DA_LONG: return "int " + std::to_string(d.GetLong());
    case DA_REAL: return "real " + std::to_string(d.GetReal());
    case DA_VECTOR: {
      const Vector v = d.GetVector();
      return "vector " + std::to_string(v.x) + " " + std::to_string(v.y) + " " + std::to_string(v.z);
    }
    case DA_NIL: return "nil";
    default: return "type " + std::to_string(d.GetType());
  }
}

// Checks the type before the value, so an integer 3 does not pass for a real 3. A wrong type ends
// this helper but not the calling test. Reals may differ by a few units in the last place.
void ExpectValue(const GeData& got, const Scalar& want, const std::string& text) {
  if (const LONG* i = std::get_if<LONG>(&want)) {
    ASSERT_EQ(got.GetType(), DA_LONG) << text << " gave " << Describe(got);
    EXPECT_EQ(got.GetLong(), *i) << text;
  } else if (const Real* r = std::get_if<Real>(&want)) {
    ASSERT_EQ(got.GetType(), DA_REAL) << text << " gave " << Describe(got);
    EXPECT_DOUBLE_EQ(got.GetReal(), *r) << text;
  } else {
    const Vector& v = std::get<Vector>(want);
    ASSERT_EQ(got.GetType(), DA_VECTOR) << text << " gave " << Describe(got);
    const Vector g = got.GetVector();
    EXPECT_DOUBLE_EQ(g.x, v.x) << text;
    EXPECT_DOUBLE_EQ(g.y, v.y) << text;
    EXPECT_DOUBLE_EQ(g.z, v.z) << text;
  }
}

// Globals every case of the table may read.
void SetCommonGlobals(Engine& e) {
  e.Set("r", GeData(Real(2.5)));
  e.Set("n", GeData(LONG(7)));
  e.Set("v", GeData(Vector(1, 2, 3)));
  e.Set("w", GeData(Vector(-1, 0.5, 4)));
}

TEST(Coffee, ResultsOfScripts) {
  for (const ResultCase& c : kResultCases) {
    // A new engine for each row, so no global, program or error of one script reaches the next.
    Engine e;
    SetCommonGlobals(e);
    // Declared but given no value: the name compiles and reads as integer 0.
    e.c->AddGlobalSymbol("never_set");
    // The line break before the closing brace is needed: the last row ends in a line comment,
    // which would otherwise swallow the brace.
    const std::string text = std::string("main(op) {\n") + c.body + "\n}";
    GeData out;
    ASSERT_TRUE(e.Run(text, &out)) << text << ": " << std::get<2>(e.Error());
    ExpectValue(out, c.want, text);
  }
}

// Every arithmetic and comparison operator on every pair of integer, real and vector, against the
// rules: integers stay integers, an integer meets a real as a real, vectors add and subtract, a
// vector and a scalar go component-wise either way, vectors compare for equality only.
TEST(Coffee, EachOperatorOnEachTypePair) {
  struct Operand {
    const char* left;
    const char* right;
    int kind;  // 0 integer, 1 real, 2 vector
    // A scalar is spread over all three components, 7 becoming (7, 7, 7), so one component-wise
    // formula covers a vector with a scalar on either side.
    Vector l, r;
  };
  // No right operand has a zero component, so a refused division here comes from the types and not
  // from the value.
  const Operand operands[] = {{"7", "2", 0, Vector(7), Vector(2)},
                              {"2.5", "0.5", 1, Vector(2.5), Vector(0.5)},
                              {"vector(1, 2, 4)", "vector(0.5, -1, 2)", 2, Vector(1, 2, 4), Vector(0.5, -1, 2)}};
  const char* const kindNames[] = {"integer", "real", "vector"};
  for (const char* op : {"+", "-", "*", "/", "==", "!=", "<", "<=", ">", ">="})
    for (const Operand& a : operands)
      for (const Operand& b : operands) {
        const std::string o = op;
        const std::string text = std::string("main(op) { return ") + a.left + " " + o + " " + b.right + "; }";
        const bool arithmetic = o == "+" || o == "-" || o == "*" || o == "/";
        const bool vectors = a.kind == 2 || b.kind == 2;
        // Arithmetic is refused just for vector * vector and vector / vector. A comparison with a
        // vector in it needs vectors on both sides and == or !=.
        const bool allowed = arithmetic ? !(a.kind == 2 && b.kind == 2 && (o == "*" || o == "/"))
                                        : !vectors || (a.kind == 2 && b.kind == 2 && (o == "==" || o == "!="));
        Engine e;
        GeData out;
        // Compiling has to succeed even for refused pairs, because operand types are checked when
        // the script runs.
        ASSERT_TRUE(e.c->CompileCode(text)) << text;
        const bool ran = e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData()) != 0;
        ASSERT_EQ(ran, allowed) << text;
        if (!allowed) {
          EXPECT_EQ(std::get<2>(e.Error()),
                    "type error: '" + o + "' on " + kindNames[a.kind] + " and " + kindNames[b.kind]) << text;
          continue;
        }
        auto apply = [&](Real x, Real y) -> Real {
          if (o == "+") return x + y;
          if (o == "-") return x - y;
          if (o == "*") return x * y;
          // Two integers divide as integers: 7 / 2 is 3 and not 3.5. With a real on either side
          // the fraction stays: 7 / 0.5 is 14.
          if (o == "/") return a.kind == 0 && b.kind == 0 ? Real(LONG(x) / LONG(y)) : x / y;
          if (o == "==") return x == y;
          if (o == "!=") return x != y;
          if (o == "<") return x < y;
          if (o == "<=") return x <= y;
          if (o == ">") return x > y;
          return x >= y;
        };
        if (!arithmetic) {
          const bool same = a.l == b.r;
          // Vectors are compared as a whole. The two here differ, so == expects 0 and != expects
          // 1.
          const Real want = vectors ? Real(o == "==" ? same : !same) : apply(a.l.x, b.r.x);
          // A comparison gives an integer 0 or 1, whatever the operand types.
          ExpectValue(out, LONG(want), text);
        } else if (vectors) {
          ExpectValue(out, Vector(apply(a.l.x, b.r.x), apply(a.l.y, b.r.y), apply(a.l.z, b.r.z)), text);
        } else if (a.kind == 0 && b.kind == 0) {
          // Two integers give an integer. The value went through a Real, which holds numbers this
          // small exactly, so the cast loses nothing.
          ExpectValue(out, LONG(apply(a.l.x, b.r.x)), text);
        } else {
          ExpectValue(out, apply(a.l.x, b.r.x), text);
        }
      }
}

TEST(Coffee, UserFunctionsAndRecursion) {
  for (const ResultCase& c : kFunctionCases) {
    Engine e;
    GeData out;
    ASSERT_TRUE(e.Run(c.body, &out)) << c.body << ": " << std::get<2>(e.Error());
    ExpectValue(out, c.want, c.body);
  }
}

TEST(Coffee, DefaultScripts) {
  const Vector pos(0.3, 1.7, -2.2);
  {
    Engine e;
    e.Set("intensity", GeData(Real(1.0)));
    e.Set("cell_value", GeData(Real(0.3)));
    e.Set("cell_index", GeData(LONG(12)));
    e.Set("physical_pos", GeData(pos));
    GeData out;
    ASSERT_TRUE(e.Run(kChannelOperatorScript, &out));
    // The script calls Noise with three numbers and the test with one vector; both forms must
    // agree.
    ExpectValue(out, Real(0.3 + Noise(pos)), "channel operator");
  }
  {
    Engine e;
    // All four names are declared and one gets a value. The script does not read the others.
    for (const char* n : {"intensity", "invert", "physical_pos", "source_value"}) e.c->AddGlobalSymbol(n);
    e.Set("intensity", GeData(Real(0.75)));
    GeData out;
    ASSERT_TRUE(e.Run(kConstraintScript, &out));
    ExpectValue(out, Real(0.75), "constraint");
  }
  {
    Engine e;
    for (const char* n : {"intensity", "physical_pos", "cell_velocity", "velocity_u_index", "velocity_v_index",
                          "velocity_w_index"})
      e.c->AddGlobalSymbol(n);
    e.Set("cell_velocity", GeData(Vector(2, -4, 10)));
    GeData out;
    ASSERT_TRUE(e.Run(kGridForceScript, &out));
    ExpectValue(out, Vector(-0.1, 0.2, -0.5), "grid force");
  }
  {
    Engine e;
    for (const char* n : {"intensity", "particle_pos", "particle_acceleration", "particle_index"}) e.c->AddGlobalSymbol(n);
    e.Set("particle_acceleration", GeData(Vector(1, 0, -2)));
    GeData out;
    ASSERT_TRUE(e.Run(kParticleForceScript, &out));
    ExpectValue(out, Vector(-0.05, 0, 0.1), "particle force");
  }
}

TEST(Coffee, CompileErrorsNameTheFirstOffendingToken) {
  for (const ErrorCase& c : kCompileErrorCases) {
    Engine e;
    e.c->AddGlobalSymbol("intensity");
    e.c->AddGlobalSymbol("v");
    const bool ok = e.c->CompileCode(c.text);
    EXPECT_EQ(ok, c.line == 0) << c.text;
    const auto [line, column, message] = e.Error();
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(column, c.column) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(Coffee, DeepNestingFailsCleanly) {
  // Ten thousand levels are far beyond the limit of 256. The error must come at the level that
  // passes it, long before the text ends, so the parser's own recursion stays bounded.
  std::string parens = "main(op) { return " + std::string(10000, '(') + "1" + std::string(10000, ')') + "; }";
  std::string negations = "main(op) { return " + std::string(10000, '-') + "1; }";
  std::string blocks = "main(op) " + std::string(10000, '{') + std::string(10000, '}');
  std::string calls = "main(op) { return ";
  for (int i = 0; i < 10000; ++i) calls += "abs(";
  calls += "1" + std::string(10000, ')') + "; }";
  struct Case {
    // A reference to one of the strings above, which outlive the loop, so the long texts are not
    // copied.
    const std::string& text;
    // Where the 257th level opens. Parentheses start at column 19, so the 256th is at 19 + 255 =
    // 274. The first brace, at 10, is main's own block, so the 257th is at 266. Each "abs(" is 4
    // wide: the 256th starts at 19 + 1020 = 1039 and its parenthesis, which opens the level, is at
    // 1042.
    LONG column;
  };
  // The block of main counts one level, so the 256th parenthesis is the 257th level.
  for (const Case& c : {Case{parens, 19 + 255}, Case{negations, 19 + 255}, Case{blocks, 10 + 256},
                        Case{calls, 19 + 255 * 4 + 3}}) {
    Engine e;
    EXPECT_FALSE(e.c->CompileCode(c.text));
    const auto [line, column, message] = e.Error();
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, c.column);
    EXPECT_EQ(message, "nesting deeper than 256");
  }
  // A function's locals and temporaries are bounded too (its frame is preallocated 64 times).
  std::string locals = "main(op) {\n";
  for (int i = 0; i < 1100; ++i) locals += "var a" + std::to_string(i) + ";\n";
  locals += "}";
  {
    Engine e;
    EXPECT_FALSE(e.c->CompileCode(locals));
    EXPECT_EQ(e.Error(), std::make_tuple(LONG(1024), LONG(5), std::string("the function needs too many values")));
  }
  // 255 parentheses inside main's block are fine, as is a long else-if chain.
  std::string ok = "main(op) { return " + std::string(255, '(') + "1" + std::string(255, ')') + "; }";
  std::string chain = "main(op) { if (op == 0) return 0;";
  // Each "else if" continues the chain at the same level. If it counted as nested, these 999 links
  // would pass the limit.
  for (int i = 1; i < 1000; ++i) chain += " else if (op == " + std::to_string(i) + ") return " + std::to_string(i) + ";";
  chain += " return -1; }";
  for (const std::string* t : {&ok, &chain}) {
    Engine e;
    EXPECT_TRUE(e.c->CompileCode(*t)) << std::get<2>(e.Error());
  }
  Engine e;
  ASSERT_TRUE(e.c->CompileCode(chain));
  GeData out;
  // Compiling is not enough: 777 comparisons fail before the right branch is reached, and the call
  // must still stay below the instruction limit.
  ASSERT_TRUE(e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData(LONG(777))));
  EXPECT_EQ(out.GetLong(), 777);
}

TEST(Coffee, FailedCallsKeepTheirPositionAndRunNothing) {
  for (const ErrorCase& c : kCallErrorCases) {
    Engine e;
    SetCommonGlobals(e);
    // These scripts must compile; their errors show up when main is called.
    ASSERT_TRUE(e.c->CompileCode(c.text)) << c.text << ": " << std::get<2>(e.Error());
    // A marker value: a failed call must leave the caller's result alone, so 99 has to be there
    // afterwards.
    GeData out(LONG(99));
    EXPECT_EQ(e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData()), 0) << c.text;
    EXPECT_EQ(out.GetLong(), 99) << c.text;  // untouched
    const auto [line, column, message] = e.Error();
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(column, c.column) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(Coffee, RunawayLoopFailsAndTheNextCallWorks) {
  Engine e;
  e.Set("stop", GeData(LONG(0)));
  ASSERT_TRUE(e.c->CompileCode("main(op) { var i = 0; while (!stop) { i = i + 1; } return 5; }"));
  CoffeeFunction* main = e.c->FindFunction("main");
  GeData out;
  // The loop cannot end by itself, so the 0 comes from the instruction limit.
  EXPECT_EQ(e.c->ExecuteFunction(main, &out, GeData()), 0);
  e.Set("stop", GeData(LONG(1)));
  // The same compiled function runs again with just the global changed. It succeeds because
  // instructions are counted afresh for each call.
  ASSERT_EQ(e.c->ExecuteFunction(main, &out, GeData()), 1);
  EXPECT_EQ(out.GetLong(), 5);
}

TEST(Coffee, SettingGlobals) {
  Engine e;
  CoffeeGlobal* g = e.c->AddGlobalSymbol("g");
  // Declaring a name twice gives the same handle, so code may ask for it again instead of keeping
  // it.
  EXPECT_EQ(e.c->AddGlobalSymbol("g"), g);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Real(1.5))), 1);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(LONG(3))), 1);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Vector(1, 2, 3))), 1);
  // Text and nil are refused with 0; a global holds an integer, a real or a vector.
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(String("text"))), 0);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData()), 0);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Bool(true))), 1);  // a check box is an integer
  EXPECT_EQ(e.c->SetGlobalValue(nullptr, GeData(Real(1.0))), 0);
  Engine other;
  EXPECT_EQ(other.c->SetGlobalValue(g, GeData(Real(1.0))), 0);  // another engine's handle
  // A value set before compiling survives it, and so does one set between compiles.
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Vector(1, 2, 3))), 1);
  GeData out;
  ASSERT_TRUE(e.Run("main(op) { return g; }", &out));
  ExpectValue(out, Vector(1, 2, 3), "before");
  // Compiles again without setting g, so the 2 shows that the value outlives the earlier program.
  ASSERT_TRUE(e.Run("main(op) { return g.y; }", &out));
  ExpectValue(out, Real(2), "recompiled");
  // A name that is no identifier is declared, and unreachable.
  EXPECT_NE(e.c->AddGlobalSymbol("not a name"), nullptr);
  EXPECT_NE(e.c->AddGlobalSymbol("while"), nullptr);
}

TEST(Coffee, FunctionsAndResultsAcrossCompiles) {
  Engine e;
  // Before the first compile there are no functions, and the lookup gives null.
  EXPECT_EQ(e.c->FindFunction("main"), nullptr);
  ASSERT_TRUE(e.c->CompileCode("helper(a) { return a + 1; }\nmain(op) { return op; }\nnone(op) { return; }"));
  CoffeeFunction* helper = e.c->FindFunction("helper");
  ASSERT_NE(helper, nullptr);
  // Function names are case-sensitive.
  EXPECT_EQ(e.c->FindFunction("Main"), nullptr);
  GeData out;
  // A function other than main can be called from outside too, here with 41 as its parameter.
  ASSERT_EQ(e.c->ExecuteFunction(helper, &out, GeData(LONG(41))), 1);
  EXPECT_EQ(out.GetLong(), 42);
  ASSERT_EQ(e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData(String("opaque"))), 1);
  EXPECT_EQ(out.GetType(), DA_STRING);  // op comes back as it went in
  // A bare return counts as success and gives nil; the string left in out by the call before is
  // replaced.
  ASSERT_EQ(e.c->ExecuteFunction(e.c->FindFunction("none"), &out, GeData()), 1);
  EXPECT_EQ(out.GetType(), DA_NIL);
  EXPECT_EQ(e.c->ExecuteFunction(nullptr, &out, GeData()), 0);
  // A failed compile leaves no program.
  EXPECT_FALSE(e.c->CompileCode("main(op) {"));
  // The program compiled earlier had a main. It is gone although the new text failed, so functions
  // have to be looked up again after each compile.
  EXPECT_EQ(e.c->FindFunction("main"), nullptr);
  // A successful one clears the error.
  ASSERT_TRUE(e.c->CompileCode("main(op) { return 1; }"));
  EXPECT_EQ(e.Error(), std::make_tuple(LONG(0), LONG(0), std::string()));
}

TEST(Coffee, EightEnginesOnEightThreadsKeepTheirGlobals) {
  constexpr int kThreads = 8;
  // Created at full size in one go: an Engine cannot be copied, so the vector could not grow
  // later.
  std::vector<Engine> engines(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // A different k per engine makes a mix-up between engines show in the sums.
    engines[t].Set("k", GeData(LONG(t)));
    engines[t].c->AddGlobalSymbol("p");
    ASSERT_TRUE(engines[t].c->CompileCode(
        "main(op) { var i = 0; var s = 0; while (i < 50) { s = s + k + p.x; i = i + 1; } return s; }"));
  }
  // Each thread writes its own element, so no lock is needed, and the checks wait until the
  // threads have joined.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Coffee* c = engines[t].c;
      CoffeeGlobal* p = c->AddGlobalSymbol("p");
      CoffeeFunction* main = c->FindFunction("main");
      for (int i = 0; i < 200; ++i) {
        c->SetGlobalValue(p, GeData(Vector(i, 0, 0)));
        GeData out;
        // Fifty rounds each add k + p.x, which is t + i: thread 3 in round 10 must get 650. The
        // sums are whole numbers that a real holds exactly, so != is a fair comparison.
        if (!c->ExecuteFunction(main, &out, GeData()) || out.GetReal() != 50.0 * (t + i)) ++wrong[t];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "engine " << t;
}

}  // namespace

namespace {

// A plug-in side stand-in: keeps the text it is given and compiles it on `comp`.
std::string g_editorText;
// Each message the callback gets, in order, with the object it was sent for.
std::vector<std::pair<BaseList2D*, LONG>> g_editorMessages;

// Answers by message id: 1 for a new text, the text itself when asked, a container with the
// outcome for a compile, and nil for anything else. The text lives in a global between messages,
// so it must be set before it is compiled.
GeData FakeEditorCallback(BaseList2D* op, const BaseContainer& msg) {
  g_editorMessages.emplace_back(op, msg.GetId());
  if (msg.GetId() == hostkit::kEditorSetText) {
    g_editorText = msg.GetString(hostkit::kEditorSetText).Std();
    return GeData(LONG(1));
  }
  if (msg.GetId() == hostkit::kEditorGetText) return GeData(String(g_editorText));
  if (msg.GetId() != hostkit::kEditorCompile) return GeData();
  // Made for this one compile and freed before the answer is filled. It has no globals, so a text
  // that names one would not compile here.
  Coffee* c = Coffee::Alloc();
  BaseContainer answer;
  const bool ok = c->CompileCode(g_editorText);
  String text;
  // The -1 values go out unchanged after a success, since the error is fetched just when compiling
  // failed.
  LONG line = -1, column = -1;
  if (!ok) c->GetLastError(&text, &line, &column);
  Coffee::Free(c);
  answer.SetLong(hostkit::kEditorResult, ok ? 1 : 0);
  answer.SetString(hostkit::kEditorMessage, text);
  answer.SetLong(hostkit::kEditorLine, line);
  answer.SetLong(hostkit::kEditorColumn, column);
  return GeData(answer);
}

TEST(Coffee, CodeEditorIsRecordedAndDrivenThroughItsCallback) {
  hostkit::CodeEditorScope scope;
  // Four letters are packed into one number, the first in the highest byte: c, o, m, p are 63, 6f,
  // 6d, 70.
  EXPECT_EQ(hostkit::EditorCode("comp"), LONG(0x636f6d70));
  EXPECT_EQ(hostkit::EditorCode("sets"), LONG(0x73657473));
  EXPECT_EQ(hostkit::EditorGetText().GetType(), DA_NIL);  // no editor open
  BaseObject* op = BaseObject::Alloc(Onull);
  // Without a callback the opening is refused and not recorded, so the count below is 1 and not 2.
  EXPECT_FALSE(CodeEditor_Open(op, nullptr));
  ASSERT_TRUE(CodeEditor_Open(op, &FakeEditorCallback));
  ASSERT_EQ(hostkit::CodeEditorsOpened().size(), 1u);
  EXPECT_EQ(hostkit::CodeEditorsOpened()[0].op, op);
  // Starts the log afresh, so the list compared at the end holds just what the calls below send.
  g_editorMessages.clear();
  EXPECT_EQ(hostkit::EditorSetText("main(op) {\n  return 1 +;\n}").GetLong(), 1);
  EXPECT_EQ(hostkit::EditorGetText().GetString().Std(), "main(op) {\n  return 1 +;\n}");
  const hostkit::EditorResult bad = hostkit::EditorCompile();
  EXPECT_EQ(bad.ok, 0);
  EXPECT_EQ(bad.line, 2);
  // In "  return 1 +;" the plus is at column 12, and the error names the semicolon behind it,
  // where an operand should be.
  EXPECT_EQ(bad.column, 13);
  EXPECT_EQ(bad.message.Std(), "expected an expression, found ';'");
  hostkit::EditorSetText("main(op) { return 1; }");
  const hostkit::EditorResult good = hostkit::EditorCompile();
  EXPECT_EQ(good.ok, 1);
  EXPECT_EQ(good.line, -1);
  EXPECT_EQ(good.column, -1);
  const std::vector<std::pair<BaseList2D*, LONG>> want = {
      {op, hostkit::kEditorSetText}, {op, hostkit::kEditorGetText}, {op, hostkit::kEditorCompile},
      {op, hostkit::kEditorSetText}, {op, hostkit::kEditorCompile}};
  // Each of the five calls must send exactly one message, for the object the editor was opened
  // with.
  EXPECT_EQ(g_editorMessages, want);
  BaseObject::Free(op);
}

}  // namespace

namespace {

TEST(Coffee, CallsAllocateNothing) {
  if (!CountingAllocations()) GTEST_SKIP() << "allocations are counted in sanitized builds";
  Engine e;
  e.Set("p", GeData(Vector(0.5, 0.25, 2)));
  e.Set("n", GeData(LONG(3)));
  // One script for the costly paths: a loop, recursion, Noise and vector arithmetic. With n = 3 it
  // calls f(p, 10) three times, each 11 levels deep. A nonzero op then ends in p * p, which fails,
  // so the error path is covered after the same work.
  ASSERT_TRUE(e.c->CompileCode(
      "f(a, d) { if (d == 0) return a; return f(a * 0.5, d - 1) + Noise(a); }\n"
      "main(op) { var s = 0; var i = 0; while (i < n) { s = s + f(p, 10).x; i = i + 1; } if (op) return p * p; return s; }"));
  CoffeeFunction* main = e.c->FindFunction("main");
  CoffeeGlobal* p = e.c->AddGlobalSymbol("p");
  // All values are made before counting starts, so building them is not charged to the calls.
  GeData out, arg0(LONG(0)), arg1(LONG(1)), value(Vector(1, 2, 3));
  ASSERT_EQ(e.c->ExecuteFunction(main, &out, arg0), 1);  // warm: nothing is lazily made in a call
  t_allocations = 0;
  t_countAllocations = true;
  // Nothing but the three calls runs while the flag is set. The results are kept in variables and
  // checked afterwards, because the checks may allocate.
  const LONG set = e.c->SetGlobalValue(p, value);
  const LONG ran = e.c->ExecuteFunction(main, &out, arg0);
  const LONG failed = e.c->ExecuteFunction(main, &out, arg1);
  t_countAllocations = false;
  EXPECT_EQ(set, 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(t_allocations, 0);
  // Read after counting has stopped, as fetching the text builds strings. The failed call had to
  // record its error without allocating.
  EXPECT_EQ(std::get<2>(e.Error()), "type error: '*' on vector and vector");
}

}  // namespace
