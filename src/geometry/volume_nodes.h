// @brief The host objects of the volumes: `C4d_Volume_Base`, the base of every volume host object
// (its drawing parameters and description bases), and the "Volume" object (`C4D_Volume_Object`,
// engine `VolumeMesh`), which links a "Mesh" node, toggles its Obstacle tag, builds ready-made
// node set-ups around itself and draws its distance grid in the viewport.
//
//   BaseObject* volume = BaseObject::Alloc(1028106);
//   volume->GetDataInstance()->SetLink(TLVOLUMEOBJ_SOURCE, meshNode);
//   volume->GetDataInstance()->SetBool(TLVOLUME_DISPLAY, TRUE);   // draw the surface band
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_base_volume.h"
#include "description/tl_volume.h"

namespace QUARN_GLOBAL {
template <class T, class U>
class EGrid;
}
namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class VolumeBase;
}

// Host ids the volume objects use.
enum : LONG {
  ID_TLVOLUME_OBJECT = 1028106,
  ID_TLVOLUME_DESCRIPTION_BASE = 1300131,   // tl_base_volume
  ID_TLDISPLAY_DESCRIPTION_BASE = 1300152,  // tl_base_display
  ID_TLVOLUME_OBSTACLE_TAG = 1300111,
  ID_TLVOLUME_MESH_NODE = 1300143,
  ID_TLVOLUME_CONSTRAINT = 1300019,  // "CS::Volume"
  ID_TLVOLUME_PF_ACCELERATION = 1300055,
  ID_TLVOLUME_GF_EXTERNAL = 1300014,
  ID_TLVOLUME_ALIGNMENT = 1300010,
};

class C4d_Volume_Base : public C4D_TolumNode {
 public:
  // The drawing defaults, then the node base's values.
  Bool Init(GeListNode* node) override;
  // TRUE for the volume and display description bases; otherwise the node base's answer.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;

  // Draws one engine volume's distance grid by the drawing parameters of `op` (modes 0 and 1: the
  // samples of the surface band as points or handles; mode 2: one slice), in world space. The
  // caller restores the object's matrix afterwards.
  static void DrawVolumeGrid(BaseObject* op, BaseDraw* bd, const QUARN_GLOBAL::QUARN_TOLUM::VolumeBase& volume);
  // The same for any placed grid of distances.
  static void DrawVolumeGrid(BaseObject* op, BaseDraw* bd, const QUARN_GLOBAL::EGrid<double, double>& grid);
  // The engine object a volume object's Draw shows, or null with `*result` the draw result to
  // answer at once (another pass, drawing off, hidden, no scene).
  static const QUARN_GLOBAL::QUARN_TOLUM::iBase* FindDrawnObject(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh, LONG* result);
};

class C4D_Volume_Object : public C4d_Volume_Base {
 public:
  // The volume defaults, then the base's.
  Bool Init(GeListNode* node) override;
  // The description commands 1013 to 1017; every message answers TRUE and none goes on to the
  // node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The distance grid of this object's engine volume, in the object pass.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};
