// User areas: gadgets a plug-in draws itself. Without a screen the drawing goes into a recorded
// canvas that tests read back; the area is drawn on Redraw while its dialog is open.
//
//   class Bar : public GeUserArea {
//     void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) override {
//       DrawSetPen(COLOR_BG);
//       DrawRectangle(x1, y1, x2, y2);
//     }
//   } bar;
//   // in the dialog's CreateLayout:
//   AddUserArea(2015, BFH_SCALEFIT, 250, 10);
//   AttachUserArea(bar, 2015);
//   bar.Redraw();   // bar.Drawn() holds the pen and the rectangle
#pragma once

#include "host/base_container.h"
#include "host/ge_dialog.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

class GeUserArea {
 public:
  GeUserArea() = default;
  GeUserArea(const GeUserArea&) = delete;
  GeUserArea& operator=(const GeUserArea&) = delete;
  virtual ~GeUserArea();

  // Called when the area is attached to a dialog's place.
  virtual Bool Init() { return TRUE; }
  // The least size the area needs; FALSE leaves it to the place.
  virtual Bool GetMinSize(LONG& w, LONG& h) { return FALSE; }
  // Draws the area. The host asks for the whole area: (0, 0) to (width, height).
  virtual void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) {}
  virtual void Timer(const BaseContainer& msg) {}
  // A mouse click or key in the area: BFM_INPUT_DEVICE and BFM_INPUT_CHANNEL (ge_dialog.h). TRUE
  // when handled.
  virtual Bool InputEvent(const BaseContainer& msg) { return FALSE; }

  // Draws the area again at once when it is attached to an open dialog; else nothing.
  void Redraw();
  // Timer every ms milliseconds of the GUI clock while the dialog is open; 0 or less stops it.
  void SetTimer(LONG ms);
  LONG GetWidth() const { return width_; }
  LONG GetHeight() const { return height_; }
  GeDialog* GetDialog() const { return dialog_; }

  // Drawing, only inside DrawMsg. OffScreenOn takes the rectangle as x, y, width, height.
  Bool OffScreenOn(LONG x, LONG y, LONG w, LONG h);
  void DrawSetPen(const Vector& colour) { canvas_.DrawSetPen(colour); }
  void DrawSetPen(LONG colourId) { canvas_.DrawSetPen(colourId); }
  void DrawLine(LONG x1, LONG y1, LONG x2, LONG y2) { canvas_.DrawLine(x1, y1, x2, y2); }
  void DrawRectangle(LONG x1, LONG y1, LONG x2, LONG y2) { canvas_.DrawRectangle(x1, y1, x2, y2); }
  void DrawSetFont(LONG font) { canvas_.DrawSetFont(font); }
  void DrawSetTextCol(LONG fg, LONG bg) { canvas_.DrawSetTextCol(fg, bg); }
  void DrawSetTextCol(const Vector& fg, const Vector& bg) { canvas_.DrawSetTextCol(fg, bg); }
  void DrawSetTextCol(LONG fg, const Vector& bg) { canvas_.DrawSetTextCol(fg, bg); }
  void DrawSetTextCol(const Vector& fg, LONG bg) { canvas_.DrawSetTextCol(fg, bg); }
  void DrawText(const String& text, LONG x, LONG y, LONG flags = 0) { canvas_.DrawText(text, x, y, flags); }
  void DrawBitmap(const BaseBitmap* bmp, LONG x, LONG y, LONG w, LONG h, LONG xs, LONG ys, LONG ws, LONG hs,
                  LONG mode) {
    canvas_.DrawBitmap(bmp, x, y, w, h, xs, ys, ws, hs, mode);
  }
  LONG DrawGetFontHeight() const { return canvas_.DrawGetFontHeight(); }
  LONG DrawGetTextWidth(const String& text) const { return canvas_.DrawGetTextWidth(text); }

  // What the last Redraw drew, and how many draws there were.
  const TreeViewCanvas& Drawn() const { return canvas_; }
  LONG DrawCount() const { return draws_; }

 private:
  friend class GeDialog;
  friend LONG hostimpl::AdvanceGuiClock(LONG ms);
  void Detach();

  GeDialog* dialog_ = nullptr;
  LONG place_ = 0;  // the id of the dialog's place
  LONG width_ = 0, height_ = 0;
  LONG timer_ = 0;
  LLONG timerDue_ = 0;
  TreeViewCanvas canvas_;
  LONG draws_ = 0;
};
