// @brief The obstacle fractions constraint: the open fraction of the linked fluid solver's cells
// (trilinear between cell centres, the border cells outside the grid) weighed into the value.
//
//   FractionsConstraint c(op, scene);   // link 1000: a fluid container
//   c.ResolveLinks(0);
//   c.Prepare(owner);                    // ready once the solver computed its fractions
//   c.Evaluate(p, k, owner, thread);
#pragma once

#include "constraints/constraint.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iGridSolverAccess;

// Trilinear at sample coordinates, clamped to the grid: per axis below 0 the first sample, beyond
// the last the last one; rounded to the grid's precision.
double SampleLinearClamped(const EGrid<float, double>& g, const Vec3D<double>& c);

class FractionsConstraint final : public Constraint {
 public:
  FractionsConstraint() { SetKind(Kind::kFractions); }
  FractionsConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) { SetKind(Kind::kFractions); }
  FractionsConstraint(const FractionsConstraint& other) = default;
  FractionsConstraint& operator=(const FractionsConstraint& other) = default;
  ~FractionsConstraint() override;

  int GetTypeId() const override { return kTypeFractionsConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // False without a linked object; true for any linked object, the solver kept as port 0 when it
  // is one.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Ready while the solver holds its cell fractions and the three face fractions.
  void Prepare(void* owner) override;
  bool Evaluate(const Vec3D<double>& position, double& value, void*, LONG) override {
    return EvaluateAt(position, value);
  }
  // What the chain calls in place.
  bool EvaluateAt(const Vec3D<double>& position, double& value) const {
    if (!HasState(kStateDataReady) || !cells_) return true;
    return MultiplyInto(SampleAt(*cells_, cells_->placement.scaledOrigin, cells_->placement.invCellSize, position),
                        value);
  }
  // What the measure reads, copied once for a run of points.
  struct Probe {
    const EGrid<float, double>* cells = nullptr;
    Vec3D<double> origin, invCellSize;
    double operator()(const Vec3D<double>& p) const { return SampleAt(*cells, origin, invCellSize, p); }
  };
  // False while not ready: the chain goes on with the value unchanged.
  bool MakeProbe(Probe& probe) const {
    if (!HasState(kStateDataReady) || !cells_) return false;
    probe.cells = cells_;
    probe.origin = cells_->placement.scaledOrigin;
    probe.invCellSize = cells_->placement.invCellSize;
    return true;
  }

  // For owners without a host object: the solver to read.
  void SetSolver(iBase* solver);
  const iPortData& GetPorts() const { return ports_; }

 private:
  // The fractions sit at the cell centres.
  static double SampleAt(const EGrid<float, double>& cells, const Vec3D<double>& origin,
                         const Vec3D<double>& invCellSize, const Vec3D<double>& p) {
    return SampleLinearClamped(cells, Mul(p - origin, invCellSize) - Vec3D<double>(0.5, 0.5, 0.5));
  }

  iPortData ports_;
  const EGrid<float, double>* cells_ = nullptr;  // the solver's, fetched by Prepare
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
