// The math and the scripted channel operators as the cell iterator runs them: their modes and
// scripts on scalar, vector and velocity targets, their idle cases, and the same bits for any
// worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "channels/channel_operator_coffee.h"
#include "channels/channel_operator_math.h"
#include "channels/grid_operator_test_fixture.h"
#include "core/channel_cell_record.h"
#include "emitters/emitter_test_support.h"
#include "emitters/grid_cell_emitter.h"
#include "host/c4d_noise.h"
#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

// Each id is used twice, as the key of a factory row in Rows() and as the type CellOps passes to
// s.Add, so the two places have to stay in step.
constexpr LONG kEmitterNode = 1300121, kMathNode = 1300056, kScriptNode = 1300059, kFluidNode = 1399330;

// Copies the fixture's shared rows and appends the four node types these tests add, so the shared
// table itself stays unchanged.
std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kEmitterNode, MakeEngineObject<Grid_CellEmitter>});
  rows.push_back({kMathNode, MakeEngineObject<ChannelOperator_Math>});
  rows.push_back({kScriptNode, MakeEngineObject<ChannelOperator_Coffee>});
  rows.push_back({kFluidNode, MakeEngineObject<fluid_test::StandInSolver>});
  return rows;
}

// A scene of 0.1 cells whose channels span `box`, with one cell iterator over a target.
struct CellOps {
  // With 0.1 cells the default extent gives 6 x 5 x 7 cells. The three counts differ, so a mix-up
  // of two axes shows up as a wrong cell. The box is set here, ahead of the Build call each test
  // makes once its nodes are added.
  explicit CellOps(const V& extent = V{0.6, 0.5, 0.7}) : rows(Rows()), s(rows) { s.box = extent; }

  // The constant vector is fixed at (1, 1, 1) while the real constant is the caller's. A vector
  // test that passes 5.0 can therefore tell which of the two the operator used: a cell of 0.2
  // becomes 1.2 with the vector and 5.2 with the real.
  BaseObject* Math(LONG mode, double constant) {
    BaseObject* op = s.Add(kMathNode, "math");
    hostkit::SetParam(op, ChannelOperator_Math::kParamMode, GeData(mode));
    hostkit::SetParam(op, ChannelOperator_Math::kParamConstant, GeData(constant));
    hostkit::SetParam(op, ChannelOperator_Math::kParamConstantVector, GeData(Vector(1, 1, 1)));
    return op;
  }
  BaseObject* Script(const char* text, double intensity = 1.0) {
    BaseObject* op = s.Add(kScriptNode, "script");
    hostkit::SetParam(op, ChannelOperator_Coffee::kParamIntensity, GeData(intensity));
    hostkit::SetParam(op, kCoffeeParamScript, GeData(String(text)));
    return op;
  }
  BaseObject* Emitter(BaseObject* target, std::initializer_list<BaseObject*> operators) {
    BaseObject* e = s.Add(kEmitterNode, "cells");
    hostkit::SetLinkParam(e, Grid_CellEmitter::kParamTarget, target);
    for (BaseObject* o : operators) hostkit::AddToList(e, Grid_CellEmitter::kParamOperators, o);
    hostkit::SetParam(e, Grid_CellEmitter::kParamSolverChannel, GeData(LONG(Grid_CellEmitter::kSolverVelocity)));
    return e;
  }
  // A stand-in fluid whose velocity the iterator can target; fit after Build.
  BaseObject* Fluid() { return s.Add(kFluidNode, "gas"); }
  // Reads the channel's parameters and then sizes its grids to the box the scene's own channels
  // use. The reference points into the solver that the scene holds, so it must not outlive the
  // CellOps it came from.
  VelocityChannel& FitFluid(BaseObject* fluid) {
    auto* solver = s.As<fluid_test::StandInSolver>(fluid);
    solver->velocity.ReadParameters(0);
    EXPECT_TRUE(solver->velocity.FitToBounds(V{}, s.box));
    return solver->velocity;
  }
  // One pass of the iterator on `workers` workers.
  Grid_CellEmitter& Run(BaseObject* emitter, LONG workers) {
    // The scene gets the same count as the worker run below. Script operators make one engine per
    // scene thread when prepared, as EnginesFollowTheThreadCount checks, so the two numbers must
    // agree.
    s.scene->SetThreads(workers);
    Grid_CellEmitter& e = *s.As<Grid_CellEmitter>(emitter);
    emitter_test::RunOnWorkers(e, workers);
    e.Finish();
    return e;
  }

