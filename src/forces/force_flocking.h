// @brief The three flocking rules as particle forces, each over the particles of the same group
// and type within its radius (the particle itself left out):
//
//   "PF::Steering"   `Force_Alignment`  (1300158)  towards the neighbours' mean velocity
//   "PF::Cohesion"   `Force_Cohesion`   (1300157)  towards the neighbours' centre
//   "PF::Separation" `Force_Separation` (1300159)  mean of offset / distance² to the neighbours
//
// The particle forces operator runs them per particle:
//
//   f.ReadParameters(0); f.ResolveLinks(0);
//   f.Prepare(0);       // time window; private clones of the constraints of list 2502
//   f.Execute(record);  // accumulator += rule(mean over neighbours) * dt * weight * strength
//   f.Finish();         // the clones are finished and freed
//
// They read the group's neighbour tree of the type as it stands and never build it: without a
// tree a force adds nothing. The sum is divided by the number of entries less one even where a
// neighbour at distance 0 adds no separation term. Where the caller handed a group's
// `FlockingNeighbours` (`ReadPacked`), neighbours are read from its packed copy and the forces
// asking about one particle at one radius share a query; else every force queries the tree and
// reads the particles.
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"
#include "particles/packed_neighbours.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class ParticleGroup;

// What the flocking forces of one step share about a group's particles of a type: a copy of their
// positions and velocities by particle index, and each worker's last neighbour query, which the
// next force asking about the same particle at the same radius reads again. The owner forgets the
// queries whenever the tree or the particles may have changed.
struct FlockingNeighbours {
  struct Query {
    std::int32_t index = -1;
    Vec3D<double> position;
    double radius = 0.0;
    std::vector<KdNeighbour> found;
  };
  PackedParticles copy;
  std::vector<Query> last;  // by worker

  void Forget(std::size_t workers) {
    if (last.size() < workers) last.resize(workers);
    for (Query& q : last) q.index = -1;
  }
};

class FlockingForce : public iObject {
 public:
  enum : LONG { kParamStrength = 1000, kParamTimeWindow = 1001, kParamRadius = 1003 };
  static constexpr double kDefaultStrength = 80.0;
  static constexpr double kDefaultRadius = 1.0;

  // The time window and the force's own constraint clones. A copy shares the window but starts
  // without clones: they belong to the object that made them.
  struct FlockingForceData {
    FlockingForceData() = default;
    FlockingForceData(const FlockingForceData& other) : window(other.window) {}
    FlockingForceData& operator=(const FlockingForceData&) = delete;
    virtual ~FlockingForceData();
    // Finishes, releases and frees the clones.
    void Release();

    Duration* window = nullptr;
    std::vector<iBase*> constraints;
  };

  FlockingForce(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  FlockingForce(const FlockingForce& other) = default;

  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  // Strength 1000; radius 1003 in voxels of the scene's domain.
  bool ReadParameters(int flags) override;
  // The time window of link 1001.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Not ready outside the time window. With flags 0 the constraints of list 2502 are cloned afresh
  // and each clone reads its parameters and links; any other value prepares the clones it holds.
  void Prepare(int flags) override;
  // Particle records only.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;
  // Until the next Prepare or Finish, neighbours of `type` in `group` are found and read through
  // `shared`, which the caller keeps, and keeps as the particles and their tree are, meanwhile.
  void ReadPacked(const ParticleGroup* group, LONG type, FlockingNeighbours* shared);

  double GetStrength() const { return strength_; }
  double GetRadius() const { return radius_; }
  double GetWindowFactor() const { return windowFactor_; }
  const FlockingForceData& GetPortData() const { return port_; }

 protected:
  enum class Rule { kAlignment, kCohesion, kSeparation };
  virtual Rule GetRule() const = 0;

 private:
  // The copies handed in; a copy of the force starts without them.
  struct PackedGroup {
    const ParticleGroup* group;
    LONG type;
    FlockingNeighbours* shared;
  };
  struct PackedGroups : std::vector<PackedGroup> {
    PackedGroups() = default;
    PackedGroups(const PackedGroups&) : std::vector<PackedGroup>() {}
    PackedGroups& operator=(const PackedGroups&) = delete;
  };
  FlockingNeighbours* SharedOf(const ParticleGroup* group, LONG type) const;

  FlockingForceData port_;
  PackedGroups packed_;
  double strength_ = 1.0;
  double windowFactor_ = 1.0;
  double radius_ = 0.0;
};

class Force_Alignment : public FlockingForce {
 public:
  using ForceAlignmentData = FlockingForceData;
  using FlockingForce::FlockingForce;
  int GetTypeId() const override { return kTypeForce_Alignment; }
  iBase* Clone() const override { return CloneAs(*this); }

 protected:
  Rule GetRule() const override { return Rule::kAlignment; }
};

class Force_Cohesion : public FlockingForce {
 public:
  using ForceCohesionData = FlockingForceData;
  using FlockingForce::FlockingForce;
  int GetTypeId() const override { return kTypeForce_Cohesion; }
  iBase* Clone() const override { return CloneAs(*this); }

 protected:
  Rule GetRule() const override { return Rule::kCohesion; }
};

class Force_Separation : public FlockingForce {
 public:
  using ForceSeparationData = FlockingForceData;
  using FlockingForce::FlockingForce;
  int GetTypeId() const override { return kTypeForce_Separation; }
  iBase* Clone() const override { return CloneAs(*this); }

 protected:
  Rule GetRule() const override { return Rule::kSeparation; }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
