// A horizontal bar filled to a fraction, with a caption once an amount has been set: the updater
// window shows one per package row, and redraws them from their own timers.
#pragma once

#include "host/ge_user_area.h"
#include "host/string_types.h"
#include "host/types.h"

class ProgressBar : public GeUserArea {
 public:
  Bool Init() override;
  // Background in the interface colour, the bar in light grey and, with an amount set, the caption
  // "<percent> % | Downloaded: <amount>". A fraction that is no number (a download of unknown size
  // divides by 0) gives an empty bar and no caption.
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;
  void Timer(const BaseContainer& msg) override { Redraw(); }

  // Stores the values; the bar's timer draws them.
  void SetValues(SReal fraction, String name, String amount);
  void SetFraction(SReal fraction) { fraction_ = fraction; }

  SReal GetFraction() const { return fraction_; }
  const String& GetName() const { return name_; }
  const String& GetAmount() const { return amount_; }

 private:
  SReal fraction_ = 0.0f;
  String name_;
  String amount_;
};
