// The particle-trails example (the particles-in-plume scene with a particle geometry node carrying
// a cube over its tracers) run as a user runs it, in processes of their own, for a few frames:
// every frame's geometry holds one cube per particle of the statistics, centred on the particles,
// and a tracer over the same particles draws one polyline per particle, ending at it; the files are
// the same for 1, 2, 3 and 8 workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::Lines;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/particle_trails.json";
constexpr int kFrames = 5;
const std::string kOptions = "--frames 0..4 --geometry";
const std::string kTracers = "Particle Trails/Tracers type 2: ";
// Host units per simulation unit (a domain of 100), and the cube's half edge.
constexpr double kToHost = 100.0, kHalfEdge = 4.0;

std::string GeometryFile(const fs::path& out, const std::string& name, int frame) {
  char file[32];
  std::snprintf(file, sizeof file, "_%04d.obj", frame);
  return ReadFile(out / "geometry" / (name + file));
}

std::vector<std::vector<double>> ObjPoints(const std::string& text) {
  std::vector<std::vector<double>> out;
  for (const std::string& l : Lines(text)) {
    if (l.rfind("v ", 0) != 0) continue;
    std::istringstream in(l.substr(2));
    std::vector<double> p(3);
    in >> p[0] >> p[1] >> p[2];
    out.push_back(p);
  }
  return out;
}

// The polylines of an OBJ text, each as its points.
std::vector<std::vector<std::vector<double>>> ObjPolylines(const std::string& text) {
  const std::vector<std::vector<double>> points = ObjPoints(text);
  std::vector<std::vector<std::vector<double>>> out;
  for (const std::string& l : Lines(text)) {
    if (l.rfind("l ", 0) != 0) continue;
    std::istringstream in(l.substr(2));
    out.emplace_back();
    for (std::size_t k; in >> k;)
      if (k >= 1 && k <= points.size()) out.back().push_back(points[k - 1]);
  }
  return out;
}

// The signed volume spanned by each cube's edges from its first corner (corners 1, 2 and 4 lie
// along its x, y and z edges): the source cube's +edge^3, its negative for a mirrored one.
std::vector<double> SignedVolumes(const std::vector<std::vector<double>>& points) {
  std::vector<double> out;
  for (std::size_t c = 0; c + 8 <= points.size(); c += 8) {
    double e[3][3];
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) e[k][a] = points[c + (std::size_t(1) << k)][std::size_t(a)] - points[c][std::size_t(a)];
    out.push_back(e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                  e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]));
  }
  return out;
}

TEST(ParticleTrails, ACubeOnEveryTracerAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleTrails";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames, kOptions);
  ASSERT_EQ(first.code, 0) << first.err;

  int framesWithCubes = 0, tracedFrames = 0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string line = LineStartingWith(first.particles[f], kTracers);
    ASSERT_FALSE(line.empty()) << first.particles[f];
    const int count = int(NumberAfter(line, kTracers));
    const std::vector<std::vector<double>> points = ObjPoints(GeometryFile(first.out, "Shapes", f));
    ASSERT_EQ(points.size(), 8u * std::size_t(count)) << "eight corners per particle";
    if (count == 0) continue;
    ++framesWithCubes;
    // Each placement turns its cube and never mirrors it: the source's signed volume, +8^3.
    for (const double v : SignedVolumes(points))
      EXPECT_NEAR(v, std::pow(2.0 * kHalfEdge, 3), 1e-6);
    // Each cube's corners lie a half diagonal from their centre (the cube turns with its particle); the centres span the
    // particles' bounds.
    std::vector<double> lo(3, 1e300), hi(3, -1e300);
    for (int c = 0; c < count; ++c) {
      std::vector<double> centre(3, 0.0);
      for (int k = 0; k < 8; ++k)
        for (int a = 0; a < 3; ++a) centre[a] += points[std::size_t(8 * c + k)][a] / 8.0;
      for (int k = 0; k < 8; ++k) {
        double d2 = 0.0;
        for (int a = 0; a < 3; ++a) d2 += std::pow(points[std::size_t(8 * c + k)][a] - centre[a], 2);
        EXPECT_NEAR(std::sqrt(d2), kHalfEdge * std::sqrt(3.0), 1e-9) << "cube " << c << ", corner " << k;
      }
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], centre[a] / kToHost);
        hi[a] = std::max(hi[a], centre[a] / kToHost);
      }
    }
    const std::vector<double> b = Bounds(line);
    ASSERT_EQ(b.size(), 6u) << line;
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(lo[a], b[std::size_t(a)], 1e-6) << line;
      EXPECT_NEAR(hi[a], b[std::size_t(a + 3)], 1e-6) << line;
    }
    // One polyline per trace, and every particle here is traced; each ends at its particle.
    std::vector<std::vector<double>> centres;
    for (int c = 0; c < count; ++c) {
      std::vector<double> centre(3, 0.0);
      for (int k = 0; k < 8; ++k)
        for (int a = 0; a < 3; ++a) centre[a] += points[std::size_t(8 * c + k)][a] / 8.0;
      centres.push_back(centre);
    }
    std::sort(centres.begin(), centres.end());
    const auto polylines = ObjPolylines(GeometryFile(first.out, "Trails", f));
    EXPECT_EQ(polylines.size(), std::size_t(count));
    for (const auto& trace : polylines) {
      ASSERT_FALSE(trace.empty());
      const std::vector<double>& head = trace.back();
      auto near = std::lower_bound(centres.begin(), centres.end(), std::vector<double>{head[0] - 1e-6, -1e300, -1e300});
      bool found = false;
      for (; near != centres.end() && (*near)[0] <= head[0] + 1e-6 && !found; ++near)
        found = std::abs((*near)[1] - head[1]) < 1e-6 && std::abs((*near)[2] - head[2]) < 1e-6;
      EXPECT_TRUE(found) << "a trace's head away from every particle";
    }
    tracedFrames += polylines.empty() ? 0 : 1;
  }
  EXPECT_GT(tracedFrames, 0);
  EXPECT_GE(framesWithCubes, kFrames - 1);

  for (const int workers : {2, 3, 8}) {
    const ExampleRun other = RunExample(TOLUM_EXE, kScene, dir, workers, kFrames, kOptions);
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(other.particles, first.particles) << workers << " workers";
    for (int f = 0; f < kFrames; ++f)
      for (const char* name : {"Shapes", "Trails"})
        EXPECT_TRUE(GeometryFile(other.out, name, f) == GeometryFile(first.out, name, f))
            << name << ", " << workers << " workers, frame " << f;
  }
}

// A tracer linked to nothing is idle: the run goes on as before and no spline of it is written.
TEST(ParticleTrails, AnUnlinkedTracerLeavesTheRunGoing) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleTrailsIdle";
  fs::remove_all(dir);
  fs::create_directories(dir / "idle");
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene")
      object["children"].push_back({{"type", "Particle Tracer"}, {"name", "Idle Trails"}});
  const fs::path idle = dir / "idle.json";
  std::ofstream(idle) << scene.dump(1);
  const std::string options = "--frames 0..1 --geometry";
  const ExampleRun plain = RunExample(TOLUM_EXE, kScene, dir, 1, 2, options);
  const ExampleRun run = RunExample(TOLUM_EXE, idle.string(), dir / "idle", 1, 2, options);
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.particles, plain.particles);
  for (const auto& e : fs::directory_iterator(run.out / "geometry"))
    EXPECT_NE(e.path().filename().string().rfind("Idle_Trails", 0), 0u) << e.path();
}

}  // namespace
