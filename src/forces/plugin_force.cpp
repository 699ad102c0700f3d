/*
 * Carries the calls of a simulation step over to a node that implements the plug-in force
 * interface. ResolveLinks fills the ports and the constraint list; Prepare tests the time window,
 * looks the node up and keeps it in stepNode_; Execute then uses that pointer for each sample, and
 * Finish clears it. The kStateDataReady flag and stepNode_ together say whether samples may run,
 * while prepared_ remembers that the node is owed a Finish. Samples cross as a PluginForceRecord
 * built on the stack, from which only the accumulator is read back.
 */
#include "forces/plugin_force.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/force_evaluation_record.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "forces/force_record.h"
#include "nodebase/api/tl_plugin_node_data.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using QUARN_API::PluginForceRecord;
using QUARN_API::TLForceNodeData;

// The list holds plain pointers, so clearing it forgets the constraints without deleting them.
void PluginForce::PluginForceData::Reset() {
  for (LONG port : {kPortSource, kPortSolver, kPortTimeWindow}) RemovePort(port);
  constraints.clear();
}

// Written out because an atomic cannot be copied. stepNode_ and prepared_ are left at null and
// false, so a copy needs its own Prepare before it can execute; a fault already reported is not
// reported again by the copy.
PluginForce::PluginForce(const PluginForce& other)
    : iObject(other), ports_(other.ports_), windowFactor_(other.windowFactor_), reported_(other.reported_.load()) {}

BaseSceneHook* PluginForce::SceneHook() const {
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  return doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
}

TLForceNodeData* PluginForce::Node() {
  // The link first: the node data of a host object that is gone must not be touched.
  if (!handle_.IsLinkedTo(0, scene_ ? scene_->GetDocument() : nullptr)) return nullptr;
  BaseObject* host = GetHostObject();
  // Each module holds its own copy of the interface's type information; dynamic_cast matches the
  // copies by name.
  auto* node = dynamic_cast<TLForceNodeData*>(host->GetNodeData());
  // The exchange lets just one caller print, even if several arrive together: the first reads
  // false, later ones true. It is evaluated only when the cast failed.
  if (!node && !reported_.exchange(true))
    GePrint(String(("Plug-in force " + host->GetName().Std() +
                    ": its node has no force interface; the force adds nothing")
                       .c_str()));
  return node;
}

// The const_cast is needed because Node() may set reported_. Without a node the mask is left as it
// came.
void PluginForce::GetDataFlags(ULONG& mask) const {
  if (TLForceNodeData* node = const_cast<PluginForce*>(this)->Node()) node->AddDataFlags(mask);
}

bool PluginForce::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  TLForceNodeData* node = Node();
  return node && node->ReadParameters(GetHostObject());
}

bool PluginForce::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  // Pointers from an earlier resolve go first, so a time window that is no longer linked leaves
  // its port empty instead of stale.
  ports_.Reset();
  if (scene_)
    if (iBase* window = FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())))
      ports_.SetPort(kPortTimeWindow, window);
  CollectForceConstraints(*this, ports_.constraints, flags);
  TLForceNodeData* node = Node();
  return node && node->ResolveLinks(GetHostObject(), SceneHook());
}

void PluginForce::ReleaseLinks() {
  if (IsHostObject(kPluginForceId, scene_ ? scene_->GetDocument() : nullptr))
    if (TLForceNodeData* node = Node()) node->ReleaseLinks();
  // The force's own pointers are dropped even when the node could not be reached.
  ports_.Reset();
  stepNode_ = nullptr;
  iObject::ReleaseLinks();
}

void PluginForce::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked{{kPortTimeWindow, static_cast<iBase*>(ports_.GetPort(kPortTimeWindow))}};
  // The node is asked only when neither the window nor a constraint is dirty; one dirty link is
  // enough to mark the force.
  if (!AnyDirtyWithExtraList(linked, ports_.constraints)) {
    TLForceNodeData* node = Node();
    if (!node || !node->IsDirty()) return;
  }
  MarkDirty(false);
  MarkDirtyWithExtraList(linked, ports_.constraints);
}

void PluginForce::Prepare(int flags) {
  // Cleared before the window test, so that its early return leaves no node from an earlier step
  // and nothing for Finish to close.
  stepNode_ = nullptr;
  prepared_ = false;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (!TimeWindowFactor(window, frameTime_ ? frameTime_->simulatedTime : 0.0, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(ports_.constraints, this);
  TLForceNodeData* node = Node();
  // Records that the node's Prepare gets called, not what it answers: a node that returns false
  // here still receives its Finish.
  prepared_ = node != nullptr;
  const bool ready = node && node->Prepare(SceneHook());
  SetState(kStateDataReady, ready);
  if (ready) stepNode_ = node;
}

void PluginForce::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady) || !stepNode_) return;
  if (!stepNode_->PrepareExecute(SceneHook())) {
    SetState(kStateDataReady, false);
    // prepared_ stays true, so a node that declines at this point is still closed by Finish.
    stepNode_ = nullptr;
  }
}

