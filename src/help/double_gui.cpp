/*
 * Shows one real number in an edit field with arrows, as rounded text with a unit behind it. The
 * host's value is only stored at first; InitValues, the change event and the field's own actions
 * then bring it to the screen through ShowValue. In the other direction the number is read back
 * from the field and sent to the parent under the GUI's own id. A small plug-in class creates and
 * frees these dialogs for the host, and one function registers it.
 */
#include "help/double_gui.h"

#include <algorithm>
#include <new>

#include "host/description.h"
#include "host/resources.h"

namespace {

// Without a range of its own the field takes nearly any value.
constexpr Real kWideRange = 100000000.0;
// Read as the action value when the action carries none.
constexpr Real kNoValue = 1e308;
constexpr LONG kMinWidthPixels = 80;

}  // namespace

DoubleDlg::DoubleDlg(const BaseContainer& settings, BasePlugin* plugin)
    : iCustomGui(settings, plugin), settings_(settings) {
  min_ = settings_.GetReal(DESC_MIN, 0.0);
  max_ = settings_.GetReal(DESC_MAX, 0.0);
  step_ = settings_.GetReal(DESC_STEP, 0.0);
  unit_ = settings_.GetString(DOUBLE_GUI_UNIT);
  size_ = settings_.GetLong(DOUBLE_GUI_SIZE, 0);
  digits_ = settings_.GetLong(DOUBLE_GUI_DIGITS, 4);
  // An absent range reads as 0 to 0 and so counts as empty, just like a given 3 to 3; both open to
  // the wide range.
  if (min_ == max_) min_ = -kWideRange, max_ = kWideRange;
}

DoubleDlg::~DoubleDlg() = default;

Bool DoubleDlg::CreateLayout() {
  // Widths from 1 << 14 on count characters; a count too large for that unit takes the most it holds.
  const LLONG chars = std::min<LLONG>(size_, LLONG(0x7FFFFFFF) >> SIZE_CHR_SHIFT);
  // Ten characters give 10 << 14 = 163840, well above 80, while sizes of 0 or less fall back to 80
  // pixels.
  const LLONG width = chars << SIZE_CHR_SHIFT;
  AddEditNumberArrows(DOUBLE_GUI_FIELD, 0, width > kMinWidthPixels ? LONG(width) : kMinWidthPixels, 0);
  return TRUE;
}

Bool DoubleDlg::InitValues() {
  ShowValue(value_);
  return TRUE;
}

Bool DoubleDlg::CoreMessage(LONG id, const BaseContainer& msg) {
  if (id == EVMSG_CHANGE) ShowValue(value_);
  return GeDialog::CoreMessage(id, msg);
}

Bool DoubleDlg::Command(LONG id, const BaseContainer& msg) {
  if (id == DOUBLE_GUI_FIELD) {
    // A copy, so that the remaining entries of the message reach the parent unchanged.
    BaseContainer up(msg);
    // The parent knows this GUI by its own id, not by the id of the inner field.
    up.SetLong(BFM_ACTION_ID, GetGuiId());
    up.RemoveData(BFM_ACTION_VALUE);
    up.SetData(BFM_ACTION_VALUE, GetData().GetValue());
    SendParentMessage(up);
  }
  return TRUE;
}

LONG DoubleDlg::Message(const BaseContainer& msg, BaseContainer& result) {
  switch (msg.GetId()) {
    case BFM_INTERACTSTART:
      break;
    // When editing ends the unit is taken off, so "12.5 m" leaves "12.5" in the field.
    case BFM_INTERACTEND: {
      String text;
      GetString(DOUBLE_GUI_FIELD, text);
      editText_ = CutAtBlank(text);
      SetString(DOUBLE_GUI_FIELD, editText_);
      break;
    }
    case BFM_ACTION:
      if (msg.GetLong(BFM_ACTION_ID) != DOUBLE_GUI_FIELD) break;
      if (msg.GetLong(BFM_ACTION_VALCHG) == 0 && msg.GetReal(BFM_ACTION_VALUE, kNoValue) == kNoValue) break;
      // A change flag without a value gets past the check above and sets the field to 0.
      value_ = msg.GetReal(BFM_ACTION_VALUE, 0.0);
      ShowValue(value_);
      break;
    default:
      break;
  }
  return GeDialog::Message(msg, result);
}

