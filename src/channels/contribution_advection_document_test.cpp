// A document stepped by the frame driver: a closed 32^3 box whose stand-in gas solver turns
// rigidly about the box centre (about two cells a substep at the blob's far edge), a density
// blob well off the walls, and "GOP::Advection" on it for 20 substeps, one a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "channels/document_test_fixture.h"
#include "nodebase/tolum_node.h"

namespace {

using namespace grid_ops;

constexpr std::int32_t kN = 32;
constexpr LONG kFps = 30;
constexpr int kSubsteps = 20;
// Two cells a substep ten cells from the axis.
constexpr double kOmega = 0.2 * kFps;
// Large values, so that the channel's snapping of values below 1e-6 to 0 stays far below 1e-9 of
// the total.
constexpr double kScale = 1e6;

// Per substep: the channel's total, smallest and largest value, and the share of the total in
// the two outer cell layers.
struct Step {
  double total = 0.0, min = 0.0, max = 0.0, outer = 0.0;
};

class ContributionDocument : public DocumentTest {
 protected:
  static Step Measure(const DGrid& g) {
    Step s{std::accumulate(g.cells, g.cells + g.count, 0.0), *std::min_element(g.cells, g.cells + g.count),
           *std::max_element(g.cells, g.cells + g.count)};
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i)
          if (std::min({i, j, k}) < 2 || i >= g.nx - 2 || j >= g.ny - 2 || k >= g.nz - 2) s.outer += g.At(i, j, k);
    s.outer /= s.total;
    return s;
  }

