// @brief Particle advection ("POP::Advection", stage 6): moves the particles of one type of one
// group through one substep: carried by the velocity field of each linked fluid solver, relaxed
// towards it, or integrated ballistically (explicit, Verlet, mass-free) from their own velocity,
// gravity and their ballistic forces (vector 39, consumed each substep). Particles collide with
// the solvers' walls and solids and with the scene's collision volumes; volume contacts become
// impulse records of the volumes' rigid bodies, and every contact may trigger instant operators.
// The node keeps the bookkeeping other operators read: old position (36), position at the start
// of the frame (41), the collided mark (flag 4), ageing and death.
//
// The particles are cut into blocks of kBlockParticles indices, whatever the worker count. Workers
// claim blocks one at a time, so a worker the machine holds back leaves its share to the others;
// instant operators are told the blocks and gather per block. Every contact is tagged with its
// block and Finish hands them over in block order, whichever order the blocks were claimed in,
// which is particle order, so particles and rigid bodies get the same result for any worker count.
// Explicit flight with nothing to hit moves particles without properties straight on their
// records, bit for bit as the full path would.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/grid_space.h"
#include "core/velocity_grid.h"
#include "core/worker_threads.h"
#include "particles/instant_operator.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridBoundary;
class VolumeBase;

class ParticleAdvection : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamInstantOperators = 1002,
    kParamSolvers = 1004,
    kParamSolverListExcludes = 1007,
    kParamVelocitySource = 1008,
    kParamTracingOrder = 1009,
    kParamIntegrator = 1010,
    kParamCollisionMode = 1011,
    kParamKillInSolids = 1012,
    kParamExtraSubsteps = 1013,
    kParamParticleType = 1014,
    kParamCollisionOffset = 1015,
  };
  // 1008: where velocities come from.
  enum : LONG { kSourceNone = 0, kSourceSolver = 1, kSourceBallistic = 2, kSourceSolverOrBallistic = 3 };
  // 1010
  enum : std::uint8_t { kIntegratorExplicit = 0, kIntegratorVerlet = 1, kIntegratorMassFree = 2 };
  // 1011: 0 none, 1 collision volumes before the solver walls, 2 and up the solver boundary.
  enum : LONG { kCollisionNone = 0, kCollisionVolumes = 1 };
  static constexpr LONG kPriority = 10;
  static constexpr std::size_t kReservedContacts = 5000;
  // Particles a worker claims at a time: enough to make the claim's cost vanish, few enough that
  // the workers still running share out the rest.
  static constexpr std::int32_t kBlockParticles = 1024;

  // One contact with a collision volume.
  struct ContactRecord {
    VolumeBase* volume = nullptr;
    ParticleCollision collision;
    std::int32_t block = 0;  // of the particle that made it
  };

  class ParticleAdvectionPortData : public iPortData {
   public:
    std::vector<iBase*> solvers;
    std::vector<iInstantOperator*> instantOperators;
  };

  ParticleAdvection(BaseObject* host, TolumScene* scene);
  ParticleAdvection(const ParticleAdvection& other) = default;

  int GetTypeId() const override { return kTypeParticleAdvection; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False when 1000 links nothing; true otherwise, also when the scene has no group for it.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // Substeps per scene substep: the low byte of 1013 plus one, 1 to 256.
  std::int32_t GetSubstepCount() const { return std::int32_t(extraSubsteps_) + 1; }
  LONG GetParticleType() const { return particleType_; }
  const ParticleAdvectionPortData& GetPorts() const { return ports_; }
  // Contacts gathered by one worker this step (until Finish), in block order.
  const std::vector<ContactRecord>* GetContacts(LONG thread) const {
    return thread >= 0 && std::size_t(thread) < liveContactLists_ ? &contacts_[std::size_t(thread)].records : nullptr;
  }

 private:
  // What one kernel call moves through: a solver's field and boundary in the solver's frame, or
  // nothing in the world frame.
  struct Run {
    const StaggeredVelocity* field = nullptr;
    const GridBoundary* boundary = nullptr;
    const GridSpace* space = nullptr;
    Vec3D<double> origin;  // of the run's frame in world units
    double margin = 0.0;   // collision offset in the run's units
    bool local = false;
    // Explicit flight in the world frame with nothing to collide with: a particle without
    // properties only gains velocity and position, and FlyPlain moves it.
    bool plainFlight = false;
  };
  struct Step;
  // A worker's contact list on cache lines of its own: lists of neighbouring workers grow at once.
  struct alignas(64) ContactList {
    std::vector<ContactRecord> records;
  };

  ParticleGroup* Group() const;
  void AdvectBlock(const Step& step, std::int32_t block, LONG thread);
  void AdvectRange(const Run& run, Step& step, std::int32_t first, std::int32_t end, LONG thread);
  // AdvectRange for a plain-flight run, the same operations straight on the records, from `first`
  // on while the particles hold no property; answers the first one it left, or `end`.
  std::int32_t FlyPlain(const Step& step, std::int32_t first, std::int32_t end) const;
  // Tests one substep's end position; true when the particle's substeps end here.
  bool Collide(const Run& run, const Step& step, TolumParticle& particle, Vec3D<double>& p, const Vec3D<double>& o,
               Vec3D<double>& v, std::int32_t scheme, LONG thread);
  void ApplyInstantOperators(const Step& step, TolumParticle& particle, ParticleCollision& contact,
                             const Vec3D<double>& p, Vec3D<double>& v, std::int32_t scheme, LONG thread);

  ParticleAdvectionPortData ports_;
  LONG particleType_ = 0;
  bool useSolvers_ = true;
  bool ballistic_ = false;
  std::uint8_t tracingOrder_ = 0;
  std::uint8_t integrator_ = kIntegratorExplicit;
  LONG collisionMode_ = kCollisionNone;
  bool killInSolids_ = true;
  std::uint8_t extraSubsteps_ = 0;
  float collisionOffset_ = 0.0f;
  // The step's work, set by PrepareExecute: the particles, their blocks, and the fields they move
  // through (runs_ point into fields_).
  ParticleCell* cell_ = nullptr;
  std::int32_t particleCount_ = 0;
  std::int32_t blockCount_ = 0;
  std::vector<StaggeredVelocity> fields_;
  std::vector<Run> runs_;
  // The blocks still to claim.
  ChunkQueue blocks_;
  // Outlive the step so that their capacity is reused; only the first liveContactLists_ belong to it.
  std::vector<ContactList> contacts_;
  std::size_t liveContactLists_ = 0;
  std::vector<VolumeBase*> volumes_;  // the scene's collision volumes, gathered by PrepareExecute
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
