// @brief The force of another plug-in's node: the scene builds one for every host object that is an
// instance of the plug-in force base (1300141), and it hands the node (which implements the
// published `TLForceNodeData`) each step's set-up and every sample that passes its time window
// (link 950) and constraints (2502), as a `PluginForceRecord`:
//
//   PluginForce f(host, scene);
//   f.ReadParameters(0); f.ResolveLinks(0);
//   f.Prepare(0); f.PrepareExecute(0);   // the node answers whether it runs this step
//   f.Execute(record);                   // the node's accumulator joins the record's
//   f.Finish();
//
// Calls reach the node only while the handle's link still gives the host object and its node data
// implements the interface; a node without it is reported once on the console and gets no call.
// The node found in Prepare serves the step's samples (the document does not change while they
// run).
#pragma once

#include <atomic>
#include <vector>

#include "core/engine_object.h"

class BaseSceneHook;

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace QUARN_API {
class TLForceNodeData;
}

class PluginForce : public iObject {
 public:
  enum : LONG { kParamTimeWindow = 950, kParamConstraints = 2502 };
  enum : LONG { kPortSource = 0, kPortSolver = 1, kPortTimeWindow = 2 };

  class PluginForceData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;  // the scene's
    // Empties the ports and the list.
    void Reset();
  };

  PluginForce() = default;
  PluginForce(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  PluginForce(const PluginForce& other);

  int GetTypeId() const override { return kTypePluginForce; }
  int GetCategory() const override { return kCategoryForce; }
  // The node's data kinds.
  void GetDataFlags(ULONG& mask) const override;
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  // The node's release only while the link still gives the host object.
  void ReleaseLinks() override;
  // Dirty with what it links, or when the node says it changed.
  void SyncDirtyState() override;
  void SetInput(iBase* source) override { ports_.SetPort(kPortSource, source); }
  void Prepare(int flags) override;
  // Only after a Prepare that made the force ready: a force outside its window stays off.
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const PluginForceData& GetPorts() const { return ports_; }
  double GetWindowFactor() const { return windowFactor_; }

 private:
  QUARN_API::TLForceNodeData* Node();
  BaseSceneHook* SceneHook() const;

  PluginForceData ports_;
  double windowFactor_ = 1.0;
  // Set in Prepare for the step's samples, cleared in Finish.
  QUARN_API::TLForceNodeData* stepNode_ = nullptr;
  bool prepared_ = false;  // the node's Prepare was called this step
  std::atomic<bool> reported_{false};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
