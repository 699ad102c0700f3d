/*
 * Forwards the engine's calls for one operator to the node data behind its host object. Node()
 * checks the host link at each call and gives null when the link or the interface is missing,
 * which its callers turn into a false answer or no action. Within a step, Prepare stores the node
 * in stepNode_, PrepareExecute and Execute work through that pointer alone, and Finish drops it.
 * prepared_ records separately that the node's Prepare was called, so Finish can pair with it even
 * when the node refused the step.
 */
#include "operators/plugin_operator.h"

#include <cstring>
#include <map>
#include <string>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "forces/force_record.h"
#include "nodebase/api/tl_plugin_node_data.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using QUARN_API::PluginOperatorRecord;
using QUARN_API::TLOperatorNodeData;

// The constraint pointers belong to the scene, so clearing the list deletes no object.
void PluginOperator::PluginOperatorPortData::Reset() {
  RemovePort(kPortTimeWindow);
  constraints.clear();
}

PluginOperator::PluginOperator() { SetClassDefaults(1u << kStageOperators, kPriority); }

PluginOperator::PluginOperator(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

// An atomic can't be copied, so its value is loaded. stepNode_ and prepared_ keep their initial
// null and false: a copy made in mid-step runs nothing until its own Prepare.
PluginOperator::PluginOperator(const PluginOperator& other)
    : iObject(other), ports_(other.ports_), windowFactor_(other.windowFactor_), reported_(other.reported_.load()) {}

BaseSceneHook* PluginOperator::SceneHook() const {
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  return doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
}

TLOperatorNodeData* PluginOperator::Node() const {
  // The link first: the node data of a host object that is gone must not be touched.
  if (!const_cast<C4D_InterfaceHandler&>(handle_).IsLinkedTo(0, scene_ ? scene_->GetDocument() : nullptr))
    return nullptr;
  BaseObject* host = GetHostObject();
  auto* node = dynamic_cast<TLOperatorNodeData*>(host->GetNodeData());
  // exchange returns the earlier value, so only the first failing call prints, even when several
  // threads get here together.
  if (!node && !reported_.exchange(true))
    GePrint(String(("Plug-in operator " + host->GetName().Std() +
                    ": its node has no operator interface; the operator does nothing")
                       .c_str()));
  return node;
}

void PluginOperator::GetDataFlags(ULONG& mask) const {
  if (TLOperatorNodeData* node = Node()) node->AddDataFlags(mask);
}

bool PluginOperator::IsSerial() const {
  TLOperatorNodeData* node = Node();
  return node && node->IsSerial();
}

bool PluginOperator::IsIterative() const {
  TLOperatorNodeData* node = Node();
  return node && node->IsIterative();
}

bool PluginOperator::PrepareEachIteration() const {
  TLOperatorNodeData* node = Node();
  return node && node->PrepareEachIteration();
}

bool PluginOperator::RunsOnCachedFrame() const {
  TLOperatorNodeData* node = Node();
  return node && node->RunsOnCachedFrame();
}

bool PluginOperator::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  TLOperatorNodeData* node = Node();
  return node && node->ReadParameters(GetHostObject());
}

bool PluginOperator::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  // Emptied first, so a window or constraint linked earlier does not survive a second resolve.
  ports_.Reset();
  if (scene_) {
    if (iBase* window = FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())))
      ports_.SetPort(kPortTimeWindow, window);
    CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  }
  TLOperatorNodeData* node = Node();
  return node && node->ResolveLinks(GetHostObject(), SceneHook());
}

void PluginOperator::ReleaseLinks() {
  // The node is told first, while the ports still hold their objects.
  if (IsHostObject(kPluginOperatorId, scene_ ? scene_->GetDocument() : nullptr))
    if (TLOperatorNodeData* node = Node()) node->ReleaseLinks();
  ports_.Reset();
  stepNode_ = nullptr;
  iObject::ReleaseLinks();
}

void PluginOperator::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked{{kPortTimeWindow, static_cast<iBase*>(ports_.GetPort(kPortTimeWindow))}};
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  // The node is asked last, only when neither the time nor a linked object has already made the
  // operator dirty.
  if (!timeMoved && !AnyDirtyWithExtraList(linked, ports_.constraints)) {
    TLOperatorNodeData* node = Node();
    if (!node || !node->IsDirty()) return;
  }
  MarkDirty(false);
  MarkDirtyWithExtraList(linked, ports_.constraints);
}

void PluginOperator::Prepare(int flags) {
  stepNode_ = nullptr;
  prepared_ = false;
  if (!IsDirty()) {
    // A new object starts ready; what is not dirty does not run.
    SetState(kStateDataReady, false);
    return;
  }
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (!TimeWindowFactor(window, frameTime_ ? frameTime_->simulatedTime : 0.0, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  TLOperatorNodeData* node = Node();
  // Set before the node answers: a node that returns false from Prepare still gets its Finish,
  // while stepNode_ stays null and keeps the workers out.
  prepared_ = node != nullptr;
  const bool ready = node && node->Prepare(SceneHook());
  SetState(kStateDataReady, ready);
  if (ready) stepNode_ = node;
}

void PluginOperator::PrepareExecute(int flags) {
  if (!IsDirty() || !HasState(kStateDataReady) || !stepNode_) return;
  // A refusal stops Execute through both the state and the null pointer, but does not return: the
  // constraints are prepared either way, and Finish closes them without asking.
  if (!stepNode_->PrepareExecute(SceneHook())) {
    SetState(kStateDataReady, false);
    stepNode_ = nullptr;
  }
  PrepareConstraints(ports_.constraints, this);
}

void PluginOperator::Execute(EvaluationThreadData& data) {
  // Workers take the pointer Prepare stored instead of going through Node() and the host link
  // again.
  TLOperatorNodeData* node = stepNode_;
  if (!node || !IsDirty() || !HasState(kStateDataReady)) return;
  PluginOperatorRecord r;
  // Fields that are not filled below reach the node as zero.
  std::memset(&r, 0, sizeof r);
  // The length is that of the record's field, so the source must have at least that many bytes
  // from parentThread on.
  std::memcpy(&r.header, &data.parentThread, sizeof r.header);
  r.headerFlag = data.lastThread ? 1 : 0;
  r.threadIndex = data.threadIndex;
  std::memcpy(&r.word16, &data.user[0], sizeof r.word16);
  std::memcpy(&r.word24, &data.user[1], sizeof r.word24);
  node->Execute(r);
}

void PluginOperator::Finish() {
  // The node's Finish closes its Prepare: a step that never reached the node does not call it.
  if (prepared_ && IsHostObject(kPluginOperatorId, scene_ ? scene_->GetDocument() : nullptr))
    if (TLOperatorNodeData* node = Node()) node->Finish();
  stepNode_ = nullptr;
  prepared_ = false;
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
