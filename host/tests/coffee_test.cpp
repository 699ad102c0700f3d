#include "host/coffee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/c4d_noise.h"
#include "host/ge_data.h"

namespace {

// The scripts the scripted nodes start with.
const char* const kChannelOperatorScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//physical_pos - the physical position of the cell\n//cell_value - the cell value\n"
    "//cell_index - the cell index in the grid\n\n\n"
    "main(op)\n{\n  return (cell_value + Noise(physical_pos.x,physical_pos.y,physical_pos.z));\n}";
const char* const kConstraintScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//invert - the \"Invert\" check box value\n"
    "//physical_pos - the physical position of the sample currently processed\n"
    "//source_value - the current constraint value\n\n\n"
    "main(op)\n{\n  return intensity;\n}";
const char* const kGridForceScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//physical_pos - the physical position of the cell\n//cell_velocity - the current velocity in the grid\n"
    "//velocity_u_index - the velocity x-component index\n//velocity_v_index - the velocity y-component index\n"
    "//velocity_w_index - the velocity z-component index\n\n"
    "main(op)\n{\n//This example shows a simple drag force \n  return (cell_velocity * -0.05);\n}";
const char* const kParticleForceScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//particle_pos - the physical position of the particle\n"
    "//particle_acceleration - the current acceleration of the particle\n"
    "//particle_index - the particle index in the particle group\n\n"
    "main(op)\n{\n//This example shows a simple drag force \n  return (particle_acceleration * -0.05);\n}";

using Scalar = std::variant<LONG, Real, Vector>;

struct Engine {
  Coffee* c = Coffee::Alloc();
  Engine() = default;
  Engine(const Engine&) = delete;
  ~Engine() { Coffee::Free(c); }

  void Set(const std::string& name, const GeData& v) { ASSERT_EQ(c->SetGlobalValue(c->AddGlobalSymbol(name), v), 1); }

  // Compiles and calls main(op); the error (line, column, text) when either fails.
  bool Run(const std::string& text, GeData* out) {
    if (!c->CompileCode(text)) return false;
    return c->ExecuteFunction(c->FindFunction("main"), out, GeData()) != 0;
  }

