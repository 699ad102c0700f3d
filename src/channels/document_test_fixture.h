// Test support for documents stepped by the frame driver over the grid-operator test classes
// (grid_operator_test_fixture.h): the scene hook and the node types registered, the factory
// installed for the test, and a scene root that steps one substep a frame.
//
//   class MyDocument : public grid_ops::DocumentTest {};
//   TEST_F(MyDocument, Steps) {
//     hostkit::DocFixture f;
//     BaseObject* root = AddRoot(f, 30, grid_ops::kCell);
//     ...                                    // nodes under root
//     f.doc()->SetTime(BaseTime(1, 30));
//     f.Step();
//     TolumScene* scene = SceneOf(f, root);
//   }
#pragma once

#include <gtest/gtest.h>

#include "channels/grid_operator_test_fixture.h"
#include "nodebase/scene_hook.h"

namespace grid_ops {

// Documents stepped by the frame driver: the scene hook and this file's node types registered,
// its factory installed for the test, the host's processor count restored afterwards.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<TolumHook>));
    RegisterRootType();
    for (const EngineClassRow& r : kRows) RegisterPlainNode(r.pluginId);
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
  }
  void TearDown() override {
    hostimpl::SetCPUCount(0);
    InstallEngineFactory(previous_);
  }

  static TolumScene* SceneOf(hostkit::DocFixture& f, BaseObject* root) {
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    return data ? data->FindSceneOfRoot(root) : nullptr;
  }
  // A scene root whose simulation space is host space, at the given cell size, one substep a
  // frame from frame 0 to 90.
  static BaseObject* AddRoot(hostkit::DocFixture& f, LONG fps, double cellSize) {
    f.doc()->SetFps(fps);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(cellSize));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
    return root;
  }

  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
};

}  // namespace grid_ops
