// @brief The turbulence force ("GF::Particle Turbulence"): small swirls from vortex particles. Once
// per substep the vorticity of the linked group's "Vorticity" particles is stretched by the flow's
// velocity gradients and clamped to a magnitude range; every cell then turns around each vortex
// particle within the influence radius, weighted by a smoothing kernel. Not multiplied by dt.
//
//   Force_GridTurbulence t(host, scene);   // built by the scene's factory for 1300017
//   t.ReadParameters(0); t.ResolveLinks(0);  // the particle group (1000) is required
//   t.SetInput(velocityChannel);
//   t.Prepare(0);                            // stretch, clamp, neighbour tree
//   t.Execute(cellRecord);                   // any worker, each with its own thread index
//   t.Finish();
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/kernels.h"
#include "core/solver_access.h"
#include "core/vec3d.h"
#include "forces/force_record.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class ParticleGroup;
class TolumParticle;
template <class T>
class Kernel;

class Force_GridTurbulence : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamStrength = 1002,
    kParamRadius = 1004,
    kParamMinimum = 1005,
    kParamMaximum = 1006,
    kParamKernelType = 1007,
    kParamKernelParameter = 1008,
    kParamKernel = 1011,
    kParamTimeWindow = 1013,
    kParamUseFlow = 1015,
  };
  // The particle type that carries the vortices.
  static constexpr LONG kVortexType = 1;
  // The magnitude range parameters are in thousandths.
  static constexpr double kMagnitudeScale = 0.001;
  using Grid = EGrid<double, double>;

  Force_GridTurbulence(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_GridTurbulence(const Force_GridTurbulence& other);
  Force_GridTurbulence& operator=(const Force_GridTurbulence&) = delete;
  ~Force_GridTurbulence() override;

  int GetTypeId() const override { return kTypeForce_GridTurbulence; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False without the particle group.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Keeps the solver's velocity channel; other inputs are ignored.
  void SetInput(iBase* source) override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetStrength() const { return strength_; }
  double GetInfluenceRadius() const { return radius_; }
  const KernelBase<double>& GetBuiltInKernel() const { return kernel_; }

 private:
  // What Execute reads of a vortex particle, taken once in Prepare: the particles do not change
  // while the cells are visited.
  struct Vortex {
    TolumParticle* particle = nullptr;  // null: a free slot
    Vec3D<double> position;
    Vec3D<double> vorticity;
    double reach = 0.0;  // a hit farther than this is skipped
  };
  // Per worker, on cache lines of its own.
  struct alignas(64) Scratch {
    std::vector<KdNeighbour> hits;
  };
  // The tree's points binned on a regular grid, axis by axis in bin order, so that a cell's
  // neighbours are a few contiguous runs rather than a tree walk. Built from the tree's own copy of
  // the positions; `tree` is the tree it was built from.
  struct VortexBins {
    const ParticleKdTree* tree = nullptr;
    std::int32_t points = 0;
    double r2 = 0.0, reach = 0.0;
    double low[3] = {0.0, 0.0, 0.0};
    double inverse = 0.0;
    std::int32_t n[3] = {0, 0, 0};
    std::vector<std::int32_t> start;  // per bin, x fastest, and one past the last
    std::vector<double> coords[3];
    std::vector<std::int32_t> index;
    void Build(const ParticleKdTree& from, double radius);
    // The tree's answer for p, nearest first and equal distances by index, into `hits`; false when
    // only the tree can give it (its neighbour limit reached, or a distance within rounding of r2).
    bool Collect(const Vec3D<double>& p, std::int32_t limit, std::vector<KdNeighbour>& hits) const;
  };

  void FreeGradients();
  bool ComputeGradients(const Grid& u, const Grid& v, const Grid& w);
  void Stretch(const std::vector<TolumParticle*>& list, double dt);
  Vec3D<double> FlowAt(const Vec3D<double>& position) const;

  VelocityChannel* velocity_ = nullptr;
  std::vector<iBase*> constraints_;
  ParticleGroup* group_ = nullptr;
  Kernel<double>* kernelObject_ = nullptr;
  Duration* window_ = nullptr;
  double strengthParameter_ = 0.0;
  double strength_ = 0.0;
  double radius_ = 0.0;
  bool useFlow_ = false;
  KernelBase<double> kernel_;
  double kernelParameter_ = 0.0;
  std::int32_t kernelType_ = 0;
  double minimum_ = 0.0;
  double maximum_ = 0.0;
  Vec3D<double> inverseVoxel_;
  Vec3D<double> origin_;
  double windowFactor_ = 1.0;
  // du/dx, du/dy, du/dz, dv/dx ... dw/dz; only inside Prepare.
  Grid* gradients_[9] = {};
  std::vector<Vortex> vortices_;
  std::vector<Scratch> scratch_;
  VortexBins bins_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
