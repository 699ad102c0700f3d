// Test support: a few of the plug-in's own classes registered for one test suite, as the plug-in
// registers them, with their descriptions from the build's plug-in folder. The classes' ids (and
// any further ids the suite names) leave the host's type list for the suite's life.
//
//   class GeometryRows : public plugin_rows::RowsTest {
//    protected:
//     static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {kMesh, kObstacle}); }
//   };
//
// A cache suite also steps its document through the scene hook and the plug-in's engine factory,
// its scene root caching into a folder of the test's own:
//
//   class GridCacheRows : public plugin_rows::CacheRowsTest {
//    protected:
//     GridCacheRows() : CacheRowsTest(2, "plume") {}
//     static void SetUpTestSuite() { RegisterCacheRows(Filename(PTL_FOLDER), {ID_TOLUM_GRID_CACHE}, {kScalar}); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/engine_factory.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/registrations.h"

namespace plugin_rows {

class PluginRows {
 public:
  void Register(const Filename& pluginFolder, const std::vector<LONG>& ids, const std::vector<LONG>& moreTypes = {}) {
    hostimpl::SetPluginPath(pluginFolder);
    hostimpl::ResetDescriptions();
    hostimpl::ReleasePlugins();
    resourcesRead_ = res_.Init(pluginFolder);
    std::vector<ptl::ClassRow> rows;
    for (auto table : {ptl::ObjectRows(), ptl::TagAndNodeRows(), ptl::ShaderAndMaterialRows()})
      for (const ptl::ClassRow& r : table)
        for (LONG id : ids)
          if (r.id == id) rows.push_back(r);
    wanted_ = LONG(ids.size());
    found_ = LONG(rows.size());
    std::vector<LONG> taken(ids);
    taken.insert(taken.end(), moreTypes.begin(), moreTypes.end());
    types_ = std::make_unique<hostkit::NodeTypeScope>(taken);
    registered_ = ptl::RegisterClassRows(rows);
  }
  void Release() {
    hostimpl::ReleasePlugins();
    types_.reset();
    hostimpl::ResetDescriptions();
    res_.Free();
  }
  // The resources were read and every asked class was found and registered.
  bool AllRegistered() const { return resourcesRead_ && found_ == wanted_ && registered_ == wanted_; }

 private:
  GeResource res_;
  std::unique_ptr<hostkit::NodeTypeScope> types_;
  Bool resourcesRead_ = FALSE;
  LONG wanted_ = 0;
  LONG found_ = 0;
  LONG registered_ = 0;
};

// The rows a suite registers stay for the suite's life; each test gets a fresh document.
class RowsTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { rows.Release(); }
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  static inline PluginRows rows;
  hostkit::DocFixture f;
};

class CacheRowsTest : public RowsTest {
 protected:
  // The root caches in `mode` under `name`, into the folder it is given (choice 1).
  CacheRowsTest(LONG mode, const char* name) : mode_(mode), name_(name) {}

  // The plug-in's rows of the scene root and of `classes`, the scene hook, and nodes of the node
  // base for `standIns`, kinds whose host class is not under test.
  static void RegisterCacheRows(const Filename& pluginFolder, std::initializer_list<LONG> classes,
                                std::vector<LONG> standIns = {}) {
    std::vector<LONG> ids = {ID_TOLUM_SCENE_ROOT};
    ids.insert(ids.end(), classes.begin(), classes.end());
    std::vector<LONG> more = standIns;
    more.push_back(ID_TOLUM_SCENE_HOOK);
    rows.Register(pluginFolder, ids, more);
    using hostimpl::NodeKind;
    typesOk_ = true;
    for (LONG id : standIns)
      typesOk_ = hostkit::RegisterTestType(id, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>) && typesOk_;
    typesOk_ = hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook,
                                         hostkit::AllocData<QUARN_GLOBAL::QUARN_TOLUM::TolumHook>) && typesOk_;
  }

  void SetUp() override {
    RowsTest::SetUp();
    ASSERT_TRUE(typesOk_);
    previous_ = QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory();
    QUARN_GLOBAL::QUARN_TOLUM::InstallPluginEngineFactory();
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    dir_ = std::filesystem::temp_directory_path() / (suite + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    root = f.Add(ID_TOLUM_SCENE_ROOT, "root");
    ASSERT_NE(root, nullptr);
    BaseContainer* bc = root->GetDataInstance();
    bc->SetLong(TLSERVER_CACHE_MODE, mode_);
    bc->SetLong(TLSERVER_CACHE_FOLDERCHOICE, 1);
    bc->SetString(TLSERVER_CACHE_FOLDER, String(dir_.string()));
    bc->SetString(TLSERVER_CACHE_NAME, String(name_.c_str()));
  }
  void TearDown() override {
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Presses button `id` of `node`.
  static Bool Press(BaseList2D* node, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // Presses button `id` of the scene root.
  Bool Press(LONG id) { return Press(root, id); }
  bool StepTo(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    return f.Step();
  }
  // The document steps frames 0 to `last`; each leaves the root's frame file of that frame.
  void ExpectEveryFrameRecorded(LONG last) {
    for (LONG frame = 0; frame <= last; ++frame) {
      ASSERT_TRUE(StepTo(frame));
      char file[32];
      std::snprintf(file, sizeof file, "%05d.cache", int(frame));
      EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / (name_ + file))) << name_ << file;
    }
  }
  // The cache's link `linkId` holds the time window the root made next to itself.
  void ExpectTimeWindow(BaseObject* cache, LONG linkId, LONG windowType) {
    BaseObject* window = root->GetNext();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetType(), windowType);
    EXPECT_EQ(cache->GetDataInstance()->GetLink(linkId, f.doc()), window);
  }

  std::filesystem::path dir_;
  BaseObject* root = nullptr;

 private:
  LONG mode_;
  std::string name_;
  const QUARN_GLOBAL::QUARN_TOLUM::EngineFactory* previous_ = nullptr;
  static inline bool typesOk_ = false;
};

}  // namespace plugin_rows