  // The steps from the blob onwards (entry 0 is the blob itself).
  std::vector<Step> Simulate(LONG scheme) {
    hostimpl::SetCPUCount(3);
    hostkit::DocFixture f;
    BaseObject* root = AddRoot(f, kFps, kCell);

    const Vector box(kN * kCell);
    BaseObject* channel = f.Add(kScalarNode, "density", root);
    hostkit::SetParam(channel, kChannelParamMinimum, GeData(0.0));
    hostkit::SetParam(channel, kChannelParamMaximum, GeData(10.0 * kScale));
    hostkit::SetParam(channel, kChannelParamInitial, GeData(0.0));
    hostkit::SetParam(channel, kChannelParamKeepPrevious, GeData(TRUE));
    BaseObject* solver = f.Add(kSolverNode, "gas", root);
    hostkit::SetParam(solver, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(solver, kParamBoxMax, GeData(box));
    hostkit::SetParam(solver, kParamMarkWalls, GeData(LONG(1)));
    BaseObject* bounds = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(bounds, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(bounds, kParamBoxMax, GeData(box));
    BaseObject* advection = f.Add(kAdvectionNode, "advection", root);
    hostkit::SetLinkParam(advection, GridAdvection::kParamChannel, channel);
    hostkit::SetLinkParam(advection, GridAdvection::kParamSolver, solver);
    hostkit::SetParam(advection, GridAdvection::kParamScheme, GeData(scheme));
    hostkit::SetParam(advection, GridAdvection::kParamTraceOrder, GeData(LONG(1)));

    std::vector<Step> steps;
    for (LONG frame = 0; frame <= kSubsteps; ++frame) {
      f.doc()->SetTime(BaseTime(frame, kFps));
      EXPECT_TRUE(f.Step());
      TolumScene* scene = SceneOf(f, root);
      auto* density = scene ? dynamic_cast<ScalarGridChannelD*>(scene->FindObject(
                                  channel, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny))
                            : nullptr;
      auto* gas = scene ? dynamic_cast<StandInSolver*>(
                              scene->FindObject(solver, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny))
                        : nullptr;
      if (!density || !density->GetGrid(0) || !gas) {
        ADD_FAILURE() << "no channel grid or solver after frame " << frame;
        return steps;
      }
      DGrid& g = *density->GetGrid(0);
      if (frame == 0) {
        EXPECT_EQ(g.Resolution(), (VecInt3D{kN, kN, kN}));
        // The blob: radius 4 cells, its centre 6 cells from the axis, so it stays within 10 cells
        // of the axis and at least 6 cells off every wall.
        FillGrid(g, [](auto i, auto j, auto k) {
          const double dx = i + 0.5 - 22.0, dy = j + 0.5 - 16.0, dz = k + 0.5 - 16.0;
          return dx * dx + dy * dy + dz * dz < 16.0 ? kScale * (0.5 + 0.5 * Hash(i, j, k)) : 0.0;
        });
        // The rotation, and the walls of the closed box in the solid level set.
        VelocityChannel& v = *gas->GetVelocityChannel();
        const double c = 0.5 * kN * kCell;
        for (DGrid* u : {v.GetGrid(0), v.GetPreviousGrid(0)})
          FillGrid(*u, [&](auto, std::int32_t j, auto) { return -kOmega * ((j + 0.5) * kCell - c); });
        for (DGrid* u : {v.GetGrid(1), v.GetPreviousGrid(1)})
          FillGrid(*u, [&](std::int32_t i, auto, auto) { return kOmega * ((i + 0.5) * kCell - c); });
        for (DGrid* u : {v.GetGrid(2), v.GetPreviousGrid(2)}) u->Fill(0.0);
      }
      // The walls, again after every refit of the boundary.
      GridBoundary& walls = *gas->GetGridBoundary();
      walls.MarkVolumeSolids(0, walls.GetSolidGrid()->nz);
      EXPECT_EQ(walls.GetSideMask(), GridBoundary::kAllSides);
      steps.push_back(Measure(g));
    }
    return steps;
  }

  hostkit::NodeTypeScope types_{kSceneRootType, ID_TOLUM_SCENE_HOOK, kScalarNode, kSolverNode, kBoxNode, kAdvectionNode};
};

double Drift(const std::vector<Step>& steps) { return (steps.back().total - steps.front().total) / steps.front().total; }

// Scheme 2 keeps the total at every substep, also once the swirl has carried its content to the
// walls: the walls are the channel's outer layer, which the channel clears every substep, and
// nothing the scheme moves reaches them.
TEST_F(ContributionDocument, MassSchemeKeepsTheTotalAndMcCormackStaysInRange) {
  const std::vector<Step> mass = Simulate(2);
  ASSERT_EQ(mass.size(), std::size_t(kSubsteps + 1));
  for (std::size_t s = 1; s < mass.size(); ++s) {
    EXPECT_GE(mass[s].min, 0.0) << "substep " << s;
    EXPECT_NEAR(mass[s].total, mass[0].total, 1e-10 * mass[0].total) << "substep " << s;
  }
  // The content did reach the two outer layers.
  EXPECT_GT(mass.back().outer, 1e-6);
  const std::vector<Step> mc = Simulate(3);
  ASSERT_EQ(mc.size(), std::size_t(kSubsteps + 1));
  for (std::size_t s = 1; s < mc.size(); ++s) {
    EXPECT_GE(mc[s].min, 0.0) << "substep " << s;
    EXPECT_GE(mc[s].min, mc[s - 1].min) << "substep " << s;
    EXPECT_LE(mc[s].max, mc[s - 1].max) << "substep " << s;
  }
  const std::vector<Step> plain = Simulate(0);
  ASSERT_EQ(plain.size(), std::size_t(kSubsteps + 1));
  // The blob really moved and spread.
  EXPECT_LT(mass.back().max, mass.front().max);
  EXPECT_LT(std::abs(Drift(mass)), 0.1 * std::abs(Drift(plain)));
  std::printf("relative drift after %d substeps: scheme 2 %.3g, scheme 3 %.3g, scheme 0 %.3g\n", kSubsteps,
              Drift(mass), Drift(mc), Drift(plain));
  RecordProperty("drift_scheme_2", std::to_string(Drift(mass)));
  RecordProperty("drift_scheme_3", std::to_string(Drift(mc)));
  RecordProperty("drift_scheme_0", std::to_string(Drift(plain)));
}

}  // namespace
