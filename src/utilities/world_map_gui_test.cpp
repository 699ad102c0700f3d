/*
 * Drives the map picker as a host would: a helper allocates the dialog, opens it and records the
 * actions it hands up, while the tests drag, set data and redraw. Expected numbers follow from a
 * map of 300 by 150 pixels, where one pixel is 1.2 degrees either way. The helper changes the
 * process-wide plug-in path and puts it back on destruction, so pickers should be nested, not
 * overlapped.
 */
#include "utilities/world_map_gui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/file_system.h"
#include "host/messages.h"
#include "host/resources.h"
#include "host/world_prefs.h"
#include "hostkit/gui_kit.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kParam = 88;
constexpr Real kPi = 3.14159265358979323846;

// The repository holds res/Scenes/worldmap.jpg, so it serves as the plug-in folder.
fs::path RepoRoot() { return fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path(); }

// The picker as the host shows it for a parameter, with what it hands up recorded.
class Shown {
 public:
  explicit Shown(const fs::path& pluginFolder = RepoRoot()) {
    saved_ = GeGetPluginPath();
    // The dialog loads its picture while it is constructed, so the folder is set before Alloc.
    hostimpl::SetPluginPath(Filename(pluginFolder));
    handle_ = gui_.Alloc(BaseContainer());
    dlg = static_cast<WorldMapCGuiDlg*>(hostimpl::CustomGuiOf(handle_));
    // The callback holds this object's address and fills sent. The destructor frees the dialog in
    // its body, while sent still exists.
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
  std::vector<Real> Marker() const { return {dlg->Area().image.markerX, dlg->Area().image.markerY}; }
  std::vector<std::string> Texts() {
    // Redraws first so that the recorded operations show the current marker.
    dlg->Area().Redraw();
    std::vector<std::string> out;
    for (const CanvasOp& op : dlg->Area().Drawn().ops)
      if (op.kind == CanvasOp::Text) out.push_back(op.text + " @" + std::to_string(op.x1) + "," + std::to_string(op.y1));
    return out;
  }

  WorldMapCGuiDlg* dlg = nullptr;
  std::vector<BaseContainer> sent;

 private:
  WorldMapCGui gui_;
  CDialog* handle_ = nullptr;
  Filename saved_;
};

// 14 east falls at 194 / 360 * 300 = 161.67 and 51 north at 117.5 from the bottom, cut to 161 and
// 150 - 117 = 33. The labels read 13.2 and 50.4 because they are computed back from that pixel.
TEST(WorldMapPicker, AFreshMarkerShowsFourteenEastFiftyOneNorthAsItsPixel) {
  Shown s;
  EXPECT_EQ(s.Marker(), (std::vector<Real>{161.0, 33.0}));
  WorldMapArea& a = s.dlg->Area();
  ASSERT_NE(a.image.bitmap, nullptr);
  EXPECT_EQ(a.image.bitmap->GetBw(), 600) << "the picture loads";
  EXPECT_EQ(a.GetWidth(), 300);
  EXPECT_EQ(a.GetHeight(), 150);
  a.Redraw();
  const auto& ops = a.Drawn().ops;
  // One operation for each drawing call: off-screen, picture, pen, marker, font, text colour and
  // two labels.
  ASSERT_EQ(ops.size(), 8u);
  EXPECT_EQ(ops[1].kind, CanvasOp::Bitmap);
  EXPECT_EQ((std::vector<LONG>{ops[1].x1, ops[1].y1, ops[1].x2, ops[1].y2, ops[1].mode}),
            (std::vector<LONG>{0, 0, 300, 150, 0}));
  EXPECT_TRUE(ops[2].colour == Vector(1.0, 0.0, 0.0));
  EXPECT_EQ((std::vector<LONG>{ops[3].x1, ops[3].y1, ops[3].x2, ops[3].y2}), (std::vector<LONG>{158, 30, 164, 36}));
  EXPECT_EQ(ops[4].kind, CanvasOp::Font);
  EXPECT_EQ(ops[4].id, 2);
  EXPECT_EQ(ops[5].mode, 999) << "black on transparent";
  EXPECT_EQ(s.Texts(), (std::vector<std::string>{"E 13.2\xB0 @5,120", "N 50.4\xB0 @5,135"}));
  const Vector v = s.dlg->GetData().GetValue().GetVector();
  EXPECT_NEAR(v.x, 193.2 * kPi / 180.0, 1e-12);
  EXPECT_NEAR(v.y, 50.4 * kPi / 180.0, 1e-6);
  EXPECT_EQ(v.z, 0.0);
}

TEST(WorldMapPicker, DragsMoveTheMarkerInsideTheMapAndReportEachStep) {
  using Path = std::vector<std::pair<LONG, LONG>>;
  // The value's longitude is offset by 180: x = 60 gives 72 and is shown as W 108. Points outside
  // the map are clamped, so (420, 999) ends at (300, 150).
  struct Case {
    const char* what;
    Path path;
    std::vector<Real> marker;
    Vector value;  // in degrees
    std::vector<std::string> texts;
  } cases[] = {
      {"inside", {{10, 10}, {150, 75}}, {150, 75}, Vector(180, 0, 0), {"E 0\xB0 @5,120", "N 0\xB0 @5,135"}},
      {"beyond right and bottom", {{250, 100}, {420, 999}}, {300, 150}, Vector(360, -90, 0),
       {"E 180\xB0 @5,120", "S 90\xB0 @5,135"}},
      {"beyond left and top", {{-40, -1}}, {0, 0}, Vector(0, 90, 0), {"W 180\xB0 @5,120", "N 90\xB0 @5,135"}},
      {"west and south", {{60, 120}}, {60, 120}, Vector(72, -54, 0), {"W 108\xB0 @5,120", "S 54\xB0 @5,135"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new picker for each case limits sent to the actions of that path.
    Shown s;
    EXPECT_TRUE(hostkit::DragArea(s.dlg->Area(), c.path));
    EXPECT_EQ(s.Marker(), c.marker);
    ASSERT_EQ(s.sent.size(), c.path.size()) << "one action a step";
    for (const BaseContainer& m : s.sent) {
      EXPECT_EQ(m.GetLong(BFM_ACTION_ID), kParam);
      EXPECT_EQ(m.GetLong(BFM_ACTION_INDRAG), 1);
    }
    const Vector v = s.sent.back().GetVector(BFM_ACTION_VALUE) * (180.0 / kPi);
    EXPECT_NEAR(v.x, c.value.x, 1e-9);
    EXPECT_NEAR(v.y, c.value.y, 1e-4);
    EXPECT_EQ(v.z, 0.0);
    EXPECT_EQ(s.Texts(), c.texts);
  }
  // Exactly the ends: x 0 gives 0 and x 300 gives two pi.
  Shown s;
  // Both ends of the map are the same meridian yet keep different values: 2 pi is not wrapped to
  // 0.
  hostkit::DragArea(s.dlg->Area(), {{0, 150}});
  EXPECT_EQ(s.dlg->GetData().GetValue().GetVector().x, 0.0);
  EXPECT_DOUBLE_EQ(s.dlg->GetData().GetValue().GetVector().y, -kPi / 2.0);
  hostkit::DragArea(s.dlg->Area(), {{300, 0}});
  EXPECT_DOUBLE_EQ(s.dlg->GetData().GetValue().GetVector().x, 2.0 * kPi);
  EXPECT_DOUBLE_EQ(s.dlg->GetData().GetValue().GetVector().y, kPi / 2.0);

  // Other buttons and a released one move nothing.
  s.sent.clear();
  // The right button is refused at once; the left one is accepted but found released at the first
  // poll, so no step runs.
  hostkit::ClickArea(s.dlg->Area(), 20, 20, INPUT_MOUSE_RIGHT);
  hostkit::ClickArea(s.dlg->Area(), 20, 20, INPUT_MOUSE_LEFT, false);
  EXPECT_EQ(s.Marker(), (std::vector<Real>{300, 0}));
  EXPECT_TRUE(s.sent.empty());
}

TEST(WorldMapPicker, SetDataPutsTheMarkerAtTheStoredPlace) {
  Shown s;
  // Cleared so that the count below holds only the event from SetData; the extra InitValues call
  // adds none.
  hostimpl::ClearDocumentChangeEvents();
  EXPECT_TRUE(s.dlg->SetData(TriState<GeData>(GeData(Vector(kPi, 0.0, 0.0)))));
  s.dlg->InitValues();
  EXPECT_EQ(s.Marker(), (std::vector<Real>{150, 75}));
  EXPECT_EQ(hostimpl::DocumentChangeEvents(), 1);
  // A drag moves the marker; the next InitValues puts it back where the host stored the value.
  hostkit::DragArea(s.dlg->Area(), {{20, 30}});
  s.dlg->InitValues();
  EXPECT_EQ(s.Marker(), (std::vector<Real>{150, 75}));
}

TEST(WorldMapPicker, ProjectionBothWays) {
  Shown s;
  const WorldMapImage& m = s.dlg->Area().image;
  // Half a degree west falls to pixel 149, cut from 149.58. Half a degree north stays on row 75,
  // because its 75.42 rows from the bottom are cut before the subtraction.
  struct Case {
    Real lon, lat;
    LONG x, y;
  } cases[] = {{-180, -90, 0, 150}, {180, 90, 300, 0}, {0, 0, 150, 75}, {14, 51, 161, 33}, {-0.5, 0.5, 149, 75}};
  for (const Case& c : cases) {
    EXPECT_EQ(m.LonToX(c.lon), c.x) << c.lon;
    EXPECT_EQ(m.LatToY(c.lat), c.y) << c.lat;
  }
  EXPECT_EQ(m.XToLon(0), -180.0);
  EXPECT_EQ(m.XToLon(300), 180.0);
  EXPECT_EQ(m.YToLat(150), -90.0);
  EXPECT_EQ(m.YToLat(0), 90.0);
}

TEST(WorldMapPicker, WithoutAPictureTheMapIsEmptyButValuesStillCount) {
  // The process id keeps simultaneous runs out of each other's folder.
  const fs::path empty = fs::temp_directory_path() / ("world_map_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  {
    // The inner scope ends the picker, and so restores the plug-in path, before the folder is
    // removed.
    Shown s(empty);
    ASSERT_NE(s.dlg->Area().image.bitmap, nullptr);
    EXPECT_EQ(s.dlg->Area().image.bitmap->GetBw(), 0);
    hostkit::DragArea(s.dlg->Area(), {{300, 150}});
    EXPECT_DOUBLE_EQ(s.sent.back().GetVector(BFM_ACTION_VALUE).x, 2.0 * kPi);
    // Without any bitmap the area stays blank.
    s.dlg->Area().image.Release();
    s.dlg->Area().Redraw();
    // Only the off-screen call comes before the check for a bitmap.
    EXPECT_EQ(s.dlg->Area().Drawn().ops.size(), 1u);
  }
  fs::remove_all(empty);
}

TEST(WorldMapPicker, RegistersOnlyWhenAskedAndReadsOnePreference) {
  hostimpl::ReleasePlugins();
  // The library is installed first, so a refusal must leave no plug-in registered.
  hostimpl::RefuseLibraryInstall(ID_WORLDMAP_GUI, TRUE);
  EXPECT_FALSE(RegisterWorldMapGui());
  EXPECT_EQ(FindPlugin(ID_WORLDMAP_GUI, PLUGINTYPE_CUSTOMGUI), nullptr);
  hostimpl::RefuseLibraryInstall(ID_WORLDMAP_GUI, FALSE);
  ASSERT_TRUE(RegisterWorldMapGui());
  BasePlugin* p = FindPlugin(ID_WORLDMAP_GUI, PLUGINTYPE_CUSTOMGUI);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetName().Std(), "WorldMap");
  CustomGuiData* gui = hostimpl::FindCustomGuiBySymbol("WORLDMAP");
  ASSERT_NE(gui, nullptr);
  // The accepted types come from the GUI's own table, which holds DA_VECTOR alone.
  EXPECT_TRUE(hostimpl::CustomGuiAccepts(gui, DA_VECTOR));
  EXPECT_FALSE(hostimpl::CustomGuiAccepts(gui, DA_LONG));
  EXPECT_EQ(gui->GetProperties(), nullptr) << "the host's default properties";
  hostimpl::ReleasePlugins();
  hostimpl::UninstallLibrary(ID_WORLDMAP_GUI);

  BaseContainer* prefs = GetWorldContainerInstance();
  EXPECT_EQ(GetPreferenceFactor(), 2.0);
  prefs->SetBool(1005, TRUE);
  EXPECT_EQ(GetPreferenceFactor(), 6.0);
  // The preferences outlive this test, so the entry is taken out again.
  prefs->RemoveData(1005);
}

}  // namespace