  std::tuple<LONG, LONG, std::string> Error() const {
    String text;
    LONG line = 0, column = 0;
    c->GetLastError(&text, &line, &column);
    return {line, column, text.Std()};
  }
};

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

struct ResultCase {
  const char* body;  // the body of main(op)
  Scalar want;
};

// Globals every case of the table may read.
void SetCommonGlobals(Engine& e) {
  e.Set("r", GeData(Real(2.5)));
  e.Set("n", GeData(LONG(7)));
  e.Set("v", GeData(Vector(1, 2, 3)));
  e.Set("w", GeData(Vector(-1, 0.5, 4)));
}

TEST(Coffee, ResultsOfScripts) {
  const ResultCase cases[] = {
      // literals, each arithmetic operator on each type pair
      {"return 3;", LONG(3)},
      {"return 2.25;", Real(2.25)},
      {"return -2147483648;", LONG(-2147483647 - 1)},
      {"return 1e3;", Real(1000)},
      {"return 7 + 2;", LONG(9)},
      {"return 7 - 9;", LONG(-2)},
      {"return 7 * 3;", LONG(21)},
      {"return 7 / 2;", LONG(3)},
      {"return -7 / 2;", LONG(-3)},
      {"return 2147483647 + 1;", LONG(-2147483647 - 1)},
      {"return 65536 * 65536;", LONG(0)},
      {"return -2147483648 / -1;", LONG(-2147483647 - 1)},
      {"return 7 + 0.5;", Real(7.5)},
      {"return 0.5 - 7;", Real(-6.5)},
      {"return 7 * 0.5;", Real(3.5)},
      {"return 7 / 2.0;", Real(3.5)},
      {"return 1.0 / 0.0 > 1e300;", LONG(1)},
      {"return r * 2;", Real(5.0)},
      {"return v + w;", Vector(0, 2.5, 7)},
      {"return v - w;", Vector(2, 1.5, -1)},
      {"return v * 2;", Vector(2, 4, 6)},
      {"return 2 * v;", Vector(2, 4, 6)},
      {"return v * 0.5;", Vector(0.5, 1, 1.5)},
      {"return v / 2;", Vector(0.5, 1, 1.5)},
      {"return 6 / v;", Vector(6, 3, 2)},
      {"return v + 1;", Vector(2, 3, 4)},
      {"return 1 - v;", Vector(0, -1, -2)},
      {"return -v;", Vector(-1, -2, -3)},
      {"return -n;", LONG(-7)},
      {"return -r;", Real(-2.5)},
      {"return 1 + 2 * 3 - 4 / 2;", LONG(5)},
      {"return (1 + 2) * 3;", LONG(9)},
      // members
      {"return v.x + v.y * 10 + v.z * 100;", Real(321)},
      {"var a = v; return a.z;", Real(3)},
      {"return (v * 2).y;", Real(4)},
      {"return vector(1, 2, 3).z;", Real(3)},
      // comparisons and logic give 0 or 1
      {"return 1 < 2;", LONG(1)},
      {"return 2 <= 2.0;", LONG(1)},
      {"return 3 > 4;", LONG(0)},
      {"return 3.5 >= 4;", LONG(0)},
      {"return 3 == 3.0;", LONG(1)},
      {"return 3 != 3;", LONG(0)},
      {"return v == vector(1, 2, 3);", LONG(1)},
      {"return v != w;", LONG(1)},
      {"return !0;", LONG(1)},
      {"return !2.5;", LONG(0)},
      {"return 2 && 3.5;", LONG(1)},
      {"return 0 || 0.0;", LONG(0)},
      {"return 0 && v;", LONG(0)},       // the right side is never looked at
      {"return 1 || v;", LONG(1)},
      {"return 0 && 1 / 0;", LONG(0)},
      {"return 1 < 2 == 1;", LONG(1)},
      {"return 1 || 0 && 0;", LONG(1)},  // && binds tighter
      // statements
      {"var a; return a;", LONG(0)},
      {"var a = 1; a = a + 2; return a;", LONG(3)},
      {"op = 5; return op;", LONG(5)},
      {"var i = 0; var s = 0; while (i < 10) { i = i + 1; s = s + i; } return s;", LONG(55)},
      {"if (n > 5) return 1; else return 2;", LONG(1)},
      {"if (n > 9) return 1; else if (n > 6) return 2; else return 3;", LONG(2)},
      {"if (0) return 1; return 4;", LONG(4)},
      {"var a = 1; { var a = 2; } return a;", LONG(1)},
      {"var a = 1; { var b = 2; a = b; } { var c = 5; } return a;", LONG(2)},
      {"return r;", Real(2.5)},
      {"return never_set;", LONG(0)},
      // built-ins
      {"return abs(-3);", LONG(3)},
      {"return abs(-2.5);", Real(2.5)},
      {"return sqrt(16);", Real(4)},
      {"return sin(0);", Real(0)},
      {"return cos(0);", Real(1)},
      {"return atan2(0, 1);", Real(0)},
      {"return pow(2, 10);", Real(1024)},
      {"return exp(0);", Real(1)},
      {"return log(1);", Real(0)},
      {"return floor(-1.5);", Real(-2)},
      {"return min(3, 4);", LONG(3)},
      {"return max(3, 4.5);", Real(4.5)},
      {"return length(vector(3, 4, 0));", Real(5)},
      {"return dot(v, w);", Real(-1 + 1 + 12)},
      {"return cross(vector(1, 0, 0), vector(0, 1, 0));", Vector(0, 0, 1)},
      {"return Noise(v) == Noise(1, 2, 3);", LONG(1)},
      {"return Noise(v);", Real(Noise(Vector(1, 2, 3)))},
      // comments
      {"/* a\n block */ return 1; // and a line", LONG(1)},
  };
  for (const ResultCase& c : cases) {
    Engine e;
    SetCommonGlobals(e);
    e.c->AddGlobalSymbol("never_set");
    const std::string text = std::string("main(op) {\n") + c.body + "\n}";
    GeData out;
    ASSERT_TRUE(e.Run(text, &out)) << text << ": " << std::get<2>(e.Error());
    ExpectValue(out, c.want, text);
  }
}

TEST(Coffee, UserFunctionsAndRecursion) {
  const ResultCase cases[] = {
      {"fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\nmain(op) { return fib(15); }", LONG(610)},
      {"main(op) { return twice(later(3)); }\ntwice(a) { return a * 2; }\nlater(b) { return b + 1; }", LONG(8)},
      {"even(n) { if (n == 0) return 1; return odd(n - 1); }\nodd(n) { if (n == 0) return 0; return even(n - 1); }\n"
       "main(op) { return even(40); }",
       LONG(1)},
      {"scale(p, s) { return p * s; }\nmain(op) { return scale(vector(1, 2, 3), 2).z; }", Real(6)},
      {"down(n) { if (n == 1) return 1; return down(n - 1) + 1; }\nmain(op) { return down(63); }", LONG(63)},
  };
  for (const ResultCase& c : cases) {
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
    ExpectValue(out, Real(0.3 + Noise(pos)), "channel operator");
  }
  {
    Engine e;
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

struct ErrorCase {
  std::string text;
  LONG line, column;
  const char* message;
};

TEST(Coffee, CompileErrorsNameTheFirstOffendingToken) {
  const ErrorCase cases[] = {
      {"main(op) { return system(\"x\"); }", 1, 19, "unknown function 'system'"},
      {"main(op) {\n  var f = fopen(1);\n}", 2, 11, "unknown function 'fopen'"},
      {"main(op) {\n  return getenv(0);\n}", 2, 10, "unknown function 'getenv'"},
      {"main(op) {\n  intensity = 2;\n  return 1;\n}", 2, 3, "cannot assign the global 'intensity'"},
      {"main(op) { return missing; }", 1, 19, "unknown name 'missing'"},
      {"main(op) { nothing = 1; }", 1, 12, "unknown name 'nothing'"},
      {"main(op) { return 1 }", 1, 21, "expected ';', found '}'"},
      {"main(op) { return 1;", 1, 21, "expected '}' before the end of the text"},
      {"main(op) { return 1;\n", 2, 1, "expected '}' before the end of the text"},
      {"main(op) { return 1 @ 2; }", 1, 21, "unexpected character '@'"},
      {"main(op) { return 1.2.3; }", 1, 19, "malformed number '1.2.3'"},
      {"main(op) { return 2147483648; }", 1, 19, "integer '2147483648' is too large"},
      {"main(op) { /* open", 1, 12, "comment never closed"},
      {"main(op) { return sin(1, 2); }", 1, 19, "'sin' takes 1 argument"},
      {"main(op) { return Noise(1, 2); }", 1, 19, "'Noise' takes 1 or 3 arguments"},
      {"f(a, b) { return a; }\nmain(op) { return f(1); }", 2, 19, "'f' takes 2 arguments"},
      {"main(op) { return g(1); }\ng(a, b) { return a; }", 1, 19, "'g' takes 2 arguments"},
      {"f(a) { return a; }\nf(b) { return b; }", 2, 1, "function 'f' is already defined"},
      {"sin(a) { return a; }", 1, 1, "'sin' is a built-in function"},
      {"main(op, op) { }", 1, 10, "parameter 'op' is already declared"},
      {"main(op) { var a; var a; }", 1, 23, "variable 'a' is already declared"},
      {"main(op) { return v.w; }", 1, 21, "expected x, y or z, found 'w'"},
      {"var x;", 1, 1, "expected a function, found 'var'"},
      {"main(op) { return unknown(1); } $", 1, 19, "unknown function 'unknown'"},
      {"main(op) { return later(1); } $ later(a) { return a; }", 1, 31, "unexpected character '$'"},
      {"main(op) { return (1; }", 1, 21, "expected ')', found ';'"},
      {"main(op) { if 1 return 2; }", 1, 15, "expected '(', found '1'"},
      {"", 0, 0, ""},  // an empty text compiles (and has no main)
  };
  for (const ErrorCase& c : cases) {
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
  std::string parens = "main(op) { return " + std::string(10000, '(') + "1" + std::string(10000, ')') + "; }";
  std::string negations = "main(op) { return " + std::string(10000, '-') + "1; }";
  std::string blocks = "main(op) " + std::string(10000, '{') + std::string(10000, '}');
  std::string calls = "main(op) { return ";
  for (int i = 0; i < 10000; ++i) calls += "abs(";
  calls += "1" + std::string(10000, ')') + "; }";
  struct Case {
    const std::string& text;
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
  // 255 parentheses inside main's block are fine, as is a long else-if chain.
  std::string ok = "main(op) { return " + std::string(255, '(') + "1" + std::string(255, ')') + "; }";
  std::string chain = "main(op) { if (op == 0) return 0;";
  for (int i = 1; i < 1000; ++i) chain += " else if (op == " + std::to_string(i) + ") return " + std::to_string(i) + ";";
  chain += " return -1; }";
  for (const std::string* t : {&ok, &chain}) {
    Engine e;
    EXPECT_TRUE(e.c->CompileCode(*t)) << std::get<2>(e.Error());
  }
  Engine e;
  ASSERT_TRUE(e.c->CompileCode(chain));
  GeData out;
  ASSERT_TRUE(e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData(LONG(777))));
  EXPECT_EQ(out.GetLong(), 777);
}

TEST(Coffee, FailedCallsKeepTheirPositionAndRunNothing) {
  const ErrorCase cases[] = {
      {"main(op) {\n  return v * v;\n}", 2, 12, "type error: '*' on vector and vector"},
      {"main(op) {\n  return n / 0;\n}", 2, 12, "integer division by zero"},
      {"main(op) { return v.x + op.y; }", 1, 28, "type error: a member of op"},
      {"main(op) { return n.x; }", 1, 21, "type error: a member of integer"},
      {"main(op) { if (v) return 1; return 0; }", 1, 12, "type error: a condition on vector"},
      {"main(op) { return !op; }", 1, 19, "type error: '!' on op"},
      {"main(op) { return sqrt(v); }", 1, 19, "type error: 'sqrt' on vector"},
      {"main(op) { return v < w; }", 1, 21, "type error: '<' on vector and vector"},
      {"nothing() { return; }\nmain(op) { return nothing() + 1; }", 2, 29, "type error: '+' on nothing and integer"},
      {"deep(n) { return deep(n + 1); }\nmain(op) { return deep(0); }", 1, 18, "calls nested deeper than 64"},
      {"down(n) { if (n == 1) return 1; return down(n - 1) + 1; }\nmain(op) { return down(64); }", 1, 40,
       "calls nested deeper than 64"},
      {"main() { return 1; }", 1, 1, "'main' must take exactly one parameter"},
      {"main(a, b) { return 1; }", 1, 1, "'main' must take exactly one parameter"},
      {"main(op) {\n  while (1) {}\n}", 2, 3, "more than 100000 instructions"},
  };
  for (const ErrorCase& c : cases) {
    Engine e;
    SetCommonGlobals(e);
    ASSERT_TRUE(e.c->CompileCode(c.text)) << c.text << ": " << std::get<2>(e.Error());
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
  EXPECT_EQ(e.c->ExecuteFunction(main, &out, GeData()), 0);
  e.Set("stop", GeData(LONG(1)));
  ASSERT_EQ(e.c->ExecuteFunction(main, &out, GeData()), 1);
  EXPECT_EQ(out.GetLong(), 5);
}

TEST(Coffee, SettingGlobals) {
  Engine e;
  CoffeeGlobal* g = e.c->AddGlobalSymbol("g");
  EXPECT_EQ(e.c->AddGlobalSymbol("g"), g);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Real(1.5))), 1);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(LONG(3))), 1);
  EXPECT_EQ(e.c->SetGlobalValue(g, GeData(Vector(1, 2, 3))), 1);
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
  ASSERT_TRUE(e.Run("main(op) { return g.y; }", &out));
  ExpectValue(out, Real(2), "recompiled");
  // A name that is no identifier is declared, and unreachable.
  EXPECT_NE(e.c->AddGlobalSymbol("not a name"), nullptr);
  EXPECT_NE(e.c->AddGlobalSymbol("while"), nullptr);
}

