// @brief The node interface of the system: the host object data class every node of the system,
// and every node of another plug-in that takes part in a simulation, derives from.
//
// The engine objects that stand for other plug-ins' nodes reach the node data of their host
// object and call these operations directly; the defaults make a node take part with no data
// kinds, never dirty, with nothing to read or resolve:
//
//   class MyForce : public QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData {
//     Bool IsDirty() override { return changed_; }
//   };
#pragma once

#include "host/node_data.h"

class BaseSceneHook;

namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API {

class TLNodeData : public ObjectData {
 public:
  // Slots 32-37, after the host's.
  // Adds the node's data-kind bits to `flags`.
  virtual void AddDataFlags(ULONG& flags) {}
  virtual Bool IsDirty() { return FALSE; }
  // Draws what the node shows in the viewport for its simulation; 1 when drawn.
  virtual LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) { return 1; }
  virtual Bool ReadParameters(BaseObject* op) { return op != nullptr; }
  virtual Bool ResolveLinks(BaseObject* op, BaseSceneHook* hook) { return op && hook; }
  virtual void ReleaseLinks() {}
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API
