// Surface normals on the liquid lattice of the water fixture: the top layer of a half-space of
// particles, densities inside the surface window, has unit normals straight up away from its
// edges, whatever the worker count.
#include <gtest/gtest.h>

#include <cmath>

#include "fluids/water_test_fixture.h"
#include "operators/surface_properties.h"

namespace {

using namespace water_test;
using Props = PSurface_Properties;
using V = Vec3D<double>;

constexpr LONG kPropertiesNode = 1300079;

std::vector<TolumParticle*> SurfaceRun(LiquidScene& w, BaseObject* node, LONG workers) {
  w.scene->SetThreads(workers);
  Props op(node, w.scene.get());
  EXPECT_TRUE(op.ReadParameters(0));
  EXPECT_TRUE(op.ResolveLinks(0));
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  op.PrepareExecute(0);
  EXPECT_TRUE(op.HasState(kStateDataReady));
  while (op.NextIteration()) RunPoolPass(op, workers);
  op.Finish();
  return w.Particles();
}

TEST(SurfacePropertiesLattice, TopLayerNormalsPointUp) {
  constexpr std::int32_t kCells = 8;
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    RegisterPlainNode(kPropertiesNode);
    LiquidScene w(workers, kCells);
    BaseObject* node = w.doc.Add(kPropertiesNode, "surface", w.root);
    hostkit::SetParam(node, Props::kParamGroup, GeData(static_cast<BaseList2D*>(w.groupNode)));
    // Four spacings: a half ball of neighbours stays below the 256-neighbour cap, which would
    // otherwise cut ties at the rim unevenly.
    hostkit::SetParam(node, Props::kParamCommonRadius, GeData(2.0));
    hostkit::SetParam(node, Props::kParamDensityLow, GeData(0.05));
    hostkit::SetParam(node, Props::kParamDensityHigh, GeData(0.7));
    w.Sync();
    // Half the container: cells below z = 4, eight particles a cell.
    w.FillLattice([](const VecInt3D& c) { return c.z < 4; });
    for (TolumParticle* p : w.Particles()) p->SetScalar(0.5, ParticlePropertyId::Density);
    const std::vector<TolumParticle*> all = SurfaceRun(w, node, workers);
    const double h = 2.0 * double(0.1f), top = 3.75 * kCell, far = kCells * kCell - h;
    int checked = 0;
    std::vector<double> state;
    for (const TolumParticle* p : all) {
      V n;
      p->GetVector(n, V{}, ParticlePropertyId::Normal);
      const double c = p->GetScalar(-1.0, ParticlePropertyId::Curvature);
      EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z) && std::isfinite(c));
      state.insert(state.end(), {n.x, n.y, n.z, c});
      const V& x = p->position;
      if (std::abs(x.z - top) > 1e-12 || x.x < h || x.x > far || x.y < h || x.y > far) continue;
      ++checked;
      EXPECT_NEAR(n.x, 0.0, 1e-9);
      EXPECT_NEAR(n.y, 0.0, 1e-9);
      EXPECT_NEAR(n.z, 1.0, 1e-12);
      EXPECT_GT(c, 0.0);
    }
    EXPECT_EQ(checked, 64);
    if (workers == 1)
      first = state;
    else
      EXPECT_EQ(state, first) << workers << " workers";
  }
}

}  // namespace
