// @brief The operator of another plug-in's node: the scene builds one for every host object that is
// an instance of the plug-in operator base (1300140) and not of the constraint base, runs it in the
// "Operators" stage (priority 20) and hands each step's work to the node, which implements the
// published `TLOperatorNodeData` and chooses how it runs (serial, on the workers, iterative):
//
//   PluginOperator op(host, scene);   // built by the scene's factory
//   op.SyncDirtyState();              // dirty: host, links, time moved on, or the node says so
//   op.Prepare(0); op.PrepareExecute(0);
//   op.Execute(worker);               // the node's Execute with the worker's record head
//   op.Finish();
//
// The time window (link 950) switches the operator off outside its span; the constraints (2502)
// are prepared and finished for the node's own use, never applied. Calls reach the node only while
// the handle's link still gives the host object and its node data implements the interface; a node
// without it is reported once on the console.
#pragma once

#include <atomic>
#include <vector>

#include "core/engine_object.h"

class BaseSceneHook;

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace QUARN_API {
class TLOperatorNodeData;
}

class PluginOperator : public iObject {
 public:
  static constexpr LONG kPriority = 20;
  enum : LONG { kParamTimeWindow = 950, kParamConstraints = 2502 };
  enum : LONG { kPortTimeWindow = 0 };

  class PluginOperatorPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;  // the scene's
    void Reset();
  };

  PluginOperator();
  PluginOperator(BaseObject* host, TolumScene* scene);
  PluginOperator(const PluginOperator& other);

  int GetTypeId() const override { return kTypePluginOperator; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override;
  bool IsSerial() const override;
  bool IsIterative() const override;
  bool PrepareEachIteration() const override;
  bool RunsOnCachedFrame() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Only while dirty.
  void Prepare(int flags) override;
  // Only while dirty and ready; the constraints are prepared whatever the node answers.
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const PluginOperatorPortData& GetPorts() const { return ports_; }

 private:
  QUARN_API::TLOperatorNodeData* Node() const;
  BaseSceneHook* SceneHook() const;

  PluginOperatorPortData ports_;
  double windowFactor_ = 1.0;
  // Set in Prepare for the step's workers, cleared in Finish.
  QUARN_API::TLOperatorNodeData* stepNode_ = nullptr;
  bool prepared_ = false;  // the node's Prepare was called this step
  mutable std::atomic<bool> reported_{false};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
