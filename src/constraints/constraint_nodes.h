// @brief The host objects of the constraints. `C4D_Constraint_Base_Object` carries what every
// constraint object shares: the remap and intensity defaults, the field display with its three
// region handles, the empty geometry and the type test for the constraint description base. The
// kinds on it add their own parameters, link buttons and drop checks:
//
//   "CS::Grid Value"            C4D_Constraint_GridValue_Object           (GridValueConstraint)
//   "CS::Grid Channel Average"  C4D_Constraint_GridChannelAverage_Object  (ChannelAverageConstraint)
//   "CS::Obstacle Fractions"    C4D_Constraint_Fractions_Object           (FractionsConstraint)
//   "CS::Volume"                C4D_Constraint_Volume_Object              (VolumeConstraint)
//   "CS::Falloff"               C4D_Constraint_Quadrics_Object            (QuadricsConstraint)
//
// A kind's `Init` writes its own values and ends in `InitConstraint`:
//
//   BaseObject* falloff = BaseObject::Alloc(1300156);   // a sphere of radius 20
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_constraint.h"
#include "description/tl_constraint_fractions.h"
#include "description/tl_constraint_gridaverage.h"
#include "description/tl_constraint_gridvalue.h"
#include "description/tl_constraint_quadratic.h"
#include "description/tl_constraint_volume.h"

class BaseDraw;
class BaseDrawHelp;

// Host ids the constraint objects use.
enum : LONG {
  ID_TLCONSTRAINT_GRIDVALUE = 1300021,
  ID_TLCONSTRAINT_GRIDAVERAGE = 1300023,
  ID_TLCONSTRAINT_FRACTIONS = 1300149,
  ID_TLCONSTRAINT_VOLUME = 1300019,
  ID_TLCONSTRAINT_FALLOFF = 1300156,
};

class C4D_Constraint_Base_Object : public C4D_TolumNode {
 public:
  // The shared remap and display defaults, then the node base's values; every kind's Init ends here.
  Bool InitConstraint(GeListNode* node);
  // TRUE for the constraint description base; otherwise the node base's answer.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
  // The field display parameters are enabled exactly while the field (8102) is on.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  // Three handles, one per axis of the field box, while the display and the field are on.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  // The dragged component of the field box, never negative.
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // Draws the field of a clone of the scene's engine constraint (pass 0): 1 when drawn, 2 when not.
  // Without a field only the pen is set, to the colour times the intensity.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_Constraint_GridValue_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The channel button, the drop check of the channel link, and after an edit the band copied into
  // the remap's input range; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The speed scale only for a vector channel or a fluid container; the remap's input range and
  // curve never (the band stands for them).
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Constraint_GridChannelAverage_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The channel button; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Nothing to show: the average has no field.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_Constraint_Fractions_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The solver button; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Constraint_Volume_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The volume button and the drop check of the volume link; answers every message itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The distance scaling and the remap curve only with a volume linked (not with a liquid).
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Constraint_Quadrics_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // After an edit a torus's tube radius never exceeds its ring radius; answers every message itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The radius for the sphere, the size for the other shapes.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The field handles, then the size handles of the shape: 1 for the sphere, 2 for the torus, 3
  // for the others; none while the display is off.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The field, then the shape's outline in the object's frame, fainter as the intensity falls.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

// Wire outlines of the falloff shapes under m. The cylinder stands on y from -a.y to a.y (the height
// its falloff reaches); the torus rings lie in the x-z plane.
void DrawCylinderOutline(const Matrix& m, BaseDraw* bd, const Vector& a);
void DrawTorusOutline(const Matrix& m, BaseDraw* bd, Real ring, Real tube);
