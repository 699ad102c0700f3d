// The smoke plume of gas_plume_fixture.h with a vortex force above the emitter: the gas turns about
// the vortex's axis.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fluids/gas_plume_fixture.h"
#include "forces/force_vortex.h"

namespace {

using namespace gas_plume;

constexpr LONG kVortexNode = 1300115;
constexpr LONG kCells = 32;
constexpr LONG kLastFrame = 8;

// Per frame, the sum over the cells of x v - y u, with positions and velocities in the vortex's
// frame: the gas's turn about the vortex's z axis.
std::vector<double> TurnPerFrame(bool withVortex) {
  PlumeDocument p(kCells, {.iterations = 200, .accuracy = 0.5});
  // Above the sphere, on the plume's axis, turned so that its axis lies along world x.
  const Matrix frame = MatrixMove(Vector(0.5 * kSide, 1.6, 0.5 * kSide)) * MatrixRotY(0.5 * 3.141592653589793);
  if (withVortex) {
    BaseObject* vortex = p.f.Add(kVortexNode, "vortex", p.root);
    vortex->SetMg(frame);
    hostkit::SetParam(vortex, Force_Vortex::kParamStrength, GeData(80.0));
    hostkit::AddToList(p.gas, VelocityGridEmitter::kParamForces, vortex);
  }
  const Matrix inverse = Invert(frame);
  std::vector<double> turns;
  for (LONG f = 0; f <= kLastFrame; ++f) {
    EXPECT_TRUE(p.StepFrame(f));
    const std::vector<DGrid*> grids = p.Grids();
    if (grids.empty()) {
      ADD_FAILURE() << "no grids after frame " << f;
      return turns;
    }
    const DGrid &u = *grids[0], &v = *grids[1], &w = *grids[2], &d = *grids[3];
    if (u.nx != d.nx + 1 || v.ny != d.ny + 1 || w.nz != d.nz + 1) {
      ADD_FAILURE() << "the velocity grids are not the density's faces";
      return turns;
    }
    double turn = 0.0;
    for (std::int32_t k = 0; k < d.nz; ++k)
      for (std::int32_t j = 0; j < d.ny; ++j)
        for (std::int32_t i = 0; i < d.nx; ++i) {
          const Vector centre(d.placement.scaledOrigin.x + (i + 0.5) * d.placement.cellSizeAxis.x,
                              d.placement.scaledOrigin.y + (j + 0.5) * d.placement.cellSizeAxis.y,
                              d.placement.scaledOrigin.z + (k + 0.5) * d.placement.cellSizeAxis.z);
          const Vector velocity(0.5 * (u.At(i, j, k) + u.At(i + 1, j, k)), 0.5 * (v.At(i, j, k) + v.At(i, j + 1, k)),
                                0.5 * (w.At(i, j, k) + w.At(i, j, k + 1)));
          const Vector x = inverse * centre, vel = inverse.TransformVector(velocity);
          turn += x.x * vel.y - x.y * vel.x;
        }
    turns.push_back(turn);
  }
  return turns;
}

TEST(VortexPlume, TheGasTurnsAboutTheVortexsAxis) {
  PlumeRegistry registry(RowsWith({{kVortexNode, MakeEngineObject<Force_Vortex>}}));
  const std::vector<double> with = TurnPerFrame(true);
  const std::vector<double> without = TurnPerFrame(false);
  ASSERT_EQ(with.size(), std::size_t(kLastFrame + 1));
  ASSERT_EQ(without.size(), with.size());
  for (LONG f = 2; f <= kLastFrame; ++f) {
    EXPECT_GT(with[f], 0.0) << "frame " << f;
    EXPECT_GE(with[f], 100.0 * std::fabs(without[f])) << "frame " << f << ": " << with[f] << " against " << without[f];
  }
}

}  // namespace
