// @brief The particle forces operator ("POP::Forces", plug-in id 1300127): the one place where
// particle forces change particles. For every particle of its groups it builds a particle force
// record, lets each linked force add its velocity change and then adds the sum to the velocity,
// sets the velocity to it (mode 1) or writes it into a linked vector property instead.
//
// Host node parameters: 1000 the particle groups (in/exclude list; each entry's flags pick one
// particle type), 1001 the forces, 1003 a time window, 1004 a target vector property node, 1005
// the mode, 1006 the sum is a velocity change (else an acceleration, divided by the substep),
// 2502 the constraints asked per particle.
//
// Stage "Operators", priority 20. Each group's live particles are split into contiguous runs, one
// per worker; a worker writes only the particles of its own runs. Forces that read other particles
// (the flocking rules, outside plug-ins) must see them as the step found them, whichever worker got
// there first: with such a force linked, the workers keep their results and Finish writes them.
// The flocking forces then read their neighbours from a copy of each group the step packs once,
// and share each worker's last neighbour query.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/worker_threads.h"
#include "core/engine_object.h"
#include "forces/force_flocking.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle;

class ParticleForces : public iObject {
 public:
  enum : LONG {
    kParamGroups = 1000,
    kParamForces = 1001,
    kParamTimeWindow = 1003,
    kParamTarget = 1004,
    kParamMode = 1005,
    kParamVelocityChange = 1006,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortTimeWindow = 0, kPortTarget = 1 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;

  // Port 0 the time window, port 1 the target property node; the lists the links name.
  class ParticleForcesPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;
    std::vector<iBase*> forces;
    std::vector<iBase*> groups;
    std::vector<LONG> types;  // one per group entry
  };

  ParticleForces();
  ParticleForces(BaseObject* host, TolumScene* scene);
  ParticleForces(const ParticleForces& other) = default;

  int GetTypeId() const override { return kTypeParticleForces; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False while list 1000 has no entry. Groups are kept, with their type, only when they hold
  // live particles of that type now.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty whenever the scene's time moved or a port object or constraint changed.
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const ParticleForcesPortData& GetPortData() const { return ports_; }
  // Each group entry's live particles in fixed chunks, cut from its count alone (set by
  // PrepareExecute, cleared by Finish).
  const std::vector<FixedChunks>& GetChunks() const { return chunks_.Entries(); }
  // Whether this step's results wait for Finish (decided in Prepare).
  bool WritesInFinish() const { return deferred_; }
  LONG GetMode() const { return mode_; }
  bool IsVelocityChange() const { return velocityChange_; }

 private:
  // The linked vector property node's id and host object, unless it names the velocity.
  bool TargetProperty(std::int32_t& id, BaseObject*& owner) const;
  // Hands each flocking force a copy of every group entry's particles.
  void PackForFlocking();
  // The sum of the forces as the mode and the target say.
  void Apply(TolumParticle* p, const Vec3D<double>& change, const Vec3D<double>& position, bool toProperty,
             std::int32_t targetId, BaseObject* targetOwner) const;

  // A particle's result kept for Finish.
  struct Pending {
    Vec3D<double> change;
    Vec3D<double> position;
    bool set = false;
  };

  ParticleForcesPortData ports_;
  EntryChunks chunks_;
  LONG mode_ = 0;
  bool velocityChange_ = true;
  double windowFactor_ = 1.0;
  bool deferred_ = false;
  std::vector<std::vector<Pending>> pending_;  // per group entry, by particle index
  // Per group entry, what the flocking forces share about their neighbours; kept between steps.
  std::vector<FlockingNeighbours> packed_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
