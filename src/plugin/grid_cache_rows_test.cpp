// The grid cache as the plug-in registers it: the scene root's cache buttons make a working
// "GOP::Cacher" that records the listed channels, and a "Load Cache" root that plays them back.
#include <gtest/gtest.h>

#include "caches/grid_cacher.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/server_object.h"
#include "nodes/cache_nodes.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kScalar = 1300027, kVector = 1300030, kGas = 1300002, kDuration = 1028240;

// Fixture with a small scene: three objects added with the root, where smoke is also entered in
// gas's own list 1008. That link gives the playback test something to check on the cloned gas.
class GridCacheRows : public plugin_rows::CacheRowsTest {
 protected:
  GridCacheRows() : CacheRowsTest(2, "plume") {}
  static void SetUpTestSuite() {
    RegisterCacheRows(Filename(PTL_FOLDER), {ID_TOLUM_GRID_CACHE}, {kScalar, kVector, kGas, kDuration});
  }
  void SetUp() override {
    CacheRowsTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps the
    // lines below from using a scene that was not fully built.
    if (HasFatalFailure()) return;
    smoke = f.Add(kScalar, "smoke", root);
    gas = f.Add(kGas, "gas", root);
    velocity = f.Add(kVector, "velocity", root);
    hostkit::AddToList(gas, 1008, smoke, 1);
    // On for the recording test, which checks the window on the new cache; the playback test
    // switches it off again.
    root->GetDataInstance()->SetBool(TLSERVER_CACHE_TIMEWINDOW, TRUE);
  }
  // Resolves a list parameter to objects in list order. A missing list gives an empty vector,
  // while an entry that is not a BaseObject stays in as null, so sizes still count it.
  std::vector<BaseObject*> Listed(BaseObject* op, LONG id) {
    std::vector<BaseObject*> out;
    auto* list = static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    for (LONG i = 0; list && i < list->GetObjectCount(); ++i)
      out.push_back(dynamic_cast<BaseObject*>(list->ObjectFromIndex(f.doc(), i)));
    return out;
  }

  BaseObject* smoke = nullptr;
  BaseObject* gas = nullptr;
  BaseObject* velocity = nullptr;
};

TEST_F(GridCacheRows, TheRootsButtonsMakeAWorkingGridCache) {
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  // The expected order is smoke, velocity, gas, although SetUp adds gas before velocity. The
  // playback test relies on it when it takes clones[2] as the gas.
  EXPECT_EQ(Listed(root, TLSERVER_CACHE_LIST), (std::vector<BaseObject*>{smoke, velocity, gas}));
  Press(TLSERVER_CACHE_CREATE);
  BaseObject* cache = root->GetDown();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->GetType(), ID_TOLUM_GRID_CACHE);
  // A matching type ID alone would not show that the plug-in's own class sits behind the object.
  EXPECT_NE(dynamic_cast<C4D_Operator_GridCache_Object*>(cache->GetNodeData()), nullptr);
  EXPECT_EQ(Listed(cache, kCacheParamObjects), (std::vector<BaseObject*>{smoke, velocity, gas}));
  const BaseContainer* cc = cache->GetDataInstance();
  EXPECT_EQ(cc->GetLong(kCacheParamMode), 2);
  EXPECT_EQ(cc->GetLong(kCacheParamFolderChoice), 1);
  EXPECT_EQ(cc->GetString(kCacheParamFolder), String(dir_.string()));
  EXPECT_EQ(cc->GetString(kCacheParamName), String("plume"));
  ExpectTimeWindow(cache, kCacheParamTimeWindow, kDuration);
  // The cache records every frame the document steps.
  ExpectEveryFrameRecorded(2);
}

TEST_F(GridCacheRows, PlayBackWithTheLoadCacheCopyClonesTheListedObjects) {
  root->GetDataInstance()->SetLong(TLSERVER_CACHE_MODE, 0);
  root->GetDataInstance()->SetBool(TLSERVER_CACHE_TIMEWINDOW, FALSE);
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  // In this mode the new object is the root's next sibling, not its child as in the recording
  // test.
  BaseObject* load = root->GetNext();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->GetName(), String("Load Cache"));
  BaseObject* cache = load->GetDown();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->GetType(), ID_TOLUM_GRID_CACHE);
  const std::vector<BaseObject*> clones = Listed(cache, kCacheParamObjects);
  // Fatal on purpose, because clones[2] is indexed below.
  ASSERT_EQ(clones.size(), 3u);
  for (BaseObject* c : clones) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetUp(), load);
  }
  EXPECT_EQ(clones[2]->GetType(), kGas);
  // SetUp put smoke in the original's list, so an empty list shows that the clone did not keep
  // that link.
  EXPECT_TRUE(Listed(clones[2], 1008).empty());
  // Playing back a cache that is not there yet reports the missing frame and goes on.
  hostimpl::ClearLogs();
  ASSERT_TRUE(StepTo(1));
}

}  // namespace
