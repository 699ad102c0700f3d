/*
 * Checks the fractions constraint against a small stand-alone solver whose grids exist only after
 * Compute. One test sets the solver directly and compares single evaluations with known factors
 * and with a run over many points. The other goes through scene nodes and follows the link from
 * empty, to a wrong object, to a solver, to released. In both, Prepare has to follow each change
 * before the ready state shows it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "constraints/constraint_fractions.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "core/solver_access.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridF = EGrid<float, double>;

// Lets unique_ptr hand the grids made by GridF::Create to gDelete instead of plain delete.
struct GridDeleter {
  void operator()(GridF* g) const { gDelete(g); }
};

// A solver that holds fraction grids of 4 cells of 0.1 a side once `Compute` ran: the cell
// fractions rise by a third per cell along x.
class FractionSolver : public iObject, public iGridSolverAccess {
 public:
  using iObject::iObject;
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  VelocityChannel* GetVelocityChannel() override { return nullptr; }
  GridBoundary* GetGridBoundary() override { return nullptr; }
  const GridF* GetFractionGrid(std::int32_t axis, std::int32_t kind) const override {
    auto it = grids.find({axis, kind});
    return it == grids.end() ? nullptr : it->second.get();
  }
  void Compute(bool withFaces = true) {
    for (auto key : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1}}) {
      // Skipping the face keys leaves them out of the map on a first run, so GetFractionGrid
      // answers null for them and Prepare refuses to become ready.
      if (key.second == 1 && !withFaces) continue;
      grids[key].reset(GridF::Create(VecInt3D(4, 4, 4), V(0.4, 0.4, 0.4), 0.1f, 60, V(0, 0, 0)));
    }
    GridF& cells = *grids[{0, 0}];
    // The columns along x hold 0, 1/3, 2/3 and 1, the same for each j and k, so only the x
    // coordinate of a test point matters.
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) cells.At(i, j, k) = float(i / 3.0);
  }
  std::map<std::pair<int, int>, std::unique_ptr<GridF, GridDeleter>> grids;
};

TEST(FractionsConstraint, CellFractionsWeighTheValue) {
  FractionSolver solver;
  FractionsConstraint c;
  c.SetIntensity(2.0);
  // This range maps a fraction to itself, so the expected factor is the fraction times the
  // intensity of 2.
  c.SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  c.SetSolver(&solver);

  // Before the solver computed its fractions: neutral.
  c.Prepare(nullptr);
  EXPECT_FALSE(c.HasState(kStateDataReady));
  double value = 0.5;
  EXPECT_TRUE(c.Evaluate(V(0.05, 0.05, 0.05), value, nullptr, 0));
  EXPECT_EQ(value, 0.5);
  // Cell fractions without the face fractions are not enough.
  solver.Compute(false);
  c.Prepare(nullptr);
  EXPECT_FALSE(c.HasState(kStateDataReady));

  solver.Compute();
  c.Prepare(nullptr);
  ASSERT_TRUE(c.HasState(kStateDataReady));
  // The grid stores floats, so the expected third goes through float as well.
  const double third = double(float(1.0 / 3.0));
  struct Case {
    const char* name;
    V p;
    bool result;
    double factor;
  };
  // Sample coordinates are x / 0.1 - 0.5. For x = 0.35 that is 3, the last column, giving 1 x 2 =
  // 2. For x = 0.10 it is 0.5, halfway between 0 and 1/3, giving 1/6 x 2 = 1/3. A factor of 0
  // makes Evaluate return false.
  const Case cases[] = {
      {"open cell: remap(1) x intensity", {0.35, 0.15, 0.25}, true, 2.0},
      {"closed cell stops", {0.05, 0.15, 0.25}, false, 0.0},
      {"between two centres", {0.10, 0.15, 0.25}, true, 2.0 * double(float(0.5 * third))},
      {"beyond the far side: the border cell", {5.0, 0.15, 0.25}, true, 2.0},
      {"before the near side: the border cell", {-5.0, 0.15, 0.25}, false, 0.0},
  };
  for (const Case& k : cases) {
    double v = 1.0;
    EXPECT_EQ(c.Evaluate(k.p, v, nullptr, 0), k.result) << k.name;
    EXPECT_NEAR(v, k.factor, 1e-7) << k.name;
  }
  // All the cases in one run of the chain: the answers of the chain at each point alone.
  std::vector<V> points;
  for (const Case& k : cases) points.push_back(k.p);
  std::vector<double> values(points.size(), 1.0);
  std::vector<std::uint8_t> passed(points.size());
  // The run has to match the single-point chain exactly, so the comparison below uses no
  // tolerance.
  EvaluateConstraintRun(nullptr, {&c}, points, values, passed, 0);
  for (std::size_t n = 0; n < points.size(); ++n) {
    double v = 1.0;
    EXPECT_EQ(passed[n] != 0, EvaluateConstraints(nullptr, {&c}, points[n], v, 0)) << cases[n].name;
    EXPECT_EQ(values[n], v) << cases[n].name;
  }
}

constexpr LONG kSolverNode = 1399200, kFractionsNode = 1399201;
constexpr EngineClassRow kRows[] = {
    {kSolverNode, MakeEngineObject<FractionSolver>},
    {kFractionsNode, MakeEngineObject<FractionsConstraint>},
};

TEST(FractionsConstraint, LinksAFluidSolver) {
  static const EngineFactory factory(kRows);
  for (LONG id : {kSolverNode, kFractionsNode}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(&factory);
  BaseObject* solver = f.AddNode(kSolverNode, "solver");
  BaseObject* op = f.AddNode(kFractionsNode, "fractions");
  BaseObject* other = f.AddNode(Onull, "other");
  f.Sync();
  auto* c = dynamic_cast<FractionsConstraint*>(f.Obj(op));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->ResolveLinks(0));  // nothing linked
  hostkit::SetLinkParam(op, Constraint::kParamLink, other);
  EXPECT_TRUE(c->ResolveLinks(0));  // linked, but no solver
  // The link counts as resolved although the object is no solver; the port just stays empty.
  EXPECT_TRUE(c->GetPorts().HasNoPorts());
  hostkit::SetLinkParam(op, Constraint::kParamLink, solver);
  EXPECT_TRUE(c->ResolveLinks(0));
  EXPECT_EQ(c->GetPorts().GetPort(0), f.Obj(solver));
  // The solver made by the factory has no grids yet, so they are computed before Prepare looks for
  // them.
  static_cast<FractionSolver*>(f.Obj(solver))->Compute();
  c->Prepare(nullptr);
  EXPECT_TRUE(c->HasState(kStateDataReady));
  c->ReleaseLinks();
  EXPECT_TRUE(c->GetPorts().HasNoPorts());
  // With the port emptied Prepare finds no solver and takes the ready state back.
  c->Prepare(nullptr);
  EXPECT_FALSE(c->HasState(kStateDataReady));
}

}  // namespace
