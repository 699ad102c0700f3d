// @brief The "Constructive Solid Geometry (CSG)" host object (`C4D_CSG_Object`, engine
// `CSGoperatorGrid`): links two volumes, picks them from menus and draws the combined distance
// grid like any volume object.
//
//   BaseObject* csg = BaseObject::Alloc(1300034);
//   csg->GetDataInstance()->SetLink(TLCSG_FIRST, volumeA);
//   csg->GetDataInstance()->SetLink(TLCSG_SECOND, volumeB);
//   csg->GetDataInstance()->SetLong(TLCSG_OPERATION, TLCSG_OPERATION_DIFFERENCE);
#pragma once

#include "description/tl_csg.h"
#include "geometry/volume_nodes.h"

enum : LONG { ID_TLCSG_OBJECT = 1300034 };

class C4D_CSG_Object : public C4d_Volume_Base {
 public:
  // The combination's defaults and an empty constraint list, then the volume base's.
  Bool Init(GeListNode* node) override;
  // The two link menus (1004, 1005); every message answers TRUE.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The combined distance grid, in the object pass.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};