Bool DoubleDlg::SetData(const TriState<GeData>& tristate) {
  // Only stored; the field keeps its old text until ShowValue runs.
  value_ = tristate.GetValue().GetReal();
  return TRUE;
}

TriState<GeData> DoubleDlg::GetData() {
  // The field has the current number, and value_ is brought up to date with it.
  GetReal(DOUBLE_GUI_FIELD, value_);
  return TriState<GeData>(GeData(value_));
}

String DoubleDlg::CutAtBlank(const String& text) {
  const std::string& s = text.Std();
  // Without a blank, find gives npos and substr returns the whole text.
  return String(s.substr(0, s.find(' ')));
}

String DoubleDlg::NumberText(Real v, LONG digits) {
  // Catches -0.0 as well, since it compares equal to 0.0.
  if (v == 0.0) return String("0");
  std::string text = RealToString(v, -1, digits, FALSE, '0').Std();
  // The host's text drops the sign of a value that rounds to zero; the field keeps it ("-0").
  if (v < 0.0 && !text.empty() && text[0] != '-') text.insert(0, 1, '-');
  // Zeros go only after a decimal point, so "100" stays whole, while "2.0000" shrinks to "2." and
  // then to "2".
  if (text.find('.') != std::string::npos) {
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (text.size() > 1 && text.back() == '.') text.pop_back();
  }
  return String(text);
}

String DoubleDlg::UnitSuffix(const String& unit) {
  const String squared = GeLoadString(IDS_SQUARED_MARK), cubed = GeLoadString(IDS_CUBED_MARK);
  const struct {
    const char* unit;
    String suffix;
  } units[] = {
      {"SQR_METER", String(" m") + squared},
      {"CUB_METER", String(" m") + cubed},
      {"SQR_METER_PSEC", String(" m") + squared + String("/s")},
      {"KG_PCUB_METER", String(" kg/m") + cubed},
      {"METER", String(" m")},
      {"PMETER", String(" /m")},
      {"SEC", String(" s")},
      {"PSEC", String(" /s")},
      {"METER_PSQR_SEC", String(" m/s") + squared},
      {"KELVIN", String(" k")},
  };
  // The comparison is exact: "meter" finds no unit.
  for (const auto& u : units)
    if (unit == String(u.unit)) return u.suffix;
  return String();
}

void DoubleDlg::ShowValue(Real v) {
  SetReal(DOUBLE_GUI_FIELD, v, min_, max_, step_, FORMAT_REAL, 0.0, 0.0, FALSE, FALSE);
  // Set after the number, so that this text is what shows while the field still holds the
  // unrounded value.
  SetString(DOUBLE_GUI_FIELD, NumberText(v, digits_) + UnitSuffix(unit_));
}

CDialog* DoubleGui::Alloc(const BaseContainer& settings) {
  auto* dlg = new (std::nothrow) DoubleDlg(settings, FindPlugin(ID_DOUBLE_GUI, PLUGINTYPE_CUSTOMGUI));
  return dlg ? dlg->Get() : nullptr;
}

void DoubleGui::Free(CDialog* dlg, void* userdata) {
  // The object is deleted through userdata, not through the dialog handle; if either is null,
  // nothing happens.
  if (dlg && userdata) delete static_cast<iCustomGui*>(userdata);
}

CustomProperty* DoubleGui::GetProperties() {
  // Static, because the caller keeps reading the table after the return, up to the end entry.
  static CustomProperty table[] = {
      {CUSTOMTYPE_STRING, DOUBLE_GUI_UNIT, "DUNIT"},
      {CUSTOMTYPE_LONG, DOUBLE_GUI_SIZE, "DSIZE"},
      {CUSTOMTYPE_LONG, DOUBLE_GUI_DIGITS, "DDIGITS"},
      {CUSTOMTYPE_END, 0, nullptr},
  };
  return table;
}

LONG DoubleGui::GetResourceDataType(LONG*& table) {
  static LONG types[] = {DA_REAL};
  table = types;
  return 1;
}

Bool RegisterDoubleGui() {
  // Its address is handed over for installation, so the table must outlive this call.
  static CustomGuiLib lib;
  lib = CustomGuiLib{};
  FillBaseCustomGui(lib);
  if (!InstallLibrary(ID_DOUBLE_GUI, &lib, 1000, LONG(sizeof lib))) return FALSE;
  auto* gui = new DoubleGui;
  return gui && RegisterCustomGuiPlugin("Double Precision", 0, gui);
}
