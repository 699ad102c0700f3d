// The instruction set shared by the compiler and the machine: one 32-bit word per instruction,
// the opcode in the low byte and an operand in the upper 24 bits.
#pragma once

#include <cstdint>

namespace hostimpl::script {

enum Opcode : std::uint8_t {
  kConst,      // push constants[a]
  kInt,        // push the signed 24-bit operand
  kLocal,      // push local a
  kGlobal,     // push global a
  kSetLocal,   // pop into local a
  kPop,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kNeg,
  kNot,
  kX,
  kY,
  kZ,
  kJump,       // to a
  kJumpFalse,  // pop; to a when false
  kAndJump,    // false: replace by 0 and go to a; else pop
  kOrJump,     // true: replace by 1 and go to a; else pop
  kBool,       // the top as 0 or 1
  kCall,       // function a, its arguments on the stack
  kBuiltin,    // built-in a & 0xff with a >> 8 arguments
  kReturn,     // pop the result
  kReturnNil,
  // Fused pairs for the common shapes of per-sample scripts.
  kGlobalX,  // push global a's .x
  kGlobalY,
  kGlobalZ,
  kLocalX,
  kLocalY,
  kLocalZ,
  kOpcodeCount
};

enum Builtin : std::uint8_t {
  kBVector,
  kBNoise,
  kBAbs,
  kBSqrt,
  kBSin,
  kBCos,
  kBAtan2,
  kBPow,
  kBExp,
  kBLog,
  kBFloor,
  kBMin,
  kBMax,
  kBLength,
  kBDot,
  kBCross,
};

inline constexpr std::uint32_t Encode(Opcode op, std::uint32_t a = 0) { return std::uint32_t(op) | (a << 8); }
inline constexpr Opcode OpOf(std::uint32_t w) { return Opcode(w & 0xff); }
inline constexpr std::uint32_t ArgOf(std::uint32_t w) { return w >> 8; }
inline constexpr std::int32_t SignedArgOf(std::uint32_t w) { return std::int32_t(w) >> 8; }

constexpr std::int32_t kMaxImmediate = (1 << 23) - 1;
constexpr std::int32_t kMinImmediate = -(1 << 23);
constexpr std::uint32_t kMaxOperand = (1u << 24) - 1;

}  // namespace hostimpl::script
