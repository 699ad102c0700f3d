// @brief The constraint of another plug-in's node: the scene builds one for every host object that
// is an instance of the plug-in constraint base (1300139), and it hands each constraint operation
// to the node's data, which implements the published `TLConstraintNodeData`:
//
//   PluginConstraint c(host, scene);
//   double k = 1.0;
//   c.Evaluate(p, k, owner, thread);  // the node multiplies its factor into k
//
// Every call resolves the host object through the handle's link and checks that its node data
// implements the interface (the check works across modules, which keep their symbols to
// themselves). A node that is gone or without the interface gets no call: reading and resolving
// answer false, Evaluate true with the value kept, UsesParticles false; a missing interface is
// reported once on the console. The remap settings and the intensity keep their neutral values at
// construction, so a node that asks for them changes nothing by it.
#pragma once

#include <atomic>

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace QUARN_API {
class TLConstraintNodeData;
}

class PluginConstraint : public Constraint {
 public:
  PluginConstraint() = default;
  PluginConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  PluginConstraint(const PluginConstraint& other);
  PluginConstraint& operator=(const PluginConstraint& other);

  int GetTypeId() const override { return kTypePluginConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The node's reading; neither the common nor the constraint parameters are read.
  bool ReadParameters(int flags) override;
  // The node's link resolution with its host object and the document's scene hook.
  bool ResolveLinks(int flags) override;
  // The node's release only while the link, resolved in the scene's document for the plug-in
  // constraint type, still gives the host object: the data of a deleted node is never called.
  void ReleaseLinks() override;

  bool UsesParticles() const override;
  void Prepare(void* owner) override;
  void Finish() override;
  // True whatever the node answers; its TRUE adds the common remap and intensity.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;
  bool EvaluateParticle(const Vec3D<double>& position, double& value, void* owner, LONG thread,
                        TolumParticle* particle) override;

 private:
  // The node data when the host object is still linked and implements the interface; null
  // otherwise.
  QUARN_API::TLConstraintNodeData* Node();
  BaseDocument* SceneDocument() const;

  iPortData ports_;  // kept empty
  // The missing interface is reported once, whichever thread meets it first.
  std::atomic<bool> reported_{false};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
