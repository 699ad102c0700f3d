// Documents: the object tree, time, scene hooks, render settings, undo and execution.
//
//   BaseDocument* doc = BaseDocument::Alloc();
//   doc->InsertObject(BaseObject::Alloc(Onull), nullptr, nullptr);
//   doc->SetTime(BaseTime(7, doc->GetFps()));
//   doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
//   BaseDocument::Free(doc);
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "host/base_object.h"
#include "host/string_types.h"

class BaseThread;
class BaseDraw;
class BaseMaterial;

// Execution flags handed to `Execute`.
enum : LONG {
  EXECUTIONFLAGS_ANIMATION = 2,
  EXECUTIONFLAGS_EXPRESSIONS = 4,
  EXECUTIONFLAGS_CACHEBUILDING = 8,
  EXECUTIONFLAGS_CAMERAONLY = 16,
  EXECUTIONFLAGS_INDRAG = 32,
  EXECUTIONFLAGS_INMOVE = 64,
  EXECUTIONFLAGS_RENDER = 128,
};

// The priorities every pass runs through, in this order.
enum : LONG {
  EXECUTIONPRIORITY_INITIAL = 1000,
  EXECUTIONPRIORITY_ANIMATION = 2000,
  EXECUTIONPRIORITY_EXPRESSION = 3000,
  EXECUTIONPRIORITY_DYNAMICS = 4000,
  EXECUTIONPRIORITY_GENERATOR = 5000,
};

// Build flags of a cache build (`HierarchyHelp::GetBuildFlags`).
enum : LONG {
  BUILDFLAGS_EXTERNALRENDER = 4,
};

enum : LONG {
  UNDOTYPE_CHANGE = 40,
  UNDOTYPE_CHANGE_NOCHILDREN = 41,
  UNDOTYPE_CHANGE_SMALL = 42,
  UNDOTYPE_DELETE = 43,
  UNDOTYPE_NEW = 44,
  // Before an object moves in the hierarchy: undoing puts it back under its parent, after its
  // previous neighbour.
  UNDOTYPE_CHANGE_PLACE = 49,
};

// Built-in video post whose integer 1000 is the motion-blur sample count.
constexpr LONG VPmotionblur = 1001010;

// Render settings parameters.
enum : LONG {
  RDATA_XRES = 5008,
  RDATA_YRES = 5009,
};

class BaseSceneHook : public BaseList2D {
 public:
  BaseSceneHook* GetNext() const { return static_cast<BaseSceneHook*>(GeListNode::GetNext()); }

 protected:
  friend struct hostimpl::NodeAccess;
  BaseSceneHook() = default;
};

class BaseVideoPost : public BaseList2D {
 public:
  static BaseVideoPost* Alloc(LONG type);
  static void Free(BaseVideoPost*& vp);
  BaseVideoPost* GetNext() const { return static_cast<BaseVideoPost*>(GeListNode::GetNext()); }

 protected:
  friend struct hostimpl::NodeAccess;
  BaseVideoPost() = default;
};

// Render settings: a container (RDATA_*) and a list of video posts.
class RenderData : public BaseList2D {
 public:
  BaseVideoPost* GetFirstVideoPost() const;
  // After `pred`, or first without one.
  void InsertVideoPost(BaseVideoPost* vp, BaseVideoPost* pred = nullptr);

 protected:
  friend struct hostimpl::NodeAccess;
  friend class BaseDocument;
  RenderData();
  ~RenderData() override;
  void FreeOwned() override;

 private:
  hostimpl::ListHead videoPosts_{this};
};

// Context of a cache build.
class HierarchyHelp {
 public:
  HierarchyHelp(BaseDocument* doc, BaseThread* thread, LONG buildflags) : doc_(doc), thread_(thread), flags_(buildflags) {}
  BaseDocument* GetDocument() const { return doc_; }
  BaseThread* GetThread() const { return thread_; }
  LONG GetBuildFlags() const { return flags_; }
  Real GetLOD() const { return 1.0; }

 private:
  BaseDocument* doc_;
  BaseThread* thread_;
  LONG flags_;
};

// Where `AddToExecution` asks to be called.
class PriorityList {
 public:
  void Add(GeListNode* node, LONG priority, LONG flags) { entries_.push_back({node, priority, flags}); }

 private:
  friend struct hostimpl::NodeAccess;
  struct Entry {
    GeListNode* node;
    LONG priority;
    LONG flags;
  };
  std::vector<Entry> entries_;
};

class BaseDocument : public BaseList2D {
 public:
  // A new document with one instance of every registered scene hook.
  static BaseDocument* Alloc();
  // Frees the objects, hooks and undo steps; clears the active document when it was this one.
  static void Free(BaseDocument*& doc);

  BaseDocument* GetDocument() const override { return const_cast<BaseDocument*>(this); }

