// Test support for the cache nodes: a document with the scene root, the scene hook and a cache
// node under the test's own engine rows, a fresh folder, and the messages a user sends the cache.
//
//   class MyCacheNode : public cache_test::CacheNodeTest {
//    protected:
//     MyCacheNode() : CacheNodeTest(kRows) {}
//     static void SetUpTestSuite() { RegisterTypes(kCacheType, hostkit::AllocData<Node>, kLinkedType); }
//     void SetUp() override { CacheNodeTest::SetUp(); cache = f.Add(kCacheType, "cache", root); ... }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "caches/cache_test_folder.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"

namespace cache_test {

class CacheNodeTest : public FolderTest {
 protected:
  explicit CacheNodeTest(std::span<const QUARN_GLOBAL::QUARN_TOLUM::EngineClassRow> rows) : factory_(rows) {}

  // The root, the hook, the cache node and the kind of node the cache links (an engine node).
  static void RegisterTypes(LONG cacheType, hostimpl::DataAllocator cacheData, LONG linkedType) {
    using hostimpl::NodeKind;
    using QUARN_GLOBAL::QUARN_TOLUM::kSceneRootType;
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{kSceneRootType, ID_TOLUM_SCENE_HOOK, cacheType, linkedType});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook,
                                          hostkit::AllocData<QUARN_GLOBAL::QUARN_TOLUM::TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(cacheType, NodeKind::Object, cacheData));
    ASSERT_TRUE(hostkit::RegisterTestType(linkedType, NodeKind::Object,
                                          hostkit::AllocData<C4D_TolumNode>));
  }
  static void TearDownTestSuite() { types.reset(); }

  void SetUp() override {
    FolderTest::SetUp();
    previous_ = QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory();
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(&factory_);
    root = f.Add(QUARN_GLOBAL::QUARN_TOLUM::kSceneRootType, "root");
    hostkit::SetParam(root, QUARN_GLOBAL::QUARN_TOLUM::kRootCellSize, GeData(0.1));
  }
  void TearDown() override {
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(previous_);
    FolderTest::TearDown();
  }

  // The description check the host runs after a change of `id` on `op`.
  static void Validate(BaseObject* op, BaseDocument* doc, LONG id) {
    const DescID descId(id);
    DescriptionValidate dv;
    dv.doc = doc;
    dv.descid = &descId;
    op->Message(MSG_DESCRIPTION_VALIDATE, &dv);
  }
  Bool Press(LONG button) {
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    return cache->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  String Text(LONG id) const { return cache->GetDataInstance()->GetString(id); }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  QUARN_GLOBAL::QUARN_TOLUM::EngineFactory factory_;
  const QUARN_GLOBAL::QUARN_TOLUM::EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* cache = nullptr;
};

}  // namespace cache_test
