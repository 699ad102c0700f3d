// @brief The "MultiVolume" host object (`C4D_MultiVolume_Object`, engine `MultiVolume`): a
// "Volume" object whose source is an object list (1100) of "Mesh" and "MultiMesh" nodes instead of
// one link; every listed mesh and every clone becomes a volume of its own.
//
//   BaseObject* volumes = BaseObject::Alloc(1300133);
//   hostkit::AddToList(volumes, TLVOLUMEMULTI_OBJECTS, meshNodeA);
//   hostkit::AddToList(volumes, TLVOLUMEMULTI_OBJECTS, meshNodeB);
#pragma once

#include "geometry/volume_nodes.h"

// Parameters besides the "Volume" object's: the symbols of the description resource.
#include "description/tl_volume_multi.h"

enum : LONG {
  ID_TLVOLUME_MULTI_OBJECT = 1300133,
};

class C4D_MultiVolume_Object : public C4D_Volume_Object {
 public:
  // An empty object list, then the "Volume" object's defaults.
  Bool Init(GeListNode* node) override;
  // The link button of the object list; then, as every message, the "Volume" object's handling.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The "Volume" object's description without its single source link and that link's button.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The distance grid of every member volume, in the object pass.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};
