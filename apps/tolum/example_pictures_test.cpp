// Every example as a user first sees it, small: its pictures at 64 x 48 from a run of a few frames
// on coarser cells, frame 0 and the last. Each must show something (not one colour) and move (the
// two differ); a scene without a camera or lights would give black pictures and fail here.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "picture_test_support.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::Picture;
using tolum_process::ReadFile;
using tolum_process::RunExample;

struct Example {
  const char* name;
  int frames;        // the frames run: 0 .. frames - 1
  double cellSize;   // the simulation cell size in the run; 0 keeps the example's
  bool particleRenderer = false;  // needs the plug-in with the particle renderer
};

// The fewest frames and the largest cells that still show each subject move.
const Example kExamples[] = {
    {"boids", 8, 0, false},
    {"constrained_emission", 3, 0, false},
    {"csg_smoke", 4, 0.4},
    {"fire", 4, 0.2},
    {"dam_break", 4, 0.4},
    {"dam_break_surface", 4, 0.4},
    {"foam_dam_break", 4, 0.4, false},
    {"follow_spline", 8, 0, false},
    {"gated_forces", 4, 0.4, false},
    // Frame 0's graph runs before the channel has cells: the pillar shows from frame 1.
    {"graph_cells", 3, 0, false},
    {"krakatoa_fill", 3, 0, true},
    {"mesh_emitter", 4, 0, false},
    {"particle_fill", 3, 0.1},
    {"particle_trails", 4, 0.4, false},
    {"particles_in_plume", 4, 0.4, false},
    {"pbf_dam_break", 4, 0, false},
    {"scripted_plume", 4, 0.4, false},
    {"smoke_plume", 4, 0.4},
    {"viscous_dam_break", 4, 0.4},
    {"vortex_plume", 4, 0.4, false},
};

std::size_t Colours(const Picture& p) {
  std::set<std::vector<UWORD>> seen;
  for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3) seen.insert({p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]});
  return seen.size();
}

// The example at the test's size: 64 x 48 pictures, `frames` frames, cells of `cellSize`.
std::string SmallScene(const Example& e) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/" + e.name + ".json"));
  scene["document"]["maxFrame"] = scene["document"].value("minFrame", 0) + e.frames - 1;
  scene["render"]["width"] = 64;
  scene["render"]["height"] = 48;
  if (e.cellSize > 0)
    for (auto& object : scene["objects"])
      if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = e.cellSize;
  return scene.dump(2);
}

class ExamplePictures : public testing::TestWithParam<Example> {};

TEST_P(ExamplePictures, FirstAndLastFrameShowTheSubjectMoving) {
  const Example& e = GetParam();
  std::string options = "--render";
  if (e.particleRenderer) {
    if (!fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"))
      GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
    options += std::string(" --plugins '") + TOLUM_KRAKATOA_PLUGINS + "'";
  }
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ExamplePictures" / e.name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / (std::string(e.name) + ".json");
  std::ofstream(scene) << SmallScene(e);
  const ExampleRun r = RunExample(TOLUM_EXE, scene.string(), dir, 2, e.frames, options);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("no camera"), std::string::npos) << r.err;

  char last[16];
  std::snprintf(last, sizeof last, "%04d.png", e.frames - 1);
  const Picture first = tolum_process::LoadPicture(r.out / "render" / "0000.png"),
                end = tolum_process::LoadPicture(r.out / "render" / last);
  ASSERT_EQ(first.w, 64);
  ASSERT_EQ(first.h, 48);
  ASSERT_EQ(end.w, 64);
  EXPECT_GT(Colours(first), 1u) << "frame 0 is one colour";
  EXPECT_GT(Colours(end), 1u) << "the last frame is one colour";
  EXPECT_NE(first.rgb, end.rgb) << "frame 0 and the last frame are alike";
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplePictures, testing::ValuesIn(kExamples),
                         [](const testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

// A new example gets a row above.
TEST(ExamplePictures, EveryExampleHasARow) {
  std::set<std::string> rows;
  for (const Example& e : kExamples) rows.insert(e.name);
  for (const auto& entry : fs::directory_iterator(TOLUM_EXAMPLES))
    if (entry.path().extension() == ".json") {
      EXPECT_TRUE(rows.count(entry.path().stem().string())) << entry.path() << " has no row in kExamples";
    }
}

}  // namespace
