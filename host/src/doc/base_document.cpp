/*
 * Holds a scene document: objects, materials, scene hooks, render settings and editor view, with
 * an undo stack. The document owns these and releases them in FreeOwned, while the active document
 * is one process-wide pointer that Free clears. Undo works in groups: StartUndo opens one, AddUndo
 * records steps, a change before it is made, EndUndo closes the group, and DoUndo plays the newest
 * one backwards. Steps name nodes by unique id, not by pointer, and look them up again when
 * undone.
 */
#include "host/base_document.h"

#include <atomic>

#include "host/base_draw.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"
#include "host/render.h"
#include "node_access.h"

using hostimpl::NodeAccess;
using hostimpl::NodeKind;

namespace {
std::atomic<BaseDocument*> g_activeDocument{nullptr};
}  // namespace

BaseDocument* GetActiveDocument() { return g_activeDocument.load(); }
void SetActiveDocument(BaseDocument* doc) { g_activeDocument.store(doc); }

// ---- video posts and render settings ----

BaseVideoPost* BaseVideoPost::Alloc(LONG type) {
  return static_cast<BaseVideoPost*>(NodeAccess::Alloc(type, NodeKind::VideoPost));
}

void BaseVideoPost::Free(BaseVideoPost*& vp) {
  NodeAccess::Free(vp);
  vp = nullptr;
}

RenderData::RenderData() {
  NodeAccess::SetType(this, Rbase);
  GetDataInstance()->SetLong(RDATA_XRES, 800);
  GetDataInstance()->SetLong(RDATA_YRES, 600);
}

RenderData::~RenderData() = default;

void RenderData::FreeOwned() {
  while (GeListNode* v = videoPosts_.GetDown()) NodeAccess::Free(v);
}

BaseVideoPost* RenderData::GetFirstVideoPost() const { return static_cast<BaseVideoPost*>(videoPosts_.GetDown()); }

void RenderData::InsertVideoPost(BaseVideoPost* vp, BaseVideoPost* pred) {
  if (!vp) return;
  if (pred && hostimpl::NodeAccess::RawUp(pred) == &videoPosts_) vp->InsertAfter(pred);
  else vp->InsertUnder(&videoPosts_);
}

// ---- document ----

// A change step keeps a detached copy of the node as it was; a new-object step only its identity;
// a deleted tag's step its copy, its object and the tag before it.
struct BaseDocument::UndoStep {
  LONG type = 0;
  ULLONG uid = 0;
  BaseList2D* snapshot = nullptr;
  ULLONG owner = 0;
  ULLONG pred = 0;
};

BaseDocument::BaseDocument() {
  NodeAccess::SetType(this, Tbasedocument);
  renderData_ = new RenderData();
  renderData_->InsertUnder(&settings_);
}

BaseDocument::~BaseDocument() = default;

BaseDocument* BaseDocument::Alloc() {
  auto* doc = new BaseDocument();
  doc->SyncSceneHooks();
  return doc;
}

void BaseDocument::Free(BaseDocument*& doc) {
  if (!doc) return;
  BaseDocument* expected = doc;
  // Clears the active pointer just when it is this document. On failure the exchange writes the
  // current value into its first argument, so a copy is passed; doc itself would then name another
  // document.
  g_activeDocument.compare_exchange_strong(expected, nullptr);
  NodeAccess::Free(doc);
  doc = nullptr;
}

void BaseDocument::FreeOwned() {
  // Undo steps own detached copies of nodes, which no list of the document holds.
  DropUndo();
  // Hooks first: they may hold state about the objects and are told to let go before those go.
  while (GeListNode* h = hooks_.GetDown()) NodeAccess::Free(h);
  while (GeListNode* o = objects_.GetDown()) NodeAccess::Free(o);
  while (GeListNode* m = materials_.GetDown()) NodeAccess::Free(m);
  NodeAccess::Free(renderData_);
  renderData_ = nullptr;
  // The view was handed the editor camera, so it goes before the camera.
  delete view_;
  view_ = nullptr;
  if (editorCamera_) {
    GeListNode* cam = editorCamera_;
    editorCamera_ = nullptr;
    NodeAccess::Free(cam);
  }
}

// View and camera are made on first use and stay owned by the document, so the caller must not
// free the result.
BaseDraw* BaseDocument::GetRenderBaseDraw() {
  if (!view_) {
    view_ = new BaseDraw();
    editorCamera_ = BaseObject::Alloc(Ocamera);
    hostimpl::SetEditorCamera(*view_, editorCamera_);
  }
  // The editor camera stands where the view looks from.
  if (editorCamera_ && !(editorCamera_->GetMg() == view_->GetMg())) editorCamera_->SetMg(view_->GetMg());
  return view_;
}

