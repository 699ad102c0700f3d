// The mesh emitter example run as a user runs it, in a process of its own, at the rate this test sets
// (the example emits more, to show): a sphere's "Mesh" emits passive particles on its surface at 15
// a second, fewer than one a substep, so only the carried
// fraction lets any be born; the particles of each frame are as many as the rate over the substeps
// the run logged gives, they stay on the sphere (within its radius, none non-finite), a one-to-one
// converter turns every one into a diffuse particle (type 3) within the substep it was born in, and
// the statistics repeat run to run on 3 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/mesh_emitter.json";
constexpr int kFrames = 8;
constexpr double kRate = 15.0;
// The sphere's radius in simulation units: 50 host units over a domain of 100.
constexpr double kRadius = 0.5;

// The substeps' time steps of each frame, from the run's log.
std::vector<std::vector<double>> SubstepSteps(const fs::path& log) {
  std::vector<std::vector<double>> out(kFrames);
  for (const std::string& l : Lines(ReadFile(log))) {
    int frame = -1, substep = 0;
    if (std::sscanf(l.c_str(), "frame %d, substep %d of", &frame, &substep) != 2) continue;
    if (frame >= 0 && frame < kFrames) out[std::size_t(frame)].push_back(NumberAfter(l, "dt "));
  }
  return out;
}

TEST(MeshEmitter, CarriedRateOnTheSphereAlikeRunToRun) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "MeshEmitter";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The example emits many a second to show; the carried fraction needs fewer than one a substep.
  nlohmann::json example = nlohmann::json::parse(ReadFile(kScene));
  for (auto& object : example["objects"])
    if (object["type"] == "Tolum Scene")
      for (auto& child : object["children"])
        if (child["type"] == "Settings::Particle Emission") child["params"]["TLPEMISSION_RATE_VALUE"] = kRate;
  const std::string scene = (dir / "mesh_emitter.json").string();
  std::ofstream(scene) << example.dump(2);
  const ExampleRun first = RunExample(TOLUM_EXE, scene, dir, 3, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;

  const std::vector<std::vector<double>> steps = SubstepSteps(first.out / "log.txt");
  const std::string points = "Mesh Emitter/Points type 3: ";
  double due = 0.0;
  double total = 0.0;
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_FALSE(steps[std::size_t(f)].empty()) << "frame " << f;
    const double before = std::floor(due + 1e-6);
    for (double dt : steps[std::size_t(f)]) {
      ASSERT_LT(kRate * dt, 1.0) << "each substep alone is due less than one particle";
      due += kRate * dt;
    }
    const double expected = std::floor(due + 1e-6);
    // Substeps of one frame draw the same candidates: the example is due at most one a frame.
    ASSERT_LE(expected - before, 1.0) << "frame " << f;
    const std::string line = LineStartingWith(first.particles[std::size_t(f)], points);
    ASSERT_FALSE(line.empty()) << first.particles[std::size_t(f)];
    EXPECT_EQ(NumberAfter(line, points), expected) << "frame " << f << ": " << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    EXPECT_EQ(NumberAfter(line, "speed max "), 0.0) << line;
    if (expected > 0) {
      for (double b : Bounds(line)) EXPECT_LE(std::abs(b), kRadius + 1e-9) << line;
    }
    for (int type : {0, 1, 2})
      EXPECT_EQ(NumberAfter(LineStartingWith(first.particles[std::size_t(f)],
                                             "Mesh Emitter/Points type " + std::to_string(type) + ": "),
                            ": "),
                0.0);
    total = expected;
  }
  EXPECT_GE(total, 2.0) << "the example must emit";

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, scene, dir, {3}), std::vector<std::string>{});
}

}  // namespace
