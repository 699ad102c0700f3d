// @brief Pipeline nodes (`iObject`: engine objects that execute work in the stages and own a
// particle group) and the base of emission settings (`iEmissionSettings`).
//
// A stage runs an object as Prepare -> PrepareExecute -> Execute (on every worker, split by the
// thread index) -> Finish:
//
//   class Blur : public iObject {
//    public:
//     using iObject::iObject;
//     void Execute(EvaluationThreadData& data) override;   // this worker's part only
//     iBase* Clone() const override { return CloneAs(*this); }
//   };
#pragma once

#include "core/engine_base.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iObject : public iBase {
 public:
  iObject();
  iObject(BaseObject* host, TolumScene* scene);
  // The particle group is copied with the node, never shared.
  iObject(const iObject& other) = default;
  iObject& operator=(const iObject& other) = default;
  ~iObject() override = default;

  // The `iBase` part, and the particle group when `other` is a node as well.
  void CopyFrom(const iBase& other) override;
  bool IsObject() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  virtual void SetInput(iBase* source) {}
  virtual void Prepare(int flags) {}
  virtual void PrepareExecute(int flags) {}
  // Runs on every worker at once: write only what this worker's thread index owns.
  virtual void Execute(EvaluationThreadData& data) {}
  virtual void Finish() {}

  ParticleGroup& GetParticleGroup() { return particles_; }
  const ParticleGroup& GetParticleGroup() const { return particles_; }

 protected:
  ParticleGroup particles_;
};

// Settings that may take their value from another emission-settings object linked under 1002.
class iEmissionSettings : public iBase {
 public:
  static constexpr LONG kParamLinkedSettings = 1002;

  iEmissionSettings() = default;
  iEmissionSettings(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  // A copy has not resolved its links yet.
  iEmissionSettings(const iEmissionSettings& other) : iBase(other) {}
  iEmissionSettings& operator=(const iEmissionSettings& other);

  int GetCategory() const override { return kCategoryEmission; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The linked settings object the scene holds for link 1002, or none; true whenever the base is.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // A chain of linked settings becomes dirty together.
  void SyncDirtyState() override;

  // Valid between ResolveLinks and ReleaseLinks.
  iEmissionSettings* GetLinkedSettings() const { return linked_; }

 protected:
  iEmissionSettings* linked_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