BaseContainer* GetToolData(BaseDocument* doc, LONG pluginid) {
  BasePlugin* plugin = doc ? FindPlugin(pluginid, PLUGINTYPE_TOOL) : nullptr;
  auto* tool = plugin ? dynamic_cast<ToolData*>(plugin->GetData()) : nullptr;
  if (!tool) return nullptr;
  Bool made = FALSE;
  BaseContainer& settings = hostimpl::NodeAccess::ToolSettings(doc, pluginid, made);
  // Defaults go in when the container is new, so that later calls keep settings changed since.
  if (made) tool->InitDefaultSettings(doc, settings);
  return &settings;
}

BaseObject* BaseDocument::GetFirstObject() const { return static_cast<BaseObject*>(objects_.GetDown()); }

// Lists parents before their children without recursion: A with children B and D, B with child C,
// then E, gives A, B, C, D, E. After C, which has no sibling, the climb stops at B, whose sibling
// D is next; climbing past the top level ends the loop.
std::vector<BaseObject*> hostimpl::ObjectsDepthFirst(const BaseDocument* doc) {
  std::vector<BaseObject*> out;
  BaseObject* op = doc ? doc->GetFirstObject() : nullptr;
  while (op) {
    out.push_back(op);
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return out;
}

BaseObject* BaseDocument::SearchObject(const String& name) const {
  for (BaseObject* op : hostimpl::ObjectsDepthFirst(this))
    if (op->GetName() == name) return op;
  return nullptr;
}

BaseMaterial* BaseDocument::GetFirstMaterial() const { return static_cast<BaseMaterial*>(materials_.GetDown()); }

void BaseDocument::InsertMaterial(BaseMaterial* mat, BaseMaterial* pred) {
  if (!mat) return;
  if (pred && pred->GetDocument() == this) mat->InsertAfter(pred);
  else mat->InsertUnderLast(&materials_);
}

// pred wins over parent, and either counts just when it belongs to this document; with neither,
// the object lands at the top level.
void BaseDocument::InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred, Bool checknames) {
  if (!op) return;
  if (pred && pred->GetDocument() == this) op->InsertAfter(pred);
  else if (parent && parent->GetDocument() == this) op->InsertUnder(parent);
  else op->InsertUnder(&objects_);
}

BaseObject* BaseDocument::GetActiveObject() const { return static_cast<BaseObject*>(active_.GetLink(this, Obase)); }

void BaseDocument::SetActiveObject(BaseObject* op) { active_.SetLink(op); }

// Adds a hook for each registered scene hook type not yet in the list, so repeated calls add no
// duplicates. GetFirstSceneHook runs it again, which brings in types registered after the document
// was made.
void BaseDocument::SyncSceneHooks() {
  for (const hostimpl::NodeType* t : hostimpl::RegisteredNodeTypes()) {
    if (t->kind != NodeKind::SceneHook) continue;
    bool present = false;
    for (GeListNode* h = hooks_.GetDown(); h && !present; h = h->GetNext())
      present = static_cast<BaseList2D*>(h)->GetType() == t->id;
    if (present) continue;
    if (BaseList2D* hook = NodeAccess::Alloc(t->id, NodeKind::SceneHook)) hook->InsertUnderLast(&hooks_);
  }
}

BaseSceneHook* BaseDocument::GetFirstSceneHook() {
  SyncSceneHooks();
  return static_cast<BaseSceneHook*>(hooks_.GetDown());
}

BaseSceneHook* BaseDocument::FindSceneHook(LONG id) {
  for (BaseSceneHook* h = GetFirstSceneHook(); h; h = h->GetNext())
    if (h->GetType() == id) return h;
  return nullptr;
}

// ---- undo ----

Bool BaseDocument::StartUndo() {
  // A nested start joins the open group; the first EndUndo then closes it for both.
  if (undoOpen_) return TRUE;
  undo_.emplace_back();
  undoOpen_ = TRUE;
  return TRUE;
}

