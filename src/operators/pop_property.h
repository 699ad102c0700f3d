// @brief The property operator ("POP::Property", `POP_Property`, type 108): combines one property
// of every particle of one type of a group with an operand and writes the result, times the
// particle's weight (time window, then constraints), back into that property. The operand is the
// node's own constant (5001 scalar, 5002 vector), another property of the same particle, or an
// alignment vector's direction at the particle (vector targets only).
//
//   operation 1009: 0 b, 1 a + b, 2 a - b, 3 a * b, 4 a * b (vectors: a . b in all three), 5 min,
//   6 max, any other a; with a the particle's value and b the operand.
//
// Stage "Operators", priority 20, on the pool: each worker writes the particles of its own run.
// A particle lacking the target keeps lacking it; state targets are never written.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "particles/emission_rate.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class POP_Property : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamSource = 1002,
    kParamTarget = 1004,
    kParamTimeWindow = 1006,
    kParamType = 1008,
    kParamOperation = 1009,
    kParamSkipZeroWeight = 1010,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortGroup = 0, kPortTimeWindow = 1, kPortSource = 2, kPortTarget = 3, kPortAlignment = 4 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;

  class POP_PropertyPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;
  };

  POP_Property(BaseObject* host, TolumScene* scene);
  POP_Property(const POP_Property& other) = default;

  int GetTypeId() const override { return kTypePOP_Property; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Type 1008, operation 1009, skip switch 1010, then the constant 5000 to 5003.
  bool ReadParameters(int flags) override;
  // False without a group (1000) or a target (1004).
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty whenever the scene's time moved or a port object or constraint changed.
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const POP_PropertyPortData& GetPortData() const { return ports_; }
  const EmissionRate& GetConstant() const { return constant_; }
  LONG GetParticleType() const { return type_; }
  LONG GetOperation() const { return operation_; }
  double GetTimeFactor() const { return timeFactor_; }
  const std::array<std::int32_t, kMaxWorkers>& GetStarts() const { return starts_; }
  const std::array<std::int32_t, kMaxWorkers>& GetEnds() const { return ends_; }

 private:
  POP_PropertyPortData ports_;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  LONG type_ = 0;
  LONG operation_ = 0;
  bool skipZeroWeight_ = false;
  double timeFactor_ = 1.0;
  EmissionRate constant_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
