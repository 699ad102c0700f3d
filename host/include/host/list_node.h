// Nodes: the tree (`GeListNode`) and named nodes with parameters, identity and plug-in data
// (`BaseList2D`).
//
// Nodes are made by the `Alloc` of their class (`BaseObject::Alloc(type)` ...) and freed by its
// `Free`, which frees the node's children, tags and caches with it. A node allocated with plug-in
// data gets that data's `Init` called before it is handed out.
#pragma once

#include <utility>
#include <vector>

#include "host/base_container.h"
#include "host/base_link.h"
#include "host/desc_id.h"
#include "host/string_types.h"

class BaseBitmap;
class BaseDocument;
class BaseList2D;
struct IconData;
class Description;
class NodeData;

namespace hostimpl {
struct NodeAccess;
struct NodeType;
}

// Dirty classes; `GetDirty` sums the counters of the classes asked for.
enum : LONG {
  DIRTYFLAGS_MATRIX = 2,
  DIRTYFLAGS_DATA = 4,
  DIRTYFLAGS_SELECT = 8,
  DIRTYFLAGS_CACHE = 16,
  DIRTYFLAGS_CHILDREN = 32,
  DIRTYFLAGS_DESCRIPTION = 64,
};

// Messages the host itself sends or acts on.
enum : LONG {
  MSG_UPDATE = 5,
  // The node's parameters were changed from outside its editor (a group pushing values into it,
  // a reset): whoever shows them refreshes. The host itself does nothing more.
  MSG_CHANGE = 7,
};

enum : LONG {
  COPYFLAGS_NONE = 0,
  COPYFLAGS_NO_HIERARCHY = 4,  // without children
};

enum : LONG {
  MULTIMSG_ROUTE_NONE = 0,  // the node itself
  MULTIMSG_ROUTE_DOWN = 3,  // every node below it, depth first
};

// Set by `GetDParameter`/`SetDParameter` when they handled the parameter themselves.
enum : LONG {
  DESCFLAGS_GET_PARAM_GET = 2,
  DESCFLAGS_SET_PARAM_SET = 2,
};

// Built-in parameters of every node and object, next to the container's.
enum : LONG {
  ID_BASELIST_NAME = 900,
  ID_BASEOBJECT_VISIBILITY_EDITOR = 901,  // a MODE_* value in the object's container
  ID_BASEOBJECT_GENERATOR_FLAG = 906,     // the enabled check box
};

// Editor visibility of an object.
enum : LONG {
  MODE_ON = 0,
  MODE_OFF = 1,
  MODE_UNDEF = 2,  // as its parent; the default
};

// Node types the host knows without plug-ins.
enum : LONG {
  Obase = 5155,
  Opoint = 5168,
  Opolygon = 5100,
  Ospline = 5101,
  Oline = 5137,  // a spline's line object
  Onull = 5140,
  Tbase = 5698,
  // A tag with no behaviour of its own that only marks its object; its container says for what.
  Tmarker = 5693,
  VPbase = 5709,
  Tbasedocument = 110059,
  Rbase = 110304,
  SHbase = 110305,
};

class GeListNode {
 public:
  GeListNode(const GeListNode&) = delete;
  GeListNode& operator=(const GeListNode&) = delete;

  GeListNode* GetNext() const { return next_; }
  GeListNode* GetPred() const { return pred_; }
  // The parent node; nullptr at the top of a list (objects at the top of a document, a tag on
  // its object's list).
  GeListNode* GetUp() const;
  GeListNode* GetDown() const { return down_; }
  GeListNode* GetDownLast() const { return downLast_; }

  // Insertion takes the node out of any list it is in first.
  void InsertBefore(GeListNode* bl);
  void InsertAfter(GeListNode* bl);
  // As first child.
  void InsertUnder(GeListNode* bl);
  void InsertUnderLast(GeListNode* bl);
  // Takes the node out of its list; it stays allocated and keeps its children.
  void Remove();

  // 64 node bits, 0 to 63.
  Bool GetNBit(LONG bit) const { return bit >= 0 && bit < 64 && ((bits_ >> bit) & 1u); }
  void SetNBit(LONG bit, Bool on);

  // The document the node lies in, or nullptr.
  virtual BaseDocument* GetDocument() const;

 protected:
  GeListNode() = default;
  virtual ~GeListNode();
  // The child list changed (the host counts it as a dirty class of the owner).
  virtual void ChildrenChanged() {}
  // The top of a list: the document's objects, an object's tags ... ; its owner answers for it.
  virtual Bool IsListHead() const { return FALSE; }
  virtual GeListNode* ListOwner() const { return nullptr; }
  // The owner of the list this node lies at the top of, or nullptr.
  GeListNode* GetListOwner() const;

 private:
  friend struct hostimpl::NodeAccess;
  void Link(GeListNode* up, GeListNode* pred, GeListNode* next);
  void NotifyParent();

  GeListNode* up_ = nullptr;
  GeListNode* down_ = nullptr;
  // Kept with down_ so that appending to a long child list (a cloner's clones) is constant time.
  GeListNode* downLast_ = nullptr;
  GeListNode* next_ = nullptr;
  GeListNode* pred_ = nullptr;
  ULLONG bits_ = 0;
};

namespace hostimpl {

// The top of a list, owned by a node or document (objects, tags, scene hooks ...).
class ListHead final : public GeListNode {
 public:
  explicit ListHead(GeListNode* owner) : owner_(owner) {}
  ~ListHead() override = default;

