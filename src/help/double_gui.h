// A number field for real parameters: the value with a chosen count of decimals, trailing zeros
// dropped, and a physical unit after it. A description selects it by "DOUBLE":
//   REAL ID_DENSITY { CUSTOMGUI DOUBLE; DUNIT KG_PCUB_METER; DDIGITS 2; DSIZE 10; }
// "DUNIT" names the unit (table in ShowValue), "DDIGITS" the decimals (4 when absent), "DSIZE" the
// field's width in characters (0: 80 pixels).
#pragma once

#include "host/custom_gui.h"
#include "host/plugin_registration.h"

constexpr LONG ID_DOUBLE_GUI = 1025617;
// Custom-GUI properties of the field.
enum : LONG {
  DOUBLE_GUI_UNIT = 1000000001,
  DOUBLE_GUI_SIZE = 1000000002,
  DOUBLE_GUI_DIGITS = 1000000003,
};
// The field's gadget.
constexpr LONG DOUBLE_GUI_FIELD = 1000;
// Plug-in strings of the squared and cubed marks.
constexpr LONG IDS_SQUARED_MARK = 1458, IDS_CUBED_MARK = 1459;

class DoubleDlg : public iCustomGui {
 public:
  DoubleDlg(const BaseContainer& settings, BasePlugin* plugin);
  ~DoubleDlg() override;

  Bool CreateLayout() override;
  Bool InitValues() override;
  Bool CoreMessage(LONG id, const BaseContainer& msg) override;
  Bool Command(LONG id, const BaseContainer& msg) override;
  LONG Message(const BaseContainer& msg, BaseContainer& result) override;
  Bool SetData(const TriState<GeData>& tristate) override;
  TriState<GeData> GetData() override;
  Bool SupportLayoutSwitch() override { return FALSE; }

  // Puts `v` into the field and shows it with its unit.
  void ShowValue(Real v);
  // What stands before the first blank (the number without its unit); all of a text without one.
  static String CutAtBlank(const String& text);

  // The unit's suffix as shown after the number; empty for an unlisted unit.
  static String UnitSuffix(const String& unit);
  // The number as the field shows it, without the unit.
  static String NumberText(Real v, LONG digits);

 private:
  BaseContainer settings_;
  Real min_ = 0.0, max_ = 0.0, step_ = 0.0;
  String unit_;
  LONG size_ = 0;
  LONG digits_ = 4;
  Real value_ = 0.0;
  String editText_;
};

class DoubleGui : public CustomGuiData {
 public:
  LONG GetId() override { return ID_DOUBLE_GUI; }
  CDialog* Alloc(const BaseContainer& settings) override;
  void Free(CDialog* dlg, void* userdata) override;
  const CHAR* GetResourceSym() override { return "DOUBLE"; }
  CustomProperty* GetProperties() override;
  LONG GetResourceDataType(LONG*& table) override;
};

// Installs the GUI's library (1025617, version 1000) and registers the GUI as "Double Precision";
// FALSE, with nothing registered, when the library cannot be installed.
Bool RegisterDoubleGui();
