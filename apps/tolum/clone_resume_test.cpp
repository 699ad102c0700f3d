// Resumed runs of a plume whose source is a keyed cloner's clones, through a multi-mesh: each case
// runs the unbroken run U (frames 0..7, 3 workers), then R (0..3 recorded, then --resume 6..7),
// R0 (0..3, then --resume 0..7) and R3 (0..5, then --resume 2..7), on 1, 8 and 3 workers. Every
// file they leave equals U's, no line warns, and the frames they play and simulate are those
// named: a frame in which a clone moved or holds a body carries what no cache holds, so it never
// plays; a frame played after a jump measures the clones' motion from where the generator put
// them at the frame before.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Has;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;

constexpr int kFrames = 8;
constexpr int kUnbrokenWorkers = 3;
const std::string kOptions = "--grid-stats --particle-stats --geometry";

// The frames a run's lines say were `how` ("played from", "simulated"), on the way or asked.
std::set<int> Frames(const std::string& said, const std::string& how) {
  std::set<int> frames;
  for (const std::string& line : tolum_process::Lines(said))
    if (line.rfind("tolum: frame ", 0) == 0 && Has(line, "): " + how)) frames.insert(std::stoi(line.substr(13)));
  return frames;
}

struct Resume {
  const char* name;
  int recorded, first, workers;
  std::set<int> played, simulated;
};

struct Case {
  const char* name;
  const char* scene;  // under testdata/scenes
  Resume resumes[3];
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::set<int> kAll = {0, 1, 2, 3, 4, 5, 6, 7};

const Case kCases[] = {
    // Two spheres keyed from frame 3 to 4, an Obstacle multi-volume of them the emitter's source:
    // their bodies are kept from the start, and no frame plays.
    {"AKeyedClonerThroughAnObstacleMultiVolume",
     "clone_plume_obstacle.json",
     {{"R", 3, 6, 1, {}, kAll}, {"R0", 3, 0, 8, {}, kAll}, {"R3", 5, 2, 3, {}, kAll}}},
    // Keyed from frame 0 to 2, their vertex velocities pushed into the gas: frames 1 and 2, in which
    // they moved, never play; frame 3, played after a jump from frame 0, leaves them at rest.
    {"ClonesPushingTheirVertexVelocitiesIntoTheGas",
     "clone_plume_vertex_velocities.json",
     {{"R", 3, 6, 1, {0, 3}, {4, 5, 6, 7}},
      {"R0", 3, 0, 8, {0, 3}, {1, 2, 4, 5, 6, 7}},
      {"R3", 5, 2, 3, {0, 3, 4, 5}, {1, 2, 6, 7}}}},
};

class CloneResume : public testing::TestWithParam<Case> {};

TEST_P(CloneResume, ResumedRunsEqualTheUnbrokenRun) {
  const Case& c = GetParam();
  const fs::path scene = fs::path(PTL_TESTDATA_DIR) / "scenes" / c.scene;
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, std::string("clones_") + c.name, ReadFile(scene), TOLUM_SCRATCH,
                                      kUnbrokenWorkers, kFrames, "--geometry");
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "CloneResume", c.name);
  for (const Resume& r : c.resumes) {
    SCOPED_TRACE(r.name);
    const fs::path out = dir / r.name;
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, r.recorded, out, r.workers), 0) << Said(out);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, r.first, kFrames - 1, out, r.workers, "--resume " + kOptions), 0)
        << Said(out);
    const std::string said = Said(out);
    EXPECT_EQ(Frames(said, "played from"), r.played) << said;
    EXPECT_EQ(Frames(said, "simulated"), r.simulated) << said;
    EXPECT_FALSE(Has(said, "tolum: warning")) << said;
    for (const auto& [rel, bytes] : tolum_process::FolderFiles(out, {"run.txt", "log.txt"}))
      EXPECT_TRUE(bytes == ReadFile(unbroken.out / rel)) << rel << " differs from the unbroken run's\n" << said;
    for (int f = r.first; f < kFrames; ++f)
      EXPECT_TRUE(fs::exists(tolum_process::StatsFile(out / "grids", f))) << f << "\n" << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneResume, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