  // Declared ahead of s because members are initialised in declaration order and s is built from
  // rows. Swapped, s would read a vector that does not exist yet.
  std::vector<EngineClassRow> rows;
  OpScene s;
};

// A smooth field that differs in every cell and component.
void Fill(DGrid& g, int component) {
  // Cell (2, 1, 3) of component 1 gets 0.1 + 0.1 + 0.031 + 0.051 + 0.2 = 0.482. No value is below
  // 0.1, so zeroing or doubling a cell always changes it.
  FillGrid(g, [&](std::int32_t i, std::int32_t j, std::int32_t k) {
    return 0.1 + 0.05 * i + 0.031 * j + 0.017 * k + 0.2 * component;
  });
}

// The iterator leaves the outermost layer of cells as it was. On 6 x 5 x 7 cells that makes 4 x 3
// x 5 = 60 of 210 interior.
bool Interior(const DGrid& g, std::int32_t i, std::int32_t j, std::int32_t k) {
  return i > 0 && j > 0 && k > 0 && i < g.nx - 1 && j < g.ny - 1 && k < g.nz - 1;
}

TEST(ChannelOperatorMath, ModesOnAScalarChannel) {
  struct Case {
    LONG mode;
    double constant;
    double (*expected)(double c);
  };
  // On a scalar, mode 3 is a dot product of one component and so equals mode 2. Modes 4 and 5 use
  // 0.3 because the filled interior runs from 0.198 to 0.478, which puts cells on both sides of
  // the limit. Modes 6 and -1 lie just outside the known range and must leave the value alone.
  const Case cases[] = {
      {0, 2.0, [](double c) { return c + 2.0; }},
      {1, 2.0, [](double c) { return c - 2.0; }},
      {2, 2.0, [](double c) { return c * 2.0; }},
      {3, 2.0, [](double c) { return c * 2.0; }},
      {4, 0.3, [](double c) { return std::min(c, 0.3); }},
      {5, 0.3, [](double c) { return std::max(c, 0.3); }},
      {6, 2.0, [](double c) { return c; }},
      {-1, 2.0, [](double c) { return c; }},
  };
  for (const Case& c : cases) {
    CellOps f;
    BaseObject* target = f.s.AddScalarChannel("smoke", 0.0, 10.0);
    BaseObject* emitter = f.Emitter(target, {f.Math(c.mode, c.constant)});
    f.s.Build();
    DGrid& g = *f.s.Scalar(target)->GetGrid(0);
    Fill(g, 0);
    // A copy, since the operator writes its results into the same grid it reads.
    const std::vector<double> before = Cells(g);
    ASSERT_TRUE(f.Run(emitter, 2).HasState(kStateEnabled));
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          // The comparison is exact: the expected value comes from the same single operation on
          // the same doubles, so both round alike. Border cells are checked too, against their old
          // value.
          const double v = before[std::size_t(g.Index(i, j, k))];
          EXPECT_EQ(g.At(i, j, k), Interior(g, i, j, k) ? c.expected(v) : v) << "mode " << c.mode;
        }
  }
}

