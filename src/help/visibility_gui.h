// @brief The eye switch: a custom GUI for integer parameters that clicks through visibility states
// shown as eye pictures, or, in bit mode, a labelled cell switched on and off.
#pragma once

#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/custom_gui.h"
#include "host/ge_user_area.h"
#include "host/string_types.h"
#include "host/types.h"

constexpr LONG ID_VISIBILITY_GUI = 1022772;

// The eye or the bit cell. States: 0 visible, 1 invisible, 2 off, 3 visible-off.
class VisibilityArea : public GeUserArea {
 public:
  // The picture files in the order visible, invisible, off, visible-off, two-state visible,
  // two-state invisible. A picture that does not load leaves its bitmap empty.
  VisibilityArea(const Filename& visible, const Filename& invisible, const Filename& off, const Filename& visibleOff,
                 const Filename& boolVisible, const Filename& boolInvisible);
  ~VisibilityArea() override;

  Bool Init() override { return TRUE; }
  Bool GetMinSize(LONG& w, LONG& h) override;
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;
  // The left button steps the state and reports it to the dialog as an action.
  Bool InputEvent(const BaseContainer& msg) override;

  BaseBitmap* visible = nullptr;
  BaseBitmap* visibleOff = nullptr;
  BaseBitmap* invisible = nullptr;
  BaseBitmap* off = nullptr;
  BaseBitmap* boolVisible = nullptr;
  BaseBitmap* boolInvisible = nullptr;
  LONG state = 0;
  LONG twoState = 0;
  LONG bitMode = 0;
  LONG bitNumber = 0;
  LONG width = 25;
  String label;
};

// The eye switch's next state after a click at (x, y) of the area.
LONG NextVisibilityState(LONG state, Bool twoState, LONG x, LONG y);

// The dialog the host shows for one parameter: the area in a borderless group.
class VisibilityCGuiDlg : public iCustomGui {
 public:
  VisibilityCGuiDlg(const BaseContainer& settings, BasePlugin* plugin);

  Bool CreateLayout() override;
  // Shows the saved record; the area is drawn when the host asks.
  Bool InitValues() override;
  // Reports the area's state to the parameter.
  Bool Command(LONG id, const BaseContainer& msg) override;
  Bool SetData(const TriState<GeData>& tristate) override;
  TriState<GeData> GetData() override;

  VisibilityArea& Area() { return area_; }

  // What the host set last, with the settings' switches.
  struct Saved {
    LONG state = 0;
    LONG twoState = 1;
    LONG bitMode = 0;
    LONG bitNumber = 1;
    LONG width = 25;
  };
  const Saved& SavedRecord() const { return saved_; }

 private:
  BaseContainer settings_;
  VisibilityArea area_;
  Saved saved_;
  String label_;
};

class VisibilityCGui : public CustomGuiData {
 public:
  LONG GetId() override { return ID_VISIBILITY_GUI; }
  CDialog* Alloc(const BaseContainer& settings) override;
  void Free(CDialog* dlg, void* userdata) override;
  const CHAR* GetResourceSym() override { return "VISIBILITY"; }
  CustomProperty* GetProperties() override;
  LONG GetResourceDataType(LONG*& table) override;
};

// Installs the GUI's library and registers it; FALSE (and nothing registered) when either fails.
Bool RegisterVisibilityGui();
