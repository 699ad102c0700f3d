// Host time: an exact rational number of seconds.
#pragma once

#include "host/types.h"

class BaseTime {
 public:
  BaseTime() = default;
  // num / den seconds; a frame at a rate is BaseTime(frame, fps). Every pair of integers and every
  // real gives a time: beyond 64 bits a fraction loses precision, then saturates; NaN is 0.
  BaseTime(LLONG num, LLONG den);
  // Seconds as a real; kept exact to a millionth of a frame at common rates.
  explicit BaseTime(LReal seconds);

  LLONG GetNumerator() const { return num_; }
  LLONG GetDenominator() const { return den_; }
  LReal Get() const { return LReal(num_) / LReal(den_); }
  // floor(num * fps / den): 7/30 s at 30 fps is frame 7.
  LONG GetFrame(LONG fps) const;

  friend bool operator==(const BaseTime& a, const BaseTime& b) { return a.num_ == b.num_ && a.den_ == b.den_; }
  friend bool operator<(const BaseTime& a, const BaseTime& b);
  friend BaseTime operator+(const BaseTime& a, const BaseTime& b);
  friend BaseTime operator-(const BaseTime& a, const BaseTime& b);

 private:
  void Set(__int128 num, __int128 den);
  LLONG num_ = 0;
  LLONG den_ = 1;
};