// Mode 2 with constant 1.0 leaves a cell of weight 1 as it is and halves one of weight 0.5; an
// equal operand under mode 4 writes that value.
TEST(ChannelOperatorMath, WeightScalesTheOperand) {
  // Drives the operators by hand, without an emitter, because the test has to choose the weight in
  // the cell record. The weight acts on the operand: 0.8 x (1.0 x 0.5) = 0.4 for mode 2, and
  // min(0.8, 0.8 x 1.0) = 0.8 for mode 4.
  CellOps f;
  BaseObject* target = f.s.AddScalarChannel("smoke", 0.0, 10.0);
  BaseObject* multiply = f.Math(2, 1.0);
  BaseObject* minimum = f.Math(4, 0.8);
  f.s.Build();
  DGrid& g = *f.s.Scalar(target)->GetGrid(0);
  struct Case {
    BaseObject* node;
    double value, weight, expected;
  };
  for (const Case& c : {Case{multiply, 0.8, 1.0, 0.8}, Case{multiply, 0.8, 0.5, 0.4}, Case{minimum, 0.8, 1.0, 0.8}}) {
    auto& op = *f.s.As<ChannelOperator_Math>(c.node);
    // The calls follow the order an operator needs: the target first, then Prepare, which looks
    // for it, then Execute per cell, then Finish.
    op.SetInput(f.s.Scalar(target));
    op.Prepare(0);
    ChannelCellRecord cell;
    cell.cellIndex = g.Index(1, 1, 1);
    cell.weight = c.weight;
    g.cells[cell.cellIndex] = c.value;
    op.Execute(cell);
    op.Finish();
    EXPECT_EQ(g.cells[cell.cellIndex], c.expected);
  }
  // Without a target the operator stays idle.
  auto& idle = *f.s.As<ChannelOperator_Math>(multiply);
  // The loop gave this same node a target, so the links are dropped first; otherwise Prepare could
  // still find the channel.
  idle.ReleaseLinks();
  idle.Prepare(0);
  EXPECT_FALSE(idle.HasState(kStateDataReady));
}

TEST(ChannelOperatorMath, VectorTargets) {
  struct Case {
    const char* name;
    LONG mode;
    bool useVector, scalarOperand;
    V (*expected)(const V& c, double s);  // s: the scalar operand's value
  };
  // Traced at cell (1, 1, 1), whose filled vector is (0.198, 0.398, 0.598): the dot product writes
  // 1.194 into x, the constant vector gives (1.198, 1.398, 1.598), and the scalar operand, 0.598
  // there, gives (0.796, 0.996, 1.196).
  const Case cases[] = {
      // The dot product with (1, 1, 1) goes into x; y and z keep their values.
      {"dot into x only", 3, false, false, [](const V& c, double) { return V{c.x + c.y + c.z, c.y, c.z}; }},
      // No operand and the flag clear: the constant vector, never the constant real (5).
      {"constant vector", 0, false, false, [](const V& c, double) { return c + V{1, 1, 1}; }},
      {"scalar operand on every axis", 0, false, true, [](const V& c, double s) { return c + V{s, s, s}; }},
  };
  for (const Case& c : cases) {
    CellOps f;
    BaseObject* target = f.s.AddVectorChannel("wind", 0.0, 10.0);
    BaseObject* math = f.Math(c.mode, 5.0);
    BaseObject* operand = nullptr;
    if (c.scalarOperand) {
      operand = f.s.AddScalarChannel("operand", 0.0, 10.0);
      hostkit::SetLinkParam(math, ChannelOperator_Math::kParamOperand, operand);
    }
    BaseObject* emitter = f.Emitter(target, {math});
    f.s.Build();
    VectorGridChannelD& v = *f.s.Vector3(target);
    for (int k = 0; k < 3; ++k) Fill(*v.GetGrid(k), k);
    if (operand) Fill(*f.s.Scalar(operand)->GetGrid(0), 2);
    // One grid's index serves all three components and the scalar operand, as these channels share
    // the same cell layout. The velocity test below cannot do this.
    const DGrid& g = *v.GetGrid(0);
    std::vector<std::vector<double>> before;
    for (int k = 0; k < 3; ++k) before.push_back(Cells(*v.GetGrid(k)));
    f.Run(emitter, 3);
    if (operand) {
      EXPECT_EQ(f.s.As<ChannelOperator_Math>(math)->GetScalarOperand(), f.s.Scalar(operand));
    }
    for (std::int32_t z = 1; z < g.nz - 1; ++z)
      for (std::int32_t y = 1; y < g.ny - 1; ++y)
        for (std::int32_t x = 1; x < g.nx - 1; ++x) {
          const std::size_t i = std::size_t(g.Index(x, y, z));
          const V was{before[0][i], before[1][i], before[2][i]};
          const double s = operand ? f.s.Scalar(operand)->GetGrid(0)->cells[i] : 0.0;
          const V want = c.expected(was, s);
          // Allows a few units in the last place, since a sum of three terms may round differently
          // when added in another order.
          for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(v.GetGrid(k)->cells[i], want[k]) << c.name << " axis " << k;
        }
  }
}

