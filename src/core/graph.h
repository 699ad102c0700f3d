// @brief One-dimensional value curves y = f(x) on [0, 1]: the interface `iGraph`, and `iGraphC4D`
// over a curve the user draws in a host spline parameter (not owned: the host keeps the curve).
//
//   iGraphC4D curve(handle.GetSpline(1113));   // none when the parameter holds no curve
//   if (curve.GetSpline()) v = curve.Evaluate(float(v));
#pragma once

#include <cstdint>

#include "host/host.h"
#include "host/spline_data.h"

namespace QUARN_GLOBAL {

class iGraph {
 public:
  // The curve's value at x; the mode is for curves that offer more than one reading.
  virtual float Evaluate(float x, std::int32_t mode = 0) = 0;
  virtual std::int32_t GetKnotCount() = 0;
  // The index of the new knot; -1 when none could be added.
  virtual std::int32_t AddKnot(float x, float y) = 0;
  virtual bool DeleteKnot(std::uint8_t index) = 0;
  virtual void Clear() = 0;
  virtual ~iGraph() = default;
};

// Without a curve it answers as a host without the curve library would: value 0, knot count and
// new knot index -1, nothing deleted.
class iGraphC4D : public iGraph {
 public:
  iGraphC4D() = default;
  explicit iGraphC4D(SplineData* spline) : spline_(spline) {}
  ~iGraphC4D() override { spline_ = nullptr; }

  // x outside [0, 1] gives whatever the curve gives there; the mode is not used.
  float Evaluate(float x, std::int32_t mode = 0) override;
  std::int32_t GetKnotCount() override;
  // With knot flags 0.
  std::int32_t AddKnot(float x, float y) override;
  bool DeleteKnot(std::uint8_t index) override;
  void Clear() override;

  void SetSpline(SplineData* spline) { spline_ = spline; }
  SplineData* GetSpline() const { return spline_; }
  // Drops the curve; the host keeps it.
  void Reset() { spline_ = nullptr; }

 private:
  SplineData* spline_ = nullptr;
};

}  // namespace QUARN_GLOBAL
