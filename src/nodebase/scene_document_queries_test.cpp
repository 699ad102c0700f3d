/*
 * Checks how scenes are found from an object, from a node's own document and from a document as a
 * whole. Root objects are added first, then a step lets the scene hook build its map from root to
 * scene, and the answers are compared with that map. Without the step the map has no scene for a
 * new root.
 */
#include <gtest/gtest.h>

#include "core/scene_queries.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

class DocumentQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using hostimpl::NodeKind;
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
  }
  // Needs the scene hook in the document; the reference is to the hook's own map, so it shows
  // later changes.
  const TolumSceneMap& Scenes() {
    return dynamic_cast<TolumHook*>(f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK)->GetNodeData())->GetScenes();
  }
  // Null for a root without a scene, which is why tests assert a result before comparing with it.
  TolumScene* SceneOf(BaseObject* root) {
    auto it = Scenes().find(root);
    return it == Scenes().end() ? nullptr : it->second.get();
  }

  hostkit::DocFixture f;
};

TEST_F(DocumentQueries, FindSceneOfObjectLooksAboveTheObject) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* nested = f.Add(kSceneRootType, "nested", a);
  BaseObject* inA = f.Add(Onull, "inA", a);
  BaseObject* deep = f.Add(Onull, "deep", inA);
  BaseObject* outside = f.Add(Onull, "outside");
  ASSERT_TRUE(f.Step());
  ASSERT_NE(SceneOf(a), nullptr);

  EXPECT_EQ(FindSceneOfObject(inA, f.doc()), SceneOf(a));
  EXPECT_EQ(FindSceneOfObject(deep, f.doc()), SceneOf(a));
  EXPECT_EQ(FindSceneOfObject(outside, f.doc()), nullptr);
  // A root is not its own scene: only a root above it answers.
  EXPECT_EQ(FindSceneOfObject(a, f.doc()), nullptr);
  // The nested root has a scene root above it and so answers with that one's scene.
  EXPECT_EQ(FindSceneOfObject(nested, f.doc()), SceneOf(a));
  // Disabled scenes are not found.
  a->SetDeformMode(FALSE);
  // Switching the root off takes effect at once, with no further step.
  EXPECT_EQ(FindSceneOfObject(inA, f.doc()), nullptr);
  EXPECT_EQ(FindSceneOfObject(inA, nullptr), nullptr);
}

TEST_F(DocumentQueries, SceneOfANodeComesThroughItsOwnDocument) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* inA = f.Add(Onull, "inA", a);
  BaseObject* outside = f.Add(Onull, "outside");
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(GetSceneOfNode(inA), SceneOf(a));
  EXPECT_EQ(GetSceneOfNode(outside), nullptr);
  EXPECT_EQ(GetSceneOfNode(nullptr), nullptr);
  BaseObject* loose = BaseObject::Alloc(Onull);
  EXPECT_EQ(GetSceneOfNode(loose), nullptr) << "no document";
  BaseObject::Free(loose);
  // Another document's hook knows nothing of the node.
  hostkit::DocFixture other;
  BaseObject* root = other.Add(kSceneRootType, "root");
  BaseObject* below = other.Add(Onull, "below", root);
  EXPECT_EQ(GetSceneOfNode(below), nullptr) << "not stepped yet";
  ASSERT_TRUE(other.Step());
  EXPECT_NE(GetSceneOfNode(below), nullptr);
  // Both documents now have a scene, and the node is answered from its own.
  EXPECT_NE(GetSceneOfNode(below), SceneOf(a));
}

TEST_F(DocumentQueries, FirstSceneEvenDisabledWhileAnotherIsEnabled) {
  EXPECT_EQ(FindFirstSceneInDocument(f.doc()), nullptr);  // no scenes at all
  EXPECT_EQ(FindFirstSceneInDocument(nullptr), nullptr);
  f.Add(kSceneRootType, "a");
  f.Add(kSceneRootType, "b");
  ASSERT_TRUE(f.Step());
  ASSERT_EQ(Scenes().size(), 2u);
  // Taken from the map and not from the order of adding, as the map decides which scene comes
  // first.
  BaseObject* first = Scenes().begin()->first;
  BaseObject* second = std::next(Scenes().begin())->first;
  TolumScene* firstScene = Scenes().begin()->second.get();

  EXPECT_EQ(FindFirstSceneInDocument(f.doc()), firstScene);
  first->SetDeformMode(FALSE);
  // The first scene is still the answer although it is off, because the second is on; with both
  // off the result is null.
  EXPECT_EQ(FindFirstSceneInDocument(f.doc()), firstScene);
  second->SetDeformMode(FALSE);
  EXPECT_EQ(FindFirstSceneInDocument(f.doc()), nullptr);
  first->SetDeformMode(TRUE);
  EXPECT_EQ(FindFirstSceneInDocument(f.doc()), firstScene);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
