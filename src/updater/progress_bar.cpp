/*
 * Paints a progress bar from a stored fraction and amount. SetValues only stores, and the picture
 * changes when the timer's Redraw leads the host to DrawMsg. Init resets the fraction alone, so a
 * bar attached again keeps its name and amount.
 */
#include "updater/progress_bar.h"

#include <algorithm>
#include <cmath>

#include "host/ge_dialog.h"

Bool ProgressBar::Init() {
  fraction_ = 0.0f;
  return TRUE;
}

void ProgressBar::SetValues(SReal fraction, String name, String amount) {
  fraction_ = fraction;
  name_ = std::move(name);
  amount_ = std::move(amount);
}

void ProgressBar::DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) {
  OffScreenOn(x1, y1, x2, y2);
  DrawSetPen(COLOR_BG);
  DrawRectangle(x1, y1, x2, y2);
  // Tested before the conversion below, since turning a NaN into an integer is undefined.
  const bool known = std::isfinite(fraction_);
  // Beyond the area the host clips; the clamps only keep the pixel count an integer.
  const LLONG width = known ? LLONG(std::clamp(float(x2 - x1) * fraction_, 0.0f, 1.0e9f)) : 0;
  if (width > 0) {
    DrawSetPen(Vector(0.8, 0.8, 0.8));
    DrawRectangle(x1, y1, LONG(std::min<LLONG>(x1 + width, 0x7fffffff)), y2);
  }
  DrawSetTextCol(Vector(0.2, 0.2, 0.2), COLOR_BGEDIT);
  if (!amount_.Content() || !known) return;
  const String caption = RealToString(Real(fraction_) * 100.0, -1, -1, FALSE, '0') + " % | Downloaded: " + amount_;
  DrawText(caption, x1 + 10, y1, 0);
}
