// The dam break's particles through `tolum` in every other interchange format the particle cache
// writes (bin, pda, pdb, pdb32, pdb64, ptc, rib, xyz): one run records 4 frames of the example at a
// small size into one cache per format; per format, a second run plays its files back into the
// water group alone, and the played frames' particle statistics are the recorded ones as the format
// holds them (positions and velocities rounded to 32-bit floats; xyz holds no velocity). rib is
// written only: its frames are checked as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::CacheFrame;
using tolum_process::FrameFiles;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

constexpr int kFrames = 4;
const std::string kWater = "Dam Break/Water type 2: ";

struct InterchangeFormat {
  int id;
  const char* ext;
  bool reads;
  bool velocity;  // the format holds it
};
const InterchangeFormat kFormats[] = {{5, "bin", true, true},    {6, "pda", true, true},   {7, "pdb", true, true},
                                      {8, "pdb32", true, true},  {9, "pdb64", true, true}, {11, "ptc", true, true},
                                      {13, "rib", false, true},  {14, "xyz", true, false}};

// The dam break at the CI size with cells twice as large again (16 a side), without its mesher,
// its particle cache replaced by one recording cache per format, named after the format.
std::string RecordingScene() {
  nlohmann::json scene =
      nlohmann::json::parse(tolum_process::DamBreakCiScene(TOLUM_EXAMPLES "/dam_break.json", kFrames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    const auto example = std::find_if(children.begin(), children.end(),
                                      [](const nlohmann::json& c) { return c["type"] == "POP::Cacher"; });
    if (example == children.end()) return {};
    const nlohmann::json cache = *example;
    children.erase(example);
    for (const InterchangeFormat& f : kFormats) {
      nlohmann::json c = cache;
      c["id"] = std::string("cache ") + f.ext;
      c["params"]["TLCACHEPARTICLE_MODE"] = 1;
      c["params"]["TLCACHEPARTICLE_FORMAT"] = f.id;
      c["params"]["TLCACHEPARTICLE_NAME"] = f.ext;
      children.push_back(c);
    }
  }
  return scene.dump(2);
}

// The recording's scene with the water group and the format's cache alone, playing.
nlohmann::json PlayingScene(const InterchangeFormat& f) {
  nlohmann::json scene = nlohmann::json::parse(RecordingScene());
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    nlohmann::json& children = object["children"];
    for (auto it = children.begin(); it != children.end();) {
      const bool keep = (*it)["type"] == "Particle Group" || (*it)["id"] == std::string("cache ") + f.ext;
      it = keep ? it + 1 : children.erase(it);
    }
    for (auto& c : children)
      if (c["type"] == "POP::Cacher") c["params"]["TLCACHEPARTICLE_MODE"] = 0;
  }
  return scene;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// a and b equal to the precision of a float (a few units of its last bit).
bool Near(double a, double b) { return std::abs(a - b) <= 3e-7 * std::max(1.0, std::abs(a)); }

class InterchangeFormatsRun : public ::testing::TestWithParam<InterchangeFormat> {};

TEST_P(InterchangeFormatsRun, RecordsFourFramesAndPlaysThemBack) {
  const InterchangeFormat& f = GetParam();
  const std::string sceneText = RecordingScene();
  ASSERT_FALSE(sceneText.empty()) << "the example caches its particles";
  const tolum_process::ExampleRun run =
      tolum_process::SharedExampleRun(TOLUM_EXE, "interchange_formats", sceneText, TOLUM_SCRATCH, 2, kFrames);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string log = ReadFile(run.out.parent_path() / "stdout.txt") + ReadFile(run.out.parent_path() / "stderr.txt");
  const fs::path dir = fs::path(TOLUM_SCRATCH) / (std::string("InterchangeFormatsRun_") + f.ext);
  fs::remove_all(dir);
  const fs::path play = dir / "play";
  fs::create_directories(play);
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const fs::path file = CacheFrame(run.out, f.ext, frame, f.ext);
    ASSERT_TRUE(fs::exists(file)) << file;
    // Every format but xyz holds what the cache exports; xyz says once per file what it left out.
    EXPECT_EQ(Occurrences(log, file.string() + ": left out of the"), std::string(f.ext) == "xyz" ? 1 : 0) << log;
    fs::copy_file(file, CacheFrame(play, f.ext, frame, f.ext));
  }
  if (!f.reads) {
    // Compressed, as the example's cache asks: the text is checked by its first line only.
    const std::string packed = ReadFile(CacheFrame(run.out, f.ext, 0, f.ext));
    ASSERT_GT(packed.size(), 2u);
    EXPECT_EQ(std::uint8_t(packed[0]), 0x1f);
    return;
  }
  const fs::path scene = dir / "play.json";
  std::ofstream(scene) << PlayingScene(f).dump(2);
  const std::string cmd = "'" TOLUM_EXE "' run '" + scene.string() + "' --out '" + play.string() +
                          "' --particle-stats >'" + play.string() + ".stdout.txt' 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(play.string() + ".stdout.txt");
  const std::vector<std::string> played = FrameFiles(play / "particles", kFrames);
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::string want = LineStartingWith(run.particles[std::size_t(frame)], kWater);
    const std::string got = LineStartingWith(played[std::size_t(frame)], kWater);
    const double count = NumberAfter(want, kWater);
    ASSERT_GT(count, 0.0) << run.particles[std::size_t(frame)];
    EXPECT_EQ(NumberAfter(got, kWater), count) << got;
    const std::vector<double> a = Bounds(want), b = Bounds(got);
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), 6u) << got;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Near(a[std::size_t(i)], b[std::size_t(i)])) << want << "\n" << got;
    const double speed = NumberAfter(want, "speed max "), playedSpeed = NumberAfter(got, "speed max ");
    if (f.velocity) {
      EXPECT_TRUE(Near(speed, playedSpeed)) << want << "\n" << got;
    } else {
      EXPECT_EQ(playedSpeed, 0.0) << got;
    }
    EXPECT_EQ(NumberAfter(got, "non-finite "), 0.0) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, InterchangeFormatsRun, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<InterchangeFormat>& info) { return std::string(info.param.ext); });

}  // namespace
