// @brief The "Refresh" tag: marks the object it sits on as changed, so that whatever depends on it
// is rebuilt: at every evaluation, when the document time moved, or when the first child changed.
#pragma once

#include "description/bx_dirtytag.h"
#include "host/node_data.h"
#include "host/types.h"

class CSTag : public TagData {
 public:
  static constexpr LONG kPluginId = 1023007;

  static NodeData* Alloc();

  // Mode "when the time changes"; the last time 0.0.
  Bool Init(GeListNode* node) override;
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;

 private:
  // Live only in memory: after loading, the first evaluation compares against these starts.
  ULONG lastChildDirty_ = 0;
  Real lastTime_ = 0.0;
};

// Registers the tag with its description and icon; nothing in the plug-in calls it.
Bool RegisterRefreshTag();
