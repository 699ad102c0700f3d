#include "nodes/multi_variance.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "host/c4d_noise.h"
#include "host/modeling.h"
#include "host/spline_data.h"

namespace {

constexpr double kToUnit = 2.3283064365386963e-10;  // 2^-32

LONG Wrap(std::int64_t x, LONG n) {
  std::int64_t r = x % n;
  if (r < 0) r += n;
  return LONG(r);
}

// trunc(v), or -1 where that is no LONG (and for NaN).
LONG TruncOrOutside(double v) {
  const double t = std::trunc(v);
  if (!(t >= double(std::numeric_limits<LONG>::min()) && t <= double(std::numeric_limits<LONG>::max()))) return -1;
  return LONG(t);
}

}  // namespace

LONG ChooseVariantIndex(NodeData*, const BaseContainer* bc, const BaseObject* position, LONG i,
                        const AtomArray* children, std::mt19937& random) {
  const LONG n = children ? children->GetCount() : 0;
  if (n <= 0 || !bc) return -1;
  const std::int64_t offset = bc->GetLong(MULTIVARIANCE_OFFSET, 0);
  const std::int64_t step = bc->GetLong(MULTIVARIANCE_STEP, 3);
  const Vector p = position ? position->GetMg().off : Vector();
  switch (bc->GetLong(MULTIVARIANCE_MODE, 0)) {
    case 0: return TruncOrOutside(std::floor(double(n) * double(std::uint32_t(random())) * kToUnit));
    case 1: return Wrap(offset + i, n);
    case 2: {
      const double seed = double(bc->GetLong(MULTIVARIANCE_SEED, 2341));
      return TruncOrOutside(std::floor(double(n) * Noise(Vector(seed + p.x, seed + p.y, seed + p.z))));
    }
    case 3: return TruncOrOutside(double(bc->GetLong(MULTIVARIANCE_CHILD, 1)) - 1.0);
    case 4: return Wrap(offset + std::int64_t(i) * step, n);
    case 5: {
      const float quotient = float(i) / float(step > 0 ? step : 1);
      return Wrap(offset + std::int64_t(std::trunc(quotient)), n);
    }
    case 6: {
      const double lower = bc->GetReal(MULTIVARIANCE_LOWER, 0.0), upper = bc->GetReal(MULTIVARIANCE_UPPER, 1000.0);
      double t = upper == lower ? 0.0 : std::fmod((p.y - lower) / (upper - lower), 1.0);
      if (const auto* curve = static_cast<const SplineData*>(bc->GetCustomDataType(MULTIVARIANCE_CURVE, CUSTOMDATATYPE_SPLINE)))
        t = curve->GetPoint(t).y;
      const LONG k = TruncOrOutside(double(n) * t);
      return k == n ? n - 1 : k;
    }
    default: return 0;
  }
}
