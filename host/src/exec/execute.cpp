#include <algorithm>
#include <bit>

#include "../doc/node_access.h"
#include "host/base_document.h"
#include "host/ge_dialog.h"
#include "host/hierarchy_clone.h"
#include "host/node_data.h"
#include "host/particles.h"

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
    case NodeKind::GraphNode:
      break;
  }
}

// What a deformed copy is made from: the cache, the generator's place, and each deformer's
// identity, data and place, in order.
ULLONG DeformStamp(const BaseObject* op, const BaseObject* cache, const std::vector<BaseObject*>& modifiers) {
  ULLONG h = 1469598103934665603ull;
  auto mix = [&h](ULLONG v) { h = (h ^ v) * 1099511628211ull; };
  mix(cache->GetUniqueId());
  mix(cache->GetDirty(DIRTYFLAGS_DATA | DIRTYFLAGS_MATRIX));
  auto mixMatrix = [&mix](const Matrix& m) {
    for (const Vector& v : {m.off, m.v1, m.v2, m.v3})
      for (Real c : {v.x, v.y, v.z}) mix(std::bit_cast<ULLONG>(c));
  };
  mixMatrix(op->GetMg());
  for (const BaseObject* m : modifiers) {
    mix(m->GetUniqueId());
    mix(m->GetDirty(DIRTYFLAGS_DATA));
    mixMatrix(m->GetMg());
  }
  return h;
}

// The object's deformers are its enabled children with the modifier info bit; each is asked first
// whether it must bend again (`CheckDirty` may mark it dirty, which the stamp then sees).
std::vector<BaseObject*> Deformers(BaseObject* op, BaseDocument* doc) {
  std::vector<BaseObject*> modifiers;
  for (BaseObject* c = op->GetDown(); c; c = c->GetNext())
    if ((c->GetInfo() & OBJECT_MODIFIER) && c->GetDeformMode())
      if (auto* data = dynamic_cast<ObjectData*>(c->GetNodeData())) {
        data->CheckDirty(c, doc);
        modifiers.push_back(c);
      }
  return modifiers;
}

