#include "help/visibility_gui.h"

#include "host/input.h"

namespace {

constexpr LONG kEyeWidth = 25, kEyeHeight = 17;

BaseBitmap* LoadPicture(const Filename& file) {
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (bmp) bmp->Init(file);
  return bmp;
}

}  // namespace

VisibilityArea::VisibilityArea(const Filename& visibleFile, const Filename& invisibleFile, const Filename& offFile,
                               const Filename& visibleOffFile, const Filename& boolVisibleFile,
                               const Filename& boolInvisibleFile) {
  visible = LoadPicture(visibleFile);
  invisible = LoadPicture(invisibleFile);
  off = LoadPicture(offFile);
  visibleOff = LoadPicture(visibleOffFile);
  boolVisible = LoadPicture(boolVisibleFile);
  boolInvisible = LoadPicture(boolInvisibleFile);
}

VisibilityArea::~VisibilityArea() {
  for (BaseBitmap** bmp : {&visible, &visibleOff, &invisible, &off, &boolVisible, &boolInvisible})
    BaseBitmap::Free(*bmp);
}

Bool VisibilityArea::GetMinSize(LONG& w, LONG& h) {
  w = width;
  h = kEyeHeight;
  return TRUE;
}

void VisibilityArea::DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) {
  OffScreenOn(x1, y1, x2 - x1, y2 - y1);
  if (!bitMode) {
    if (!visible || !invisible || !off) return;
    const BaseBitmap* bmp = nullptr;
    switch (state) {
      case 0: bmp = twoState ? boolVisible : visible; break;
      case 1: bmp = twoState ? boolInvisible : invisible; break;
      case 2: bmp = off; break;
      case 3: bmp = visibleOff; break;
      default: return;
    }
    // A picture that did not load has no pixels to show.
    if (!bmp || bmp->GetBw() == 0) return;
    DrawBitmap(bmp, 0, 0, kEyeWidth, kEyeHeight, 0, 0, kEyeWidth, kEyeHeight, BMP_ALPHA);
    return;
  }
  if (state == 0) {
    LONG r = 0, g = 0, b = 0;
    GetInterfaceColor(COLOR_CELL_OFF, r, g, b);
    DrawSetPen(Vector(Real(r), Real(g), Real(b)) * (1.0 / 255.0));
  } else {
    DrawSetPen(Vector(0.45, 0.61, 0.14));
  }
  DrawRectangle(0, 0, width, kEyeHeight);
  DrawBorder(BORDER_THIN_IN, 0, 0, width - 1, kEyeHeight - 1);
  DrawSetTextCol(Vector(0.0, 0.0, 0.0), COLOR_TRANS);
  if (label.Content())
    DrawText(label, 6, 2);
  else
    DrawText(LongToString(bitNumber), 8, 2);
}

LONG NextVisibilityState(LONG state, Bool twoState, LONG x, LONG y) {
  if (twoState) return state == 1 ? 0 : 1;
  const bool corner = x >= 18 && y >= 11;
  switch (state) {
    case 0: return corner ? 3 : 1;
    case 1: return corner ? 2 : 0;
    case 2: return corner ? 1 : 3;
    case 3: return corner ? 0 : 2;
    default: return state;
  }
}

Bool VisibilityArea::InputEvent(const BaseContainer& msg) {
  if (msg.GetLong(BFM_INPUT_DEVICE) != INPUT_DEVICE_MOUSE || msg.GetLong(BFM_INPUT_CHANNEL) != INPUT_MOUSE_LEFT)
    return FALSE;
  BaseContainer now;
  if (!GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, now) || now.GetLong(BFM_INPUT_VALUE) == 0) return TRUE;
  LONG x = now.GetLong(BFM_INPUT_X), y = now.GetLong(BFM_INPUT_Y);
  Global2Local(&x, &y);
  state = NextVisibilityState(state, twoState != 0, x, y);
  Redraw();
  BaseContainer action(BFM_ACTION);
  action.SetLong(BFM_ACTION_ID, GetId());
  action.SetLong(BFM_ACTION_INDRAG, 0);
  action.SetLong(BFM_ACTION_VALUE, state);
  SendParentMessage(action);
  return TRUE;
}