 protected:
  Bool IsListHead() const override { return TRUE; }
  GeListNode* ListOwner() const override { return owner_; }
  void ChildrenChanged() override;

 private:
  GeListNode* owner_;
};

}  // namespace hostimpl

class AliasTrans;

class BaseList2D : public GeListNode, private hostimpl::ContainerOwner {
 public:
  LONG GetType() const { return type_; }
  // TRUE for the node's own type, the host bases of its kind (5155 for every object, 5168 for
  // point objects ...) and whatever its plug-in data answers TRUE for.
  Bool IsInstanceOf(LONG type) const;

  String GetName() const { return name_; }
  void SetName(const String& name);

  // The parameter container; writes to it count as data changes.
  BaseContainer* GetDataInstance() { return &data_; }
  const BaseContainer* GetDataInstance() const { return &data_; }
  BaseContainer GetData() const { return data_; }
  void SetData(const BaseContainer& bc) { data_ = bc; }
  // Takes the values over without a copy (a loaded container can be large).
  void SetData(BaseContainer&& bc) { data_ = std::move(bc); }

  NodeData* GetNodeData() const { return nodeData_; }

  // The node's description as its class builds it (`GetDDescription` with `flags`; a class
  // without plug-in data loads the description registered for its type). FALSE when the class
  // refuses, or the node's description is being built already on this thread.
  Bool GetDescription(Description* description, LONG flags);

  // A word of state bits the host's managers keep beside the 64 node bits (64 among them);
  // copied with the node, not stored in documents.
  Bool GetBit(LONG mask) const { return (objectBits_ & ULONG(mask)) != 0; }
  void SetBit(LONG mask) { objectBits_ |= ULONG(mask); }
  void DelBit(LONG mask) { objectBits_ &= ~ULONG(mask); }

  // Plug-in data first (`GetDParameter`/`SetDParameter`), then the host's own parameters, then
  // the container under the id's first level. FALSE when nobody holds the parameter.
  Bool GetParameter(const DescID& id, GeData& t_data, LONG flags = 0);
  Bool SetParameter(const DescID& id, const GeData& t_data, LONG flags = 0);

  // The plug-in data's answer; TRUE for nodes without plug-in data. MSG_UPDATE also marks the
  // data changed.
  Bool Message(LONG type, void* data = nullptr);
  Bool MultiMessage(LONG route, LONG type, void* data);

  // Counter of each dirty class; every change gets a new value from one increasing sequence, so
  // a counter never goes back and never reads 100000000.
  ULONG GetDirty(LONG flags) const;
  void SetDirty(LONG flags);

  // Unique identity of this node for links; never reused.
  ULLONG GetUniqueId() const { return uid_; }

  // The node's icon: what its plug-in data draws for MSG_GETCUSTOMICON into a 32 x 32 canvas
  // with alpha that the node keeps, else its plug-in's registered icon. `dat->bmp` stays null
  // when it has none; the bitmap is the host's and lives as long as the node.
  void GetIcon(IconData* dat);

  // A copy of the node (children too unless COPYFLAGS_NO_HIERARCHY), not inserted anywhere.
  // With `trans`, every copy is recorded so that `AliasTrans::Translate` can retarget links.
  BaseList2D* GetClone(LONG flags, AliasTrans* trans) const;

 protected:
  BaseList2D();
  ~BaseList2D() override;
  void ChildrenChanged() override { SetDirty(DIRTYFLAGS_CHILDREN); }

  // Host parameters of the node's class; FALSE when the id is not one of them.
  virtual Bool GetHostParameter(const DescID& id, GeData& t_data) const;
  virtual Bool SetHostParameter(const DescID& id, const GeData& t_data);
  // Copies what the class holds beyond type, name, bits, container and plug-in data.
  virtual void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {}
  // Frees the nodes the class owns beyond its children (tags, caches, lists ...).
  virtual void FreeOwned() {}

 private:
  friend struct hostimpl::NodeAccess;
  void ContainerChanged() override { SetDirty(DIRTYFLAGS_DATA); }

  LONG type_ = 0;
  const hostimpl::NodeType* nodeType_ = nullptr;  // nullptr for documents and render settings
  String name_;
  BaseContainer data_;
  NodeData* nodeData_ = nullptr;
  ULLONG uid_ = 0;
  ULONG objectBits_ = 0;
  ULONG dirty_[7] = {};
  BaseBitmap* icon_ = nullptr;  // the custom icon's canvas, made by the first GetIcon
};

// Link translation for clones: record copies while cloning, then point every link among the
// copies at the copy instead of the original.
//
//   AliasTrans* trans = AliasTrans::Alloc();
//   if (trans && trans->Init(doc)) {
//     BaseObject* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NO_HIERARCHY, trans));
//     ...
//     trans->Translate(TRUE);
//   }
//   AliasTrans::Free(trans);
class AliasTrans {
 public:
  static AliasTrans* Alloc() { return new AliasTrans(); }
  static void Free(AliasTrans*& trans) {
    delete trans;
    trans = nullptr;
  }
  Bool Init(const BaseDocument* doc);
  // Retargets the links held by the copies (their containers, tags and children).
  void Translate(Bool connect_oldgoals);

  // Points `link` at the copy of its target when one was recorded.
  void TranslateLink(BaseLink& link) const;
  void Record(const BaseList2D* original, BaseList2D* copy);

 private:
  struct Pair {
    ULLONG original;
    ULLONG copy;
  };
  std::vector<Pair> pairs_;
  Bool ready_ = FALSE;
};
