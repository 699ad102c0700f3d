/*
 * Runs the number field without a real host: dialogs are opened embedded, given a value and
 * inspected through their gadget state. A temporary plug-in folder supplies the two unit marks
 * from a string table. The tests go from the shown text through width, range and editing to the
 * message sent to the parent, and end with the class the host uses to create and free the field.
 */
#include "help/double_gui.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/description.h"
#include "host/resources.h"
#include "hostkit/gui_kit.h"

namespace {

namespace fs = std::filesystem;

// The plug-in strings the field reads its squared and cubed marks from (code page 1252 bytes).
class DoubleGuiTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The process id in the folder name keeps test processes running
  // at the same time apart.
  static void SetUpTestSuite() {
    folder = new fs::path(fs::temp_directory_path() / ("ptl_double_gui_" + std::to_string(::getpid())));
    fs::create_directories(*folder / "res" / "strings_en");
    // Binary mode, so that the bytes reach the file exactly as written here.
    std::ofstream(*folder / "res" / "strings_en" / "c4d_strings.str", std::ios::binary)
        << "STRINGTABLE { 1458 \"\xB2\"; 1459 \"\xB3\"; }\n";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder);
    delete folder;
  }
  // Each test has its own resource object, so the strings are loaded anew every time.
  void SetUp() override { ASSERT_TRUE(strings.Init(Filename(*folder))); }

  // A field made as the host makes it for a parameter: layout, the value, InitValues.
  std::unique_ptr<DoubleDlg> Show(const BaseContainer& settings, Real value) {
    auto dlg = std::make_unique<DoubleDlg>(settings, nullptr);
    // Opening builds the layout, so the field exists before InitValues writes to it. SetData comes
    // in between because it only stores the value.
    EXPECT_TRUE(hostimpl::OpenEmbedded(*dlg));
    dlg->SetData(TriState<GeData>(GeData(value)));
    dlg->InitValues();
    return dlg;
  }
  static std::string Text(const DoubleDlg& dlg) { return hostkit::GadgetText(dlg, DOUBLE_GUI_FIELD); }

  static fs::path* folder;
  GeResource strings;
};
fs::path* DoubleGuiTest::folder = nullptr;

// A null unit and digits of -100 leave their entries out, which is not the same as an empty unit
// or 0 digits: absent digits mean 4.
BaseContainer Settings(const char* unit, LONG digits = -100) {
  BaseContainer bc;
  if (unit) bc.SetString(DOUBLE_GUI_UNIT, String(unit));
  if (digits != -100) bc.SetLong(DOUBLE_GUI_DIGITS, digits);
  return bc;
}

TEST_F(DoubleGuiTest, ShowsDigitsWithoutTrailingZerosAndTheUnit) {
  const struct {
    const char* unit;
    LONG digits;  // -100: absent
    Real value;
    const char* text;
  } cases[] = {
      {nullptr, -100, 3.1, "3.1"},
      {nullptr, -100, 2.0, "2"},
      {nullptr, -100, -0.00001, "-0"},
      {nullptr, -100, 1.23456, "1.2346"},
      {nullptr, 0, 100.0, "100"},
      {nullptr, 0, 0.0, "0"},
      {nullptr, 6, 0.0, "0"},
      {nullptr, 6, -0.0, "0"},
      {nullptr, 2, 1000.005, "1000"},
      {"", 2, 1.5, "1.5"},
      {"FURLONG", 2, 1.5, "1.5"},
      {"meter", 2, 1.5, "1.5"},
      {"SQR_METER", 2, 1.5, "1.5 m\xB2"},
      {"CUB_METER", 2, 1.5, "1.5 m\xB3"},
      {"SQR_METER_PSEC", 2, 1.5, "1.5 m\xB2/s"},
      {"KG_PCUB_METER", -100, 1000.0, "1000 kg/m\xB3"},
      {"METER", 2, 1.5, "1.5 m"},
      {"PMETER", 2, 1.5, "1.5 /m"},
      {"SEC", 2, 1.5, "1.5 s"},
      {"PSEC", 2, 1.5, "1.5 /s"},
      {"METER_PSQR_SEC", 2, -9.81, "-9.81 m/s\xB2"},
      {"KELVIN", 1, 293.16, "293.2 k"},
  };
  // With the default four decimals 1.23456 rounds to 1.2346, and -0.00001 rounds to zero but keeps
  // its sign. 1000.005 at two decimals becomes 1000.00 and loses its zeros.
  for (const auto& c : cases) {
    auto dlg = Show(Settings(c.unit, c.digits), c.value);
    EXPECT_EQ(Text(*dlg), c.text) << (c.unit ? c.unit : "-") << " " << c.value;
    // Starts at a number that no case uses, so a GetReal that wrote nothing would show up.
    Real held = 1.0;
    EXPECT_TRUE(dlg->GetReal(DOUBLE_GUI_FIELD, held));
    // The field holds the full value, not the rounded one in its text: 1.23456 behind "1.2346".
    EXPECT_EQ(held, c.value);
  }
}

