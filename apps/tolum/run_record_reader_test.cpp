// The reader of a run's record (run.txt) on what a folder may hold: a table of bad records, each
// refused with its reason, and seeded mutations of a good one, each read or refused, never taken
// beyond what a record may say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using tolum::RecordRead;

// Frames stand out of order on purpose, so that a reader that sorts shows it. Frame 8 has a file
// line but is missing from the frames line, which makes it a frame not complete. The hash of the
// second file has leading zeros, which must survive reading.
const std::string kGood =
    "tolum run record\nformat 2\nscene /s/plume.json\nscene hash fnv1a64:0123456789abcdef\nversion 0.1.0\nframes 0..7 9 "
    "-3..-2\nfile 0 1234 xxh3:0123456789abcdef tolum_grid_c4d00000.cache\nfile 0 17 xxh3:00000000000000ff grids/0000.txt\n"
    "file 8 5 xxh3:00000000000000fe tolum_grid_c4d00008.cache\n";
// Format 3 wrote names as they were and kept no digests.
const std::string kMarked3 =
    "tolum run record\nformat 3\nscene /s/plume.json\nscene hash fnv1a64:0123456789abcdef\nversion 0.1.0\nframes 0..7\n"
    "whole 0..3 6\nlacks 4 Gas\nlacks 4 Smoke Emitter\nlacks 5 Gas\n"
    "file 0 1234 xxh3:0123456789abcdef tolum_grid_c4d00000.cache\n";
// Two layers of escapes meet here: "\\x0a" in the source is \x0a in the record and a line break in
// the name, and "\\-" is the record's mark for an empty name. The lines already stand in the order
// the writer gives them, so a test can compare Text() with this string byte for byte.
const std::string kMarked =
    "tolum run record\nformat 4\nscene /s/plume\\x0a.json\nscene hash fnv1a64:0123456789abcdef\nversion 0.1.0\n"
    "frames 0..7\nwhole 0..3 6\nlacks 4 Gas\nlacks 4 Smoke\\x0aEmitter\nlacks 5 \\-\nkept 0 0123456789abcdef Gas\n"
    "kept 0 00000000000000ff \\\\x01\nkept 6 fedcba9876543210 Gas\n"
    "file 0 1234 xxh3:0123456789abcdef tolum_grid_c4d00000.cache\nfile 1 5 xxh3:0123456789abcdef back\\\\slash.cache\n";
// The oldest form has no format line, and its "written" lines carry a path alone, so nothing says
// which frame made a file.
const std::string kOlder =
    "tolum run record\nscene /s/plume.json\nscene hash fnv1a64:0123456789abcdef\nversion 0.1.0\nframes 0..7 9 "
    "-3..-2\nwritten tolum_grid_c4d00000.cache\nwritten grids/0000.txt\n";

// Wipes the folder before making it, so each test needs a name of its own; asking twice for one
// name loses what the first call held.
fs::path Folder(const std::string& name) {
  const fs::path p = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The stream is a temporary that ends with its statement, so the text is flushed and closed before
// the reader opens it. Binary mode keeps each byte as given, and truncation lets a test write
// several records into one folder.
RecordRead Read(const fs::path& folder, const std::string& text, tolum::RunRecord& record, std::string& why) {
  std::ofstream(folder / "run.txt", std::ios::binary | std::ios::trunc) << text;
  return tolum::ReadRunRecord(folder, record, why);
}

// Reads a format 2 record, writes it out as format 4 and reads that again, then loads an older
// record into the same object and records one of its files afresh.
TEST(RunRecordReader, AGoodRecordReadsWhole) {
  const fs::path dir = Folder("RunRecordReaderGood");
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, kGood, r, why), RecordRead::Read) << why;
  // The ranges come back sorted, negative frames first, though the record gave them last.
  EXPECT_EQ(r.FrameRanges(), "-3..-2 0..7 9");
  ASSERT_EQ(r.FilesOf(0).size(), 2u);
  // Files of a frame keep the order of their lines: sorted by path, "grids/0000.txt" would come
  // before "tolum_grid_c4d00000.cache" and stand at index 0.
  EXPECT_EQ(r.FilesOf(0)[1], (tolum::RecordedFile{"grids/0000.txt", 17, "xxh3:00000000000000ff"}));
  // A file of a frame not complete stays the run's, to be replaced when its frame is recorded again.
  EXPECT_TRUE(r.Owns("tolum_grid_c4d00008.cache"));
  // The frame of a file is known even where the frames line does not name that frame.
  EXPECT_EQ(r.FrameOf("tolum_grid_c4d00008.cache"), 8);
  // Written again it says which frames are whole: none of a record that did not say.
  EXPECT_FALSE(r.marked);
  EXPECT_TRUE(r.whole.empty());
  std::string text = kGood;
  // The 13 characters replaced are the whole list "0..7 9 -3..-2" without its line break, so that
  // break now ends a bare "whole" line. A bare line is how format 4 says that no frame is whole.
  text.replace(text.find("0..7 9 -3..-2"), 13, "-3..-2 0..7 9\nwhole");
  text.replace(text.find("format 2"), 8, "format 4");
  EXPECT_EQ(r.Text(), text);
  tolum::RunRecord again;
  // The bare "whole" line must be readable too, or a record carried over from format 2 would be
  // refused by the next run.
  ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why;
  EXPECT_EQ(again.Text(), text);

  // An older record: its files are the run's, with no frame, size or hash.
  ASSERT_EQ(Read(dir, kOlder, r, why), RecordRead::Older) << why;
  // The object still held the good record's files before this read; the exact list shows that a
  // read replaces what was there instead of adding to it.
  EXPECT_EQ(r.Files(), (std::vector<std::string>{"tolum_grid_c4d00000.cache", "grids/0000.txt"}));
  EXPECT_EQ(r.FrameOf("grids/0000.txt"), tolum::kNoFrame);
  // Recorded again in a frame, a file leaves the older list.
  r.Complete(0, {{"grids/0000.txt", 3, "xxh3:0000000000000001"}});
  EXPECT_EQ(r.FrameOf("grids/0000.txt"), 0);
  // Only the file recorded again loses its "written" line. The other keeps it, so a record can
  // hold both kinds of line at once.
  EXPECT_EQ(r.Text().find("written grids/0000.txt"), std::string::npos) << r.Text();
  EXPECT_NE(r.Text().find("\nwritten tolum_grid_c4d00000.cache\n"), std::string::npos) << r.Text();
}

