// The interpreter loop. Every value carries its type; an operation on types it does not take, an
// integer division by zero, too deep a call or too long a run ends the call with the position of
// the instruction at fault. Stacks are sized by Prepare, so a call allocates nothing.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bytecode.h"
#include "script_vm.h"

namespace hostimpl::script {

namespace {

// The result goes into error messages, so these are the names a script's author reads. Op has no
// case of its own and falls to the default.
const char* TypeName(Type t) {
  switch (t) {
    case Type::Nil: return "nothing";
    case Type::Int: return "integer";
    case Type::Real: return "real";
    case Type::Vector: return "vector";
    default: return "op";
  }
}

const char* OpName(Opcode op) {
  switch (op) {
    case kAdd: return "+";
    case kSub: return "-";
    case kMul: return "*";
    case kDiv: return "/";
    case kEq: return "==";
    case kNe: return "!=";
    case kLt: return "<";
    case kLe: return "<=";
    case kGt: return ">";
    case kGe: return ">=";
    case kNeg: return "unary -";
    case kNot: return "!";
    case kAndJump: return "&&";
    case kOrJump: return "||";
    case kBool: return "a condition";
    case kJumpFalse: return "a condition";
    default: return ".x, .y or .z";
  }
}

// Indexed by the same id that Call casts to Builtin, so the order of the table must follow the
// values of that enumeration. An id past the end gives "?", which lets the error for an unknown
// builtin still be formatted.
const char* BuiltinName(unsigned id) {
  static const char* const names[] = {"vector", "Noise", "abs",   "sqrt", "sin", "cos",    "atan2", "pow",
                                      "exp",    "log",   "floor", "min",  "max", "length", "dot",   "cross"};
  return id < sizeof(names) / sizeof(names[0]) ? names[id] : "?";
}

inline bool IsNumber(const Value& v) { return v.t == Type::Int || v.t == Type::Real; }
// Call it only after IsNumber: for other types it would hand back x whatever it means there. A
// 32-bit integer converts to double without loss.
inline double Num(const Value& v) { return v.t == Type::Int ? double(v.i) : v.x; }

// Keeps the low 32 bits, so integer arithmetic is done in 64 bits and wraps without signed
// overflow: 2147483647 + 1 becomes 2147483648 and then -2147483648.
inline std::int32_t Wrap(std::int64_t v) { return std::int32_t(std::uint32_t(std::uint64_t(v))); }

// Arith has no access to the position or the error, so it returns the reason and Call turns it
// into a message.
enum class Fault { None, Type, DivZero };

inline double Apply(Opcode op, double a, double b) {
  switch (op) {
    case kAdd: return a + b;
    case kSub: return a - b;
    case kMul: return a * b;
    default: return a / b;
  }
}

// + - * / on any pair of values; out may alias a.
inline Fault Arith(Opcode op, const Value& a, const Value& b, Value* out) {
  // Real division by zero is no fault: it yields an infinity or a NaN under the usual
  // floating-point rules. Only the integer branch below reports DivZero.
  if (a.t == Type::Real && b.t == Type::Real) {
    *out = Value::Real(Apply(op, a.x, b.x));
    return Fault::None;
  }
  if (a.t == Type::Int && b.t == Type::Int) {
    // Widened before the operation: sums, differences and products of two 32-bit values all fit in
    // 64 bits, and Wrap then cuts the result. Division truncates toward zero, so -7 / 2 is -3.
    const std::int64_t x = a.i, y = b.i;
    switch (op) {
      case kAdd: *out = Value::Int(Wrap(x + y)); break;
      case kSub: *out = Value::Int(Wrap(x - y)); break;
      case kMul: *out = Value::Int(Wrap(x * y)); break;
      default:
        if (y == 0) return Fault::DivZero;
        *out = Value::Int(Wrap(x / y));  // the least integer over -1 wraps to itself
        break;
    }
    return Fault::None;
  }
  if (IsNumber(a) && IsNumber(b)) {
    *out = Value::Real(Apply(op, Num(a), Num(b)));
    return Fault::None;
  }
  if (a.t == Type::Vector && b.t == Type::Vector) {
    // Two vectors only add and subtract. A script has to choose dot or cross for a product, since
    // '*' and '/' are type faults here.
    if (op != kAdd && op != kSub) return Fault::Type;
    *out = Value::Vec(Apply(op, a.x, b.x), Apply(op, a.y, b.y), Apply(op, a.z, b.z));
    return Fault::None;
  }
  // All four operators work component by component with a number, + and - included: (1, 2, 3) + 1
  // is (2, 3, 4).
  if (a.t == Type::Vector && IsNumber(b)) {
    const double s = Num(b);
    *out = Value::Vec(Apply(op, a.x, s), Apply(op, a.y, s), Apply(op, a.z, s));
    return Fault::None;
  }
  if (IsNumber(a) && b.t == Type::Vector) {
    // The number stays on the left for each component, so 6 / (1, 2, 3) is (6, 3, 2). It is read
    // into s before out, which may be the same object as a, is written.
    const double s = Num(a);
    *out = Value::Vec(Apply(op, s, b.x), Apply(op, s, b.y), Apply(op, s, b.z));
    return Fault::None;
  }
  return Fault::Type;
}

// Writes integer 1 or 0 to out, which may alias a, and returns true. It returns false with out
// untouched when the types don't compare, so the caller can still name both types. Ordering two
// vectors is such a case, and so is testing a vector against a number, which is an error and not
// simply unequal.
inline bool Compare(Opcode op, const Value& a, const Value& b, Value* out) {
  bool r;
  if (a.t == Type::Int && b.t == Type::Int) {
    switch (op) {
      case kEq: r = a.i == b.i; break;
      case kNe: r = a.i != b.i; break;
      case kLt: r = a.i < b.i; break;
      case kLe: r = a.i <= b.i; break;
      case kGt: r = a.i > b.i; break;
      default: r = a.i >= b.i; break;
    }
  } else if (IsNumber(a) && IsNumber(b)) {
    // A mixed pair compares as doubles, so integer 1 equals real 1.0. With a NaN on either side
    // only != holds.
    const double x = Num(a), y = Num(b);
    switch (op) {
      case kEq: r = x == y; break;
      case kNe: r = x != y; break;
      case kLt: r = x < y; break;
      case kLe: r = x <= y; break;
      case kGt: r = x > y; break;
      default: r = x >= y; break;
    }
  } else if (a.t == Type::Vector && b.t == Type::Vector && (op == kEq || op == kNe)) {
    const bool same = a.x == b.x && a.y == b.y && a.z == b.z;
    r = op == kEq ? same : !same;
  } else {
    return false;
  }
  *out = Value::Int(r ? 1 : 0);
  return true;
}

// 1 true, 0 false, -1 not a condition.
inline int Truth(const Value& v) {
  if (v.t == Type::Int) return v.i != 0;
  // A NaN differs from 0.0 and therefore counts as true.
  if (v.t == Type::Real) return v.x != 0.0;
  return -1;
}

}  // namespace

// Reserves the largest frame plus one value for each permitted call level: a frame of 10 needs 64
// * 11 = 704 values. The stacks only grow, so preparing for a smaller program keeps the room a
// larger one needed. Call checks the same two sizes, so both formulas must change together.
void Machine::Prepare(const Program& program) {
  const std::size_t need = std::size_t(kMaxCallDepth) * (program.frame + 1);
  if (stack_.size() < need) stack_.resize(need);
  if (frames_.size() < std::size_t(kMaxCallDepth)) frames_.resize(kMaxCallDepth);
}

// Runs fn as one loop over the instruction words; script calls push a Frame and do not recurse in
// C++. Locals sit at bp, temporaries above them, and sp points one past the top. The instructions
// don't check for stack underflow or operand range, so the code must come from a compiler that
// keeps both right. globals must hold a value for each slot the code reads. result is written only
// on success, and error may be null.
bool Machine::Call(const Program& program, const Function& fn, const Value* globals, const Value& argument,
                   Value* result, NoiseFn noise, Error* error) {
  const std::uint32_t* const code = program.code.data();
  const Value* const constants = program.constants.data();
  std::uint32_t pc = 0;

  // Formats into a buffer: a failing call allocates nothing either (the message's capacity is the
  // caller's).
  char text[256];
  // Returns false so that an instruction can report and leave in one statement. Text beyond 255
  // characters is cut, and an index without a recorded position falls back to that of the
  // function's name.
  auto fail = [&](std::uint32_t at, const char* format, auto... args) {
    if (error) {
      std::snprintf(text, sizeof text, format, args...);
      error->message.assign(text);
      error->at = at < program.where.size() ? program.where[at] : fn.at;
    }
    return false;
  };

  if (fn.params != 1) {
    if (error) {
      // The name is limited to 200 characters so that the rest of the sentence still fits the
      // buffer.
      std::snprintf(text, sizeof text, "'%.200s' must take exactly one parameter", fn.name.c_str());
      error->message.assign(text);
      error->at = fn.at;
    }
    return false;
  }
  // Must come before the first write to the stack: a program with a larger frame than the one
  // prepared for would otherwise run past its end.
  if (stack_.size() < std::size_t(kMaxCallDepth) * (program.frame + 1) || frames_.size() < std::size_t(kMaxCallDepth))
    return fail(fn.entry, "%s", "the engine was not prepared for this program");

  // Raw pointers into the vector hold for the whole run because no instruction resizes it.
  Value* const stackBase = stack_.data();
  Value* bp = stackBase;
  Value* sp = bp;
  *sp++ = argument;
  // Starts at 1 because the argument already fills slot 0. The remaining locals begin as integer
  // 0, not as nothing.
  for (std::uint32_t i = 1; i < fn.locals; ++i) *sp++ = Value::Int(0);
  int depth = 1;
  frames_[0] = {0, 0, &fn};
  pc = fn.entry;
  int budget = budget_;

  for (;;) {
    // Counted across nested calls too, which is what stops an endless loop. A budget of 3 lets
    // three instructions run and fails before the fourth. pc still points at that instruction
    // here; later errors use pc - 1 because the fetch has moved it on.
    if (--budget < 0) return fail(pc, "more than %d instructions", budget_);
    const std::uint32_t w = code[pc++];
    const std::uint32_t a = ArgOf(w);
    switch (OpOf(w)) {
      case kConst: *sp++ = constants[a]; break;
      case kInt: *sp++ = Value::Int(SignedArgOf(w)); break;
      case kLocal: *sp++ = bp[a]; break;
      case kGlobal: *sp++ = globals[a]; break;
      case kSetLocal: bp[a] = *--sp; break;
      case kPop: --sp; break;
      case kAdd:
      case kSub:
      case kMul:
      case kDiv: {
        Value& l = sp[-2];
        // The left operand's slot also receives the result, so dropping the right one leaves the
        // stack one value shorter. On a fault the slot is unchanged, and the message can still
        // read its type.
        const Fault f = Arith(OpOf(w), l, sp[-1], &l);
        if (f == Fault::DivZero) return fail(pc - 1, "%s", "integer division by zero");
        if (f == Fault::Type)
          return fail(pc - 1, "type error: '%s' on %s and %s", OpName(OpOf(w)), TypeName(l.t), TypeName(sp[-1].t));
        --sp;
        break;
      }
      case kEq:
      case kNe:
      case kLt:
      case kLe:
      case kGt:
      case kGe: {
        Value& l = sp[-2];
        if (!Compare(OpOf(w), l, sp[-1], &l))
          return fail(pc - 1, "type error: '%s' on %s and %s", OpName(OpOf(w)), TypeName(l.t), TypeName(sp[-1].t));
        --sp;
        break;
      }
      case kNeg: {
        Value& v = sp[-1];
        if (v.t == Type::Int)
          v.i = Wrap(-std::int64_t(v.i));
        else if (v.t == Type::Real)
          v.x = -v.x;
        else if (v.t == Type::Vector)
          v = Value::Vec(-v.x, -v.y, -v.z);
        else
          return fail(pc - 1, "type error: unary '-' on %s", TypeName(v.t));
        break;
      }
      case kNot:
      case kBool: {
        Value& v = sp[-1];
        const int t = Truth(v);
        if (t < 0) return fail(pc - 1, "type error: %s on %s", OpOf(w) == kNot ? "'!'" : "a condition", TypeName(v.t));
        // Both leave integer 0 or 1: a real 2.5 becomes 1 under kBool and 0 under kNot.
        v = Value::Int(OpOf(w) == kNot ? 1 - t : t);
        break;
      }
      case kX:
      case kY:
      case kZ: {
        Value& v = sp[-1];
        if (v.t != Type::Vector) return fail(pc - 1, "type error: a member of %s", TypeName(v.t));
        // Copied out first, because the assignment below replaces the vector that v refers to.
        const double c = OpOf(w) == kX ? v.x : OpOf(w) == kY ? v.y : v.z;
        v = Value::Real(c);
        break;
      }
      case kGlobalX:
      case kGlobalY:
      case kGlobalZ:
      case kLocalX:
      case kLocalY:
      case kLocalZ: {
        const Opcode op = OpOf(w);
        // Reads one component straight from a slot without pushing the vector. The operand holds
        // the slot and the opcode the axis, so the code relies on the X, Y, Z opcodes being
        // consecutive and on the global three coming before the local three.
        const bool global = op <= kGlobalZ;
        const Value& v = global ? globals[a] : bp[a];
        if (v.t != Type::Vector) return fail(pc - 1, "type error: a member of %s", TypeName(v.t));
        const int axis = global ? op - kGlobalX : op - kLocalX;
        *sp++ = Value::Real(axis == 0 ? v.x : axis == 1 ? v.y : v.z);
        break;
      }
      case kJump: pc = a; break;
      case kJumpFalse: {
        // The condition is popped on both paths. Popping only moves sp, so the message below can
        // still read the type from that slot.
        const int t = Truth(*--sp);
        if (t < 0) return fail(pc - 1, "type error: a condition on %s", TypeName(sp->t));
        if (!t) pc = a;
        break;
      }
      case kAndJump:
      case kOrJump: {
        Value& v = sp[-1];
        const int t = Truth(v);
        if (t < 0) return fail(pc - 1, "type error: '%s' on %s", OpName(OpOf(w)), TypeName(v.t));
        // True when the left side settles the result: 0 for &&, 1 for ||. Then that 0 or 1 stays
        // as the value and the right side is skipped. Otherwise the value is dropped and the right
        // side supplies the result.
        if ((OpOf(w) == kAndJump) == (t == 0)) {
          v = Value::Int(t);
          pc = a;
        } else {
          --sp;
        }
        break;
      }
      case kCall: {
        const Function& callee = program.functions[a];
        // The function started by the host counts as level one, so 64 may be active, and the
        // highest index written to frames_ is 63.
        if (depth >= kMaxCallDepth) return fail(pc - 1, "calls nested deeper than %d", kMaxCallDepth);
        frames_[std::size_t(depth)] = {pc, std::uint32_t(bp - stackBase), &callee};
        ++depth;
        // The arguments already on the stack become the callee's first locals without a copy. With
        // sp at slot 10, two parameters and five locals, bp is 8, slots 10 to 12 are zeroed and sp
        // ends at 13.
        bp = sp - callee.params;
        for (std::uint32_t i = callee.params; i < callee.locals; ++i) *sp++ = Value::Int(0);
        pc = callee.entry;
        break;
      }
      case kReturn:
      case kReturnNil: {
        // Taken by value before the stack is cut back, since the result may land on a slot the
        // callee was using.
        const Value v = OpOf(w) == kReturn ? sp[-1] : Value::Nil();
        --depth;
        if (depth == 0) {
          *result = v;
          return true;
        }
        // Uses the callee's bp, so it must precede the restore below. The result replaces the
        // arguments, at the place where the caller's next instruction expects it.
        sp = bp;
        *sp++ = v;
        const Frame& f = frames_[std::size_t(depth)];
        bp = stackBase + f.base;
        pc = f.returnPc;
        break;
      }
      case kBuiltin: {
        // The operand packs the id in its low byte and the argument count above it: 0x302 means id
        // 2 with three arguments.
        const unsigned id = a & 0xff;
        const unsigned argc = a >> 8;
        Value* args = sp - argc;
        // The result overlays the first argument. Each case therefore has to check types and read
        // its inputs before it writes out, and bad has to run while the arguments are intact.
        Value& out = args[0];
        // Lists up to three argument types. The argc tests keep it from naming slots that hold no
        // argument.
        auto bad = [&]() {
          return fail(pc - 1, "type error: '%s' on %s%s%s%s%s", BuiltinName(id), TypeName(args[0].t), argc > 1 ? ", " : "",
                      argc > 1 ? TypeName(args[1].t) : "", argc > 2 ? ", " : "", argc > 2 ? TypeName(args[2].t) : "");
        };
        switch (Builtin(id)) {
          case kBVector:
            if (!IsNumber(args[0]) || !IsNumber(args[1]) || !IsNumber(args[2])) return bad();
            out = Value::Vec(Num(args[0]), Num(args[1]), Num(args[2]));
            break;
          case kBNoise: {
            double x, y, z;
            // Accepts one vector or three numbers. Without a noise function the result is 0.0 and
            // not an error.
            if (argc == 1) {
              if (args[0].t != Type::Vector) return bad();
              x = args[0].x;
              y = args[0].y;
              z = args[0].z;
            } else {
              if (!IsNumber(args[0]) || !IsNumber(args[1]) || !IsNumber(args[2])) return bad();
              x = Num(args[0]);
              y = Num(args[1]);
              z = Num(args[2]);
            }
            out = Value::Real(noise ? noise(x, y, z) : 0.0);
            break;
          }
          case kBAbs:
            if (args[0].t == Type::Int)
              out.i = args[0].i < 0 ? Wrap(-std::int64_t(args[0].i)) : args[0].i;
            else if (args[0].t == Type::Real)
              out.x = std::fabs(args[0].x);
            else
              return bad();
            break;
          case kBSqrt:
          case kBSin:
          case kBCos:
          case kBExp:
          case kBLog:
          case kBFloor: {
            // These return a real even for an integer, so floor(7) is 7.0. A value outside the
            // function's domain, such as sqrt(-1), gives a NaN and the script runs on.
            if (!IsNumber(args[0])) return bad();
            const double v = Num(args[0]);
            double r;
            switch (Builtin(id)) {
              case kBSqrt: r = std::sqrt(v); break;
              case kBSin: r = std::sin(v); break;
              case kBCos: r = std::cos(v); break;
              case kBExp: r = std::exp(v); break;
              case kBLog: r = std::log(v); break;
              default: r = std::floor(v); break;
            }
            out = Value::Real(r);
            break;
          }
          case kBAtan2:
          case kBPow:
            if (!IsNumber(args[0]) || !IsNumber(args[1])) return bad();
            out = Value::Real(id == kBAtan2 ? std::atan2(Num(args[0]), Num(args[1])) : std::pow(Num(args[0]), Num(args[1])));
            break;
          case kBMin:
          case kBMax: {
            if (!IsNumber(args[0]) || !IsNumber(args[1])) return bad();
            const bool isMin = id == kBMin;
            // Two integers give an integer; any other pair of numbers gives a real, so min(2, 3.5)
            // is 2.0. If the comparison fails, as it does with a NaN, the first argument is
            // returned.
            if (args[0].t == Type::Int && args[1].t == Type::Int) {
              const std::int32_t x = args[0].i, y = args[1].i;
              out = Value::Int(isMin ? (y < x ? y : x) : (y > x ? y : x));
            } else {
              const double x = Num(args[0]), y = Num(args[1]);
              out = Value::Real(isMin ? (y < x ? y : x) : (y > x ? y : x));
            }
            break;
          }
          case kBLength:
            if (args[0].t != Type::Vector) return bad();
            out = Value::Real(std::sqrt(args[0].x * args[0].x + args[0].y * args[0].y + args[0].z * args[0].z));
            break;
          case kBDot:
            if (args[0].t != Type::Vector || args[1].t != Type::Vector) return bad();
            out = Value::Real(args[0].x * args[1].x + args[0].y * args[1].y + args[0].z * args[1].z);
            break;
          case kBCross: {
            if (args[0].t != Type::Vector || args[1].t != Type::Vector) return bad();
            const Value& u = args[0];
            const Value& v = args[1];
            out = Value::Vec(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
            break;
          }
          default: return bad();
        }
        // Leaves just the result, whatever the argument count: three arguments shrink to one
        // value.
        sp = args + 1;
        break;
      }
      default: return fail(pc - 1, "%s", "bad instruction");
    }
  }
}

}  // namespace hostimpl::script