TEST_F(DoubleGuiTest, WidthRangeAndFormatOfTheField) {
  const struct {
    LONG size;  // -100: absent
    LONG width;
  } widths[] = {{-100, 80}, {0, 80}, {-5, 80}, {10, 10 << SIZE_CHR_SHIFT}, {1 << 20, (0x7FFFFFFF >> 14) << 14}};
  // A size of 1 << 20 characters does not fit, so the width stops at 131071 characters, the most
  // that a 32-bit number holds after the shift by 14.
  for (const auto& w : widths) {
    BaseContainer bc;
    if (w.size != -100) bc.SetLong(DOUBLE_GUI_SIZE, w.size);
    auto dlg = Show(bc, 1.0);
    const auto* field = dlg->state().Find(DOUBLE_GUI_FIELD);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->kind, "editnumber");
    EXPECT_EQ(field->width, w.width) << w.size;
    EXPECT_EQ(field->height, 0);
    EXPECT_EQ(field->flags, 0);
  }

  // No range, or an empty one, opens to +-1e8; a given range holds.
  const struct {
    bool given;
    Real min, max, lo, hi;
  } ranges[] = {{false, 0, 0, -1e8, 1e8}, {true, 3, 3, -1e8, 1e8}, {true, -1, 5, -1, 5}};
  for (const auto& r : ranges) {
    BaseContainer bc;
    if (r.given) bc.SetReal(DESC_MIN, r.min), bc.SetReal(DESC_MAX, r.max);
    bc.SetReal(DESC_STEP, 0.25);
    auto dlg = Show(bc, 0.5);
    // The settings carry a step in each case, so 0.25 must arrive whether or not the range was
    // replaced.
    const auto* field = dlg->state().Find(DOUBLE_GUI_FIELD);
    EXPECT_EQ(field->minValue, r.lo);
    EXPECT_EQ(field->maxValue, r.hi);
    EXPECT_EQ(field->step, 0.25);
    EXPECT_EQ(field->format, FORMAT_REAL);
  }
}

TEST_F(DoubleGuiTest, EditingCutsTheUnitAndActionsRedisplay) {
  auto dlg = Show(Settings("METER", 2), 12.5);
  ASSERT_EQ(Text(*dlg), "12.5 m");
  BaseContainer result;
  EXPECT_EQ(dlg->Message(BaseContainer(BFM_INTERACTSTART), result), 0);
  EXPECT_EQ(Text(*dlg), "12.5 m");
  dlg->Message(BaseContainer(BFM_INTERACTEND), result);
  EXPECT_EQ(Text(*dlg), "12.5");
  // The comma shows that the text is cut at a blank and not parsed as a number.
  dlg->SetString(DOUBLE_GUI_FIELD, String("7,5"));
  dlg->Message(BaseContainer(BFM_INTERACTEND), result);
  EXPECT_EQ(Text(*dlg), "7,5") << "a text without a blank stays";

  // An action without value and without the change flag leaves the field.
  dlg->InitValues();
  // Only the gadget id is set, which is not enough to count as a new value.
  BaseContainer bare(BFM_ACTION);
  bare.SetLong(BFM_ACTION_ID, DOUBLE_GUI_FIELD);
  dlg->Message(bare, result);
  EXPECT_EQ(Text(*dlg), "12.5 m");

  const struct {
    bool value, changed;
    LONG id;
    const char* text;
  } actions[] = {
      {true, false, DOUBLE_GUI_FIELD, "3.25 m"},
      {false, true, DOUBLE_GUI_FIELD, "0 m"},  // the change flag alone: value 0
      {true, true, 4711, "12.5 m"},           // another gadget's action
  };
  // Value and display go back to 12.5 before each action, so "12.5 m" after the foreign id 4711
  // proves that nothing was taken over.
  for (const auto& a : actions) {
    dlg->SetData(TriState<GeData>(GeData(12.5)));
    dlg->InitValues();
    BaseContainer act(BFM_ACTION);
    act.SetLong(BFM_ACTION_ID, a.id);
    if (a.value) act.SetReal(BFM_ACTION_VALUE, 3.25);
    if (a.changed) act.SetBool(BFM_ACTION_VALCHG, TRUE);
    dlg->Message(act, result);
    EXPECT_EQ(Text(*dlg), a.text) << a.id;
  }

  // The host's change event shows the value again.
  dlg->SetData(TriState<GeData>(GeData(-2.0)));
  // SetData alone leaves the old text standing; this event is what brings -2 into view.
  EXPECT_TRUE(dlg->CoreMessage(EVMSG_CHANGE, BaseContainer(EVMSG_CHANGE)));
  EXPECT_EQ(Text(*dlg), "-2 m");
  EXPECT_FALSE(dlg->SupportLayoutSwitch());
}

