/*
 * Raises dirty flags on the object that carries the tag each time Execute runs, as its mode asks.
 * The time and child modes compare against lastTime_ and lastChildDirty_ and store the new value
 * when they mark, so an unchanged scene marks nothing. Init writes the time mode into the
 * container; a container without a mode is treated as "always".
 */
#include "utilities/refresh_tag.h"

#include <memory>

#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/file_system.h"
#include "host/plugin_registration.h"

NodeData* CSTag::Alloc() { return new CSTag(); }

Bool CSTag::Init(GeListNode* node) {
  static_cast<BaseList2D*>(node)->GetDataInstance()->SetLong(DIRTYTAG_MODE, DIRTYTAG_MODE_TIME);
  lastTime_ = 0.0;
  return TRUE;
}

LONG CSTag::Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread*, LONG, LONG) {
  if (!tag || !op) return EXECUTIONRESULT_OK;
  switch (tag->GetDataInstance()->GetLong(DIRTYTAG_MODE, DIRTYTAG_MODE_ALWAYS)) {
    case DIRTYTAG_MODE_ALWAYS:
      op->SetDirty(DIRTYFLAGS_DATA);
      break;
    case DIRTYTAG_MODE_TIME: {
      if (!doc) break;
      const BaseTime t = doc->GetTime();
      // A zero denominator counts as time 0, which avoids dividing by it.
      const Real now = t.GetDenominator() == 0 ? 0.0 : Real(t.GetNumerator()) / Real(t.GetDenominator());
      if (now == lastTime_) break;
      op->SetDirty(DIRTYFLAGS_DATA);
      lastTime_ = now;
      break;
    }
    case DIRTYTAG_MODE_CHILD: {
      BaseObject* child = op->GetDown();
      if (!child) break;
      const ULONG dirty = child->GetDirty(DIRTYFLAGS_DATA);
      // Any difference counts, not just an increase.
      if (dirty == lastChildDirty_) break;
      lastChildDirty_ = dirty;
      op->SetDirty(DIRTYFLAGS_MATRIX | DIRTYFLAGS_DATA);
      break;
    }
    default:
      break;
  }
  return EXECUTIONRESULT_OK;
}

Bool RegisterRefreshTag() {
  std::unique_ptr<BaseBitmap, void (*)(BaseBitmap*)> icon(BaseBitmap::Alloc(), [](BaseBitmap* b) { BaseBitmap::Free(b); });
  // The icon is optional: if it fails to load, registration goes on with a null one.
  if (icon && icon->Init(GeGetPluginPath() + Filename("res") + Filename("icons") + Filename("cstag.tif")) != IMAGERESULT_OK) icon.reset();
  return RegisterTagPlugin(CSTag::kPluginId, String("Refresh"), TAG_VISIBLE | TAG_EXPRESSION, &CSTag::Alloc,
                           String("bx_dirtytag"), icon.get(), 0);
}
