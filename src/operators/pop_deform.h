// @brief The deform operator (`POP_Deform`, type 128, host "POP::Deform"): the host's deformers
// shape a particle cloud. The host node's generator shows particle i of the linked group and type
// as point i; once per frame, in "Start Visual Stage", this node takes the evaluated (deformed)
// state of its host node and moves a vector property of each particle towards its deformed point
// by the step's weight. The particle's own position is never changed.
//
//   weight = strength 1006 (a time window of positive length replaces it), times the time step
//   with 1004; mode 1003: 0 adds the weighted offset to the target, else target = position + it;
//   target: the vector property linked in 1002, property 48 without one or for "PP::Velocity".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class POP_Deform : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamTimeWindow = 1001,
    kParamTarget = 1002,
    kParamMode = 1003,
    kParamTimeStep = 1004,
    kParamType = 1005,
    kParamStrength = 1006,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortTimeWindow = 0, kPortTarget = 1, kPortGroup = 2 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  // Written when no target property is linked.
  static constexpr std::int32_t kDeformTarget = 48;

  class POPDeformPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;
  };

  POP_Deform(BaseObject* host, TolumScene* scene);
  // The evaluated object is cloned through the host, never shared.
  POP_Deform(const POP_Deform& other);
  POP_Deform& operator=(const POP_Deform& other);
  ~POP_Deform() override;

  int GetTypeId() const override { return kTypePOP_Deform; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False without a group link (1000).
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty whenever the scene's time moved or a linked object changed.
  void SyncDirtyState() override;
  // The step's weight and the host node's evaluated state (host calls: scene thread only).
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Frees the evaluated state.
  void Finish() override;

  const POPDeformPortData& GetPortData() const { return ports_; }
  double GetWeight() const { return weight_; }
  LONG GetParticleType() const { return type_; }
  LONG GetMode() const { return mode_; }
  bool GetTimeStepSwitch() const { return timeStep_; }
  double GetStrength() const { return strength_; }
  const BaseObject* GetEvaluatedObject() const { return evaluated_; }

 private:
  void FreeEvaluated();

  POPDeformPortData ports_;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  LONG type_ = 0;
  LONG mode_ = 0;
  bool timeStep_ = true;
  double strength_ = 0.0;
  double weight_ = 0.0;
  BaseObject* evaluated_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