// What each frame holds is read as written: whole frames, what the others lack and what each
// object kept, in order, each name as it was.
TEST(RunRecordReader, WhatAFrameHoldsIsReadAsWritten) {
  const fs::path dir = Folder("RunRecordReaderMarks");
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, kMarked, r, why), RecordRead::Read) << why;
  EXPECT_TRUE(r.marked);
  EXPECT_EQ(r.scene, "/s/plume\n.json");
  for (const LLONG f : {0, 1, 2, 3, 6}) EXPECT_TRUE(r.IsWhole(f)) << f;
  // Frame 7 is complete but neither named whole nor listed with anything it lacks, and frame 8 is
  // not in the record at all: both count as not whole.
  for (const LLONG f : {4, 5, 7, 8}) EXPECT_FALSE(r.IsWhole(f)) << f;
  EXPECT_EQ(r.LacksOf(4), (std::vector<std::string>{"Gas", "Smoke\nEmitter"}));
  // The mark \- stands for the empty name. A lacks line with nothing after its frame is refused as
  // damaged, so an empty name could not be written without it.
  EXPECT_EQ(r.LacksOf(5), (std::vector<std::string>{""}));
  using Kept = tolum::RunRecord::KeptState;
  // The record holds \\x01, an escaped backslash followed by plain text, so the name is the four
  // characters \x01 and not the control byte 1. Undoing the escapes in the wrong order would mix
  // the two up.
  EXPECT_EQ(r.KeptOf(0), (std::vector<Kept>{{"Gas", "0123456789abcdef"}, {"\\x01", "00000000000000ff"}}));
  EXPECT_EQ(r.KeptOf(6), (std::vector<Kept>{{"Gas", "fedcba9876543210"}}));
  EXPECT_TRUE(r.Owns("back\\slash.cache"));
  EXPECT_EQ(r.Text(), kMarked);
  // A frame left out loses its marks and what it kept; one recorded again takes the new ones.
  r.LeaveOut(6, {});
  // An empty list of lacks makes a frame whole, and a list with a name in it, as for frame 2 on
  // the next line, takes the frame out of the whole ones.
  r.Mark(4, {});
  r.Mark(2, {"Foam"});
  // Keep replaces the states of a frame: frame 0 held two and now holds this one.
  r.Keep(0, {{"Gas", "1111111111111111"}});
  r.Keep(6, {{"Gas", "2222222222222222"}});  // of a frame not complete: not written
  EXPECT_FALSE(r.IsWhole(6));
  EXPECT_TRUE(r.IsWhole(4));
  EXPECT_FALSE(r.IsWhole(2));
  tolum::RunRecord again;
  ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why;
  EXPECT_EQ(again.Text(), r.Text());
  // From 0..3 and 6, leaving out frame 6 drops it, marking frame 4 with no lacks adds it, and
  // frame 2 goes because it now lacks "Foam": 0, 1, 3 and 4 remain.
  EXPECT_EQ(again.whole, (std::set<LLONG>{0, 1, 3, 4}));
  EXPECT_EQ(again.LacksOf(2), (std::vector<std::string>{"Foam"}));
  EXPECT_EQ(again.KeptOf(0), (std::vector<Kept>{{"Gas", "1111111111111111"}}));
  EXPECT_TRUE(again.KeptOf(6).empty());
  // An empty list clears what a frame kept.
  r.Keep(0, {});
  EXPECT_TRUE(r.KeptOf(0).empty());
}

