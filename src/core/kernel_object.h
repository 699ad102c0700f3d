// @brief The smoothing kernel as a settings object (`Kernel<double>`): the host kernel node picks
// the shape (7150) and, for shape 12, the curve (13) that maps q = r^2 / h^2 to the weight. Nodes
// link it and weigh neighbours through it:
//
//   auto* k = static_cast<Kernel<double>*>(linked);
//   double w = k->EvaluatePositions(a, b, h);
#pragma once

#include "core/engine_base.h"
#include "core/kernels.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

template <class T>
class Kernel : public iBase {
 public:
  enum : LONG { kParamCurve = 13, kParamKernelType = 7150 };
  static constexpr std::int32_t kCurveKernel = 12;

  Kernel() = default;
  // Type and coefficient stay 0 until ReadParameters.
  Kernel(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  Kernel(const Kernel& other) = default;
  Kernel& operator=(const Kernel& other) = default;
  ~Kernel() override { curve_ = nullptr; }

  int GetTypeId() const override { return kTypeKernel; }
  int GetCategory() const override { return kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The kernel type (default 6) and the curve.
  bool ReadParameters(int flags) override;

  // The kernel of two points; shape 12 answers the curve's y at q inside the support (0 at q = 0
  // and without a curve) and 0 outside.
  virtual T EvaluatePositions(const Vec3D<T>& a, const Vec3D<T>& b, T h) const;
  // The same from r^2, h^2 and h^3 (the distance is not used).
  virtual T EvaluateSquared(T r2, T distance, T h2, T h3) const;

  // The owner sets the coefficient of shape 9 here.
  KernelBase<T>& GetKernel() { return kernel_; }
  const KernelBase<T>& GetKernel() const { return kernel_; }
  const SplineData* GetCurve() const { return curve_; }

 private:
  T ThroughCurve(T v) const;

  KernelBase<T> kernel_;
  const SplineData* curve_ = nullptr;  // not owned
};

extern template class Kernel<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
