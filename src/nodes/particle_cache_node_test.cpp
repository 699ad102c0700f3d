// The particle cache node in a document stepped through the scene hook: its defaults, buttons,
// statistics, the mode bits of its group list and its stored data.
#include "nodes/particle_cache_node.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "caches/particle_cacher.h"
#include "caches/particle_interchange.h"
#include "description/tl_cache_particle.h"
#include "nodes/cache_node_test_fixture.h"
#include "particles/particle_group.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kGroupNode = 1300036;

// Pairs both node ids with the engine objects behind them; the cache must be a `ParticleCacher`,
// or `WriteContentStatistics` would return without writing.
const EngineClassRow kRows[] = {
    {ID_TOLUM_PARTICLE_CACHE, MakeEngineObject<ParticleCacher>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
};

// Each test starts with a cache node that links two groups and points at the fixture's directory,
// so files written there under the "drops" prefix belong to that cache.
class ParticleCacheNode : public cache_test::CacheNodeTest {
 protected:
  ParticleCacheNode() : CacheNodeTest(kRows) {}
  static void SetUpTestSuite() {
    RegisterTypes(ID_TOLUM_PARTICLE_CACHE, hostkit::AllocData<C4D_Operator_ParticleCache_Object>, kGroupNode);
  }
  void SetUp() override {
    CacheNodeTest::SetUp();
    water = f.Add(kGroupNode, "water", root);
    foam = f.Add(kGroupNode, "foam", root);
    cache = f.Add(ID_TOLUM_PARTICLE_CACHE, "cache", root);
    // The starting flags, 2 and 8, are single bits, the form that validation keeps unchanged.
    hostkit::AddToList(cache, TLCACHEPARTICLE_GROUPS, water, 2);
    hostkit::AddToList(cache, TLCACHEPARTICLE_GROUPS, foam, 8);
    // `Init` leaves the folder choice at 0, so the fixture sets it to 1 together with the path.
    hostkit::SetParam(cache, TLCACHEPARTICLE_FOLDERCHOICE, GeData(LONG(1)));
    hostkit::SetParam(cache, TLCACHEPARTICLE_FOLDER, GeData(String(dir_.string())));
    hostkit::SetParam(cache, TLCACHEPARTICLE_NAME, GeData(String("drops")));
  }
  // Hides the three-argument version of the base fixture and always passes the mode parameter, so
  // tests name just the object and document.
  static void Validate(BaseObject* op, BaseDocument* doc) { CacheNodeTest::Validate(op, doc, TLCACHEPARTICLE_MODE); }
  static C4D_Operator_ParticleCache_Object* Node(BaseObject* op) {
    return dynamic_cast<C4D_Operator_ParticleCache_Object*>(op->GetNodeData());
  }
  static InExcludeData* List(BaseObject* op) {
    return static_cast<InExcludeData*>(
        op->GetDataInstance()->GetCustomDataType(TLCACHEPARTICLE_GROUPS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }
  // Frame `frame` of the cache with groups of these block sizes.
  void WriteFrame(LONG frame, const std::vector<std::vector<int>>& groups) {
    // Five digits match the default of `TLCACHEPARTICLE_DIGITS`, and the prefix matches the name
    // set in `SetUp`; frame 1 becomes "drops00001.cache".
    char name[32];
    std::snprintf(name, sizeof name, "drops%05d.cache", frame);
    // The factories live here until the frame is written, because the records are built from raw
    // pointers to them. Holding them by `unique_ptr` keeps their addresses stable while the vector
    // grows.
    std::vector<std::unique_ptr<ParticleFactory>> storages;
    std::vector<ParticleCacheGroupRecords> records;
    for (const auto& blocks : groups) {
      storages.push_back(std::make_unique<ParticleFactory>());
      ParticleFactory& s = *storages.back();
      s.cells.resize(blocks.size());
      // Each block size fills one cell, so {5, 3} makes two cells holding 5 and 3 particles, 8 in
      // the group.
      for (std::size_t b = 0; b < blocks.size(); ++b)
        for (int i = 0; i < blocks[b]; ++i) s.cells[b].push_back(new TolumParticle(Vec3D<double>(i, b, 0)));
      records.push_back(ChooseParticleCacheRecords(&s, {}, nullptr));
    }
    HyperFile hf;
    // A failed assertion in this helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(hf.Open(kCacheFileIdent, Filename(dir_ / name), FILEOPEN_WRITE, FILEDIALOG_NONE));
    ASSERT_TRUE(WriteParticleCacheFrame(&hf, GridSpace(), records, nullptr, kParticleCacheFormatVersioned));
    ASSERT_TRUE(hf.Close());
  }

  BaseObject* water = nullptr;
  BaseObject* foam = nullptr;
};

// Uses a newly allocated node, since `SetUp` has already changed several settings of `cache`.
TEST_F(ParticleCacheNode, InitWritesTheDefaults) {
  BaseObject* fresh = BaseObject::Alloc(ID_TOLUM_PARTICLE_CACHE);
  ASSERT_NE(fresh, nullptr);
  f.doc()->InsertObject(fresh, nullptr, nullptr);
  const BaseContainer* bc = fresh->GetDataInstance();
  // The fallback of 9 tells a stored 0 from a missing entry, which would otherwise read the same.
  EXPECT_EQ(bc->GetLong(TLCACHEPARTICLE_MODE, 9), 0);
  EXPECT_EQ(bc->GetLong(TLCACHEPARTICLE_FORMAT), 21);
  EXPECT_EQ(bc->GetReal(TLCACHEPARTICLE_TIMESCALE), 1.0);
  EXPECT_EQ(bc->GetLong(TLCACHEPARTICLE_DIGITS), 5);
  EXPECT_EQ(bc->GetLong(TLCACHEPARTICLE_FIXEDFRAME), -1);
  EXPECT_EQ(bc->GetLong(TLCACHEPARTICLE_FOLDERCHOICE, 9), 0);
  EXPECT_EQ(bc->GetString(TLCACHEPARTICLE_NAME), String());
  EXPECT_TRUE(bc->GetData(TLCACHEPARTICLE_GROUPS).GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST) != nullptr);
  // The ids the grid cache fills are not the particle cache's.
  EXPECT_EQ(bc->GetType(1020), DA_NIL);
  EXPECT_EQ(bc->GetType(1015), DA_NIL);
  // Called without a `HierarchyHelp`, the node must still return a polygon object, which the test
  // then owns and frees.
  BaseObject* out = dynamic_cast<ObjectData*>(fresh->GetNodeData())->GetVirtualObjects(fresh, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetType(), Opolygon);
  BaseObject::Free(out);
}

// Frame 0 holds 5 + 3 + 4 = 12 particles in two groups and frame 1 a single particle. The content
// text must describe frame 0 alone, while the frame text covers the range of both files.
TEST_F(ParticleCacheNode, StatisticsDescribeFramesAndTheFramesGroups) {
  WriteFrame(0, {{5, 3}, {4}});
  WriteFrame(1, {{1}});
  ASSERT_TRUE(f.Step());
  Validate(cache, f.doc());
  EXPECT_EQ(Text(TLCACHEPARTICLE_CONTENTINFO).Std(),
            "Particles: 12\nParticle Groups: 2\nParticle Group (1): 8\nParticle Group (2): 4\n");
  // `rfind` with position 0 can match only at the start, so this checks the first line and leaves
  // the rest of the text open.
  EXPECT_EQ(Text(TLCACHEPARTICLE_FRAMEINFO).Std().rfind("Length: 2(0 - 1)\n", 0), 0u);
  // Without its file, frame 0 must report zeros and not fall back to frame 1, which is still on
  // disk.
  fs::remove(dir_ / "drops00000.cache");
  Validate(cache, f.doc());
  EXPECT_EQ(Text(TLCACHEPARTICLE_CONTENTINFO).Std(), "Particles: 0\nParticle Groups: 0\n");
}

// Format 2 makes the node look for the ".bgeo" file; its 7 particles must appear as one group.
TEST_F(ParticleCacheNode, StatisticsOfAnInterchangeCacheShowOneGroup) {
  hostkit::SetParam(cache, TLCACHEPARTICLE_FORMAT, GeData(LONG(2)));
  ParticleFactory s;
  s.cells.resize(1);
  for (int i = 0; i < 7; ++i) s.cells[0].push_back(new TolumParticle(Vec3D<double>(i, 0, 0)));
  ASSERT_EQ(ExportInterchangeFile((dir_ / "drops00000.bgeo").string(), {&s}, {}, true), "");
  ASSERT_TRUE(f.Step());
  Validate(cache, f.doc());
  EXPECT_EQ(Text(TLCACHEPARTICLE_CONTENTINFO).Std(), "Particles: 7\nParticle Groups: 1\nParticle Group (1): 7\n");
}

// The button counts as handled even when the question is answered with no, but the file may go
// only after a yes. Each answer has its own dialog scope, so the second block starts with no
// questions recorded.
TEST_F(ParticleCacheNode, Button1015AsksBeforeDeleting) {
  Touch("drops00001.cache", 1);
  ASSERT_TRUE(f.Step());
  {
    hostkit::DialogScope dialogs;
    hostkit::AnswerNo();
    EXPECT_TRUE(Press(TLCACHEPARTICLE_DELETE));
    EXPECT_EQ(hostkit::QuestionsAsked(), (std::vector<std::string>{"Really? Deletion cannot be undone! Choose wisely.."}));
    EXPECT_TRUE(fs::exists(dir_ / "drops00001.cache"));
  }
  {
    hostkit::DialogScope dialogs;
    hostkit::AnswerYes();
    Press(TLCACHEPARTICLE_TIMEWINDOW);  // 1016 is the time window here, no button
    EXPECT_TRUE(hostkit::QuestionsAsked().empty());
    Press(TLCACHEPARTICLE_DELETE);
    EXPECT_FALSE(fs::exists(dir_ / "drops00001.cache"));
  }
}

// The step runs while the parameter still names the existing directory. Only then is a missing
// path typed in, and validation must put the earlier one back.
TEST_F(ParticleCacheNode, ATypedFolderThatDoesNotExistGivesWayToTheCachesOwn) {
  ASSERT_TRUE(f.Step());
  hostkit::SetParam(cache, TLCACHEPARTICLE_FOLDER, GeData(String((dir_ / "nowhere").string())));
  Validate(cache, f.doc());
  EXPECT_EQ(Text(TLCACHEPARTICLE_FOLDER), String(dir_.string()));
}

// Every case validates twice: the first pass makes `before` the remembered state, the second
// judges the change to `set`. Both the list and `entryFlags` must end up with the kept value.
TEST_F(ParticleCacheNode, EachGroupEntryKeepsOneModeBitAlsoOutsideAScene) {
  // (flags before, flags set) -> flags kept.
  const struct {
    // A newly set bit wins over the remembered one: going from 1 to 3 adds 2, so 2 stays. When
    // several are new, the lowest is kept, as 0 to 5 gives 1. With no new bit the value stands, as
    // for 4 to 4, and clearing everything gives 0.
    LONG before, set, kept;
  } cases[] = {{1, 3, 2}, {0, 5, 1}, {2, 6, 4}, {4, 4, 4}, {8, 9, 1}, {2, 0, 0}};
  BaseObject* loose = f.Add(ID_TOLUM_PARTICLE_CACHE, "loose");  // under no scene root
  for (BaseObject* op : {cache, loose}) {
    // The loose node starts with an empty list, so it needs an entry before index 0 can be used;
    // `cache` got its entries in `SetUp`.
    if (op == loose) hostkit::AddToList(loose, TLCACHEPARTICLE_GROUPS, water, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.set);
      List(op)->SetFlags(0, c.before);
      Validate(op, f.doc());
      List(op)->SetFlags(0, c.set);
      Validate(op, f.doc());
      EXPECT_EQ(List(op)->GetFlags(0), c.kept);
      EXPECT_EQ(Node(op)->entryFlags[0], c.kept);
    }
  }
}

// Mode 0, the playback default, hides the write group, mode 1 hides the read group, and mode 2
// shows both.
TEST_F(ParticleCacheNode, TheModeHidesTheSettingsThatDoNotApply) {
  GeResource res;
  // The resources are looked up from the directory three levels above the test data.
  const Filename repo(fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
  ASSERT_TRUE(res.Init(repo));
  ASSERT_TRUE(RegisterDescription(ID_TOLUM_PARTICLE_CACHE, "tl_cache_particle", &res));
  const struct {
    LONG mode;
    bool readHidden, writeHidden;
  } cases[] = {{0, false, true}, {1, true, false}, {2, false, false}};
  for (const auto& c : cases) {
    hostkit::SetParam(cache, TLCACHEPARTICLE_MODE, GeData(c.mode));
    Description d;
    ASSERT_TRUE(BuildNodeDescription(cache, &d)) << c.mode;
    const BaseContainer* read = d.GetParameterI(DescID(TLCACHEPARTICLE_READ_GROUP));
    const BaseContainer* write = d.GetParameterI(DescID(TLCACHEPARTICLE_WRITE_GROUP));
    ASSERT_TRUE(read && write);
    EXPECT_EQ(bool(read->GetBool(DESC_HIDE)), c.readHidden) << c.mode;
    EXPECT_EQ(bool(write->GetBool(DESC_HIDE)), c.writeHidden) << c.mode;
  }
  hostimpl::ResetDescriptions();
}

// The flags are assigned directly and no validation runs, so four values can be stored although
// the list has two entries. They must survive both the stream and `GetClone`, which use separate
// functions of the node.
TEST_F(ParticleCacheNode, EntryFlagsAreStoredAndCopied) {
  Node(cache)->nameCopy = String("n");
  Node(cache)->folderCopy = String("/f");
  Node(cache)->entryFlags = {2, 1, 4, 8};
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite('test'));
  ASSERT_TRUE(Node(cache)->Write(cache, &w));
  w.Close();
  BaseObject* other = f.Add(ID_TOLUM_PARTICLE_CACHE, "other");
  HyperFile r;
  ASSERT_TRUE(r.OpenMemoryRead('test', w.GetMemory().data(), LLONG(w.GetMemory().size())));
  ASSERT_TRUE(Node(other)->Read(other, &r, TOLUM_PARTICLE_DISKLEVEL));
  EXPECT_EQ(Node(other)->nameCopy, String("n"));
  EXPECT_EQ(Node(other)->entryFlags, (std::vector<LONG>{2, 1, 4, 8}));
  BaseObject* clone = static_cast<BaseObject*>(cache->GetClone(0, nullptr));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(Node(clone)->entryFlags, (std::vector<LONG>{2, 1, 4, 8}));
  // The clone was not inserted into the document, so the test has to free it.
  BaseObject::Free(clone);
}

// The stream is built by hand in the order the node reads it: name, folder, count, entries. The
// huge count comes with one entry, so reading stops at the second value, long before the vector
// could grow large.
TEST_F(ParticleCacheNode, BadEntryCountsFailTheRead) {
  // name, folder, count, entries as the stream holds them.
  const struct {
    const char* what;
    LONG count;
    int entries;
  } cases[] = {{"negative", -1, 0}, {"one beyond", 3, 2}, {"far beyond", 0x7fffffff, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HyperFile w;
    ASSERT_TRUE(w.OpenMemoryWrite('test'));
    w.WriteString(String("n"));
    w.WriteString(String("/f"));
    w.WriteLong(c.count);
    for (int i = 0; i < c.entries; ++i) w.WriteLong(2);
    w.Close();
    // This marker value must still be there afterwards, which shows that a failed read does not
    // replace the flags with a partial list.
    Node(cache)->entryFlags = {4};
    HyperFile r;
    ASSERT_TRUE(r.OpenMemoryRead('test', w.GetMemory().data(), LLONG(w.GetMemory().size())));
    EXPECT_FALSE(Node(cache)->Read(cache, &r, TOLUM_PARTICLE_DISKLEVEL));
    EXPECT_EQ(Node(cache)->entryFlags, (std::vector<LONG>{4}));
  }
}

}  // namespace
