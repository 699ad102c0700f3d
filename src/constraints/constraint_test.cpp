#include <gtest/gtest.h>

#include "constraints/constraint_classes.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Records the calls an owner makes around a step.
class Recording : public Constraint {
 public:
  using Constraint::Constraint;
  void Prepare(void* owner) override { calls.push_back(owner == this ? "prepare self" : "prepare"); }
  void Finish() override { calls.push_back("finish"); }
  std::vector<std::string> calls;
};

TEST(Constraint, BaseReportsCategoryFlagsAndClassFlag) {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddProbe("c");
  NoiseConstraint c(op, f.scene.get());
  EXPECT_EQ(c.GetCategory(), 11);
  EXPECT_EQ(c.GetTypeId(), 20);
  EXPECT_TRUE(c.HasDataFlag(kDataBitConstraint));
  double factor = 0.75;
  EXPECT_TRUE(c.Evaluate(QUARN_GLOBAL::Vec3D<double>(1, 2, 3), factor, nullptr, 0));
  EXPECT_EQ(factor, 0.75);

  ASSERT_TRUE(c.ReadParameters(0));
  EXPECT_FALSE(c.HasState(kStateClassFlag));
  hostkit::SetParam(op, Constraint::kParamClassFlag, GeData(TRUE));
  ASSERT_TRUE(c.ReadParameters(0));
  EXPECT_TRUE(c.HasState(kStateClassFlag));
}

TEST(Constraint, PrepareAndFinishEveryConstraintOfAList) {
  Recording a, b;
  iBase other;
  std::vector<iBase*> list = {&a, &other, &b};
  PrepareConstraints(list, &a);
  FinishConstraints(list);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"prepare self", "finish"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"prepare", "finish"}));
  PrepareConstraints({}, nullptr);
}

constexpr EngineClassRow kConstraintRows[] = {
    {1300018, MakeEngineObject<VoxelDistanceConstraint>},
    {1300022, MakeEngineObject<GradientConstraint>},
    {1300156, MakeEngineObject<QuadricsConstraint>},
};

TEST(Constraint, ScenesBuildAndCollectConstraintsFromTheirNodes) {
  static const EngineFactory factory(kConstraintRows);
  for (LONG id : {1300018, 1300022, 1300156}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(&factory);
  BaseObject* voxel = f.AddNode(1300018, "voxel");
  BaseObject* gradient = f.AddNode(1300022, "gradient");
  BaseObject* quadrics = f.AddNode(1300156, "quadrics");
  f.Sync();

  BaseObject* owner = f.AddNode(Onull, "owner");
  InExcludeData* list = hostkit::AddToList(owner, 2502, quadrics);
  list->InsertObject(voxel, 0);
  std::vector<iBase*> out;
  CollectConstraints(f.scene.get(), list, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->GetTypeId(), kTypeQuadricsConstraint);
  EXPECT_EQ(out[1]->GetTypeId(), kTypeVoxelDistanceConstraint);

  out.clear();
  CollectConstraints(f.scene.get(), nullptr, out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_NE(f.scene->FindObject(gradient, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeGradientConstraint),
            nullptr);
}

}  // namespace
