// @brief The host objects of the grid channels: "Scalar", "Vector", "Temperature", "Fuel" and
// "Fire". The scene's factory turns each into its engine channel, which reads the parameters these
// objects initialise; here live the defaults, the parameter rules, the range check after an edit,
// what may be dropped onto the operator list, and the advection operator a channel makes for
// itself (from the menu, or with its button):
//
//   BaseObject* smoke = BaseObject::Alloc(1300027);                 // 1050..1052 = 0, 1, 0
//   smoke->Message(MSG_MENUPREPARE, doc);                           // + "GOP::Advection" below it
//   C4D_GridChannel_Object::CreateAdvection(smoke, doc);            // another one, by hand
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_channel_base.h"
#include "description/tl_channel_fire.h"
#include "description/tl_channel_fuel.h"
#include "description/tl_channel_scalar.h"
#include "description/tl_channel_temp.h"
#include "description/tl_channel_vector.h"

// Host ids the channel objects use.
enum : LONG {
  ID_TLCHANNEL_SCALAR = 1300027,
  ID_TLCHANNEL_VECTOR = 1300030,
  ID_TLCHANNEL_TEMPERATURE = 1300112,
  ID_TLCHANNEL_FUEL = 1300028,
  ID_TLCHANNEL_FIRE = 1300029,
  ID_TLCHANNEL_ADVECTION = 1300122,  // "GOP::Advection"
  ID_TLCHANNELOP_MATH = 1300056,     // "COP::Math"
  ID_TLCHANNELOP_COFFEE = 1300059,   // "COP::Coffee"
};

// Parameters of the advection operator a channel links itself into.
enum : LONG {
  TLADVECTION_CHANNEL = 1000,
  TLADVECTION_SOLVER = 1005,
};

class C4D_GridChannel_Object : public C4D_TolumNode {
 public:
  // The shared display and channel defaults, then the node base's values.
  Bool Init(GeListNode* node) override;
  // The advection button (inside a scene), the range check of the scalar family, the advection
  // operator of a channel made from the menu, and the drop check of the operator list. Answers
  // TRUE to every message; none goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The display parameters of the chosen display type; the node base's pipeline group stays hidden.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The upper threshold only for the slice display.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // In the object pass: the grid box (1008), then the volume display (a scalar channel as a lit
  // volume, a vector channel as points) or the slice display of plane 1012; skipped without a
  // scene, an engine channel or its grid, or while hidden in the editor.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;

  // A new "GOP::Advection" (2001 = 2001) as the first child of `channel` in `doc`, recorded for
  // undo in the open group, linked to the channel (1000) and to the first solver of the channel's
  // scene (1005), set to run in stage 14 and sent message 5. Null when the class cannot be made.
  static BaseObject* CreateAdvection(BaseObject* channel, BaseDocument* doc);

 protected:
  // The scalar family keeps its maximum above its minimum; vector ranges are left alone.
  virtual Bool HasScalarRange() const { return TRUE; }
};

class C4D_ScalarChannel_Object : public C4D_GridChannel_Object {
 public:
  // The value range 0 to 1 and reset value 0, then the shared defaults.
  Bool Init(GeListNode* node) override;
};

class C4D_VectorChannel_Object : public C4D_GridChannel_Object {
 public:
  // The vector range (0, 0, 0) to (1, 1, 1), reset (0, 0, 0), colour by value off; then the shared
  // defaults.
  Bool Init(GeListNode* node) override;

 protected:
  Bool HasScalarRange() const override { return FALSE; }
};

class C4D_TempChannel_Object : public C4D_ScalarChannel_Object {
 public:
  // The scalar defaults with the maximum 5000.
  Bool Init(GeListNode* node) override;
  // The minimum is fixed.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_FuelChannel_Object : public C4D_ScalarChannel_Object {
 public:
  // The fuel value 600, then the scalar defaults.
  Bool Init(GeListNode* node) override;
  // The minimum is fixed.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_FireChannel_Object : public C4D_ScalarChannel_Object {
 public:
  // The combustion values 1600, 2.5 and 0.5, then the scalar defaults.
  Bool Init(GeListNode* node) override;
  // Minimum and maximum are fixed.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
