// @brief The gradient constraint: the distance of a position from a reference object (along one
// of its axes, or from its centre), or the length of an alignment source's vector, divided by a
// length, picks a colour from a host gradient; the colour's red is the raw measure.
//
//   GradientConstraint c(op, scene);   // 1000 gradient, 1001 mode, 1003 length, 1002 reference
//   c.ReadParameters(0);               // the gradient and the length in simulation units
//   c.ResolveLinks(0);                 // the reference matrix and the alignment source (1005)
//   c.Prepare(owner);                  // fetches the gradient again when a Finish dropped it
//   c.Evaluate(p, k, owner, thread);
//   c.Finish();                        // releases and drops the gradient
#pragma once

#include "constraints/constraint.h"
#include "host/vector_math.h"

class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iDirectionSource;

enum : std::int32_t {
  kGradientAxisX = 0,
  kGradientAxisY = 1,
  kGradientAxisZ = 2,
  kGradientRadial = 3,
};

class GradientConstraint : public Constraint {
 public:
  enum : LONG {
    kParamGradient = 1000,
    kParamMode = 1001,
    kParamReference = 1002,
    kParamLength = 1003,
    kParamPositiveOnly = 1004,
    kParamAlignment = 1005,
    kParamSquared = 1007,
  };

  GradientConstraint() = default;
  GradientConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  // Every setting but the ports: a copy finds its alignment source at its own link resolution.
  GradientConstraint(const GradientConstraint& other);
  GradientConstraint& operator=(const GradientConstraint& other);
  ~GradientConstraint() override;

  int GetTypeId() const override { return kTypeGradientConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // The reference matrix (1002, else the own host object) with its offset scaled to simulation
  // units, and the alignment source of 1005 (dropped when the link is emptied). True.
  bool ResolveLinks(int flags) override;
  // Readies the alignment source for the scene's workers and the gradient for sampling; not ready
  // without a gradient.
  void Prepare(void* owner) override;
  void Finish() override;
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // The gradient parameter t at a position (0 to 1), before the colour is looked up.
  double Parameter(const Vec3D<double>& position) const;

  // For owners without a host object (the reference in simulation units).
  void SetGradient(const Gradient* gradient) { gradient_ = gradient; }
  void SetReference(const Matrix& reference);
  void SetSettings(std::int32_t mode, double length, bool positiveOnly, bool squared);
  void SetAlignmentSource(iBase* source);

  const Gradient* GetGradient() const { return gradient_; }
  const Matrix& GetReference() const { return reference_; }
  double GetLength() const { return length_; }
  double GetLengthUsed() const { return lengthUsed_; }
  std::int32_t GetMode() const { return mode_; }
  iBase* GetAlignmentSource() const { return static_cast<iBase*>(ports_.GetPort(0)); }

 private:
  void CopyFields(const GradientConstraint& other);

  const Gradient* gradient_ = nullptr;  // the host's
  double length_ = 0.0;
  Matrix reference_;
  Matrix inverse_;
  std::int32_t mode_ = kGradientAxisY;
  bool positiveOnly_ = false;
  bool squared_ = true;
  double lengthUsed_ = 1.0;
  iPortData ports_;
  iDirectionSource* source_ = nullptr;  // port 0 as a direction source
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