// Format 3 wrote names as they were, and kept no digest to prove a frame by: its names read as
// written, and none of its frames is whole. Written again, the record is of format 4.
TEST(RunRecordReader, AFormat3RecordHoldsNoWholeFrame) {
  const fs::path dir = Folder("RunRecordReaderFormat3");
  std::string text = kMarked3;
  // Both paths matter here: the new one holds a single backslash before an "s", which format 4
  // would refuse as a broken escape and format 3 must take as a plain character.
  text.replace(text.find("/s/plume.json"), 13, "/s/back\\slash.json");
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, text, r, why), RecordRead::Read) << why;
  EXPECT_FALSE(r.marked);
  EXPECT_TRUE(r.whole.empty());
  EXPECT_FALSE(r.IsWhole(0));
  // The text does say "whole 0..3 6" and "lacks 4 Gas", yet neither reaches the record: without
  // digests the marks prove nothing, so they are dropped together. The frames line and the file
  // lines still count, as the checks below show.
  EXPECT_TRUE(r.LacksOf(4).empty());
  EXPECT_EQ(r.scene, "/s/back\\slash.json");
  EXPECT_EQ(r.FrameRanges(), "0..7");
  EXPECT_EQ(r.FrameOf("tolum_grid_c4d00000.cache"), 0);
  tolum::RunRecord again;
  ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why;
  // Written as format 4 the backslash is doubled, which is what lets the same path come back from
  // the second read.
  EXPECT_TRUE(tolum_process::Has(r.Text(), "\nformat 4\nscene /s/back\\\\slash.json\n")) << r.Text();
  EXPECT_EQ(again.scene, r.scene);
}

// Names of random bytes (line breaks, every control character, NUL, backslashes, the empty name,
// any length) through the record's writer and reader come back as they were, and none adds a line.
TEST(RunRecordReader, AnyNameReadsBackAsWritten) {
  const fs::path dir = Folder("RunRecordReaderNames");
  // The seed is fixed, so a failing round comes back the same on the next run.
  std::mt19937 random(20270116);
  // Bytes the escape has to mind come often: control bytes, backslash, 'x', hex digits, '-'.
  const std::string often = std::string("\0\n\r\t\x01\x1f\x7f\\x-0aF ", 14) + "\xc3\xa9";
  const auto name = [&](std::size_t most) {
    // Both ends of the range can be drawn, so the empty name comes up too. Half of the bytes are
    // then taken from the list above and half from all 256 values.
    std::string n(std::uniform_int_distribution<std::size_t>(0, most)(random), '\0');
    for (char& c : n) c = random() % 2 ? often[random() % often.size()] : char(random());
    return n;
  };
  const auto hex = [&] {
    char text[17];
    // The generator gives 32 bits at a time, so two draws fill the 64. The padding to 16
    // lower-case digits is part of the rule: a kept line with a shorter or upper-case digest is
    // refused. The buffer holds those 16 and the closing NUL.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()) << 32 | random());
    return std::string(text);
  };
  // Names on the border of the escape rules, such as a lone backslash, the empty name's own mark
  // as a name, and text that looks like an escape. The last is 70000 line breaks, to show that
  // length sets no limit. The first rounds put them into lacks lines, one name a round.
  std::vector<std::string> names = {"", "\\", "\\-", "-", "\\x0a", std::string(1, '\0'), std::string(70000, '\n')};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    tolum::RunRecord r;
    r.scene = name(40);
    r.hash = "fnv1a64:0123456789abcdef";
    r.version = "0.1.0";
    // The lines present in any such record: head, format, scene, scene hash, version, frames and
    // whole. The last two are written even when no frame is whole.
    std::size_t lines = 7;
    for (LLONG frame = 0; frame < 3; ++frame) {
      std::vector<tolum::RecordedFile> files;
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) {
        std::string path = name(30);
        // Paths are held to more than names are: a control character makes the record damaged, and
        // a slash could form an empty part or "..". Backslashes and bytes from 0x80 up stay, so
        // escaping is still put to work. The cast matters where char is signed, as those high
        // bytes would otherwise be below 0x20.
        for (char& c : path)
          if (std::uint8_t(c) < 0x20 || c == 0x7f || c == '/') c = '_';
        // Frame and counter in front, "f23" for frame 2 and i = 3, keep the paths apart and not
        // empty, since a path listed twice makes a record damaged. They also keep a random path
        // from being "..", or the name of the run's lock or log.
        path = "f" + std::to_string(frame) + std::to_string(i) + path;
        files.push_back({path, std::uint64_t(i), "xxh3:" + hex(), i == 1});
      }
      std::vector<std::string> lacks;
      std::vector<tolum::RunRecord::KeptState> kept;
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
        lacks.push_back(round < int(names.size()) && i == 1 ? names[std::size_t(round)] : name(20));
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) kept.push_back({name(20), hex()});
      // Each file, each lack and each kept state adds exactly one line.
      lines += files.size() + lacks.size() + kept.size();
      r.Complete(frame, files);
      r.Mark(frame, lacks);
      r.Keep(frame, kept);
    }
    const std::string text = r.Text();
    // A line break that slipped through unescaped would raise this count, even where the reader
    // happened to accept the result.
    EXPECT_EQ(tolum_process::Occurrences(text, "\n"), int(lines));
    tolum::RunRecord again;
    std::string why;
    ASSERT_EQ(Read(dir, text, again, why), RecordRead::Read) << why;
    EXPECT_EQ(again.scene, r.scene);
    for (LLONG frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(again.LacksOf(frame), r.LacksOf(frame));
      EXPECT_EQ(again.KeptOf(frame), r.KeptOf(frame));
      EXPECT_EQ(again.FilesOf(frame), r.FilesOf(frame));
      EXPECT_EQ(again.IsWhole(frame), r.IsWhole(frame));
    }
    EXPECT_EQ(again.Text(), text);
  }
  for (const std::string& n : names) {
    // A start value that is none of the names, so that a call which returns true without setting
    // its result is caught for the empty name as well.
    std::string back = "not read";
    EXPECT_TRUE(tolum::UnescapeName(tolum::EscapeName(n), back));
    EXPECT_EQ(back, n);
  }
}

