// @brief The host nodes of the particle operators that read a particle's neighbourhood. A node
// holds parameters only; the scene's factory makes the engine operator from its plug-in id:
//
//   "POP::Weak Spring"        `C4D_ParticleForce_Corrector_Object`       engine `ParticleForce_Corrector`
//   "POP::Surface Tension"    `C4D_ParticleForce_SurfaceTension_Object`  engine `ParticleForce_SurfaceTension`
//   "POP::Surface Properties" `C4D_ParticleSurface_Properties_Object`    engine `PSurface_Properties`
//   "POP::Thin Sheet"         `C4D_ParticleSheet_Object`                 engine `ParticleSheet`
//   "POP::Volume Properties"  `C4D_ParticleVolumeProperties_Object`      engine `ParticleVolumeProperties`
//
// The values a new node writes are not the engines' fallbacks: a new weak spring pushes with
// strength 5.0 over half a voxel, while an engine whose node is gone falls back to 50.0 and 1.4.
// Their buttons work over the scene of the active document:
//
//   BaseObject* spring = BaseObject::Alloc(ID_TLPFORCE_CORRECT);
//   DescriptionCommand cmd;
//   cmd.id = DescID(TLPCORRECT_SOLVER_LINK);      // the liquid containers, or "Liquid Dynamics"
//   spring->Message(MSG_DESCRIPTION_COMMAND, &cmd);
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_pforce_correct.h"
#include "description/tl_pforce_tension.h"
#include "description/tl_psheet.h"
#include "description/tl_psurfaceproperty.h"
#include "description/tl_pvaluetoproperty.h"

// Plug-in ids of the surface operator nodes.
enum : LONG {
  ID_TLPFORCE_CORRECT = 1300054,
  ID_TLPSHEET = 1300064,
  ID_TLPVOLUMEPROPERTIES = 1300065,
  ID_TLPFORCE_TENSION = 1300078,
  ID_TLPSURFACEPROPERTIES = 1300079,
};

class C4D_ParticleForce_Corrector_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group (1003), liquid container (1004) and time-window (1007) buttons.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The particle type only with a group linked.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_ParticleForce_SurfaceTension_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group (1003) and liquid container (1004) buttons.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_ParticleSurface_Properties_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group button (1002).
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Radii and kernels of what is not computed are hidden.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A common radius greys out the three own ones; any curvature forces the normals on.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_ParticleSheet_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group button (1010).
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_ParticleVolumeProperties_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group (1006) and kernel (1013) buttons.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A linked kernel object replaces the built-in kernel type.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The particle type only with a group linked.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
