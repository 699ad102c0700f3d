#include "host/base_time.h"

#include <cmath>
#include <numeric>

namespace {
// Floor division for any signs.
LLONG FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return LLONG(q);
}
}  // namespace

BaseTime::BaseTime(LLONG num, LLONG den) : num_(num), den_(den == 0 ? 1 : den) { Reduce(); }

BaseTime::BaseTime(LReal seconds) {
  // 1/1,000,000 s over the rates 24, 25, 30, 50, 60: 6,000,000 divides by each exactly.
  constexpr LLONG kDen = 6000000;
  num_ = std::llround(seconds * LReal(kDen));
  den_ = kDen;
  Reduce();
}

void BaseTime::Reduce() {
  if (den_ < 0) {
    den_ = -den_;
    num_ = -num_;
  }
  LLONG g = std::gcd(num_ < 0 ? -num_ : num_, den_);
  if (g > 1) {
    num_ /= g;
    den_ /= g;
  }
}

LONG BaseTime::GetFrame(LONG fps) const { return LONG(FloorDiv(__int128(num_) * fps, den_)); }

bool operator<(const BaseTime& a, const BaseTime& b) { return __int128(a.num_) * b.den_ < __int128(b.num_) * a.den_; }

BaseTime operator+(const BaseTime& a, const BaseTime& b) {
  return BaseTime(a.num_ * b.den_ + b.num_ * a.den_, a.den_ * b.den_);
}

BaseTime operator-(const BaseTime& a, const BaseTime& b) {
  return BaseTime(a.num_ * b.den_ - b.num_ * a.den_, a.den_ * b.den_);
}
