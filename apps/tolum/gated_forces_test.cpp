// The gated forces example run as a user runs it, in processes of their own: a plume whose grid
// forces are gated by a ramp, noise, a script, the distance to a mesh, the flow's turning and
// stretching and the count of and distance to tracers, and whose tracers are lifted by a force
// gated by their flags and temperature, and whose tracers sample the temperature only where their
// flags pass. For its 24 frames nothing turns non-finite, and every frame's grid and particle
// statistics are alike on 1 and 8 workers; without the flag gate the tracers come out otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::Lines;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::SharedExampleRun;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/gated_forces.json";
constexpr int kFrames = 24;

ExampleRun GatedRun(int workers) {
  return SharedExampleRun(TOLUM_EXE, "gated_forces", ReadFile(kScene), TOLUM_SCRATCH, workers, kFrames);
}

TEST(GatedForces, NothingTurnsNonFiniteAndOneAndEightWorkersAgree) {
  const ExampleRun first = GatedRun(1);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string tracers = "Gated Forces/Tracers type 2: ";
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string line = LineStartingWith(first.particles[f], tracers);
    ASSERT_FALSE(line.empty()) << first.particles[f];
    EXPECT_GT(NumberAfter(line, tracers), 0.0) << line;
    int counted = 0;
    for (const std::string* text : {&first.particles[f], &first.grids[f]})
      for (const std::string& l : Lines(*text)) {
        if (l.find("non-finite ") == std::string::npos) continue;
        ++counted;
        EXPECT_EQ(NumberAfter(l, "non-finite "), 0.0) << l;
      }
    // The tracers, and the smoke, temperature and velocity grids.
    EXPECT_GE(counted, 4) << first.grids[f];
  }
  std::vector<std::string> unlike;
  tolum_process::RunUnlike(first, GatedRun(8), "8 workers", unlike);
  EXPECT_EQ(unlike, std::vector<std::string>{});
}

TEST(GatedForces, TheFlagGateOnTheTemperatureSamplingChangesTheTracers) {
  constexpr int kFewFrames = 6;
  const std::string scene = ReadFile(kScene);
  const std::string gate = ",\n                      \"TLBASE_CONSTRAINTS\": { \"list\": [[\"touched\", 0]] }";
  const std::size_t at = scene.find(gate);
  ASSERT_NE(at, std::string::npos);
  std::string ungated = scene;
  ungated.erase(at, gate.size());
  const ExampleRun gated = GatedRun(1);
  ASSERT_EQ(gated.code, 0) << gated.err;
  const ExampleRun free =
      SharedExampleRun(TOLUM_EXE, "gated_forces_ungated", ungated, TOLUM_SCRATCH, 1, kFewFrames);
  ASSERT_EQ(free.code, 0) << free.err;
  ASSERT_EQ(free.particles.size(), std::size_t(kFewFrames));
  int differing = 0;
  for (int f = 0; f < kFewFrames; ++f) differing += free.particles[f] != gated.particles[f];
  EXPECT_GT(differing, 0);
}

}  // namespace
