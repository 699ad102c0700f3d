// @brief The host node of the follow-spline particle operator ("POP::Follow Spline",
// `C4D_Operator_FollowSpline_Object`, engine `Pop_FollowSpline`). Its spline field takes host
// splines: the spline button lists the document's splines and offers the host's spline primitives
// and a particle tracer, and only splines may be dropped onto it.
//
//   BaseObject* op = BaseObject::Alloc(1300162);   // random anchors 20 units off the spline, loop
#pragma once

#include "nodebase/tolum_node.h"

#include "description/tl_pop_followspline.h"

enum : LONG { ID_TLPOPFOLLOWSPLINE = 1300162 };

class C4D_Operator_FollowSpline_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // Buttons 1003, 1017, 1019 over the node's scene, then the spline button 1001 (answered TRUE);
  // the drop check of field 1000.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // 1010 hidden for anchor mode 3, 1011 shown only for it.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
