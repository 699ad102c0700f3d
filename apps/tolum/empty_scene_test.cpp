// An empty scene root with the pipeline probe, run as a user runs a scene: `tolum run` in a process
// of its own, with the test plug-in (the build's plug-in and the probe class). Its log shows every
// frame going through the stages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kStatus = "[status] ";
const std::string kStage = "[status] PipelineStage: ";

std::vector<std::string> ReadLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Stage(const char* name) { return kStage + name; }

// The lines of one frame as the stage pipeline writes them, with the probe in "Operators". The
// frame opens in stage 1 while the scene syncs with the document, then loads its cache and
// broadcasts the frame's start.
std::vector<std::string> ExpectedFrame(int frame, int substeps, int count) {
  static const char* const kSubstepStages[] = {"Initialise Framework sub-stepping",
                                               "Volumes",
                                               "Calculate Bounds",
                                               "Emitters",
                                               "Advection",
                                               "Operators",
                                               "Fluid Dynamics",
                                               "Forces Emission",
                                               "Pressure",
                                               "FLIP",
                                               "Fluid Dynamics Post",
                                               "Channels",
                                               "Channels Advection",
                                               "Channels Operators",
                                               "Finish"};
  std::vector<std::string> lines = {Stage("Start Simulation Stage"), Stage("Load Cache"),
                                    Stage("Start Simulation Stage")};
  for (int k = 1; k <= substeps; ++k) {
    lines.push_back(kStatus + "Substep: " + std::to_string(k));
    for (const char* s : kSubstepStages) {
      lines.push_back(Stage(s));
      if (std::string(s) == "Operators")
        lines.push_back("Probe: Operators (frame " + std::to_string(frame) + ", substep " + std::to_string(k) + " of " +
                        std::to_string(count) + ")");
    }
    lines.push_back(Stage("Finish Framework sub-stepping"));
  }
  for (const char* s :
       {"Start Visual Stage", "Reconstruction", "Meshing", "Visual Stage Post", "Finish Visual Stage", "Save Cache"})
    lines.push_back(Stage(s));
  return lines;
}

TEST(EmptyScene, EveryFrameRunsTheStagesInOrderWithTheProbeInItsStage) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "EmptyScene";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' run '" + std::string(PTL_TESTDATA_DIR) +
                          "/scenes/probe_stages.json' --frames 0..10 --out '" + (dir / "out").string() +
                          "' --plugins '" + std::string(TOLUM_PROBE_PLUGINS) + "' >'" + (dir / "stdout.txt").string() +
                          "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << cmd;

  // Only what the stages, the substeps and the probe write; empty status lines are the hook's
  // and the scene's clears.
  std::vector<std::string> log;
  for (const std::string& l : ReadLines(dir / "out" / "log.txt"))
    if (l.rfind(kStage, 0) == 0 || l.rfind(kStatus + "Substep: ", 0) == 0 || l.rfind("Probe: ", 0) == 0)
      log.push_back(l);

  // The scene steps two substeps a frame (fixed substeps, 1005 = 1); the start frame and the first
  // frame after it simulate one.
  std::vector<std::string> want;
  for (int frame = 0; frame <= 10; ++frame) {
    const std::vector<std::string> f = ExpectedFrame(frame, frame < 2 ? 1 : 2, 2);
    want.insert(want.end(), f.begin(), f.end());
  }
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(log[i], want[i]) << "line " << i;
}

}  // namespace
