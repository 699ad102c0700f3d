// @brief The settings host nodes: settings that other nodes link to instead of carrying them
// themselves. They follow the frame of the operator nodes (operator_nodes.h):
//
//   "Duration"                     `C4D_Duration_Object`                  engine `Duration`
//   "Alignment"                    `C4D_AlignmentVector_Object`           engine `AlignmentVector3D`
//   "Falloff Kernel"               `C4D_Kernel_Object`                    engine `Kernel`
//   "Settings::Grid Emission"      `C4D_Emission_Object`                  engine `GridEmissionSettings`
//   "Settings::Particle Emission"  `C4D_ParticleEmissionSettings_Object`  engine `ParticleEmissionSettings`
//
// Every one passes every message on to the node base after its own buttons.
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_alignment.h"
#include "description/tl_duration.h"
#include "description/tl_emission_setting.h"
#include "description/tl_kernel.h"
#include "description/tl_particlemesh_emission_setting.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class TolumScene;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

class InExcludeData;

// Plug-in ids of the settings nodes.
enum : LONG {
  ID_TLDURATION_NODE = 1028240,
  ID_TLALIGNMENT_NODE = 1300010,
  ID_TLKERNEL_NODE = 1300066,
  ID_TLEMISSION_NODE = 1300024,
  ID_TLPEMISSION_NODE = 1300026,
};

// Kernel type that weighs by the curve 13.
constexpr LONG TLKERNEL_TYPE_CURVE = 12;

// The enabled emission rate objects (category 10, type 0): with `list` its listed hosts in list
// order, else every one of the scene in container order. Appends.
void CollectEmissionRates(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, const InExcludeData* list,
                          std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& out);

class C4D_Duration_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // Seconds or frames by 1008; the gap only with repetitions.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_AlignmentVector_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The object button (1004) offers the active document's objects, in a simulation only.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The direction shows in the direction mode only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Kernel_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The curve shows for the curve kernel only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Emission_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The emission value, cap and time-window buttons, in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A linked emission value hides the node's own value.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The weight curve is editable in curve weighting only.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_ParticleEmissionSettings_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The emission value, alignment and time-window buttons, in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A linked time window greys out the curve, a linked emission value the rate.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
