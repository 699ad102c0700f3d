// Scripts and what they give, shared by the interpreter's tests and the fuzz target's seeds.
#pragma once

#include <variant>

#include "host/c4d_noise.h"
#include "host/types.h"
#include "host/vector_math.h"

namespace coffeecases {

// The scripts the scripted nodes start with.
const char* const kChannelOperatorScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//physical_pos - the physical position of the cell\n//cell_value - the cell value\n"
    "//cell_index - the cell index in the grid\n\n\n"
    "main(op)\n{\n  return (cell_value + Noise(physical_pos.x,physical_pos.y,physical_pos.z));\n}";
// Returns the global intensity as it is and ignores op, so the result has the type and value the
// global was given: a real 0.75 in, a real 0.75 out. A global has to be declared before compiling,
// or its name is an unknown name.
const char* const kConstraintScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//invert - the \"Invert\" check box value\n"
    "//physical_pos - the physical position of the sample currently processed\n"
    "//source_value - the current constraint value\n\n\n"
    "main(op)\n{\n  return intensity;\n}";
// Vector times a negative real, component by component: (2, -4, 10) gives (-0.1, 0.2, -0.5). The
// comments in front of main and inside it have to be skipped, and the minus after '*' must be read
// as a sign.
const char* const kGridForceScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//physical_pos - the physical position of the cell\n//cell_velocity - the current velocity in the grid\n"
    "//velocity_u_index - the velocity x-component index\n//velocity_v_index - the velocity y-component index\n"
    "//velocity_w_index - the velocity z-component index\n\n"
    "main(op)\n{\n//This example shows a simple drag force \n  return (cell_velocity * -0.05);\n}";
// The same drag on the acceleration: (1, 0, -2) gives (-0.05, 0, 0.1). The middle component comes
// out as minus zero, which compares equal to the expected 0.
const char* const kParticleForceScript =
    "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n"
    "//particle_pos - the physical position of the particle\n"
    "//particle_acceleration - the current acceleration of the particle\n"
    "//particle_index - the particle index in the particle group\n\n"
    "main(op)\n{\n//This example shows a simple drag force \n  return (particle_acceleration * -0.05);\n}";

using Scalar = std::variant<LONG, Real, Vector>;

// Serves two tables that use body differently. The rows of kResultCases hold the inside of main,
// which the test wraps in "main(op) {" and "}". Those of kFunctionCases hold whole texts, compiled
// as they stand, and may not use the globals, since that test declares none.
struct ResultCase {
  const char* body;  // the body of main(op), which may read the globals r, n, v, w and never_set
  // The alternative chosen here is also the expected type, so each row names it. LONG(3) does not
  // accept a real 3.0, and r * 2 must give Real(5.0) although the value is whole.
  Scalar want;
};

// The results rest on r = 2.5, n = 7, v = (1, 2, 3) and w = (-1, 0.5, 4), set by SetCommonGlobals
// in coffee_test.cpp; v.x + v.y * 10 + v.z * 100 is 1 + 20 + 300 = 321. Integers wrap at 32 bits:
// 65536 * 65536 is 2^32 and gives 0, and the lowest integer divided by -1 gives itself. Division
// drops the fraction towards zero, so -7 / 2 is -3. C++ has no int literal for the lowest value,
// hence -2147483647 - 1.
inline const ResultCase kResultCases[] = {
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
    {"return 1e999 > 1e300;", LONG(1)},
    {"return 1e-999 == 0;", LONG(1)},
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

// Whole texts.
inline const ResultCase kFunctionCases[] = {
    {"fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\nmain(op) { return fib(15); }", LONG(610)},
    {"main(op) { return twice(later(3)); }\ntwice(a) { return a * 2; }\nlater(b) { return b + 1; }", LONG(8)},
    {"even(n) { if (n == 0) return 1; return odd(n - 1); }\nodd(n) { if (n == 0) return 0; return even(n - 1); }\n"
     "main(op) { return even(40); }",
     LONG(1)},
    {"scale(p, s) { return p * s; }\nmain(op) { return scale(vector(1, 2, 3), 2).z; }", Real(6)},
    {"down(n) { if (n == 1) return 1; return down(n - 1) + 1; }\nmain(op) { return down(63); }", LONG(63)},
};

// One failing text with its exact report, for errors while compiling and errors while running
// alike. When a text has two errors, the earlier position is reported: an unknown call at column
// 19 wins over a stray '$' behind it. If that function is defined further on, the call is fine and
// the '$' is reported instead.
struct ErrorCase {
  // A whole text, compiled without any wrapping, so lines and columns count from its first
  // character. "main(op) { return " is 18 characters long, which puts many of the errors at column
  // 19.
  const char* text;
  // Both count from 1; 0 and 0 mean no error. The place is that of the offending token: the
  // operator in "n / 0", the name after the dot for a member, the function name for a call, the
  // keyword for a condition or an endless loop. A missing '}' is reported where the text ends, so
  // a final newline moves it from 1, 21 to 2, 1.
  LONG line, column;
  // Compared in full, so a reworded message needs its row changed too. The call limit is pinned
  // from both sides: down(63) works, as main and 63 calls make 64 levels, and down(64) is one too
  // many.
  const char* message;
};

// Texts that do not compile (with the globals intensity and v declared).
inline const ErrorCase kCompileErrorCases[] = {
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

// Texts that compile and whose main fails (with the globals of the result cases).
inline const ErrorCase kCallErrorCases[] = {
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

}  // namespace coffeecases
