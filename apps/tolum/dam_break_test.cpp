// The dam break example run as a user runs it, in a process of its own with the build's plug-in
// folder: a liquid column at the low-x wall of a closed container collapses. At the example's CI
// size (its cell size doubled: 32 cells a side, about 25,000 particles, 16 frames) every frame
// keeps its particles, inside the container and finite, the liquid's surface keeps its volume,
// no particle moves faster than the column's fall speed, the water's mesh is finite and closed,
// and the statistics and meshes are alike for 1, 2, 3 and 8 workers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/base_bitmap.h"
#include "host/host.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::DamBreakCiScene;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::Lines;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunUnlike;
using tolum_process::SharedDamBreakRun;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/dam_break.json";
constexpr int kFrames = tolum_process::kDamBreakCiFrames;
// Frame 2 is the first with moving water and a mesh.
constexpr int kHeadFrames = 4;
// The container, 640 host units a side at the minimum corner: 6.4 simulation units.
constexpr double kSide = 6.4;
// The column's height (240 host units) and the speed a particle falling from it reaches, twice.
constexpr double kHeight = 2.4;
constexpr double kGravity = 9.81;
const double kSpeedLimit = 2.0 * std::sqrt(2.0 * kGravity * kHeight);

// The mesher's lattice in host units: the scene's 100 host units a unit, the CI cell size over the
// reconstructor's divisor (1.5) and the mesher's (1).
constexpr double kMeshCell = 100.0 * 0.2 / 1.5;
constexpr const char* kMeshName = "Water_Mesh";

// The example at the CI size (32 cells a side, 16 frames, small pictures) in `dir`; without its
// mesher when `mesher` is false.
fs::path WriteCiScene(const fs::path& dir, bool mesher = true) {
  const fs::path path = dir / (mesher ? "dam_break_ci.json" : "dam_break_ci_no_mesher.json");
  std::ofstream(path) << DamBreakCiScene(kScene, kFrames, mesher);
  return path;
}

fs::path FramePath(const fs::path& folder, const std::string& stem, int frame, const char* extension) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04d.%s", stem.c_str(), frame, extension);
  return folder / name;
}

// What the closedness check finds in one OBJ text.
struct MeshCheck {
  bool read = false;     // points and faces, every index in range
  bool finite = true;    // every point
  long triangles = 0;    // non-degenerate ones
  long degenerate = 0;   // triangles with a repeated corner or no area
  long openEdges = 0;    // directed edges without exactly one opposite partner
};

// Every edge of a non-degenerate triangle (faces split as fans) must be met once in each
// direction, and no triangle may fold onto a repeated corner.
MeshCheck CheckMesh(const std::string& text) {
  MeshCheck c;
  std::vector<std::array<double, 3>> points;
  std::vector<std::vector<long>> faces;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("v ", 0) == 0) {
      std::array<double, 3> p{};
      const char* at = line.c_str() + 2;
      for (double& x : p) {
        char* end = nullptr;
        x = std::strtod(at, &end);
        at = end;
        c.finite = c.finite && std::isfinite(x);
      }
      points.push_back(p);
    } else if (line.rfind("f ", 0) == 0) {
      std::istringstream f(line.substr(2));
      std::vector<long> face;
      for (std::string corner; f >> corner;) face.push_back(std::strtol(corner.c_str(), nullptr, 10) - 1);
      faces.push_back(face);
    }
  }
  c.read = !points.empty() && !faces.empty();
  std::map<std::pair<long, long>, int> edges;
  for (const auto& face : faces) {
    for (long i : face) c.read = c.read && i >= 0 && i < long(points.size());
    if (!c.read) return c;
    for (size_t k = 1; k + 1 < face.size(); ++k) {
      const long t[3] = {face[0], face[k], face[k + 1]};
      const auto &a = points[size_t(t[0])], &b = points[size_t(t[1])], &d = points[size_t(t[2])];
      const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
      const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2] || (n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0)) {
        ++c.degenerate;
        continue;
      }
      ++c.triangles;
      for (int e = 0; e < 3; ++e) ++edges[{t[e], t[(e + 1) % 3]}];
    }
  }
  for (const auto& [e, n] : edges) {
    const auto back = edges.find({e.second, e.first});
    c.openEdges += !(n == 1 && back != edges.end() && back->second == 1);
  }
  return c;
}

