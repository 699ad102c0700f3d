/*
 * Drives the eye switch through its dialog and area with simulated clicks, redraws and host calls,
 * and compares what is handed up, drawn and stored. The tests of the area go through Shown, which
 * allocates the GUI from a settings container, takes the parent's place and keeps the messages it
 * receives. The last two tests register the GUI, and one of them reaches it through a parameter
 * view built from description files in a temporary folder. The plug-in path, plug-ins, library and
 * descriptions outlive a single test, so whatever changes them puts them back or clears them.
 */
#include "help/visibility_gui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/host.h"
#include "host/messages.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/gui_kit.h"
#include "hostkit/parameter_view.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kArea = 1000, kParam = 77;
constexpr LONG kPropBoolean = 1000000001, kPropBits = 1000000002, kPropIsBit = 1000000003, kPropName = 1000000004,
               kPropLength = 1000000005;

// The repository holds res/scenes with the eye pictures, so it serves as the plug-in folder.
fs::path RepoRoot() { return fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path(); }

// One eye switch as the host shows it for a parameter, with what it hands up recorded.
class Shown {
 public:
  // The path is set before Alloc because the pictures are looked for under the plug-in folder; an
  // empty folder gives empty bitmaps. The parent is in place before the dialog opens, so nothing
  // it hands up is lost.
  explicit Shown(const BaseContainer& settings, const fs::path& pluginFolder = RepoRoot()) {
    saved_ = GeGetPluginPath();
    hostimpl::SetPluginPath(Filename(pluginFolder));
    handle_ = gui_.Alloc(settings);
    dlg = static_cast<VisibilityCGuiDlg*>(hostimpl::CustomGuiOf(handle_));
    // The callback holds this object's address, so a Shown has to stay where it was built for as
    // long as its dialog lives.
    hostimpl::SetCustomGuiParent(*dlg, kParam, [this](const BaseContainer& msg) {
      sent.push_back(msg);
      return TRUE;
    });
    hostimpl::OpenEmbedded(*dlg);
  }
  ~Shown() {
    gui_.Free(handle_, dlg);
    hostimpl::SetPluginPath(saved_);
  }
  // Does what the host does for a changed value: SetData stores it, then InitValues shows the
  // saved record. In this set-up a click makes neither call.
  void Set(LONG value) {
    dlg->SetData(TriState<GeData>(GeData(value)));
    dlg->InitValues();
  }
  // The states handed up, in order.
  std::vector<LONG> Reported() const {
    std::vector<LONG> out;
    for (const BaseContainer& m : sent) out.push_back(m.GetLong(BFM_ACTION_VALUE));
    return out;
  }
  // Forces a fresh draw and gives the first picture in it. Null means that no picture was drawn,
  // as for a state above 3 or for pictures that did not load.
  const BaseBitmap* DrawnBitmap() {
    dlg->Area().Redraw();
    for (const CanvasOp& op : dlg->Area().Drawn().ops)
      if (op.kind == CanvasOp::Bitmap) return op.bitmap;
    return nullptr;
  }

  VisibilityCGuiDlg* dlg = nullptr;
  std::vector<BaseContainer> sent;

 private:
  VisibilityCGui gui_;
  CDialog* handle_ = nullptr;
  Filename saved_;
};

BaseContainer Settings(Bool twoState) {
  BaseContainer bc;
  bc.SetBool(kPropBoolean, twoState);
  return bc;
}

