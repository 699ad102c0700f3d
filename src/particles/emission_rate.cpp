#include "particles/emission_rate.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

void EmissionRate::GetDataFlags(ULONG& mask) const {
  // The modulo keeps a stray kind from shifting past the word.
  mask |= 1u << (static_cast<std::uint32_t>(kind) % 32u);
}

bool EmissionRate::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  switch (handle_.GetLong(kParamKind, 0)) {
    case 0: kind = kKindScalar; break;
    case 1: kind = kKindVector; break;
    default: kind = kKindInteger; break;
  }
  scalar = handle_.GetDouble(kParamScalar, 0.0);
  vector = handle_.GetVector(kParamVector, Vec3D<double>{});
  integer = handle_.GetLong(kParamInteger, 0);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
