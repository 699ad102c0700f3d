// The fire example, small: fuel from the burner burns into fire and heat, and the gas material
// shows it as a flame: pixels warmer (red above green above blue) and brighter than anything at the
// picture's sides, where only the floor and the wall are, and a flame that moves between the first
// and the last frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "picture_test_support.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Picture;
using tolum_process::ReadFile;

constexpr int kFrames = 6;

// The flame's pixels: those brighter than every pixel of the left and right eighths.
struct Flame {
  int pixels = 0, warm = 0;
  double brightest = 0.0, side = 0.0;
};

Flame FindFlame(const Picture& p) {
  auto sum = [](const UWORD* c) { return double(c[0]) + double(c[1]) + double(c[2]); };
  Flame f;
  const LONG band = p.w / 8;
  for (LONG y = 0; y < p.h; ++y)
    for (LONG x = 0; x < p.w; ++x)
      if (x < band || x >= p.w - band) f.side = std::max(f.side, sum(p.At(x, y)));
  for (LONG y = 0; y < p.h; ++y)
    for (LONG x = band; x < p.w - band; ++x) {
      const UWORD* c = p.At(x, y);
      if (sum(c) <= f.side) continue;
      ++f.pixels;
      f.brightest = std::max(f.brightest, sum(c));
      if (c[0] > c[1] && c[1] > c[2]) ++f.warm;
    }
  return f;
}

TEST(FireExample, TheFlameIsWarmBrighterThanTheGroundAndMoves) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "FireExample";
  fs::remove_all(dir);
  fs::create_directories(dir);
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/fire.json"));
  scene["document"]["maxFrame"] = kFrames - 1;
  scene["render"]["width"] = 64;
  scene["render"]["height"] = 48;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = 0.2;
  const fs::path file = dir / "fire.json";
  std::ofstream(file) << scene.dump(2);
  const tolum_process::ExampleRun r = tolum_process::RunExample(TOLUM_EXE, file.string(), dir, 2, kFrames, "--render");
  ASSERT_EQ(r.code, 0) << r.err;

  const Picture first = tolum_process::LoadPicture(r.out / "render" / "0000.png");
  char name[16];
  std::snprintf(name, sizeof name, "%04d.png", kFrames - 1);
  const Picture last = tolum_process::LoadPicture(r.out / "render" / name);
  ASSERT_EQ(last.w, 64);
  ASSERT_EQ(last.h, 48);
  const Flame f = FindFlame(last);
  EXPECT_GE(f.pixels, 20) << "the flame covers too little of the picture";
  EXPECT_GE(f.warm * 10, f.pixels * 9) << "of " << f.pixels << " flame pixels only " << f.warm << " are warm";
  EXPECT_GT(f.brightest, 1.5 * f.side) << "the flame is hardly brighter than the ground";
  EXPECT_NE(first.rgb, last.rgb) << "the first and the last frame are alike";
}

}  // namespace
