#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "caches/cache_files.h"
#include "caches/cache_test_folder.h"
#include "caches/grid_cache_test_scene.h"
#include "core/scene.h"
#include "host/output_files.h"

namespace {

namespace fs = std::filesystem;
using namespace grid_cache_test;

class CacheFilesTest : public cache_test::FolderTest {
 protected:
  // The regular files of the folder by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
};

// Asked before any frame has run, a cache node names the file its cache then writes at that frame:
// its name or the default stem, its digits, its numbering from the simulation's start frame or the
// document's frame.
TEST_F(CacheFilesTest, TheFileNamedIsTheFileTheCacheWrites) {
  const struct {
    const char* name;
    LONG digits, numbering, start, frame;
    const char* file;
  } cases[] = {
      {"smoke", 5, 0, 0, 3, "smoke00003.cache"},
      {"", 5, 0, 0, 3, "tolum_grid_c4d00003.cache"},
      {"smoke", 3, 0, 0, 12, "smoke012.cache"},
      {"smoke", 5, 0, 10, 12, "smoke00002.cache"},
      {"smoke", 5, 1, 10, 12, "smoke00012.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CacheScene s(dir_, 2);
    s.AddChannel(kScalarNode, "density");
    s.Set(kCacheParamName, GeData(String(c.name)));
    s.Set(kGridCacheParamDigits, GeData(c.digits));
    s.Set(kCacheParamNumbering, GeData(c.numbering));
    hostkit::SetParam(s.f.root, kRootStartFrame, GeData(c.start));
    hostkit::SetParam(s.f.root, kRootEndFrame, GeData(LONG(100000)));
    Filename named;
    ASSERT_TRUE(CacheFileToWrite(s.cacheOp, kDataBitGrid, c.frame, named));
    EXPECT_EQ(named.Path(), dir_ / c.file);
    s.Build();
    s.Fill(1);
    cache_test::SetFrame(s.f, c.frame, c.start);
    s.Record();
    EXPECT_EQ(Files(), std::vector<std::string>{c.file});
  }
}

// A cache that writes nothing names no file: one that only plays, links nothing, is switched off or
// stands outside a simulation.
TEST_F(CacheFilesTest, ACacheThatWritesNothingNamesNoFile) {
  const struct {
    const char* why;
    void (*edit)(CacheScene& s);
  } cases[] = {
      {"it only plays", [](CacheScene& s) { s.Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack))); }},
      {"it links nothing", [](CacheScene& s) { s.Set(kCacheParamObjects, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData())); }},
      {"it is switched off", [](CacheScene& s) { s.cacheOp->SetDeformMode(FALSE); }},
      {"it is outside a simulation", [](CacheScene& s) { s.cacheOp->Remove(); s.f.doc.doc()->InsertObject(s.cacheOp, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CacheScene s(dir_, 2);
    s.AddChannel(kScalarNode, "density");
    Filename named;
    ASSERT_TRUE(CacheFileToWrite(s.cacheOp, kDataBitGrid, 0, named));
    c.edit(s);
    EXPECT_FALSE(CacheFileToWrite(s.cacheOp, kDataBitGrid, 0, named));
  }
}

// What a cache's file holds counts only when the host lets that file hold the frame: a file given
// to play or kept outside the run's folder holds nothing.
TEST_F(CacheFilesTest, AFrameIsHeldOnlyByAFileTheHostLetsHoldIt) {
  CacheScene s(dir_, 2);
  BaseObject* density = s.AddChannel(kScalarNode, "density");
  s.Build();
  s.Fill(1);
  // As a step leaves it: clamped to its range, or its play would differ and the file hold nothing.
  s.Obj(density)->UpdateValueRange();
  s.SetFrame(0);
  s.Record();
  ASSERT_EQ(s.Cache()->GetHeldStates().size(), 1u);
  const fs::path file = dir_ / "smoke00000.cache";
  for (const bool holds : {false, true}) {
    hostimpl::SetHoldingCheck([&](const fs::path& f) { return holds && f == file; });
    EXPECT_EQ(s.Cache()->GetHeldStates().size(), holds ? 1u : 0u);
  }
  hostimpl::SetHoldingCheck({});
}

}  // namespace