// A file that landed in a frame in progress is the run's own, of no complete frame; a pending
// line of a file listed already leaves it as listed.
TEST(RunRecordReader, PendingFilesAreTheRunsOwnOfNoCompleteFrame) {
  const fs::path dir = Folder("RunRecordReaderPending");
  // Three pending lines, of which one should last: the second repeats the first, and the third
  // names a file that frame 0 already lists with its size and hash.
  const std::string text = "tolum run record\nformat 2\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\n"
                           "file 0 4 xxh3:0000000000000001 water00000.cache\npending 1 water00001.cache\n"
                           "pending 1 water00001.cache\npending 1 water00000.cache\n";
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, text, r, why), RecordRead::Read) << why;
  // Frame 1 has a file but is not complete, so it stays out of the ranges until Complete is called
  // for it below.
  EXPECT_EQ(r.FrameRanges(), "0");
  EXPECT_EQ(r.FrameOf("water00001.cache"), 1);
  ASSERT_EQ(r.FilesOf(1).size(), 1u);
  EXPECT_TRUE(r.FilesOf(1)[0].pending);
  ASSERT_EQ(r.FilesOf(0).size(), 1u);
  EXPECT_FALSE(r.FilesOf(0)[0].pending);
  EXPECT_EQ(r.FilesOf(0)[0].size, 4u);
  // Writing the record drops the repeated line and the one overruled by the file line.
  EXPECT_EQ(tolum_process::Occurrences(r.Text(), "pending"), 1) << r.Text();
  tolum::RunRecord again;
  ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why;
  EXPECT_EQ(again.Text(), r.Text());
  // Recorded in its frame, the file takes its size and hash.
  r.Complete(1, {{"water00001.cache", 3, "xxh3:0000000000000002"}});
  EXPECT_EQ(tolum_process::Occurrences(r.Text(), "pending"), 0) << r.Text();
  EXPECT_EQ(r.FrameRanges(), "0..1");
}

