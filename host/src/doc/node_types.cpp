/*
 * Keeps the registry of node types and creates, frees, copies and restores nodes by it. `Alloc`
 * looks the type up, `MakeNode` picks the host class, and the type's `alloc` function supplies
 * plug-in data, whose `Init` runs once it is linked to the node. `Clone` goes through `Alloc` and
 * then overwrites what `Init` set, while `Restore` writes a snapshot into an existing node. The
 * registry is guarded by one mutex, but nodes keep plain pointers to their type, so a type must
 * outlive its nodes.
 */
#include <memory>
#include <mutex>

#include "host/graph.h"
#include "host/memory.h"
#include "host/mograph.h"
#include "host/node_data.h"
#include "host/value_tag.h"
#include "host/variable_tags.h"
#include "host/particles.h"
#include "host/render.h"
#include "node_access.h"
#include "../graph/graph_access.h"
#include "../render/primitives.h"

// ---- plug-in data on the host allocator ----

void* NodeData::operator new(std::size_t size) {
  void* p = GeAllocImpl(size, __FILE__, __LINE__);
  // An ordinary operator new may not return null, so failure has to be thrown. Derived plug-in
  // classes inherit this pair, which keeps allocation and release on the same allocator.
  if (!p) throw std::bad_alloc();
  return p;
}

void NodeData::operator delete(void* p) { GeFreeImpl(p); }

void ObjectData::GetDimension(BaseObject* op, Vector* mp, Vector* rad) {
  // The default is an empty box at the origin. Either pointer may be null when the caller wants
  // only the other value.
  if (mp) *mp = Vector();
  if (rad) *rad = Vector();
}

void ObjectData::GetModelingAxis(BaseObject* op, BaseDocument* doc, Matrix& axis) {
  axis = op ? op->GetMg() : Matrix();
}

// ---- the type registry ----

namespace hostimpl {

namespace {

struct TypeRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<NodeType>> types;  // registration order; entries never move

  TypeRegistry() {
    // Unlike `RegisterNodeType` this does not look for duplicates. `Find` returns the first match,
    // so a repeated id would hide the later entry.
    auto add = [this](LONG id, NodeKind kind, const char* name, LONG info, std::vector<LONG> bases) {
      auto t = std::make_unique<NodeType>();
      t->id = id;
      t->kind = kind;
      t->name = name;
      t->info = info;
      t->bases = std::move(bases);
      types.push_back(std::move(t));
    };
    add(Onull, NodeKind::Object, "Null", 0, {});
    add(Opolygon, NodeKind::Object, "Polygon", OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT, {Opoint});
    add(Ospline, NodeKind::Object, "Spline", OBJECT_ISSPLINE | OBJECT_POINTOBJECT, {Opoint});
    add(Oline, NodeKind::Object, "Line", OBJECT_POINTOBJECT, {Opoint});
    add(VPmotionblur, NodeKind::VideoPost, "Motion Blur", 0, {});
    add(Tuvw, NodeKind::Tag, "UVW", 0, {});
    add(Tnormal, NodeKind::Tag, "Normal", 0, {});
    add(Tmarker, NodeKind::Tag, "Marker", 0, {});
    add(Tvalue, NodeKind::Tag, "Value", 0, {});
    add(Tparticle, NodeKind::Tag, "Particle", 0, {});
    add(Oparticle, NodeKind::Object, "Emitter", 0, {});
    // `types.back()` is the entry just added, so such lines must directly follow their `add`.
    types.back()->alloc = AllocEmitterData;
    add(Ttexture, NodeKind::Tag, "Texture", 0, {});
    types.back()->alloc = AllocTextureTagData;
    add(Olight, NodeKind::Object, "Light", 0, {});
    types.back()->alloc = AllocLightData;
    add(Ocamera, NodeKind::Object, "Camera", 0, {});
    types.back()->alloc = AllocCameraData;
    add(Mmaterial, NodeKind::Material, "Material", 0, {});
    types.back()->alloc = AllocStandardMaterial;
    add(Oinstance, NodeKind::Object, "Instance", OBJECT_GENERATOR, {});
    types.back()->alloc = AllocInstanceData;
    types.back()->hookGetVirtualObjects = TRUE;
    add(Tphong, NodeKind::Tag, "Phong", 0, {});
    types.back()->alloc = AllocPhongTagData;
    add(Xmix, NodeKind::Shader, "Mix", 0, {});
    types.back()->alloc = AllocMixShaderData;
    add(Texpresso, NodeKind::Tag, "XPresso", 0, {});
    types.back()->alloc = AllocGraphTagData;
    add(ID_GV_OPERATOR_CONSTANT, NodeKind::GraphNode, "Constant", 0, {});
    types.back()->alloc = AllocConstantOperator;
    add(ID_GV_OPERATOR_OBJECT, NodeKind::GraphNode, "Object", 0, {});
    types.back()->alloc = AllocObjectOperator;
    add(ID_GV_OPERATOR_RECORD, NodeKind::GraphNode, "Record", 0, {});
    types.back()->alloc = AllocRecordOperator;
    for (const PrimitiveType& p : PrimitiveTypes()) {
      add(p.id, NodeKind::Object, p.name, OBJECT_GENERATOR, {});
      types.back()->alloc = p.alloc;
      types.back()->hookGetVirtualObjects = TRUE;
    }
    // Clone generators; their children are the clone sources, not drawn on their own.
    add(Omgcloner, NodeKind::Object, "Cloner", OBJECT_GENERATOR | OBJECT_INPUT, {});
    types.back()->alloc = AllocClonerData;
    types.back()->hookGetVirtualObjects = TRUE;
    // Shares the cloner's plug-in data, and with it the parameters and the clone data tag, but
    // does not set `hookGetVirtualObjects`, as it makes no copies.
    add(Omgmatrix, NodeKind::Object, "Matrix", OBJECT_GENERATOR, {});
    types.back()->alloc = AllocClonerData;
    add(ID_MOTAGDATA, NodeKind::Tag, "Clone Data", 0, {});
    types.back()->alloc = AllocMoTagData;
    add(Tmgselection, NodeKind::Tag, "Clone Selection", 0, {});
    types.back()->alloc = AllocSelectionTagData;
    // Spline generators build no cache: their spline is their contour.
    for (LONG id = Osplineprimitive_first; id <= Osplineprimitive_last; ++id) {
      add(id, NodeKind::Object, "Spline Primitive", OBJECT_GENERATOR | OBJECT_ISSPLINE, {});
      types.back()->alloc = AllocSplinePrimitiveData;
    }
  }

