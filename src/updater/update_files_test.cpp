/*
 * Exercises the version lists that the updater reads, compares and writes back, plus the trigger
 * file and the text replacement helper. The fixture gives a test its own plugin folder with an
 * update subfolder and points the host's plugin path there, so UpdateFolder() and TriggerFile()
 * resolve inside it. Results are judged by return values, by exact file bytes and by the console
 * lines the host records, so that log is cleared before a call whose lines are checked. The last
 * test sends mutated lists through the same read, compare and write cycle.
 */
#include "updater/update_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/console.h"
#include "host/file_system.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR, LF and NUL bytes as they are on disk, which the exact comparisons below
// need. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next statement reads the file.
void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The list has kPackageCount entries whatever is passed; those without a given version keep their
// default text. Pass at most kPackageCount versions, since the loop indexes the list directly.
PackageList List(const std::vector<std::string>& versions) {
  PackageList l(kPackageCount);
  for (std::size_t i = 0; i < versions.size(); ++i) l[i].version = versions[i];
  return l;
}

class UpdateFolderTest : public ::testing::Test {
 public:
  // The process id keeps test processes that run side by side out of each other's folder. This
  // member must stay declared before the one built from it.
  fs::path plugin = fs::path(::testing::TempDir()) / ("update_files_" + std::to_string(::getpid()));
  fs::path update = plugin / "update";
  void SetUp() override {
    fs::create_directories(update);
    hostimpl::SetPluginPath(Filename(plugin));
    hostimpl::ClearLogs();
  }
  void TearDown() override { fs::remove_all(plugin); }
};

// In these cases the length decides: seven characters lose their dots and the rest is read as a
// number, so 1.02.10 becomes 10210. Other lengths count as 10000, the number of 1.00.00, and the
// console line names the size found.
TEST(VersionNumber, SevenCharactersWithoutTheirDotsElseTheFirstRelease) {
  struct Case {
    std::string text;
    LONG number;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"1.00.00", 10000, "VTL Done"},
      {"1.02.10", 10210, "VTL Done"},
      {"1.00.01", 10001, "VTL Done"},
      {"1.0.0", 10000, "VTL Empty or Invalid (Size: 5)"},
      {"", 10000, "VTL Empty or Invalid (Size: 0)"},
      {"1.00.000", 10000, "VTL Empty or Invalid (Size: 8)"},
      {"a.bc.de", 0, "VTL Done"},  // does not start a number
  };
  for (const Case& c : cases) {
    // The whole log is compared below, so lines of the previous case would make this one fail.
    hostimpl::ClearLogs();
    EXPECT_EQ(VersionToNumber(c.text), c.number) << c.text;
    EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{c.line}) << c.text;
  }
}

