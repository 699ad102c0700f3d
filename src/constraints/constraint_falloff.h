// @brief The falloff constraint: a solid placed by its own host object (sphere, ellipsoid, box,
// torus, cylinder) whose factor is 1 at the centre and falls to 0 at the surface. The sphere is
// not clamped: outside it the measure turns negative and the remap's clamp stops it.
//
//   QuadricsConstraint c(op, scene);   // 1000 shape, 1001 size, 1002 sphere radius
//   c.ReadParameters(0);               // also takes the inverse of the object's global matrix
//   c.Evaluate(p, k, owner, thread);   // p in simulation units
#pragma once

#include "constraints/constraint.h"
#include "core/grid_space.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

enum : std::int32_t {
  kFalloffSphere = 0,
  kFalloffEllipsoid = 1,
  kFalloffBox = 2,
  kFalloffTorus = 3,
  kFalloffCylinder = 4,
};

struct FalloffShape {
  Vec3D<double> size{1.0, 1.0, 1.0};
  Vec3D<double> inverse{1.0, 1.0, 1.0};
  Vec3D<double> squared{1.0, 1.0, 1.0};
  Vec3D<double> inverseSquared{1.0, 1.0, 1.0};
  Vec3D<double> inner;
  Vec3D<double> innerSquared;
  double innerFraction = 0.0;
};

// Fills the record from the size and the inner fraction.
void SetupFalloffShape(FalloffShape& record, const Vec3D<double>& size, double innerFraction);
// The factor at a point of the shape's frame. A size component the shape divides by that is not
// above 0 gives 0 everywhere.
double EvaluateFalloffShape(const FalloffShape& record, const Vec3D<double>& q, std::int32_t shape);

class QuadricsConstraint final : public Constraint {
 public:
  enum : LONG {
    kParamShape = 1000,
    kParamSize = 1001,
    kParamRadius = 1002,
  };

  QuadricsConstraint() { SetKind(Kind::kFalloff); }
  QuadricsConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) { SetKind(Kind::kFalloff); }
  QuadricsConstraint(const QuadricsConstraint& other) = default;
  QuadricsConstraint& operator=(const QuadricsConstraint& other) = default;

  int GetTypeId() const override { return kTypeQuadricsConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  void Prepare(void*) override { SetKind(Kind::kFalloff); }
  bool Evaluate(const Vec3D<double>& position, double& value, void*, LONG) override {
    return EvaluateAt(position, value);
  }
  // What the chain calls in place. Not ready: true, value unchanged.
  bool EvaluateAt(const Vec3D<double>& position, double& value) const {
    if (!HasState(kStateDataReady)) return true;
    return MultiplyInto(Measure(position), value);
  }

  // The raw measure at a world position (simulation units).
  double Measure(const Vec3D<double>& p) const {
    return MeasureHost(record_, inverse_, shape_, IsScaled() ? Mul(p, domain_->sizeOverExtent) : p);
  }
  // What the measure reads, copied once for a run of points: no reload of the members after each
  // store the run makes.
  struct Probe {
    FalloffShape record;
    Matrix inverse;
    Vec3D<double> scale;
    std::int32_t shape = 0;
    bool scaled = false;
    double operator()(const Vec3D<double>& p) const {
      return MeasureHost(record, inverse, shape, scaled ? Mul(p, scale) : p);
    }
  };
  // False while not ready: the chain goes on with the value unchanged.
  bool MakeProbe(Probe& probe) const {
    if (!HasState(kStateDataReady)) return false;
    probe.record = record_;
    probe.inverse = inverse_;
    probe.shape = shape_;
    probe.scaled = IsScaled();
    if (probe.scaled) probe.scale = domain_->sizeOverExtent;
    return true;
  }
  // For owners without a host object: shape, size and the shape's frame (world to local, host
  // units).
  void SetShape(std::int32_t shape, const Vec3D<double>& size, const Matrix& inverse);
  std::int32_t GetShape() const { return shape_; }
  const FalloffShape& GetRecord() const { return record_; }
  const Matrix& GetInverseMatrix() const { return inverse_; }

 private:
  // Back to host units; a domain not placed yet has no scale to undo.
  bool IsScaled() const {
    return domain_ && domain_->sizeOverExtent.x > 0.0 && domain_->sizeOverExtent.y > 0.0 &&
           domain_->sizeOverExtent.z > 0.0;
  }
  static double MeasureHost(const FalloffShape& record, const Matrix& inverse, std::int32_t shape,
                            const Vec3D<double>& host) {
    const Vector q = inverse * Vector(host.x, host.y, host.z);
    return EvaluateFalloffShape(record, Vec3D<double>(q.x, q.y, q.z), shape);
  }

  FalloffShape record_;
  std::int32_t shape_ = 0;
  Matrix inverse_;
  // The scene's domain record, read at every evaluation; taken once instead of asking the scene.
  const GridSpace* domain_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
