// @brief Constraints on the local motion of a flow: the flow rotation constraint (how strongly the
// flow turns: vorticity magnitude or helicity) and the strain constraint (how strongly it stretches
// and shears: one term or an invariant of the strain-rate tensor). Both read the face velocities of
// a linked fluid container's solver, or of a vector channel read the same way, and inside a liquid
// only:
//
//   RotationConstraint c(op, scene);   // link 1000: a fluid container or a vector channel
//   c.ReadParameters(0);               // mode 1002 (1 helicity), absolute 1003
//   c.ResolveLinks(0);
//   c.Prepare(owner);                  // ready once the velocity grids have cells
//   c.Evaluate(p, k, owner, thread);   // outside the grid or the liquid: false, k unchanged
#pragma once

#include <cstdint>

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iGridSolverAccess;

// The link handling, dirty tracking and source both flow constraints share.
class FlowConstraint : public Constraint {
 public:
  // Ports: a linked vector channel, else a linked solver.
  enum : LONG { kPortChannel = 0, kPortSolver = 1 };

  FlowConstraint() = default;
  FlowConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  FlowConstraint(const FlowConstraint& other) = default;
  FlowConstraint& operator=(const FlowConstraint& other) = default;
  ~FlowConstraint() override;

  // A vector channel first, else a solver; true with any link, also when neither was found. Each
  // call starts from empty ports: the scene resolves every frame without releasing in between.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty also when the linked channel is.
  void SyncDirtyState() override;
  // Ready while the source channel's first grid has cells; takes the grids the evaluations read.
  void Prepare(void* owner) override;

  // For owners without a host object.
  void SetChannel(VectorChannelD* channel);
  void SetSolver(iBase* solver);
  const iPortData& GetPorts() const { return ports_; }

 protected:
  // Cell coordinates of a world position in the source grid; false outside the channel's grid or,
  // with a liquid linked, outside the liquid. Only while ready with a source.
  bool Locate(const Vec3D<double>& position, Vec3D<double>& c) const;
  bool HasSource() const { return field_.grids[0] != nullptr; }

  StaggeredVelocity field_;  // the source channel's current grids, taken by Prepare

 private:
  void DropSource();

  iPortData ports_;
  // Taken by Prepare: the placement of the first grid and the liquid's level set with its offset.
  Vec3D<double> origin_, invCellSize_, max_;
  const EGrid<double, double>* surface_ = nullptr;
  Vec3D<double> surfaceOffset_;
};

class RotationConstraint : public FlowConstraint {
 public:
  enum : LONG { kParamMode = 1002, kParamAbsolute = 1003 };
  enum : std::int32_t { kModeHelicity = 1 };

  RotationConstraint() = default;
  RotationConstraint(BaseObject* host, TolumScene* scene) : FlowConstraint(host, scene) {}
  RotationConstraint(const RotationConstraint& other) = default;
  RotationConstraint& operator=(const RotationConstraint& other) = default;

  int GetTypeId() const override { return kTypeRotationConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // Not ready: true, value unchanged. Outside the grid or the liquid: false, value unchanged.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // The raw measure at cell coordinates, before absolute and remap.
  double Measure(const Vec3D<double>& c) const;
  void SetMode(std::int32_t mode) { mode_ = mode; }
  void SetAbsolute(bool on) { absolute_ = on; }
  std::int32_t GetMode() const { return mode_; }
  bool IsAbsolute() const { return absolute_; }

 private:
  std::int32_t mode_ = 0;
  bool absolute_ = true;
};

class StrainConstraint : public FlowConstraint {
 public:
  enum : LONG { kParamTop = 1002, kParamMode = 1003, kParamAbsolute = 1004 };
  // 0 mean normal rate, 1 shear (deviatoric norm), 2-4 normal rates, 5-7 shear rates xy, xz, yz.
  enum : std::int32_t {
    kModeMean = 0,
    kModeShear = 1,
    kModeXX = 2,
    kModeYY = 3,
    kModeZZ = 4,
    kModeXY = 5,
    kModeXZ = 6,
    kModeYZ = 7,
  };

  StrainConstraint() = default;
  StrainConstraint(BaseObject* host, TolumScene* scene) : FlowConstraint(host, scene) {}
  StrainConstraint(const StrainConstraint& other) = default;
  StrainConstraint& operator=(const StrainConstraint& other) = default;

  int GetTypeId() const override { return kTypeStrainConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Mode 1003, absolute 1004, then the scales from the scene's cell size and time step.
  bool ReadParameters(int flags) override;
  // Not ready: true, value unchanged. Outside the grid or the liquid the measure is 0.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // The measure of the mode at cell coordinates, before absolute and remap; 0 for an unknown mode.
  double EvaluateStrain(const Vec3D<double>& c) const;
  // k = 1/(4h) and t = h^2/dt; a cell size or a time step of 0 gives 0 rather than infinity.
  void SetScales(double cellSize, double step);
  void SetMode(std::int32_t mode) { mode_ = mode; }
  void SetAbsolute(bool on) { absolute_ = on; }
  std::int32_t GetMode() const { return mode_; }
  bool IsAbsolute() const { return absolute_; }
  double GetDifferenceFactor() const { return k_; }
  double GetOutputScale() const { return t_; }

 private:
  // The rate of change of the normal component along its own axis, per world unit.
  double Normal(int axis, const Vec3D<double>& c) const;
  // The symmetric shear rate of the axis pair, per world unit.
  double Shear(int a, int b, const Vec3D<double>& c) const;

  std::int32_t mode_ = 0;
  bool absolute_ = true;
  double k_ = 0.0;
  double t_ = 0.0;
  double invSqrt2_ = 0.70710678118654752440;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
