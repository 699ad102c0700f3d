/*
 * Runs the preprocessors over small channels and compares every result with values computed
 * independently or with a copy taken beforehand. The helpers build seeded random channels and
 * simple remap curves, and RunAll steps through the calls from Prepare to Finish. Slabs are
 * executed one after another on the test's own thread, so the tests cover how the work is divided,
 * not simultaneous access. Finish deletes the operators, while channels and constraints stay with
 * the test.
 */
#include "rendering/render_preprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "constraints/constraint.h"
#include "host/color_transform.h"
#include "host/gradient.h"
#include "rendering/ray_marcher.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

// Sets the host's processor count for one scope. The destructor sets it to 0 again, also when a
// failed ASSERT leaves the test early.
struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

// A channel of random values in [0, 1).
RenderScalarChannel* Channel(const VecInt3D& res, unsigned seed = 3) {
  // The origin (-1, 0, 2) and cell size 0.25 reappear in the positions the remap test expects.
  // With the same seed and resolution, each call gives the same cells.
  RenderScalarChannel* c = CreateRenderScalarChannel(res, Vec3D<double>{-1, 0, 2}, 0.25f, 60);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t i = 0; i < c->GetGrid(0)->count; ++i) c->GetGrid(0)->cells[i] = u(rng);
  return c;
}

// Runs a preprocessor through its protocol, one Execute per slab.
void RunAll(RenderGridPreprocessor& p) {
  p.Prepare(0);
  p.PrepareExecute(0);
  // The slab count is valid only after PrepareExecute, and each slab needs exactly one Execute: a
  // second one would remap its cells twice.
  for (LONG i = 0; i < p.GetSlabCount(); ++i) {
    EvaluationThreadData d;
    d.threadIndex = i;
    p.Execute(d);
  }
  p.Finish();
}

BaseContainer CurveSettings(const Gradient& g) {
  BaseContainer bc;
  bc.SetData(1000, GeData(CUSTOMDATATYPE_GRADIENT, g));
  return bc;
}

// Knots at 0 and 1 carry the values 0 and 1, so the curve returns its input.
Gradient Identity() {
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  return g;
}

// Knots at 0 and 1 carry 0.2 and 0.6, which makes the curve 0.2 + 0.4v: an input of 0.5 becomes
// 0.4.
Gradient Squash() {
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(0.2), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(0.6), 1.0, 1.0, 0.5});
  return g;
}

class HalfConstraint : public Constraint {
 public:
  bool Evaluate(const Vec3D<double>&, double& factor, void*, LONG) override {
    factor *= 0.5;
    // True lets the constraints after this one have their turn.
    return true;
  }
};

bool Same(const RenderGrid& a, const RenderGrid& b) {
  // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 would differ. The counts are
  // compared first so that memcmp stays within both blocks.
  return a.count == b.count && std::memcmp(a.cells, b.cells, std::size_t(a.count) * sizeof(double)) == 0;
}

TEST(RenderGridPreprocessor, NoOperatorNoChangeEvenWithNoiseAndConstraints) {
  RenderScalarChannel* c = Channel(VecInt3D{6, 6, 6});
  const RenderGrid before(*c->GetGrid(0));
  RayMarcher marcher(nullptr, nullptr);
  marcher.densityNoise.enabled = true;
  ASSERT_TRUE(marcher.SetNoiseSeed(5));
  HalfConstraint half;
  std::vector<iBase*> constraints{&half};
  RenderGridPreprocessor p(nullptr, nullptr);
  EXPECT_FALSE(p.SetSources(&marcher, nullptr, nullptr, nullptr));
  ASSERT_TRUE(p.SetSources(&marcher, c, nullptr, &constraints));
  // Without an operator Prepare leaves the state unready and no slab is made, so neither the
  // enabled noise nor the halving constraint may touch a cell.
  RunAll(p);
  EXPECT_TRUE(Same(*c->GetGrid(0), before));
  delete c;
}

