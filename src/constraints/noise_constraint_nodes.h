// @brief The host object of the noise constraint ("CS::Noise") with its preview button (1000):
// the button's image is redrawn whenever a noise parameter (1001 to 1014) changed since it was
// last drawn.
//
//   BaseObject* noise = BaseObject::Alloc(ID_TLCONSTRAINT_NOISE);   // type 13, scale 1, 3 octaves
#pragma once

#include "constraints/constraint_nodes.h"

#include "description/tl_constraint_noise.h"

enum : LONG { ID_TLCONSTRAINT_NOISE = 1300020 };

class C4D_Constraint_Noise_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The noise types from the host's noise menu; the remap's clamps and input range never.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The preview button's value: this node, its id and the change counter.
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override;
  // Setting the preview resets the counter; setting a noise parameter counts a change.
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override;
  // The preview image on the host's request; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;

  ULONG GetPreviewCounter() const { return previewCounter_; }

 private:
  ULONG previewCounter_ = 0;
};
