// Test support for the gas operators: the grid-operator scene of the channels with the channel
// classes these operators link (fire, fuel, temperature, a velocity-type channel) and the gas
// solver stand-in, whose divergence source takes the expansion. The nodes are plain instances of the
// root type without an Init of their own: a parameter a test does not set reads as the engine's
// fallback, not as the host node's initial value.
//
//   gas_ops::GasScene s(6);                          // 6 cells a side at 0.1
//   BaseObject* fire = s.AddFire("fire", 700.0);
//   s.Build();
//   s.Grid(fire).At(2, 2, 2) = 1.0;
//   grid_ops::RunPool(*s.As<GridCombustion>(node), 3);
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "fluids/grid_combustion.h"
#include "fluids/grid_variable_density.h"
#include "solvers/fluid_step_test_owner.h"

namespace gas_ops {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using grid_ops::DGrid;
using V = Vec3D<double>;

constexpr LONG kCombustionNode = 1300042;
constexpr LONG kVariableDensityNode = 1300125;
constexpr LONG kFuelNode = 1300028;
constexpr LONG kTemperatureNode = 1300112;
constexpr LONG kVelocityNode = 1399040;  // a velocity-type channel as a node of its own
constexpr LONG kRefuseNode = 1399041;    // a constraint that refuses without changing the factor

class RefusingConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool Evaluate(const V&, double&, void*, LONG) override { return false; }
};

inline constexpr EngineClassRow kRows[] = {
    {kCombustionNode, MakeEngineObject<GridCombustion>},
    {kVariableDensityNode, MakeEngineObject<GridVariableDensity>},
    {grid_ops::kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {grid_ops::kFireNode, MakeEngineObject<FireGridChannel<double, DGrid>>},
    {kFuelNode, MakeEngineObject<FuelGridChannel<double, DGrid>>},
    {kTemperatureNode, MakeEngineObject<TemperatureGridChannel<double, DGrid>>},
    {grid_ops::kVectorNode, MakeEngineObject<VectorGridChannel<V, DGrid>>},
    {kVelocityNode, MakeEngineObject<VelocityGridChannel<V, DGrid>>},
    {grid_ops::kSolverNode, MakeEngineObject<fluid_test::StandInSolver>},
    {grid_ops::kCutNode, MakeEngineObject<grid_ops::CutConstraint>},
    {kRefuseNode, MakeEngineObject<RefusingConstraint>},
};

// A scene of n cells a side (0.1 each) at a substep of 0.04 s.
struct GasScene : grid_ops::OpScene {
  explicit GasScene(int n) : OpScene(kRows) { box = V(n * grid_ops::kCell, n * grid_ops::kCell, n * grid_ops::kCell); }

  BaseObject* AddFire(const char* name, double ignition) {
    BaseObject* op = AddScalarChannel(name, 0.0, 2.0, grid_ops::kFireNode);
    hostkit::SetParam(op, kChannelParamCombustion0, GeData(ignition));
    return op;
  }
  BaseObject* AddFuel(const char* name, LONG ignition) {
    BaseObject* op = AddScalarChannel(name, 0.0, 10.0, kFuelNode);
    hostkit::SetParam(op, kChannelParamCombustion0, GeData(ignition));
    return op;
  }
  // Its divergence source is fitted to the scene's box when the scene is built.
  BaseObject* AddGasSolver(const char* name) { return Add(grid_ops::kSolverNode, name); }
  void Build() {
    OpScene::Build();
    for (const auto& [host, obj] : scene->GetContainer(kCategorySolver))
      if (auto* solver = dynamic_cast<fluid_test::StandInSolver*>(obj)) {
        solver->divergence.FitToBounds(V(), box);
        solver->divergence.Reset();
      }
  }
  DGrid& Grid(const BaseList2D* channel, int component = 0) const {
    if (auto* scalar = As<Channel_Dynamic<double, DGrid>>(channel)) return *scalar->GetGrid(component);
    return *As<Channel_Dynamic<V, DGrid>>(channel)->GetGrid(component);
  }
  DGrid& Divergence(const BaseList2D* solver) const { return *As<fluid_test::StandInSolver>(solver)->divergence.GetGrid(0); }
  // Runs a node as the scene's pool does, with `workers` workers.
  void Run(const BaseList2D* node, LONG workers) {
    scene->SetThreads(workers);
    grid_ops::RunPool(*As<iObject>(node), workers);
  }
};

// Both operators: grid operators of category 4 run on the pool in stage 7 at priority 20, never on
// cached frames.
inline void ExpectStageSevenPoolOperator(const iObject& op, int type) {
  EXPECT_EQ(op.GetTypeId(), type);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  ULONG flags = 0;
  op.GetDataFlags(flags);
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(op.GetStageMask(), 1u << 7);
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_FALSE(op.IsSerial());
  EXPECT_FALSE(op.IsIterative());
  EXPECT_FALSE(op.RunsOnCachedFrame());
}

}  // namespace gas_ops
