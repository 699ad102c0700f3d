// The grid cache as the plug-in registers it: the scene root's cache buttons make a working
// "GOP::Cacher" that records the listed channels, and a "Load Cache" root that plays them back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "caches/grid_cacher.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/cache_nodes.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

constexpr LONG kScalar = 1300027, kVector = 1300030, kGas = 1300002, kDuration = 1028240;

class GridCacheRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), {ID_TOLUM_SCENE_ROOT, ID_TOLUM_GRID_CACHE},
                  {kScalar, kVector, kGas, kDuration, ID_TOLUM_SCENE_HOOK});
    for (LONG id : {kScalar, kVector, kGas, kDuration})
      hostkit::RegisterTestType(id, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>);
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
  }
  static void TearDownTestSuite() { rows.Release(); }
  void SetUp() override {
    ASSERT_TRUE(rows.AllRegistered());
    previous_ = InstalledEngineFactory();
    InstallPluginEngineFactory();
    dir_ = fs::temp_directory_path() / ("gridcacherows_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    root = f.Add(ID_TOLUM_SCENE_ROOT, "root");
    smoke = f.Add(kScalar, "smoke", root);
    gas = f.Add(kGas, "gas", root);
    velocity = f.Add(kVector, "velocity", root);
    hostkit::AddToList(gas, 1008, smoke, 1);
    BaseContainer* bc = root->GetDataInstance();
    bc->SetLong(TLSERVER_CACHE_MODE, 2);
    bc->SetLong(TLSERVER_CACHE_FOLDERCHOICE, 1);
    bc->SetString(TLSERVER_CACHE_FOLDER, String(dir_.string()));
    bc->SetString(TLSERVER_CACHE_NAME, String("plume"));
    bc->SetBool(TLSERVER_CACHE_TIMEWINDOW, TRUE);
  }
  void TearDown() override {
    InstallEngineFactory(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Press(LONG button) {
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    root->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  bool StepTo(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    return f.Step();
  }
  std::vector<BaseObject*> Listed(BaseObject* op, LONG id) {
    std::vector<BaseObject*> out;
    auto* list = static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    for (LONG i = 0; list && i < list->GetObjectCount(); ++i)
      out.push_back(dynamic_cast<BaseObject*>(list->ObjectFromIndex(f.doc(), i)));
    return out;
  }

  static inline plugin_rows::PluginRows rows;
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  fs::path dir_;
  BaseObject* root = nullptr;
  BaseObject* smoke = nullptr;
  BaseObject* gas = nullptr;
  BaseObject* velocity = nullptr;
};

TEST_F(GridCacheRows, TheRootsButtonsMakeAWorkingGridCache) {
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  EXPECT_EQ(Listed(root, TLSERVER_CACHE_LIST), (std::vector<BaseObject*>{smoke, velocity, gas}));
  Press(TLSERVER_CACHE_CREATE);
  BaseObject* cache = root->GetDown();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->GetType(), ID_TOLUM_GRID_CACHE);
  EXPECT_NE(dynamic_cast<C4D_Operator_GridCache_Object*>(cache->GetNodeData()), nullptr);
  EXPECT_EQ(Listed(cache, kCacheParamObjects), (std::vector<BaseObject*>{smoke, velocity, gas}));
  const BaseContainer* cc = cache->GetDataInstance();
  EXPECT_EQ(cc->GetLong(kCacheParamMode), 2);
  EXPECT_EQ(cc->GetLong(kCacheParamFolderChoice), 1);
  EXPECT_EQ(cc->GetString(kCacheParamFolder), String(dir_.string()));
  EXPECT_EQ(cc->GetString(kCacheParamName), String("plume"));
  BaseObject* window = root->GetNext();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->GetType(), kDuration);
  EXPECT_EQ(cc->GetLink(kCacheParamTimeWindow, f.doc()), window);
  // The cache records every frame the document steps.
  for (LONG frame = 0; frame <= 2; ++frame) {
    ASSERT_TRUE(StepTo(frame));
    char name[32];
    std::snprintf(name, sizeof name, "plume%05d.cache", frame);
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
  }
}

TEST_F(GridCacheRows, PlayBackWithTheLoadCacheCopyClonesTheListedObjects) {
  root->GetDataInstance()->SetLong(TLSERVER_CACHE_MODE, 0);
  root->GetDataInstance()->SetBool(TLSERVER_CACHE_TIMEWINDOW, FALSE);
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  BaseObject* load = root->GetNext();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->GetName(), String("Load Cache"));
  BaseObject* cache = load->GetDown();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->GetType(), ID_TOLUM_GRID_CACHE);
  const std::vector<BaseObject*> clones = Listed(cache, kCacheParamObjects);
  ASSERT_EQ(clones.size(), 3u);
  for (BaseObject* c : clones) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetUp(), load);
  }
  EXPECT_EQ(clones[2]->GetType(), kGas);
  EXPECT_TRUE(Listed(clones[2], 1008).empty());
  // Playing back a cache that is not there yet reports the missing frame and goes on.
  hostimpl::ClearLogs();
  ASSERT_TRUE(StepTo(1));
}

}  // namespace
