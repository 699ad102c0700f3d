// @brief The host objects of the grid emitter: "Emitter::Grid" (`C4D_GridEmitter_Object`, engine
// `ObjectGridEmitter`), which writes into the channels of its channel pairs inside a volume and
// builds ready-made pairs, loop windows and pressure emitters on request, and "Value"
// (`C4D_EmissionRate_Object`, engine `EmissionRate`), the emission rate other nodes link.
//
//   BaseObject* emitter = BaseObject::Alloc(1300005);
//   DescriptionCommand cmd;
//   cmd.id = DescID(TLGRIDEMITTER_NEW_PAIR);
//   emitter->Message(MSG_DESCRIPTION_COMMAND, &cmd);   // a channel pair with its settings below
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_gridemitter.h"
#include "description/tl_rate.h"

// Plug-in ids of the emitter objects.
enum : LONG {
  ID_TLGRIDEMITTER = 1300005,
  ID_TLEMISSIONRATE = 1300011,
};

class InExcludeData;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumScene;
class iBase;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// The candidates of a volume link button: enabled geometry with the volume kind, and whatever
// reports every data kind.
void CollectEmittingGeometry(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, const InExcludeData* list,
                             std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& out);

class C4D_GridEmitter_Object : public C4D_TolumNode {
 public:
  // An empty channel-pair list, then the node base's values.
  Bool Init(GeListNode* node) override;
  // The link and building buttons, in a simulation of the active document; every message then
  // goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_EmissionRate_Object : public C4D_TolumNode {
 public:
  // The four values only: the node base's parameters stay unset.
  Bool Init(GeListNode* node) override;
  // Shows the value of the chosen kind; the node base's group stays hidden.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
