// @brief The particle converter (`ParticleConverter`, type 64, host "POP::Particle Converter"):
// turns the particles of one type of a source into particles of another type of a target group,
// one to one or a spawn count each, or only removes them (target type 100). A source that is no
// group of the scene (a group of the host's particle system, an object of the outside library, a
// host object with points) is read into the node's own group for the step, and the particles it
// converted are ended there afterwards. A target of the host's particle system or the outside
// library gets the step's new particles from the node's own group at the end of the step; with
// reuse on, its existing particles are overwritten in order and the surplus ended.
//
//   conv.Prepare(0);          // source read, counts and ranges for this step
//   conv.Execute(data);       // every worker: its range of source particles, made but not appended
//   conv.Finish();            // made particles appended worker by worker, removals, clean-up
//
// New particles reach the target after the pass, in worker order, so the pass never reads what it
// makes (source and target may be the same list) and, where nothing is drawn (one to one, removal),
// ids and order are the same for any number of workers. Spawned particles sit on a random
// direction from their source; the source's draws are its own (its id, the frame, the substep, the
// scene's seed), so spawning too gives the same particles for any number of workers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_object.h"
#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleEmissionSettings;
class ParticleGroup;

// A new particle of the host's particle system in `group`, or (Update) new values for particle
// `id`: born at time 0, lived `age` frames at `frameRate` (at least one host tick, since a life of
// zero ends it), aligned with its velocity, then committed. Nothing without the system's library
// or for id -1.
void CreateHostParticle(BaseSceneHook* system, BaseObject* group, const Vector& position, const Vector& velocity,
                        double age, double frameRate, double radius, double mass);
void UpdateHostParticle(BaseSceneHook* system, BaseObject* group, LONG id, const Vector& position,
                        const Vector& velocity, double age, double frameRate, double radius, double mass, double kept);

class ParticleConverter : public iObject {
 public:
  enum : LONG {
    kParamSource = 1000,
    kParamSourceType = 1001,
    kParamTarget = 1002,
    kParamTargetType = 1003,
    kParamOneToOne = 1005,
    kParamRemoveSource = 1006,
    kParamSettings = 1007,
    kParamVariation = 1008,
    kParamVelocityScale1 = 1009,
    kParamVelocityScale0 = 1011,
    kParamVelocityScale2 = 1013,
    kParamProperties = 1014,
    kParamReuseOutside = 1019,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kRemoveOnly = 100;  // target type that only removes
  static constexpr std::int32_t kMaxWorkers = 64;

  // What a worker's removals saw: none, removals, removals of a particle made by splitting (0x8).
  enum : std::uint8_t { kRemovedNone = 0, kRemoved = 1, kRemovedSplit = 2 };

  struct Settings {
    std::int32_t sourceType = 0;
    std::int32_t targetType = 1;
    bool oneToOne = false;
    double variation = 0.0;
    bool removeSource = true;
    bool copyAllProperties = true;
    bool reuseOutside = true;
    std::vector<std::uint8_t> removedMarks;  // per worker
    std::vector<std::uint8_t> emittedBits;   // per worker: 1 once it made a particle
    double velocityScale1 = 1.0, velocityScale0 = 1.0, velocityScale2 = 1.0;
    std::int32_t spawnCount = 1;
    double windowFactor = 1.0;

    // The factor of the target type: 1009, 1011, 1013 for types 1, 0, 2; 1 otherwise.
    double VelocityScale(std::int32_t type) const;
  };

  ParticleConverter();
  ParticleConverter(BaseObject* host, TolumScene* scene);
  // Links, settings, template, ranges and the own group; generators seeded as Prepare seeds them;
  // the step's factories, handler and made particles stay the other's.
  ParticleConverter(const ParticleConverter& other);
  ParticleConverter& operator=(const ParticleConverter& other);
  ~ParticleConverter() override;

  int GetTypeId() const override { return kTypeParticleConverter; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Priority 20, the base, then 1005, 1008, 1009, 1011, 1013, 1001, 1003, 1006, 1019.
  bool ReadParameters(int flags) override;
  // False without a source link. Groups of 1000 and 1002, settings of 1007, the template of the
  // property nodes of 1014 (none listed, or no list: every property of the source particle is
  // copied), constraints of 2502.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Also dirty when its settings or a constraint is, or time moved; those are then marked too.
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const Settings& GetSettings() const { return settings_; }
  ParticleGroup* GetSourceGroup() const { return sourceGroup_; }
  ParticleGroup* GetTargetGroup() const { return targetGroup_; }
  ParticleEmissionSettings* GetEmissionSettings() const { return emissionSettings_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }
  const BaseParticleData& GetTemplate() const { return emissionRecord_; }
  std::int32_t GetSourceCount() const { return sourceCount_; }
  std::int32_t GetTargetCount() const { return targetCount_; }

 private:
  // Particles one worker made, in its index order.
  struct alignas(64) Made {
    std::vector<TolumParticle*> particles;
  };

  void ClearLinks();
  void Convert(TolumParticle* p, std::int32_t worker);
  void Remove(TolumParticle* p, std::int32_t worker);
  // Appends what the workers made to the target, worker by worker.
  void AppendMade();
  void DestroyMade();
  void NotReady();
  // Whether the outside object can take the step's particles.
  bool OutsideTargetWritable(BaseDocument* doc, BaseObject* target) const;
  // The four hand-overs with outside systems at the end of a step.
  void EndOutsideSources();
  void WriteOutsideTarget();
  void EndHostSources();
  void WriteHostTarget();

  std::vector<iBase*> constraints_;                      // not owned
  ParticleEmissionSettings* emissionSettings_ = nullptr;  // not owned
  ParticleGroup* sourceGroup_ = nullptr;                 // not owned, or the own group
  ParticleGroup* targetGroup_ = nullptr;                 // not owned, or the own group
  Settings settings_;
  BaseParticleData emissionRecord_;
  std::array<std::int32_t, kMaxWorkers> rangeStart_{};
  std::array<std::int32_t, kMaxWorkers> rangeEnd_{};
  ParticleFactory* sourceFactory_ = nullptr;
  ParticleFactory* targetFactory_ = nullptr;
  std::unique_ptr<ParticleEmissionHandler> emissionHandler_;
  std::vector<Made> made_;
  std::int32_t workers_ = 0;
  BaseObject* outsideSource_ = nullptr;  // read into the own group this step
  BaseObject* outsideTarget_ = nullptr;  // written from the own group at the end of this step
  std::int32_t sourceCount_ = 0;
  std::int32_t targetCount_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
