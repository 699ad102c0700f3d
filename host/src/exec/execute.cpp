#include <algorithm>

#include "../doc/node_access.h"
#include "host/base_document.h"
#include "host/node_data.h"

using hostimpl::NodeAccess;
using hostimpl::NodeKind;

namespace {

constexpr LONG kDefaultPriorities[] = {EXECUTIONPRIORITY_INITIAL, EXECUTIONPRIORITY_ANIMATION,
                                       EXECUTIONPRIORITY_EXPRESSION, EXECUTIONPRIORITY_DYNAMICS,
                                       EXECUTIONPRIORITY_GENERATOR};

// Calls are kept by identity: an earlier call may free a node that a later one names.
struct Call {
  LONG priority;
  ULLONG uid;
};

void AddEntries(std::vector<Call>& calls, const PriorityList& list) {
  for (const auto& e : NodeAccess::Entries(list))
    if (auto* node = dynamic_cast<BaseList2D*>(e.node)) calls.push_back({e.priority, node->GetUniqueId()});
}

// Objects of the document, depth first, children before the following siblings.
std::vector<ULLONG> ObjectsInTreeOrder(const BaseDocument* doc) {
  std::vector<ULLONG> out;
  BaseObject* op = doc->GetFirstObject();
  while (op) {
    out.push_back(op->GetUniqueId());
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return out;
}

void Dispatch(BaseList2D* node, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) {
  Bool known = FALSE;
  NodeKind kind = NodeAccess::KindOf(node, &known);
  if (!known) return;
  switch (kind) {
    case NodeKind::SceneHook:
      if (auto* d = dynamic_cast<SceneHookData*>(node->GetNodeData()))
        d->Execute(static_cast<BaseSceneHook*>(node), doc, bt, priority, flags);
      break;
    case NodeKind::Object:
      if (auto* d = dynamic_cast<ObjectData*>(node->GetNodeData()))
        d->Execute(static_cast<BaseObject*>(node), doc, bt, priority, flags);
      break;
    case NodeKind::Tag:
      if (auto* d = dynamic_cast<TagData*>(node->GetNodeData())) {
        auto* tag = static_cast<BaseTag*>(node);
        d->Execute(tag, doc, tag->GetObject(), bt, priority, flags);
      }
      break;
    case NodeKind::VideoPost:
    case NodeKind::Material:
    case NodeKind::Shader:
      break;
  }
}

}  // namespace

void hostimpl::BuildCache(BaseObject* op, HierarchyHelp& hh) {
  const hostimpl::NodeType* t = hostimpl::FindNodeType(op->GetType());
  auto* data = dynamic_cast<ObjectData*>(op->GetNodeData());
  if (!t || !t->hookGetVirtualObjects || !data) return;
  if (!op->GetDeformMode()) {
    NodeAccess::InstallCache(op, nullptr);
    return;
  }
  data->CheckDirty(op, hh.GetDocument());
  // The generator decides with `CheckCache`/`IsDirty` whether to answer its cache or a new one.
  BaseObject* result = data->GetVirtualObjects(op, &hh);
  if (result != op->GetCache()) NodeAccess::InstallCache(op, result);
  NodeAccess::MarkBuilt(op);
}

void BaseDocument::AnimateObject(BaseList2D* op, const BaseTime& time, LONG) {
  auto* obj = dynamic_cast<BaseObject*>(op);
  Matrix ml;
  if (obj && obj->GetAnimatedMl(time, ml)) obj->SetMl(ml);
}

Bool BaseDocument::ExecutePasses(BaseThread* bt, Bool animation, Bool expressions, Bool caches, LONG flags) {
  SyncSceneHooks();
  const LONG exflags = (flags & (EXECUTIONFLAGS_CAMERAONLY | EXECUTIONFLAGS_INDRAG | EXECUTIONFLAGS_INMOVE |
                                 EXECUTIONFLAGS_RENDER)) |
                       (animation ? EXECUTIONFLAGS_ANIMATION : 0) | (expressions ? EXECUTIONFLAGS_EXPRESSIONS : 0) |
                       (caches ? EXECUTIONFLAGS_CACHEBUILDING : 0);

  std::vector<Call> calls;
  for (BaseSceneHook* hook = static_cast<BaseSceneHook*>(hooks_.GetDown()); hook; hook = hook->GetNext()) {
    auto* d = dynamic_cast<SceneHookData*>(hook->GetNodeData());
    if (!d) continue;
    PriorityList list;
    if (d->AddToExecution(hook, &list)) AddEntries(calls, list);
    else
      for (LONG p : kDefaultPriorities) calls.push_back({p, hook->GetUniqueId()});
  }
  const std::vector<ULLONG> objects = ObjectsInTreeOrder(this);
  if (animation)
    for (ULLONG uid : objects)
      if (BaseList2D* node = hostimpl::FindNodeByUid(uid)) AnimateObject(node, time_, 0);
  if (expressions) {
    for (ULLONG uid : objects) {
      auto* op = static_cast<BaseObject*>(hostimpl::FindNodeByUid(uid));
      if (!op) continue;
      if (auto* d = dynamic_cast<ObjectData*>(op->GetNodeData())) {
        PriorityList list;
        if (d->AddToExecution(op, &list)) AddEntries(calls, list);
      }
      for (BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext()) {
        auto* d = dynamic_cast<TagData*>(tag->GetNodeData());
        if (!d) continue;
        PriorityList list;
        if (d->AddToExecution(tag, &list)) AddEntries(calls, list);
        else calls.push_back({EXECUTIONPRIORITY_EXPRESSION, tag->GetUniqueId()});
      }
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.priority < b.priority; });
  for (const Call& c : calls)
    if (BaseList2D* node = hostimpl::FindNodeByUid(c.uid); node && node->GetDocument() == this)
      Dispatch(node, this, bt, c.priority, exflags);

  if (caches) {
    HierarchyHelp hh(this, bt, (exflags & EXECUTIONFLAGS_RENDER) ? BUILDFLAGS_EXTERNALRENDER : 0);
    for (ULLONG uid : objects) {
      auto* node = hostimpl::FindNodeByUid(uid);
      if (node && node->GetDocument() == this) hostimpl::BuildCache(static_cast<BaseObject*>(node), hh);
    }
  }
  return TRUE;
}
