// @brief The host object of the surface reconstructor ("Surface Reconstructor", 1300032): its
// parameters, the link buttons of its particle group, kernel and liquid container, the settings
// group of the chosen method, and the reconstructed grid drawn like a volume.
//
//   BaseObject* r = BaseObject::Alloc(ID_TLSURFACE_RECONSTRUCTOR);
//   r->GetDataInstance()->SetLink(TLRECON_GROUP_LINK, group);
#pragma once

#include "geometry/volume_nodes.h"

#include "description/tl_surface_reconstruction.h"

enum : LONG {
  ID_TLSURFACE_RECONSTRUCTOR = 1300032,
};

class C4D_SurfaceReconstructor_Object : public C4d_Volume_Base {
 public:
  // The reconstructor's defaults, then the volume base's.
  Bool Init(GeListNode* node) override;
  // The link buttons 1019 (particle group), 1025 (kernel) and 1020 (liquid container), then the
  // node base's answer.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Group 2000 (the node base's constraints) shows with method 0 only, group 2001 with method 1 only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The engine reconstructor's implicit grid, in the object pass.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};