// A file written outside the folder reads back by its absolute path, escaped as any name (a
// folder's control bytes too); one written again in a later frame is appended again, and the last
// line counts.
TEST(RunRecordReader, FilesWrittenOutsideReadBackAndTheLastLineCounts) {
  const fs::path dir = Folder("RunRecordReaderOutside");
  // Outside lines need format 4, which the marked record has. One path comes twice, for frames 2
  // and 5, and the last holds a tab, a line break and the byte 0x7f in escaped form.
  const std::string text = kMarked + "outside 2 /caches/smoke00002.cache\noutside 3 /caches/a b\\\\.cache\n"
                                     "outside 5 /caches/smoke00002.cache\noutside 4 /a\\x09b\\x0a\\x7f/c.cache\n";
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, text, r, why), RecordRead::Read) << why;
  // The later line wins: frame 5, not 2.
  EXPECT_EQ(r.OutsideFrameOf("/caches/smoke00002.cache"), 5);
  EXPECT_EQ(r.OutsideFrameOf("/caches/a b\\.cache"), 3);
  EXPECT_EQ(r.OutsideFrameOf("/a\tb\n\x7f/c.cache"), 4);
  EXPECT_EQ(r.OutsideFrameOf("/caches/smoke00003.cache"), tolum::kNoFrame);
  EXPECT_FALSE(r.Owns("/caches/smoke00002.cache")) << "never a file to remove or move";
  // Four lines went in for three different paths, and one line a path comes out, so appended
  // repeats do not pile up once the record is written anew.
  EXPECT_EQ(tolum_process::Occurrences(r.Text(), "outside "), 3) << r.Text();
  tolum::RunRecord again;
  ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why;
  EXPECT_EQ(again.Text(), r.Text());
}

