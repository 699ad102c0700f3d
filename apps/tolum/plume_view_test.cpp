// The smoke plume's editor view, as `tolum run --view` writes it in a process of its own at the CI
// size: the smoke channel draws its volume as textured slices farthest first, nothing is drawn
// outside the container's box, and the logs and pictures are the same for any worker count and
// for a domain scaled by 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/host.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

constexpr int kFrames = 6;
// The CI scene's display cells per axis (16 cells of the container and the channel's border).
constexpr int kSlices = 18;

fs::path ViewFile(const fs::path& out, int frame, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d.%s", frame, extension);
  return out / "view" / name;
}

int RunView(const fs::path& dir, const std::string& name, const std::string& sceneText, int workers, fs::path& out) {
  const fs::path scene = dir / (name + ".json");
  std::ofstream(scene, std::ios::binary) << sceneText;
  out = dir / name;
  return tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, workers, "--view");
}

// The first point's z of each textured quad, in drawing order, split where z rises (a new drawer).
std::vector<std::vector<double>> SliceDepths(const std::string& log) {
  std::vector<std::vector<double>> out;
  double last = 1e300;
  for (const std::string& line : Lines(log)) {
    if (line.rfind("texture world", 0) != 0) continue;
    double x = 0, y = 0, z = 0;
    if (std::sscanf(line.c_str(), "texture world (%lf, %lf, %lf)", &x, &y, &z) != 3) continue;
    if (out.empty() || z >= last) out.emplace_back();
    out.back().push_back(z);
    last = z;
  }
  return out;
}

TEST(PlumeView, SlicesBackToFrontInsideTheBoxAndAlikeForAnyWorkersAndScale) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PlumeView";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string example = std::string(TOLUM_EXAMPLES) + "/smoke_plume.json";
  fs::path first;
  ASSERT_EQ(RunView(dir, "workers1", tolum_process::SmokePlumeCiScene(example, kFrames), 1, first), 0)
      << ReadFile(first.string() + ".stdout.txt");

  // The camera of the example at (0, 260, -850) looks along +z with a focal length of one picture
  // width (80 x 60): the container's box, [-320, 320] x [0, 640] x [-320, 320], widened by the
  // channel's border cell and the slices' half cell, must hold every pixel drawn.
  const double f = 80.0, cx = 39.5, cy = 29.5, margin = 80.0;
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  for (int i = 0; i < 8; ++i) {
    const double x = (i & 1 ? 320.0 : -320.0) + (i & 1 ? margin : -margin);
    const double y = (i & 2 ? 640.0 + margin : -margin) - 260.0;
    const double z = (i & 4 ? 320.0 + margin : -320.0 - margin) + 850.0;
    minX = std::min(minX, cx + x * f / z), maxX = std::max(maxX, cx + x * f / z);
    minY = std::min(minY, cy - y * f / z), maxY = std::max(maxY, cy - y * f / z);
  }
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<std::vector<double>> drawers = SliceDepths(ReadFile(ViewFile(first, frame, "txt")));
    // The smoke channel's drawer, then the temperature's: each draws every slice, farthest first.
    ASSERT_EQ(drawers.size(), 2u);
    for (const std::vector<double>& slices : drawers) {
      EXPECT_EQ(slices.size(), std::size_t(kSlices));
      EXPECT_TRUE(std::is_sorted(slices.rbegin(), slices.rend()) &&
                  std::adjacent_find(slices.begin(), slices.end()) == slices.end());
    }
    BaseBitmap png;
    ASSERT_EQ(png.Init(Filename(ViewFile(first, frame, "png").string().c_str())), IMAGERESULT_OK);
    int inside = 0, outside = 0;
    for (LONG y = 0; y < png.GetBh(); ++y)
      for (LONG x = 0; x < png.GetBw(); ++x) {
        UWORD r = 0, g = 0, b = 0;
        png.GetPixel(x, y, &r, &g, &b);
        if (!(r || g || b)) continue;
        (x >= minX - 1 && x <= maxX + 1 && y >= minY - 1 && y <= maxY + 1 ? inside : outside)++;
      }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
  }

  struct Other {
    const char* name;
    int workers;
    double scale;
  };
  for (const Other& o : {Other{"workers2", 2, 1.0}, Other{"workers3", 3, 1.0}, Other{"workers8", 8, 1.0},
                         Other{"scale100", 8, 100.0}}) {
    SCOPED_TRACE(o.name);
    fs::path out;
    ASSERT_EQ(RunView(dir, o.name, tolum_process::SmokePlumeCiScene(example, kFrames, o.scale), o.workers, out), 0)
        << ReadFile(out.string() + ".stdout.txt");
    for (int frame = 0; frame < kFrames; ++frame) {
      EXPECT_EQ(ReadFile(ViewFile(out, frame, "txt")), ReadFile(ViewFile(first, frame, "txt"))) << "frame " << frame;
      EXPECT_EQ(ReadFile(ViewFile(out, frame, "png")), ReadFile(ViewFile(first, frame, "png"))) << "frame " << frame;
    }
  }
}

}  // namespace
