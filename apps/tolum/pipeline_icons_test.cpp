// The smoke plume in the Pipeline Viewer with the build's plug-in and its drawn icons: every node
// row's icon cell draws its host object's icon, a picture rather than an empty bitmap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/ge_dialog.h"
#include "host/plugin_registration.h"
#include "hostkit/tree_view_kit.h"
#include "hostscene/scene_loader.h"
#include "plugin_loader.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;

// The same number serves twice: CallCommand takes it to open the viewer, and the test then finds
// that dialog among the open ones by its pluginid.
constexpr LONG kPipelineViewer = 1300129;
constexpr LONG kColumnIcon = 0x69636F6E;  // 'icon'

// Opaque pixels that are not all black.
bool Drawn(const BaseBitmap* bmp) {
  // A null bitmap counts as not drawn, so a row whose icon cell holds no Bitmap op fails its
  // expectation instead of being dereferenced.
  if (!bmp || bmp->GetBw() <= 0 || bmp->GetBh() <= 0) return false;
  BaseBitmap* alpha = bmp->GetInternalChannel();
  for (LONG y = 0; y < bmp->GetBh(); ++y)
    for (LONG x = 0; x < bmp->GetBw(); ++x) {
      // Alpha starts at 255, so without an alpha channel each pixel counts as opaque and colour
      // alone decides.
      UWORD r = 0, g = 0, b = 0, a = 255;
      bmp->GetPixel(x, y, &r, &g, &b);
      if (alpha) bmp->GetAlphaPixel(alpha, x, y, &a);
      if (a > 0 && r + g + b > 0) return true;
    }
  return false;
}

TEST(PipelineIcons, EveryNodeRowOfThePlumeDrawsAnIcon) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PipelineIcons";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "plume.json";
  std::ofstream(scene) << tolum_process::SmokePlumeCiScene(TOLUM_EXAMPLES "/smoke_plume.json", 1);

  std::string error;
  tolum::PluginLoader plugins;
  ASSERT_TRUE(plugins.LoadFolder(TOLUM_PLUGIN_DIR, error)) << error;
  // Declared after the loader, so when a failed ASSERT returns early the scene is still destroyed
  // before it.
  std::unique_ptr<hostscene::Scene> s = hostscene::LoadSceneOrDocument(Filename(scene), &error);
  ASSERT_TRUE(s && s->GetDocument()) << error;
  BaseDocument* doc = s->GetDocument();
  SetActiveDocument(doc);
  ASSERT_TRUE(CallCommand(kPipelineViewer));
  GeDialog* viewer = nullptr;
  for (GeDialog* d : hostimpl::OpenDialogs())
    if (d->state().pluginid == kPipelineViewer) viewer = d;
  TreeViewCustomGui* tv = viewer ? hostkit::FindTreeView(*viewer) : nullptr;
  ASSERT_NE(tv, nullptr);
  s->SetFrame(0);
  // The passes fill the viewer's tree, so the rows are read only after them.
  doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);

  // The column count stands for "not found", which the ASSERT_LT below catches before
  // cells.at(column) is reached.
  std::size_t column = tv->columns.size();
  for (std::size_t i = 0; i < tv->columns.size(); ++i)
    if (tv->columns[i].id == kColumnIcon) column = i;
  ASSERT_LT(column, tv->columns.size());
  int nodes = 0;
  for (const TreeViewCustomGui::Row& row : tv->rows) {
    if (row.depth == 0) continue;  // a stage
    ++nodes;
    const BaseBitmap* icon = nullptr;
    for (const CanvasOp& op : row.cells.at(column).ops)
      if (op.kind == CanvasOp::Bitmap) icon = op.bitmap;
    EXPECT_TRUE(Drawn(icon)) << row.name;
  }
  // With no node rows the loop above would check nothing and pass, hence this minimum.
  EXPECT_GE(nodes, 5) << "the plume's nodes are rows";

  // Teardown runs from user to owner: the dialog closes and the active document is cleared while
  // the scene exists, and the scene goes before the plug-ins are unloaded.
  viewer->Close();
  SetActiveDocument(nullptr);
  plugins.EndActivity();
  s.reset();
  plugins.Unload();
}

}  // namespace
