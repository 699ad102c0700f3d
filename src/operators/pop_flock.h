// @brief The flock operator ("POP::Boids", `POP_Flock`, type 122): the particles of one type of a
// group fly as a flock of boids; the particles of a second group, when linked, chase them as
// predators. Three iterations per substep on the pool, each worker over its own index runs:
//
//   0  each flock particle stores a steering acceleration in its vector property 28: away from
//      the first predator within the flight radius, or else the boids rules (separation,
//      alignment, cohesion) over its flock neighbours;
//   1  (only with a predator group) each predator seeks the mean of the prey around it, catching
//      those within the catch radius, keeps apart from its rivals and changes its velocity at once;
//   2  each flock particle adds property 28 times the substep to its velocity and clears it.
//
// Catches are kept per worker and applied when iteration 1 ends, in worker order, so a prey that
// several predators reach is written once per catch in the same order for any worker count: age
// -1, birth raised to -1, flag 0x1 cleared.
//
// Steering: a desired velocity of the rule block's maximum speed along the rule's direction, less
// the velocity, at most a quarter of that speed long, times the rule's weight (`SteeringForce`).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/vector_utils.h"
#include "particles/packed_neighbours.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

class POP_Flock : public iObject {
 public:
  enum : LONG {
    kParamFlock = 1000,
    kParamPredators = 1002,
    kParamThird = 1004,
    kParamTimeWindow = 1006,
    kParamFlockType = 1008,
    kParamPredatorType = 1009,
    kParamThirdType = 1010,
    kParamCohesionWeight = 1011,
    kParamSeparationWeight = 1012,
    kParamAlignmentWeight = 1013,
    kParamSeparationRadius = 1014,
    kParamCohesionRadius = 1015,
    kParamAlignmentRadius = 1016,
    kParamMaxSpeed = 1017,
    kParamChaseWeight = 1018,
    kParamChaseRadius = 1019,
    kParamPredatorSeparationWeight = 1020,
    kParamPredatorSeparationRadius = 1021,
    kParamPredatorMaxSpeed = 1022,
    kParamFlightWeight = 1025,
    kParamFlightRadius = 1026,
    kParamCatch = 1027,
    kParamCatchRadius = 1028,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortFlock = 0, kPortPredators = 1, kPortThird = 2, kPortTimeWindow = 4 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  // The pending steering acceleration.
  static constexpr std::int32_t kSteeringProperty = 28;

  class POP_FlockPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;
  };

  // Weights and force limits of the three rules and the maximum speed (`SteeringForce` modes: 1
  // cohesion or chase, 2 separation, 0 alignment), and the flight weight and limit.
  struct FlockRuleBlock {
    SteeringSettings steering;
    double flightWeight = 0.0, flightLimit = 0.0;
  };

  POP_Flock(BaseObject* host, TolumScene* scene);
  // Links, ranges and pending catches are not copied.
  POP_Flock(const POP_Flock& other);

  // Iteration 1 is skipped while no predator group is linked.
  bool NextIteration() override;
  int GetTypeId() const override { return kTypePOP_Flock; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False without a flock group (1000).
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Not ready outside the time window, or without flock particles and their neighbour tree.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const POP_FlockPortData& GetPortData() const { return ports_; }
  const FlockRuleBlock& GetFlockBlock() const { return flock_; }
  const FlockRuleBlock& GetPredatorBlock() const { return predator_; }
  double GetCohesionRadius() const { return cohesionRadius_; }
  double GetSeparationRadius() const { return separationRadius_; }
  double GetAlignmentRadius() const { return alignmentRadius_; }
  double GetFlightRadius() const { return flightRadius_; }
  double GetChaseRadius() const { return chaseRadius_; }
  double GetPredatorSeparationRadius() const { return predatorSeparationRadius_; }
  double GetCatchRadius() const { return catchRadius_; }
  double GetCatchSwitch() const { return catch_; }
  // Whether the predators take part in this substep (decided in Prepare).
  bool HasPredators() const { return predatorsReady_; }

 private:
  void AvoidOrFlock(LONG t);
  void ChasePrey(LONG t);
  void ApplySteering(LONG t);
  void ApplyCatches();

  POP_FlockPortData ports_;
  LONG flockType_ = 0, predatorType_ = 0, thirdType_ = 0;
  FlockRuleBlock flock_, predator_;
  double cohesionRadius_ = 0.0, separationRadius_ = 0.0, alignmentRadius_ = 0.0, flightRadius_ = 0.0;
  double cohesionRadius2_ = 0.0, separationRadius2_ = 0.0, alignmentRadius2_ = 0.0;
  double chaseRadius_ = 0.0, predatorSeparationRadius_ = 0.0, catchRadius_ = 0.0;
  double catch_ = 0.0;
  double windowFactor_ = 1.0;
  bool predatorsReady_ = false;
  std::array<std::int32_t, kMaxWorkers> flockStart_{}, flockEnd_{}, predatorStart_{}, predatorEnd_{};
  // Per worker: the flock indices its predators caught, in the order they caught them.
  std::array<std::vector<std::int32_t>, kMaxWorkers> catches_;
  // The flock's positions and velocities and the predators' positions as Prepare found them, by
  // particle index: no pass writes them before the last, which reads none of another particle.
  PackedParticles flockPacked_, predatorPacked_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
