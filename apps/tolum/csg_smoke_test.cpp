// The CSG smoke example run as a user runs it, in a process of its own, at the CI size (cells twice
// as large: 24 a side) for its first frames on 1, 2, 3 and 8 workers: a sphere with a second one
// cut out of it emits smoke, and after the second frame the cut stays clear of smoke; the cube
// carried by the gas keeps its place and turns with the flow; grid statistics and written
// geometry are alike for every worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "grid_cache_frame.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunUnlike;

const std::string kExample = std::string(TOLUM_EXAMPLES) + "/csg_smoke.json";
constexpr int kFrames = 10;
// The frames over which 2 and 3 workers are compared.
constexpr int kHeadFrames = 4;

// The example's spheres, in host units as the cache's placements are.
struct Ball {
  double x, y, z, radius;
};
constexpr Ball kOuter{0, 130, 0, 110}, kCut{50, 70, -60, 90};

// The example at the CI size: kFrames frames, cells of 20 host units, no pictures.
fs::path CiScene(const fs::path& dir) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kExample));
  scene["document"]["maxFrame"] = kFrames - 1;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = 0.2;
  const fs::path path = dir / "csg_smoke_ci.json";
  std::ofstream(path) << scene.dump(2);
  return path;
}

double Distance(const Ball& b, double x, double y, double z) {
  return std::sqrt((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z));
}

// The vertices of an .obj file.
std::vector<std::vector<double>> Vertices(const std::string& text) {
  std::vector<std::vector<double>> out;
  for (const std::string& l : tolum_process::Lines(text)) {
    if (l.rfind("v ", 0) != 0) continue;
    std::vector<double> v(3);
    if (std::sscanf(l.c_str(), "v %lf %lf %lf", &v[0], &v[1], &v[2]) == 3) out.push_back(v);
  }
  return out;
}

std::string CubeFile(const fs::path& out, int frame) {
  char name[48];
  std::snprintf(name, sizeof name, "Floating_Cube_%04d.obj", frame);
  return ReadFile(out / "geometry" / name);
}

TEST(CsgSmoke, TheCutStaysClearAndTheCarriedCubeTurnsInPlaceAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "CsgSmoke";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = CiScene(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, scene.string(), dir, 1, kFrames, "--geometry");
  ASSERT_EQ(first.code, 0) << first.err;

  // The smoke after frame 1, read from the grid cache: none more than two cells inside the cut
  // sphere, and smoke all through what is left of the outer one.
  std::string error;
  const std::vector<tolum_process::CachedGrid> grids =
      tolum_process::ReadGridCacheFrame(tolum_process::CacheFrame(first.out, "tolum_grid_c4d", 1), error);
  ASSERT_EQ(grids.size(), 1u) << error;
  const tolum_process::CachedGrid& smoke = grids[0];
  ASSERT_FALSE(smoke.cells.empty());
  const double cell = smoke.spacing[0];
  ASSERT_NEAR(cell, 20.0, 1e-9);
  int cutInOuter = 0, deepInRest = 0, emptyInRest = 0;
  std::vector<std::string> smokeInCut;
  for (int k = 0; k < smoke.n[2]; ++k)
    for (int j = 0; j < smoke.n[1]; ++j)
      for (int i = 0; i < smoke.n[0]; ++i) {
        const double x = smoke.Centre(0, i), y = smoke.Centre(1, j), z = smoke.Centre(2, k);
        const double density = smoke.At(i, j, k);
        if (Distance(kCut, x, y, z) < kCut.radius - 2.0 * cell) {
          // Only where the outer sphere would have emitted does the cut show.
          cutInOuter += Distance(kOuter, x, y, z) < kOuter.radius;
          if (density != 0.0)
            smokeInCut.push_back("cell " + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
                                 ": " + std::to_string(density));
        } else if (Distance(kOuter, x, y, z) < kOuter.radius - 2.0 * cell &&
                   Distance(kCut, x, y, z) > kCut.radius + 2.0 * cell) {
          ++deepInRest;
          emptyInRest += density <= 0.0;
        }
      }
  EXPECT_EQ(smokeInCut, std::vector<std::string>{});
  EXPECT_GE(cutInOuter, 30) << cutInOuter;
  EXPECT_GE(deepInRest, 25) << deepInRest;
  EXPECT_EQ(emptyInRest, 0);

  // The coupled cube: a gas neither drags nor lifts it and it starts at rest, so every frame finds it
  // centred where it started; the flow's vorticity has turned it by the end.
  const std::vector<std::vector<double>> start = Vertices(CubeFile(first.out, 0));
  ASSERT_EQ(start.size(), 8u);
  std::vector<std::vector<double>> last;
  for (int f = 0; f < kFrames; ++f) {
    last = Vertices(CubeFile(first.out, f));
    ASSERT_EQ(last.size(), 8u) << "frame " << f;
    for (int a = 0; a < 3; ++a) {
      double centre = 0.0;
      for (const auto& v : last) centre += v[a] / 8.0;
      EXPECT_NEAR(centre, a == 0 ? -40.0 : a == 1 ? 230.0 : 0.0, 1e-6) << "frame " << f << ", axis " << a;
    }
  }
  double cosine = 0.0, length = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double e0 = start[1][a] - start[0][a], e1 = last[1][a] - last[0][a];
    cosine += e0 * e1;
    length += e1 * e1;
  }
  const double turned = std::acos(std::min(1.0, cosine / (50.0 * std::sqrt(length)))) * 180.0 / M_PI;
  EXPECT_GT(turned, 0.5) << "degrees";
  EXPECT_NEAR(std::sqrt(length), 50.0, 1e-6) << "a turn keeps the cube's size";

  // Every worker count: the same statistics and the same geometry files; 8 workers over every frame,
  // 2 and 3 over the first frames, in which the smoke already swirls round the cube.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(first.out / "geometry")) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), std::size_t(kFrames) * 5) << "five generators, a file each per frame";
  std::vector<std::string> unlike;
  const ExampleRun eight = RunExample(TOLUM_EXE, scene.string(), dir, 8, kFrames, "--geometry");
  RunUnlike(first, eight, "8 workers", unlike);
  for (const std::string& heads : FirstFramesUnlike(first, kHeadFrames, TOLUM_EXE, scene.string(), dir, {2, 3},
                                                    "--geometry"))
    unlike.push_back(heads);
  for (const auto& [workers, frames] : {std::pair{2, kHeadFrames}, std::pair{3, kHeadFrames}, std::pair{8, kFrames}})
    for (const std::string& name : names) {
      // <generator>_<frame in four digits>.obj
      if (std::stoi(name.substr(name.size() - 8, 4)) >= frames) continue;
      const fs::path out = dir / ("workers" + std::to_string(workers));
      if (ReadFile(out / "geometry" / name) != ReadFile(first.out / "geometry" / name))
        unlike.push_back(std::to_string(workers) + " workers: " + name);
    }
  EXPECT_EQ(unlike, std::vector<std::string>{});
}

}  // namespace
