// The mesh cache node in a document stepped through the scene hook: its defaults, buttons,
// statistics and description rules.
#include "nodes/mesh_cache_node.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "caches/mesh_cacher.h"
#include "description/tl_cache_mesh.h"
#include "nodes/cache_node_test_fixture.h"
#include "surfacing/implicit_mesher.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Must equal ID_IMPLICIT_MESHER in the node's source, which is private to that file.
constexpr LONG kMesherNode = 1300033;

const EngineClassRow kRows[] = {
    {ID_TOLUM_MESH_CACHE, MakeEngineObject<MeshCacher>},
    {kMesherNode, MakeEngineObject<ImplicitMesher>},
};

// Fixture with two meshers and a cache node that links both, pointed at the test's own folder and
// the base name "surface". Tests put frame files into that folder, step the document and then read
// the node's texts.
class MeshCacheNode : public cache_test::CacheNodeTest {
 protected:
  MeshCacheNode() : CacheNodeTest(kRows) {}
  static void SetUpTestSuite() {
    RegisterTypes(ID_TOLUM_MESH_CACHE, hostkit::AllocData<C4D_Operator_MeshCache_Object>, kMesherNode);
  }
  void SetUp() override {
    // The base comes first, because the root and the folder used below belong to it.
    CacheNodeTest::SetUp();
    for (const char* name : {"first", "second"}) {
      BaseObject* op = f.Add(kMesherNode, name, root);
      meshers.push_back(op);
    }
    cache = f.Add(ID_TOLUM_MESH_CACHE, "cache", root);
    // The meshers have to exist before they can be linked, so the list is filled after the loop
    // above.
    for (BaseObject* op : meshers) hostkit::AddToList(cache, TLCACHEMESH_MESHERS, op, 0);
    hostkit::SetParam(cache, TLCACHEMESH_FOLDERCHOICE, GeData(LONG(1)));
    hostkit::SetParam(cache, TLCACHEMESH_FOLDER, GeData(String(dir_.string())));
    hostkit::SetParam(cache, TLCACHEMESH_NAME, GeData(String("surface")));
  }
  static void Validate(BaseObject* op, BaseDocument* doc) { CacheNodeTest::Validate(op, doc, TLCACHEMESH_MODE); }
  // Frame `frame` with one mesh of each of these polygon counts (over three points).
  void WriteFrame(LONG frame, const std::vector<LONG>& polygons) {
    char name[32];
    // The pattern has to agree with the name set in SetUp and the default of five digits, or the
    // scan would not find the file: frame 1 becomes surface00001.mcache.
    std::snprintf(name, sizeof name, "surface%05d.mcache", frame);
    std::vector<BaseObject*> objects;
    for (LONG p : polygons) {
      PolygonObject* op = PolygonObject::Alloc(3, p);
      // Every polygon reuses the same triangle, so the point count stays 3 whatever p is.
      for (LONG i = 0; i < p; ++i) op->GetPolygonW()[i] = CPolygon(0, 1, 2);
      objects.push_back(op);
    }
    HyperFile hf;
    ASSERT_TRUE(hf.Open(kCacheFileIdent, Filename(dir_ / name), FILEOPEN_WRITE, FILEDIALOG_NONE));
    // A vector of plain pointers does not convert to one of const pointers, hence the copy. The
    // objects remain the test's own and are freed below.
    ASSERT_TRUE(WriteMeshCacheFrame(&hf, std::vector<const BaseObject*>(objects.begin(), objects.end())));
    ASSERT_TRUE(hf.Close());
    for (BaseObject* op : objects) BaseObject::Free(op);
  }

  std::vector<BaseObject*> meshers;
};

TEST_F(MeshCacheNode, InitWritesTheDefaults) {
  // A new node is needed here, since SetUp has already changed the folder, name and mesher list of
  // the shared one.
  BaseObject* fresh = BaseObject::Alloc(ID_TOLUM_MESH_CACHE);
  ASSERT_NE(fresh, nullptr);
  // Insertion hands the node to the document, so the test does not free it.
  f.doc()->InsertObject(fresh, nullptr, nullptr);
  const BaseContainer* bc = fresh->GetDataInstance();
  const struct {
    LONG id;
    LONG value;
  } longs[] = {{TLCACHEMESH_MODE, 0},        {TLCACHEMESH_FOLDERCHOICE, 0}, {TLCACHEMESH_DIGITS, 5},
               {TLCACHEMESH_FIXEDFRAME, -1}, {TLCACHEMESH_FRAMEOFFSET, 0},  {TLCACHEMESH_SPARE, 0},
               {TLCACHEMESH_FORMAT, 0},      {TLCACHEMESH_NUMBERING, 0}};
  // The fallback 99 matches no expected value, so a default that was never written fails the
  // check. The booleans below use TRUE for the same reason.
  for (const auto& c : longs) EXPECT_EQ(bc->GetLong(c.id, 99), c.value) << c.id;
  for (LONG id : {TLCACHEMESH_RENDERONLY, TLCACHEMESH_UNUSED_1005, TLCACHEMESH_REVERSE})
    EXPECT_FALSE(bc->GetBool(id, TRUE)) << id;
  EXPECT_EQ(bc->GetString(TLCACHEMESH_NAME), String());
  // An entry that is missing would also read as an empty string, so the type is checked to show
  // that Init wrote it.
  EXPECT_EQ(bc->GetType(TLCACHEMESH_FRAMEINFO), DA_STRING);
  EXPECT_TRUE(bc->GetData(TLCACHEMESH_MESHERS).GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST) != nullptr);
  // Digits live in 1020 here, not in the grid and particle caches' 1021.
  EXPECT_EQ(bc->GetType(1021), DA_NIL);
  // Called directly, outside a scene evaluation, so the returned object is the test's to free.
  BaseObject* out = dynamic_cast<ObjectData*>(fresh->GetNodeData())->GetVirtualObjects(fresh, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetType(), Opolygon);
  BaseObject::Free(out);
}

