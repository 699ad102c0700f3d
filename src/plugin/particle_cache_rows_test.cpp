// The particle cache as the plug-in registers it: the scene root's cache button makes a working
// "POP::Cacher" for the particle groups of its list, and no other cache.
#include <gtest/gtest.h>

#include "caches/particle_cacher.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/library_client.h"
#include "nodebase/server_object.h"
#include "nodes/particle_cache_node.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/tolum_library.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kGroup = 1300036, kDuration = 1028240, kGridCache = 1300098, kMeshCache = 1300100;

// Registration is done once for the suite, while SetUp gives a test its own "water" group under
// the root and the two root settings that the created cache is later compared with.
class ParticleCacheRows : public plugin_rows::CacheRowsTest {
 protected:
  ParticleCacheRows() : CacheRowsTest(1, "drops") {}
  static void SetUpTestSuite() {
    RegisterCacheRows(Filename(PTL_FOLDER), {ID_TOLUM_PARTICLE_CACHE, kGroup}, {kDuration});
  }
  void SetUp() override {
    CacheRowsTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be asked
    // for here before root is used.
    if (HasFatalFailure()) return;
    water = f.Add(kGroup, "water", root);
    BaseContainer* bc = root->GetDataInstance();
    bc->SetLong(TLSERVER_CACHE_PARTICLEFORMAT, kParticleCacheFormatVersioned);
    bc->SetBool(TLSERVER_CACHE_TIMEWINDOW, TRUE);
  }

  BaseObject* water = nullptr;
};

TEST_F(ParticleCacheRows, OnlyParticleGroupsListedMakeOnlyTheParticleCache) {
  ASSERT_TRUE(StepTo(0));
  // The order matters: the first button fills the root's list with the scene's groups, and the
  // second makes caches from that list.
  Press(TLSERVER_CACHE_FILLLIST);
  Press(TLSERVER_CACHE_CREATE);
  std::vector<BaseObject*> caches;
  // Grid and mesh caches are collected as well, so a cache of a wrong kind changes the count
  // checked below. Only direct children of the root are looked at.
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
  ExpectTimeWindow(cache, kParticleCacheParamTimeWindow, kDuration);
  // The cache records every frame the document steps.
  ExpectEveryFrameRecorded(2);
}

TEST_F(ParticleCacheRows, LinkButtonsOfferTheirKinds) {
  // The destructor uninstalls the library even when an ASSERT leaves the test early. The member
  // lib is destroyed only after the destructor's body has run, so the installed pointer stays
  // valid until then.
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
    // The scope is opened anew for each case, and the count of one request below covers the single
    // press made in it.
    hostkit::DialogScope dialogs;
    hostkit::CancelPopup();
    Press(cache, c.button);
    const auto requests = hostkit::PopupRequests();
    ASSERT_EQ(requests.size(), 1u);
    std::string texts;
    // The entry texts are joined and searched by substring, so the order of the entries and
    // further entries do not matter.
    for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) texts += e.text + "|";
    for (const std::string& s : c.shown) EXPECT_NE(texts.find(s), std::string::npos) << texts;
  }
}

}  // namespace
