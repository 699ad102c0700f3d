// @brief The surface-tension force ("POP::Surface Tension", plug-in id 1300078): pulls the
// particles of one type of a linked group together at their surface by changing their velocities
// directly. It is an operator the scene runs itself in stage "Operators" (priority 20), three
// iterations per substep on the pool.
//
// Method 0 (parameter 1009): in every iteration, particles whose density lies in [1007, 1008] move
// towards the weighted centre of their neighbours. Any other method: iteration 0 clears the
// normal (vector 35), iteration 1 builds it from a kernel gradient, iteration 2 applies pairwise
// cohesion and curvature terms.
//
// Host parameters: 1000 the group, 1001 a liquid solver (its cell size for the inner cut-off),
// 1002 the coefficient (x 100 in method 0, x 0.01 otherwise), 1005 the kernel radius in voxels,
// 1007 / 1008 the density window, 1009 the method, 1010 the particle type, 2502 constraints.
// Each worker writes only the velocities and normals of its own particles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "particles/packed_neighbours.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleForce_SurfaceTension : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamSolver = 1001,
    kParamCoefficient = 1002,
    kParamRadius = 1005,
    kParamDensityLow = 1007,
    kParamDensityHigh = 1008,
    kParamMethod = 1009,
    kParamParticleType = 1010,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  // The type id the surface-properties operator shares.
  static constexpr LONG kTypeId = 112;

  ParticleForce_SurfaceTension();
  ParticleForce_SurfaceTension(BaseObject* host, TolumScene* scene);
  ParticleForce_SurfaceTension(const ParticleForce_SurfaceTension& other) = default;

  int GetTypeId() const override { return kTypeId; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False without a particle group behind link 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty while the scene's time moves and a group is linked.
  void SyncDirtyState() override;
  void SetInput(iBase* source) override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetRadius() const { return h_; }
  double GetCoefficient() const { return gamma_; }
  LONG GetMethod() const { return method_; }
  LONG GetParticleType() const { return type_; }

  // 0 closer than s, else (2 - r)^3 / (4 pi h^3) on the raw distance r.
  static double SurfaceWeightKernel(double r, double s, double h);
  double CohesionKernel(double r) const;

  // Two passes over worker t's range that neither method nor iteration selects. The curvature
  // normal: vector 35 := normal (vector 34) x curvature (scalar 13) x gamma, where the particle has
  // vector 35, for particles with scalars inside the density window and a non-zero curvature.
  void PassCurvatureNormal(std::int32_t t);
  // Adds to each particle's velocity the mean of its neighbours' vector 35 (weights
  // max(1 - d^2 / h^2, 0)) times the substep over its mass.
  void PassSmoothNormals(std::int32_t t);

 private:
  void PassGroupNeighbours(std::int32_t t);
  void PassMode0(std::int32_t t);
  void PassMode1(std::int32_t t);
  void PassMode2(std::int32_t t);

  ParticleGroup* group_ = nullptr;
  iBase* solver_ = nullptr;
  std::vector<iBase*> constraints_;
  double h_ = 1.0;
  double gamma_ = 0.0;
  double densityLow_ = 0.0;
  double densityHigh_ = 0.7;
  LONG type_ = 0;
  LONG method_ = 0;
  double kernelScale_ = 0.0;
  double kernelOffset_ = 0.0;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  std::uint32_t told_ = 0;
  // What the neighbour sums read of every particle, packed by its own worker in the pass before
  // the one that reads it (an entry left unpacked is read from its particle): positions, masses
  // (1 when absent), densities (1 when absent) and split flags in iteration 0, vector 35 in
  // iteration 1 of methods 1 and 2.
  PackedParticles packed_;
  std::vector<double> packedDensity_;
  std::vector<std::uint8_t> packedSplit_;
  std::vector<Vec3D<double>> packedNormals_;
  std::vector<std::uint8_t> normalPacked_;
  void Pack(std::int32_t i, const TolumParticle& p);
  void PackNormal(std::int32_t i, const TolumParticle& p);
  bool Packed(std::int32_t j) const { return packed_.StateOf(std::size_t(j)) == PackedParticles::kPresent; }
  bool NormalPacked(std::int32_t j) const {
    return std::size_t(j) < normalPacked_.size() && normalPacked_[std::size_t(j)] == PackedParticles::kPresent;
  }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
