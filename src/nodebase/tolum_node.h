// @brief The base of every host node object of the system: the common parameters (stage,
// priority, run-alone flag, constraint list), an own particle group stored with the document,
// drag and drop of node groups onto link fields, and the empty generator output every node has.
//
// Node classes derive from it, add their fields behind it and call the base from their overrides:
//
//   class C4D_Example_Object : public C4D_TolumNode {
//    public:
//     Bool Init(GeListNode* node) override {
//       static_cast<BaseList2D*>(node)->GetDataInstance()->SetReal(1000, 1.0);
//       return C4D_TolumNode::Init(node);
//     }
//   };
#pragma once

#include "nodebase/tl_node_data.h"
#include "particles/particle_group.h"

class AtomArray;
class Description;

// Ids the node base knows.
enum : LONG {
  ID_TOLUM_SCENE_ROOT = 1300000,  // every node of the system is an instance of it
  ID_TOLUM_NODE_GROUP = 1300150,
  ID_TOLUM_SCENE_HOOK = 1024054,
  // Description bases of the constraint classes the constraint button offers.
  ID_TOLUM_CONSTRAINT_BASE = 13000180,
  ID_TOLUM_CONSTRAINT_PLUGIN_BASE = 1300139,
};

// Common parameters of every node.
enum : LONG {
  TLBASE_CONSTRAINTS = 2502,
  TLBASE_ADDCONSTRAINT = 2504,
  TLBASE_ITERATIONS = 2604,
  TLBASE_STAGE = 10001,
  TLBASE_PRIORITY = 10002,
  TLBASE_RUNALONE = 10003,
  TLBASE_GROUP = 10000,  // the group that holds the common parameters
};

// The first disk level whose node streams carry the node's particles.
constexpr LONG TOLUM_PARTICLE_DISKLEVEL = 26000;

class C4D_TolumNode : public QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData {
 public:
  C4D_TolumNode();
  ~C4D_TolumNode() override;

  // Writes the common parameters.
  Bool Init(GeListNode* node) override;
  // Releases the particles.
  void Free(GeListNode* node) override;
  // The particle block, from disk level 26000 on: a Long count, then that many particles.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // Render notification, node-group drops onto link fields and the constraint button.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // Every node answers TRUE for the scene root object's type.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
  // The registered description of the node's type.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // An empty polygon object after any change, else the cache.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // TRUE while a render that is not external runs.
  Bool rendering = FALSE;
  // TRUE between an accepted node-group drop check and the parameter change that follows.
  Bool dropPending = FALSE;
  QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup particles;

 private:
  Bool CheckDrop(GeListNode* node, void* data);
  void ResolveDrop(GeListNode* node, void* data);
  // The constraint button: links a constraint of the document's scenes, or a new one, into 2502.
  void AddConstraint(GeListNode* node, void* data);
};

// The parameter container of a node; null when the node is no host object.
BaseContainer* NodeContainer(GeListNode* node);
const BaseContainer* NodeContainer(const GeListNode* node);

// Depth first below `stop`: the first child of `op`, else its next sibling, else the next sibling
// of its nearest ancestor below `stop`; none at the end. Walks a group's inner nodes from
// `stop->GetDown()`.
BaseObject* NextInTree(BaseObject* op, BaseObject* stop);

// Sets the hide flag of parameter `id` of `description` when it has that element.
void HideDescriptionParameter(Description* description, AtomArray* objects, LONG id, Bool hide);

// The opening of a node's own description operation: FALSE when the node or the description is
// missing or `flags` refuse loading (4); unless `flags` say it is loaded already (2), loads the
// registered description of the node's type, FALSE when there is none. Leaves `flags` alone.
Bool LoadNodeDescription(GeListNode* node, Description* description, LONG flags);

// Builds `node`'s description as the host does for its parameter editor.
Bool BuildNodeDescription(GeListNode* node, Description* description);