TEST_F(DoubleGuiTest, CommandHandsTheFieldsValueToTheParent) {
  auto dlg = Show(Settings("SEC"), 1.0);
  std::vector<BaseContainer> up;
  // Stands in for the parent dialog: it collects each message sent up, and 1300 becomes the GUI's
  // own id.
  hostimpl::SetCustomGuiParent(*dlg, 1300, [&](const BaseContainer& m) {
    up.push_back(m);
    return TRUE;
  });
  dlg->SetReal(DOUBLE_GUI_FIELD, 4.5);
  BaseContainer msg(BFM_ACTION);
  msg.SetLong(BFM_ACTION_ID, DOUBLE_GUI_FIELD);
  // An integer that must not get through: the parent should receive the field's 4.5, stored as a
  // real.
  msg.SetLong(BFM_ACTION_VALUE, 99);
  msg.SetLong(77, 1);
  EXPECT_TRUE(dlg->Command(DOUBLE_GUI_FIELD, msg));
  // An unknown id is accepted too, but nothing is sent for it, so the parent still has just one
  // message.
  EXPECT_TRUE(dlg->Command(5, msg)) << "TRUE for every id";
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].GetId(), BFM_ACTION);
  EXPECT_EQ(up[0].GetLong(BFM_ACTION_ID), 1300);
  EXPECT_EQ(up[0].GetDataPointer(BFM_ACTION_VALUE)->GetType(), DA_REAL);
  EXPECT_EQ(up[0].GetReal(BFM_ACTION_VALUE), 4.5);
  EXPECT_EQ(up[0].GetLong(77), 1) << "the rest of the message goes along";
  EXPECT_EQ(dlg->GetData().GetValue().GetReal(), 4.5);
}

TEST_F(DoubleGuiTest, TheGuiClassAsTheHostSeesIt) {
  DoubleGui gui;
  EXPECT_EQ(gui.GetId(), 1025617);
  EXPECT_STREQ(gui.GetResourceSym(), "DOUBLE");
  const CustomProperty* p = gui.GetProperties();
  const struct {
    LONG type, id;
    const char* ident;
  } props[] = {{CUSTOMTYPE_STRING, 1000000001, "DUNIT"}, {CUSTOMTYPE_LONG, 1000000002, "DSIZE"},
               {CUSTOMTYPE_LONG, 1000000003, "DDIGITS"}};
  // Walks the table in step with the expected entries, which leaves p on the end marker for the
  // check after the loop.
  for (const auto& e : props) {
    EXPECT_EQ(p->type, e.type);
    EXPECT_EQ(p->id, e.id);
    EXPECT_STREQ(p->ident, e.ident);
    ++p;
  }
  EXPECT_EQ(p->type, CUSTOMTYPE_END);
  LONG* types = nullptr;
  ASSERT_EQ(gui.GetResourceDataType(types), 1);
  EXPECT_EQ(types[0], DA_REAL);

  CDialog* handle = gui.Alloc(Settings("METER"));
  ASSERT_NE(handle, nullptr);
  iCustomGui* dlg = hostimpl::CustomGuiOf(handle);
  ASSERT_NE(dynamic_cast<DoubleDlg*>(dlg), nullptr);
  // The handle stays valid after this call, so the next one, with both arguments, can delete the
  // dialog.
  gui.Free(handle, nullptr);  // nothing without both
  gui.Free(handle, dlg);
}

}  // namespace