// A spline's deformers bend its line: the line of its real spline at the level of detail asked, in
// the spline's own frame, brought into the object's frame afterwards. They find the spline as the
// line's grandparent: the line is handed to them under a null under a copy of the real spline, all
// outside the document.
void BuildSplineDeformCache(BaseObject* op, HierarchyHelp& hh) {
  const std::vector<BaseObject*> modifiers =
      op->GetDeformMode() ? Deformers(op, hh.GetDocument()) : std::vector<BaseObject*>();
  SplineObject* real = modifiers.empty() ? nullptr : op->GetRealSpline();
  if (!real || real->GetPointCount() < 1) {
    NodeAccess::InstallDeformCache(op, nullptr, 0);
    return;
  }
  const ULLONG stamp = DeformStamp(op, real, modifiers);
  if (op->GetDeformCache() && NodeAccess::DeformStamp(op) == stamp) return;
  LineObject* line = real->GetLineObject(hh.GetDocument(), hh.GetLOD(), hh.GetThread());
  auto* holder = static_cast<BaseObject*>(real->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  BaseObject* root = BaseObject::Alloc(Onull);
  auto dropAll = [&] {
    BaseObject* l = line;
    BaseObject::Free(l);
    BaseObject::Free(root);
    BaseObject::Free(holder);
  };
  if (!line || !holder || !root) {
    dropAll();
    NodeAccess::InstallDeformCache(op, nullptr, 0);
    return;
  }
  root->InsertUnder(holder);
  line->InsertUnder(root);
  line->SetMl(Matrix());
  const Matrix opMg = op->GetMg();
  for (BaseObject* m : modifiers) {
    auto* data = static_cast<ObjectData*>(m->GetNodeData());
    if (!data->ModifyObject(m, hh.GetDocument(), line, opMg, m->GetMg(), hh.GetLOD(), 0, hh.GetThread())) {
      dropAll();
      NodeAccess::InstallDeformCache(op, nullptr, 0);
      return;
    }
  }
  line->Remove();
  BaseObject::Free(holder);
  if (real != op) {
    const Matrix ml = real->GetMl();
    for (LONG i = 0; i < line->GetPointCount(); ++i) line->GetPointW()[i] = ml * line->GetPointR()[i];
  }
  NodeAccess::InstallDeformCache(op, line, stamp);
}

// A generator's deformers bend a copy of a cache that is one point object, brought into the
// generator's frame; a spline generator's bend its line.
void BuildDeformCache(BaseObject* op, HierarchyHelp& hh) {
  if (op->GetInfo() & OBJECT_ISSPLINE) {
    BuildSplineDeformCache(op, hh);
    return;
  }
  const std::vector<BaseObject*> modifiers = Deformers(op, hh.GetDocument());
  auto* cache = dynamic_cast<PointObject*>(op->GetCache());
  if (modifiers.empty() || !cache || cache->GetNext() || cache->GetDown()) {
    NodeAccess::InstallDeformCache(op, nullptr, 0);
    return;
  }
  const ULLONG stamp = DeformStamp(op, cache, modifiers);
  if (op->GetDeformCache() && NodeAccess::DeformStamp(op) == stamp) return;
  auto* copy = static_cast<PointObject*>(cache->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  if (!copy) {
    NodeAccess::InstallDeformCache(op, nullptr, 0);
    return;
  }
  const Matrix ml = cache->GetMl();
  for (LONG i = 0; i < copy->GetPointCount(); ++i) copy->GetPointW()[i] = ml * copy->GetPointR()[i];
  copy->SetMl(Matrix());
  const Matrix opMg = op->GetMg();
  for (BaseObject* m : modifiers) {
    auto* data = static_cast<ObjectData*>(m->GetNodeData());
    if (!data->ModifyObject(m, hh.GetDocument(), copy, opMg, m->GetMg(), hh.GetLOD(), 0, hh.GetThread())) {
      // A deformer that fails leaves the generator undeformed.
      BaseObject* b = copy;
      BaseObject::Free(b);
      NodeAccess::InstallDeformCache(op, nullptr, 0);
      return;
    }
  }
  NodeAccess::InstallDeformCache(op, copy, stamp);
}

}  // namespace

void hostimpl::BuildCache(BaseObject* op, HierarchyHelp& hh) {
  const hostimpl::NodeType* t = hostimpl::FindNodeType(op->GetType());
  auto* data = dynamic_cast<ObjectData*>(op->GetNodeData());
  if (!t || !t->hookGetVirtualObjects || !data) {
    // A spline without a cache of its own still shows a line, which its deformers bend.
    if (op->GetInfo() & OBJECT_ISSPLINE) BuildSplineDeformCache(op, hh);
    return;
  }
  if (!op->GetDeformMode()) {
    NodeAccess::InstallCache(op, nullptr);
    NodeAccess::InstallDeformCache(op, nullptr, 0);
    return;
  }
  data->CheckDirty(op, hh.GetDocument());
  op->DelBit(BIT_CHILDREN_ARE_INPUT);  // set again when this build takes the children
  // The generator decides with `CheckCache`/`IsDirty` whether to answer its cache or a new one.
  BaseObject* result = data->GetVirtualObjects(op, &hh);
  if (result != op->GetCache()) NodeAccess::InstallCache(op, result);
  NodeAccess::MarkBuilt(op);
  BuildDeformCache(op, hh);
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

  if (animation) hostimpl::StepParticleEmitters(this, bt);

  if (caches) {
    HierarchyHelp hh(this, bt, (exflags & EXECUTIONFLAGS_RENDER) ? BUILDFLAGS_EXTERNALRENDER : 0);
    for (ULLONG uid : objects) {
      auto* node = hostimpl::FindNodeByUid(uid);
      if (node && node->GetDocument() == this) hostimpl::BuildCache(static_cast<BaseObject*>(node), hh);
    }
  }
  // Renders run on copies away from the interface; only the user's documents wake the dialogs.
  if (!(exflags & EXECUTIONFLAGS_RENDER)) hostimpl::DeliverCoreEvent(EVMSG_DOCUMENTRECALCULATED, 0, 0);
  return TRUE;
}
