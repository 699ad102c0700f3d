// Plug-in data classes: the host calls these operations on the data attached to a node. Every
// operation has the host's default here; plug-ins override what they need.
//
// Data objects live on the host allocator (zero-filled): `new MyData` and the factories' `gNew`
// both work, and the host frees them with `delete` after `Free`.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "host/list_node.h"

class BaseDocument;
class BaseDraw;
class BaseDrawHelp;
class BaseObject;
class BaseParticle;
class BaseSceneHook;
class BaseTag;
class BaseThread;
class Description;
class HierarchyHelp;
class HyperFile;
class PriorityList;
class SplineObject;
struct BranchInfo;
struct Particle;

// One handle of an object as `GetHandle` answers it: where it lies (object space), the direction a
// drag moves it along, and how the drag is constrained (0: along the direction).
struct HandleInfo {
  Vector position;
  Vector direction;
  LONG type = 0;
};

// Answers of `Draw`.
enum : LONG {
  DRAWRESULT_ERROR = 0,
  DRAWRESULT_OK = 1,
  DRAWRESULT_SKIP = 2,
};

// Answer of `Execute`.
enum : LONG {
  EXECUTIONRESULT_OK = 0,
};

class NodeData {
 public:
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, void* where) noexcept { return where; }
  static void operator delete(void* p);
  static void operator delete(void*, void*) noexcept {}

  NodeData() = default;
  NodeData(const NodeData&) = delete;
  NodeData& operator=(const NodeData&) = delete;

  // The node this data is attached to (set before `Init`).
  GeListNode* Get() const { return node_; }

  // Slots 0-16, in this order.
  virtual ~NodeData() = default;
  virtual Bool Init(GeListNode* node) { return TRUE; }
  virtual void Free(GeListNode* node) {}
  virtual Bool Read(GeListNode* node, HyperFile* hf, LONG level) { return TRUE; }
  virtual Bool Write(GeListNode* node, HyperFile* hf) { return TRUE; }
  virtual Bool Message(GeListNode* node, LONG type, void* data) { return TRUE; }
  virtual Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
    return TRUE;
  }
  virtual void GetBubbleHelp(GeListNode* node, String& str) {}
  virtual BaseDocument* GetDocument(GeListNode* node) { return node ? node->GetDocument() : nullptr; }
  virtual LONG GetBranchInfo(GeListNode* node, BranchInfo* info, LONG max, ULONG flags) { return 0; }
  // TRUE widens the node's instance test by `type`.
  virtual Bool IsInstanceOf(const GeListNode* node, LONG type) const { return FALSE; }
  virtual Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) { return FALSE; }
  // Set DESCFLAGS_GET_PARAM_GET in `flags` when the value is answered here.
  virtual Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) { return FALSE; }
  virtual Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                            const BaseContainer* itemdesc) {
    return TRUE;
  }
  // Set DESCFLAGS_SET_PARAM_SET in `flags` when the value is stored here.
  virtual Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) {
    return FALSE;
  }
  virtual Bool TranslateDescID(GeListNode* node, const DescID& id, DescID& res_id, GeListNode*& res_at) {
    return FALSE;
  }
  virtual Bool IsDocumentRelated(const GeListNode* node, Bool& docrelated) const { return FALSE; }

 private:
  friend struct hostimpl::NodeAccess;
  GeListNode* node_ = nullptr;
};