// Only paths relative to the folder, in one spelling, reach no further than it: each other kind,
// and the run's own record, lock and log, make the record damaged.
TEST(RunRecordReader, PathsOutsideTheFolderOrSpelledTwiceMakeTheRecordDamaged) {
  const fs::path dir = Folder("RunRecordReaderPaths");
  const std::string head =
      "tolum run record\nformat 2\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\n";
  const std::string head4 =
      "tolum run record\nformat 4\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\n";
  // Frame, size and hash are of the right shape here, so a refusal comes from the path alone.
  const auto file = [](const std::string& path) { return "file 0 1 xxh3:0000000000000000 " + path + "\n"; };
  struct Row {
    const char* what;
    std::string lines;
    std::string why;
  };
  const Row rows[] = {
      {"a path up and out", file("../given/water00001.bgeo"), "reaches out through \"..\""},
      {"a path through .. inside", "written sub/../../x\n", "reaches out through \"..\""},
      {"an absolute path", file("/etc/passwd"), "is absolute"},
      {"a path spelled with ./", file("./water00001.cache"), "is not in one spelling"},
      {"a path with an empty part", "written grids//0000.txt\n", "is not in one spelling"},
      {"a path ending in a slash", file("grids/"), "is not in one spelling"},
      {"an empty path", "written \n", "is empty"},
      {"the run's lock", file("run.lock"), "the run's own record, lock or log"},
      {"the run's log", "written log.txt\n", "the run's own record, lock or log"},
      {"the run's record", file("run.txt"), "the run's own record, lock or log"},
      {"one file twice", file("water00001.cache") + "written water00001.cache\n", "names \"water00001.cache\" twice"},
      {"a file line of no size", "file 0 x xxh3:0000000000000000 a\n", "is not one tolum writes"},
      {"a file line of a short hash", "file 0 1 xxh3:00 a\n", "is not one tolum writes"},
      {"a file line of another hash", "file 0 1 md5:0000000000000000 a\n", "is not one tolum writes"},
      {"a file line of a frame beyond 32 bits", "file 4294967296 1 xxh3:0000000000000000 a\n", "is not one tolum writes"},
      {"a size beyond 64 bits", "file 0 99999999999999999999 xxh3:0000000000000000 a\n", "is not one tolum writes"},
      {"a NUL in a path", file(std::string("water\0.cache", 12)), "holds a control character"},
      {"a carriage return in a path", file("water\r.cache"), "holds a control character"},
      {"a NUL in a pending path", "pending 1 " + std::string("a\0b", 3) + "\n", "holds a control character"},
      {"a pending line of no path", "pending 1\n", "is not one tolum writes"},
      {"a pending line of no frame", "pending x a\n", "is not one tolum writes"},
      {"a pending path up and out", "pending 1 ../a\n", "reaches out through \"..\""},
      {"an escaped line break in a path of format 4", "format 4\n" + file("a\\x0ab"), "the file \"a\\x0ab\" holds a control"},
      {"an escaped NUL in a path of format 4", "format 4\n" + file("a\\x00b"), "the file \"a\\x00b\" holds a control"},
      {"a raw NUL in a path of format 4", "format 4\n" + file(std::string("a\0b", 3)), "line 7: a file line \"file 0 1"},
      {"a path up and out, escaped", "format 4\npending 1 \\x2e./a\n", "is not one tolum writes"},
      {"a relative path outside", "format 4\noutside 0 water00000.cache\n", "is not absolute"},
      {"an outside path through ..", "format 4\noutside 0 /caches/../etc/x\n", "reaches out through \"..\""},
      {"an outside path of an empty part", "format 4\noutside 0 /caches//x\n", "is not in one spelling"},
      {"the root outside", "format 4\noutside 0 /\n", "is not in one spelling"},
      {"an escaped NUL outside", "format 4\noutside 0 /a\\x00b\n", "holds a NUL"},
      {"an outside line of no frame", "format 4\noutside x /a\n", "is not one tolum writes"},
      {"an outside line of no path", "format 4\noutside 0\n", "is not one tolum writes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tolum::RunRecord r;
    std::string why;
    // A row of format 4 names its format first: its paths are escaped.
    std::string text = head + row.lines;
    // The nine characters cut off are "format 4" and its line break. They only choose the head;
    // left in the text they would be a second format line, refused for a reason the row does not
    // mean.
    if (row.lines.rfind("format 4\n", 0) == 0) text = head4 + row.lines.substr(9);
    EXPECT_EQ(Read(dir, text, r, why), RecordRead::Damaged);
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    EXPECT_EQ(r.FileCount(), 0u) << "a damaged record gives nothing";
  }
  tolum::RunRecord r;
  std::string why;
  // File lines without a format line: the older form knows only "written" lines, so the reader
  // names the missing line instead of guessing a format.
  EXPECT_EQ(Read(dir, "tolum run record\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\n" + file("a"), r, why),
            RecordRead::Damaged);
  EXPECT_NE(why.find("file lines need the format line"), std::string::npos) << why;
  EXPECT_EQ(Read(dir, "tolum run record\nformat 5\nscene hash fnv1a64:0\nversion 0.1.0\n", r, why), RecordRead::Damaged);
  EXPECT_NE(why.find("line 2: its format \"5\" is not one this tolum reads"), std::string::npos) << why;
}

// A record of a million files reads whole, and a stop asked for while it is read ends the read.
TEST(RunRecordReader, AMillionFilesReadWholeAndAStopEndsTheRead) {
  const fs::path dir = Folder("RunRecordReaderMillion");
  std::string text = "tolum run record\nformat 2\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\n";
  // The files all belong to frame 0. The bound of a million is on frames, so a record may list
  // this many files without touching it.
  for (int i = 0; i < 1000000; ++i) text += "file 0 1 xxh3:0000000000000000 f/" + std::to_string(i) + "\n";
  tolum::RunRecord r;
  std::string why;
  ASSERT_EQ(Read(dir, text, r, why), RecordRead::Read) << why;
  EXPECT_EQ(r.FileCount(), 1000000u);
  int asked = 0;
  // Reads the record still lying in the folder. The callback is asked again and again during the
  // read and says yes the third time; the count of 3 below shows that it is not asked after that.
  EXPECT_EQ(tolum::ReadRunRecord(dir, r, why, [&] { return ++asked == 3; }), RecordRead::Stopped);
  EXPECT_EQ(asked, 3);
}

// Deleting what a record lists stays inside the folder: a folder of the folder that is a link out
// of it is not followed.
TEST(RunRecordReader, DeletingRecordedFilesFollowsNoLinkOut) {
  const fs::path dir = Folder("RunRecordReaderDelete"), outside = Folder("RunRecordReaderDeleteOutside");
  std::ofstream(outside / "water00000.cache") << "outside";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "water00000.cache") << "inside";
  fs::create_directory_symlink(outside, dir / "link");
  tolum::RunRecord r;
  // The sizes are those of the two texts, "inside" with 6 bytes and "outside" with 7, so the link
  // is what sets the second file apart, not a size that fails to match.
  r.Complete(0, {{"sub/water00000.cache", 6, "xxh3:0000000000000000"}, {"link/water00000.cache", 7, "xxh3:0000000000000000"}});
  std::vector<std::string> failures;
  // One file is deleted. The one behind the link is passed over without being counted and, as the
  // next check shows, without being reported as a failure.
  EXPECT_EQ(tolum::DeleteRecordedFiles(dir, r, failures), 1u);
  EXPECT_TRUE(failures.empty());
  // The folder goes along with its last file.
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_TRUE(fs::exists(outside / "water00000.cache"));
}