TEST(RenderGridPreprocessor, RemapNoiseAndConstraintsLeaveTheBorder) {
  const Gradient squash = Squash();
  const BaseContainer settings = CurveSettings(squash);
  std::vector<RenderGrid*> results;
  // The 9 layers in z leave 7 inner ones, so 8 workers are more than there are layers to share
  // out.
  for (LONG n : {1, 2, 3, 8}) {
    CpuCount cpus(n);
    RenderScalarChannel* c = Channel(VecInt3D{7, 6, 9});
    const RenderGrid before(*c->GetGrid(0));
    RayMarcher marcher(nullptr, nullptr);
    marcher.densityNoise.enabled = true;
    marcher.densityNoise.octaves = 3;
    ASSERT_TRUE(marcher.SetNoiseSeed(11));
    HalfConstraint half;
    std::vector<iBase*> constraints{&half};
    RenderGridPreprocessor p(nullptr, nullptr);
    ASSERT_TRUE(AddRemapOperator(p.operators, &settings));
    ASSERT_TRUE(p.SetSources(&marcher, c, nullptr, &constraints));
    RunAll(p);
    // Finish has deleted the operator and emptied the list, so each pass needs a new preprocessor
    // with its own operator.
    EXPECT_TRUE(p.operators.empty());
    const RenderGrid& g = *c->GetGrid(0);
    for (std::int32_t z = 0; z < g.nz; ++z)
      for (std::int32_t y = 0; y < g.ny; ++y)
        for (std::int32_t x = 0; x < g.nx; ++x) {
          // A cell on one of the six faces must keep its value exactly; the 5x4x7 inner cells are
          // the ones rewritten.
          const bool border = x == 0 || y == 0 || z == 0 || x == g.nx - 1 || y == g.ny - 1 || z == g.nz - 1;
          const double v0 = before.At(x, y, z);
          if (border) {
            EXPECT_EQ(g.At(x, y, z), v0);
            continue;
          }
          // The cell centre worked out by hand from the channel's origin and cell size: cell (1,
          // 1, 1) lies at (-0.625, 0.375, 2.375).
          const Vec3D<double> p0{(x + 0.5) * 0.25 - 1, (y + 0.5) * 0.25, (z + 0.5) * 0.25 + 2};
          const double remapped = 0.2 + 0.4 * v0;
          const double noise = RayMarcher::NoiseFactor(*marcher.GetHostNoise(), marcher.densityNoise, p0);
          // The factors follow the order of the pass: curve, then noise, then the constraint's
          // 0.5.
          EXPECT_DOUBLE_EQ(g.At(x, y, z), remapped * noise * 0.5);
        }
    results.push_back(RenderGrid::Clone(g));
    delete c;
  }
  // Every channel started from the same seed, so the grids must agree bit for bit whatever the
  // number of slabs.
  for (RenderGrid* r : results) EXPECT_TRUE(Same(*r, *results.front()));
  for (RenderGrid* r : results) gDelete(r);
}

// A constraint that notes where it is asked.
class RecordingConstraint : public Constraint {
 public:
  bool Evaluate(const Vec3D<double>& at, double&, void*, LONG) override {
    // The factor is left alone. The append is unsynchronised and relies on RunAll executing the
    // slabs in turn.
    seen.push_back(at);
    return true;
  }
  std::vector<Vec3D<double>> seen;
};

// Operators, constraints and the noise see a cell where the simulation has it, in simulation
// space: the same positions whether one simulation unit spans 0.01, 1 or 100 document units.
TEST(RenderGridPreprocessor, CellsAreInSimulationSpaceAtAnyDomainScale) {
  const Gradient identity = Identity();
  const BaseContainer settings = CurveSettings(identity);
  const VecInt3D res{5, 4, 6};
  const float cell = 0.25f;
  const Vec3D<double> simulationOrigin{-1.0, 0.0, 2.0};
  std::vector<Vec3D<double>> first;
  // Scale 1 comes first because its positions become the reference for the other two.
  for (double domain : {1.0, 100.0, 0.01}) {
    // Extent and origin grow with the domain while the cell size stays 0.25. At 100 the extent is
    // 125, 100, 150 and the origin (-100, 0, 200), yet the simulation positions must not change.
    const Vec3D<double> size = Vec3D<double>{res.x * 0.25, res.y * 0.25, res.z * 0.25} * domain;
    std::unique_ptr<RenderScalarChannel> c(CreateRenderScalarChannel(res, size, simulationOrigin * domain, cell, 60));
    ASSERT_TRUE(c);
    c->GetGrid(0)->FillCells(0.5);
    RecordingConstraint record;
    std::vector<iBase*> constraints{&record};
    RenderGridPreprocessor p(nullptr, nullptr);
    // Something has to be in the operator list for the constraints to be asked at all; the
    // identity curve serves without altering the values.
    ASSERT_TRUE(AddRemapOperator(p.operators, &settings));
    ASSERT_TRUE(p.SetSources(nullptr, c.get(), nullptr, &constraints));
    RunAll(p);
    // One call for each inner cell: 3 * 2 * 4 = 24.
    ASSERT_EQ(record.seen.size(), std::size_t((res.x - 2) * (res.y - 2) * (res.z - 2)));
    if (first.empty()) {
      first = record.seen;
      // The first inner cell, (1, 1, 1).
      const Vec3D<double> want = simulationOrigin + Vec3D<double>{1.5, 1.5, 1.5} * 0.25;
      for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(first[0][a], want[a]);
      continue;
    }
    // Matching by index works because the slabs are visited in the same order in each run. The
    // tolerance allows for rounding when the domain scale is divided out again.
    for (std::size_t i = 0; i < first.size(); ++i)
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(record.seen[i][a], first[i][a], 1e-9) << domain << " " << i;
  }
}

