// The particle cache as the plug-in registers it: the scene root's cache button makes a working
// "POP::Cacher" for the particle groups of its list, and no other cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "caches/particle_cacher.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/particle_cache_node.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/tolum_library.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

constexpr LONG kGroup = 1300036, kDuration = 1028240, kGridCache = 1300098, kMeshCache = 1300100;

class ParticleCacheRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), {ID_TOLUM_SCENE_ROOT, ID_TOLUM_PARTICLE_CACHE, kGroup},
                  {kDuration, ID_TOLUM_SCENE_HOOK});
    hostkit::RegisterTestType(kDuration, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>);
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
  }
  static void TearDownTestSuite() { rows.Release(); }
  void SetUp() override {
    ASSERT_TRUE(rows.AllRegistered());
    previous_ = InstalledEngineFactory();
    InstallPluginEngineFactory();
    dir_ = fs::temp_directory_path() / ("particlecacherows_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    root = f.Add(ID_TOLUM_SCENE_ROOT, "root");
    water = f.Add(kGroup, "water", root);
    BaseContainer* bc = root->GetDataInstance();
    bc->SetLong(TLSERVER_CACHE_MODE, 1);
    bc->SetLong(TLSERVER_CACHE_FOLDERCHOICE, 1);
    bc->SetString(TLSERVER_CACHE_FOLDER, String(dir_.string()));
    bc->SetString(TLSERVER_CACHE_NAME, String("drops"));
    bc->SetLong(TLSERVER_CACHE_PARTICLEFORMAT, kParticleCacheFormatVersioned);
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

  static inline plugin_rows::PluginRows rows;
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  fs::path dir_;
  BaseObject* root = nullptr;
  BaseObject* water = nullptr;
};

TEST_F(ParticleCacheRows, OnlyParticleGroupsListedMakeOnlyTheParticleCache) {
  ASSERT_TRUE(StepTo(0));
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  std::vector<BaseObject*> caches;
  for (BaseObject* op = root->GetDown(); op; op = op->GetNext())
    if (op->GetType() == ID_TOLUM_PARTICLE_CACHE || op->GetType() == kGridCache || op->GetType() == kMeshCache)
      caches.push_back(op);
  ASSERT_EQ(caches.size(), 1u);
  BaseObject* cache = caches[0];
  ASSERT_EQ(cache->GetType(), ID_TOLUM_PARTICLE_CACHE);
  EXPECT_NE(dynamic_cast<C4D_Operator_ParticleCache_Object*>(cache->GetNodeData()), nullptr);
  const BaseContainer* cc = cache->GetDataInstance();
  auto* list = static_cast<InExcludeData*>(cc->GetCustomDataType(kCacheParamObjects, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetObjectCount(), 1);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0), water);
  EXPECT_EQ(list->GetFlags(0), 2);
  EXPECT_EQ(cc->GetLong(kCacheParamFormat), kParticleCacheFormatVersioned);
  BaseObject* window = root->GetNext();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->GetType(), kDuration);
  EXPECT_EQ(cc->GetLink(kParticleCacheParamTimeWindow, f.doc()), window);
  // The cache records every frame the document steps.
  for (LONG frame = 0; frame <= 2; ++frame) {
    ASSERT_TRUE(StepTo(frame));
    char name[32];
    std::snprintf(name, sizeof name, "drops%05d.cache", frame);
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
  }
}

TEST_F(ParticleCacheRows, LinkButtonsOfferTheirKinds) {
  struct Installed {
    Installed() {
      BuildTolumLibrary(lib);
      InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, LONG(sizeof(lib)));
    }
    ~Installed() { hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY); }
    TolumLibrary lib;
  } installed;
  ASSERT_TRUE(tolumlib::IsInstalled());
  BaseObject* cache = f.Add(ID_TOLUM_PARTICLE_CACHE, "cache", root);
  ASSERT_TRUE(StepTo(0));
  const struct {
    LONG button;
    std::vector<std::string> shown;
  } cases[] = {{1020, {"water", "Particle Group"}}, {1017, {"Test 1028240"}}};  // create entries show the registered name
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    hostkit::DialogScope dialogs;
    hostkit::CancelPopup();
    DescriptionCommand cmd;
    cmd.id = DescID(c.button);
    cache->Message(MSG_DESCRIPTION_COMMAND, &cmd);
    const auto requests = hostkit::PopupRequests();
    ASSERT_EQ(requests.size(), 1u);
    std::string texts;
    for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) texts += e.text + "|";
    for (const std::string& s : c.shown) EXPECT_NE(texts.find(s), std::string::npos) << texts;
  }
}

}  // namespace
