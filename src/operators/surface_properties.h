// @brief The surface properties operator ("POP::Surface Properties", plug-in id 1300079): per
// particle of one type of a linked group, a surface normal from a kernel gradient (vector 34), a
// curvature measure (scalar 13) and a principal-axes frame (vectors 30 to 33, flatness scalar 12)
// for the particles whose density marks them as surface particles; the others get neutral values.
// Stage "Operators", priority 10, four iterations on the pool (reset, normals, classify,
// curvature; normals and curvature skipped when not asked for); it also runs on cached frames.
//
// Host parameters: 1000 the group, 1004 / 1012 / 1013 the normal, curvature and frame radii in
// voxels (1014 above 0 replaces all three), 1005 / 1006 the surface density window, 1007 compute
// normals (forced on by a curvature mode), 1008 the curvature mode 0 to 3, 1009 compute frames,
// 1010 the particle type, 1011 the gradient kernel 0 to 2, 1015 the curvature scale, 2502
// constraints (a particle they weigh to 0 gets the neutral values).
// Each worker writes only its own particles; neighbours are read between pool runs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "operators/particle_frames.h"
#include "particles/packed_neighbours.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class PSurface_Properties : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamNormalRadius = 1004,
    kParamDensityLow = 1005,
    kParamDensityHigh = 1006,
    kParamComputeNormals = 1007,
    kParamCurvatureMode = 1008,
    kParamComputeFrames = 1009,
    kParamParticleType = 1010,
    kParamGradientKernel = 1011,
    kParamCurvatureRadius = 1012,
    kParamFrameRadius = 1013,
    kParamCommonRadius = 1014,
    kParamCurvatureScale = 1015,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 10;
  static constexpr std::int32_t kMaxWorkers = 64;
  static constexpr std::int32_t kNeighbourLimit = 256;

  PSurface_Properties();
  PSurface_Properties(BaseObject* host, TolumScene* scene);
  PSurface_Properties(const PSurface_Properties& other) = default;

  int GetTypeId() const override { return kTypePSurface_Properties; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsIterative() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Steps 1 and 3 are skipped by moving the index past them.
  bool NextIteration() override;
  bool ReadParameters(int flags) override;
  // False without a particle group behind link 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty when the group or a constraint changed, else while the scene's time moves.
  void SyncDirtyState() override;
  void SetInput(iBase* source) override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetNormalRadius() const { return normalRadius_; }
  double GetCurvatureRadius() const { return curvatureRadius_; }
  double GetFrameRadius() const { return frameRadius_; }
  bool ComputesNormals() const { return computeNormals_; }
  bool ComputesFrames() const { return computeFrames_; }
  LONG GetCurvatureMode() const { return curvatureMode_; }
  LONG GetParticleType() const { return type_; }

 private:
  double Scaled(double curvature) const;
  void StepReset(std::int32_t t);
  void StepNormals(std::int32_t t);
  void StepClassify(std::int32_t t);
  void ClassifyOne(TolumParticle* p, double radius, bool normalsOrCurvature, ParticleKdTree* tree,
                   std::vector<KdNeighbour>& near, std::int32_t t);
  void StepCurvature(std::int32_t t);

  std::vector<iBase*> constraints_;
  ParticleGroup* group_ = nullptr;
  LONG type_ = 2;
  Matrix3 neutralFrame_{1, 0, 0, 0, 1, 0, 0, 0, 1};
  double normalRadius_ = 2.0;
  double curvatureRadius_ = 2.0;
  double frameRadius_ = 2.0;
  double densityLow_ = 0.0;
  double densityHigh_ = 0.7;
  LONG gradientKernel_ = 0;
  double curvatureScale_ = 1000.0;
  LONG curvatureMode_ = 1;
  bool computeNormals_ = true;
  bool computeFrames_ = true;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  std::uint32_t told_ = 0;
  // Positions as the reset pass found them, for the normals' neighbour sums.
  PackedParticles packed_;
  // Curvature normals as the classify pass leaves them, for the curvature pass's neighbour sums;
  // `normalPacked_` as `packed_.packed`.
  std::vector<Vec3D<double>> packedNormals_;
  std::vector<std::uint8_t> normalPacked_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
