// The grid cache node in a document stepped through the scene hook: its defaults, description
// rules, statistics, folder and delete buttons, and its stored data.
#include "nodes/cache_nodes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "caches/grid_cacher.h"
#include "core/channel.h"
#include "nodes/cache_node_test_fixture.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// The channel node stands in as the source the cache node lists. It needs an id of its own,
// because the suite registers it next to the cache type.
constexpr LONG kScalarNode = 1300027;

// Engine side of the two node types: the factory looks up the id and builds the matching engine
// object. The scalar node is backed by a real channel over a double grid, so the cache works with
// an ordinary grid source rather than a mock.
const EngineClassRow kRows[] = {
    {ID_TOLUM_GRID_CACHE, MakeEngineObject<GridCacher>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, EGrid<double, double>>>},
};

TEST(CacheNodeTexts, GridKindsAndSizesReadAsTheNodeShowsThem) {
  const struct {
    LONG kind;
    const char* name;
  } kinds[] = {{0, "Velocity U"}, {1, "Velocity V"}, {2, "Velocity W"}, {3, "Smoke"},          {4, "Temperature"},
               {5, "Fuel"},       {6, "Fire"},       {7, "Color R"},    {8, "Color G"},        {9, "Color B"},
               {10, "Texture X"}, {11, "Texture Y"}, {12, "Texture Z"}, {13, "Levelset"},      {14, "Nodal Levelset"},
               {15, "Viscosity"}, {16, "Density"},   {17, "Vorticity"}, {18, "Pressure"},      {50, "Boundary"},
               {19, "Custom"},    {-1, "Custom"},    {60, "Custom"}};
  // Kinds 0 to 18 and 50 have names of their own. 19, -1 and 60 all read as Custom, so an id
  // outside the named ones still gets a text instead of an empty string.
  for (const auto& k : kinds) EXPECT_EQ(GetGridKindName(k.kind), String(k.name)) << k.kind;
  const struct {
    LLONG bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},           {1024, "1024 B"},       {1025, "1.00 KB"},
               {1048576, "1024.00 KB"}, {1048577, "1.00 MB"}, {1073741825, "1.00 GB"}};
  // A unit is left only once the size exceeds 1024 of it: 1024 bytes still print as B, 1025 / 1024
  // rounds to 1.00 KB, and 1048576 stays at 1024.00 KB until one more byte turns it into MB.
  for (const auto& s : sizes) EXPECT_EQ(MemorySizeText(s.bytes), String(s.text)) << s.bytes;
  CacheFrameRange r;
  r.found = true;
  r.first = 10;
  r.last = 19;
  r.size = 1024;
  // The length counts both ends, 19 - 10 + 1 = 10, not the difference 9.
  EXPECT_EQ(FrameRangeText(r), String("Length: 10(10 - 19)\nSize: 1024 B\nMissing Frames: 0\n"));
}

class GridCacheNode : public cache_test::CacheNodeTest {
 protected:
  GridCacheNode() : CacheNodeTest(kRows) {}
  static void SetUpTestSuite() {
    RegisterTypes(ID_TOLUM_GRID_CACHE, hostkit::AllocData<C4D_Operator_GridCache_Object>, kScalarNode);
  }
  // The base set-up comes first because both nodes are added under its root. The typed folder and
  // the name "smoke" together decide which files belong to the cache, so the files the tests
  // create must be called smoke, five digits, .cache and lie in dir_.
  void SetUp() override {
    CacheNodeTest::SetUp();
    smoke = f.Add(kScalarNode, "smoke", root);
    cache = f.Add(ID_TOLUM_GRID_CACHE, "cache", root);
    hostkit::AddToList(cache, kCacheParamObjects, smoke, 1);
    hostkit::SetParam(cache, kCacheParamFolderChoice, GeData(LONG(1)));
    hostkit::SetParam(cache, kCacheParamFolder, GeData(String(dir_.string())));
    hostkit::SetParam(cache, kCacheParamName, GeData(String("smoke")));
  }
  void Validate() { CacheNodeTest::Validate(cache, f.doc(), kCacheParamMode); }
  // Gives access to nameCopy and folderCopy, which live in the node's data and not in its
  // parameter container, so Text() cannot show them.
  C4D_Operator_GridCache_Object* Node() const {
    return dynamic_cast<C4D_Operator_GridCache_Object*>(cache->GetNodeData());
  }

  BaseObject* smoke = nullptr;
};

