// @brief "CS::Distance To Object" (`C4D_Constraint_VoxelDistance_Object`, plug-in id 1300018), the
// host object of `VoxelDistanceConstraint`: the measured object, the distance at which the factor
// reaches its top, the mesh and spline modes, a distance handle and three circles of that radius.
// The remap's upper bound (1109) is hidden and kept equal to the distance.
//
//   BaseObject* c = BaseObject::Alloc(ID_TLCONSTRAINT_DISTANCE);   // 100 units, nearest segment
#pragma once

#include "constraints/constraint_nodes.h"
#include "description/tl_constraint_voxeldistance.h"

enum : LONG {
  ID_TLCONSTRAINT_DISTANCE = 1300018,
};

class C4D_Constraint_VoxelDistance_Object : public C4D_Constraint_Base_Object {
 public:
  // Distance 100, nearest vertex, nearest segment, and 1109 equal to the distance.
  Bool Init(GeListNode* node) override;
  // The object button, and after an edit the distance copied into 1109; answers every message
  // itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The mesh mode only for a linked mesh node, the spline mode only for a spline; 1109 never.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The field handles, then the distance handle (the only one while the field is off); none while
  // the display is off.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  // The distance handle sets 1001 (and 1109), never below 0.
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The field, then three circles of the distance's radius around the object.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};
