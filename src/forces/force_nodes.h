// @brief The host objects of the forces. Three bases carry what every force shares: the display
// parameters with their region handles and enabling rules, the particle-group button of the
// display, the description adjustments and the empty geometry:
//
//   C4D_Force_Base_Object          grid forces ("GF::"): three handles on the display region
//   C4D_ForceParticle_Base_Object  particle forces ("PF::"): one handle, the search radius
//   C4D_ForceDual_Base_Object      grid or particle forces ("DF::"): parameter 8107 picks the body
//
// and the concrete forces on them: "GF::External" (`C4D_Force_Gravity_Object`, engine
// `Force_Gravity`), "GF::Swirling", "GF::Particle Turbulence", "DF::Buoyancy", "DF::Field Curl",
// "DF::Follow Spline" (its spline link offers host splines, not scene nodes), and the two with a viewport gizmo around their axis, "DF::TrigoWave" and "DF::Vortex".
// A concrete `Init` writes its own values and ends in the base's; its `Message` answers its link
// buttons and ends in the base's:
//
//   BaseObject* force = BaseObject::Alloc(1300014);   // points down with strength 1.0
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_force_base.h"
#include "description/tl_force_buoyancy.h"
#include "description/tl_force_curl.h"
#include "description/tl_force_followspline.h"
#include "description/tl_force_gravity.h"
#include "description/tl_force_particleturbulence.h"
#include "description/tl_force_swirling.h"
#include "description/tl_force_trigowave.h"
#include "description/tl_force_vortex.h"

// Host ids the force objects use.
enum : LONG {
  ID_TLFORCE_DESCRIPTION_BASE = 13000140,  // tl_force_base
  ID_TLFORCE_GRAVITY = 1300014,
  ID_TLFORCE_BUOYANCY = 1300015,
  ID_TLFORCE_SWIRLING = 1300016,
  ID_TLFORCE_TURBULENCE = 1300017,
  ID_TLFORCE_TRIGOWAVE = 1300089,
  ID_TLFORCE_VORTEX = 1300115,
  ID_TLFORCE_CURL = 1300142,
  ID_TLFORCE_FOLLOWSPLINE = 1300161,
  ID_TLFORCE_PARTICLE_GROUP = 1300036,
};

class C4D_Force_Base_Object : public C4D_TolumNode {
 public:
  // The display defaults, then the node base's values.
  Bool Init(GeListNode* node) override;
  // The particle-group button 8105 opens its menu and answers TRUE; everything else (and 8105
  // outside a scene) goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // TRUE for the force description base; otherwise the node base's answer.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The display parameters are enabled while the field display (8102) is on.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  // Three handles, one per axis of the display region, while the display and the field are on.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  // The dragged component of the region, never negative.
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The field of a copy of the engine force on the display lattice (lines), with the first
  // solver's velocity channel as its input; without a scene, the field display or the engine force,
  // only the pen is set (colour x 1103) and 2 answered.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_ForceParticle_Base_Object : public C4D_Force_Base_Object {
 public:
  // Shows the particle display parameters, hides the spacing, then the grid base's adjustments.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The particle display parameters also need a linked particle group.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // One handle: the search radius along x.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The field at the particles of the linked group (8104) within the radius 8101.x.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

// Each display operation is the particle base's while 8107 is set, else the grid base's.
class C4D_ForceDual_Base_Object : public C4D_ForceParticle_Base_Object {
 public:
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;

 private:
  static Bool OnParticles(const GeListNode* node);
};

class C4D_Force_Gravity_Object : public C4D_Force_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The emission-settings (1005) and alignment (1004) buttons, over the active document's scene.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The direction is hidden while an alignment object is linked.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Force_Buoyancy_Object : public C4D_ForceDual_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The channel and time-window buttons, over the active document's scene.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Force_Swirling_Object : public C4D_Force_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The time-window button.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Force_ParticleTurbulence_Object : public C4D_Force_Base_Object {
 public:
  // Besides the values, a four-knot kernel curve.
  Bool Init(GeListNode* node) override;
  // The vortex-particle, kernel and time-window buttons, over the active document's scene.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The kernel parameter and the curve show only for the kernel types that use them; a linked
  // kernel object replaces the built-in kernel's type.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Force_Curl_Object : public C4D_ForceDual_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Force_FollowSpline_Object : public C4D_ForceDual_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The spline button (1001) lists the active document's splines and offers the spline primitives
  // and a particle tracer; it answers TRUE at once. The time-window button as usual.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

// The wave and vortex forces draw a yellow gizmo around their z axis in the handle pass; a hidden
// object skips the object pass, so the host leaves out its handle pass too.
class C4D_Force_TrigoWave_Object : public C4D_ForceDual_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The gizmo's shape follows the wave type.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_Force_Vortex_Object : public C4D_ForceDual_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

// The wave gizmo's curves: n points from the frame origin along its third axis over `length`,
// lifted along its first axis: by a smooth step up to 100, or by 50 times a noise of the point.
// Nothing for n < 1.
void DrawSmoothStepCurve(const Matrix& frame, BaseDraw* bd, Real length, LONG n);
void DrawNoiseCurve(const Matrix& frame, BaseDraw* bd, Real length, LONG n);
