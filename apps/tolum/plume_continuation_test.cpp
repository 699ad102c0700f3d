// Going on from a cache, as a user does it: the smoke plume example (at 32 cells a side) records its
// grid cache through `tolum` on 3 workers. Run A records frames 0 to 12; run B records 0 to 6 into
// another folder; run C, a new process with the cache in mode 2 on a folder holding B's frames,
// plays frame 6 from B's file and simulates 7 to 12. C's files of frames 7 to 12 equal A's byte for
// byte.
//
// The same at about 21 cells a side (a cell of 0.3, which no binary fraction holds) for boxes that
// reach below the origin: the played frame's grids go back onto the cells they were recorded on,
// so its file stays as it was and the frames after it are A's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

constexpr int kWorkers = 3;

// `text` with `from` replaced once by `to`; empty when `from` is not there.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return {};
  return text.replace(at, from.size(), to);
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// The example at the given cell size (0.2: 32 cells a side) with its cache in the given mode and
// each edit's first text replaced by its second; empty when the example no longer states its cell
// size, cache mode or an edited text as expected.
fs::path PlumeScene(const fs::path& dir, int cacheMode, const std::string& cell = "0.2", const Edits& edits = {}) {
  std::string text = ReplaceOnce(ReadFile(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json"),
                                 "\"TLSERVER_VOXELSIZE\": 0.1", "\"TLSERVER_VOXELSIZE\": " + cell);
  text = ReplaceOnce(text, "\"TLCACHE_MODE\": \"Both\"", "\"TLCACHE_MODE\": " + std::to_string(cacheMode));
  for (const auto& [from, to] : edits) text = ReplaceOnce(text, from, to);
  if (text.empty()) return {};
  const fs::path scene = dir / ("smoke_plume_mode" + std::to_string(cacheMode) + ".json");
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

// Exit code of `tolum run` on the scene, frames first..last, into `out`, with `options`.
int RunTolum(const fs::path& scene, int first, int last, const fs::path& out, const std::string& options = {}) {
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(kWorkers) + " '" + std::string(TOLUM_EXE) + "' run '" +
                          scene.string() + "' --frames " + std::to_string(first) + ".." + std::to_string(last) +
                          " --out '" + out.string() + "' " + options + " >'" + (out.string() + ".stdout.txt") +
                          "' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path FrameFile(const fs::path& folder, int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "tolum_grid_c4d%05d.cache", frame);
  return folder / name;
}

TEST(PlumeContinuation, FramesSimulatedAfterAPlayedFrameEqualAnUnbrokenRun) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PlumeContinuation";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path record = PlumeScene(dir, 1), both = PlumeScene(dir, 2);
  ASSERT_FALSE(record.empty() || both.empty()) << "the example no longer states its cell size or cache mode";
  const fs::path a = dir / "A", b = dir / "B";

  ASSERT_EQ(RunTolum(record, 0, 12, a), 0) << ReadFile(a.string() + ".stdout.txt");
  ASSERT_EQ(RunTolum(record, 0, 6, b), 0) << ReadFile(b.string() + ".stdout.txt");
  for (int f = 0; f <= 12; ++f) ASSERT_TRUE(fs::is_regular_file(FrameFile(a, f))) << FrameFile(a, f);
  for (int f = 0; f <= 6; ++f) EXPECT_EQ(ReadFile(FrameFile(b, f)), ReadFile(FrameFile(a, f))) << "frame " << f;
  ASSERT_FALSE(fs::exists(FrameFile(b, 7)));

  // The scene now plays its cache too: another scene than B's, which --resume refuses to go on
  // from; B's frames copied into a folder of their own play as frames of an unknown run.
  const fs::path c = dir / "C";
  fs::create_directories(c);
  for (int f = 0; f <= 6; ++f) fs::copy_file(FrameFile(b, f), FrameFile(c, f));
  ASSERT_EQ(RunTolum(both, 6, 12, c, "--resume"), 0) << ReadFile(c.string() + ".stdout.txt");
  for (int f = 7; f <= 12; ++f) {
    const std::string ours = ReadFile(FrameFile(c, f));
    ASSERT_FALSE(ours.empty()) << FrameFile(c, f);
    EXPECT_TRUE(ours == ReadFile(FrameFile(a, f))) << "frame " << f << " differs from the unbroken run";
  }
}

TEST(PlumeContinuation, APlayedFrameBelowTheOriginResumesOnItsOwnCells) {
  struct Case {
    const char* name;
    Edits edits;
  };
  const Case cases[] = {
      {"the example's bottom face pivot: the box from -320 on x and z", {}},
      {"centred on the emitter: the box reaches below the origin on every axis",
       {{"\"name\": \"Gas\",", "\"name\": \"Gas\", \"pos\": [0, 100, 0],"},
        {"\"TLFLUID_PIVOT_MODE\": \"Bottom Centre\", \"TLFLUID_PIVOT\": [0.5, 0, 0.5]",
         "\"TLFLUID_PIVOT_MODE\": 1, \"TLFLUID_PIVOT\": [0.5, 0.5, 0.5]"}}},
  };
  constexpr int kPlayed = 2, kLast = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(TOLUM_SCRATCH) / "PlumeContinuationBelowOrigin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path record = PlumeScene(dir, 1, "0.3", c.edits), both = PlumeScene(dir, 2, "0.3", c.edits);
    ASSERT_FALSE(record.empty() || both.empty()) << "the example no longer states its container as expected";
    const fs::path a = dir / "A", b = dir / "B";
    ASSERT_EQ(RunTolum(record, 0, kLast, a), 0) << ReadFile(a.string() + ".stdout.txt");
    ASSERT_EQ(RunTolum(record, 0, kPlayed, b), 0) << ReadFile(b.string() + ".stdout.txt");
    const std::string played = ReadFile(FrameFile(b, kPlayed));
    ASSERT_FALSE(played.empty());
    // Another scene than B's: B's frames go on in a folder of their own.
    const fs::path c = dir / "C";
    fs::create_directories(c);
    for (int f = 0; f <= kPlayed; ++f) fs::copy_file(FrameFile(b, f), FrameFile(c, f));
    ASSERT_EQ(RunTolum(both, kPlayed, kLast, c, "--resume"), 0) << ReadFile(c.string() + ".stdout.txt");
    EXPECT_TRUE(ReadFile(FrameFile(c, kPlayed)) == played) << "the played frame was written anew";
    for (int f = kPlayed + 1; f <= kLast; ++f) {
      const std::string ours = ReadFile(FrameFile(c, f));
      ASSERT_FALSE(ours.empty()) << FrameFile(c, f);
      EXPECT_TRUE(ours == ReadFile(FrameFile(a, f))) << "frame " << f << " differs from the unbroken run";
    }
  }
}

}  // namespace