// A missing or five-character text counts as 1.00.00. The cases with 0.99.99 on the local side
// make that visible, because it ranks below the fallback and so the server entry is marked newer.
TEST(CompareVersions, MarksOnlyStrictlyNewerEntries) {
  struct Case {
    const char* what;
    std::string serverBytes;
    std::vector<std::string> local;
    std::vector<bool> newer;
  };
  const std::vector<Case> cases = {
      {"one package newer", "1.00.01 1.00.00 1.00.00 1.00.00 1.00.00 1.00.00",
       {"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {true, false, false, false, false, false}},
      {"equal lists", "1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n",
       {"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {false, false, false, false, false, false}},
      // Packages 4 and 5 keep empty texts, which count as 1.00.00.
      {"four server tokens", "1.00.00 1.00.00 1.00.00 1.00.00",
       {"0.99.99", "0.99.99", "0.99.99", "0.99.99", "0.99.99", "0.99.99"},
       {true, true, true, true, true, true}},
      {"four server tokens, local at 1.00.00", "1.00.00 1.00.00 1.00.00 1.00.00",
       {"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {false, false, false, false, false, false}},
      // A local list without a sixth line compares that package as 1.00.00.
      {"local without line 6", "1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.01",
       {"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {false, false, false, false, false, true}},
      {"five-character server token", "1.0.0 1.00.00 1.00.00 1.00.00 1.00.00 1.00.00",
       {"0.99.99", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {true, false, false, false, false, false}},
      {"only the first six tokens", "1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 9.99.99",
       {"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"},
       {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    PackageList server;
    ReadListEntries(c.serverBytes, server);
    const PackageList local = List(c.local);
    hostimpl::ClearLogs();
    const bool any = CompareVersions(server, local);
    // A fatal check, because the loop after it indexes kPackageCount entries.
    ASSERT_EQ(server.size(), std::size_t(kPackageCount)) << c.what;
    for (int i = 0; i < kPackageCount; ++i) EXPECT_EQ(server[i].newer, c.newer[i]) << c.what << " package " << i;
    // The return value must agree with the marks: true as soon as one package is newer.
    EXPECT_EQ(any, std::count(c.newer.begin(), c.newer.end(), true) > 0) << c.what;
    const auto lines = hostimpl::ConsoleLines();
    // The console lines come once per package, also for those that are not newer.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Bigger Check"), kPackageCount) << c.what;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "*******************"), kPackageCount) << c.what;
  }
}

// The added server entries are empty and count as 1.00.00, as does the local side, so nothing is
// newer. Index 2 in a list of two lies one past the last valid index and gives the fallback text.
TEST(CompareVersions, AnEmptyServerListGetsSixEntriesAndAnIndexPastTheListReadsTheFirstRelease) {
  PackageList server;
  EXPECT_FALSE(CompareVersions(server, List({"1.00.00"})));
  EXPECT_EQ(server.size(), std::size_t(kPackageCount));
  hostimpl::ClearLogs();
  EXPECT_EQ(GetPackageVersion(PackageList(2), 2), "1.00.00");
  EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"Online States Size: 2"});
}

TEST_F(UpdateFolderTest, ReadsTheLocalListOnlyWhenPresentAndBounded) {
  // The text "x" is a marker: it must still be there after a read that fails.
  PackageList list = List({"x"});
  EXPECT_FALSE(ReadLocalVersions(UpdateFolder(), list)) << "no list installed";
  EXPECT_EQ(list[0].version, "x");

  Write(update / "version.txt", "1.00.01\r\n1.00.02\r\n");
  ASSERT_TRUE(ReadLocalVersions(UpdateFolder(), list));
  EXPECT_EQ(list[0].version, "1.00.01");
  EXPECT_EQ(list[1].version, "1.00.02");
  EXPECT_EQ(list[2].version, "") << "no token left: kept";

  // The spaces alone exceed the limit by one byte. If the file were parsed anyway, 1.00.09 would
  // be its first token and replace 1.00.01.
  Write(update / "version.txt", std::string(kVersionListMaxBytes + 1, ' ') + "1.00.09");
  EXPECT_FALSE(ReadLocalVersions(UpdateFolder(), list));
  EXPECT_EQ(list[0].version, "1.00.01");
}

// The comparison marks packages 0, 1, 3 and 5 as newer, and the flags accept 0, 2, 3 and 5. Only
// 0, 3 and 5 satisfy both and take the server's version; the others keep their local text.
TEST_F(UpdateFolderTest, WritesTheServerVersionOnlyForAcceptedNewerPackages) {
  Write(update / "version.txt", "1.00.00\n1.00.00\n1.00.00\n1.00.00\n1.00.00\n1.00.00\n");
  PackageList server = List({"1.00.01", "1.00.02", "1.00.00", "1.00.03", "1.00.00", "1.00.04"});
  // Called for the newer marks it leaves in the server list, which the write below depends on.
  CompareVersions(server, List({"1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.00"}));
  // Package 1 is newer but its archive was not accepted; package 2 accepted but not newer.
  ASSERT_TRUE(WriteLocalVersions(UpdateFolder(), server, {true, false, true, true, false, true}));
  // The file was set up with bare LF, so this also shows that the rewrite ends its lines with CR
  // LF.
  EXPECT_EQ(ReadAll(update / "version.txt"),
            "1.00.01\r\n1.00.00\r\n1.00.00\r\n1.00.03\r\n1.00.00\r\n1.00.04\r\n");

  fs::remove(update / "version.txt");
  EXPECT_FALSE(WriteLocalVersions(UpdateFolder(), server, {true, true, true, true, true, true}));
  EXPECT_FALSE(fs::exists(update / "version.txt")) << "no local list: nothing written";
}

TEST_F(UpdateFolderTest, TriggerIsOneStringRecordBesideTheUpdateFolder) {
  ASSERT_TRUE(WriteTrigger(TriggerFile(), "1"));
  // The explicit length 6 is needed because the literal starts with a NUL byte and would otherwise
  // end there. The leading number, 2, matches the two bytes after it: the character and its
  // closing NUL.
  EXPECT_EQ(ReadAll(plugin / "trigger.txt"), std::string("\x00\x00\x00\x02\x31\x00", 6));
  // The parent folder does not exist and is not created for the caller, so the write fails.
  EXPECT_FALSE(WriteTrigger(Filename(plugin / "missing" / "trigger.txt"), "1"));
}

// The count is the number of characters removed at each match, independent of the pattern's
// length. With 0 the matched "a" stays in the text, so the search has to move past it as well or
// it would find it again without end. An empty pattern changes nothing.
TEST(ReplaceAllText, ResumesAfterTheInsertedText) {
  struct Case {
    std::string text, pattern, replacement;
    std::size_t count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b/c", "/", "\\", 1, "a\\b\\c"},
      {"ab", "a", "aa", 1, "aab"},  // the replacement holds the pattern
      {"xaxa", "a", "b", 0, "xbaxba"},  // nothing removed: each occurrence once
      {"aaa", "aa", "", 2, "a"},
      {"abc", "", "z", 1, "abc"},
      {"abc", "c", "zz", 9, "abzz"},  // count past the end
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    ReplaceAllText(t, c.pattern, c.replacement, c.count);
    EXPECT_EQ(t, c.expected) << c.text << " / " << c.pattern;
  }
}

TEST_F(UpdateFolderTest, MutatedVersionListsGiveAResultNeverACrash) {
  const std::vector<std::string> corpus = {
      "1.00.00\r\n1.00.01\r\n1.02.10\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n",
      "1.00.01 1.0.0 9.99.99 1.00.00",
      "",
  };
  const int only = hostkit::MutantToReproduce();
  // A negative number runs all 600 mutants; a number such as 40 runs the loop from 40 to below 41,
  // which repeats just that one.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 600 : only + 1); ++i) {
    const std::string bytes = hostkit::Mutant(corpus, 60102, i);
    PackageList server;
    ReadListEntries(bytes, server);
    ASSERT_EQ(server.size(), std::size_t(kPackageCount)) << "mutant " << i;
    // One mutant in twenty, 30 in a full run, also goes through the disk; the others are compared
    // in memory.
    if (i % 20 == 0) {
      Write(update / "version.txt", bytes);
      PackageList local(kPackageCount);
      ASSERT_TRUE(ReadLocalVersions(UpdateFolder(), local)) << "mutant " << i;
      CompareVersions(server, local);
      ASSERT_TRUE(WriteLocalVersions(UpdateFolder(), server, {true, true, true, true, true, true}));
      PackageList again(kPackageCount);
      // What was written from a mutated list must itself be readable as a local list.
      ASSERT_TRUE(ReadLocalVersions(UpdateFolder(), again));
    } else {
      CompareVersions(server, List({"1.00.00"}));
    }
    hostimpl::ClearLogs();
  }
}

}  // namespace
