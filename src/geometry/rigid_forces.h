// @brief The rigid-forces operator (`Bullet_VelocityEmitter`, type 9, category 4), the engine side
// of the "ROP::Forces" host node (plug-in id 1300123): it lets the scene's particle forces push
// rigid bodies. For every obstacle volume of its list it samples the linked forces at the volume's
// centre (mode 0), at the vertices of the volume's mesh (mode 1) or at the volume's surface cells
// (mode 2) and adds the result to the mesh's body, which the physics world integrates in the next
// substep.
//
// Host node parameters: 1000 the volumes (in/exclude list; 1003 set makes it an exclude list),
// 1001 the particle forces (in/exclude list), 1002 the mode.
//
// Each force gets a `RigidForceSample` in `iObject::Execute` and adds its contribution to the
// record's accumulator. Mode 0 runs on the scene thread; modes 1 and 2 on every evaluation worker,
// each volume dealt to exactly one worker, so no two workers touch the same body.
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/evaluation_thread_data.h"
#include "core/force_evaluation_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// What a particle force evaluates for a rigid body: the body form of the force record (no group,
// index -1, type 255, weight 1), so the particle forces serve bodies unchanged.
using RigidForceSample = ForceEvaluationRecord;

// The volumes under port numbers 0, 1, 2 ... in collection order, and the forces.
class BulletVelocityEmitterPortData : public iBase::iPortData {
 public:
  std::vector<iBase*> forces;
  LONG volumeCount = 0;
};

class Bullet_VelocityEmitter : public iObject {
 public:
  static constexpr LONG kParamVolumes = 1000;
  static constexpr LONG kParamForces = 1001;
  static constexpr LONG kParamMode = 1002;
  static constexpr LONG kParamExclude = 1003;

  Bullet_VelocityEmitter();
  Bullet_VelocityEmitter(BaseObject* host, TolumScene* scene);
  Bullet_VelocityEmitter(const Bullet_VelocityEmitter& other) = default;
  Bullet_VelocityEmitter& operator=(const Bullet_VelocityEmitter& other) = default;
  ~Bullet_VelocityEmitter() override = default;

  void Reset() override {}
  void FreeData(bool all) override {
    if (all) iBase::FreeData(all);
  }
  int GetTypeId() const override { return kTypeBullet_VelocityEmitter; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsSerial() const override { return mode_ == 0; }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty while the scene simulates.
  void SyncDirtyState() override;
  iBase* Clone() const override { return CloneAs(*this); }
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  LONG GetMode() const { return mode_; }
  const BulletVelocityEmitterPortData& GetPortData() const { return ports_; }
  // Port numbers per worker, after PrepareExecute in modes 1 and 2.
  const std::vector<std::vector<LONG>>& GetThreadLists() const { return threadLists_; }

 private:
  // Runs every force on `sample` (its accumulator starts at zero).
  void RunForces(RigidForceSample& sample);
  void ApplyAtVertices(iBase* volume, const EvaluationThreadData& data);
  void ApplyAtSurfaceCells(iBase* volume, const EvaluationThreadData& data);

  BulletVelocityEmitterPortData ports_;
  LONG mode_ = 0;
  std::vector<std::vector<LONG>> threadLists_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
