// `tolum run` makes its output folder the document's own: a cache that writes beside the document
// (folder choice 0) leaves its frame files there and nothing beside the scene file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

TEST(DocumentPath, ACacheBesideTheDocumentWritesIntoTheOutputFolder) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DocumentPath";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "grid_cache_record.json";
  fs::copy_file(fs::path(PTL_TESTDATA_DIR) / "scenes" / "grid_cache_record.json", scene);
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' run '" + scene.string() + "' --frames 0..3 --out '" +
                          (dir / "out").string() + "' --plugins '" + std::string(TOLUM_PROBE_PLUGINS) + "' >'" +
                          (dir / "stdout.txt").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << cmd;
  for (const char* f : {"run00000.cache", "run00001.cache", "run00002.cache", "run00003.cache"})
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / f)) << f;
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().extension(), ".cache") << entry.path();
}

}  // namespace