  // Does not lock. Callers already hold the mutex, which is not recursive, so locking here again
  // would be an error.
  const NodeType* Find(LONG id) {
    for (const auto& t : types)
      if (t->id == id) return t.get();
    return nullptr;
  }
};

TypeRegistry& Types() {
  // Built on first use, so it is ready even for callers that run during static initialisation, and
  // the language makes that first use thread-safe.
  static TypeRegistry r;
  return r;
}

}  // namespace

Bool RegisterNodeType(const NodeType& type) {
  // Ids must be positive and not yet taken. The registry stores its own copy, so the caller's
  // struct may go away afterwards.
  if (type.id <= 0) return FALSE;
  auto& r = Types();
  std::lock_guard lock(r.mutex);
  if (r.Find(type.id)) return FALSE;
  r.types.push_back(std::make_unique<NodeType>(type));
  return TRUE;
}

// The pointer is used after the lock is released. It stays good until the entry is destroyed,
// either by the holder of a taken type or by `RestoreNodeType` replacing it.
const NodeType* FindNodeType(LONG id) {
  auto& r = Types();
  std::lock_guard lock(r.mutex);
  return r.Find(id);
}

std::unique_ptr<NodeType> TakeNodeType(LONG id) {
  auto& r = Types();
  std::lock_guard lock(r.mutex);
  for (auto it = r.types.begin(); it != r.types.end(); ++it)
    if ((*it)->id == id) {
      // The entry is moved out, not destroyed, so nodes that point to it remain valid while the
      // caller holds the result. Meanwhile the id is unknown, and `Alloc` and `Clone` answer
      // nullptr for it.
      std::unique_ptr<NodeType> taken = std::move(*it);
      r.types.erase(it);
      return taken;
    }
  return nullptr;
}

void RestoreNodeType(std::unique_ptr<NodeType> type) {
  if (!type) return;
  auto& r = Types();
  std::lock_guard lock(r.mutex);
  // An entry registered under the same id in the meantime is replaced and destroyed, so no node
  // may still point to it. Without one the type goes to the end, which may change its place in the
  // order.
  for (auto& t : r.types)
    if (t->id == type->id) {
      t = std::move(type);
      return;
    }
  r.types.push_back(std::move(type));
}

