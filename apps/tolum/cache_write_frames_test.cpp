// A particle cache that records and plays saves every frame under the frame it writes, also when
// the frame played another frame's file: the dam break with the surface operators at cells of 0.4,
// its particle cache in the own format with a frame offset of -1 (frame 1 plays file 0) and with a
// time scale of 0.5 (frame 2 plays file 1), run for frames 0 to 3 into an empty folder: files 0 to
// 3 are there afterwards, and the run takes those frames as played, not as incomplete ones to simulate again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::CacheFrame;
using tolum_process::ReadFile;

constexpr int kFrames = 4;

TEST(CacheWriteFrames, BothModeSavesEveryFrameWithAnOffsetOrATimeScale) {
  struct Case {
    const char* what;
    const char* param;
    nlohmann::json value;
  };
  const Case cases[] = {{"offset", "TLCACHEPARTICLE_FRAMEOFFSET", -1}, {"time_scale", "TLCACHEPARTICLE_TIMESCALE", 0.5}};
  const fs::path base = fs::path(TOLUM_SCRATCH) / "CacheWriteFrames";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json scene = nlohmann::json::parse(
        tolum_process::DamBreakCiScene(std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json", kFrames, false));
    for (auto& object : scene["objects"]) {
      if (object["type"] != "Tolum Scene") continue;
      object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
      for (auto& child : object["children"])
        if (child["type"] == "POP::Cacher") {
          child["params"]["TLCACHEPARTICLE_FORMAT"] = 21;
          child["params"][c.param] = c.value;
        }
    }
    const fs::path dir = base / c.what;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "scene.json";
    std::ofstream(path, std::ios::binary) << scene.dump(1);
    const fs::path out = dir / "out";
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, kFrames - 1, out, 2), 0)
        << ReadFile(out.string() + ".stdout.txt");
    for (int f = 0; f < kFrames; ++f)
      EXPECT_TRUE(fs::is_regular_file(CacheFrame(out, "water", f))) << "frame " << f << "\n"
                                                                     << ReadFile(out.string() + ".stdout.txt");
    EXPECT_EQ(ReadFile(out.string() + ".stdout.txt").find("incomplete"), std::string::npos)
        << ReadFile(out.string() + ".stdout.txt");
  }
}

}  // namespace