TEST_F(MeshCacheNode, StatisticsDescribeFramesAndTheLargestMesh) {
  WriteFrame(0, {100, 300});
  WriteFrame(1, {7});
  ASSERT_TRUE(f.Step());
  Validate(cache, f.doc());
  // The 2 is the number of meshes in frame 0, 300 the larger of its polygon counts, and 3 the
  // points each mesh was given.
  EXPECT_EQ(Text(TLCACHEMESH_CONTENTINFO).Std(), "Meshers: 2\nMax. Polygons: 300\nMax. Points: 3\n");
  // rfind with position 0 tests only the start of the text, so whatever follows the length line is
  // left open.
  EXPECT_EQ(Text(TLCACHEMESH_FRAMEINFO).Std().rfind("Length: 2(0 - 1)\n", 0), 0u);
  // With the other format the two files no longer count. All figures drop to 0 although both
  // meshers are still linked.
  hostkit::SetParam(cache, TLCACHEMESH_FORMAT, GeData(LONG(1)));
  ASSERT_TRUE(f.Step());
  Validate(cache, f.doc());
  EXPECT_EQ(Text(TLCACHEMESH_CONTENTINFO).Std(), "Meshers: 0\nMax. Polygons: 0\nMax. Points: 0\n");
}

// On the mesh cache 1015 holds the frame statistics; 1016 deletes.
TEST_F(MeshCacheNode, Button1016AsksBeforeDeleting) {
  Touch("surface00001.mcache", 1);
  ASSERT_TRUE(f.Step());
  {
    hostkit::DialogScope dialogs;
    // Yes is prepared even though no question is expected, so a wrongly wired button would really
    // delete the file and fail the checks.
    hostkit::AnswerYes();
    Press(TLCACHEMESH_FRAMEINFO);
    EXPECT_TRUE(hostkit::QuestionsAsked().empty());
    EXPECT_TRUE(fs::exists(dir_ / "surface00001.mcache"));
  }
  {
    hostkit::DialogScope dialogs;
    // Answering no must ask exactly once and keep the file, which the last block then needs for
    // its deletion.
    hostkit::AnswerNo();
    EXPECT_TRUE(Press(TLCACHEMESH_DELETE));
    EXPECT_EQ(hostkit::QuestionsAsked(), (std::vector<std::string>{"Really? Deletion cannot be undone! Choose wisely.."}));
    EXPECT_TRUE(fs::exists(dir_ / "surface00001.mcache"));
  }
  {
    hostkit::DialogScope dialogs;
    hostkit::AnswerYes();
    Press(TLCACHEMESH_DELETE);
    EXPECT_FALSE(fs::exists(dir_ / "surface00001.mcache"));
  }
}

TEST_F(MeshCacheNode, TheModeHidesTheSettingsThatDoNotApply) {
  GeResource res;
  // Three steps up from the test data folder lead to the directory that the resources are loaded
  // from.
  const Filename repo(fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
  ASSERT_TRUE(res.Init(repo));
  ASSERT_TRUE(RegisterDescription(ID_TOLUM_MESH_CACHE, "tl_cache_mesh", &res));
  // Playing back (0) hides the write group, mode 1 hides the read group and mode 2 shows both.
  const struct {
    LONG mode;
    bool readHidden, writeHidden;
  } cases[] = {{0, false, true}, {1, true, false}, {2, false, false}};
  for (const auto& c : cases) {
    hostkit::SetParam(cache, TLCACHEMESH_MODE, GeData(c.mode));
    Description d;
    ASSERT_TRUE(BuildNodeDescription(cache, &d)) << c.mode;
    const BaseContainer* read = d.GetParameterI(DescID(TLCACHEMESH_READ_GROUP));
    const BaseContainer* write = d.GetParameterI(DescID(TLCACHEMESH_WRITE_GROUP));
    ASSERT_TRUE(read && write);
    EXPECT_EQ(bool(read->GetBool(DESC_HIDE)), c.readHidden) << c.mode;
    EXPECT_EQ(bool(write->GetBool(DESC_HIDE)), c.writeHidden) << c.mode;
  }
  // Drops the registered description so that it does not carry over into other tests.
  hostimpl::ResetDescriptions();
}

}  // namespace