// A velocity target is read and written at each cell's three faces; the dot product goes onto
// the x face.
TEST(ChannelOperatorMath, VelocityTargetsWorkOnFaces) {
  for (LONG mode : {0, 3}) {
    CellOps f;
    BaseObject* fluid = f.Fluid();
    BaseObject* emitter = f.Emitter(fluid, {f.Math(mode, 5.0)});
    f.s.Build();
    VelocityChannel& v = f.FitFluid(fluid);
    std::vector<std::vector<double>> before;
    for (int k = 0; k < 3; ++k) {
      Fill(*v.GetGrid(k), k);
      before.push_back(Cells(*v.GetGrid(k)));
    }
    f.Run(emitter, 2);
    // The loop runs over cells and skips the border layer; the face grids are not used for its
    // limits.
    const VecInt3D n{6, 5, 7};  // cells of the default extent
    for (std::int32_t z = 1; z < n.z - 1; ++z)
      for (std::int32_t y = 1; y < n.y - 1; ++y)
        for (std::int32_t x = 1; x < n.x - 1; ++x) {
          V was, now;
          for (int k = 0; k < 3; ++k) {
            // Each component asks its own grid for the index. Face grids can differ in row length,
            // so an index taken from one may name another face in the next.
            const std::size_t at = std::size_t(v.GetGrid(k)->Index(x, y, z));
            was[k] = before[std::size_t(k)][at];
            now[k] = v.GetGrid(k)->cells[at];
          }
          const V want = mode == 0 ? was + V{1, 1, 1} : V{was.x + was.y + was.z, was.y, was.z};
          for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(now[k], want[k]) << "mode " << mode << " axis " << k;
        }
  }
}

// Under the default script a cell of 0.3 becomes (0.3 + Noise at the cell centre) x the weight.
TEST(ChannelOperatorCoffee, DefaultScriptAddsNoise) {
  CellOps f;
  BaseObject* target = f.s.AddScalarChannel("smoke", 0.0, 10.0);
  BaseObject* node = f.Script("");
  hostkit::SetParam(node, kCoffeeParamScript, GeData(DefaultChannelOperatorScript()));
  f.s.Build();
  auto& op = *f.s.As<ChannelOperator_Coffee>(node);
  DGrid& g = *f.s.Scalar(target)->GetGrid(0);
  op.SetInput(f.s.Scalar(target));
  op.Prepare(0);
  ASSERT_TRUE(op.HasState(kStateDataReady)) << op.GetScriptHost()->GetErrorText().Std();
  // The first position is the centre of cell (2, 1, 3); the second lies outside the box while the
  // index stays the same. The noise must thus come from the record's position and not be worked
  // out from the index.
  for (const V p : {V{0.25, 0.15, 0.35}, V{1.05, 0.0, -2.5}}) {
    ChannelCellRecord cell;
    cell.cellIndex = g.Index(2, 1, 3);
    cell.position = p;
    cell.weight = 0.5;
    // Written anew for each position, because Execute overwrites the cell and the second pass
    // would otherwise start from the first one's result.
    g.cells[cell.cellIndex] = 0.3;
    op.Execute(cell);
    EXPECT_DOUBLE_EQ(g.cells[cell.cellIndex], (0.3 + Noise(Vector(p.x, p.y, p.z))) * 0.5);
  }
  op.Finish();
}

