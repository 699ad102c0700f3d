// The reader of a run's record (run.txt) on what a folder may hold: a table of bad records, each
// refused with its reason, and seeded mutations of a good one, each read or refused, never taken
// beyond what a record may say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using tolum::RecordRead;

const std::string kGood =
    "tolum run record\nscene /s/plume.json\nscene hash fnv1a64:0123456789abcdef\nversion 0.1.0\nframes 0..7 9 "
    "-3..-2\nwritten tolum_grid_c4d00000.cache\nwritten grids/0000.txt\n";

fs::path Folder(const std::string& name) {
  const fs::path p = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

RecordRead Read(const fs::path& folder, const std::string& text, tolum::RunRecord& record, std::string& why) {
  std::ofstream(folder / "run.txt", std::ios::binary | std::ios::trunc) << text;
  return tolum::ReadRunRecord(folder, record, why);
}

TEST(RunRecordReader, AGoodRecordReadsWhole) {
  const fs::path dir = Folder("RunRecordReaderGood");
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, kGood, r, why), RecordRead::Read) << why;
  EXPECT_EQ(r.FrameRanges(), "-3..-2 0..7 9");
  EXPECT_EQ(r.written.size(), 2u);
  EXPECT_EQ(r.Text(), "tolum run record\nscene /s/plume.json\nscene hash fnv1a64:0123456789abcdef\nversion "
                      "0.1.0\nframes -3..-2 0..7 9\nwritten tolum_grid_c4d00000.cache\nwritten grids/0000.txt\n");
}

// Whatever a record lists, the run's own record, lock and log are never among the files an
// --overwrite moves or deletes: the live lock moved would let a second run in.
TEST(RunRecordReader, TheRunsOwnFilesAreNeverRecordedFiles) {
  const fs::path dir = Folder("RunRecordReaderOwnFiles");
  for (const char* name : {"run.lock", "log.txt", "run.txt", "frame.cache"}) std::ofstream(dir / name) << name;
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "log.txt") << "a log of its own";
  tolum::RunRecord r;
  r.written = {"run.lock", "./log.txt", "sub/../run.txt", "run.txt", "frame.cache", "sub/log.txt"};
  std::vector<std::string> found;
  for (const fs::path& p : tolum::RecordedFilesInside(dir, r))
    found.push_back(p.lexically_relative(fs::weakly_canonical(dir)).generic_string());
  EXPECT_EQ(found, (std::vector<std::string>{"frame.cache", "sub/log.txt"}));
  std::vector<std::string> failures;
  EXPECT_EQ(tolum::DeleteRecordedFiles(dir, r, failures), 2u);
  for (const char* name : {"run.lock", "log.txt", "run.txt"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(RunRecordReader, BadRecordsAreRefusedWithTheirReason) {
  const fs::path dir = Folder("RunRecordReaderBad");
  const std::string head = "tolum run record\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\n";
  struct Row {
    const char* what;
    std::string text;
    std::string why;
  };
  const Row rows[] = {
      {"a frame beyond 64 bits", head + "frames 9223372036854775808\n", "are no frame numbers of a scene"},
      {"a frame at the top of 64 bits", head + "frames 9223372036854775807\n", "are no frame numbers of a scene"},
      {"a frame beyond 32 bits", head + "frames 2147483648\n", "are no frame numbers of a scene"},
      {"a range ending beyond 32 bits", head + "frames 0..4294967296\n", "are no frame numbers of a scene"},
      {"millions of frames in one range", head + "frames 0..10000000\n", "lists more than 1000000 frames"},
      {"millions of frames in many ranges",
       head + "frames 0..400000 400002..800002 800004..1200004\n", "lists more than 1000000 frames"},
      {"a range that runs backwards", head + "frames 5..2\n", "run backwards"},
      {"words for frames", head + "frames a..b\n", "are no frame numbers of a scene"},
      {"a sign alone", head + "frames -\n", "are no frame numbers of a scene"},
      {"no head line", "scene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\n", "is not a run record"},
      {"no hash", "tolum run record\nversion 0.1.0\n", "is not a run record"},
      {"a line of another kind", head + "deleted everything\n", "is not a run record"},
      {"nothing", "", "is not a run record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tolum::RunRecord r;
    std::string why;
    EXPECT_EQ(Read(dir, row.text, r, why), RecordRead::Damaged);
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    EXPECT_LE(r.frames.size(), tolum::kMaxRecordedFrames);
  }
  // Not a regular file: a pipe (which would hold the reader), a link, a folder.
  const auto refused = [&](const char* what, const std::string& says) {
    SCOPED_TRACE(what);
    tolum::RunRecord r;
    std::string why;
    EXPECT_EQ(tolum::ReadRunRecord(dir, r, why), RecordRead::Damaged);
    EXPECT_NE(why.find(says), std::string::npos) << why;
    fs::remove_all(dir / "run.txt");
  };
  fs::remove(dir / "run.txt");
  ASSERT_EQ(::mkfifo((dir / "run.txt").c_str(), 0644), 0);
  refused("a pipe", "is not a regular file");
  fs::create_symlink("/dev/zero", dir / "run.txt");
  refused("a link to an endless device", "is a symbolic link, not a file");
  fs::create_directories(dir / "run.txt");
  refused("a folder", "is a folder, not a file");
  tolum::RunRecord none;
  std::string why;
  EXPECT_EQ(tolum::ReadRunRecord(dir, none, why), RecordRead::None);
}

// Seeded mutations of a good record: bytes flipped, cut, repeated and numbers swapped for extreme
// ones; every one reads or is refused, within the bounds.
TEST(RunRecordReader, MutatedRecordsReadOrAreRefused) {
  const fs::path dir = Folder("RunRecordReaderMutations");
  std::mt19937 random(20261215);
  const char* const numbers[] = {"9223372036854775807", "-9223372036854775808", "2147483647", "-2147483648",
                                 "0..99999", "99999999999999999999", "..", "1..", "..1"};
  for (int i = 0; i < 1500; ++i) {
    std::string text = kGood;
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
      switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: text[at] = char(random()); break;
        case 1: text.resize(at); break;
        case 2: text.insert(at, text.substr(at, std::uniform_int_distribution<std::size_t>(0, 64)(random))); break;
        case 3: text.insert(at, numbers[random() % (sizeof numbers / sizeof *numbers)]); break;
        default: text.insert(at, " "); break;
      }
    }
    tolum::RunRecord r;
    std::string why;
    const RecordRead state = Read(dir, text, r, why);
    ASSERT_TRUE(state == RecordRead::Read || (state == RecordRead::Damaged && !why.empty())) << text;
    ASSERT_LE(r.frames.size(), tolum::kMaxRecordedFrames) << text;
  }
}

}  // namespace
