/*
 * Checks the shared cache behaviour against real files in a test folder and grid records held in
 * memory. Most tests put files into dir_ with Touch, let Ready build a scene whose cache has run
 * the load stage, and then ask that cache for its range, its frame numbers or a deletion. The load
 * stage has to come first because it reads the parameters and configures the naming those calls
 * work through. Touch writes one byte unless given a size, which the size checks rely on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "caches/cache_test_folder.h"
#include "caches/grid_cache_test_scene.h"
#include "caches/grid_cacher.h"
#include "caches/mesh_cacher.h"
#include "caches/particle_cacher.h"
#include "core/scene.h"

namespace {

namespace fs = std::filesystem;
using namespace grid_cache_test;

// Shares the scene setup among the tests that need a folder; each test decides which files exist
// before or after calling Ready.
class CacheBaseTest : public cache_test::FolderTest {
 protected:
  // A cache scene over dir_ whose cache has run stage 0 once (parameters read, naming set).
  std::unique_ptr<CacheScene> Ready(const char* name = "smoke", LONG digits = 5) {
    auto s = std::make_unique<CacheScene>(dir_, 4);
    s->AddChannel(kScalarNode, "density");
    s->Set(kCacheParamName, GeData(String(name)));
    s->Set(kGridCacheParamDigits, GeData(digits));
    s->Build();
    s->SetFrame(0);
    // Without this run the cache's naming would not yet know the folder, name and digit count, and
    // the range and deletion tests would look for the wrong files.
    s->Run(kStageLoadCache);
    return s;
  }
};

// Every cache class runs in the caches' category on the scene's thread.
TEST(CacheClasses, EveryCacheIsASerialCacheOfItsOwnType) {
  // Null host and scene are enough here, as GetCategory and IsSerial return constants.
  const struct {
    std::unique_ptr<Cache_OperatorBase> cache;
    int type;
  } cases[] = {{std::make_unique<GridCacher>(nullptr, nullptr), 59},
               {std::make_unique<MeshCacher>(nullptr, nullptr), 61},
               {std::make_unique<ParticleCacher>(nullptr, nullptr), 60}};
  // Taken by reference because the unique_ptr in each case cannot be copied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.cache->GetTypeId(), c.type);
    EXPECT_EQ(c.cache->GetCategory(), 8);
    EXPECT_TRUE(c.cache->IsSerial());
  }
}

TEST_F(CacheBaseTest, FrameRangeTakesTheSmallestAndLargestAndCountsTheGaps) {
  // The two sizes differ so that the sum, 10 + 32 = 42, shows both files were counted.
  Touch("smoke00003.cache", 10);
  Touch("smoke00006.cache", 32);
  auto s = Ready();
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.first, 3);
  EXPECT_EQ(r.last, 6);
  // The gap before the first file counts too: 0, 1, 2 come before frame 3, and 4, 5 lie between 3
  // and 6.
  EXPECT_EQ(r.missing, (std::vector<LONG>{0, 1, 2, 4, 5}));
  EXPECT_EQ(r.missingCount, 5);
  EXPECT_EQ(r.size, 42);
}

TEST_F(CacheBaseTest, AnEmptyOrMissingFolderHasNoRange) {
  // The existing folder has to be tried first, because the second pass removes it.
  for (const bool missing : {false, true}) {
    if (missing) fs::remove_all(dir_);
    auto s = Ready();
    CacheFrameRange r;
    // Set to true beforehand to show that the call resets the struct it is given.
    r.found = true;
    s->Cache()->FindCacheFrameRange(r);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.last, 1);
    EXPECT_TRUE(r.missing.empty());
    EXPECT_EQ(r.size, 0);
  }
}

TEST_F(CacheBaseTest, OnlyTheCachesOwnNumberedFilesCount) {
  Touch("smoke00004.cache");
  // None of these is a frame file of the cache.
  Touch("smokeB.cache");
  // Four digits where the cache pads to five, so the name is not one it would write.
  Touch("smoke0004.cache");
  Touch("smoke00009.mcache");
  Touch("smoke00009.cache.bak");
  Touch("fire00009.cache");
  // A matching name on a directory must not count; otherwise the last frame would be 8.
  fs::create_directory(dir_ / "smoke00008.cache");
  fs::create_directory(dir_ / "sub");
  Touch(fs::path("sub") / "smoke00009.cache");
  // The link's name and target are both valid frame names, so following it would move the last
  // frame to 7 and double the size.
  fs::create_symlink(dir_ / "smoke00004.cache", dir_ / "smoke00007.cache");
  auto s = Ready();
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.first, 4);
  EXPECT_EQ(r.last, 4);
  EXPECT_EQ(r.size, 1);
}

TEST_F(CacheBaseTest, ListingOrderDoesNotDecideFirstAndLast) {
  // Without padding "smoke10" lists before "smoke9".
  Touch("smoke9.cache");
  Touch("smoke10.cache");
  // A digit count of 1 turns padding off, so names of different lengths belong to the same cache.
  auto s = Ready("smoke", 1);
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_EQ(r.first, 9);
  EXPECT_EQ(r.last, 10);
  // Frames 0 to 8 are missing, which makes nine; 9 and 10 are neighbours and add no gap.
  EXPECT_EQ(r.missingCount, 9);
}

TEST_F(CacheBaseTest, MissingFramesAreCountedExactlyAndListedUpToALimit) {
  Touch("smoke00000.cache");
  Touch("smoke20000.cache");
  // The largest frame a 32-bit LONG holds, with more digits than the padding asks for; a gap
  // counted in 32 bits could overflow beside it.
  Touch("smoke2147483647.cache");
  auto s = Ready();
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_EQ(r.last, 2147483647);
  // Frames 0 to 2147483647 are 2147483648 numbers, and three of them have files, leaving
  // 2147483645.
  EXPECT_EQ(r.missingCount, 2147483647LL - 2);
  // The list is already full within the first gap, 1 to 19999, so it holds 1 to 10000 while the
  // count goes on.
  ASSERT_EQ(r.missing.size(), kMaxListedMissingFrames);
  EXPECT_EQ(r.missing.front(), 1);
}

TEST_F(CacheBaseTest, SixDigitNamesGiveTheirFrame) {
  Touch("smoke012345.cache");
  auto s = Ready("smoke", 6);
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_TRUE(r.found);
  // The leading zero is padding and must not change the number or be read as an octal prefix.
  EXPECT_EQ(r.first, 12345);
}

TEST_F(CacheBaseTest, DeletionRemovesOnlyTheNumberedFiles) {
  // Two names belong to the cache; the others differ in frame text, extension or stem and have to
  // survive.
  for (const char* f : {"smoke00001.cache", "smoke00002.cache", "smokeB.cache", "smoke00001.mcache", "fire00001.cache",
                        "outside.txt"})
    Touch(f);
  fs::create_directory(dir_ / "smoke00003.cache");
  fs::create_directory(dir_ / "sub");
  Touch(fs::path("sub") / "smoke00004.cache");
  // The link carries a valid frame name but points at a file that is not the cache's, so both the
  // link and outside.txt must remain.
  fs::create_symlink(dir_ / "outside.txt", dir_ / "smoke00005.cache");
  auto s = Ready();
  s->Cache()->DeleteCacheFiles();
  EXPECT_FALSE(fs::exists(dir_ / "smoke00001.cache"));
  EXPECT_FALSE(fs::exists(dir_ / "smoke00002.cache"));
  for (const char* f : {"smokeB.cache", "smoke00001.mcache", "fire00001.cache", "outside.txt", "smoke00003.cache",
                        "sub/smoke00004.cache"})
    EXPECT_TRUE(fs::exists(dir_ / f)) << f;
  // is_symlink looks at the link itself, while exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(dir_ / "smoke00005.cache"));
}

// "smoke1" frame 7 is written "smoke100007", which also reads as "smoke" frame 100007; with the
// three caches in one scene and folder each name belongs to the cache with the longest stem that
// reads it, whichever of them is ranged or deleted.
TEST_F(CacheBaseTest, SiblingCachesWhoseNamesBeginAlikeKeepTheirOwnFiles) {
  // "smoke200000" stays with "smoke" because no sibling is called "smoke2". "smoke1200003" can be
  // read as frame 1200003, 200003 or 3, and goes to "smoke12", the longest stem.
  const struct {
    const char* name;
    LONG first, last;
    std::vector<const char*> files;
  } caches[] = {
      {"smoke", 0, 200000, {"smoke00000.cache", "smoke00001.cache", "smoke200000.cache"}},
      {"smoke1", 7, 8, {"smoke100007.cache", "smoke100008.cache"}},
      {"smoke12", 3, 3, {"smoke1200003.cache"}},
  };
  // Each cache takes its turn as the one under test, once ranged and once deleting, with the
  // folder rebuilt every time so that no run sees another's deletions.
  for (const auto& c : caches) {
    for (const bool deleting : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deleting ? ", deleted" : ", ranged"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      for (const auto& k : caches)
        for (const char* f : k.files) Touch(f);
      CacheScene s(dir_, 4);
      s.AddChannel(kScalarNode, "density");
      s.Set(kCacheParamName, GeData(String(c.name)));
      std::vector<BaseObject*> others;
      for (const auto& k : caches) {
        // The cache under test is the scene's own, so only its two siblings are added as further
        // nodes.
        if (&k == &c) continue;
        BaseObject* op = s.f.AddNode(kCacheNode, k.name);
        hostkit::SetParam(op, kCacheParamFolderChoice, GeData(LONG(1)));
        hostkit::SetParam(op, kCacheParamFolder, GeData(String(dir_.string())));
        hostkit::SetParam(op, kCacheParamName, GeData(String(k.name)));
        others.push_back(op);
      }
      s.Build();
      s.SetFrame(0);
      // The siblings run first because claims are worked out from the parameters they last read;
      // before that they would have no folder or name to claim with.
      for (BaseObject* op : others) cache_test::RunStage(*s.f.scene, dynamic_cast<iObject*>(s.Obj(op)), kStageLoadCache);
      s.Run(kStageLoadCache);
      if (!deleting) {
        CacheFrameRange r;
        s.Cache()->FindCacheFrameRange(r);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.last, c.last);
        // Each file is one byte, so the size equals the number of files counted.
        EXPECT_EQ(r.size, LLONG(c.files.size()));
        continue;
      }
      s.Cache()->DeleteCacheFiles();
      for (const auto& k : caches)
        for (const char* f : k.files) EXPECT_EQ(fs::exists(dir_ / f), &k != &c) << f;
    }
  }
  // Alone in its scene, "smoke" reads every one of those names as its own.
  for (const auto& k : caches)
    for (const char* f : k.files) Touch(f);
  // This scene has no siblings to claim anything, so "smoke1200003" now counts as "smoke" frame
  // 1200003.
  auto s = Ready("smoke");
  CacheFrameRange r;
  s->Cache()->FindCacheFrameRange(r);
  EXPECT_EQ(r.last, 1200003);
}

TEST_F(CacheBaseTest, ReverseAndFixedFramesChooseTheFrameToRead) {
  // Frames 0 to 100 without a gap give reverse playback a last frame of 100 to mirror against.
  for (LONG f = 0; f <= 100; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "smoke%05d.cache", f);
    Touch(name);
  }
  auto s = Ready();
  s->Set(kCacheParamReverse, GeData(true));
  s->SetFrame(10);
  s->Run(kStageLoadCache);
  // Last frame 100 minus frame 10.
  EXPECT_EQ(s->Cache()->FrameToRead(), 90);
  s->Set(kCacheParamReverse, GeData(false));
  s->Set(kCacheParamFixedFrame, GeData(LONG(20)));
  s->Set(kCacheParamFrameOffset, GeData(LONG(5)));
  // The fixed frame replaces the scene's, so each of these frames reads 20 + 5 = 25.
  for (LONG f : {0, 7, 33}) {
    s->SetFrame(f);
    s->Run(kStageLoadCache);
    EXPECT_EQ(s->Cache()->FrameToRead(), 25);
  }
  // Writing ignores them: the simulation's frame, or the document's with numbering 1.
  s->SetFrame(33);
  EXPECT_EQ(s->Cache()->FrameToWrite(), 33);
}

// A run that opens the document at frame 6 resets the scene's bookkeeping there; the cache still
// reads and writes frame 6, never the cache's frame 0.
TEST_F(CacheBaseTest, AResetOnARunsFirstFrameKeepsItsFrameNumber) {
  auto s = Ready();
  s->SetFrame(6);
  // SimulationFrame subtracts the start frame from the current one and does not use the
  // bookkeeping cleared here, so the answer stays 6.
  s->f.scene->GetFrameController().Reset();
  s->Run(kStageLoadCache);
  EXPECT_EQ(s->Cache()->FrameToRead(), 6);
  EXPECT_EQ(s->Cache()->FrameToWrite(), 6);
}

TEST_F(CacheBaseTest, AnUnsavedDocumentWithFolderChoice0StaysOff) {
  auto s = Ready();
  // Makes the cache take the document's path, which is empty here, in place of the folder the
  // scene had set.
  s->Set(kCacheParamFolderChoice, GeData(LONG(0)));
  s->Set(kCacheParamMode, GeData(LONG(1)));
  s->Run(kStageLoadCache);
  // The stage is set and Prepare called by hand, so the test can look at the ready state at the
  // save stage itself.
  s->f.scene->SetStage(kStageSaveCache);
  s->Cache()->Prepare(0);
  EXPECT_FALSE(s->Cache()->HasState(kStateDataReady));
  // With the document's own folder it records there.
  s->f.doc.doc()->SetDocumentPath(Filename(dir_ / "docfolder"));
  // The load stage runs again so that the cache picks up the new document path before it saves.
  // The test does not create docfolder, so the write has to.
  s->Run(kStageLoadCache);
  s->Run(kStageSaveCache);
  EXPECT_TRUE(fs::exists(dir_ / "docfolder" / "smoke00000.cache"));
}

TEST_F(CacheBaseTest, ANameThatIsNoPlainStemSwitchesTheCacheOffWithOneLine) {
  for (const char* bad : {"../escape", "a/b", "..", "x\ny"}) {
    SCOPED_TRACE(bad);
    // Cleared before Ready, because the line is printed during the load stage that Ready runs.
    hostimpl::ClearLogs();
    auto s = Ready(bad);
    EXPECT_FALSE(s->Cache()->HasState(kStateDataReady));
    s->Set(kCacheParamMode, GeData(LONG(1)));
    s->Run(kStageSaveCache);
    // The save stage ran as well, yet the count stays at one: PrepareCommon prints this line only
    // at the load stage.
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir_));
    // Looks beside the test folder too, where "../escape" would have landed if it had been joined
    // to the path.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape00000.cache"));
  }
}

TEST(GridSpaceRecord, RoundTripsEveryFieldAndOlderVersionsReadTheirLayout) {
  GridSpace s;
  // Resolution, size and origin differ on each axis, so swapped components would show.
  s.Setup(VecInt3D{4, 5, 6}, Vec3D<double>(0.4, 0.5, 0.6), 0.1f, Vec3D<double>(1, 2, 3));
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite(kCacheFileIdent));
  ASSERT_TRUE(WriteGridSpaceRecord(s, &w));
  w.Close();
  const std::vector<UCHAR> bytes = w.GetMemory();
  {
    HyperFile r;
    r.OpenMemoryRead(kCacheFileIdent, bytes.data(), LLONG(bytes.size()));
    GridSpace back;
    ASSERT_TRUE(ReadGridSpaceRecord(back, &r, 2));
    // Compares the raw bytes from the start of the struct to the end of cellSize.
    EXPECT_EQ(std::memcmp(&back, &s, offsetof(GridSpace, cellSize) + sizeof(float)), 0);
  }
  {
    // Version -1 reads nothing: the next value is still the first of the record.
    HyperFile r;
    r.OpenMemoryRead(kCacheFileIdent, bytes.data(), LLONG(bytes.size()));
    GridSpace back;
    EXPECT_TRUE(ReadGridSpaceRecord(back, &r, -1));
    LReal first = 0;
    // Reading the record's first value after the call shows that the stream did not move.
    EXPECT_TRUE(r.ReadLReal(&first));
    EXPECT_EQ(first, s.halfSpacing.x);
  }
  {
    // Version 1 expects sixteen Long values where the origin's LReal stands.
    HyperFile r;
    r.OpenMemoryRead(kCacheFileIdent, bytes.data(), LLONG(bytes.size()));
    GridSpace back;
    // Stream values carry their kind, so ReadLong fails on the LReal that stands there, at the
    // first of the sixteen.
    EXPECT_FALSE(ReadGridSpaceRecord(back, &r, 1));
    EXPECT_EQ(back.cellSize, s.cellSize);  // read before the failure
    // The origin comes after the failed read and therefore still has its default.
    EXPECT_EQ(back.origin, Vec3D<double>());
  }
  {
    // The older layout itself: sixteen Long values after the cell sizes, no maximum cell.
    HyperFile old;
    old.OpenMemoryWrite(kCacheFileIdent);
    // Written out by hand because WriteGridSpaceRecord produces only the current layout. The order
    // has to follow what ReadGridSpaceRecord expects below version 2.
    for (const Vec3D<double>* v : {&s.halfSpacing, &s.size, &s.indexExtent}) WriteVec3D(&old, *v);
    for (int a = 0; a < 3; ++a) old.WriteLong(s.resolution[a]);
    old.WriteLong(LONG(s.count));
    old.WriteLong(LONG(s.slice));
    for (const Vec3D<double>* v : {&s.spacing, &s.sizeOverExtent, &s.invSpacing, &s.invCellSize, &s.extentOverSize,
                                   &s.cellSizeAxis})
      WriteVec3D(&old, *v);
    old.WriteSReal(s.cellSize);
    old.WriteSReal(s.invCellSizeF);
    old.WriteSReal(s.halfCellSize);
    // The values do not matter, since the reader drops them; their number does, because the origin
    // must follow directly.
    for (int i = 0; i < 16; ++i) old.WriteLong(i);
    WriteVec3D(&old, s.origin);
    WriteVec3D(&old, s.scaledOrigin);
    for (int a = 0; a < 3; ++a) old.WriteLong(s.minCell[a]);
    WriteVec3D(&old, s.worldMax);
    WriteVec3D(&old, s.scaledMax);
    old.Close();
    HyperFile r;
    r.OpenMemoryRead(kCacheFileIdent, old.GetMemory().data(), LLONG(old.GetMemory().size()));
    GridSpace back;
    // A marker value: if it is still there after the read, the older layout left maxCell alone.
    back.maxCell = VecInt3D{9, 9, 9};
    ASSERT_TRUE(ReadGridSpaceRecord(back, &r, 1));
    EXPECT_EQ(back.origin, s.origin);
    // scaledMax is the last field of the older record, so a match shows the reader stayed in step
    // to the end.
    EXPECT_EQ(back.scaledMax, s.scaledMax);
    EXPECT_EQ(back.maxCell, (VecInt3D{9, 9, 9}));
  }
}

}  // namespace
