// A document stepped by the frame driver through the scene hook: a gas container (the real row,
// a plain node of the root type, so parameters the test does not set take the engine's
// fallbacks), content that changes whenever time moves (as an emitter does, so the frames run),
// and a gravity force linked to the container; bottom and top are open.
#include <gtest/gtest.h>

#include <cmath>

#include "fluids/gas_test_fixture.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"

namespace {

using namespace gas_test;
using hostimpl::NodeKind;

class GasDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    RegisterRootType();
    for (const EngineClassRow& r : kGasRows) RegisterPlainNode(r.pluginId);
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
  }
  void TearDown() override { InstallEngineFactory(previous_); }

  static TolumHook* HookOf(hostkit::DocFixture& f) {
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    return hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  }

  hostkit::NodeTypeScope types_{kSceneRootType, ID_TOLUM_SCENE_HOOK, kContainerNode, kGravityNode, kBoxNode};
  EngineFactory factory_{kGasRows};
  const EngineFactory* previous_ = nullptr;
};

TEST_F(GasDocument, HookFindsTheSolverAndItsMembersWhileTheGasFalls) {
  hostkit::DocFixture f;
  f.doc()->SetFps(25);
  BaseObject* root = f.Add(kSceneRootType, "root");
  hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
  hostkit::SetParam(root, kRootScale, GeData(1.0));
  hostkit::SetParam(root, kRootCellSize, GeData(kCell));
  hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
  hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
  hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
  hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
  hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
  hostkit::SetParam(root, kRootSubsteps, GeData(LONG(1)));
  BaseObject* gravity = f.Add(kGravityNode, "gravity", root);
  hostkit::SetParam(gravity, Force_Gravity::kParamDirection, GeData(Vector(0, -9.81, 0)));
  hostkit::SetParam(gravity, Force_Gravity::kParamStrength, GeData(1.0));
  BaseObject* gas = f.Add(kContainerNode, "gas", root);
  hostkit::SetParam(gas, kSize, GeData(Vector(1.2)));
  hostkit::SetParam(gas, Grid_Incompressibility::kParamDensity, GeData(1.23));
  hostkit::SetParam(gas, kParamSolverIterations, GeData(LONG(200)));
  hostkit::SetParam(gas, kParamSolverAccuracy, GeData(0.5));
  hostkit::SetParam(gas, kLinearSolver, GeData(LONG(0)));
  hostkit::SetParam(gas, GridBoundary::kParamLowY, GeData(LONG(0)));
  hostkit::SetParam(gas, GridBoundary::kParamHighY, GeData(LONG(0)));
  hostkit::AddToList(gas, VelocityGridEmitter::kParamForces, gravity);
  BaseObject* box = f.Add(kBoxNode, "content", root);
  hostkit::SetParam(box, kParamBoxMin, GeData(Vector(0.35)));
  hostkit::SetParam(box, kParamBoxMax, GeData(Vector(0.85)));

  for (LONG frame = 0; frame < 4; ++frame) {
    f.doc()->SetTime(BaseTime(frame, 25));
    ASSERT_TRUE(f.Step());
  }
  TolumHook* hook = HookOf(f);
  ASSERT_NE(hook, nullptr);
  auto* solver = dynamic_cast<FluidSolver*>(hook->FindSolver(gas));
  ASSERT_NE(solver, nullptr);
  EXPECT_EQ(hook->FindSolverVelocityChannel(gas), solver->GetVelocityChannel());
  EXPECT_EQ(hook->FindSolverBoundary(gas), solver->GetGridBoundary());
  EXPECT_EQ(hook->FindSolver(box), nullptr);
  EXPECT_EQ(hook->FindSolverVelocityChannel(box), nullptr);
  EXPECT_EQ(hook->FindSolverBoundary(box), nullptr);

  // The gas falls through the open bottom: two substeps of 0.02 s per simulated frame.
  const EGrid<double, double>& v = *solver->GetVelocityChannel()->GetGrid(1);
  double fastest = 0.0;
  for (std::int64_t i = 0; i < v.count; ++i) {
    ASSERT_TRUE(std::isfinite(v.cells[i]));
    fastest = std::max(fastest, std::fabs(v.cells[i]));
  }
  EXPECT_GT(fastest, 0.1);
  EXPECT_GE(solver->GetSquaredSpeedBound(), fastest * fastest);
  EXPECT_EQ(solver->GetPool(), nullptr);  // ended with its substep
}

}  // namespace