// A vector channel goes through its three grids at the cell index, a velocity channel through the
// record's three faces.
TEST(ChannelOperatorCoffee, VectorAndVelocityChannels) {
  for (bool velocity : {false, true}) {
    CellOps f;
    BaseObject* target = velocity ? f.Fluid() : f.s.AddVectorChannel("wind", 0.0, 10.0);
    // At intensity 0.5 a cell of (0.198, 0.398, 0.598) becomes (0.396, 0.796, 1.696). The extra
    // 0.5 on z alone shows that the components are not swapped.
    BaseObject* emitter = f.Emitter(target, {f.Script("main(op) { return cell_value * 2 + vector(0, 0, intensity); }", 0.5)});
    f.s.Build();
    // The two branches yield pointers to unrelated channel types, so one is cast to the shared
    // base to give the conditional a single type. The checks below then treat both targets alike.
    Channel_Dynamic<V, DGrid>* channel =
        velocity ? static_cast<Channel_Dynamic<V, DGrid>*>(&f.FitFluid(target)) : f.s.Vector3(target);
    std::vector<std::vector<double>> before;
    for (int k = 0; k < 3; ++k) {
      Fill(*channel->GetGrid(k), k);
      before.push_back(Cells(*channel->GetGrid(k)));
    }
    f.Run(emitter, 2);
    for (int k = 0; k < 3; ++k) {
      const DGrid& g = *channel->GetGrid(k);
      // Doubling a filled value always changes it, so an unchanged cell is one the iterator did
      // not visit. The count keeps the test from passing when no cell was written at all.
      int changed = 0;
      for (std::int32_t z = 0; z < g.nz; ++z)
        for (std::int32_t y = 0; y < g.ny; ++y)
          for (std::int32_t x = 0; x < g.nx; ++x) {
            const double was = before[std::size_t(k)][std::size_t(g.Index(x, y, z))];
            if (g.At(x, y, z) != was) {
              ++changed;
              EXPECT_DOUBLE_EQ(g.At(x, y, z), was * 2 + (k == 2 ? 0.5 : 0.0)) << velocity << " " << k;
            }
          }
      EXPECT_GT(changed, 0) << velocity << " " << k;
    }
  }
}

// No "main": every visited cell becomes 0. A script that does not compile leaves the channel
// alone and is printed once however many substeps try it.
TEST(ChannelOperatorCoffee, MissingMainAndBrokenScripts) {
  struct Case {
    const char* script;
    bool zeroes;
  };
  for (const Case& c : {Case{"helper(x) { return x; }", true}, Case{"main(op) {\n  return cell_value +;\n}", false}}) {
    // The console log is shared by the cases, so it is emptied before each; the line count below
    // would otherwise include earlier output.
    hostimpl::ClearLogs();
    CellOps f;
    BaseObject* target = f.s.AddScalarChannel("smoke", 0.0, 10.0);
    BaseObject* node = f.Script(c.script);
    BaseObject* emitter = f.Emitter(target, {node});
    f.s.Build();
    DGrid& g = *f.s.Scalar(target)->GetGrid(0);
    Fill(g, 0);
    const std::vector<double> before = Cells(g);
    // Two passes of three workers give the broken script several chances to report its error, yet
    // a single line is expected.
    f.Run(emitter, 3);
    f.Run(emitter, 3);
    const std::size_t inner = std::size_t(g.Index(2, 2, 2));
    EXPECT_EQ(g.cells[inner], c.zeroes ? 0.0 : before[inner]) << c.script;
    const std::vector<std::string> lines = hostimpl::ConsoleLines();
    if (c.zeroes) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("script: script error, line 2, column ", 0), 0u) << lines[0];
    }
  }
}