TEST(RenderGridPreprocessor, IdentityCurveAndThinGridsChangeNothing) {
  const Gradient identity = Identity();
  const BaseContainer settings = CurveSettings(identity);
  for (const VecInt3D res : {VecInt3D{6, 6, 6}, VecInt3D{6, 6, 2}, VecInt3D{6, 6, 1}}) {
    RenderScalarChannel* c = Channel(res);
    const RenderGrid before(*c->GetGrid(0));
    RenderGridPreprocessor p(nullptr, nullptr);
    ASSERT_TRUE(AddRemapOperator(p.operators, &settings));
    ASSERT_TRUE(p.SetSources(nullptr, c, nullptr, nullptr));
    // The steps are written out instead of calling RunAll, so the slab count can be tested before
    // Finish.
    p.Prepare(0);
    p.PrepareExecute(0);
    if (res.z < 3) {
      // One or two layers in z are all border, which leaves nothing to split and no Execute to
      // run.
      EXPECT_EQ(p.GetSlabCount(), 0);
    }
    for (LONG i = 0; i < p.GetSlabCount(); ++i) {
      EvaluationThreadData d;
      d.threadIndex = i;
      p.Execute(d);
    }
    p.Finish();
    const RenderGrid& g = *c->GetGrid(0);
    // The curve may round in the last digits, so the values are compared with a tiny tolerance and
    // not bit by bit.
    for (std::int64_t i = 0; i < g.count; ++i) EXPECT_NEAR(g.cells[i], before.cells[i], 1e-15);
    delete c;
  }
}

TEST(ColorRenderGridPreprocessor, TransformsByProfileAndWorkflow) {
  struct Case {
    LONG profile;
    Bool linear;
    LONG transform;
  } cases[] = {
      {DOCUMENT_COLORPROFILE_SRGB, FALSE, COLORSPACETRANSFORMATION_NONE},
      {DOCUMENT_COLORPROFILE_LINEAR, TRUE, COLORSPACETRANSFORMATION_NONE},
      {DOCUMENT_COLORPROFILE_SRGB, TRUE, COLORSPACETRANSFORMATION_SRGB_TO_LINEAR},
      {DOCUMENT_COLORPROFILE_LINEAR, FALSE, COLORSPACETRANSFORMATION_LINEAR_TO_SRGB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.profile << " " << k.linear);
    RenderVectorChannel* c = CreateRenderVectorChannel(VecInt3D{5, 4, 6}, Vec3D<double>{}, 1.0f, 60);
    ASSERT_NE(c, nullptr);
    // The components become 0.1, 0.4 and 0.7, three different values, so that mixing up two grids
    // would show.
    for (int a = 0; a < 3; ++a) c->GetGrid(a)->Fill(0.1 + 0.3 * a);
    InitRenderStruct irs;
    irs.document_colorprofile = k.profile;
    irs.linear_workflow = k.linear;
    ColorRenderGridPreprocessor p(nullptr, nullptr);
    ASSERT_TRUE(p.SetSources(nullptr, nullptr, c, nullptr));
    // Has to come before RunAll, since Prepare does not report ready without render data. The
    // struct is declared before the preprocessor and so outlives it.
    p.SetRenderData(&irs);
    RunAll(p);
    const Vector inside = TransformColor(Vector(0.1, 0.4, 0.7), k.transform);
    for (int a = 0; a < 3; ++a) {
      // In a 5x4x6 grid, (2, 2, 3) is an inner cell and must be converted, while (0, 2, 3) lies on
      // the x border and must keep its fill value.
      EXPECT_DOUBLE_EQ(c->GetGrid(a)->At(2, 2, 3), inside[a]);
      EXPECT_DOUBLE_EQ(c->GetGrid(a)->At(0, 2, 3), 0.1 + 0.3 * a);
    }
    delete c;
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
