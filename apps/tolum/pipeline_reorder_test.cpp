// The smoke plume reordered in the Pipeline Viewer and saved, then run by tolum: the cooling dropped
// onto an advection gives the frames of the plume scene file whose cooling has that stage and
// priority written by hand, on 1 and 8 workers. The reorder itself happens in this process, with
// the build's plug-in loaded as tolum loads it, since the viewer's tree is replayed through hostkit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/base_document.h"
#include "host/ge_dialog.h"
#include "host/plugin_registration.h"
#include "host_services.h"
#include "hostkit/tree_view_kit.h"
#include "hostscene/scene_loader.h"
#include "plugin_loader.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::ReadFile;
using tolum_process::RunExample;

constexpr int kFrames = 4;
constexpr LONG kPipelineViewer = 1300129;
// The advection's stage ("Advection") and its priority + 1: what the drop writes, and what the
// scene file below states by hand.
constexpr LONG kAdvectionStage = 6;
constexpr LONG kAfterAdvection = 6;

GeDialog* OpenDialog(LONG pluginId) {
  for (GeDialog* d : hostimpl::OpenDialogs())
    if (d->state().pluginid == pluginId) return d;
  return nullptr;
}

// The plume as `scene` gives it, with the cooling dragged onto "Advect Smoke" in the Pipeline
// Viewer after frame 0, saved as `out`; "" or what went wrong.
std::string ReorderAndSave(const fs::path& scene, const fs::path& out) {
  std::string error;
  tolum::PluginLoader plugins;
  if (!plugins.LoadFolder(TOLUM_PLUGIN_DIR, error)) return error;
  std::unique_ptr<hostscene::Scene> s = hostscene::LoadSceneOrDocument(Filename(scene), &error);
  BaseDocument* doc = s ? s->GetDocument() : nullptr;
  if (doc) {
    SetActiveDocument(doc);
    GeDialog* viewer = CallCommand(kPipelineViewer) ? OpenDialog(kPipelineViewer) : nullptr;
    TreeViewCustomGui* tv = viewer ? hostkit::FindTreeView(*viewer) : nullptr;
    if (!tv) error = "the Pipeline Viewer did not open with its tree";
    if (error.empty()) {
      s->SetFrame(0);
      doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);  // "drcl" fills the tree
      const int cooling = hostkit::RowNamed(*tv, "Cooling"), advection = hostkit::RowNamed(*tv, "Advect Smoke");
      if (cooling < 0 || advection < 0) error = "no row of the cooling or of the smoke's advection";
      else if (hostkit::DragRow(*tv, cooling, advection) != INSERT_AFTER) error = "the drop was refused";
    }
    BaseObject* cooling = doc->SearchObject("Cooling");
    const BaseContainer* bc = cooling ? cooling->GetDataInstance() : nullptr;
    if (error.empty() && (!bc || bc->GetLong(10001) != kAdvectionStage || bc->GetLong(10002) != kAfterAdvection))
      error = bc ? "the drop wrote stage " + std::to_string(bc->GetLong(10001)) + ", priority " +
                       std::to_string(bc->GetLong(10002))
                 : "no object \"Cooling\"";
    if (viewer) viewer->Close();
    SetActiveDocument(nullptr);
    if (error.empty()) tolum::SaveDocumentFile(doc, Filename(out), error);
  }
  plugins.EndActivity();
  s.reset();
  plugins.Unload();
  return error;
}

TEST(PipelineReorder, TheSavedReorderedPlumeRunsAsTheSceneFileWithStageAndPriorityByHand) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PipelineReorder";
  fs::remove_all(dir);
  for (const char* run : {"by_hand", "reordered", "as_written"}) fs::create_directories(dir / run);
  const std::string plume =
      tolum_process::SmokePlumeCiScene(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json", kFrames);
  const fs::path written = dir / "plume.json";
  std::ofstream(written) << plume;

  const fs::path reordered = dir / "reordered.doc";
  ASSERT_EQ(ReorderAndSave(written, reordered), "");

  nlohmann::json byHand = nlohmann::json::parse(plume);
  bool found = false;
  for (auto& object : byHand["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    for (auto& child : object["children"])
      if (child["type"] == "GOP::Cooling") {
        child["params"]["TLBASE_STAGE"] = kAdvectionStage;
        child["params"]["TLBASE_PRIORITY"] = kAfterAdvection;
        found = true;
      }
  }
  ASSERT_TRUE(found) << "the example has no cooling";
  const fs::path byHandFile = dir / "by_hand.json";
  std::ofstream(byHandFile) << byHand.dump(2);

  const ExampleRun first = RunExample(TOLUM_EXE, byHandFile.string(), dir / "by_hand", 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_FALSE(first.grids.back().empty());
  EXPECT_EQ(tolum_process::RunsUnlike(first, TOLUM_EXE, reordered.string(), dir / "reordered", {1, 8}),
            std::vector<std::string>{});
  // The order shows in the frames: the plume as written differs.
  const ExampleRun asWritten = RunExample(TOLUM_EXE, written.string(), dir / "as_written", 1, kFrames);
  ASSERT_EQ(asWritten.code, 0) << asWritten.err;
  EXPECT_NE(asWritten.grids, first.grids);
}

}  // namespace
