/*
 * Writes and extracts zip archives in a temporary folder, with most of the weight on what
 * extraction must refuse. Well-formed archives come from ZipArchive itself, while WriteRawZip
 * calls minizip directly to set names, modes and flags freely. A refusal is judged by its effect
 * on disk: the target tree is compared with a snapshot, and a folder beside it has to stay empty.
 * Extraction limits and injected faults are set through free functions and not on an archive, so
 * they have to be reset between cases and tests.
 */
#include "host/zip_archive.h"

#include "host/base_file.h"
#include "host/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "hostkit/file_tree.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the next call can read the bytes.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct RawEntry {
  std::string name;
  std::string bytes;
  // Unix file type and permission bits; a regular file unless a case says otherwise.
  unsigned long mode = S_IFREG | 0644;
  // General purpose bits of the zip entry header. The value 1 marks an entry as encrypted.
  unsigned long flags = 0;
};

// An archive written entry by entry with any name and mode, as a hostile tool could.
void WriteRawZip(const fs::path& p, const std::vector<RawEntry>& entries) {
  zipFile z = zipOpen64(p.c_str(), APPEND_STATUS_CREATE);
  // An ASSERT leaves only this helper, so a caller carries on after a failed write.
  ASSERT_NE(z, nullptr);
  for (const RawEntry& e : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2020;
    info.tmz_date.tm_mday = 1;
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes: S_IFREG | 0644 is
    // 0x81A4 and becomes 0x81A40000.
    info.external_fa = e.mode << 16;
    // The version value (3 << 8) | 20 names Unix as the creating system, which gives the mode bits
    // their meaning. Negative window bits ask for raw deflate, as zip entries need. No password is
    // passed, so an entry flagged as encrypted still holds plain data.
    ASSERT_EQ(zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                                      -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 20, e.flags, 0),
              ZIP_OK);
    if (!e.bytes.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(z, e.bytes.data(), e.bytes.size()), ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

class ZipArchiveTest : public ::testing::Test {
 public:
  // The process id keeps test runs that go on at the same time out of each other's folders.
  fs::path dir = fs::path(::testing::TempDir()) / ("zip_archive_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // A test may have lowered the limits, and they would otherwise carry over to the next one.
    hostimpl::ResetZipExtractLimits();
    fs::remove_all(dir);
  }
};

TEST_F(ZipArchiveTest, WrittenEntriesExtractBackByteForByte) {
  Write(dir / "src/a.str", "alpha");
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  Write(dir / "src/b.bin", std::string("\0\1\2\3", 4));
  ZipArchive* zip = ZipArchive::Alloc();
  ASSERT_TRUE(zip->OpenForWriting(Filename(dir / "backup.zip")));
  EXPECT_FALSE(zip->OpenForWriting(Filename(dir / "other.zip"))) << "one archive at a time";
  EXPECT_TRUE(zip->AddFile(Filename(dir / "src/a.str"), String("res/a.str")));
  EXPECT_TRUE(zip->AddFolder(String("res/sub"), ZipDateTime::Now()));
  EXPECT_TRUE(zip->AddFile(Filename(dir / "src/b.bin"), String("res/sub/b.bin")));
  EXPECT_TRUE(zip->Close());
  ZipArchive::Free(zip);
  EXPECT_EQ(zip, nullptr);

  String why;
  ASSERT_TRUE(ZipArchive::Extract(Filename(dir / "backup.zip"), Filename(dir / "out/new"), ZIP_EXTRACT_CREATE_FOLDERS,
                                  &why))
      << why.Std();
  // The tree maps relative paths to contents, with "/" for a folder. No call added "res" itself;
  // it appears because the entries below it need it.
  const std::map<std::string, std::string> expected = {{"res", "/"},
                                                        {"res/a.str", "alpha"},
                                                        {"res/sub", "/"},
                                                        {"res/sub/b.bin", std::string("\0\1\2\3", 4)}};
  EXPECT_EQ(hostkit::FileTree(dir / "out/new"), expected);
  // Without the create flag a missing target folder is a failure.
  EXPECT_FALSE(ZipArchive::Extract(Filename(dir / "backup.zip"), Filename(dir / "missing"), 0, &why));
}

TEST_F(ZipArchiveTest, CloseReportsWhetherTheArchiveIsComplete) {
  ZipArchive* never = ZipArchive::Alloc();
  EXPECT_TRUE(never->Close()) << "nothing opened, nothing to finish";
  EXPECT_FALSE(never->AddFile(Filename(dir / "x"), String("x")));
  ZipArchive::Free(never);

  ZipArchive* zip = ZipArchive::Alloc();
  ASSERT_TRUE(zip->OpenForWriting(Filename(dir / "b.zip")));
  EXPECT_FALSE(zip->AddFile(Filename(dir / "no such file"), String("x")));
  // The failed AddFile is remembered until Close, so a caller who checks only Close still learns
  // of the gap.
  EXPECT_FALSE(zip->Close()) << "an entry went missing";
  ZipArchive::Free(zip);
  zip = ZipArchive::Alloc();
  EXPECT_FALSE(zip->OpenForWriting(Filename(dir / "no/such/folder/c.zip")));
  ZipArchive::Free(zip);
}

// Each archive starts with an acceptable entry. An extractor that wrote entries as it met them
// would leave good.txt behind and fail the tree comparison.
TEST_F(ZipArchiveTest, RefusesTheWholeArchiveForOneBadEntry) {
  fs::create_directories(dir / "outside");
  const std::string good = "good.txt";
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    // Runs after the target and limits are reset but before the snapshot, so a link it creates
    // counts as part of the starting state.
    std::function<void()> prepare;
  };
  // The limits take an entry count and a byte count. Four entries meet a limit of 3, and 5000 zero
  // bytes, which pack to very few, meet a limit of 4096 once inflated.
  const std::vector<Case> cases = {
      {"absolute name", {{good, "x"}, {"/tmp/evil", "x"}}, {}},
      {"drive prefix", {{good, "x"}, {"C:/evil", "x"}}, {}},
      {"parent component", {{good, "x"}, {"../outside/evil", "x"}}, {}},
      {"inner parent component", {{good, "x"}, {"a/../../outside/evil", "x"}}, {}},
      {"backslash", {{good, "x"}, {"a\\..\\evil", "x"}}, {}},
      {"symbolic link", {{good, "x"}, {"link", "/etc/passwd", S_IFLNK | 0777}}, {}},
      {"character device", {{good, "x"}, {"dev", "", S_IFCHR | 0644}}, {}},
      {"fifo", {{good, "x"}, {"pipe", "", S_IFIFO | 0644}}, {}},
      {"encrypted", {{good, "x"}, {"secret", "x", S_IFREG | 0644, 1}}, {}},
      {"through a link in the target",
       {{good, "x"}, {"escape/evil", "x"}},
       [this] { fs::create_directory_symlink(dir / "outside", dir / "target/escape"); }},
      {"too many entries",
       {{good, "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}},
       [] { hostimpl::SetZipExtractLimits(3, 1 << 20); }},
      {"inflates beyond the limit", {{good, "x"}, {"bomb", std::string(5000, '\0')}},
       [] { hostimpl::SetZipExtractLimits(100, 4096); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "target");
    fs::create_directories(dir / "target");
    hostimpl::ResetZipExtractLimits();
    if (c.prepare) c.prepare();
    const auto before = hostkit::FileTree(dir / "target");
    WriteRawZip(dir / "bad.zip", c.entries);
    String why;
    EXPECT_FALSE(ZipArchive::Extract(Filename(dir / "bad.zip"), Filename(dir / "target"), ZIP_EXTRACT_CREATE_FOLDERS,
                                     &why))
        << c.what;
    // Every refusal has to give a reason, and on a single line.
    EXPECT_FALSE(why.Std().empty()) << c.what;
    EXPECT_EQ(why.Std().find('\n'), std::string::npos) << c.what;
    EXPECT_EQ(hostkit::FileTree(dir / "target"), before) << c.what << ": nothing written";
    // Checked apart from the target, because a write through the link or a parent component would
    // land here.
    EXPECT_TRUE(fs::is_empty(dir / "outside")) << c.what;
  }
  hostimpl::ResetZipExtractLimits();
  WriteRawZip(dir / "bad.zip", {{good, "x"}, {"../evil", "x"}});
  // The reason pointer is optional.
  EXPECT_FALSE(ZipArchive::Extract(Filename(dir / "bad.zip"), Filename(dir / "absent"), ZIP_EXTRACT_CREATE_FOLDERS, nullptr));
  EXPECT_FALSE(fs::exists(dir / "absent")) << "a refused archive creates no target folder";
  WriteRawZip(dir / "fine.zip", {{good, "x"}, {"a/b/c.txt", "y"}});
  // The flag concerns the target folder alone: with 0 the folders a and a/b inside an existing
  // target are still made.
  EXPECT_TRUE(ZipArchive::Extract(Filename(dir / "fine.zip"), Filename(dir / "target"), 0, nullptr));
  EXPECT_EQ(hostkit::ReadFileBytes(dir / "target/a/b/c.txt"), "y");
}

TEST_F(ZipArchiveTest, AnyBytesExtractOrFailWithoutWritingOutsideTheTarget) {
  WriteRawZip(dir / "seed1.zip", {{"a.txt", "hello"}, {"f/", "", S_IFDIR | 0755}, {"f/b.txt", std::string(300, 'b')}});
  WriteRawZip(dir / "seed2.zip", {{"res/x.str", "STRINGTABLE { }"}});
  const std::vector<std::string> corpus = {hostkit::ReadFileBytes(dir / "seed1.zip"), hostkit::ReadFileBytes(dir / "seed2.zip")};
  hostimpl::SetZipExtractLimits(1000, 1 << 20);
  fs::create_directories(dir / "outside");
  // A number of 0 or more runs just that mutant, to repeat a single failure.
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 400; ++i) {
    if (only >= 0 && i != only) continue;
    Write(dir / "m.zip", hostkit::Mutant(corpus, 61, i));
    fs::remove_all(dir / "work");
    String why;
    if (!ZipArchive::Extract(Filename(dir / "m.zip"), Filename(dir / "work/t"), ZIP_EXTRACT_CREATE_FOLDERS, &why)) {
      EXPECT_FALSE(why.Std().empty()) << i;
    }
    // The target is work/t, so each path found under work must begin with t. An entry that climbed
    // one level would show up beside it.
    for (const auto& [name, bytes] : hostkit::FileTree(dir / "work")) EXPECT_EQ(name.rfind("t", 0), 0u) << i << " " << name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace

namespace {

// Injected faults stand in for what permissions cannot refuse a root process.
TEST_F(ZipArchiveTest, InjectedFaultsFailTheChosenCallOnTheChosenPath) {
  Write(dir / "a.txt", "a");
  Write(dir / "b.txt", "b");
  struct Case {
    const char* call;
    fs::path path;
    std::function<bool(const fs::path&)> run;
  };
  const std::vector<Case> cases = {
      {"GeFKill", dir / "a.txt", [](const fs::path& p) { return GeFKill(Filename(p), GE_FKILL_FORCE); }},
      {"GeFMove", dir / "a.txt",
       [this](const fs::path& p) { return GeFMove(Filename(p), Filename(dir / (p.filename().string() + ".moved"))); }},
      {"GeFRename", dir / "a.txt",
       [](const fs::path& p) { return GeFRename(Filename(p), Filename(fs::path(p.filename().string() + ".renamed"))); }},
      {"GeFCreateDir", dir / "new", [](const fs::path& p) { return GeFCreateDir(Filename(p)); }},
      {"BaseFile::Open", dir / "a.txt",
       [](const fs::path& p) {
         BaseFile* f = BaseFile::Alloc();
         const bool ok = f->Open(Filename(p), FILEOPEN_WRITE);
         BaseFile::Free(f);
         return ok;
       }},
      {"ZipArchive::AddFile", dir / "a.txt",
       [this](const fs::path& p) {
         ZipArchive* z = ZipArchive::Alloc();
         const bool ok = z->OpenForWriting(Filename(dir / "f.zip")) && z->AddFile(Filename(p), String("x")) && z->Close();
         ZipArchive::Free(z);
         return ok;
       }},
  };
  for (const Case& c : cases) {
    // The count of 1 makes the fault fire once, so the first run fails and the second does the
    // real work.
    hostimpl::FailFileCall(c.call, c.path, 1);
    EXPECT_FALSE(c.run(c.path)) << c.call << " fails once";
    EXPECT_TRUE(c.run(c.path)) << c.call << " then works";
    fs::path other = c.path;
    other.replace_filename("b.txt");
    // Armed without a count and never triggered on its own path, this fault has to leave b.txt
    // alone.
    hostimpl::FailFileCall(c.call, c.path);
    // The folder case is left out, as its other path would be b.txt, which already exists as a
    // file.
    if (c.path.filename() != "new") {
      EXPECT_TRUE(c.run(other)) << c.call << " on another path";
    }
    hostimpl::ClearFileFaults();
    // Puts back what the kill, move and rename cases took away.
    Write(dir / "a.txt", "a");
    Write(dir / "b.txt", "b");
  }
}

}  // namespace
