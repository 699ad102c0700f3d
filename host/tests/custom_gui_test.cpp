/*
 * Follows custom GUIs from resource text to node value, and also checks the plain number field and
 * the library table. CustomGuiTest writes a small plug-in folder to disk, registers TestGui and
 * then registers descriptions that name it, which is when properties are checked and errors
 * recorded. ParameterViewTest adds a node with such a description: its value reaches the field
 * through SetData and InitValues, and typed text returns through Command and a parent message.
 * Plug-ins, descriptions and errors are state shared between tests, so SetUp clears them first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/custom_gui.h"
#include "host/description.h"
#include "host/host.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/mutation.h"
#include "hostkit/parameter_view.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kGui = 1399801, kNodeType = 1399802, kDesc = 1399803;
// Gadget id inside the test dialogs. It differs from the parameter ids 1001 to 1003, so a message
// that still carried it upward would be noticed.
constexpr LONG kField = 1000;
constexpr LONG kUnitProp = 1000000001, kSizeProp = 1000000002, kFlagProp = 1000000003;

// A number field that takes reals and hands up what it holds.
class TestGuiDlg : public iCustomGui {
 public:
  TestGuiDlg(const BaseContainer& s, BasePlugin* p) : iCustomGui(s, p), settings(s) { ++alive; }
  ~TestGuiDlg() override { --alive; }
  Bool CreateLayout() override { return AddEditNumberArrows(kField, 0, 80, 0); }
  Bool InitValues() override { return SetReal(kField, value, -10.0, 10.0, 0.5); }
  Bool Command(LONG id, const BaseContainer& msg) override {
    if (id != kField) return TRUE;
    // The copy keeps the message's own id and is then readdressed: the parent knows this GUI by
    // GetGuiId(), such as 1001, not by the inner field's 1000. The value is fetched through
    // GetData, which reads the field again instead of using the last number set.
    BaseContainer up(msg);
    up.SetLong(BFM_ACTION_ID, GetGuiId());
    up.SetData(BFM_ACTION_VALUE, GetData().GetValue());
    return SendParentMessage(up);
  }
  Bool SetData(const TriState<GeData>& t) override {
    // Only stores the number. The field shows it when InitValues runs, so SetData has to come
    // first.
    value = t.GetValue().GetReal();
    ++sets;
    return TRUE;
  }
  TriState<GeData> GetData() override {
    GetReal(kField, value);
    return TriState<GeData>(GeData(value));
  }
  BaseContainer settings;
  Real value = 0.0;
  int sets = 0;
  static int alive;
};
int TestGuiDlg::alive = 0;

class TestGui : public CustomGuiData {
 public:
  LONG GetId() override { return kGui; }
  CDialog* Alloc(const BaseContainer& s) override { return (new TestGuiDlg(s, FindPlugin(kGui, PLUGINTYPE_CUSTOMGUI)))->Get(); }
  void Free(CDialog* dlg, void* userdata) override {
    if (dlg && userdata) delete static_cast<iCustomGui*>(userdata);
  }
  const CHAR* GetResourceSym() override { return "TESTGUI"; }
  CustomProperty* GetProperties() override {
    // Static, because the caller gets a bare pointer that must outlive this call. No count is
    // returned, so the CUSTOMTYPE_END row marks the end.
    static CustomProperty props[] = {{CUSTOMTYPE_STRING, kUnitProp, "TUNIT"},
                                     {CUSTOMTYPE_LONG, kSizeProp, "TSIZE"},
                                     {CUSTOMTYPE_FLAG, kFlagProp, "TFLAG"},
                                     {CUSTOMTYPE_END, 0, nullptr}};
    return props;
  }
  LONG GetResourceDataType(LONG*& table) override {
    // Static for the same reason; here the return value gives the length. Listing DA_REAL alone is
    // what makes the LONG parameter ID_MODE fall back to the default field in the view test.
    static LONG types[] = {DA_REAL};
    table = types;
    return 1;
  }
};

class TestNode : public ObjectData {
 public:
  Bool GetDDescription(GeListNode*, Description* d, LONG& flags) override {
    if (!d->LoadDescription(kDesc)) return FALSE;
    flags |= DESCFLAGS_DESC_LOADED;
    return TRUE;
  }
};

// A plug-in folder with one description, ttestgui, whose body the test gives.
class CustomGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test in this process may have left. The process id in the folder name
    // keeps test processes that run side by side apart.
    hostimpl::ReleasePlugins();
    hostimpl::ResetDescriptions();
    hostimpl::ClearResourceErrors();
    folder = fs::temp_directory_path() / ("host_custom_gui_" + std::to_string(::getpid()));
    fs::create_directories(folder / "res" / "description");
    fs::create_directories(folder / "res" / "strings_en");
    Put("res/strings_en/c4d_strings.str", "STRINGTABLE { 1 \"x\"; }\n");
    Put("res/description/ttestgui.h", "enum { ID_LENGTH = 1001, ID_MODE = 1002, ID_PLAIN = 1003 };\n");
    ASSERT_TRUE(res.Init(Filename(folder)));
    // Has to come before Register, because a description that names a GUI not yet known is
    // refused.
    ASSERT_TRUE(RegisterCustomGuiPlugin("Test GUI", 0, new TestGui));
  }
  void TearDown() override {
    hostimpl::ReleasePlugins();
    hostimpl::ResetDescriptions();
    res.Free();
    fs::remove_all(folder);
  }
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it gets parsed.
  void Put(const std::string& rel, const std::string& text) { std::ofstream(folder / rel, std::ios::binary) << text; }
  Bool Register(const std::string& body) {
    Put("res/description/ttestgui.res", "CONTAINER ttestgui\n{\n" + body + "}\n");
    return RegisterDescription(kDesc, "ttestgui", &res);
  }
  const BaseContainer* Element(LONG id) {
    // The returned pointer comes from desc, and the next call empties desc, so finish with one
    // element before asking for another.
    desc.FreeAll();
    return desc.LoadDescription(kDesc) ? desc.GetParameterI(DescLevel(id)) : nullptr;
  }
  std::string LastError() {
    auto e = hostimpl::ResourceErrors();
    return e.empty() ? std::string() : e.back();
  }
  fs::path folder;
  GeResource res;
  Description desc;
};

TEST_F(CustomGuiTest, PropertiesAfterTheGuiLandUnderTheirIds) {
  ASSERT_TRUE(Register("  REAL ID_LENGTH { MIN 1; CUSTOMGUI TESTGUI; TUNIT METER; TSIZE -3; TFLAG; }\n"
                       "  REAL ID_MODE { CUSTOMGUI TESTGUI; TUNIT \"two words\"; TFLAG 0; }\n"))
      << LastError();
  const BaseContainer* a = Element(1001);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetLong(DESC_CUSTOMGUI), kGui);
  EXPECT_EQ(a->GetString(kUnitProp), String("METER"));
  EXPECT_EQ(a->GetLong(kSizeProp), -3);
  EXPECT_TRUE(a->GetBool(kFlagProp));
  EXPECT_EQ(a->GetReal(DESC_MIN), 1.0);
  const BaseContainer* b = Element(1002);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetString(kUnitProp), String("two words"));
  // The TRUE default shows that TFLAG 0 was really stored: with no entry, GetBool would give TRUE
  // and the check would fail.
  EXPECT_FALSE(b->GetBool(kFlagProp, TRUE));
  EXPECT_EQ(b->GetDataPointer(kSizeProp), nullptr) << "an absent property stays absent";
}

TEST_F(CustomGuiTest, BadPropertiesAreRefusedWithTheirLine) {
  // In the first case TUNIT is a valid property in the wrong place: it stands before CUSTOMGUI,
  // and custom properties are known only once the GUI has been named.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"  REAL ID_LENGTH { TUNIT METER; CUSTOMGUI TESTGUI; }\n", "ttestgui.res:3: unknown property TUNIT"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; COLOUR 1; }\n", "ttestgui.res:3: unknown property COLOUR of custom GUI TESTGUI"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TSIZE wide; }\n", "ttestgui.res:3: property TSIZE takes one integer"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TSIZE; }\n", "ttestgui.res:3: property TSIZE takes one integer"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TSIZE 1.5; }\n", "ttestgui.res:3: property TSIZE takes one integer"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TUNIT 3; }\n", "ttestgui.res:3: property TUNIT takes a name or a quoted text"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TFLAG yes; }\n", "ttestgui.res:3: property TFLAG takes nothing or an integer"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TUNIT A B; }\n",
       "ttestgui.res:3: custom GUI property TUNIT takes at most one value, then ';'"},
      {"  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TUNIT { A; } }\n",
       "ttestgui.res:3: custom GUI property TUNIT takes at most one value, then ';'"},
      {"  REAL ID_LENGTH { CUSTOMGUI NOSUCHGUI; }\n", "ttestgui.res:3: unknown custom GUI NOSUCHGUI"},
  };
  for (const auto& c : cases) {
    hostimpl::ClearResourceErrors();
    EXPECT_FALSE(Register(c.body)) << c.body;
    const std::string e = LastError();
    EXPECT_EQ(e.substr(e.find("ttestgui.res")), c.error) << c.body;
  }
}

TEST_F(CustomGuiTest, DamagedGuiResourcesGiveOneClearError) {
  const std::vector<std::string> corpus = {
      "CONTAINER ttestgui\n{\n  REAL ID_LENGTH { CUSTOMGUI TESTGUI; TUNIT METER; TSIZE 4; TFLAG; }\n}\n",
      "CONTAINER ttestgui\n{\n  GROUP { REAL ID_PLAIN { CUSTOMGUI TESTGUI; TUNIT \"m\"; TFLAG 1; } }\n}\n",
  };
  const int only = hostkit::MutantToReproduce();
  // A negative `only` runs mutants 0 to 299; a value such as 17 runs that one alone. A mutant that
  // still parses is accepted, while a refused one must leave exactly one error, which is why the
  // list is cleared on each pass.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 300 : only + 1); ++i) {
    Put("res/description/ttestgui.res", hostkit::Mutant(corpus, 0x63a, i));
    hostimpl::ClearResourceErrors();
    if (!RegisterDescription(kDesc, "ttestgui", &res)) {
      EXPECT_EQ(hostimpl::ResourceErrors().size(), 1u) << i;
    }
  }
}

class ParameterViewTest : public CustomGuiTest {
 protected:
  void SetUp() override {
    CustomGuiTest::SetUp();
    ASSERT_TRUE(Register("  REAL ID_LENGTH { CUSTOMGUI TESTGUI; }\n"
                         "  LONG ID_MODE { CUSTOMGUI TESTGUI; }\n"
                         "  REAL ID_PLAIN { }\n"))
        << LastError();
    ASSERT_TRUE(hostkit::RegisterTestType(kNodeType, hostimpl::NodeKind::Object, hostkit::AllocData<TestNode>));
    node = f.Add(kNodeType, "node");
    ASSERT_NE(node, nullptr);
    hostkit::SetParam(node, 1001, GeData(1.5));
    hostkit::SetParam(node, 1002, GeData(LONG(7)));
    hostkit::SetParam(node, 1003, GeData(0.25));
    // Comes last, so that the console lines counted in the test are not mixed with any from this
    // setup.
    hostimpl::ClearLogs();
  }
  hostkit::NodeTypeScope types{kNodeType};
  hostkit::DocFixture f;
  BaseObject* node = nullptr;
};

TEST_F(ParameterViewTest, ShowsThroughTheGuiAndSetsWhatItHandsUp) {
  {
    hostkit::ParameterView view(node, f.doc());
    ASSERT_EQ(view.Fields().size(), 3u);
    auto* gui = static_cast<TestGuiDlg*>(view.Gui(1001));
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(TestGuiDlg::alive, 1);
    EXPECT_EQ(gui->GetGuiId(), 1001);
    EXPECT_EQ(gui->GetPlugin(), FindPlugin(kGui, PLUGINTYPE_CUSTOMGUI));
    EXPECT_EQ(gui->settings.GetLong(DESC_CUSTOMGUI), kGui) << "Alloc gets the element's container";
    EXPECT_EQ(hostkit::GadgetText(*gui, kField), "1.5") << "SetData, then InitValues";

    // Typed text goes through the GUI to the node and comes back as the stored value.
    EXPECT_TRUE(hostkit::TypeIntoField(*gui, kField, "2.5"));
    GeData stored;
    node->GetParameter(DescID(1001), stored);
    EXPECT_EQ(stored.GetReal(), 2.5);
    // One SetData came from showing the first value, the other from the stored 2.5 being handed
    // back to the GUI.
    EXPECT_EQ(gui->sets, 2);
    ASSERT_EQ(view.ParentMessages().size(), 1u);
    EXPECT_EQ(view.ParentMessages()[0].GetId(), BFM_ACTION);
    EXPECT_EQ(view.ParentMessages()[0].GetLong(BFM_ACTION_ID), 1001);

    // Beyond the field's range the value is held at its end.
    EXPECT_TRUE(hostkit::TypeIntoField(*gui, kField, "99 m"));
    node->GetParameter(DescID(1001), stored);
    // The text reads as 99, and the limits set in InitValues, -10 to 10, hold it at 10.
    EXPECT_EQ(stored.GetReal(), 10.0);

    // The GUI does not take integers: the default field, and one line naming the parameter.
    EXPECT_EQ(view.Gui(1002), nullptr);
    EXPECT_EQ(view.Text(1002), "7");
    EXPECT_EQ(view.Text(1003), "0.25");
    // Parameter 1003 names no custom GUI, so its default field is the normal case and logs
    // nothing; the single line belongs to 1002.
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"ID_MODE\" (1002)"), std::string::npos) << lines[0];

    hostkit::SetParam(node, 1003, GeData(-4.0));
    view.Refresh();
    EXPECT_EQ(view.Text(1003), "-4");
  }
  EXPECT_EQ(TestGuiDlg::alive, 0) << "the view frees its GUIs";
}

// Records the messages a number field's owner gets.
class FieldDialog : public GeDialog {
 public:
  Bool CreateLayout() override { return AddEditNumberArrows(kField, 0, 80, 0) && SetReal(kField, 1.0, 0.0, 2.0, 0.75); }
  LONG Message(const BaseContainer& msg, BaseContainer& result) override {
    // Recorded before the base class handles the message, so `seen` keeps the order of arrival
    // even if handling one leads to another.
    seen.push_back(msg.GetId());
    return GeDialog::Message(msg, result);
  }
  Bool Command(LONG id, const BaseContainer& msg) override {
    commands.push_back({id, msg.GetReal(BFM_ACTION_VALUE), msg.GetBool(BFM_ACTION_VALCHG)});
    return TRUE;
  }
  struct Cmd {
    LONG id;
    Real value;
    Bool changed;
    bool operator==(const Cmd&) const = default;
  };
  std::vector<LONG> seen;
  std::vector<Cmd> commands;
};

TEST(NumberField, TypingAndArrowsSendInteractionThenAction) {
  FieldDialog d;
  ASSERT_TRUE(hostimpl::OpenEmbedded(d));
  EXPECT_EQ(d.state().Find(kField)->kind, "editnumber");
  EXPECT_EQ(hostkit::GadgetText(d, kField), "1");

  EXPECT_TRUE(hostkit::TypeIntoField(d, kField, "1.25"));
  EXPECT_EQ(d.seen, (std::vector<LONG>{BFM_INTERACTSTART, BFM_INTERACTEND, BFM_ACTION}));
  EXPECT_EQ(d.commands, (std::vector<FieldDialog::Cmd>{{kField, 1.25, TRUE}}));

  // Up twice: 2.0 then held at the maximum; down from there.
  EXPECT_TRUE(hostkit::ClickFieldArrow(d, kField, true));
  EXPECT_TRUE(hostkit::ClickFieldArrow(d, kField, true));
  EXPECT_TRUE(hostkit::ClickFieldArrow(d, kField, false));
  // The 0.75 step takes 1.25 to 2.0, the second click would reach 2.75 and is held at 2.0, and the
  // down click returns to 1.25. These numbers are exact in binary, so plain equality works.
  Real v = 0;
  EXPECT_TRUE(d.GetReal(kField, v));
  EXPECT_EQ(v, 1.25);
  EXPECT_EQ(d.commands.back().value, 1.25);

  // A text that is no number sends nothing and shows the value again.
  const size_t before = d.commands.size();
  // 1e999 is too large for a double and is refused, not held at the maximum as a finite number out
  // of range would be.
  for (const char* bad : {"abc", "", " 1", "1e999", "nan", "0x"}) {
    EXPECT_FALSE(hostkit::TypeIntoField(d, kField, bad)) << bad;
    EXPECT_EQ(hostkit::GadgetText(d, kField), "1.25") << bad;
  }
  EXPECT_EQ(d.commands.size(), before);
  EXPECT_FALSE(hostkit::TypeIntoField(d, 4711, "1")) << "no such field";
  EXPECT_FALSE(d.SetReal(kField, 0.5, std::nan(""), 1.0)) << "a NaN bound is refused";
  d.Close();
}

TEST(CustomGuiLibrary, TheHostsDefaultEntriesAndARefusedInstall) {
  // Static because InstallLibrary is given its address; the assignment below lets a repeated run
  // in the same process start from a fresh table.
  static CustomGuiLib lib;
  lib = CustomGuiLib{};
  FillBaseCustomGui(lib);
  EXPECT_NE(lib.SetData, nullptr);
  EXPECT_NE(lib.GetData, nullptr);
  EXPECT_FALSE(lib.SupportLayoutSwitch(nullptr));
  hostimpl::RefuseLibraryInstall(kGui, TRUE);
  EXPECT_FALSE(InstallLibrary(kGui, &lib, 1000, sizeof lib));
  EXPECT_EQ(CheckLib(kGui, 0, nullptr), nullptr);
  // The refusal stays on until it is lifted here. The CheckLib call before it shows that the
  // refused install left nothing registered under kGui.
  hostimpl::RefuseLibraryInstall(kGui, FALSE);
  EXPECT_TRUE(InstallLibrary(kGui, &lib, 1000, sizeof lib));
  EXPECT_EQ(lib.size, 264);
  hostimpl::UninstallLibrary(kGui);

  TriState<GeData> t;
  EXPECT_TRUE(t.IsEmpty());
  t.Add(GeData(1.0));
  t.Add(GeData(1.0));
  EXPECT_FALSE(t.GetTri());
  // Two equal values leave the state uniform; the first different one makes it mixed, and GetValue
  // still gives the value added first, 1.0.
  t.Add(GeData(2.0));
  EXPECT_TRUE(t.GetTri());
  EXPECT_EQ(t.GetValue().GetReal(), 1.0);
}

}  // namespace
