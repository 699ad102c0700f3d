// Redraw requests for the views and the description pop-up message of parameters.
//
//   DrawViews(DRAWFLAGS_ONLY_ACTIVE_VIEW | DRAWFLAGS_NO_THREAD);
//   LONG n = hostimpl::DrawViewsRequests().size();   // recorded, nothing is drawn
#pragma once

#include <vector>

#include "host/desc_id.h"
#include "host/types.h"

enum : LONG {
  DRAWFLAGS_ONLY_ACTIVE_VIEW = 0x2,
  DRAWFLAGS_NO_THREAD = 0x400,
  DRAWFLAGS_FORCEFULLREDRAW = 0x8000,  // 32768
  // A parameter's pop-up button was pressed; the data is a `DescriptionPopup`.
  MSG_DESCRIPTION_POPUP = 300001046,
};

struct DescriptionPopup {
  DescID id;       // the parameter
  LONG chosen = 0;  // the entry chosen, 0 while none
};

// Asks for the views to be redrawn; the headless host only records the flags.
void DrawViews(LONG flags);

namespace hostimpl {
// The flags of every DrawViews call since the last clear.
std::vector<LONG> DrawViewsRequests();
void ClearDrawViewsRequests();
}  // namespace hostimpl
