// @brief The "VRay Gizmo" tag: keeps the cube primitive it sits on fitted to the world box of a
// simulation grid channel (parameter 2000), so that an outside renderer's volume box follows a
// growing or moving domain. Every execution sets the cube's size to the grid's world size and its
// position to the grid's centre; the cube's axes stay.
//
//   BaseTag* tag = cube->MakeTag(ID_VRAY_GIZMO_TAG);
//   hostkit::SetLinkParam(tag, VRAYGIZMO_CHANNEL, densityChannel);
#pragma once

#include "description/tl_vraygizmo.h"
#include "host/node_data.h"

constexpr LONG ID_VRAY_GIZMO_TAG = 1026824;

class VRayGizmoTag : public TagData {
 public:
  // Anything missing (not a cube, no link, no scene, no channel, no grid) leaves the cube as it
  // is. Always EXECUTIONRESULT_OK.
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;
};
