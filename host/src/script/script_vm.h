// The script interpreter behind `Coffee`: a compiler from text to compact bytecode and a stack
// machine that runs it. Free of host types so that the fuzz target builds it alone.
//
//   script::CompileResult r = script::Compile(text, globalNames);
//   script::Machine m;                       // one per engine: stacks, sized on Prepare
//   m.Prepare(*r.program);
//   script::Value out;
//   m.Call(*r.program, r.program->Find("main"), globals.data(), script::Value::Op(), &out, &noise);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hostimpl::script {

// Bounds of the sandbox (the public header repeats the first three).
constexpr int kMaxInstructions = 100000;
constexpr int kMaxCallDepth = 64;
constexpr int kMaxNesting = 256;
constexpr int kMaxFrameValues = 1024;  // locals and temporaries of one function
constexpr int kMaxArguments = 255;
constexpr std::uint32_t kMaxGlobals = 65536;

enum class Type : std::uint8_t { Nil, Int, Real, Vector, Op };

struct Value {
  double x = 0.0, y = 0.0, z = 0.0;  // a real lives in x
  std::int32_t i = 0;
  Type t = Type::Int;

  static Value Int(std::int32_t v) {
    Value r;
    r.i = v;
    return r;
  }
  static Value Real(double v) {
    Value r;
    r.t = Type::Real;
    r.x = v;
    return r;
  }
  static Value Vec(double x, double y, double z) {
    Value r;
    r.t = Type::Vector;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
  }
  static Value Op() {
    Value r;
    r.t = Type::Op;
    return r;
  }
  static Value Nil() {
    Value r;
    r.t = Type::Nil;
    return r;
  }
};

struct Position {
  std::uint32_t line = 0, column = 0;
};

struct Function {
  std::string name;
  std::uint32_t params = 0;
  std::uint32_t locals = 0;  // parameters included
  std::uint32_t frame = 0;   // locals plus the deepest operand stack
  std::uint32_t entry = 0;
  Position at;  // the name in the text
};

// Immutable once compiled: engines with the same text and declarations may share one.
struct Program {
  std::vector<std::uint32_t> code;  // opcode in the low byte, operand in the upper 24 bits
  std::vector<Position> where;      // per instruction
  std::vector<Value> constants;
  std::vector<Function> functions;
  std::uint32_t globals = 0;  // declared names it was compiled against
  std::uint32_t frame = 0;    // largest frame of any function

  const Function* Find(std::string_view name) const;
};

struct Error {
  std::string message;
  Position at;
};

struct CompileResult {
  std::shared_ptr<const Program> program;  // null on an error
  Error error;
};

// Compiles text; globals[i] is the name of global slot i (names that are no identifier are
// simply unreachable).
CompileResult Compile(std::string_view text, const std::vector<std::string>& globals);

using NoiseFn = double (*)(double x, double y, double z);

// The stacks of one engine, sized for a program before its calls so that a call allocates nothing.
class Machine {
 public:
  void Prepare(const Program& program);
  // Executed instructions a call may take (the fuzz target runs on a small budget).
  void SetBudget(int instructions) { budget_ = instructions; }
  // Runs fn with its one argument. False on a runtime error, which error then describes.
  bool Call(const Program& program, const Function& fn, const Value* globals, const Value& argument, Value* result,
            NoiseFn noise, Error* error);

 private:
  struct Frame {
    std::uint32_t returnPc;
    std::uint32_t base;
    const Function* fn;
  };
  std::vector<Value> stack_;
  std::vector<Frame> frames_;
  int budget_ = kMaxInstructions;
};

}  // namespace hostimpl::script
