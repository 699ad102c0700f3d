#include "host/base_time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr LLONG kMax = std::numeric_limits<LLONG>::max();
constexpr LLONG kMin = std::numeric_limits<LLONG>::min();

// Floor division for any signs.
__int128 FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

__int128 Abs(__int128 v) { return v < 0 ? -v : v; }

__int128 Gcd(__int128 a, __int128 b) {
  a = Abs(a);
  b = Abs(b);
  while (b != 0) {
    const __int128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// a / b rounded to the nearest integer, b > 0.
__int128 RoundDiv(__int128 a, __int128 b) {
  __int128 q = FloorDiv(a, b);
  if (2 * (a - q * b) >= b) ++q;
  return q;
}

__int128 CeilDiv(__int128 a, __int128 b) { return -FloorDiv(-a, b); }

}  // namespace

BaseTime::BaseTime(LLONG num, LLONG den) { Set(num, den == 0 ? 1 : den); }

BaseTime::BaseTime(LReal seconds) {
  // 1/1,000,000 s over the rates 24, 25, 30, 50, 60: 6,000,000 divides by each exactly.
  constexpr LLONG kDen = 6000000;
  const LReal ticks = std::round(seconds * LReal(kDen));
  // Times a fraction of 64 bits cannot hold saturate; NaN is no time at all.
  LLONG num = 0;
  if (ticks >= LReal(kMax))
    num = kMax;
  else if (ticks <= LReal(kMin))
    num = kMin;
  else if (ticks == ticks)
    num = LLONG(ticks);
  Set(num, kDen);
}

// Reduced, with a positive denominator. Fractions that do not fit 64 bits even when reduced (sums of
// extreme times, the most negative denominator negated) lose precision before they lose range:
// both parts are divided by one factor, and a numerator still too large saturates.
void BaseTime::Set(__int128 num, __int128 den) {
  if (den < 0) {
    num = -num;
    den = -den;
  }
  auto reduce = [&]() {
    const __int128 g = Gcd(num, den);
    if (g > 1) {
      num /= g;
      den /= g;
    }
  };
  auto shrink = [&](__int128 factor) {
    num = RoundDiv(num, factor);
    den /= factor;
    reduce();
  };
  reduce();
  if (den > kMax) shrink(CeilDiv(den, kMax));
  if ((num > kMax || num < kMin) && den > 1) shrink(std::min(den, CeilDiv(Abs(num), kMax)));
  num_ = LLONG(num > kMax ? kMax : num < kMin ? kMin : num);
  den_ = LLONG(den);
}

LONG BaseTime::GetFrame(LONG fps) const {
  const __int128 f = FloorDiv(__int128(num_) * fps, den_);
  constexpr LONG lo = std::numeric_limits<LONG>::min(), hi = std::numeric_limits<LONG>::max();
  return LONG(f < lo ? lo : f > hi ? hi : f);
}

bool operator<(const BaseTime& a, const BaseTime& b) { return __int128(a.num_) * b.den_ < __int128(b.num_) * a.den_; }

BaseTime operator+(const BaseTime& a, const BaseTime& b) {
  BaseTime t;
  t.Set(__int128(a.num_) * b.den_ + __int128(b.num_) * a.den_, __int128(a.den_) * b.den_);
  return t;
}

BaseTime operator-(const BaseTime& a, const BaseTime& b) {
  BaseTime t;
  t.Set(__int128(a.num_) * b.den_ - __int128(b.num_) * a.den_, __int128(a.den_) * b.den_);
  return t;
}
