// Runs of tolum whose frame's own work is refused memory by the system: one exact allocation the
// alloc seam (testdata/alloc_seam) refuses, and a cap on the address space. A frame memory cut short
// is given up with one line saying memory ran out and what did not fit, and a --resume runs it
// again: no file is called damaged, no recorded frame leaves the record, no scene is told to change,
// and no frame ends well without its work.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Has;
using tolum_process::Occurrences;
using tolum_process::RunFrames;
using tolum_process::Said;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

fs::path Scratch(const std::string& name) {
  return tolum_process::FreshFolder(TOLUM_SCRATCH, "RefusedMemoryRun", name);
}

// The environment before tolum in which the system refuses the `nth` malloc of exactly `bytes`.
std::string Refusing(std::size_t bytes, int nth) {
  return "LD_PRELOAD='" + std::string(TOLUM_ALLOC_SEAM) + "' TOLUM_ALLOC_SEAM='" + std::to_string(bytes) + " " +
         std::to_string(nth) + "'";
}

// The run's files but its log, which each run adds to, and the statistics a frame played writes
// again: each with a hash of its bytes, so that a difference is told in a few lines.
std::map<std::string, std::size_t> Recorded(const fs::path& out) {
  std::map<std::string, std::size_t> files;
  for (const auto& [path, bytes] : tolum_process::FolderFiles(out, {"log.txt"}))
    if (path.rfind("stats/", 0) != 0) files[path] = std::hash<std::string>{}(bytes);
  return files;
}

// The dam break's two recorded frames played again while the system refuses the buffer its first
// bgeo file is read into (as large as the file): the frame is given up with the memory line, the
// file is not called damaged, the record and every file stay as they were, and the next --resume
// plays both frames. Without the sanitizers only: their operator new never calls malloc.
TEST(RefusedMemoryRun, ARefusedReadOfARecordedFileLeavesItRecorded) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' operator new does not go through malloc";
  const fs::path dir = Scratch("refused read"), out = dir / "out";
  // With the caches it ships with, which hold all it keeps: its recorded frames play.
  const fs::path scene = tolum_process::WriteText(
      tolum_process::SmallExampleScene(std::string(TOLUM_EXAMPLES) + "/dam_break.json", 2, 0.2, {}, true),
      dir / "scene.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 1), 0) << Said(out);
  const fs::path first = tolum_process::CacheFrame(out, "water", 0, "bgeo");
  ASSERT_TRUE(fs::exists(first)) << Said(out);
  const std::map<std::string, std::size_t> recorded = Recorded(out);

  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 1, "--resume", Refusing(fs::file_size(first), 1)), 1) << Said(out);
  const std::string said = Said(out);
  EXPECT_TRUE(Has(said, "Cache File " + first.string() + ": memory ran out while it was read; not played\n")) << said;
  EXPECT_EQ(Occurrences(said, "memory ran out"), 1) << said;
  EXPECT_TRUE(Has(said, "frame 0 (1 of 2): given up; ")) << said;
  EXPECT_TRUE(Has(said, "--resume plays it again\n")) << said;
  for (const char* never : {"damaged", "starts over", "must change"}) EXPECT_FALSE(Has(said, never)) << said;
  EXPECT_EQ(Recorded(out), recorded) << said;

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 1, "--resume"), 0) << Said(out);
  EXPECT_TRUE(Has(Said(out), "2 frames (0 simulated, 2 played")) << Said(out);
  EXPECT_TRUE(Has(tolum_process::ReadFile(out / "log.txt"), "frame 0 played " + first.string() + "\n"));
  // The record notes the run that played them; the files are as recorded.
  std::map<std::string, std::size_t> files = Recorded(out), recordedFiles = recorded;
  files.erase("run.txt");
  recordedFiles.erase("run.txt");
  EXPECT_EQ(files, recordedFiles);
}

// The particle fill's first frame while the system refuses the positions a neighbour tree over its
// water's particles keeps (24 bytes each): exit 1 with one line naming the tree, the frame given up
// and simulated again by a --resume, never a frame recorded without its density. Without the
// sanitizers only: their allocator does not start under a malloc loaded before it.
TEST(RefusedMemoryRun, ARefusedNeighbourTreeGivesTheFrameUp) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator does not start under a preloaded malloc";
  const fs::path dir = Scratch("refused tree");
  const fs::path scene = std::string(TOLUM_EXAMPLES) + "/particle_fill.json";
  const fs::path whole = dir / "whole";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, whole, 1, "--particle-stats"), 0) << Said(whole);
  const std::string water = "Particle Fill/Water type 2: ";
  const double particles = tolum_process::NumberAfter(
      tolum_process::LineStartingWith(tolum_process::ReadFile(tolum_process::StatsFile(whole / "particles", 0)), water),
      water);
  ASSERT_GT(particles, 0.0);

  const fs::path out = dir / "out";
  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, 1, "--particle-stats", Refusing(std::size_t(particles) * 24, 1)), 1)
      << Said(out);
  const std::string said = Said(out);
  EXPECT_TRUE(Has(said, "Particle Fill: memory ran out for a neighbour tree (")) << said;
  EXPECT_EQ(Occurrences(said, "memory ran out"), 1) << said;
  EXPECT_TRUE(Has(said, "frame 0 (1 of 1): given up; ")) << said;
  EXPECT_TRUE(Has(said, "--resume simulates it again\n")) << said;
  EXPECT_FALSE(Has(said, "must change")) << said;
  EXPECT_FALSE(fs::exists(tolum_process::StatsFile(out / "particles", 0))) << said;
}

// The plume under a cap on the address space at which the system refuses one of its first grids
// (its temperature's, as a user meets it at 40 MB), fresh and over its recorded frames: a frame
// memory cut short says memory and that --resume runs it again, never that the scene must change;
// a recorded frame stays recorded with its files. Without the sanitizers only: they do not start
// under such a cap.
TEST(RefusedMemoryRun, AGridTheSystemRefusesGivesTheFrameUpForAResume) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  const std::string scene = std::string(TOLUM_EXAMPLES) + "/smoke_plume.json";
  const std::string cap = "ulimit -v " + std::to_string(40 << 10) + " && ";
  const fs::path fresh = Scratch("capped plume") / "out";
  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, fresh, 1, "", cap), 1) << Said(fresh);
  std::string said = Said(fresh);
  EXPECT_TRUE(Has(said, ": memory ran out")) << said;
  EXPECT_TRUE(Has(said, "frame 0 (1 of 2): given up; ")) << said;
  EXPECT_TRUE(Has(said, "--resume simulates it again\n")) << said;
  EXPECT_FALSE(Has(said, "must change")) << said;

  // Recorded unbroken, then played under the cap.
  const fs::path out = Scratch("capped plume resume") / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 1), 0) << Said(out);
  const std::map<std::string, std::size_t> recorded = Recorded(out);
  const int code = RunFrames(TOLUM_EXE, scene, 0, 1, out, 1, "--resume", cap);
  said = Said(out);
  EXPECT_TRUE(code == 0 || (code == 1 && Has(said, "memory ran out") && Has(said, "--resume plays it again\n")))
      << said;
  for (const char* never : {"damaged", "starts over", "must change"}) EXPECT_FALSE(Has(said, never)) << said;
  EXPECT_EQ(Recorded(out), recorded) << said;
}

}  // namespace
