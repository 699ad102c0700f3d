// @brief `ParticleForce_Corrector` ("POP::Weak Spring", type 102): once per substep, weak springs
// push the particles of one type of a group apart where they are closer than the interaction
// radius h, the moved particles are kept out of solids, and every velocity becomes the
// neighbour-weighted mean at the predicted position. Four passes on the scene's pool (record,
// displacement, velocity, apply), repeated as often as parameter 1009 says; the passes hand their
// results on through the temporary vectors 27 (predicted position) and 28 (corrected velocity).
//
//   1000 group, 1001 liquid solver (its boundary), 1002 strength, 1005 particle type, 1006 time
//   window, 1008 radius scale (h = voxel x scale), 1009 repetitions, 1010 mass-average fallback,
//   1011 soft solid repulsion, 2502 constraints. Without a solver every volume of the scene collides.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "particles/neighbour_mean_velocity.h"
#include "particles/packed_neighbours.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class GridBoundary;
class ParticleGroup;
class TolumParticle;

class ParticleForce_Corrector : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamSolver = 1001,
    kParamStrength = 1002,
    kParamParticleType = 1005,
    kParamWindow = 1006,
    kParamRadiusScale = 1008,
    kParamRepetitions = 1009,
    kParamMassFallback = 1010,
    kParamSoftRepulsion = 1011,
    kParamConstraints = 2502,
  };
  static constexpr std::int32_t kMaxWorkers = 64;
  // Scalar 11: the constraint factor of pass 0; vectors 27 and 28: predicted position and
  // corrected velocity, alive from pass 0 to pass 3.
  static constexpr std::int32_t kConstraintFactor = 11;
  static constexpr std::int32_t kPredictedPosition = 27;
  static constexpr std::int32_t kCorrectedVelocity = 28;
  static constexpr std::uint16_t kExcludedFlag = 0x10;

  ParticleForce_Corrector(BaseObject* host, TolumScene* scene);
  ParticleForce_Corrector(const ParticleForce_Corrector& other) = default;
  ParticleForce_Corrector& operator=(const ParticleForce_Corrector& other) = default;

  bool NextIteration() override;
  int GetTypeId() const override { return kTypeParticleForce_Corrector; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetRadius() const { return h_; }
  double GetStrength() const { return strength_; }
  double GetRadiusScale() const { return radiusScale_; }
  std::int32_t GetParticleType() const { return particleType_; }
  std::int32_t GetRepetitions() const { return repetitions_; }
  bool GetMassFallback() const { return massFallback_; }
  bool GetSoftRepulsion() const { return softRepulsion_; }
  double GetDurationFactor() const { return durationFactor_; }
  ParticleGroup* GetGroup() const { return group_; }
  iBase* GetSolver() const { return solver_; }
  const std::vector<iBase*>& GetVolumes() const { return volumes_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }
  // The five fields the velocity mean reads.
  NeighbourMeanSettings MeanSettings() const;

 private:
  void Record(std::int32_t begin, std::int32_t end, LONG thread);
  void Displace(std::int32_t begin, std::int32_t end, LONG thread);
  void CorrectVelocities(std::int32_t begin, std::int32_t end, LONG thread);
  void Apply(std::int32_t begin, std::int32_t end);
  // The jitter of two particles too close to tell apart: 0 to 100, the same for any worker count.
  std::int32_t JitterDraw(const TolumParticle& p, std::int32_t index, std::uint32_t draw) const;

  std::vector<iBase*> constraints_;
  Duration* window_ = nullptr;
  ParticleGroup* group_ = nullptr;
  iBase* solver_ = nullptr;
  std::vector<iBase*> volumes_;
  double strength_ = 50.0;
  double radiusScale_ = 1.4;
  std::int32_t particleType_ = 2;
  double durationFactor_ = 1.0;
  std::int32_t repetitions_ = 1;
  std::int32_t repetitionCounter_ = 0;
  bool massFallback_ = false;
  bool softRepulsion_ = false;
  double h2_ = 0.0;
  double h_ = 0.0;
  double voxel_ = 0.0;
  bool toldRadius_ = false;
  std::int32_t rangeStarts_[kMaxWorkers] = {};
  std::int32_t rangeEnds_[kMaxWorkers] = {};
  GridBoundary* boundary_ = nullptr;
  // Positions, velocities and masses as pass 0 finds them; passes 1 and 2 read their neighbours'
  // here instead of in each neighbour's particle record.
  PackedParticles packed_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