// A fresh node is used because SetUp has already overwritten the folder choice, folder and name of
// the fixture's cache node.
TEST_F(GridCacheNode, InitWritesTheDefaults) {
  BaseDocument* doc = f.doc();
  BaseObject* fresh = BaseObject::Alloc(ID_TOLUM_GRID_CACHE);
  ASSERT_NE(fresh, nullptr);
  doc->InsertObject(fresh, nullptr, nullptr);
  const BaseContainer* bc = fresh->GetDataInstance();
  // Where the expected default is 0, the read passes 9 as its fallback. An entry Init forgot would
  // then read as 9 and fail, whereas a plain read of a missing entry gives 0 and would pass
  // unnoticed.
  EXPECT_EQ(bc->GetLong(kCacheParamMode, 9), 0);
  EXPECT_EQ(bc->GetLong(kGridCacheParamDigits), 5);
  EXPECT_EQ(bc->GetLong(kGridCacheParamInterpolation, 9), 0);
  EXPECT_EQ(bc->GetLong(kCacheParamFixedFrame), -1);
  EXPECT_EQ(bc->GetLong(kCacheParamFolderChoice, 9), 0);
  EXPECT_EQ(bc->GetLong(kCacheParamFormat, 9), 0);
  EXPECT_TRUE(bc->GetData(kCacheParamObjects).GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST) != nullptr);
  // The returned object is not inserted anywhere, so it belongs to the test and is freed below.
  BaseObject* out = dynamic_cast<ObjectData*>(fresh->GetNodeData())->GetVirtualObjects(fresh, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetType(), Opolygon);
  BaseObject::Free(out);
}

TEST_F(GridCacheNode, FrameStatisticsDescribeTheFramesOnDisk) {
  // Ten files of 100 bytes, smoke00010.cache to smoke00019.cache. Their sum of 1000 bytes stays
  // below the change to KB, hence "1000 B" in the text. The five digits match the default digit
  // count of the node.
  for (LONG frame = 10; frame <= 19; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "smoke%05d.cache", frame);
    Touch(name, 100);
  }
  ASSERT_TRUE(f.Step());
  Validate();
  EXPECT_EQ(Text(TLCACHE_FRAMEINFO), String("Length: 10(10 - 19)\nSize: 1000 B\nMissing Frames: 10\n"));
  // The name typed is kept as the node's copy.
  hostkit::SetParam(cache, kCacheParamName, GeData(String("fire")));
  Validate();
  EXPECT_EQ(Node()->nameCopy, String("fire"));
}

TEST_F(GridCacheNode, ContentStatisticsNameTheStoredGridKinds) {
  // Frame 0 holding a smoke grid and a boundary grid.
  HyperFile hf;
  // The frame is written by hand in the order the reader takes it: the grid space record, the
  // number of grids, then one header for each grid. The number must agree with the headers that
  // follow.
  ASSERT_TRUE(hf.Open(kCacheFileIdent, Filename(dir_ / "smoke00000.cache"), FILEOPEN_WRITE, FILEDIALOG_NONE));
  WriteGridSpaceRecord(GridSpace(), &hf);
  hf.WriteLong(2);
  // The two grids have 4 x 5 x 6 = 120 and 8 x 2 x 3 = 48 cells. The 240 expected below is
  // therefore neither grid's own count nor their sum of 168; it equals 8 x 5 x 6, the larger
  // extent on each axis multiplied, and also twice 120.
  CacheGrid* a = CacheGrid::Create(VecInt3D{4, 5, 6}, Vec3D<double>(0.4, 0.5, 0.6), 0.1f, 3, Vec3D<double>());
  CacheGrid* b = CacheGrid::Create(VecInt3D{8, 2, 3}, Vec3D<double>(0.8, 0.2, 0.3), 0.1f, 50, Vec3D<double>());
  WriteGridHeader(&hf, a);
  WriteGridHeader(&hf, b);
  gDelete(a);
  gDelete(b);
  // Closed before the step so that the complete file is on disk when the node looks for it.
  ASSERT_TRUE(hf.Close());
  ASSERT_TRUE(f.Step());
  Validate();
  // Grids are numbered from 1 in file order, and their kinds 3 and 50 appear under the names
  // checked in the first test.
  EXPECT_EQ(Text(TLCACHE_CONTENTINFO).Std(),
            "Grids: 2\nMax. cell count: 240\nGrid Type (1): Smoke\nGrid Type (2): Boundary\n");
}

TEST_F(GridCacheNode, DeclinedDeletionDeletesNothingAndStopsTheMessage) {
  Touch("smoke00001.cache", 1);
  ASSERT_TRUE(f.Step());
  {
    hostkit::DialogScope dialogs;
    hostkit::AnswerNo();
    // A declined question still counts as a handled press, so the result is TRUE although the file
    // stays.
    EXPECT_TRUE(Press(TLCACHE_DELETE));
    EXPECT_EQ(hostkit::QuestionsAsked(), (std::vector<std::string>{"Really? Deletion cannot be undone! Choose wisely.."}));
    EXPECT_TRUE(fs::exists(dir_ / "smoke00001.cache"));
  }
  {
    hostkit::DialogScope dialogs;
    hostkit::AnswerYes();
    Press(TLCACHE_DELETE);
    EXPECT_FALSE(fs::exists(dir_ / "smoke00001.cache"));
  }
}

