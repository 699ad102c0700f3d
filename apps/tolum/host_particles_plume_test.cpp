// The host's own particles carried by a gas plume: a host emitter fills a rectangle inside a
// 32-cell plume and "[Particle Force] Fluid Velocity" hands them the gas's velocity, run by tolum in
// separate processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;

const std::string kScene = std::string(PTL_TESTDATA_DIR) + "/scenes/host_particles_plume.json";
constexpr int kFrames = 6;
const std::string kEmitter = "Emitter/em ";
const std::string kPlugins = "--plugins '" + std::string(TOLUM_PLUGIN_DIR) + "'";

fs::path FreshDir(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> EmitterLines(const ExampleRun& run) {
  std::vector<std::string> out;
  for (const std::string& frame : run.particles) out.push_back(LineStartingWith(frame, kEmitter));
  return out;
}

TEST(HostParticlesPlume, TheGasCarriesTheHostsParticlesAlikeRunForRun) {
  const fs::path dir = FreshDir("HostParticlesPlume");
  const ExampleRun first = RunExample(TOLUM_EXE, kScene, FreshDir("HostParticlesPlume/first"), 2, kFrames, kPlugins);
  ASSERT_EQ(first.code, 0) << first.err;
  const ExampleRun second = RunExample(TOLUM_EXE, kScene, FreshDir("HostParticlesPlume/second"), 2, kFrames, kPlugins);
  ASSERT_EQ(second.code, 0) << second.err;
  const std::vector<std::string> lines = EmitterLines(first);
  ASSERT_EQ(lines.size(), std::size_t(kFrames));
  EXPECT_EQ(EmitterLines(second), lines);
  for (const std::string& line : lines) EXPECT_NE(line.find("non-finite 0,"), std::string::npos) << line;
  // Born at rest, the particles move only as the gas moves them.
  EXPECT_GT(NumberAfter(lines.back(), "speed max "), 0.0) << lines.back();

  // Without its container the modifier leaves them at rest.
  std::string text = ReadFile(kScene);
  const std::string link = "\"PARTICLEFORCE_GRID_CONTAINER\": {\"link\": \"gas\"}, ";
  const std::size_t at = text.find(link);
  ASSERT_NE(at, std::string::npos);
  text.erase(at, link.size());
  const fs::path unlinked = dir / "unlinked.json";
  std::ofstream(unlinked) << text;
  const ExampleRun still = RunExample(TOLUM_EXE, unlinked.string(), FreshDir("HostParticlesPlume/unlinked"), 2, kFrames, kPlugins);
  ASSERT_EQ(still.code, 0) << still.err;
  EXPECT_EQ(NumberAfter(EmitterLines(still).back(), "speed max "), 0.0);
}

}  // namespace