// Each row breaks one rule and gives a part of the reason expected, so a record refused for
// something else fails the test. After the table come things named run.txt that are no regular
// file, and last a folder with no record.
TEST(RunRecordReader, BadRecordsAreRefusedWithTheirReason) {
  const fs::path dir = Folder("RunRecordReaderBad");
  const std::string head = "tolum run record\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\n";
  const auto headOf = [](const char* format) {
    return "tolum run record\nformat " + std::string(format) + "\nscene /s.json\nscene hash fnv1a64:0\nversion 0.1.0\n";
  };
  struct Row {
    const char* what;
    std::string text;
    std::string why;
  };
  // In the row of many ranges each range has 400001 frames, below the limit, and the gaps at
  // 400001 and 800003 keep them apart: only the sum, 1200003, is too many. The length 19 in the
  // NUL row keeps the text after the NUL, which the literal alone would lose.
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
      {"whole frames in a record of format 2", "tolum run record\nformat 2\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\nwhole 0\n",
       "need format 3"},
      {"what a frame lacks in a record of format 2",
       "tolum run record\nformat 2\nscene hash fnv1a64:0\nversion 0.1.0\nframes 0\nlacks 0 Gas\n", "need format 3"},
      {"words for whole frames", headOf("3") + "frames 0\nwhole everything\n", "are no frame numbers of a scene"},
      {"a lacks line without a name", headOf("3") + "frames 0\nlacks 0\n", "is not one tolum writes"},
      {"a lacks line with an empty name", headOf("3") + "frames 0\nlacks 0 \n", "is not one tolum writes"},
      {"a lacks line of no frame", headOf("3") + "frames 0\nlacks x Gas\n", "is not one tolum writes"},
      {"a control character in a name", headOf("3") + "frames 0\nlacks 0 G\x01s\n", "is not one tolum writes"},
      {"millions of whole frames", headOf("3") + "frames 0\nwhole 0..10000000\n", "lists more than 1000000 frames"},
      {"nothing", "", "is not a run record"},
      {"a kept line in a record of format 3", headOf("3") + "frames 0\nkept 0 0123456789abcdef Gas\n", "needs format 4"},
      {"an outside line in a record of format 3", headOf("3") + "frames 0\noutside 0 /a\n", "needs format 4"},
      {"a kept line of a short hash", headOf("4") + "frames 0\nkept 0 0123 Gas\n", "a kept line"},
      {"a kept line of a long hash", headOf("4") + "frames 0\nkept 0 0123456789abcdef0 Gas\n", "a kept line"},
      {"a kept line of an upper-case hash", headOf("4") + "frames 0\nkept 0 0123456789ABCDEF Gas\n", "a kept line"},
      {"a kept line of another hash", headOf("4") + "frames 0\nkept 0 xxh3:0123456789ab Gas\n", "a kept line"},
      {"a kept line without a name", headOf("4") + "frames 0\nkept 0 0123456789abcdef\n", "a kept line"},
      {"a kept line with an empty name", headOf("4") + "frames 0\nkept 0 0123456789abcdef \n", "a kept line"},
      {"a kept line of no frame", headOf("4") + "frames 0\nkept x 0123456789abcdef Gas\n", "a kept line"},
      {"a kept line of a frame beyond 32 bits", headOf("4") + "frames 0\nkept 4294967296 0123456789abcdef Gas\n",
       "a kept line"},
      {"a kept line of nothing", headOf("4") + "frames 0\nkept \n", "a kept line"},
      {"a raw line break in a name", headOf("4") + "frames 0\nlacks 0 G\ras\n", "line 7: a lacks line \"lacks 0 G\\x0das\""},
      {"an escape of a byte that needs none", headOf("4") + "frames 0\nlacks 0 \\x41\n", "a lacks line"},
      {"an escape in upper case", headOf("4") + "frames 0\nlacks 0 \\x0A\n", "a lacks line"},
      {"an escape cut short", headOf("4") + "frames 0\nlacks 0 Gas\\x0\n", "a lacks line"},
      {"a backslash alone", headOf("4") + "frames 0\nlacks 0 Gas\\\n", "a lacks line"},
      {"the empty name's mark inside a name", headOf("4") + "frames 0\nlacks 0 Gas\\-\n", "a lacks line"},
      {"an escaped scene", headOf("4") + "scene /s\\q.json\n", "a scene line"},
      {"a format line after the lines it decides", head + "format 4\n", "comes after lines"},
      {"two format lines", "tolum run record\nformat 4\nformat 3\n", "comes after lines"},
      {"a head line that is not first", "format 4\ntolum run record\n", "line 1: \"format 4\" is not"},
      {"a NUL in a line tolum does not write", head + std::string("deleted\0everything\n", 19), "line 5: a line \"deleted\\x00everything\""},
      {"a line too long to show", head + std::string(100000, 'y') + "\n", std::string(160, 'y') + "...\" is not one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tolum::RunRecord r;
    std::string why;
    EXPECT_EQ(Read(dir, row.text, r, why), RecordRead::Damaged);
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    // The bound holds for refused records too: a range has to be checked before its frames are
    // stored, or one short line could fill the memory.
    EXPECT_LE(r.frames.size(), tolum::kMaxRecordedFrames);
  }
  // Not a regular file: a pipe (which would hold the reader), a link, a folder.
  const auto refused = [&](const char* what, const std::string& says) {
    SCOPED_TRACE(what);
    tolum::RunRecord r;
    std::string why;
    // The reader is called directly, since Read would first open run.txt for writing, which waits
    // on a pipe without a reader and goes through a link to its target.
    EXPECT_EQ(tolum::ReadRunRecord(dir, r, why), RecordRead::Damaged);
    EXPECT_NE(why.find(says), std::string::npos) << why;
    // Clears the name for the next plant; of a link this removes the link itself and not what it
    // points to.
    fs::remove_all(dir / "run.txt");
  };
  // The last row of the table left a regular file here, and mkfifo fails on a name that exists.
  fs::remove(dir / "run.txt");
  ASSERT_EQ(::mkfifo((dir / "run.txt").c_str(), 0644), 0);
  refused("a pipe", "is not a regular file");
  fs::create_symlink("/dev/zero", dir / "run.txt");
  refused("a link to an endless device", "is a symbolic link, not a file");
  fs::create_directories(dir / "run.txt");
  refused("a folder", "is a folder, not a file");
  tolum::RunRecord none;
  std::string why;
  // With the name free again, a missing record is an answer of its own and not a damaged one.
  EXPECT_EQ(tolum::ReadRunRecord(dir, none, why), RecordRead::None);
}

