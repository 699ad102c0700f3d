/*
 * Shows a small clickable switch, either an eye picture with two or four states or a coloured cell
 * for one bit, and reports its state as a number. A click changes the state inside VisibilityArea
 * and sends a message to the dialog, whose Command passes it up under the dialog's own id. In the
 * other direction SetData stores the incoming value in saved_ and InitValues copies saved_ into
 * the area. GetData answers from the area, so it reflects clicks.
 */
#include "help/visibility_gui.h"

#include <new>

#include "host/file_system.h"
#include "host/input.h"
#include "host/messages.h"

namespace {

constexpr LONG kEyeWidth = 25, kEyeHeight = 17;
constexpr LONG kArea = 1000;
constexpr LONG kAreaLayout = 8;  // the host's top alignment
// The dialog's constructor reads its settings under these ids and GetProperties publishes them, so
// both sides depend on the same numbers.
enum : LONG {
  kPropBoolean = 1000000001,
  kPropBits = 1000000002,
  kPropIsBit = 1000000003,
  kPropName = 1000000004,
  kPropLength = 1000000005,
};

Filename Picture(const char* name) { return GeGetPluginPath() + Filename("res") + Filename("scenes") + Filename(name); }

// A picture whose Init fails is still returned, and DrawMsg skips it by its width of 0; null means
// the allocation failed.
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
    // The two-state pictures replace just those for 0 and 1; 2 and 3 look the same in both modes.
    // An unknown state draws no picture.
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
    // The interface colour comes as 0 to 255, while the pen takes 0 to 1.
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

// In the 25 by 17 picture the corner is the lower right 7 by 6 pixels, x 18 to 24 and y 11 to 16.
// A click there swaps 0 with 3 and 1 with 2; elsewhere it swaps 0 with 1 and 2 with 3. Two-state
// mode ignores the position and turns any value but 1 into 1, while four-state mode leaves an
// unknown value alone.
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
  // The button may already be up again when the event arrives here; it then counts as handled,
  // without a change of state.
  if (!GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, now) || now.GetLong(BFM_INPUT_VALUE) == 0) return TRUE;
  LONG x = now.GetLong(BFM_INPUT_X), y = now.GetLong(BFM_INPUT_Y);
  Global2Local(&x, &y);
  // Has to come before the message is sent, since the dialog's Command reads area_.state.
  state = NextVisibilityState(state, twoState != 0, x, y);
  Redraw();
  BaseContainer action(BFM_ACTION);
  action.SetLong(BFM_ACTION_ID, GetId());
  action.SetLong(BFM_ACTION_INDRAG, 0);
  action.SetLong(BFM_ACTION_VALUE, state);
  SendParentMessage(action);
  return TRUE;
}

VisibilityCGuiDlg::VisibilityCGuiDlg(const BaseContainer& settings, BasePlugin* plugin)
    : iCustomGui(settings, plugin),
      settings_(settings),
      area_(Picture("cg_eye_vis.tif"), Picture("cg_eye_inv.tif"), Picture("cg_eye_off.tif"),
            Picture("cg_eye_visoff.tif"), Picture("cg_eye_boolvis.tif"), Picture("cg_eye_boolinvis.tif")) {
  saved_.state = 0;
  // InitValues copies saved_ back into the area, so a setting put into the area alone would be
  // lost there. With no settings given, the switch is a two-state eye 25 wide.
  area_.twoState = saved_.twoState = settings_.GetBool(kPropBoolean, TRUE) ? 1 : 0;
  area_.bitMode = saved_.bitMode = settings_.GetBool(kPropIsBit, FALSE) ? 1 : 0;
  area_.bitNumber = saved_.bitNumber = settings_.GetLong(kPropBits, 1);
  area_.label = label_ = settings_.GetString(kPropName);
  area_.width = saved_.width = settings_.GetLong(kPropLength, 25);
}

Bool VisibilityCGuiDlg::CreateLayout() {
  GroupBegin(0, 0, 1, 0, String(), 0);
  GroupBorderNoTitle(BORDER_NONE);
  GroupSpace(0, 0);
  AddUserArea(kArea, kAreaLayout, 31, 21);
  GroupEnd();
  AttachUserArea(area_, kArea, 4);
  return TRUE;
}

Bool VisibilityCGuiDlg::InitValues() {
  area_.state = saved_.state;
  area_.twoState = saved_.twoState;
  area_.bitMode = saved_.bitMode;
  area_.bitNumber = saved_.bitNumber;
  area_.width = saved_.width;
  area_.label = label_;
  return TRUE;
}

Bool VisibilityCGuiDlg::Command(LONG id, const BaseContainer& msg) {
  if (id == kArea) {
    // Works on a copy because msg is const. The id is replaced so that the parent sees this gadget
    // as the sender, not the kArea inside it.
    BaseContainer up(msg);
    up.SetLong(BFM_ACTION_ID, GetGuiId());
    up.RemoveData(BFM_ACTION_VALUE);
    up.SetLong(BFM_ACTION_VALUE, area_.state);
    SendParentMessage(up);
  }
  return TRUE;
}

Bool VisibilityCGuiDlg::SetData(const TriState<GeData>& tristate) {
  saved_.state = tristate.GetValue().GetLong();
  InitValues();
  area_.Redraw();
  EventAdd();
  return TRUE;
}

TriState<GeData> VisibilityCGuiDlg::GetData() { return TriState<GeData>(GeData(area_.state)); }

CDialog* VisibilityCGui::Alloc(const BaseContainer& settings) {
  auto* dlg = new (std::nothrow) VisibilityCGuiDlg(settings, FindPlugin(ID_VISIBILITY_GUI, PLUGINTYPE_CUSTOMGUI));
  return dlg ? dlg->Get() : nullptr;
}

void VisibilityCGui::Free(CDialog* dlg, void* userdata) {
  // userdata must point to the VisibilityCGuiDlg made in Alloc; the cast does not check it.
  if (dlg && userdata) delete static_cast<VisibilityCGuiDlg*>(userdata);
}

CustomProperty* VisibilityCGui::GetProperties() {
  static CustomProperty props[] = {{CUSTOMTYPE_FLAG, kPropBoolean, "BOOLEAN"}, {CUSTOMTYPE_LONG, kPropBits, "BITS"},
                                   {CUSTOMTYPE_FLAG, kPropIsBit, "ISBIT"},     {CUSTOMTYPE_STRING, kPropName, "BNAME"},
                                   {CUSTOMTYPE_LONG, kPropLength, "BLENGTH"},  {CUSTOMTYPE_END, 0, nullptr}};
  return props;
}

LONG VisibilityCGui::GetResourceDataType(LONG*& table) {
  static LONG types[] = {DA_LONG};
  table = types;
  return 1;
}

Bool RegisterVisibilityGui() {
  static CustomGuiLib lib;
  lib = CustomGuiLib{};
  FillBaseCustomGui(lib);
  // lib is static because its address is handed over here. A failed install returns before the
  // plugin is registered.
  if (!InstallLibrary(ID_VISIBILITY_GUI, &lib, 1000, sizeof lib)) return FALSE;
  return RegisterCustomGuiPlugin("Kelm Eye Switch", 0, new VisibilityCGui);
}