// Pixels whose colour differs between two pictures of one size; -1 when either cannot be read.
long PixelsUnlike(const fs::path& a, const fs::path& b) {
  BaseBitmap* x = BaseBitmap::Alloc();
  BaseBitmap* y = BaseBitmap::Alloc();
  long unlike = -1;
  if (x->Init(Filename(a.string().c_str())) == IMAGERESULT_OK && y->Init(Filename(b.string().c_str())) == IMAGERESULT_OK &&
      x->GetBw() == y->GetBw() && x->GetBh() == y->GetBh()) {
    unlike = 0;
    for (LONG j = 0; j < x->GetBh(); ++j)
      for (LONG i = 0; i < x->GetBw(); ++i) {
        UWORD p[3], q[3];
        x->GetPixel(i, j, &p[0], &p[1], &p[2]);
        y->GetPixel(i, j, &q[0], &q[1], &q[2]);
        unlike += p[0] != q[0] || p[1] != q[1] || p[2] != q[2];
      }
  }
  BaseBitmap::Free(x);
  BaseBitmap::Free(y);
  return unlike;
}

// The check itself on a lattice tetrahedron: closed, then with a face missing, then with a NaN.
TEST(DamBreak, MeshCheckFindsHolesAndNonFinitePoints) {
  std::ostringstream points;
  points.precision(17);
  const double corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const auto& p : corners)
    points << "v " << p[0] * kMeshCell << ' ' << p[1] * kMeshCell << ' ' << p[2] * kMeshCell << '\n';
  const std::string sides = "f 1 3 2\nf 1 2 4\nf 1 4 3\n";
  const MeshCheck closed = CheckMesh(points.str() + sides + "f 2 3 4\n");
  EXPECT_TRUE(closed.read && closed.finite);
  EXPECT_EQ(closed.triangles, 4);
  EXPECT_EQ(closed.openEdges, 0);
  const MeshCheck hole = CheckMesh(points.str() + sides);
  EXPECT_EQ(hole.openEdges, 3);
  EXPECT_EQ(CheckMesh(points.str() + sides + "f 2 3 3\n").degenerate, 1);
  EXPECT_FALSE(CheckMesh(points.str() + sides + "f 2 3 5\n").read);
  EXPECT_FALSE(CheckMesh("v 0 nan 0\n" + points.str() + sides).finite);
}

