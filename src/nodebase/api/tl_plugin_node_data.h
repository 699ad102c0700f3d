// @brief The published node classes of plug-in forces and operators. Another plug-in derives its
// node's data from one of them and registers the node with a description that builds on the plug-in
// force base (INCLUDE tl_force_plugin, id 1300141) or the plug-in operator base (INCLUDE
// tl_operator_plugin, id 1300140); the scene then runs the node as a force that the particle forces
// operator and the fluid solvers call per sample, or as an operator in the "Operators" stage:
//
//   class Lift : public QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLForceNodeData {
//     Bool Prepare(BaseSceneHook*) override { return TRUE; }
//     void Execute(PluginForceRecord& r) override {
//       if (r.kind == PluginForceRecord::kParticle) r.particle.accumulator[1] += 0.01 * r.particle.weight;
//     }
//   };
//
// The binary contract is the order of the virtual operations: the eight below follow
// `TLNodeData::ReleaseLinks` directly, in this order, in both classes; never insert one above them.
// The records' layout is in tl_plugin_records.h.
//
// Threads: Execute runs on every evaluation thread at once (an operator that answers IsSerial
// TRUE: on the scene thread only), each call with its thread index; keep per-thread state by that
// index and size it in Prepare. Every other operation runs on the scene thread.
//
// The system finds these classes in the node through the run-time type information (the plug-in's
// own copy is not exported): build the plug-in with RTTI and keep the class names unchanged.
#pragma once

#include "nodebase/api/tl_plugin_records.h"
#include "nodebase/tl_node_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API {

class TLForceNodeData : public TLNodeData {
 public:
  using ObjectData::Execute;
  // The scene takes up only nodes that are instances of the scene root type (1300000); an
  // override answers TRUE for it as well.
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == 1300000; }

  // Per-step set-up; FALSE leaves every sample of the step alone.
  virtual Bool Prepare(BaseSceneHook* hook) = 0;
  // Second set-up step, after Prepare; FALSE stops the force for the step as well.
  virtual Bool PrepareExecute(BaseSceneHook* hook) { return TRUE; }
  // One sample: add the velocity change to the record's accumulator.
  virtual void Execute(PluginForceRecord& record) = 0;
  // Per-step clean-up.
  virtual void Finish() {}
  // Asked of operators only; a force keeps the answers.
  virtual Bool IsSerial() { return FALSE; }
  virtual Bool IsIterative() { return FALSE; }
  virtual Bool PrepareEachIteration() { return FALSE; }
  virtual Bool RunsOnCachedFrame() { return FALSE; }
};

class TLOperatorNodeData : public TLNodeData {
 public:
  using ObjectData::Execute;
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == 1300000; }

  // Per-step set-up while the node or what it links changed or time moved on; FALSE skips the
  // step.
  virtual Bool Prepare(BaseSceneHook* hook) = 0;
  virtual Bool PrepareExecute(BaseSceneHook* hook) { return TRUE; }
  // The node's work: once per worker (split the work by the record's thread index), once on the
  // scene thread when IsSerial, and so for every iteration when IsIterative.
  virtual void Execute(PluginOperatorRecord& record) = 0;
  virtual void Finish() {}
  // How the scene schedules the node, asked whenever it builds its schedule.
  virtual Bool IsSerial() { return FALSE; }
  virtual Bool IsIterative() { return FALSE; }
  // Prepare and Finish around every iteration of an iterative node run by the workers.
  virtual Bool PrepareEachIteration() { return FALSE; }
  // Also run on frames that come from a cache.
  virtual Bool RunsOnCachedFrame() { return FALSE; }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API
