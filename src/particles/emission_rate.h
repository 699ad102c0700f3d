// @brief The "Value" node's engine object (`EmissionRate`, category 10): a typed constant that
// emission settings and emitters link to take an amount, a count or a limit from. Grid emission
// handlers read its scalar (and per component its vector) as the limit of "add up to limit".
//
//   auto* rate = dynamic_cast<EmissionRate*>(scene->FindObject(op, kCategoryEmission, ...));
//   double limit = rate ? rate->scalar : grid->maxValue;
#pragma once

#include <cstdint>

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class EmissionRate : public iBase {
 public:
  enum : LONG {
    kParamKind = 5000,  // 0 scalar, 1 vector, any other integer
    kParamScalar = 5001,
    kParamVector = 5002,
    kParamInteger = 5003,
  };
  // Kinds as stored: the data-kind bit number.
  enum : std::int32_t { kKindScalar = 1, kKindVector = 2, kKindInteger = 4 };

  EmissionRate() = default;
  EmissionRate(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  EmissionRate(const EmissionRate& other) = default;
  EmissionRate& operator=(const EmissionRate& other) = default;

  int GetCategory() const override { return kCategoryEmission; }
  // 1 << (kind mod 32).
  void GetDataFlags(ULONG& mask) const override;
  // Kind from 5000, then 5001 to 5003.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return CloneAs(*this); }

  void GetVector(Vec3D<double>& out) const { out = vector; }
  Vec3D<double> GetVector() const { return vector; }
  void GetIntValue(std::int32_t& out) const { out = integer; }

  double scalar = 1.0;
  std::int32_t integer = 10;
  Vec3D<double> vector{1.0, 1.0, 1.0};
  std::int32_t kind = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
