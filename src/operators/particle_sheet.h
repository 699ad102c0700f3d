// @brief The thin-sheet operator ("POP::Thin Sheet", plug-in id 1300064): keeps thin liquid sheets
// from tearing. Per substep it measures how flat each particle's neighbourhood is, proposes new
// particles at the midpoints of separating sheet pairs that leave a gap, commits a well-spaced
// subset, and later removes particles it made once they sit in dense, no longer flat places or
// too close to another particle. Mass travels in the particles' weighted link lists: a committed
// particle takes a third of every link of both parents, so the total stays the same.
//
// Stage "Operators", priority 5, iterative: the pool runs steps 0, 1, 3, 5, 7, 8, 10 and 11; the
// gather (2), commit (4) and delete (9) steps run on the scene thread inside NextIteration, the
// only places where the group's lists change.
//
// Host parameters: 1000 the group; in half voxels 1001 the frame radius, 1003 the gap, 1004 the
// pair search radius, 1005 the chain radius, 1009 the close distance; 1002 the flatness limit,
// 1006 the least density of a sheet particle, 1007 the density above which no frame is computed,
// 1008 the removal density, 1011 compute frames, 1012 the particle type, 1013 separating pairs
// only, 2502 constraints (weighing the density before the frame test).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "operators/particle_frames.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleSheet : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamFrameRadius = 1001,
    kParamFlatness = 1002,
    kParamGap = 1003,
    kParamPairRadius = 1004,
    kParamChainRadius = 1005,
    kParamMinDensity = 1006,
    kParamFrameDensity = 1007,
    kParamRemovalDensity = 1008,
    kParamCloseDistance = 1009,
    kParamComputeFrames = 1011,
    kParamParticleType = 1012,
    kParamSeparatingOnly = 1013,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 5;
  static constexpr std::int32_t kMaxWorkers = 64;
  static constexpr LONG kLastStep = 11;
  // Where the particle's own density at birth waits until the substep's clean-up.
  static constexpr std::int32_t kBirthDensity = 11;
  static constexpr std::int32_t kFirstSeen = 29;
  static constexpr std::int32_t kScales = 33;

  ParticleSheet();
  ParticleSheet(BaseObject* host, TolumScene* scene);
  // Parameters and links; no candidates, no candidate tree.
  ParticleSheet(const ParticleSheet& other) = default;

  int GetTypeId() const override { return kTypeParticleSheet; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Runs the serial steps between pool runs and skips the candidate steps when nothing was
  // proposed.
  bool NextIteration() override;
  bool ReadParameters(int flags) override;
  // False without a particle group behind link 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty while the scene's time moves and a group is linked.
  void SyncDirtyState() override;
  // After the iso-density and volume properties (type 105) whatever the priorities.
  bool RunsBefore(const iBase& other) const override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Deletes the candidates still waiting and the candidate tree.
  void Finish() override;

  double GetFrameRadius() const { return frameRadius_; }
  double GetGap() const { return gap_; }
  double GetPairRadius() const { return pairRadius_; }
  double GetChainRadius() const { return chainRadius_; }
  double GetCloseDistance() const { return closeDistance_; }
  bool ComputesFrames() const { return computeFrames_; }
  bool SeparatingOnly() const { return separatingOnly_; }
  LONG GetParticleType() const { return type_; }
  // The proposals waiting between steps 1 and 4, over all lists.
  std::size_t GetCandidateCount() const;

 private:
  void StepInitialise(std::int32_t t);
  void StepFrames(std::int32_t t);
  void StepPropose(std::int32_t t);
  void StepCandidateDensity(std::int32_t t);
  void StepMass(std::int32_t t);
  void StepThinOut(std::int32_t t);
  void StepClosePairs(std::int32_t t);
  void StepCleanUp(std::int32_t t);
  void Gather();
  void Commit();
  void Delete();
  TolumParticle* MakeCandidate(TolumParticle* pi, std::int32_t i, TolumParticle* pj, std::int32_t j,
                               std::int32_t t, std::vector<KdNeighbour>& scratch);
  // The next candidate to commit after the one placed at `last`, taken out of the list; null when
  // none is left.
  TolumParticle* SelectNext(const Vec3D<double>& last);
  TolumParticle* TakeLeastDense();
  bool RebuildCandidateTree();
  void Split(std::int32_t count, std::array<std::int32_t, kMaxWorkers>& starts,
             std::array<std::int32_t, kMaxWorkers>& ends) const;
  std::uint32_t Draw(const TolumParticle& p, std::uint32_t stream) const;

  std::vector<iBase*> constraints_;
  ParticleGroup* group_ = nullptr;
  LONG type_ = 2;
  double frameRadius_ = 0.0;
  double flatnessLimit_ = 0.2;
  double gap_ = 0.0;
  double pairRadius_ = 0.0;
  double chainRadius_ = 0.0;
  double minDensity_ = 0.2;
  double frameDensity_ = 0.7;
  double removalDensity_ = 0.2;
  double closeDistance_ = 0.0;
  bool computeFrames_ = false;
  bool separatingOnly_ = true;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  std::array<std::int32_t, kMaxWorkers> candidateStarts_{};
  std::array<std::int32_t, kMaxWorkers> candidateEnds_{};
  // The proposals of one substep, one list per worker until the gather, and the tree over list 0;
  // a copy of the node starts without them.
  struct Candidates {
    Candidates() = default;
    Candidates(const Candidates&) {}
    Candidates& operator=(const Candidates&) { return *this; }
    ~Candidates() { Clear(); }
    void Clear();

    std::vector<std::vector<TolumParticle*>> lists;  // owned
    ParticleKdTree* tree = nullptr;                  // owned
    bool treeStale = false;                          // the list changed since the tree was built
  };
  Candidates candidates_;
  std::uint32_t told_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