  BaseObject* GetFirstObject() const;
  // The first object of that name, depth first; nullptr when none has it.
  BaseObject* SearchObject(const String& name) const;
  // Materials in document order; after `pred` when given, else at the end.
  BaseMaterial* GetFirstMaterial() const;
  void InsertMaterial(BaseMaterial* mat, BaseMaterial* pred = nullptr);
  // After `pred` when given, else first under `parent`, else first at the top.
  void InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred, Bool checknames = FALSE);
  // nullptr once the object is deleted or leaves the document.
  BaseObject* GetActiveObject() const;
  void SetActiveObject(BaseObject* op);

  BaseTime GetTime() const { return time_; }
  void SetTime(const BaseTime& t) { time_ = t; }
  LONG GetFps() const { return fps_; }
  void SetFps(LONG fps) { fps_ = fps > 0 ? fps : 1; }
  BaseTime GetMinTime() const { return minTime_; }
  void SetMinTime(const BaseTime& t) { minTime_ = t; }
  BaseTime GetMaxTime() const { return maxTime_; }
  void SetMaxTime(const BaseTime& t) { maxTime_ = t; }

  // The folder the document belongs to; empty for a document that was never saved. Programs that
  // run a document from elsewhere (tolum run) set it to their output folder.
  Filename GetDocumentPath() const { return path_; }
  void SetDocumentPath(const Filename& path) { path_ = path; }

  // This document's instance of the registered scene hook `id`, or nullptr.
  BaseSceneHook* FindSceneHook(LONG id);
  BaseSceneHook* GetFirstSceneHook();
  RenderData* GetActiveRenderData() const { return renderData_; }
  // The document's view, made on first use: its scene camera is the render camera (the one set
  // on it, else the document's first camera object), its editor camera a camera object the
  // document keeps outside its tree, placed at the view's camera matrix by this call. Renders and the editor share it.
  BaseDraw* GetRenderBaseDraw();
  BaseDraw* GetActiveBaseDraw() { return GetRenderBaseDraw(); }
  // The active tool: a registered tool's plug-in id, 0 for none. Editor views draw its highlights.
  LONG GetAction() const { return action_; }
  void SetAction(LONG id) { action_ = id; }

  // One evaluation: the animation of every object at the document's time (with `animation`), then
  // expressions (tags, objects and scene hooks by priority; hooks that do not
  // add themselves run at each of EXECUTIONPRIORITY_INITIAL .. _GENERATOR), then the particle
  // emitters (with `animation`, host/particles.h), then generator caches, each followed by the
  // deformed copy its deformers make (children with OBJECT_MODIFIER bend a copy of a cache that is
  // one point object, brought into the generator's frame, through `ModifyObject`, each after its
  // `CheckDirty`). A spline or spline generator's deformers bend its line instead: the line object
  // of its real spline, handed to them under a null under a copy of that spline, and kept as its
  // deformed copy in its own frame. `flags` adds EXECUTIONFLAGS_CAMERAONLY .. _RENDER to the flags
  // of the three switches.
  Bool ExecutePasses(BaseThread* bt, Bool animation, Bool expressions, Bool caches, LONG flags);

  // Sets the local matrix of `op` to what its transform keys give at `time` (objects without keys
  // stay as they are). `flags` is not used.
  void AnimateObject(BaseList2D* op, const BaseTime& time, LONG flags);

  // Undo groups. `AddUndo` records a step in the open group: UNDOTYPE_CHANGE* before the node
  // changes (its state is kept), UNDOTYPE_NEW after the node was inserted, UNDOTYPE_DELETE before
  // a tag is removed (a copy goes back onto its object, after the same neighbour). `DoUndo` undoes
  // the last closed group; FALSE when there is none.
  Bool StartUndo();
  Bool AddUndo(LONG type, BaseList2D* node);
  Bool EndUndo();
  Bool DoUndo(Bool multiple = FALSE);

 protected:
  friend struct hostimpl::NodeAccess;
  BaseDocument();
  ~BaseDocument() override;
  void FreeOwned() override;

 private:
  struct UndoStep;
  void SyncSceneHooks();
  void DropUndo();

  hostimpl::ListHead objects_{this};
  hostimpl::ListHead hooks_{this};
  hostimpl::ListHead settings_{this};
  hostimpl::ListHead materials_{this};
  RenderData* renderData_ = nullptr;
  BaseDraw* view_ = nullptr;
  BaseObject* editorCamera_ = nullptr;
  BaseLink active_;
  BaseTime time_;
  LONG fps_ = 30;
  BaseTime minTime_;
  BaseTime maxTime_{90, 30};
  Filename path_;
  std::vector<std::vector<UndoStep>> undo_;
  Bool undoOpen_ = FALSE;
  LONG action_ = 0;
  std::map<LONG, BaseContainer> toolData_;  // by tool plug-in id
};

BaseDocument* GetActiveDocument();
void SetActiveDocument(BaseDocument* doc);

namespace hostimpl {
// Every object of the document, each before its children, siblings in order.
std::vector<BaseObject*> ObjectsDepthFirst(const BaseDocument* doc);
}  // namespace hostimpl
