// The mesh cache as the plug-in registers it: the scene root's cache button puts a "MOP::Cacher" for
// the listed meshers first, and the caches it makes side by side never share a frame file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "caches/cache_operator_base.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/server_object.h"
#include "nodes/cache_nodes.h"
#include "nodes/mesh_cache_node.h"
#include "nodes/particle_cache_node.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Works the scene root's cache buttons in their needed order: objects are added under the root,
// the scene is stepped to frame 0, the list is filled and the caches are created from it. One test
// then reads the order, class and object list of the new cache nodes; the other goes on to their
// engine operators and compares the file paths these build.
constexpr LONG kGroup = 1300036, kMesher = 1300033, kScalar = 1300027;

class MeshCacheRows : public plugin_rows::CacheRowsTest {
 protected:
  // The name given here is the start of the frame file names expected below, as in
  // run_mesh00000.mcache.
  MeshCacheRows() : CacheRowsTest(1, "run") {}
  static void SetUpTestSuite() {
    RegisterCacheRows(Filename(PTL_FOLDER),
                      {ID_TOLUM_GRID_CACHE, ID_TOLUM_PARTICLE_CACHE, ID_TOLUM_MESH_CACHE, kGroup, kMesher, kScalar});
  }
  // Looks at the root's direct children in tree order, so the first entry is the topmost cache;
  // the meshers, groups and channels beside them are passed over.
  std::vector<BaseObject*> Caches() const {
    std::vector<BaseObject*> out;
    for (BaseObject* op = root->GetDown(); op; op = op->GetNext())
      if (op->GetType() == ID_TOLUM_GRID_CACHE || op->GetType() == ID_TOLUM_PARTICLE_CACHE ||
          op->GetType() == ID_TOLUM_MESH_CACHE)
        out.push_back(op);
    return out;
  }
};

TEST_F(MeshCacheRows, AMesherPutsTheMeshCacheFirst) {
  BaseObject* mesher = f.Add(kMesher, "mesher", root);
  f.Add(kGroup, "water", root);
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  const std::vector<BaseObject*> caches = Caches();
  // One cache for the mesher and one for the group; with no scalar channel in the scene there is
  // no grid cache.
  ASSERT_EQ(caches.size(), 2u);
  // The root's very first child, so the mesh cache stands ahead of the mesher and the group too,
  // not just of the other cache.
  EXPECT_EQ(root->GetDown(), caches[0]);
  EXPECT_EQ(caches[0]->GetType(), ID_TOLUM_MESH_CACHE);
  EXPECT_NE(dynamic_cast<C4D_Operator_MeshCache_Object*>(caches[0]->GetNodeData()), nullptr);
  EXPECT_EQ(caches[1]->GetType(), ID_TOLUM_PARTICLE_CACHE);
  auto* list = static_cast<InExcludeData*>(
      caches[0]->GetDataInstance()->GetCustomDataType(kCacheParamObjects, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetObjectCount(), 1);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0), mesher);
  // The mesh cache takes no format from the root: its own default stays.
  EXPECT_EQ(caches[0]->GetDataInstance()->GetLong(kCacheParamFormat, 9), 0);
}

// Grid, particle and mesh caches made together: three names, three frame files per frame.
TEST_F(MeshCacheRows, CachesMadeTogetherWriteDistinctFrameFiles) {
  f.Add(kScalar, "smoke", root);
  f.Add(kGroup, "water", root);
  f.Add(kMesher, "mesher", root);
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  const std::vector<BaseObject*> caches = Caches();
  ASSERT_EQ(caches.size(), 3u);
  // The cache nodes were made after the first step, so the scene is stepped again before their
  // engine operators are looked up.
  ASSERT_TRUE(StepTo(0));
  TolumScene* scene = C4D_Server_Object::GetSceneOfRootObject(root);
  ASSERT_NE(scene, nullptr);
  // A set, so two caches with the same path would leave fewer than three entries.
  std::set<std::string> paths;
  for (BaseObject* op : caches) {
    auto* cache = dynamic_cast<Cache_OperatorBase*>(scene->FindObject(op, kCategoryCache, kDataBitAny, kDataBitAny, kTypeAny));
    ASSERT_NE(cache, nullptr) << op->GetType();
    Filename path;
    cache->GetNaming().BuildCachePath(path, 0);
    paths.insert(path.GetString().Std());
    EXPECT_EQ(fs::path(path.GetString().Std()).parent_path(), dir_);
  }
  EXPECT_EQ(paths.size(), 3u);
  for (const char* name : {"run_grid00000.cache", "run_particles00000.cache", "run_mesh00000.mcache"})
    EXPECT_EQ(paths.count((dir_ / name).string()), 1u) << name;
}

}  // namespace
