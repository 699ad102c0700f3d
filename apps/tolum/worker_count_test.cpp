// Every example in examples/ gives the same particle and grid statistics, the same cache files and
// the same digests of what each frame keeps and draws, on 1, 3 and 8 workers over the first frames
// that do its work: its first emission, the first steps of its solver. Examples are picked up from
// the folder; one without a row below runs its first kFrames frames on cells of at least kCell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::FolderFiles;
using tolum_process::LowFoamThresholds;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

struct Row {
  const char* name;
  int frames;       // the frames run: 0 .. frames - 1
  double cellSize;  // the run's cells are at least this large; 0 keeps the example's
  void (*adjust)(nlohmann::json& node) = nullptr;  // applied to every node of the scene's container
  bool particleRenderer = false;                   // needs the plug-in with the particle renderer
};

constexpr int kFrames = 2;
constexpr double kCell = 0.4;

// The fewest frames and the largest cells that still show the work that is split among workers.
const Row kRows[] = {
    {"boids", 2, 0},
    {"constrained_emission", 2, 0},
    {"csg_smoke", 2, 0.4},
    {"dam_break", 2, 0.4},
    {"dam_break_surface", 2, 0.4},
    // Frame 2 is the first whose water moves, and so the first with foam.
    {"foam_dam_break", 3, 0.4, LowFoamThresholds},
    {"follow_spline", 2, 0},
    {"gated_forces", 2, 0.4},
    {"graph_cells", 2, 0},
    {"krakatoa_fill", 1, 0, nullptr, true},
    {"mesh_emitter", 1, 0},
    {"particle_fill", 1, 0.1},
    {"particle_trails", 2, 0.4},
    {"particles_in_plume", 2, 0.4},
    {"pbf_dam_break", 2, 0},
    {"scripted_plume", 2, 0.4},
    {"smoke_plume", 2, 0.4},
    {"viscous_dam_break", 2, 0.4},
    {"vortex_plume", 2, 0.4},
};

Row RowOf(const std::string& name) {
  for (const Row& r : kRows)
    if (name == r.name) return r;
  return Row{nullptr, kFrames, kCell, nullptr, false};
}

std::vector<std::string> Examples() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(TOLUM_EXAMPLES))
    if (entry.path().extension() == ".json") out.push_back(entry.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The example cut to the row's frames and cells.
std::string SmallScene(const std::string& name, const Row& r) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/" + name + ".json"));
  scene["document"]["maxFrame"] = scene["document"].value("minFrame", 0) + r.frames - 1;
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene" || !object.contains("params") ||
        !object["params"].contains("TLSERVER_VOXELSIZE"))
      continue;
    auto& cell = object["params"]["TLSERVER_VOXELSIZE"];
    if (cell.is_number() && cell.get<double>() < r.cellSize) cell = r.cellSize;
    if (r.adjust && object.contains("children"))
      for (auto& child : object["children"]) r.adjust(child);
  }
  return scene.dump(2);
}

// The cache files of a run, by name.
std::map<std::string, std::string> CacheFiles(const fs::path& out) {
  std::map<std::string, std::string> files;
  for (auto& [name, bytes] : FolderFiles(out))
    if (name.ends_with(".cache")) files[name] = std::move(bytes);
  return files;
}

// The record's digests of what each frame kept and drew.
std::vector<std::string> KeptLines(const fs::path& out) {
  std::vector<std::string> kept;
  for (const std::string& line : tolum_process::Lines(ReadFile(out / "run.txt")))
    if (line.rfind("kept ", 0) == 0) kept.push_back(line);
  return kept;
}

class WorkerCounts : public testing::TestWithParam<std::string> {};

TEST_P(WorkerCounts, StatisticsAlikeOnOneThreeAndEightWorkers) {
  const std::string& name = GetParam();
  const Row r = RowOf(name);
  std::string options;
  if (r.particleRenderer) {
    if (!fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"))
      GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
    options = std::string("--plugins '") + TOLUM_KRAKATOA_PLUGINS + "'";
  }
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "WorkerCounts" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / (name + ".json");
  std::ofstream(scene) << SmallScene(name, r);
  const ExampleRun one = RunExample(TOLUM_EXE, scene.string(), dir, 1, r.frames, options);
  ASSERT_EQ(one.code, 0) << one.err;
  // The last frame has something to compare: particles, or a grid.
  EXPECT_FALSE(one.particles.back().empty() && one.grids.back().empty()) << "no statistics";
  EXPECT_EQ(RunsUnlike(one, TOLUM_EXE, scene.string(), dir, {3, 8}, options), std::vector<std::string>{});
  const std::map<std::string, std::string> caches = CacheFiles(one.out);
  const std::vector<std::string> kept = KeptLines(one.out);
  EXPECT_FALSE(kept.empty());
  for (const int workers : {3, 8}) {
    EXPECT_EQ(KeptLines(dir / ("workers" + std::to_string(workers))), kept) << workers << " workers";
    const std::map<std::string, std::string> other = CacheFiles(dir / ("workers" + std::to_string(workers)));
    EXPECT_EQ(other.size(), caches.size()) << workers << " workers";
    for (const auto& [file, bytes] : caches) {
      const auto it = other.find(file);
      EXPECT_TRUE(it != other.end() && it->second == bytes) << file << " differs on " << workers << " workers";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, WorkerCounts, testing::ValuesIn(Examples()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