namespace {

void Copy3(double (&to)[3], const Vec3D<double>& v) {
  to[0] = v.x;
  to[1] = v.y;
  to[2] = v.z;
}

// The record's head as the plug-in sees it: the worker's words passed on.
void FillHead(PluginForceRecord& out, const ForceEvaluationRecord& r) {
  // Copies raw bytes from parentThread onwards, as many as the header holds, so the record's
  // fields there must keep the order and size the header expects.
  std::memcpy(&out.header, &r.parentThread, sizeof out.header);
  out.headerFlag = r.lastThread ? 1 : 0;
  out.threadIndex = r.threadIndex;
  out.kind = r.kind;
}

}  // namespace

// Turns one sample into the plug-in's record, calls the node and adds its accumulator to the
// caller's. It writes no member of the force itself: the working data lives on the stack.
void PluginForce::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  TLForceNodeData* node = stepNode_;
  if (!r || !node || !HasState(kStateDataReady)) return;
  // Without a frame time the factor below starts at 0. With a step of 0.04, a weight of 0.5 and a
  // window factor of 1 it starts at 0.02.
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  PluginForceRecord out;
  // The zeroing also sets the accumulator to 0, so what is read back after the call is the node's
  // contribution alone.
  std::memset(&out, 0, sizeof out);
  FillHead(out, *r);
  // The factor decides whether the node is called; the node sees the caller's own weight.
  double factor = dt * r->Weight() * windowFactor_;
  // Must stay alive through the node's call, because the cell part of the record points into it.
  std::uint32_t faces[3];
  if (r->kind == ForceEvaluationRecord::kParticle) {
    ForceEvaluationRecord::ParticleBody& s = r->particle;
    TolumParticle* particle = nullptr;
    if (r->group) {
      // Particle records need their particle; a rigid body (no group) has none and passes.
      ParticleFactory* factory = s.type < 4 ? r->group->GetFactory(s.type) : nullptr;
      particle = factory ? factory->GetParticle(s.index) : nullptr;
      if (!particle) return;
    }
    if (!ports_.constraints.empty() &&
        !EvaluateParticleConstraints(this, ports_.constraints, s.position, factor, r->threadIndex, particle))
      return;
    // NaN needs its own test, since it compares unequal to 0 and would otherwise reach the node.
    if (factor == 0.0 || std::isnan(factor)) return;
    out.source = r->group;
    out.particle.index = out.particle.index2 = out.particle.index3 = s.index;
    out.particle.weight = s.weight;
    out.particle.type = s.type;
    Copy3(out.particle.position, s.position);
    Copy3(out.particle.hostPosition, s.hostPosition);
    node->Execute(out);
    // Added, not assigned, so contributions already in the caller's record are kept.
    s.accumulator += Vec3D<double>{out.particle.accumulator[0], out.particle.accumulator[1],
                                   out.particle.accumulator[2]};
    return;
  }
  ForceEvaluationRecord::CellBody& c = r->cell;
  // For cells the factor alone decides whether the sample goes on.
  if (!ports_.constraints.empty()) EvaluateConstraints(this, ports_.constraints, c.position, factor, r->threadIndex);
  if (factor == 0.0 || std::isnan(factor)) return;
  std::memcpy(&out.source, &r->user[0], sizeof out.source);
  std::memcpy(out.cell.slab, c.slab, sizeof out.cell.slab);
  std::memcpy(out.cell.reserved, c.reserved, sizeof out.cell.reserved);
  out.cell.cellIndex = c.cellIndex;
  // A private copy: what the node does to it never reaches the caller's record.
  std::memcpy(faces, c.faceIndex, sizeof faces);
  out.cell.faceBegin = faces;
  // The end and the capacity both lie just past the third index: the range is full, with no room
  // to append.
  out.cell.faceEnd = out.cell.faceCapacity = faces + 3;
  std::memcpy(out.cell.faceOpenness, c.faceWeight, sizeof out.cell.faceOpenness);
  out.cell.weight = c.weight;
  Copy3(out.cell.position, c.position);
  Copy3(out.cell.hostPosition, c.hostPosition);
  node->Execute(out);
  c.accumulator += Vec3D<double>{out.cell.accumulator[0], out.cell.accumulator[1], out.cell.accumulator[2]};
}

void PluginForce::Finish() {
  // The node's Finish closes its Prepare: a step that never reached the node does not call it.
  if (prepared_ && IsHostObject(kPluginForceId, scene_ ? scene_->GetDocument() : nullptr))
    if (TLForceNodeData* node = Node()) node->Finish();
  // From here on the teardown runs for every step, including one that was outside its time window
  // or found no node.
  stepNode_ = nullptr;
  prepared_ = false;
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
