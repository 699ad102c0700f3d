/*
 * Runs the preset commands against real files in a temporary folder and then compares the node's
 * container and the files' bytes. Store supplies one fixed configuration, WriteFile and ReadFile
 * handle the preset format without going through the code under test, and PutBytes plants raw
 * content. Dialog answers are queued before the command that asks for them. The later tests feed
 * damaged files to a load and check which ids the container holds afterwards.
 */
#include "help/preset_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/description.h"
#include "host/file_system.h"
#include "host/hyperfile.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kIdent = 0x677270;

// A fresh folder per test, removed afterwards.
struct Folder {
  fs::path path;
  explicit Folder(const char* name) {
    // The process id keeps simultaneous runs apart, and the removal clears what an aborted run
    // with the same id left behind.
    path = fs::temp_directory_path() / (std::string("ptl_presets_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  Filename operator/(const char* file) const { return Filename(path / file); }
};

// idBase stays 0, so a file's own base comes out negated as the shift. names is empty until a test
// calls ListPresetFiles; before that, entry 0 is the one that can be loaded.
PresetStore Store(const Folder& f) {
  PresetStore s;
  s.rangeStart = 2150;
  s.rangeEnd = 3005;
  s.chooserId = 2100;
  s.suffix = "grp";
  s.defaultFile = "Default.grp";
  s.fileIdent = kIdent;
  s.folder = Filename(f.path);
  s.excluded = {2158, 2200, 2225, 2551, 2552};
  return s;
}

// A preset file as a writer with the given range and id base would leave it.
void WriteFile(const Filename& file, LONG start, LONG end, BaseContainer values, LONG base = 0) {
  // values is a copy, so the caller's container does not gain the base entry. A failing ASSERT
  // below leaves just this helper; the calling test goes on.
  values.SetLong(PRESET_ID_BASE_ENTRY, base);
  HyperFile hf;
  ASSERT_TRUE(hf.Open(kIdent, file, FILEOPEN_WRITE, FILEDIALOG_NONE));
  hf.WriteLong(start);
  hf.WriteLong(end);
  hf.WriteContainer(values);
  ASSERT_TRUE(hf.Close());
}

bool ReadFile(const Filename& file, LONG& start, LONG& end, BaseContainer& values) {
  HyperFile hf;
  return hf.Open(kIdent, file, FILEOPEN_READ, FILEDIALOG_NONE) && hf.ReadLong(&start) && hf.ReadLong(&end) &&
         hf.ReadContainer(&values, TRUE);
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

BaseContainer Values(std::initializer_list<std::pair<LONG, Real>> values) {
  BaseContainer bc;
  for (const auto& [id, v] : values) bc.SetReal(id, v);
  return bc;
}

// The cases share one set of file values and vary range and base. In the second, 2300 to 2400 lets
// 2351 through and keeps out 2150 and 3004. In the third, file base 10 against store base 0 shifts
// by -10: 2351 arrives at 2341, 3004 at 2994, and 2150 would become 2140, below the store's range,
// so node id 2150 keeps its -1.
TEST(PresetStore, LoadTakesTheFileRangeWithoutExcludedIdsAndShiftsByTheBases) {
  struct Case {
    const char* what;
    LONG fileStart, fileEnd, fileBase;
    LONG chooser;
    std::vector<std::pair<LONG, Real>> expected;  // ids that must hold these values afterwards
    std::vector<LONG> untouched;                  // ids that keep -1
  };
  const Case cases[] = {
      {"whole range, default entry", 2150, 3005, 0, 0, {{2150, 5.0}, {2351, 0.3}, {3004, 7.0}}, {2200, 2158, 100}},
      {"narrow range", 2300, 2400, 0, 0, {{2351, 0.3}}, {2150, 3004}},
      {"other base shifts every id", 2150, 3005, 10, 0, {{2140 + 10, -1.0}, {2341, 0.3}, {2994, 7.0}}, {2200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f("load");
    PresetStore s = Store(f);
    WriteFile(f / "Default.grp", c.fileStart, c.fileEnd,
              Values({{2150, 5.0}, {2351, 0.3}, {3004, 7.0}, {2200, 9.0}, {2158, 9.0}, {100, 9.0}}), c.fileBase);
    BaseContainer node;
    // The file holds no -1, so that value marks an id the load did not write. The shifted targets
    // 2341 and 2994 get it too.
    for (LONG id : {2150, 2351, 3004, 2200, 2158, 100, 2341, 2994}) node.SetReal(id, -1.0);
    node.SetLong(2100, c.chooser);
    hostkit::DialogScope dialogs;
    hostkit::AnswerYes();
    EXPECT_EQ(RunPresetCommand(s, &node, kPresetLoad), c.fileEnd);
    EXPECT_EQ(hostkit::QuestionsAsked(), std::vector<std::string>{"Replace with preset settings?"});
    for (const auto& [id, v] : c.expected) EXPECT_EQ(node.GetReal(id), v) << id;
    for (LONG id : c.untouched) EXPECT_EQ(node.GetReal(id), -1.0) << id;
  }
}

// Tells two outcomes apart: declining gives -1, having no file to read gives 0. The second half
// chooses entry 4 while names is empty, so ListedFile fails before a file is opened.
TEST(PresetStore, DeclinedOrUnreadableLoadChangesNothing) {
  Folder f("decline");
  PresetStore s = Store(f);
  WriteFile(f / "Default.grp", 2150, 3005, Values({{2150, 5.0}}));
  BaseContainer node = Values({{2150, 1.0}});
  const BaseContainer before = node;
  hostkit::DialogScope dialogs;
  hostkit::AnswerNo();
  EXPECT_EQ(RunPresetCommand(s, &node, kPresetLoad), -1);
  EXPECT_EQ(node, before);
  // A chosen entry that was never listed reads nothing (and not the folder).
  node.SetLong(2100, 4);
  hostkit::AnswerYes();
  EXPECT_EQ(RunPresetCommand(s, &node, kPresetLoad), 0);
  EXPECT_EQ(node.GetReal(2150), 1.0);
}

TEST(PresetStore, SaveOverwritesOnlyTheLastLoadedListedEntry) {
  Folder f("save");
  PresetStore s = Store(f);
  WriteFile(f / "Default.grp", 2150, 3005, Values({{2150, 1.0}}));
  WriteFile(f / "a.grp", 2150, 3005, Values({{2150, 2.0}}));
  WriteFile(f / "b.grp", 2150, 3005, Values({{2150, 3.0}}));
  Description d;
  BaseContainer entry;
  ASSERT_TRUE(d.SetParameter(DescID(2100), entry, DescID(DESCID_ROOT)));
  ListPresetFiles(s, &d, nullptr);
  hostkit::DialogScope dialogs;

  // After loading the default entry a save writes nothing.
  BaseContainer node = Values({{2150, 8.0}});
  hostkit::AnswerYes();
  RunPresetCommand(s, &node, kPresetLoad);
  // The load put the file's 1.0 into the node; 8.0 makes a wrong write to Default.grp show up in
  // its bytes.
  node.SetReal(2150, 8.0);
  const std::string defaultBefore = Bytes(f.path / "Default.grp");
  RunPresetCommand(s, &node, kPresetSave);
  EXPECT_EQ(Bytes(f.path / "Default.grp"), defaultBefore);

  // After loading entry 3 ("b.grp", after "Default.grp" and "a.grp" in browse order) a save
  // replaces that file with the whole container.
  const std::string aBefore = Bytes(f.path / "a.grp");
  node.SetLong(2100, 3);
  hostkit::AnswerYes();
  RunPresetCommand(s, &node, kPresetLoad);
  EXPECT_EQ(node.GetReal(2150), 3.0);
  node.SetReal(2150, 8.0);
  // Id 42 lies outside the store's range, yet is expected in the file because the container is
  // saved whole.
  node.SetReal(42, 4.0);
  RunPresetCommand(s, &node, kPresetSave);
  LONG start = 0, end = 0;
  BaseContainer stored;
  ASSERT_TRUE(ReadFile(f / "b.grp", start, end, stored));
  EXPECT_EQ(start, 2150);
  EXPECT_EQ(end, 3005);
  EXPECT_EQ(stored.GetReal(2150), 8.0);
  EXPECT_EQ(stored.GetReal(42), 4.0);
  // The fallback of -1 tells a stored base of 0 from a missing entry.
  EXPECT_EQ(stored.GetLong(PRESET_ID_BASE_ENTRY, -1), 0);
  EXPECT_EQ(Bytes(f.path / "a.grp"), aBefore);
}

TEST(PresetStore, SaveAsNewWritesOnlySafeNamesInsideTheFolder) {
  Folder f("saveas");
  // Gives the bad name inner/x an existing folder to land in, so a missing folder cannot be what
  // stops it.
  fs::create_directories(f.path / "inner");
  PresetStore s = Store(f);
  hostkit::DialogScope dialogs;
  BaseContainer node = Values({{2150, 6.0}});

  hostkit::AnswerRename(String("Thick Smoke"));
  RunPresetCommand(s, &node, kPresetSaveAs);
  LONG start = 0, end = 0;
  BaseContainer stored;
  ASSERT_TRUE(ReadFile(f / "Thick Smoke.grp", start, end, stored));
  EXPECT_EQ(stored.GetReal(2150), 6.0);
  // The suffix is the store's, whatever was typed.
  hostkit::AnswerRename(String("fire.txt"));
  RunPresetCommand(s, &node, kPresetSaveAs);
  EXPECT_TRUE(fs::exists(f.path / "fire.grp"));

  const char* bad[] = {"",         "../escape",    "..",         "a/b",      "inner/x",   "a\\b",      "C:evil",
                       "/abs/path", "x\x01y",       "tab\tname",  "del\x7f",  "line\nfeed", ".",         "a..b"};
  for (const char* name : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    // Counts the folder's contents recursively, so that a file put into inner would show as well.
    const auto before = std::distance(fs::recursive_directory_iterator(f.path.parent_path() / f.path.filename()),
                                      fs::recursive_directory_iterator());
    hostkit::AnswerRename(String(name));
    RunPresetCommand(s, &node, kPresetSaveAs);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(f.path), fs::recursive_directory_iterator()), before);
    // Checked apart from the count, which would also hold if the write had merely failed.
    EXPECT_FALSE(IsSafePresetName(String(name), s.folder));
  }
  // Where ../escape would land once the suffix is set: beside the folder, outside the count above.
  EXPECT_FALSE(fs::exists(f.path.parent_path() / "escape.grp"));
  // A cancelled prompt writes nothing either.
  hostkit::CancelRename();
  EXPECT_EQ(RunPresetCommand(s, &node, kPresetSaveAs), -1);
  EXPECT_TRUE(hostkit::AllAnswersUsed());
}

TEST(PresetStore, DeleteRemovesTheChosenFileButNeverTheDefault) {
  Folder f("delete");
  PresetStore s = Store(f);
  WriteFile(f / "Default.grp", 2150, 3005, Values({}));
  WriteFile(f / "a.grp", 2150, 3005, Values({}));
  Description d;
  ASSERT_TRUE(d.SetParameter(DescID(2100), BaseContainer(), DescID(DESCID_ROOT)));
  ListPresetFiles(s, &d, nullptr);
  BaseContainer node;
  node.SetLong(2100, 0);
  // A marker: choosing entry 0 returns before selection is reset, so it must still be 1
  // afterwards, while deleting entry 2 sets it to 0.
  s.selection = 1;
  RunPresetCommand(s, &node, kPresetDelete);
  EXPECT_TRUE(fs::exists(f.path / "Default.grp"));
  EXPECT_EQ(s.selection, 1);
  node.SetLong(2100, 2);  // "a.grp" follows "Default.grp" in browse order
  RunPresetCommand(s, &node, kPresetDelete);
  EXPECT_FALSE(fs::exists(f.path / "a.grp"));
  EXPECT_TRUE(fs::exists(f.path / "Default.grp"));
  EXPECT_EQ(s.selection, 0);
}

TEST(PresetStore, ListingNumbersMatchingFilesFromOneAndKeepsTheResourceEntry) {
  Folder f("list");
  // One byte is enough, as the listing judges names and does not open the files. notes.txt and
  // c.GRPX have other suffixes; dir.grp below has the right one but is a folder.
  for (const char* name : {"b.grp", "a.grp", "notes.txt", "c.GRPX"}) PutBytes(f.path / name, "x");
  fs::create_directories(f.path / "dir.grp");
  PresetStore s = Store(f);
  Description d;
  BaseContainer entry, cycle;
  cycle.SetString(0, String("Default"));
  entry.SetContainer(DESC_CYCLE, cycle);
  ASSERT_TRUE(d.SetParameter(DescID(2100), entry, DescID(DESCID_ROOT)));
  ListPresetFiles(s, &d, nullptr);
  const BaseContainer listed = d.GetParameterI(DescID(2100))->GetContainer(DESC_CYCLE);
  EXPECT_EQ(listed.GetString(0).Std(), "Default");
  EXPECT_EQ(listed.GetString(1).Std(), "a");
  EXPECT_EQ(listed.GetString(2).Std(), "b");
  EXPECT_EQ(listed.GetCount(), 3);
  EXPECT_EQ(s.names.GetString(1).Std(), "a.grp");
  EXPECT_EQ(s.names.GetString(2).Std(), "b.grp");
  // 30 and 33 are the values of kDescCycleChanged and kDescCycleFromPlugin, which are local to
  // preset_store.cpp and cannot be named here.
  EXPECT_TRUE(d.GetParameterI(DescID(2100))->GetBool(30));
  EXPECT_TRUE(d.GetParameterI(DescID(2100))->GetBool(33));

  // A missing folder leaves the drop-down as the resource made it.
  Description fresh;
  ASSERT_TRUE(fresh.SetParameter(DescID(2100), entry, DescID(DESCID_ROOT)));
  s.folder = Filename(f.path / "missing");
  ListPresetFiles(s, &fresh, nullptr);
  EXPECT_EQ(*fresh.GetParameterI(DescID(2100)), entry);
}

// Default.grp is missing on the user's side and gets copied, Fire.grp is there with other content
// and must survive, and readme.txt matches neither the suffix nor the default name.
TEST(PresetStore, ShippedPresetsAreCopiedOnlyWhereTheUserHasNone) {
  Folder shipped("shipped"), home("home");
  PutBytes(shipped.path / "Default.grp", "shipped default");
  PutBytes(shipped.path / "Fire.grp", "shipped fire");
  PutBytes(shipped.path / "readme.txt", "text");
  const fs::path user = home.path / "Kelm" / "Tolum" / "gasrenderer";
  fs::create_directories(user);
  PutBytes(user / "Fire.grp", "edited by the user");
  PreparePresetFolder(Filename(user), Filename(shipped.path), String("grp"), String("Default.grp"));
  EXPECT_EQ(Bytes(user / "Default.grp"), "shipped default");
  EXPECT_EQ(Bytes(user / "Fire.grp"), "edited by the user");
  EXPECT_FALSE(fs::exists(user / "readme.txt"));
  // A missing user folder is made with its parents.
  const fs::path fresh = home.path / "x" / "y";
  PreparePresetFolder(Filename(fresh), Filename(shipped.path), String("grp"), String("Default.grp"));
  EXPECT_EQ(Bytes(fresh / "Fire.grp"), "shipped fire");
}

// ---- preset files are outside input -----------------------------------------------------------

std::string ValidFile(const Folder& f) {
  BaseContainer values = Values({{2150, 5.0}, {2351, 0.3}});
  // Puts other value types under ids inside the range; the load copies a value without looking at
  // its type.
  values.SetString(2152, String("text where a number belongs"));
  values.SetVector(2454, Vector(1, 2, 3));
  WriteFile(f / "valid.grp", 2150, 3005, values);
  return Bytes(f.path / "valid.grp");
}

// Loads `bytes` as the default preset into a fresh container; answers what the load returned.
LONG LoadBytes(const Folder& f, const std::string& bytes, BaseContainer& node) {
  PutBytes(f.path / "Default.grp", bytes);
  PresetStore s = Store(f);
  node.SetLong(2100, 0);
  hostkit::AnswerYes();
  return RunPresetCommand(s, &node, kPresetLoad);
}

// Walks by index, so an id nobody expected is found too. Excluded ids lie inside the range and
// pass here, which is why BadFilesChangeNothing looks at 2158 separately.
void ExpectOnlyRangeWritten(const BaseContainer& node) {
  for (LONG i = 0; i < node.GetCount(); ++i) {
    const LONG id = node.GetIndexId(i);
    EXPECT_TRUE(id == 2100 || id == 2200 || (id >= 2150 && id < 3005)) << id;
  }
}

TEST(PresetStore, BadFilesChangeNothing) {
  Folder f("bad");
  const std::string valid = ValidFile(f);
  auto withRange = [&](LONG start, LONG end, LONG base) {
    // One id the store may take, two far outside its range and one excluded. Each call rewrites
    // range.grp, so its bytes are read back at once.
    BaseContainer v = Values({{2150, 5.0}, {-5, 1.0}, {2147483647, 1.0}, {2158, 2.0}});
    WriteFile(f / "range.grp", start, end, v, base);
    return Bytes(f.path / "range.grp");
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool changes;  // false: the container stays as it was
  };
  // The range of every id still lets just 2150 in: -5 and 2147483647 miss the store's range and
  // 2158 is excluded. With base -2147483648 the shift is +2147483648, so 2150 becomes 2147485798,
  // too large for a LONG, and is dropped. The empty range starts at 3005 and ends at 2150, which
  // no id satisfies.
  const Case cases[] = {
      {"empty file", "", false},
      {"header only", valid.substr(0, 12), false},
      {"truncated container", valid.substr(0, valid.size() - 9), false},
      {"another identifier", std::string("HYPF") + "xxxx" + valid.substr(8), false},
      {"garbage", std::string(300, '\xff'), false},
      {"range of every id", withRange(-2147483647 - 1, 2147483647, 0), true},
      {"base far away", withRange(2150, 3005, -2147483647 - 1), false},
      {"empty range", withRange(3005, 2150, 0), false},
  };
  hostkit::DialogScope dialogs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BaseContainer node;
    node.SetReal(2150, -1.0);
    node.SetReal(2158, -1.0);
    node.SetLink(2200, nullptr);
    // LoadBytes sets the chooser entry 2100 in node, so the expected container needs it as well;
    // otherwise the two would differ even after a load that changed nothing.
    const BaseContainer before = [&] {
      BaseContainer b = node;
      b.SetLong(2100, 0);
      return b;
    }();
    LoadBytes(f, c.bytes, node);
    if (!c.changes) {
      EXPECT_EQ(node, before);
    }
    EXPECT_EQ(node.GetReal(2158), -1.0);
    ExpectOnlyRangeWritten(node);
  }
}

// Whether a mutant loads or is refused is left open; the check is on the ids the container holds
// afterwards.
TEST(PresetStore, MutatedFilesLoadOrChangeNothingOutsideTheRange) {
  Folder f("mutants");
  const std::vector<std::string> corpus = {ValidFile(f)};
  hostkit::DialogScope dialogs;
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 600; ++i) {
    // A number of 0 or more runs that one mutant alone, a negative one runs all 600. The trace
    // below gives the number of a failing round.
    if (only >= 0 && i != only) continue;
    SCOPED_TRACE(i);
    BaseContainer node;
    LoadBytes(f, hostkit::Mutant(corpus, 0x9e3779b9, i), node);
    ExpectOnlyRangeWritten(node);
  }
}

}  // namespace