TEST_F(GridCacheNode, AChosenFolderBecomesTheCacheFolder) {
  ASSERT_TRUE(f.Step());
  hostkit::DialogScope dialogs;
  hostkit::ChooseFile(Filename(dir_ / "chosen"));
  // The choice is set back to 0 after SetUp chose 1, so the 1 read below can only come from the
  // button.
  hostkit::SetParam(cache, kCacheParamFolderChoice, GeData(LONG(0)));
  Press(TLCACHE_CHOOSEFOLDER);
  EXPECT_EQ(Text(kCacheParamFolder), String((dir_ / "chosen").string()));
  EXPECT_EQ(cache->GetDataInstance()->GetLong(kCacheParamFolderChoice), 1);
  // The press itself brings the node's copy in line with the new folder; no validate pass runs in
  // between.
  EXPECT_EQ(Node()->folderCopy, String((dir_ / "chosen").string()));
}

TEST_F(GridCacheNode, ATypedFolderThatDoesNotExistGivesWayToTheCachesOwn) {
  ASSERT_TRUE(f.Step());
  hostkit::SetParam(cache, kCacheParamFolder, GeData(String((dir_ / "nowhere").string())));
  Validate();
  // The missing path does not stay in the field: validation puts back dir_, the folder the cache
  // had before.
  EXPECT_EQ(Text(kCacheParamFolder), String(dir_.string()));
}

TEST_F(GridCacheNode, TheModeHidesTheSettingsThatDoNotApply) {
  GeResource res;
  // The folder handed to the resource loader lies three levels above the test data, hence the
  // three parent steps.
  const Filename repo(fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
  ASSERT_TRUE(res.Init(repo));
  ASSERT_TRUE(RegisterDescription(ID_TOLUM_GRID_CACHE, "tl_cache", &res));
  const struct {
    LONG mode;
    bool readHidden, writeHidden;
  } cases[] = {{0, false, true}, {1, true, false}, {2, false, false}};
  // Mode 0 shows the read group, mode 1 the write group and mode 2 both, so each group is seen
  // both hidden and shown.
  for (const auto& c : cases) {
    hostkit::SetParam(cache, kCacheParamMode, GeData(c.mode));
    Description d;
    ASSERT_TRUE(BuildNodeDescription(cache, &d)) << c.mode;
    const BaseContainer* read = d.GetParameterI(DescID(TLCACHE_READ_GROUP));
    const BaseContainer* write = d.GetParameterI(DescID(TLCACHE_WRITE_GROUP));
    ASSERT_TRUE(read && write);
    EXPECT_EQ(bool(read->GetBool(DESC_HIDE)), c.readHidden) << c.mode;
    EXPECT_EQ(bool(write->GetBool(DESC_HIDE)), c.writeHidden) << c.mode;
  }
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description d;
  // With the recursion lock already set, the node must refuse instead of describing itself again.
  EXPECT_FALSE(Node()->GetDDescription(cache, &d, flags));
  // Descriptions are registered globally, so they are dropped here to keep them from reaching
  // later tests.
  hostimpl::ResetDescriptions();
}

TEST_F(GridCacheNode, NameAndFolderCopiesAreStoredAndCopied) {
  // The copies are set directly in the node's data and not through parameters, so "n" and "/f" can
  // reach the other node only through Write and Read, and the clone only through copying.
  Node()->nameCopy = String("n");
  Node()->folderCopy = String("/f");
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite('test'));
  ASSERT_TRUE(Node()->Write(cache, &w));
  w.Close();
  BaseObject* other = f.Add(ID_TOLUM_GRID_CACHE, "other");
  auto* o = dynamic_cast<C4D_Operator_GridCache_Object*>(other->GetNodeData());
  HyperFile r;
  // The identifier has to be the one the stream was opened with for writing.
  ASSERT_TRUE(r.OpenMemoryRead('test', w.GetMemory().data(), LLONG(w.GetMemory().size())));
  ASSERT_TRUE(o->Read(other, &r, TOLUM_PARTICLE_DISKLEVEL));
  EXPECT_EQ(o->nameCopy, String("n"));
  EXPECT_EQ(o->folderCopy, String("/f"));
  BaseObject* clone = static_cast<BaseObject*>(cache->GetClone(0, nullptr));
  ASSERT_NE(clone, nullptr);
  auto* c = dynamic_cast<C4D_Operator_GridCache_Object*>(clone->GetNodeData());
  EXPECT_EQ(c->nameCopy, String("n"));
  EXPECT_EQ(c->folderCopy, String("/f"));
  BaseObject::Free(clone);
  // A stream that ends early fails.
  HyperFile empty;
  empty.OpenMemoryWrite('test');
  empty.Close();
  HyperFile e;
  e.OpenMemoryRead('test', empty.GetMemory().data(), LLONG(empty.GetMemory().size()));
  // Nothing was written to this stream, so Read has to report failure rather than take the absent
  // strings as empty ones.
  EXPECT_FALSE(o->Read(other, &e, TOLUM_PARTICLE_DISKLEVEL));
}

}  // namespace
