// @brief The host nodes of the geometry the scene turns into engine objects: the "Mesh" node
// (`C4D_Mesh_Object`, engine `Mesh`), the "ROP::Forces" node (`C4D_Operator_RigidForces_Object`,
// engine `Bullet_VelocityEmitter`) and the "Obstacle" tag (`C4D_Obstacle_Tag`), which carries the
// rigid-body settings a mesh's body reads.
//
// Each keeps its settings in its parameter container; `Init` writes the defaults:
//
//   BaseObject* node = BaseObject::Alloc(1300143);         // a mesh node
//   node->GetDataInstance()->SetLink(1000, polygonObject);  // its geometry
//   node->MakeTag(1300111);                                 // makes it an obstacle
#pragma once

#include "nodebase/tolum_node.h"

// Parameters of the "Mesh" and "ROP::Forces" nodes: the symbols of their description resources.
#include "description/tl_mesh.h"
#include "description/tl_rigid_forces.h"

class C4D_Mesh_Object : public C4D_TolumNode {
 public:
  // The node base's values, then priority offset -10 and display ranges 10.
  Bool Init(GeListNode* node) override;
  // The obstacle button adds the Obstacle tag, or removes the one there is; every message answers
  // TRUE and none goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The display parameters follow the display switch.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_Operator_RigidForces_Object : public C4D_TolumNode {
 public:
  // Empty volume and force lists, mode 0, include mode; then the node base's values.
  Bool Init(GeListNode* node) override;
  // The rigid-body (1100) and force (1101) buttons; every message then goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Obstacle_Tag : public TagData {
 public:
  // The rigid-body defaults.
  Bool Init(GeListNode* node) override;
  // Mass in mass mode 0, density in mode 1; the recording parameters by the recording switches.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