TEST(VisibilitySwitch, ClicksStepTheStateAndReportIt) {
  struct Click {
    LONG x, y;
    LONG channel = INPUT_MOUSE_LEFT;
    bool pressed = true;
  };
  // The corner starts at x 18 and y 11, both included: cornerEdge at (18, 11) is in it, while
  // leftOfCorner at x 17 and aboveCorner at y 10 each miss it by one pixel.
  const Click elsewhere{5, 5}, corner{20, 12}, cornerEdge{18, 11}, leftOfCorner{17, 16}, aboveCorner{24, 10};
  // With four states and a start at 0, the corner gives 3, a click elsewhere gives 2 and the
  // corner's edge gives 1. In the row after it, 1 goes to 0 elsewhere, and 3 and 2 change places
  // on clicks outside the corner. A row with no states expects no message at all.
  struct Case {
    const char* what;
    Bool twoState;
    LONG start;
    std::vector<Click> clicks;
    std::vector<LONG> states;
  } cases[] = {
      {"two states", TRUE, 0, {elsewhere, corner, elsewhere}, {1, 0, 1}},
      {"two states from 2", TRUE, 2, {elsewhere, elsewhere}, {1, 0}},
      {"four states", FALSE, 0, {corner, elsewhere, cornerEdge}, {3, 2, 1}},
      {"four states on", FALSE, 1, {elsewhere, corner, leftOfCorner, aboveCorner}, {0, 3, 2, 3}},
      {"an unknown state stays", FALSE, 7, {corner, elsewhere}, {7, 7}},
      {"other buttons and a released one", FALSE, 0,
       {{5, 5, INPUT_MOUSE_RIGHT}, {20, 12, INPUT_MOUSE_RIGHT}, {5, 5, INPUT_MOUSE_LEFT, false}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shown s(Settings(c.twoState));
    s.Set(c.start);
    for (const Click& k : c.clicks) hostkit::ClickArea(s.dlg->Area(), k.x, k.y, k.channel, k.pressed);
    EXPECT_EQ(s.Reported(), c.states);
    for (const BaseContainer& m : s.sent) {
      EXPECT_EQ(m.GetId(), BFM_ACTION);
      EXPECT_EQ(m.GetLong(BFM_ACTION_ID), kParam) << "the GUI's own id replaces the area's";
      // The default of -1 tells a missing entry from a stored 0.
      EXPECT_EQ(m.GetLong(BFM_ACTION_INDRAG, -1), 0);
    }
    EXPECT_EQ(s.dlg->GetData().GetValue().GetLong(), c.states.empty() ? c.start : c.states.back());
  }
}

// The index into expected is the state. Two-state mode swaps only the first two pictures, and
// state 4 lies outside the range, so it draws none.
TEST(VisibilitySwitch, ThePictureFollowsTheStateAndTheMode) {
  for (Bool twoState : {TRUE, FALSE}) {
    Shown s(Settings(twoState));
    VisibilityArea& a = s.dlg->Area();
    ASSERT_EQ(a.visible->GetBw(), 25) << "the pictures load";
    const BaseBitmap* expected[] = {twoState ? a.boolVisible : a.visible, twoState ? a.boolInvisible : a.invisible,
                                    a.off, a.visibleOff, nullptr};
    for (LONG state = 0; state < 5; ++state) {
      SCOPED_TRACE(state);
      s.Set(state);
      EXPECT_EQ(s.DrawnBitmap(), expected[state]);
    }
    s.Set(0);
    s.dlg->Area().Redraw();
    const CanvasOp& op = s.dlg->Area().Drawn().ops.back();
    EXPECT_EQ((std::vector<LONG>{op.x1, op.y1, op.x2, op.y2, op.mode}), (std::vector<LONG>{0, 0, 25, 17, 256}));
  }
  // A value of 2 in two-state mode shows the off picture, and the next click gives 1.
  Shown s(Settings(TRUE));
  s.Set(2);
  EXPECT_EQ(s.DrawnBitmap(), s.dlg->Area().off);
  hostkit::ClickArea(s.dlg->Area(), 3, 3);
  EXPECT_EQ(s.Reported(), std::vector<LONG>{1});
}

TEST(VisibilitySwitch, BitModeDrawsALabelledCell) {
  struct Case {
    const char* what;
    LONG state, length;
    const char* name;
    Vector pen;
    const char* text;
    LONG tx;
    LONG areaWidth;
  };
  // The pen for an unset bit is the host's own interface colour, so the test reads it instead of
  // fixing a value. The host gives 0 to 255 and the pen takes 0 to 1, hence the division.
  LONG r = 0, g = 0, b = 0;
  ASSERT_TRUE(GetInterfaceColor(1013, r, g, b));
  const Vector off = Vector(Real(r), Real(g), Real(b)) * (1.0 / 255.0), green(0.45, 0.61, 0.14);
  const Case cases[] = {
      {"off, the number", 0, 25, "", off, "5", 8, 31},
      {"on, the number", 1, 25, "", green, "5", 8, 31},
      {"any state but 0 is on", 3, 25, "", green, "5", 8, 31},
      {"a label", 2, 40, "Fx", green, "Fx", 6, 40},
  };
  // The cell is as wide as the length property, but the area asks for at least 31: a length of 25
  // gives a cell 25 wide in an area of 31, and 40 gives 40 for both. An empty name falls back to
  // the bit number, here 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BaseContainer bc = Settings(FALSE);
    bc.SetBool(kPropIsBit, TRUE);
    bc.SetLong(kPropBits, 5);
    bc.SetLong(kPropLength, c.length);
    bc.SetString(kPropName, c.name);
    Shown s(bc);
    s.Set(c.state);
    VisibilityArea& a = s.dlg->Area();
    EXPECT_EQ(a.GetWidth(), c.areaWidth) << "the place is 31 wide at least";
    a.Redraw();
    const auto& ops = a.Drawn().ops;
    ASSERT_EQ(ops.size(), 6u);
    EXPECT_EQ(ops[1].kind, CanvasOp::Pen);
    EXPECT_TRUE(ops[1].colour == c.pen);
    EXPECT_EQ((std::vector<LONG>{ops[2].x1, ops[2].y1, ops[2].x2, ops[2].y2}), (std::vector<LONG>{0, 0, c.length, 17}));
    EXPECT_EQ(ops[3].kind, CanvasOp::Border);
    EXPECT_EQ((std::vector<LONG>{ops[3].id, ops[3].x1, ops[3].y1, ops[3].x2, ops[3].y2}),
              (std::vector<LONG>{1, 0, 0, c.length - 1, 16}));
    EXPECT_EQ(ops[4].kind, CanvasOp::TextCol);
    EXPECT_TRUE(ops[4].colour == Vector(0.0, 0.0, 0.0));
    EXPECT_EQ(ops[4].mode, 999);
    EXPECT_EQ(ops[5].text, c.text);
    EXPECT_EQ((std::vector<LONG>{ops[5].x1, ops[5].y1}), (std::vector<LONG>{c.tx, 2}));
  }
  // The eye keeps its size whatever the width.
  BaseContainer bc = Settings(TRUE);
  bc.SetLong(kPropLength, 40);
  Shown s(bc);
  EXPECT_EQ(s.dlg->Area().GetWidth(), 40);
  s.DrawnBitmap();
  const CanvasOp& op = s.dlg->Area().Drawn().ops.back();
  EXPECT_EQ((std::vector<LONG>{op.x2, op.y2}), (std::vector<LONG>{25, 17}));
}

TEST(VisibilitySwitch, AClickLeavesTheSavedStateUntilTheHostSetsIt) {
  Shown s(Settings(TRUE));
  s.Set(0);
  // Set has already called SetData, which raises a change event of its own, so the count starts
  // from zero here.
  hostimpl::ClearDocumentChangeEvents();
  hostkit::ClickArea(s.dlg->Area(), 3, 3);
  EXPECT_EQ(s.dlg->Area().state, 1);
  EXPECT_EQ(s.dlg->SavedRecord().state, 0);
  s.dlg->InitValues();
  EXPECT_EQ(s.dlg->Area().state, 0) << "InitValues shows the saved state";
  EXPECT_EQ(hostimpl::DocumentChangeEvents(), 0);
  const LONG draws = s.dlg->Area().DrawCount();
  EXPECT_TRUE(s.dlg->SetData(TriState<GeData>(GeData(LONG(1)))));
  EXPECT_EQ(s.dlg->Area().state, 1);
  EXPECT_EQ(s.dlg->Area().DrawCount(), draws + 1);
  EXPECT_EQ(hostimpl::DocumentChangeEvents(), 1);
}

TEST(VisibilitySwitch, MissingPicturesDrawNoEye) {
  const fs::path empty = fs::temp_directory_path() / ("eye_switch_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  {
    Shown s(Settings(FALSE), empty);
    VisibilityArea& a = s.dlg->Area();
    ASSERT_NE(a.visible, nullptr) << "the bitmaps exist, empty";
    EXPECT_EQ(a.visible->GetBw(), 0);
    s.Set(0);
    EXPECT_EQ(s.DrawnBitmap(), nullptr);
    EXPECT_EQ(a.Drawn().ops.size(), 1u) << "off-screen only";
    hostkit::ClickArea(a, 20, 12);
    EXPECT_EQ(s.Reported(), std::vector<LONG>{3}) << "clicks still count";
  }
  fs::remove_all(empty);
}

TEST(VisibilitySwitch, RegistersAsACustomGuiForIntegers) {
  // A GUI registered earlier would still be found below and hide that a refused library registers
  // nothing.
  hostimpl::ReleasePlugins();
  hostimpl::RefuseLibraryInstall(ID_VISIBILITY_GUI, TRUE);
  EXPECT_FALSE(RegisterVisibilityGui());
  EXPECT_EQ(FindPlugin(ID_VISIBILITY_GUI, PLUGINTYPE_CUSTOMGUI), nullptr) << "nothing without the library";
  hostimpl::RefuseLibraryInstall(ID_VISIBILITY_GUI, FALSE);
  ASSERT_TRUE(RegisterVisibilityGui());
  BasePlugin* p = FindPlugin(ID_VISIBILITY_GUI, PLUGINTYPE_CUSTOMGUI);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetName().Std(), "Kelm Eye Switch");
  CustomGuiData* gui = hostimpl::FindCustomGuiBySymbol("VISIBILITY");
  ASSERT_NE(gui, nullptr);
  EXPECT_TRUE(hostimpl::CustomGuiAccepts(gui, DA_LONG));
  EXPECT_FALSE(hostimpl::CustomGuiAccepts(gui, DA_REAL));
  std::vector<std::string> props;
  for (CustomProperty* c = gui->GetProperties(); c->type != CUSTOMTYPE_END; ++c)
    props.push_back(std::string(c->ident) + " " + std::to_string(c->type) + " " + std::to_string(c->id));
  EXPECT_EQ(props, (std::vector<std::string>{"BOOLEAN 1 1000000001", "BITS 2 1000000002", "ISBIT 1 1000000003",
                                             "BNAME 4 1000000004", "BLENGTH 2 1000000005"}));
  EXPECT_NE(CheckLib(ID_VISIBILITY_GUI, 0, nullptr), nullptr);
  hostimpl::ReleasePlugins();
  hostimpl::UninstallLibrary(ID_VISIBILITY_GUI);
}