// Thread count 3 gives three engines; a zero substep leaves the operator idle.
TEST(ChannelOperatorCoffee, EnginesFollowTheThreadCount) {
  CellOps f;
  BaseObject* target = f.s.AddScalarChannel("smoke", 0.0, 10.0);
  BaseObject* wind = f.s.AddVectorChannel("wind", 0.0, 1.0);
  BaseObject* node = f.Script("main(op) { return 1; }");
  f.s.Build();
  auto& op = *f.s.As<ChannelOperator_Coffee>(node);
  // A scalar channel after a vector one leaves no stale vector input behind.
  op.SetInput(f.s.Vector3(wind));
  EXPECT_EQ(op.GetVectorInput(), f.s.Vector3(wind));
  op.SetInput(f.s.Scalar(target));
  EXPECT_EQ(op.GetInput(), f.s.Scalar(target));
  EXPECT_EQ(op.GetVectorInput(), nullptr);
  // The count has to be set before Prepare, which creates the engines; Finish lets them go again,
  // hence the 0 below.
  f.s.scene->SetThreads(3);
  op.Prepare(0);
  EXPECT_TRUE(op.HasState(kStateDataReady));
  EXPECT_EQ(op.GetScriptHost()->GetEngineCount(), 3);
  op.Finish();
  EXPECT_EQ(op.GetScriptHost()->GetEngineCount(), 0);
  // The target and the thread count are not touched again, so the zero step is what should keep
  // the operator from becoming ready.
  f.s.scene->GetFrameTime().step = 0.0;
  op.Prepare(0);
  EXPECT_FALSE(op.HasState(kStateDataReady));
}

// Both operators under the cell iterator give the same bits for 1, 2, 3 and 8 workers.
TEST(ChannelOperators, SameBitsForAnyWorkerCount) {
  for (bool velocity : {false, true}) {
    std::vector<double> reference;
    for (LONG workers : {1, 2, 3, 8}) {
      // A larger box of 13 x 11 x 17 = 2431 cells, a number that 2, 3 and 8 do not divide, so the
      // workers cannot all get equal shares.
      CellOps f(V{1.3, 1.1, 1.7});
      BaseObject* target = velocity ? f.Fluid() : f.s.AddScalarChannel("smoke", 0.0, 10.0);
      BaseObject* math = f.Math(2, 0.75);
      // Both scripts mix in the cell's position and index, so a worker that used another cell's
      // data would change the result.
      BaseObject* script = f.Script(velocity ? "main(op) { return cell_value + vector(Noise(physical_pos), 0, cell_index); }"
                                             : "main(op) { return cell_value + Noise(physical_pos) + cell_index; }");
      BaseObject* emitter = f.Emitter(target, {script, math});
      f.s.Build();
      std::vector<DGrid*> grids;
      if (velocity) {
        VelocityChannel& v = f.FitFluid(target);
        for (int k = 0; k < 3; ++k) grids.push_back(v.GetGrid(k));
      } else {
        grids.push_back(f.s.Scalar(target)->GetGrid(0));
      }
      for (std::size_t k = 0; k < grids.size(); ++k) Fill(*grids[k], int(k));
      f.Run(emitter, workers);
      std::vector<double> result;
      for (DGrid* g : grids) result.insert(result.end(), g->cells, g->cells + g->count);
      // The run with one worker comes first and becomes the reference; the later counts are
      // compared with it without a tolerance.
      if (reference.empty()) {
        reference = result;
        continue;
      }
      ASSERT_EQ(result, reference) << (velocity ? "velocity" : "scalar") << ", " << workers << " workers";
    }
  }
}

}  // namespace