class ObjectData : public NodeData {
 public:
  // Slots 17-31, in this order.
  virtual void GetDimension(BaseObject* op, Vector* mp, Vector* rad);
  virtual LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) { return DRAWRESULT_SKIP; }
  virtual LONG DetectHandle(BaseObject* op, BaseDraw* bd, LONG x, LONG y, LONG qualifier) { return -1; }
  virtual Bool MoveHandle(BaseObject* op, BaseObject* undo, const Vector& mouse_pos, LONG hit_id, LONG qualifier,
                          BaseDraw* bd) {
    return TRUE;
  }
  virtual LONG Execute(BaseObject* op, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) {
    return EXECUTIONRESULT_OK;
  }
  // FALSE: `Execute` is not called. TRUE after adding entries to `list`.
  virtual Bool AddToExecution(BaseObject* op, PriorityList* list) { return FALSE; }
  virtual void GetModelingAxis(BaseObject* op, BaseDocument* doc, Matrix& axis);
  // Called on every pass that builds caches; answer the object's cache to keep it.
  virtual BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) { return nullptr; }
  virtual Bool ModifyObject(BaseObject* mod, BaseDocument* doc, BaseObject* op, const Matrix& op_mg,
                            const Matrix& mod_mg, Real lod, LONG flags, BaseThread* thread) {
    return TRUE;
  }
  // Called before `GetVirtualObjects`; may mark the object dirty.
  virtual void CheckDirty(BaseObject* op, BaseDocument* doc) {}
  virtual SplineObject* GetContour(BaseObject* op, BaseDocument* doc, Real lod, BaseThread* bt) { return nullptr; }
  virtual void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff) {}
  virtual LONG GetHandleCount(BaseObject* op) { return 0; }
  virtual void GetHandle(BaseObject* op, LONG i, HandleInfo& info) {}
  virtual void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {}
};

class TagData : public NodeData {
 public:
  virtual Bool Draw(BaseTag* tag, BaseObject* op, BaseDraw* bd, BaseDrawHelp* bh) { return TRUE; }
  // Called once per pass with expressions, at priority 3000 unless `AddToExecution` takes over.
  virtual LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) {
    return EXECUTIONRESULT_OK;
  }
  virtual Bool AddToExecution(BaseTag* tag, PriorityList* list) { return FALSE; }
};

class SceneHookData : public NodeData {
 public:
  virtual Bool Draw(BaseSceneHook* node, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
                    LONG flags) {
    return TRUE;
  }
  // FALSE: `Execute` is called at every default priority of each pass.
  virtual Bool AddToExecution(BaseSceneHook* node, PriorityList* list) { return FALSE; }
  virtual LONG Execute(BaseSceneHook* node, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) {
    return EXECUTIONRESULT_OK;
  }
};

// Object info bits.
enum : LONG {
  OBJECT_MODIFIER = 1,
  OBJECT_GENERATOR = 4,
  OBJECT_INPUT = 8,
  OBJECT_PARTICLEMODIFIER = 0x20,
  OBJECT_ISSPLINE = 0x80,
  OBJECT_POINTOBJECT = 0x800,
  OBJECT_POLYGONOBJECT = 0x1000,
};

namespace hostimpl {

enum class NodeKind { Object, Tag, SceneHook, VideoPost, Material, Shader };

// Makes a plug-in's data; nullptr when it cannot.
using DataAllocator = NodeData* (*)();

// One allocatable node type. Plug-in registrations and the host's built-ins share this list, so
// instance tests and walks over registered types treat both alike.
struct NodeType {
  LONG id = 0;
  NodeKind kind = NodeKind::Object;
  String name;
  LONG info = 0;          // object info bits and the like
  LONG diskLevel = 0;     // handed to `Read`
  DataAllocator alloc = nullptr;  // nullptr: a node without plug-in data
  // Host types the node is also an instance of (besides its own id and its kind's base).
  std::vector<LONG> bases;
  // Call hooks; an object type is a generator when `GetVirtualObjects` is hooked.
  Bool hookGetVirtualObjects = FALSE;
};

// FALSE when the id is taken or invalid. Types keep their registration order.
Bool RegisterNodeType(const NodeType& type);
// nullptr when unknown.
const NodeType* FindNodeType(LONG id);
std::vector<const NodeType*> RegisteredNodeTypes();
// Test support: takes the type of `id` out of the list (nullptr when there is none), and puts a
// taken type back in its place (replacing whatever was registered under its id since). No node of
// a type may live while its type is out of the list.
std::unique_ptr<NodeType> TakeNodeType(LONG id);
void RestoreNodeType(std::unique_ptr<NodeType> type);

}  // namespace hostimpl
