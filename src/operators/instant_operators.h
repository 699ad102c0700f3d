// @brief The instant operators: what happens to a particle at the moment its solver resolves a
// collision with an obstacle.
//
//   "PIOP::Repulsion"        `InstantOperator_Repulsion`  pushes the motion off the surface along
//                            the normal (1000) and brakes it along the surface (1004)
//   "PIOP::Spawn Particles"  `InstantOperator_Spawn`      launches a ring of copies of the particle
//                            in a cone about the normal, once in the particle's life
//
// Both weigh each contact by their time window and their constraints (2502). The spawn operator's
// draws for a contact are the source particle's own (the scene's seed, its type id, the particle's
// id, the frame and the substep), so no worker count or order changes them. Workers only stage
// what they spawn, per chunk of the caller's particles (per worker for a caller without chunks,
// whose workers take runs of its particles in order); NotifyTargets hands the staged particles to
// their factories in that order, after the caller's pass, so no factory grows under the workers
// that walk it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/worker_threads.h"
#include "particles/instant_operator.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class InstantOperator_Repulsion : public iInstantOperator {
 public:
  enum : LONG {
    kParamStrength = 1000,
    kParamTimeWindow = 1001,
    kParamPositionBased = 1003,
    kParamFriction = 1004,
    kParamConstraints = 2502,
  };

  InstantOperator_Repulsion() = default;
  InstantOperator_Repulsion(BaseObject* host, TolumScene* scene) : iInstantOperator(host, scene) {}
  InstantOperator_Repulsion(const InstantOperator_Repulsion& other) = default;
  InstantOperator_Repulsion& operator=(const InstantOperator_Repulsion& other) = default;
  ~InstantOperator_Repulsion() override;

  int GetTypeId() const override { return kTypeInstantOperator_Repulsion; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Its own parameters only: the base's stage and priority do not apply to it.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;

  void UpdateFactor(iBase* owner) override;
  void NotifyTargets() override;
  // v = the particle's velocity, or after - before when position based; with its normal part
  // vn = v . n: dv = -k vn n - friction (v - vn n), k = strength x the contact's weight. dv goes
  // to the velocity, or to the contact's surface when position based; ballistic force 39, where
  // the particle has it, gains dv / dt.
  void Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context, LONG thread) override;

  double GetStrength() const { return strength_; }
  float GetFriction() const { return friction_; }
  bool IsPositionBased() const { return positionBased_; }
  double GetWindowFactor() const { return windowFactor_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }

 private:
  std::vector<iBase*> constraints_;  // the scene's
  Duration* timeWindow_ = nullptr;
  double strength_ = 0.2;
  float friction_ = 0.0f;
  bool positionBased_ = false;
  double windowFactor_ = 1.0;
};

class InstantOperator_Spawn : public iInstantOperator {
 public:
  enum : LONG {
    kParamCount = 1001,
    kParamCountVariation = 1003,
    kParamAge = 1004,
    kParamAgeVariation = 1005,
    kParamConeAngle = 1006,
    kParamAngleVariation = 1007,
    kParamSpeed = 1008,
    kParamSpeedVariation = 1009,
    kParamTargetGroup = 1010,
    kParamTimeWindow = 1012,
    kParamParticleType = 1014,
    kParamPositionBased = 1015,
    kParamConstraints = 2502,
  };

  // A particle made on a worker, waiting for NotifyTargets. Particles of one contact share `event`.
  struct StagedParticle {
    TolumParticle* particle = nullptr;  // owned until it joins its factory
    ParticleGroup* group = nullptr;
    ParticleFactory* factory = nullptr;
    std::uint32_t event = 0;
  };
  // One worker's staged particles on cache lines of its own.
  struct alignas(64) Stage {
    std::vector<StagedParticle> particles;
    std::uint32_t events = 0;
  };

  InstantOperator_Spawn() = default;
  InstantOperator_Spawn(BaseObject* host, TolumScene* scene) : iInstantOperator(host, scene) {}
  // Every member, the callers' stage counts included; staged particles stay with their operator.
  InstantOperator_Spawn(const InstantOperator_Spawn& other);
  InstantOperator_Spawn& operator=(const InstantOperator_Spawn& other);
  ~InstantOperator_Spawn() override;

  int GetTypeId() const override { return kTypeInstantOperator_Spawn; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;

  // Gives the caller a stage per scene worker unless it has its stages already.
  void UpdateFactor(iBase* owner) override;
  // Gives the caller a stage per chunk instead.
  void PrepareChunks(iBase* owner, std::int32_t chunks) override;
  // The staged particles join their factories, chunk by chunk (or worker by worker); then every
  // caller's stage count goes.
  void NotifyTargets() override;
  void Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context, LONG thread) override;

  LONG GetSpawnCount() const { return spawnCount_; }
  LONG GetParticleType() const { return particleType_; }
  double GetInitialAge() const { return initialAge_; }
  double GetConeAngle() const { return coneAngle_; }
  double GetSpeed() const { return speed_; }
  double GetCountVariation() const { return countVariation_; }
  double GetAngleVariation() const { return angleVariation_; }
  double GetSpeedVariation() const { return speedVariation_; }
  double GetAgeVariation() const { return ageVariation_; }
  bool IsPositionBased() const { return positionBased_; }
  ParticleGroup* GetTargetGroup() const { return targetGroup_; }
  const std::map<const iBase*, std::int32_t>& GetCallerStages() const { return callerStages_; }
  std::size_t StagedCount() const;

 private:
  void FreeStaged();
  // The scene's seed plus the type id: the first part of every draw's key.
  std::uint32_t BaseSeed() const;

  std::vector<iBase*> constraints_;  // the scene's
  ParticleGroup* targetGroup_ = nullptr;
  Duration* timeWindow_ = nullptr;
  LONG particleType_ = 2;
  bool positionBased_ = false;
  LONG spawnCount_ = 10;
  double initialAge_ = 100.0;
  double coneAngle_ = 1.0471975511965976;
  double speed_ = 1.0;
  double countVariation_ = 0.25;
  double angleVariation_ = 0.4;
  double speedVariation_ = 0.8;
  double ageVariation_ = 0.5;
  double windowFactor_ = 1.0;
  std::map<const iBase*, std::int32_t> callerStages_;  // stages (chunks or workers) per caller
  // One per worker or chunk, made by UpdateFactor and PrepareChunks (never while workers run);
  // the engine allocator does not honour the stages' alignment, so they live in a vector.
  std::vector<Stage> staged_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