// Follows a click the whole way: the area steps its state, the dialog reports it, the view stores
// it in the node and hands the stored value back through SetData. BOOLEAN in the description turns
// on two states, so from 0 the clicks store 1 and then 0.
TEST(VisibilitySwitch, ClicksInAParameterViewSetTheNodesInteger) {
  constexpr LONG kNodeType = 1399811, kDesc = 1399812;
  struct EyeNode : ObjectData {
    Bool GetDDescription(GeListNode*, Description* d, LONG& flags) override {
      if (!d->LoadDescription(kDesc)) return FALSE;
      flags |= DESCFLAGS_DESC_LOADED;
      return TRUE;
    }
  };
  const fs::path folder = fs::temp_directory_path() / ("eye_switch_view_" + std::to_string(::getpid()));
  fs::create_directories(folder / "res" / "description");
  fs::create_directories(folder / "res" / "strings_en");
  std::ofstream(folder / "res/strings_en/c4d_strings.str") << "STRINGTABLE { 1 \"x\"; }\n";
  // The .res file names its parameters by these constants, and the code below uses the numbers, so
  // the two have to agree.
  std::ofstream(folder / "res/description/teyetest.h") << "enum { ID_EYE = 1001, ID_WRONG = 1002 };\n";
  std::ofstream(folder / "res/description/teyetest.res")
      << "CONTAINER teyetest\n{\n  LONG ID_EYE { CUSTOMGUI VISIBILITY; BOOLEAN; }\n"
         "  REAL ID_WRONG { CUSTOMGUI VISIBILITY; }\n}\n";
  hostimpl::ReleasePlugins();
  hostimpl::ResetDescriptions();
  GeResource res;
  ASSERT_TRUE(res.Init(Filename(folder)));
  ASSERT_TRUE(RegisterVisibilityGui());
  ASSERT_TRUE(RegisterDescription(kDesc, "teyetest", &res));
  {
    // View, document and node type all end with this block, while the GUI that the view shows is
    // still registered.
    hostkit::NodeTypeScope types{kNodeType};
    ASSERT_TRUE(hostkit::RegisterTestType(kNodeType, hostimpl::NodeKind::Object, hostkit::AllocData<EyeNode>));
    hostkit::DocFixture f;
    BaseObject* node = f.Add(kNodeType, "eye");
    ASSERT_NE(node, nullptr);
    hostkit::SetParam(node, 1001, GeData(LONG(0)));
    hostkit::SetParam(node, 1002, GeData(0.5));
    // Cleared just before the view is built, so the one console line expected later comes from the
    // refused ID_WRONG.
    hostimpl::ClearLogs();
    hostkit::ParameterView view(node, f.doc());
    auto* eye = static_cast<VisibilityCGuiDlg*>(view.Gui(1001));
    ASSERT_NE(eye, nullptr);
    std::vector<LONG> stored;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(hostkit::ClickArea(eye->Area(), 4, 4));
      GeData v;
      node->GetParameter(DescID(1001), v);
      stored.push_back(v.GetLong());
      EXPECT_EQ(eye->SavedRecord().state, stored.back()) << "the host hands the stored value back";
    }
    EXPECT_EQ(stored, (std::vector<LONG>{1, 0}));
    // A real is no integer: the host's default field and one line naming the parameter.
    EXPECT_EQ(view.Gui(1002), nullptr);
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ID_WRONG"), std::string::npos) << lines[0];
  }
  hostimpl::ReleasePlugins();
  hostimpl::UninstallLibrary(ID_VISIBILITY_GUI);
  // The description was registered with a pointer to res, so it is reset before res is freed.
  hostimpl::ResetDescriptions();
  res.Free();
  fs::remove_all(folder);
}

}  // namespace