// Records nothing and returns FALSE when no group is open, the node does not suit the type or a
// copy cannot be made. While undoOpen_ is set, undo_ has a last group to append to.
Bool BaseDocument::AddUndo(LONG type, BaseList2D* node) {
  if (!undoOpen_ || !node) return FALSE;
  UndoStep step;
  step.type = type;
  step.uid = node->GetUniqueId();
  switch (type) {
    case UNDOTYPE_CHANGE:
    case UNDOTYPE_CHANGE_NOCHILDREN:
    case UNDOTYPE_CHANGE_SMALL:
      // The copy leaves out children, so undoing a change restores the node alone, for all three
      // types alike.
      step.snapshot = NodeAccess::Clone(node, COPYFLAGS_NO_HIERARCHY, nullptr);
      if (!step.snapshot) return FALSE;
      break;
    case UNDOTYPE_NEW:
      break;
    case UNDOTYPE_CHANGE_PLACE: {
      auto* op = dynamic_cast<BaseObject*>(node);
      if (!op || op->GetDocument() != this) return FALSE;
      // An id of 0 stands for no parent or no predecessor. With A, B, C at the top level, moving C
      // under A records owner 0 and B as pred.
      step.owner = op->GetUp() ? op->GetUp()->GetUniqueId() : 0;
      step.pred = op->GetPred() ? op->GetPred()->GetUniqueId() : 0;
      break;
    }
    case UNDOTYPE_DELETE: {
      auto* tag = dynamic_cast<BaseTag*>(node);
      BaseObject* owner = tag ? tag->GetObject() : nullptr;
      // The owner comes from the tag itself, so the step must be added while the tag is still on
      // its object.
      if (!owner) return FALSE;
      step.owner = owner->GetUniqueId();
      step.pred = tag->GetPred() ? tag->GetPred()->GetUniqueId() : 0;
      step.snapshot = NodeAccess::Clone(node, COPYFLAGS_NO_HIERARCHY, nullptr);
      if (!step.snapshot) return FALSE;
      break;
    }
    default:
      return FALSE;
  }
  undo_.back().push_back(step);
  return TRUE;
}

Bool BaseDocument::EndUndo() {
  if (!undoOpen_) return FALSE;
  undoOpen_ = FALSE;
  // An empty group would make the next undo do nothing, so it is dropped.
  if (undo_.back().empty()) undo_.pop_back();
  return TRUE;
}

Bool BaseDocument::DoUndo(Bool multiple) {
  if (undoOpen_) EndUndo();
  if (undo_.empty()) return FALSE;
  std::vector<UndoStep> group = std::move(undo_.back());
  undo_.pop_back();
  // Later steps are undone first. If a value went 1, 2, 3 with a step before each change, the
  // copies hold 1 and 2; going backwards restores 2, then 1.
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    BaseList2D* node = hostimpl::FindNodeByUid(it->uid);
    if (it->type == UNDOTYPE_NEW) {
      // Undoing a creation deletes the node, unless it has left this document.
      if (node && node->GetDocument() == this) NodeAccess::Free(node);
    } else if (it->type == UNDOTYPE_CHANGE_PLACE) {
      auto* op = dynamic_cast<BaseObject*>(node);
      auto* parent = it->owner ? dynamic_cast<BaseObject*>(hostimpl::FindNodeByUid(it->owner)) : nullptr;
      auto* pred = it->pred ? dynamic_cast<BaseObject*>(hostimpl::FindNodeByUid(it->pred)) : nullptr;
      // Neighbours that left the document since leave the object where the rest of the record says.
      if (parent && parent->GetDocument() != this) parent = nullptr;
      if (pred && pred->GetDocument() != this) pred = nullptr;
      bool inside = false;  // a parent below the object itself would cut the subtree off
      for (BaseObject* up = parent; up && !inside; up = up->GetUp()) inside = up == op;
      if (op && op->GetDocument() == this && !inside && op != pred) {
        op->Remove();
        InsertObject(op, parent, pred);
      }
    } else if (it->type == UNDOTYPE_DELETE) {
      auto* owner = dynamic_cast<BaseObject*>(hostimpl::FindNodeByUid(it->owner));
      if (owner && owner->GetDocument() == this) {
        auto* pred = it->pred ? dynamic_cast<BaseTag*>(hostimpl::FindNodeByUid(it->pred)) : nullptr;
        // The copy takes the deleted tag's id because older steps look the tag up by it.
        NodeAccess::TakeIdentity(it->snapshot, it->uid);
        owner->InsertTag(static_cast<BaseTag*>(it->snapshot), pred);
        // The object owns the tag now, and the Free below must not reach it.
        it->snapshot = nullptr;
      }
    } else if (node) {
      NodeAccess::Restore(node, it->snapshot);
    }
    NodeAccess::Free(it->snapshot);
  }
  return TRUE;
}

void BaseDocument::DropUndo() {
  for (auto& group : undo_)
    for (auto& step : group) NodeAccess::Free(step.snapshot);
  undo_.clear();
  undoOpen_ = FALSE;
}