// Seeded mutations of good records of each format: bytes flipped, cut, repeated and numbers swapped
// for extreme ones; every one reads or is refused, within the bounds, and one read is written again
// as a record that reads back the same.
TEST(RunRecordReader, MutatedRecordsReadOrAreRefused) {
  const fs::path dir = Folder("RunRecordReaderMutations");
  std::mt19937 random(20261215);
  // Values at and beyond the ends of 32 and 64 bits, a long range, and ranges with one end or both
  // missing.
  const char* const numbers[] = {"9223372036854775807", "-9223372036854775808", "2147483647", "-2147483648",
                                 "0..99999", "99999999999999999999", "..", "1..", "..1"};
  for (int i = 0; i < 1500; ++i) {
    const std::string outside = kMarked + "outside 2 /caches/smoke00002.cache\noutside 3 /caches/a\\\\b.cache\n";
    const std::string* const seeds[] = {&kOlder, &kGood, &kMarked3, &kMarked, &outside};
    // Remainders 0 to 4 pick a seed from the list, and 5 takes the good record with a pending line
    // for its frame 8: 250 rounds for each of the six.
    std::string text = i % 6 < 5 ? *seeds[i % 6] : kGood + "pending 8 water00008.cache\n";
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    // An earlier cut at position 0 can leave no text, and then size() - 1 would wrap round to a
    // huge number and the next edit would land outside the string.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
      switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: text[at] = char(random()); break;
        case 1: text.resize(at); break;
        // Repeats up to 64 bytes in place; near the end substr gives what is left, and a length of
        // 0 changes nothing.
        case 2: text.insert(at, text.substr(at, std::uniform_int_distribution<std::size_t>(0, 64)(random))); break;
        case 3: text.insert(at, numbers[random() % (sizeof numbers / sizeof *numbers)]); break;
        default: text.insert(at, " "); break;
      }
    }
    tolum::RunRecord r;
    std::string why;
    const RecordRead state = Read(dir, text, r, why);
    // A refusal without a reason fails here, as does a record found missing or a read that says it
    // was stopped.
    ASSERT_TRUE(state == RecordRead::Read || state == RecordRead::Older || (state == RecordRead::Damaged && !why.empty()))
        << text;
    if (state == RecordRead::Damaged) {
      ASSERT_EQ(r.FileCount(), 0u) << text;
    }
    ASSERT_LE(r.frames.size(), tolum::kMaxRecordedFrames) << text;
    ASSERT_LE(r.whole.size(), tolum::kMaxRecordedFrames) << text;
    if (state == RecordRead::Damaged) continue;
    // What tolum writes of what it read, it reads back as it was.
    tolum::RunRecord again;
    // The state must be Read even if the first one was Older, because the writer always puts a
    // format line in.
    ASSERT_EQ(Read(dir, r.Text(), again, why), RecordRead::Read) << why << "\n" << r.Text();
    ASSERT_EQ(again.Text(), r.Text());
  }
}

}  // namespace
