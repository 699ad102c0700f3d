/*
 * Checks the naming rules at two levels. The plain tests run frame text, name checks and format
 * ids through tables of cases without touching the disk, while the fixture tests build paths in a
 * test folder and open, read and refuse real files there. Expected names are written out
 * literally, so a change to padding, stem or extension shows up as a changed file name.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "caches/cache_name.h"
#include "caches/cache_test_folder.h"

namespace {

namespace fs = std::filesystem;
using QUARN_GLOBAL::CacheNaming;

class CacheNameTest : public cache_test::FolderTest {
 protected:
  // Format 21 gives the extension "cache". The folder is only recorded, not created, which lets a
  // test start from a missing one.
  CacheNaming Naming(const char* name, const fs::path& folder) const {
    CacheNaming n(String("tolum_grid_c4d"));
    n.folder = Filename(folder);
    n.SetName(String(name));
    n.SetExtensionByFormat(21);
    return n;
  }
};

// Each case is formatted and then parsed back, so both directions are held to the same text. Count
// 5 with frame -5 gives four zeros before the sign, since a negative frame has width 1; count 7 is
// above the limit of 6 and pads nothing.
TEST(CacheFrameText, PaddingFollowsTheDigitCountUpToSixDigits) {
  const struct {
    LONG count, frame;
    const char* text;
  } cases[] = {
      {5, 7, "00007"},     {5, 123, "00123"},   {5, 12345, "12345"},  {5, 123456, "123456"}, {5, 100000, "100000"},
      {6, 7, "000007"},    {6, 12345, "012345"}, {6, 123456, "123456"}, {1, 7, "7"},          {7, 7, "7"},
      {5, 0, "00000"},     {5, -5, "0000-5"},    {0, 42, "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QUARN_GLOBAL::FormatFrameNumber(String("a"), c.frame, String("b"), c.count).Std(),
              std::string("ab") + c.text)
        << c.count << " " << c.frame;
    // No case uses frame 99, so a parse that succeeded without storing its result would be caught.
    LONG back = 99;
    EXPECT_TRUE(QUARN_GLOBAL::ParseFrameText(c.text, c.count, back)) << c.text;
    EXPECT_EQ(back, c.frame) << c.text;
  }
}

// Several of these do hold a readable number and fail only on the rebuilt text: "0012" reads as
// 12, which count 5 writes as "00012", and "0000-0" reads as 0, which is written "00000".
TEST(CacheFrameText, OnlyTheExactTextOfSomeFrameParses) {
  const struct {
    const char* text;
    LONG count;
  } refused[] = {{"12", 5},        {"0012", 5},     {"000012", 5},  {"+0012", 5},     {" 0012", 5},
                 {"00012a", 5},    {"", 5},         {"-", 5},       {"00-00", 5},     {"99999999999", 5},
                 {"2147483648", 5}, {"0000-0", 5},  {"B", 5},       {"00012.5", 5}};
  for (const auto& r : refused) {
    LONG frame = 7;
    EXPECT_FALSE(QUARN_GLOBAL::ParseFrameText(r.text, r.count, frame)) << r.text;
    // A refused text must leave the caller's frame untouched.
    EXPECT_EQ(frame, 7);
  }
  // The largest 32-bit frame has width 6, so count 5 adds no padding and the bare digits match.
  LONG frame = 0;
  EXPECT_TRUE(QUARN_GLOBAL::ParseFrameText("2147483647", 5, frame));
  EXPECT_EQ(frame, 2147483647);
}

// Dots are refused only when they are the whole name, so "..x" passes, while "../smoke" fails on
// its slash.
TEST(CacheName, OnlyPlainStemsAreAccepted) {
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"", true},         {"smoke", true},       {"smoke.v2", true}, {"..x", true},
               {".", false},       {"..", false},         {"a/b", false},     {"../smoke", false},
               {"/abs", false},    {"a\\b", false},       {"a\nb", false},    {"tab\tname", false},
               {"\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(QUARN_GLOBAL::IsPlainCacheName(String(c.name)), c.plain) << c.name;
}

TEST_F(CacheNameTest, PathsJoinFolderStemFrameAndExtension) {
  Filename p;
  Naming("smoke", dir_).BuildCachePath(p, 12);
  EXPECT_EQ(p.Path(), dir_ / "smoke00012.cache");
  // An empty name puts the constructor's prefix in the stem's place.
  Naming("", dir_).BuildCachePath(p, 0);
  EXPECT_EQ(p.Path(), dir_ / "tolum_grid_c4d00000.cache");
  // A dot in the name stays: frames never collapse onto one file.
  Naming("smoke.v2", dir_).BuildCachePath(p, 12);
  EXPECT_EQ(p.Path(), dir_ / "smoke.v200012.cache");
  String stem;
  Naming("smoke", dir_).GetCacheFileName(stem, 3, false, false);
  EXPECT_EQ(stem, String("smoke"));
  Naming("", dir_).GetCacheFileName(stem, 3, true, true);
  EXPECT_EQ(stem, String("tolum_grid_c4d00003.cache"));
}

TEST(CacheName, FormatIdsPickTheExtension) {
  const struct {
    LONG format;
    const char* extension;
  } cases[] = {{0, "pcache"}, {1, "prt"},   {2, "bgeo"},  {3, "bgeo"},     {4, "geo"},   {5, "bin"},   {6, "pda"},
               {7, "pdb"},    {8, "pdb32"}, {9, "pdb64"}, {10, "pdc"},     {11, "ptc"},  {12, "pts"},  {13, "rib"},
               {14, "xyz"},   {15, "mc"},   {16, "icecache"}, {17, "geo"}, {18, "bgeo"}, {19, "bgeo"}, {20, "bgeo"},
               {21, "cache"}, {24, "mcache"}};
  for (const auto& c : cases) {
    CacheNaming n(String("p"));
    n.SetExtensionByFormat(c.format);
    EXPECT_EQ(n.GetExtension(), String(c.extension)) << c.format;
  }
  CacheNaming n(String("p"));
  // Starting from "pcache", which differs from the default "cache", shows that an unknown id keeps
  // the current extension rather than resetting it.
  n.SetExtensionByFormat(0);
  for (LONG kept : {22, 23, -1, 25}) {
    n.SetExtensionByFormat(kept);
    EXPECT_EQ(n.GetExtension(), String("pcache")) << kept;
  }
  // SetDefaults also replaces the prefix given to the constructor.
  n.SetDefaults();
  EXPECT_EQ(n.prefix, String("tolumcache"));
  EXPECT_EQ(n.GetExtension(), String("cache"));
  EXPECT_EQ(n.digitCount, 5);
}

// The same miss is tried twice because each attempt must print its own line; comparing the whole
// console also rules out extra output.
TEST_F(CacheNameTest, AMissingFrameFileIsReportedOnEveryAttempt) {
  CacheNaming n = Naming("smoke", dir_);
  HyperFile hf;
  Filename path;
  EXPECT_FALSE(n.OpenForReading(&hf, 4, path));
  EXPECT_FALSE(n.OpenForReading(&hf, 4, path));
  EXPECT_FALSE(hf.IsOpen());
  const std::string line = "Cache File " + (dir_ / "smoke00004.cache").string() + " could not be found!";
  EXPECT_EQ(hostimpl::ConsoleLines(), (std::vector<std::string>{line, line}));
}

TEST_F(CacheNameTest, WritingAndReadingUseTheCacheIdentifier) {
  CacheNaming n = Naming("smoke", dir_);
  HyperFile w;
  Filename path;
  ASSERT_TRUE(n.OpenForWriting(&w, 2, path));
  w.WriteLong(7);
  ASSERT_TRUE(w.Close());
  HyperFile r;
  ASSERT_TRUE(n.OpenForReading(&r, 2, path));
  LONG v = 0;
  EXPECT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 7);
  // A file of another identifier does not open.
  HyperFile other;
  // The file carries the very name the naming gives frame 3, so it passes the existence check and
  // the refusal comes from the identifier.
  ASSERT_TRUE(other.Open('hdoc', Filename(dir_ / "smoke00003.cache"), FILEOPEN_WRITE, FILEDIALOG_NONE));
  other.Close();
  HyperFile r3;
  EXPECT_FALSE(n.OpenForReading(&r3, 3, path));
}

// The link leads to an ordinary file, so a writer that followed it would succeed and destroy
// "keep"; reading that text back proves the target was left alone.
TEST_F(CacheNameTest, NothingIsWrittenThroughALinkOrOverAFolder) {
  CacheNaming n = Naming("smoke", dir_);
  fs::create_directory(dir_ / "smoke00001.cache");
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir_ / "smoke00002.cache");
  HyperFile hf;
  Filename path;
  EXPECT_FALSE(n.OpenForWriting(&hf, 1, path));
  EXPECT_FALSE(n.OpenForWriting(&hf, 2, path));
  EXPECT_TRUE(fs::is_directory(dir_ / "smoke00001.cache"));
  std::ifstream in(outside);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(CacheNameTest, TheFolderIsCreatedOnlyWhenAsked) {
  // Two levels are missing, so the creating call has to make the parent as well. The last call
  // shows that an existing folder is accepted without permission to create.
  CacheNaming n = Naming("smoke", dir_ / "a" / "b");
  EXPECT_FALSE(n.EnsureCacheFolder(false));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(n.EnsureCacheFolder(true));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(n.EnsureCacheFolder(false));
}

}  // namespace