std::vector<const NodeType*> RegisteredNodeTypes() {
  auto& r = Types();
  std::lock_guard lock(r.mutex);
  std::vector<const NodeType*> out;
  for (const auto& t : r.types) out.push_back(t.get());
  return out;
}

// ---- allocation, freeing, cloning ----

BaseList2D* NodeAccess::MakeNode(const NodeType& t) {
  // One id must always give the same class: `Restore` compares only `type_` before it casts the
  // snapshot statically.
  switch (t.kind) {
    case NodeKind::Object:
      if (t.id == Opolygon) return new PolygonObject();
      if (t.id == Ospline) return new SplineObject();
      if (t.id == Oline) return new LineObject();
      return new BaseObject();
    case NodeKind::Tag:
      if (t.id == Tuvw) return new UVWTag();
      if (t.id == Tnormal) return new NormalTag();
      if (t.id == Tparticle) return new ParticleTag();
      return new BaseTag();
    case NodeKind::SceneHook: return new BaseSceneHook();
    case NodeKind::VideoPost: return new BaseVideoPost();
    case NodeKind::Material: return new BaseMaterial();
    case NodeKind::Shader: return new BaseShader();
    case NodeKind::GraphNode: return new GvNode();
  }
  return nullptr;
}

BaseList2D* NodeAccess::Alloc(LONG type, NodeKind kind) {
  const NodeType* t = FindNodeType(type);
  // The kind has to match as well, so asking for a tag with an object's id gives nullptr.
  if (!t || t->kind != kind) return nullptr;
  BaseList2D* node = MakeNode(*t);
  if (!node) return nullptr;
  node->type_ = t->id;
  node->nodeType_ = t;
  if (t->alloc) {
    NodeData* data = t->alloc();
    if (!data) {
      Free(node);
      return nullptr;
    }
    // Node and data are linked before `Init`, which already works on the node; `ClonerData::Init`,
    // for one, makes a tag on it.
    node->nodeData_ = data;
    data->node_ = node;
    if (!data->Init(node)) {
      // `Free` calls the plug-in's own `Free` here too, which therefore has to cope with an `Init`
      // that stopped halfway.
      Free(node);
      return nullptr;
    }
  }
  return node;
}

void NodeAccess::Free(GeListNode* node) {
  if (!node) return;
  // Taking the node out of its list is also what ends the child loop below: each freed child moves
  // `down_` on to the next.
  node->Remove();
  auto* b = dynamic_cast<BaseList2D*>(node);
  // The plug-in data is told first, while the children and the owned parts still exist.
  if (b && b->nodeData_) b->nodeData_->Free(b);
  while (GeListNode* c = node->down_) Free(c);
  if (!b) return;  // list heads are members of their owners
  b->FreeOwned();
  // Deleted after the owned parts, and the pointer is cleared so that the node's destructor finds
  // no stale one.
  delete b->nodeData_;
  b->nodeData_ = nullptr;
  delete b;
}

NodeKind NodeAccess::KindOf(const BaseList2D* node, Bool* known) {
  // A node without a registered type is reported as an object; only `known` tells it from a real
  // one.
  if (known) *known = node->nodeType_ != nullptr;
  return node->nodeType_ ? node->nodeType_->kind : NodeKind::Object;
}

BaseList2D* NodeAccess::Clone(const BaseList2D* src, LONG flags, AliasTrans* trans) {
  if (!src || !src->nodeType_) return nullptr;
  // `Init` has run on the copy by now, so it may own things the source also brings along, such as
  // the tag `ClonerData::CopyTo` clears up.
  BaseList2D* dest = Alloc(src->type_, src->nodeType_->kind);
  if (!dest) return nullptr;
  dest->name_ = src->name_;
  dest->bits_ = src->bits_;
  dest->objectBits_ = src->objectBits_;
  dest->data_ = src->data_;
  src->CopyHostData(dest, flags, trans);
  auto* s = const_cast<BaseList2D*>(src);
  // Runs after the host data is copied, because a plug-in may have to adjust it. If it refuses,
  // the whole copy is dropped.
  if (src->nodeData_ && dest->nodeData_ && !src->nodeData_->CopyTo(dest->nodeData_, s, dest, flags, trans)) {
    Free(dest);
    return nullptr;
  }
  // Recorded only when the copy can no longer fail, so `trans` never refers to a copy freed above.
  if (trans) trans->Record(src, dest);
  if (!(flags & COPYFLAGS_NO_HIERARCHY)) {
    for (GeListNode* c = src->down_; c; c = c->next_) {
      auto* child = dynamic_cast<BaseList2D*>(c);
      // A child that cannot be copied is left out and its siblings still follow, in their order.
      BaseList2D* copy = child ? Clone(child, flags, trans) : nullptr;
      if (copy) copy->InsertUnderLast(dest);
    }
  }
  return dest;
}