TEST(Coffee, FunctionsAndResultsAcrossCompiles) {
  Engine e;
  EXPECT_EQ(e.c->FindFunction("main"), nullptr);
  ASSERT_TRUE(e.c->CompileCode("helper(a) { return a + 1; }\nmain(op) { return op; }\nnone(op) { return; }"));
  CoffeeFunction* helper = e.c->FindFunction("helper");
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(e.c->FindFunction("Main"), nullptr);
  GeData out;
  ASSERT_EQ(e.c->ExecuteFunction(helper, &out, GeData(LONG(41))), 1);
  EXPECT_EQ(out.GetLong(), 42);
  ASSERT_EQ(e.c->ExecuteFunction(e.c->FindFunction("main"), &out, GeData(String("opaque"))), 1);
  EXPECT_EQ(out.GetType(), DA_STRING);  // op comes back as it went in
  ASSERT_EQ(e.c->ExecuteFunction(e.c->FindFunction("none"), &out, GeData()), 1);
  EXPECT_EQ(out.GetType(), DA_NIL);
  EXPECT_EQ(e.c->ExecuteFunction(nullptr, &out, GeData()), 0);
  // A failed compile leaves no program.
  EXPECT_FALSE(e.c->CompileCode("main(op) {"));
  EXPECT_EQ(e.c->FindFunction("main"), nullptr);
  // A successful one clears the error.
  ASSERT_TRUE(e.c->CompileCode("main(op) { return 1; }"));
  EXPECT_EQ(e.Error(), std::make_tuple(LONG(0), LONG(0), std::string()));
}

TEST(Coffee, EightEnginesOnEightThreadsKeepTheirGlobals) {
  constexpr int kThreads = 8;
  std::vector<Engine> engines(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    engines[t].Set("k", GeData(LONG(t)));
    engines[t].c->AddGlobalSymbol("p");
    ASSERT_TRUE(engines[t].c->CompileCode(
        "main(op) { var i = 0; var s = 0; while (i < 50) { s = s + k + p.x; i = i + 1; } return s; }"));
  }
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
        if (!c->ExecuteFunction(main, &out, GeData()) || out.GetReal() != 50.0 * (t + i)) ++wrong[t];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "engine " << t;
}

}  // namespace