TEST(DamBreak, CollapsesKeepingItsParticlesAndVolumeAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DamBreak";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string scene = WriteCiScene(dir).string();

  const ExampleRun first = RunExample(TOLUM_EXE, scene, dir, 1, kFrames, "--geometry");
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string water = "Dam Break/Water type 2: ";
  const std::string surface = "Dam Break/Liquid surface: ";
  const double count = NumberAfter(LineStartingWith(first.particles[0], water), water);
  ASSERT_GT(count, 20000.0) << first.particles[0];
  double inside = 0.0;  // the surface's liquid cells in the first frame that has any
  double worst = 0.0;
  int worstFrame = -1;
  double front = 0.0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string particles = LineStartingWith(first.particles[f], water);
    ASSERT_FALSE(particles.empty()) << first.particles[f];
    EXPECT_EQ(NumberAfter(particles, water), count) << particles;
    EXPECT_EQ(NumberAfter(particles, "non-finite "), 0.0) << particles;
    const std::vector<double> b = Bounds(particles);
    ASSERT_EQ(b.size(), 6u) << particles;
    for (double v : b) {
      EXPECT_GE(v, 0.0) << particles;
      EXPECT_LE(v, kSide) << particles;
    }
    front = std::max(front, b[3]);
    for (const std::string& line : Lines(first.grids[f]))
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;

    const std::string level = LineStartingWith(first.grids[f], surface);
    ASSERT_FALSE(level.empty()) << first.grids[f];
    const double cells = NumberAfter(level, "interior below 0 ");
    if (inside == 0.0) inside = cells;
    if (inside > 0.0) {
      const double off = std::abs(cells - inside) / inside;
      EXPECT_LE(off, 0.10) << level;
      if (off >= worst) {
        worst = off;
        worstFrame = f;
      }
    }
    EXPECT_LT(NumberAfter(particles, "speed max "), kSpeedLimit) << particles;
  }
  EXPECT_GT(inside, 0.0);
  EXPECT_GT(front, 2.0) << "the column spreads beyond its 1.6 units";
  std::printf("surface cells below 0: %.0f at first, worst frame %d off by %.1f%%\n", inside, worstFrame, 100.0 * worst);

  // The water's mesh: from frame 2 on, when the particles have moved, every frame has one.
  std::string meshed;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string text = ReadFile(FramePath(first.out / "geometry", std::string(kMeshName) + "_", f, "obj"));
    if (text.empty()) {
      EXPECT_LT(f, 2) << "no mesh";
      continue;
    }
    meshed.append(1, ' ').append(std::to_string(f));
    const MeshCheck m = CheckMesh(text);
    ASSERT_TRUE(m.read);
    EXPECT_TRUE(m.finite);
    EXPECT_GT(m.triangles, 1000);
    EXPECT_EQ(m.openEdges, 0);
    EXPECT_EQ(m.degenerate, 0);
  }
  std::printf("frames with a mesh:%s\n", meshed.c_str());

  // The 8-worker run, over every frame, is the one the picture and interchange tests read too; 2 and
  // 3 workers over the first frames with moving water and a mesh.
  std::vector<std::string> unlike =
      FirstFramesUnlike(first, kHeadFrames, TOLUM_EXE, scene, dir, {2, 3}, "--geometry");
  const ExampleRun eight = SharedDamBreakRun(TOLUM_EXE, kScene, TOLUM_SCRATCH);
  RunUnlike(first, eight, "8 workers", unlike);
  EXPECT_EQ(unlike, std::vector<std::string>{});
  for (const auto& [out, frames] : {std::pair{dir / "workers2", kHeadFrames}, std::pair{dir / "workers3", kHeadFrames},
                                    std::pair{eight.out, kFrames}})
    for (int f = 0; f < frames; ++f) {
      const std::string name = FramePath({}, std::string(kMeshName) + "_", f, "obj").string();
      EXPECT_EQ(ReadFile(out / "geometry" / name), ReadFile(first.out / "geometry" / name)) << out << ", " << name;
    }
}

// Every picture shows the water: it differs from the picture of the same scene without the mesher
// in a good part of the image (the column covers about 3% of it).
TEST(DamBreak, PicturesShowTheWatersMesh) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DamBreakRender";
  fs::remove_all(dir);
  fs::create_directories(dir / "none");
  const ExampleRun with = SharedDamBreakRun(TOLUM_EXE, kScene, TOLUM_SCRATCH);
  ASSERT_EQ(with.code, 0) << with.err;
  const ExampleRun without =
      RunExample(TOLUM_EXE, WriteCiScene(dir, false).string(), dir / "none", 8, kFrames, "--render");
  ASSERT_EQ(without.code, 0) << without.err;
  for (int f = 0; f < kFrames; ++f) {
    const long unlike = PixelsUnlike(FramePath(with.out / "render", "", f, "png"),
                                     FramePath(without.out / "render", "", f, "png"));
    EXPECT_GT(unlike, 160 * 120 / 100) << "frame " << f;
  }
}

}  // namespace