void NodeAccess::Restore(BaseList2D* node, const BaseList2D* snapshot) {
  // A snapshot of another type changes nothing. Otherwise the contents are replaced while the node
  // keeps its place in the hierarchy.
  if (!node || !snapshot || node->type_ != snapshot->type_) return;
  node->name_ = snapshot->name_;
  node->bits_ = snapshot->bits_;
  node->objectBits_ = snapshot->objectBits_;
  node->data_ = snapshot->data_;
  if (auto* op = dynamic_cast<BaseObject*>(node)) {
    auto* so = static_cast<const BaseObject*>(snapshot);
    op->SetMl(so->ml_);
    op->SetDeformMode(so->enabled_);
    if (auto* po = dynamic_cast<PointObject*>(op)) {
      po->points_ = static_cast<const PointObject*>(so)->points_;
      po->pointSelection_ = static_cast<const PointObject*>(so)->pointSelection_;
    }
    if (auto* pg = dynamic_cast<PolygonObject*>(op)) pg->polygons_ = static_cast<const PolygonObject*>(so)->polygons_;
  }
  if (auto* vt = dynamic_cast<VariableTag*>(node)) {
    vt->data_ = static_cast<const VariableTag*>(snapshot)->data_;
    vt->count_ = static_cast<const VariableTag*>(snapshot)->count_;
  }
  auto* s = const_cast<BaseList2D*>(snapshot);
  // The node's plug-in data is already in use, so `CopyTo` must release what it replaces, as
  // `MoTagData::CopyTo` does.
  if (snapshot->nodeData_ && node->nodeData_) snapshot->nodeData_->CopyTo(node->nodeData_, s, node, 0, nullptr);
  node->SetDirty(DIRTYFLAGS_DATA);
}

void NodeAccess::InstallCache(BaseObject* op, BaseObject* cache) {
  // Installing the cache already in place must stop here, or it would be freed and then stored
  // again.
  if (op->cache_ == cache) return;
  if (op->cache_) {
    GeListNode* old = op->cache_;
    // Cleared before the old cache is freed, so nothing that runs meanwhile can reach it through
    // the object.
    op->cache_ = nullptr;
    Free(old);
  }
  op->cache_ = cache;
  if (cache) {
    cache->Remove();
    // Every object of the cache answers the generator as its cache parent.
    for (GeListNode* n = cache; n;) {
      if (auto* o = dynamic_cast<BaseObject*>(n)) o->cacheParent_ = op;
      // Walks the tree without recursion: down first, then to the next sibling, else up until a
      // node has one. For a root with A (child A1) and B the order is root, A, A1, B. Stopping at
      // `cache` keeps the walk inside its tree.
      if (n->down_) {
        n = n->down_;
        continue;
      }
      while (n && n != cache && !n->next_) n = n->up_;
      if (!n || n == cache) break;
      n = n->next_;
    }
  }
  op->SetDirty(DIRTYFLAGS_CACHE);
}

void NodeAccess::InstallDeformCache(BaseObject* op, BaseObject* deformed, ULLONG stamp) {
  // The stamp is stored even if the copy stays the same, so the copy counts as made from the
  // current state.
  op->deformStamp_ = stamp;
  if (op->deformCache_ == deformed) return;
  if (op->deformCache_) {
    GeListNode* old = op->deformCache_;
    op->deformCache_ = nullptr;
    Free(old);
  }
  op->deformCache_ = deformed;
  if (deformed) {
    deformed->Remove();
    // Only the top object gets its cache parent here, whereas `InstallCache` sets it throughout
    // the tree.
    deformed->cacheParent_ = op;
  }
  op->SetDirty(DIRTYFLAGS_CACHE);
}

void NodeAccess::MarkBuilt(BaseObject* op) {
  // Notes the dirty values the cache was built from, so a later difference shows that the object
  // has changed since.
  op->builtData_ = op->GetDirty(DIRTYFLAGS_DATA);
  op->builtMatrix_ = op->GetDirty(DIRTYFLAGS_MATRIX);
}

}  // namespace hostimpl
