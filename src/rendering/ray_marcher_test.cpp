#include "rendering/ray_marcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "constraints/constraint.h"
#include "fluids/gas_test_fixture.h"
#include "host/base_bitmap.h"
#include "host/in_exclude_data.h"
#include "hostkit/doc_fixture.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_library.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

Gradient Ramp(double from, double to) {
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(from), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(to), 1.0, 1.0, 0.5});
  return g;
}

void SetCurve(BaseContainer& bc, LONG id, const Gradient& g) { bc.SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, g)); }

// Every curve the marcher needs (identity ramps, white colour), no jitter, no averaging, no
// shadows, raw density: a plain absorbing medium unless a test asks for more.
BaseContainer Settings() {
  BaseContainer bc;
  for (LONG id : {2252, 2303, 2602, 2651, 2701, 2754}) SetCurve(bc, id, Ramp(0.0, 1.0));
  SetCurve(bc, 2227, Ramp(1.0, 1.0));
  bc.SetReal(2153, 0.0);
  bc.SetReal(2450, 0.0);
  bc.SetReal(2503, 0.0);
  bc.SetBool(2159, FALSE);
  bc.SetBool(2157, FALSE);
  bc.SetBool(2500, FALSE);
  bc.SetBool(2250, TRUE);
  bc.SetReal(2351, 0.1);
  bc.SetReal(2352, 0.0);
  bc.SetReal(2154, 1.0);
  bc.SetReal(2155, 2.5);
  return bc;
}

// A render channel of n^3 unit cells at the origin, every cell `value`.
std::unique_ptr<RenderScalarChannel> Field(std::int32_t n, double value, double minimum = 0.0, double maximum = 1.0) {
  std::unique_ptr<RenderScalarChannel> c(CreateRenderScalarChannel(VecInt3D{n, n, n}, Vec3D<double>{}, 1.0f, 60));
  RenderGrid* g = c->GetGrid(0);
  g->FillCells(value);
  g->minValue = minimum;
  g->maxValue = maximum;
  c->SetValueRange(minimum, maximum);
  return c;
}

struct Prepared {
  std::unique_ptr<RayMarcher> marcher = std::make_unique<RayMarcher>(nullptr, nullptr);
  bool ok = false;
};

// Empty but for lone cells of 0.75 and the cells `filled` picks, of 0.3.
std::unique_ptr<RenderScalarChannel> Sparse(std::int32_t n, std::initializer_list<VecInt3D> lone,
                                            const std::function<bool(int, int, int)>& filled) {
  auto d = Field(n, 0.0);
  for (const VecInt3D& at : lone) d->GetGrid(0)->At(at.x, at.y, at.z) = 0.75;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (filled(i, j, k)) d->GetGrid(0)->At(i, j, k) = 0.3;
  return d;
}

Prepared Prepare(const BaseContainer& bc, const RenderSources& src, LONG flags = 0) {
  Prepared p;
  InitRenderStruct irs;
  irs.flags = flags;
  p.ok = p.marcher->PrecomputeFrom(irs, bc, src);
  return p;
}

MarchResult March(RayMarcher& m, const Vec3D<double>& a, const Vec3D<double>& b) {
  Ray ray{Vector(a.x, a.y, a.z), Vector(0, 0, 1)};
  VolumeData vd;
  vd.ray = &ray;
  RaySegment s;
  MakeRaySegment(s, a, b);
  MarchResult r;
  m.MarchRay(r, s, vd);
  return r;
}

MarchResult Shadow(RayMarcher& m, const Vec3D<double>& a, const Vec3D<double>& b, const MarchSteps& steps) {
  RaySegment s;
  MakeRaySegment(s, a, b);
  MarchResult r;
  m.MarchShadowRay(r, s, Vec3D<double>{1, 1, 1}, steps, 0);
  return r;
}

// ---- marching -------------------------------------------------------------------------------

TEST(RayMarcher, WithoutCopiesColourZeroAndEverythingThrough) {
  RayMarcher m(nullptr, nullptr);
  const MarchResult r = March(m, Vec3D<double>{0, 0, 0}, Vec3D<double>{0, 0, 10});
  EXPECT_EQ(r.colour, (Vec3D<double>{0, 0, 0}));
  EXPECT_EQ(r.transmittance, (Vec3D<double>{1, 1, 1}));
  // A shadow ray without a density copy lets the light through unchanged.
  RaySegment s;
  MakeRaySegment(s, Vec3D<double>{0, 0, 0}, Vec3D<double>{0, 0, 10});
  MarchResult sr;
  m.MarchShadowRay(sr, s, Vec3D<double>{0.5, 0.25, 1}, MarchSteps{1, 2, 0}, 0);
  EXPECT_EQ(sr.transmittance, (Vec3D<double>{1, 1, 1}));
  EXPECT_EQ(sr.colour, (Vec3D<double>{0.5, 0.25, 1}));
}

TEST(RayMarcher, ShadowRayOnlyTemperatureLetsEverythingThrough) {
  auto t = Field(12, 500.0, 0.0, 1000.0);
  RenderSources src;
  src.temperature = t.get();
  Prepared p = Prepare(Settings(), src);
  ASSERT_TRUE(p.ok);
  const MarchResult r = Shadow(*p.marcher, Vec3D<double>{6, 6, 1}, Vec3D<double>{6, 6, 11}, MarchSteps{1, 2, 0});
  EXPECT_EQ(r.transmittance, (Vec3D<double>{1, 1, 1}));
}

// A slab of density rho: shadow transmittance exp(-rho x scale x map absorption x L), within
// one fine step; the march starts inside the density and never counts medium before its start.
TEST(RayMarcher, ShadowThroughSlab) {
  auto d = Field(24, 0.8);
  RenderSources src;
  src.density = d.get();
  BaseContainer bc = Settings();
  bc.SetReal(2251, 1.5);
  bc.SetReal(2453, 0.2);
  Prepared p = Prepare(bc, src);
  ASSERT_TRUE(p.ok);
  for (double fine : {1.0, 0.5, 0.25}) {
    const double L = 15.0;
    const MarchResult r = Shadow(*p.marcher, Vec3D<double>{12, 12, 4}, Vec3D<double>{12, 12, 4 + L},
                                 MarchSteps{fine, 2.5 * fine, 0.0});
    const double k = 0.8 * 1.5 * 0.2;
    EXPECT_NEAR(r.transmittance.x, std::exp(-k * L), std::exp(-k * (L - fine)) - std::exp(-k * L)) << fine;
    EXPECT_LE(r.transmittance.x, std::exp(-k * (L - fine)));
  }
}

// Samples beyond the grid change nothing, so a segment to a far light gives what the same segment
// cut just past the grid gives; one starting far before the grid likewise.
TEST(RayMarcher, ShadowBeyondTheGridChangesNothing) {
  auto d = Field(16, 0.0);
  for (int k = 3; k < 13; ++k)
    for (int j = 3; j < 13; ++j)
      for (int i = 3; i < 13; ++i) d->GetGrid(0)->At(i, j, k) = 0.1 * ((i + 2 * j + 3 * k) % 7);
  RenderSources src;
  src.density = d.get();
  Prepared p = Prepare(Settings(), src);
  const Vec3D<double> a{7.3, 6.1, 5.2}, dir = Vec3D<double>{0.3, 0.5, 0.81} / Length(Vec3D<double>{0.3, 0.5, 0.81});
  const MarchSteps steps{0.7, 1.9, 0.0};
  const double nearEnd = Shadow(*p.marcher, a, a + dir * 25.0, steps).transmittance.x;
  EXPECT_LT(nearEnd, 1.0);
  EXPECT_EQ(Shadow(*p.marcher, a, a + dir * 1.0e5, steps).transmittance.x, nearEnd);
  const double fromNear = Shadow(*p.marcher, a - dir * (1.9 * 20.0), a + dir * 25.0, steps).transmittance.x;
  EXPECT_NEAR(Shadow(*p.marcher, a - dir * (1.9 * 20000.0), a + dir * 25.0, steps).transmittance.x, fromNear, 1e-9);
  // A segment that never meets the grid lets everything through.
  EXPECT_EQ(Shadow(*p.marcher, Vec3D<double>{-50, -50, -50}, Vec3D<double>{-50, 100, -50}, steps).transmittance.x, 1.0);
}

// Coarse steps find density, a step back and fine steps shade it: through uniform density the
// camera march integrates exactly the segment, whatever the coarse step.
TEST(RayMarcher, CoarseHitStepsBackAndIsNotShaded) {
  auto d = Field(30, 0.5);
  RenderSources src;
  src.density = d.get();
  for (double coarse : {1.0, 2.5, 7.0}) {
    BaseContainer bc = Settings();
    bc.SetReal(2155, coarse);
    Prepared p = Prepare(bc, src);
    ASSERT_TRUE(p.ok);
    const MarchResult r = March(*p.marcher, Vec3D<double>{15, 15, 5}, Vec3D<double>{15, 15, 25});
    EXPECT_NEAR(r.transmittance.x, std::exp(-0.5 * 0.1 * 20.0), 1e-12) << coarse;
  }
  // Density beyond an empty stretch: the hit lies between two coarse samples; the walk back makes
  // the result independent of the coarse step within one fine step.
  auto half = Field(30, 0.0);
  for (int k = 16; k < 30; ++k)
    for (int j = 0; j < 30; ++j)
      for (int i = 0; i < 30; ++i) half->GetGrid(0)->At(i, j, k) = 0.5;
  src.density = half.get();
  double first = -1.0;
  for (double coarse : {1.0, 3.0}) {
    BaseContainer bc = Settings();
    bc.SetReal(2155, coarse);
    Prepared p = Prepare(bc, src);
    const double t = March(*p.marcher, Vec3D<double>{15, 15, 1}, Vec3D<double>{15, 15, 25}).transmittance.x;
    if (first < 0.0) first = t;
    EXPECT_NEAR(t, first, 1e-12) << coarse;
  }
}

// A march of no length takes its one sample with a step of 0 and changes nothing.
TEST(RayMarcher, FirstSampleWithoutJitterAddsNothing) {
  auto d = Field(12, 0.9);
  RenderSources src;
  src.density = d.get();
  BaseContainer bc = Settings();
  bc.SetReal(2352, 1.0);
  bc.SetVector(2350, Vector(1.0));
  Prepared p = Prepare(bc, src);
  const MarchResult r = March(*p.marcher, Vec3D<double>{6, 6, 6}, Vec3D<double>{6, 6, 6});
  EXPECT_EQ(r.colour, (Vec3D<double>{0, 0, 0}));
  EXPECT_EQ(r.transmittance, (Vec3D<double>{1, 1, 1}));
}

TEST(RayMarcher, DensityRemapUsesTheValueCutAtOne) {
  auto d = Field(8, 1.5, 0.0, 2.0);
  RenderSources src;
  src.density = d.get();
  for (bool raw : {false, true}) {
    BaseContainer bc = Settings();
    bc.SetBool(2250, raw);
    Prepared p = Prepare(bc, src);
    ASSERT_TRUE(p.ok);
    ChannelSampleSettings s;
    s.raw = raw;
    s.threshold = 0.0001;
    SetCurve(bc, 1, Ramp(0.0, 1.0));
    const Gradient identity = Ramp(0.0, 1.0);
    s.curve = &identity;
    double v = 0.0;
    ASSERT_TRUE(p.marcher->SampleDensity(Vec3D<double>{4, 4, 4}, *p.marcher->GetDensityCopy()->GetGrid(0), s, v));
    // Remapped: the curve at 1 / 2 (not 1.5 / 2), times the maximum 2.
    EXPECT_NEAR(v, raw ? 1.5 : 1.0, 1e-9) << raw;
  }
}

// Lookups in the empty stretches of a grid are answered without reading it: at and around the
// edges of those stretches, next to lone cells of density, they must still be the grid's own.
TEST(RayMarcher, DensityLookupsNextToEmptySpaceAreTheGridsOwn) {
  const int n = 24;
  auto d = Field(n, 0.0);
  for (const VecInt3D& at : {VecInt3D{8, 8, 8}, VecInt3D{16, 3, 20}, VecInt3D{0, 23, 7}, VecInt3D{23, 23, 23}})
    d->GetGrid(0)->At(at.x, at.y, at.z) = 0.75;
  RenderSources src;
  src.density = d.get();
  Prepared p = Prepare(Settings(), src);
  ASSERT_TRUE(p.ok);
  const RenderGrid& g = *const_cast<RenderScalarChannel*>(p.marcher->GetDensityCopy())->GetSourceGrid(0);
  ChannelSampleSettings s;
  s.raw = true;
  s.threshold = 0.0001;
  int dense = 0;
  for (double z = -1.0; z <= n; z += 0.75)
    for (double y = -1.0; y <= n; y += 0.75)
      for (double x = -1.0; x <= n; x += 0.75) {
        const double want = g.SampleSmooth(x, y, z);
        double got = -1.0;
        p.marcher->SampleDensity(Vec3D<double>{x + 0.5, y + 0.5, z + 0.5}, g, s, got);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x << " " << y << " " << z;
        dense += want > 0.0;
      }
  EXPECT_GT(dense, 50);
}

// With averaging the first shaded sample averages its factor with 1 and its light with 0.
TEST(RayMarcher, AveragingStartsFromOneAndZero) {
  auto d = Field(12, 0.6);
  RenderSources src;
  src.density = d.get();
  MarchResult plain, averaged;
  for (bool average : {false, true}) {
    BaseContainer bc = Settings();
    bc.SetBool(2159, average);
    bc.SetReal(2352, 0.5);
    bc.SetVector(2350, Vector(1.0));
    bc.SetReal(2155, 1.0);
    Prepared p = Prepare(bc, src);
    // One fine step long: exactly one shaded sample.
    (average ? averaged : plain) = March(*p.marcher, Vec3D<double>{6, 6, 5}, Vec3D<double>{6, 6, 6});
  }
  const double a = std::exp(-0.6 * 0.1 * 1.0);
  EXPECT_NEAR(plain.transmittance.x, a, 1e-12);
  EXPECT_NEAR(averaged.transmittance.x, (a + 1.0) / 2.0, 1e-12);
  EXPECT_NEAR(averaged.colour.x, 0.5 * plain.colour.x * (averaged.transmittance.x / plain.transmittance.x), 1e-12);
  EXPECT_GT(plain.colour.x, 0.0);
}

// Emission source 1 needs a fire copy; source 0 emits wherever the temperature test passes,
// with the emission density (2201) standing in for a density that fails.
TEST(RayMarcher, EmissionSources) {
  auto d = Field(16, 0.0);
  auto t = Field(16, 1500.0, 0.0, 2000.0);
  RenderSources src;
  src.density = d.get();
  src.temperature = t.get();
  auto emitted = [&](LONG source, double emissionDensity) {
    BaseContainer bc = Settings();
    bc.SetLong(2556, source);
    bc.SetReal(2201, emissionDensity);
    bc.SetLong(2600, 1);  // emission colour from the curve
    bc.SetReal(2750, 1.0);
    Prepared p = Prepare(bc, src);
    EXPECT_TRUE(p.ok);
    return March(*p.marcher, Vec3D<double>{8, 8, 2}, Vec3D<double>{8, 8, 12}).colour.x;
  };
  EXPECT_EQ(emitted(1, 0.02), 0.0);
  const double a = emitted(0, 0.02), b = emitted(0, 0.04);
  EXPECT_GT(a, 0.0);
  // Without emission absorption the light is linear in the emission density.
  EXPECT_NEAR(b, 2.0 * a, 1e-12);
  // 10 units of temperature 1500 of 2000 through the identity curve, times 0.02.
  EXPECT_NEAR(a, 10.0 * 0.02 * 0.75, 1e-9);
}

// Emission uses the density as stored; scattering and attenuation scale it by 2251.
TEST(RayMarcher, EmissionOnUnscaledDensity) {
  auto d = Field(16, 0.5);
  auto t = Field(16, 1500.0, 0.0, 2000.0);
  RenderSources src;
  src.density = d.get();
  src.temperature = t.get();
  double colour[2];
  for (int i = 0; i < 2; ++i) {
    BaseContainer bc = Settings();
    bc.SetLong(2600, 1);
    bc.SetReal(2750, 1.0);
    bc.SetReal(2251, i == 0 ? 1.0 : 4.0);
    Prepared p = Prepare(bc, src);
    colour[i] = March(*p.marcher, Vec3D<double>{8, 8, 2}, Vec3D<double>{8, 8, 12}).colour.x;
  }
  EXPECT_GT(colour[0], 0.0);
  EXPECT_EQ(colour[0], colour[1]);
}

// The density noise is the same in every frame: its time stays 0 whatever 2309 holds, although
// the host noise itself does change with time.
TEST(RayMarcher, DensityNoiseTimeIsAlwaysZero) {
  auto d = Field(12, 0.6);
  RenderSources src;
  src.density = d.get();
  auto transmittance = [&](bool noise, double time) {
    BaseContainer bc = Settings();
    bc.SetBool(2301, noise);
    bc.SetReal(2306, 0.37);
    bc.SetReal(2309, time);
    Prepared p = Prepare(bc, src);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.marcher->densityNoise.time, 0.0);
    return March(*p.marcher, Vec3D<double>{6.3, 5.2, 0}, Vec3D<double>{6.3, 5.2, 12}).transmittance.x;
  };
  const double still = transmittance(true, 0.0);
  EXPECT_NE(still, transmittance(false, 0.0));
  for (double time : {1.0, 3.7, -20.0}) EXPECT_EQ(transmittance(true, time), still) << time;
  RayMarcher m(nullptr, nullptr);
  ASSERT_TRUE(m.SetNoiseSeed(0));
  NoiseSettings moving;
  moving.time = 1.0;
  moving.timeFactor = 3.7;
  bool changes = false;
  for (double x = 0.1; x < 3.0 && !changes; x += 0.37)
    changes = RayMarcher::NoiseFactor(*m.GetHostNoise(), moving, Vec3D<double>{x, 0.4, 0.9}) !=
              RayMarcher::NoiseFactor(*m.GetHostNoise(), NoiseSettings{}, Vec3D<double>{x, 0.4, 0.9});
  EXPECT_TRUE(changes);
}

// A velocity field that is the same everywhere, over an n-cell grid of unit cells at the origin.
class UniformVelocity : public RenderVelocityChannel {
 public:
  UniformVelocity(int n, const Vec3D<double>& u) : RenderVelocityChannel(nullptr, nullptr) {
    for (int c = 0; c < 3; ++c) {
      VecInt3D res{n, n, n};
      res[c] += 1;
      grids_[c] = RenderGrid::Create(res, Vec3D<double>{double(res.x), double(res.y), double(res.z)}, 1.0f, c,
                                     Vec3D<double>{});
      grids_[c]->FillCells(u[c]);
    }
  }
};

// The velocity moves the density lookups, never the colour's: a colour copy is read where the
// sample is. With uniform density, displaced and still renders agree; a density that changes
// along the displacement shows that the displacement happens.
TEST(RayMarcher, ColourIsReadAtTheUndisplacedPosition) {
  const int n = 12;
  UniformVelocity velocity(n, Vec3D<double>{1.0, 0.0, 0.0});
  std::unique_ptr<RenderVectorChannel> colour(CreateRenderVectorChannel(VecInt3D{n, n, n}, Vec3D<double>{}, 1.0f, 60));
  ASSERT_TRUE(colour);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        colour->GetGrid(0)->At(i, j, k) = (i + 0.5) / n;  // red grows along the displacement
        colour->GetGrid(1)->At(i, j, k) = 1.0;
        colour->GetGrid(2)->At(i, j, k) = 0.5;
      }
  colour->SetValueRange(Vec3D<double>{}, Vec3D<double>{1, 1, 1});
  auto uniform = Field(n, 0.6);
  auto ramp = Field(n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) ramp->GetGrid(0)->At(i, j, k) = 0.05 * (i + 1);
  auto render = [&](RenderScalarChannel* density, bool displaced) {
    RenderSources src;
    src.density = density;
    src.colour = colour.get();
    src.velocity = displaced ? &velocity : nullptr;
    BaseContainer bc = Settings();
    bc.SetReal(2352, 1.0);
    bc.SetVector(2350, Vector(1.0));  // ambient light only: the colour shows as it is read
    bc.SetReal(2202, 3.0);
    Prepared p = Prepare(bc, src);
    EXPECT_TRUE(p.ok);
    return March(*p.marcher, Vec3D<double>{5.5, 6.5, 0}, Vec3D<double>{5.5, 6.5, n});
  };
  const MarchResult still = render(uniform.get(), false), moved = render(uniform.get(), true);
  EXPECT_GT(still.colour.x, 0.0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(moved.colour[c], still.colour[c], 1e-12 * still.colour[c]) << c;
    EXPECT_NEAR(moved.transmittance[c], still.transmittance[c], 1e-12) << c;
  }
  EXPECT_NE(render(ramp.get(), true).transmittance.x, render(ramp.get(), false).transmittance.x);
}

// Marches step over stretches of empty blocks at once. A velocity field of zero displaces nothing
// but keeps every sample, so each march must come out the same bits with and without it: lone
// cells by block edges, a ball, a dense corner, rays along the axes and block boundaries, from
// inside and beyond the grid, with and without jitter.
TEST(RayMarcher, SteppingOverEmptySpaceKeepsEverySamplesBits) {
  const int n = 40;
  auto d = Sparse(n, {{8, 8, 8}, {15, 31, 24}, {0, 39, 7}, {39, 39, 39}}, [](int i, int j, int k) {
    return (i < 6 && j < 6 && k >= 30) || (i - 25) * (i - 25) + (j - 21) * (j - 21) + (k - 14) * (k - 14) < 64;
  });
  UniformVelocity still(n, Vec3D<double>{});
  std::vector<std::pair<Vec3D<double>, Vec3D<double>>> rays = {
      {{8.5, 8.5, -5.0}, {8.5, 8.5, 45.0}},    {{45.0, 8.5, 8.5}, {-5.0, 8.5, 8.5}},
      {{16.5, 0.5, 24.5}, {16.5, 40.5, 24.5}}, {{8.0, 16.0, -3.0}, {8.0, 16.0, 44.0}},
      {{0.5, 0.5, 0.5}, {40.5, 40.5, 40.5}},   {{3.0, 3.0, 45.0}, {3.0, 3.0, 20.0}},
      {{20.0, 20.0, 20.0}, {20.0, 20.0, 20.0}}};
  std::mt19937 g(77);
  std::uniform_real_distribution<double> u(-4.0, 44.0);
  for (int i = 0; i < 60; ++i) rays.push_back({{u(g), u(g), u(g)}, {u(g), u(g), u(g)}});
  // Through the lone cells from anywhere: their density lies right by the edge of empty blocks.
  for (const Vec3D<double> at : {Vec3D<double>{8.5, 8.5, 8.5}, Vec3D<double>{15.5, 31.5, 24.5}})
    for (int i = 0; i < 6; ++i) {
      const Vec3D<double> from{u(g), u(g), u(g)};
      rays.push_back({from, at + (at - from) * 0.7});
    }
  for (const double jitter : {0.0, 0.8}) {
    std::unique_ptr<RayMarcher> marchers[2];
    for (const bool displaced : {false, true}) {
      RenderSources src;
      src.density = d.get();
      src.velocity = displaced ? &still : nullptr;
      BaseContainer bc = Settings();
      bc.SetReal(2352, 1.0);
      bc.SetVector(2350, Vector(1.0));
      bc.SetReal(2153, jitter);
      bc.SetReal(2202, 3.0);
      Prepared p = Prepare(bc, src);
      ASSERT_TRUE(p.ok);
      marchers[displaced] = std::move(p.marcher);
    }
    int dense = 0;
    for (const auto& [a, b] : rays) {
      SCOPED_TRACE(::testing::Message() << jitter << ": " << a.x << " " << a.y << " " << a.z << " to " << b.x << " "
                                        << b.y << " " << b.z);
      const MarchResult skipping = March(*marchers[0], a, b), every = March(*marchers[1], a, b);
      EXPECT_EQ(std::memcmp(&skipping.colour, &every.colour, sizeof skipping.colour), 0);
      EXPECT_EQ(std::memcmp(&skipping.transmittance, &every.transmittance, sizeof every.transmittance), 0);
      dense += every.transmittance.x < 1.0;
      for (const MarchSteps& steps : {MarchSteps{1.0, 2.5, 0.0}, MarchSteps{0.7, 3.0, 0.5}}) {
        const double x = Shadow(*marchers[0], a, b, steps).transmittance.x;
        const double y = Shadow(*marchers[1], a, b, steps).transmittance.x;
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
      }
    }
    EXPECT_GT(dense, 10);
  }
}

// ---- precomputation -------------------------------------------------------------------------

TEST(RayMarcherPrecompute, TemperatureOnlyRendersEmission) {
  auto t = Field(12, 1500.0, 0.0, 2000.0);
  RenderSources src;
  src.temperature = t.get();
  BaseContainer bc = Settings();
  bc.SetReal(2750, 1.0);
  bc.SetReal(2757, 1.0);  // a fire light needs density too
  Prepared p = Prepare(bc, src);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.marcher->GetScatteringMaps().empty());
  EXPECT_FALSE(p.marcher->HadPreprocessor(0));
  EXPECT_TRUE(p.marcher->HadPreprocessor(1));
  EXPECT_EQ(p.marcher->GetFireLevelset(), nullptr);
  EXPECT_GT(March(*p.marcher, Vec3D<double>{6, 6, 2}, Vec3D<double>{6, 6, 10}).colour.x, 0.0);
}

TEST(RayMarcherPrecompute, FailsWithoutChannelsCurvesOrAKnownPhaseFunction) {
  auto d = Field(8, 0.5);
  RenderSources none, src;
  src.density = d.get();
  EXPECT_FALSE(Prepare(Settings(), none).ok);
  for (LONG curve : {2227, 2252, 2303, 2602, 2651, 2701, 2754}) {
    BaseContainer bc = Settings();
    bc.RemoveData(curve);
    EXPECT_FALSE(Prepare(bc, src).ok) << curve;
  }
  for (LONG type : {9, 12, -1}) {
    BaseContainer bc = Settings();
    bc.SetLong(2353, type);
    Prepared p = Prepare(bc, src);
    EXPECT_FALSE(p.ok) << type;
    // The material renders nothing; the marcher never marches.
  }
  BaseContainer bc = Settings();
  bc.SetLong(2353, 8);
  EXPECT_TRUE(Prepare(bc, src).ok);
}

TEST(RayMarcherPrecompute, PreviewRendersAtSimulationResolution) {
  auto d = Field(20, 0.5);
  RenderSources src;
  src.density = d.get();
  BaseContainer bc = Settings();
  bc.SetReal(2150, 0.5);
  Prepared preview = Prepare(bc, src, INITRENDERFLAG_PREVIEWRENDER);
  Prepared full = Prepare(bc, src, 0);
  ASSERT_TRUE(preview.ok);
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(preview.marcher->GetDensityCopy()->GetGrid(0)->Resolution(), (VecInt3D{20, 20, 20}));
  EXPECT_EQ(full.marcher->GetDensityCopy()->GetGrid(0)->Resolution(), (VecInt3D{10, 10, 10}));
  bc.SetBool(2151, FALSE);
  Prepared forced = Prepare(bc, src, INITRENDERFLAG_PREVIEWRENDER);
  EXPECT_EQ(forced.marcher->GetDensityCopy()->GetGrid(0)->Resolution(), (VecInt3D{10, 10, 10}));
}

TEST(RayMarcherPrecompute, WithoutVolumeDataOnlyTheFireLightsEntryAndNoStatus) {
  auto d = Field(10, 0.5);
  auto t = Field(10, 1500.0, 0.0, 2000.0);
  RenderSources src;
  src.density = d.get();
  src.temperature = t.get();
  BaseContainer bc = Settings();
  bc.SetReal(2757, 1.0);
  CpuCount cpus(3);
  Prepared p = Prepare(bc, src);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.marcher->GetScatteringMaps().size(), 1u);
  EXPECT_TRUE(p.marcher->GetLights().empty());
  EXPECT_TRUE(p.marcher->GetStatusLog().empty());
}

TEST(RayMarcherPrecompute, FireLevelsetNeedsTemperatureDensityAndStrength) {
  auto d = Field(10, 0.5);
  auto t = Field(10, 0.0, 0.0, 2000.0);
  t->GetGrid(0)->At(5, 5, 5) = 1500.0;
  struct Case {
    bool density, temperature;
    double strength;
    bool levelset;
  } cases[] = {{true, true, 1.0, true}, {false, true, 1.0, false}, {true, true, 0.0, false}, {true, false, 1.0, false}};
  for (const Case& c : cases) {
    RenderSources src;
    if (c.density) src.density = d.get();
    if (c.temperature) src.temperature = t.get();
    BaseContainer bc = Settings();
    bc.SetReal(2757, c.strength);
    Prepared p = Prepare(bc, src);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.marcher->GetFireLevelset() != nullptr, c.levelset) << c.density << c.temperature << c.strength;
    if (c.levelset) {
      const RenderGrid* ls = p.marcher->GetFireLevelset()->GetGrid(0);
      EXPECT_LT(ls->At(5, 5, 5), 0.0);
      EXPECT_GT(ls->At(2, 2, 2), 0.0);
    }
  }
}

TEST(RayMarcherPrecompute, MapResolutionTruncatesAfterAHairAbove) {
  auto d = Field(10, 0.5);
  auto t = Field(10, 1500.0, 0.0, 2000.0);
  RenderSources src;
  src.density = d.get();
  src.temperature = t.get();
  for (auto [scale, n] : {std::pair{0.5, 5}, std::pair{0.7, 7}, std::pair{0.3, 3}, std::pair{0.29, 2}}) {
    BaseContainer bc = Settings();
    bc.SetReal(2757, 1.0);
    bc.SetReal(2455, scale);
    Prepared p = Prepare(bc, src);
    ASSERT_EQ(p.marcher->GetScatteringMaps().size(), 1u);
    EXPECT_EQ(p.marcher->GetScatteringMaps()[0].map->GetGrid(0)->Resolution(), (VecInt3D{n, n, n})) << scale;
  }
}

// Without the document's scene hook, or with a hook that simulates nothing, there is nothing to
// render; the same when no density, temperature or fire is linked.
TEST(RayMarcherPrecompute, FindsNothingWithoutASimulation) {
  ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                        hostkit::AllocData<TolumHook>));
  hostkit::DocFixture f;
  BaseObject* channel = f.Add(Ocube, "density");
  BaseContainer bc = Settings();
  InitRenderStruct irs;
  RayMarcher none(nullptr, nullptr);
  EXPECT_FALSE(none.Precompute(irs, bc));  // no document
  irs.doc = f.doc();
  RayMarcher noLinks(nullptr, nullptr);
  EXPECT_FALSE(noLinks.Precompute(irs, bc));
  bc.SetLink(2200, channel);
  RayMarcher noScene(nullptr, nullptr);
  EXPECT_FALSE(noScene.Precompute(irs, bc));
  EXPECT_FALSE(noScene.IsPrepared());
}

// Link 2203 names the gas solver whose velocity moves the lookups: the marcher takes its channel
// from the scene that simulates it; a link to anything else moves nothing.
TEST(RayMarcherPrecompute, SolverLinkGivesTheDisplacerItsVelocity) {
  using namespace gas_test;
  ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                        hostkit::AllocData<TolumHook>));
  RegisterRootType();
  for (const EngineClassRow& r : kGasRows) RegisterPlainNode(r.pluginId);
  EngineFactory factory{kGasRows};
  const EngineFactory* previous = InstalledEngineFactory();
  InstallEngineFactory(&factory);
  {
    hostkit::DocFixture f;
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(kCell));
    BaseObject* gas = f.Add(kContainerNode, "gas", root);
    hostkit::SetParam(gas, kSize, GeData(Vector(1.2)));
    BaseObject* smoke = f.Add(kScalarNode, "smoke", root);
    BaseObject* box = f.Add(kBoxNode, "content", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(Vector(0.2)));
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(0.8)));
    ASSERT_TRUE(f.Step());
    auto* hook = dynamic_cast<TolumHook*>(f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK)->GetNodeData());
    ASSERT_NE(hook->FindSolverVelocityChannel(gas), nullptr);
    InitRenderStruct irs;
    irs.doc = f.doc();
    for (BaseObject* link : {gas, box, static_cast<BaseObject*>(nullptr)}) {
      BaseContainer bc = Settings();
      bc.SetLink(2200, smoke);
      if (link) bc.SetLink(2203, link);
      RayMarcher m(nullptr, nullptr);
      ASSERT_TRUE(m.Precompute(irs, bc));
      EXPECT_EQ(m.GetDisplacer().GetSource(), link == gas ? hook->FindSolverVelocityChannel(gas) : nullptr);
      m.Finish();
    }
  }
  InstallEngineFactory(previous);
}

// A constraint that scales whatever it gates by a fixed factor.
class ScaleConstraint : public Constraint {
 public:
  bool Evaluate(const Vec3D<double>&, double& factor, void*, LONG) override {
    factor *= scale;
    return true;
  }
  double scale = 1.0;
};

// The plug-in's library as far as the marcher asks it: every constraint list it gathers holds the
// one test constraint.
struct ConstraintLibrary {
  explicit ConstraintLibrary(ScaleConstraint* c) {
    constraint = c;
    hook.CollectLinkedObjects = [](TolumHook*, const InExcludeData*, std::vector<iBase*>& out) {
      out.push_back(constraint);
    };
    lib.sceneHook = &hook;
    InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE);
  }
  ~ConstraintLibrary() { hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY); }
  static inline ScaleConstraint* constraint = nullptr;
  tolumlib::SceneHookFunctions hook{};
  TolumLibrary lib{};
};

// A document whose scene hook the constraint lists are gathered through.
struct HookDocument {
  HookDocument() {
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
  }
  BaseSceneHook* Hook() { return f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK); }
  hostkit::DocFixture f;
};

void SetList(BaseContainer& bc, LONG id, BaseObject* member) {
  InExcludeData list;
  list.InsertObject(member, 0);
  bc.SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
}

// A 2417 constraint scales the multiple-scattering coefficient within [0.001, 2.0]: the depth
// equals that of the clamped coefficient without the list.
TEST(RayMarcherPrecompute, ScatteringConstraintClampsTheCoefficient) {
  auto d = Field(12, 0.6);
  HookDocument doc;
  BaseObject* member = doc.f.Add(Ocube, "constraint");
  ScaleConstraint scale;
  ConstraintLibrary installed(&scale);
  auto depth = [&](double coefficient, double factor) {
    RenderSources src;
    src.density = d.get();
    src.hook = doc.Hook();
    BaseContainer bc = Settings();
    bc.SetReal(2406, coefficient);
    if (factor != 0.0) SetList(bc, 2417, member);
    scale.scale = factor;
    Prepared p = Prepare(bc, src);
    EXPECT_TRUE(p.ok);
    RaySegment s;
    MakeRaySegment(s, Vec3D<double>{6, 6, 1}, Vec3D<double>{6, 6, 11});
    DepthAccumulator acc;
    p.marcher->AccumulateDepth(s, acc, RayMarcher::DepthMode::View, 0);
    return acc.scattering;
  };
  const struct {
    double factor, clamped;
  } cases[] = {{10.0, 2.0}, {2.0, 1.5}, {1e-4, 0.001}};
  for (const auto& c : cases) {
    const double plain = depth(c.clamped, 0.0);
    EXPECT_GT(plain, 0.0);
    EXPECT_DOUBLE_EQ(depth(0.75, c.factor), plain) << c.factor;
  }
}

// Settings that would stall a march or make no grid leave nothing to render instead.
TEST(RayMarcherPrecompute, UnusableSettingsRenderNothing) {
  auto d = Field(10, 0.5);
  RenderSources src;
  src.density = d.get();
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    LONG id;
    double value;
  } cases[] = {{2154, 0.0},  {2154, -1.0}, {2154, nan},  {2154, 1e-9}, {2155, 0.0},  {2155, inf},
               {2153, nan},  {2153, inf},  {2504, 0.0},  {2505, -2.0}, {2503, nan},  {2451, 0.0},
               {2452, nan},  {2450, inf},  {2455, 0.0},  {2455, -1.0}, {2455, nan},  {2455, 1e300},
               {2150, 0.0},  {2150, nan},  {2150, -3.0}, {2150, 1e300}, {2306, 0.0}};
  for (const Case& c : cases) {
    BaseContainer bc = Settings();
    bc.SetReal(c.id, c.value);
    EXPECT_FALSE(Prepare(bc, src).ok) << c.id << " " << c.value;
  }
  BaseContainer ms = Settings();
  ms.SetBool(2400, TRUE);
  ms.SetBool(2413, FALSE);
  ms.SetReal(2409, 0.0);
  EXPECT_FALSE(Prepare(ms, src).ok);
  ms.SetReal(2409, 1.0);
  ms.SetReal(2402, nan);
  EXPECT_FALSE(Prepare(ms, src).ok);
  // Negative jitter is no jitter.
  BaseContainer bc = Settings();
  bc.SetReal(2153, -1.0);
  EXPECT_TRUE(Prepare(bc, src).ok);
}

// Any numbers in the numeric settings give a prepared marcher whose marches end, or a refusal.
TEST(RayMarcherPrecompute, MutatedSettingsNeverHang) {
  auto d = Field(8, 0.0);
  auto t = Field(8, 0.0, 0.0, 2000.0);
  for (int i = 2; i < 6; ++i) {
    d->GetGrid(0)->At(i, 4, 4) = 0.7;
    t->GetGrid(0)->At(i, 4, 4) = 1500.0;
  }
  RenderSources src;
  src.density = d.get();
  src.temperature = t.get();
  const LONG reals[] = {2153, 2154, 2155, 2201, 2251, 2306, 2308, 2351, 2352, 2354, 2355, 2356, 2403, 2405,
                        2406, 2407, 2408, 2409, 2410, 2411, 2415, 2416, 2450, 2451, 2452, 2453, 2503, 2504,
                        2505, 2507, 2650, 2700, 2750, 2752, 2755, 2756, 2757};
  const LONG flags[] = {2159, 2250, 2301, 2400, 2401, 2412, 2413, 2414, 2456, 2460, 2464, 2760};
  const double values[] = {0.0, -1.0, 1e-12, 1e12, std::nan(""), INFINITY, -INFINITY, 0.5, 3.0, 1e-3};
  std::mt19937 rng(20261213);
  int prepared = 0;
  for (int round = 0; round < 60; ++round) {
    BaseContainer bc = Settings();
    for (int k = 0; k < 6; ++k)
      bc.SetReal(reals[rng() % std::size(reals)], values[rng() % std::size(values)]);
    for (int k = 0; k < 3; ++k) bc.SetBool(flags[rng() % std::size(flags)], rng() % 2 ? TRUE : FALSE);
    bc.SetLong(2556, LONG(rng() % 4) - 1);
    bc.SetLong(2353, LONG(rng() % 11));
    Prepared p = Prepare(bc, src);
    if (!p.ok) continue;
    // Reaching here is the test; the values follow the settings, sense or not.
    March(*p.marcher, Vec3D<double>{0.2, 4.5, 4.5}, Vec3D<double>{7.9, 4.5, 4.5});
    Shadow(*p.marcher, Vec3D<double>{0.2, 4.5, 4.5}, Vec3D<double>{7.9, 4.5, 4.5}, p.marcher->GetShadowSteps());
    ++prepared;
  }
  EXPECT_GT(prepared, 5);
}

// ---- the analytic sphere --------------------------------------------------------------------

// A homogeneous sphere of density rho, absorption sigma, no scattering: per pixel the
// transmittance is exp(-sigma rho chord) within one fine step and one rim cell; the error falls
// as the fine step halves. Parallel rays at a slant, so that samples do not line up with cells.
TEST(RayMarcher, HomogeneousSphere) {
  const int n = 48;
  const double R = 16.0, c = n / 2.0, rho = 0.8, sigma = 0.1;
  auto d = Field(n, 0.0, 0.0, rho);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double r = std::sqrt((i + 0.5 - c) * (i + 0.5 - c) + (j + 0.5 - c) * (j + 0.5 - c) +
                                   (k + 0.5 - c) * (k + 0.5 - c));
        d->GetGrid(0)->At(i, j, k) = rho * std::clamp(R + 0.5 - r, 0.0, 1.0);  // cells cut by the rim
      }
  RenderSources src;
  src.density = d.get();
  const Vec3D<double> dir = Vec3D<double>{0.23, 0.11, 1.0} / Length(Vec3D<double>{0.23, 0.11, 1.0});
  double previous = 1e300;
  for (double fine : {2.0, 1.0, 0.5, 0.25}) {
    BaseContainer bc = Settings();
    bc.SetReal(2351, sigma);
    bc.SetReal(2154, fine);
    bc.SetReal(2155, std::max(2.5, fine));
    Prepared p = Prepare(bc, src);
    ASSERT_TRUE(p.ok);
    double sum = 0.0;
    int pixels = 0;
    for (double y = c - R - 2.0; y < c + R + 2.0; y += 1.0)
      for (double x = c - R - 2.0; x < c + R + 2.0; x += 1.0) {
        const Vec3D<double> through{x, y, c};
        const Vec3D<double> w = through - Vec3D<double>{c, c, c};
        const double r2 = Dot(w, w) - Dot(w, dir) * Dot(w, dir);
        auto chordAt = [&](double radius) { return r2 < radius * radius ? 2.0 * std::sqrt(radius * radius - r2) : 0.0; };
        const double chord = chordAt(R);
        const double t = March(*p.marcher, through - dir * 22.0, through + dir * 22.0).transmittance.x;
        const double k = sigma * rho;
        // The rim is known to one cell: the chords of spheres one cell smaller and larger.
        ASSERT_LE(t, std::exp(-k * std::max(0.0, chordAt(R - 1.0) - fine)) + 1e-12) << x << " " << y;
        ASSERT_GE(t, std::exp(-k * (chordAt(R + 1.0) + fine)) - 1e-12) << x << " " << y;
        // The march's own error, measured where the rim's cell does not dominate it.
        if (r2 > (R - 1.0) * (R - 1.0)) continue;
        sum += (t - std::exp(-k * chord)) * (t - std::exp(-k * chord));
        ++pixels;
      }
    const double rmse = std::sqrt(sum / pixels);
    EXPECT_LT(rmse, previous) << fine;
    previous = rmse;
  }
}

// ---- through the host's ray driver ----------------------------------------------------------

constexpr LONG kTestMaterial = 1999811;

// What the test material does at render start, and what it saw.
struct Rig {
  const InitRenderStruct* irs = nullptr;  // during InitRender
  RenderSources sources;
  BaseContainer settings;
  std::function<void(RayMarcher&)> inspect;
  bool prepared = false;
  int transparencyWhilePreparing = 0;
  int transparencyCalls = 0;
};
Rig* g_rig = nullptr;

// A minimal gas material: the marcher for camera rays, its shadow march for transparency.
class MarcherMaterial : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC | VOLUMEINFO_TRANSPARENCY; }
  LONG InitRender(BaseMaterial*, const InitRenderStruct& irs) override {
    marcher_ = std::make_unique<RayMarcher>(nullptr, nullptr);
    preparing_ = true;
    ok_ = marcher_->PrecomputeFrom(irs, g_rig->settings, g_rig->sources);
    preparing_ = false;
    g_rig->prepared = ok_;
    g_rig->irs = &irs;
    if (ok_ && g_rig->inspect) g_rig->inspect(*marcher_);
    g_rig->irs = nullptr;
    return INITRENDERRESULT_OK;
  }
  void FreeRender(BaseMaterial*) override {
    if (marcher_) marcher_->Finish();
    marcher_.reset();
  }
  void CalcTransparency(BaseMaterial*, VolumeData* vd) override {
    ++g_rig->transparencyCalls;
    if (preparing_) ++g_rig->transparencyWhilePreparing;
    vd->trans = Vector(1.0);
    if (!ok_) return;
    RaySegment s;
    MakeRaySegment(s, Vec3D<double>{vd->p.x, vd->p.y, vd->p.z}, Vec3D<double>{vd->back_p.x, vd->back_p.y, vd->back_p.z});
    MarchResult r;
    marcher_->MarchShadowRay(r, s, Vec3D<double>{1, 1, 1}, marcher_->GetShadowSteps(), vd->GetCurrentCPU());
    vd->trans = Vector(r.transmittance.x, r.transmittance.y, r.transmittance.z);
  }
  void CalcVolumetric(BaseMaterial*, VolumeData* vd) override {
    vd->col = Vector();
    vd->trans = Vector(1.0);
    if (!ok_) return;
    RaySegment s;
    MakeRaySegment(s, Vec3D<double>{vd->p.x, vd->p.y, vd->p.z}, Vec3D<double>{vd->back_p.x, vd->back_p.y, vd->back_p.z});
    MarchResult r, extra;
    marcher_->MarchRay(r, s, *vd);
    marcher_->AccumulateLights(*vd, s, extra);
    const Vec3D<double> c = r.colour + extra.colour;
    vd->col = Vector(c.x, c.y, c.z);
    vd->trans = Vector(r.transmittance.x, r.transmittance.y, r.transmittance.z);
  }

 private:
  std::unique_ptr<RayMarcher> marcher_;
  bool ok_ = false;
  bool preparing_ = false;
};

// A box over an n-cell grid at the origin carrying the test material, a camera looking down -z,
// and point lights.
struct Stage {
  hostkit::DocFixture f;
  std::vector<BaseObject*> lights;
  explicit Stage(int n) {
    hostkit::RegisterTestType(kTestMaterial, hostimpl::NodeKind::Material, hostkit::AllocData<MarcherMaterial>);
    BaseMaterial* m = BaseMaterial::Alloc(kTestMaterial);
    f.doc()->InsertMaterial(m);
    BaseObject* box = f.Add(Ocube, "box");
    box->SetMg(MatrixMove(Vector(n * 0.5)));
    box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(double(n)));
    hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, m);
    BaseObject* cam = f.Add(Ocamera, "camera");
    cam->SetMg(Matrix(Vector(n * 0.5, n * 0.5, n * 3.0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  }
  BaseObject* AddLight(const Vector& at) {
    BaseObject* l = f.Add(Olight, "light");
    l->SetMg(MatrixMove(at));
    lights.push_back(l);
    return l;
  }
  std::vector<Vector> Render(LONG w = 24, LONG h = 18) {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, w);
    rdata.SetLong(RDATA_YRES, h);
    std::vector<Vector> px;
    hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px);
    return px;
  }
};

std::unique_ptr<RenderScalarChannel> Noise(int n, unsigned seed) {
  auto c = Field(n, 0.0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  RenderGrid* g = c->GetGrid(0);
  for (std::int64_t i = 0; i < g->count; ++i) g->cells[i] = u(rng) < 0.4 ? u(rng) : 0.0;
  return c;
}

class RayMarcherDriver : public ::testing::Test {
 protected:
  void SetUp() override { g_rig = &rig; }
  void TearDown() override {
    g_rig = nullptr;
    hostimpl::SetCPUCount(0);
  }
  Rig rig;
};

std::vector<double> MapCells(const RayMarcher& m) {
  std::vector<double> out;
  for (const ScatteringMapSet& e : m.GetScatteringMaps())
    for (const RenderScalarChannel* c : {e.map, e.firstCopy, e.secondCopy}) {
      if (!c) continue;
      const RenderGrid* g = const_cast<RenderScalarChannel*>(c)->GetGrid(0);
      out.insert(out.end(), g->cells, g->cells + g->count);
    }
  return out;
}

// Map cells are active in or next to density, decided from the density alone, and every march's
// jitter is a hash of its segment: maps and pixels come out the same bit for bit for any worker
// count, with every jitter on.
TEST_F(RayMarcherDriver, MapsAndPixelsAreTheSameForAnyWorkerCount) {
  const int n = 20;
  auto d = Noise(n, 7);
  auto t = Field(n, 0.0, 0.0, 2000.0);
  t->GetGrid(0)->At(10, 10, 10) = 1500.0;
  t->GetGrid(0)->At(11, 10, 10) = 1500.0;
  rig.sources.density = d.get();
  rig.sources.temperature = t.get();
  rig.settings = Settings();
  rig.settings.SetReal(2455, 1.0);
  rig.settings.SetReal(2757, 1.0);
  rig.settings.SetBool(2500, TRUE);
  for (LONG jitter : {2153, 2450, 2503}) rig.settings.SetReal(jitter, 1.0);
  std::vector<double> first;
  std::vector<Vector> firstPixels;
  for (LONG workers : {1, 2, 3, 8}) {
    CpuCount cpus(workers);
    Stage stage(n);
    stage.AddLight(Vector(-10, 30, 5));
    stage.AddLight(Vector(25, 5, 40));
    std::vector<double> cells;
    rig.inspect = [&](RayMarcher& m) {
      EXPECT_EQ(m.GetScatteringMaps().size(), 3u);
      cells = MapCells(m);
    };
    const std::vector<Vector> pixels = stage.Render(8, 6);
    ASSERT_TRUE(rig.prepared);
    ASSERT_FALSE(cells.empty());
    ASSERT_EQ(pixels.size(), 48u);
    if (first.empty()) {
      first = cells;
      firstPixels = pixels;
      // Some cells were lit, some shadowed, some never reached.
      EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.5);
      continue;
    }
    ASSERT_EQ(cells.size(), first.size());
    EXPECT_EQ(std::memcmp(cells.data(), first.data(), cells.size() * sizeof(double)), 0) << workers;
    EXPECT_EQ(std::memcmp(pixels.data(), firstPixels.data(), pixels.size() * sizeof(Vector)), 0) << workers;
  }
}

// A grey light's three maps are one; a coloured light's light scales each channel of the picture.
TEST_F(RayMarcherDriver, ColouredLightScalesEachChannel) {
  const int n = 12;
  auto d = Noise(n, 3);
  rig.sources.density = d.get();
  rig.settings = Settings();
  rig.settings.SetReal(2352, 1.0);
  const Vector colour(1.0, 0.5, 0.25);
  std::vector<Vector> pictures[2];
  for (int coloured : {0, 1}) {
    Stage stage(n);
    stage.AddLight(Vector(-10, 30, 5))->GetDataInstance()->SetVector(LIGHT_COLOR, coloured ? colour : Vector(1.0));
    pictures[coloured] = stage.Render(8, 6);
    ASSERT_TRUE(rig.prepared);
  }
  double brightest = 0.0;
  for (std::size_t i = 0; i < pictures[0].size(); ++i)
    for (int c = 0; c < 3; ++c) {
      const double grey = pictures[0][i][c];
      brightest = std::max(brightest, grey);
      EXPECT_NEAR(pictures[1][i][c], grey * colour[c], 1e-12 + 1e-12 * grey) << i << " " << c;
    }
  EXPECT_GT(brightest, 0.01);
}

TEST(RayMarcher, JitterIsAHashOfTheSegmentSpreadOverTheUnitInterval) {
  RaySegment a, b;
  MakeRaySegment(a, Vec3D<double>{0, 0, 0}, Vec3D<double>{1, 2, 3});
  MakeRaySegment(b, Vec3D<double>{0, 0, 0}, Vec3D<double>{1, 2, 3});
  EXPECT_EQ(RayMarcher::JitterFraction(a), RayMarcher::JitterFraction(b));
  // Neighbouring pixels' rays: values in [0, 1), spread over the interval.
  int low = 0;
  for (int i = 0; i < 1000; ++i) {
    MakeRaySegment(b, Vec3D<double>{0, 0, 0}, Vec3D<double>{1.0 + i * 1e-3, 2, 3});
    const double u = RayMarcher::JitterFraction(b);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    low += u < 0.5;
  }
  EXPECT_GT(low, 400);
  EXPECT_LT(low, 600);
}

// Shadow tests during precomputation go through the host; none of them reaches the material
// that is still preparing, while the render itself does ask it.
TEST_F(RayMarcherDriver, PrecomputationNeverAsksTheMaterialBeingPrepared) {
  const int n = 16;
  auto d = Noise(n, 3);
  rig.sources.density = d.get();
  rig.settings = Settings();
  rig.settings.SetBool(2400, TRUE);
  rig.settings.SetBool(2500, TRUE);
  rig.settings.SetReal(2352, 0.6);
  Stage stage(n);
  stage.AddLight(Vector(8, 40, 8));
  bool built = false;
  rig.inspect = [&](RayMarcher& m) { built = m.GetMultipleScatteringGrid() && m.GetScatterRecords().size() == 1; };
  stage.Render(3, 2);
  ASSERT_TRUE(rig.prepared);
  EXPECT_TRUE(built);
  EXPECT_EQ(rig.transparencyWhilePreparing, 0);
  EXPECT_GT(rig.transparencyCalls, 0);
}

// The host answers how much of a light gets through. A sample the light reaches past nothing but
// thin smoke is lit about as without host shadows; one behind an opaque wall stays dark.
TEST_F(RayMarcherDriver, HostShadowsDarkenOnlyWhatIsBlocked) {
  const int n = 12;
  auto d = Field(n, 0.02);
  rig.sources.density = d.get();
  const struct {
    bool hostShadows, wall;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  double unshadowed = -1.0;
  for (const auto& c : cases) {
    rig.settings = Settings();
    rig.settings.SetReal(2352, 0.6);
    rig.settings.SetBool(2500, c.hostShadows);
    Stage stage(n);
    stage.AddLight(Vector(n * 0.5, n * 4.0, n * 0.5));
    if (c.wall) {
      BaseObject* wall = stage.f.Add(Ocube, "wall");
      wall->SetMg(MatrixMove(Vector(n * 0.5, n * 2.0, n * 0.5)));
      wall->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(n * 3.0, 1.0, n * 3.0));
    }
    const std::vector<Vector> px = stage.Render();
    ASSERT_TRUE(rig.prepared);
    const double lit = px[9 * 24 + 12].x;
    if (unshadowed < 0.0) {
      unshadowed = lit;
      EXPECT_GT(lit, 0.0);
    } else if (c.wall) {
      EXPECT_EQ(lit, 0.0);
    } else {
      EXPECT_GT(lit, 0.85 * unshadowed);
      EXPECT_LE(lit, unshadowed);
    }
  }
}

TEST_F(RayMarcherDriver, StatusTextsInOrder) {
  const int n = 12;
  auto d = Noise(n, 5);
  auto t = Field(n, 1500.0, 0.0, 2000.0);
  rig.sources.density = d.get();
  rig.sources.temperature = t.get();
  rig.settings = Settings();
  rig.settings.SetReal(2757, 1.0);
  Stage stage(n);
  stage.AddLight(Vector(6, 30, 6));
  std::vector<std::string> log;
  rig.inspect = [&](RayMarcher& m) { log = m.GetStatusLog(); };
  stage.Render(4, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"Precompute", "Precompute MP", "Preprocessors", "Fire Levelset",
                                           "Scattering maps", "Blur fire map"}));
}

TEST_F(RayMarcherDriver, DisabledAndExcludedLightsAreLeftOut) {
  const int n = 8;
  auto d = Field(n, 0.3);
  rig.sources.density = d.get();
  rig.settings = Settings();
  Stage stage(n);
  stage.AddLight(Vector(0, 20, 0));
  BaseObject* off = stage.AddLight(Vector(20, 20, 0));
  off->SetDeformMode(FALSE);
  std::size_t count = 99, excluded = 99;
  rig.inspect = [&](RayMarcher& m) {
    count = m.GetLights().size();
    // An exclusion list leaves out what it names (the rendered copy's light).
    InExcludeData list;
    list.InsertObject(m.GetLights()[0].light->link, 0);
    std::vector<RenderLight> lights;
    CollectRenderLights(&list, rig.irs->vd, rig.irs->doc, lights);
    excluded = lights.size();
  };
  stage.Render(4, 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(excluded, 0u);
}

// Map blur without extrapolation: the maps are blurred (2457 > 0) and nothing is extrapolated.
TEST_F(RayMarcherDriver, MapsBlurWithoutExtrapolation) {
  const int n = 14;
  auto d = Noise(n, 9);
  rig.sources.density = d.get();
  std::vector<double> sharp, blurred;
  for (LONG passes : {0, 2}) {
    rig.settings = Settings();
    rig.settings.SetLong(2463, 0);
    rig.settings.SetLong(2457, passes);
    rig.settings.SetReal(2458, 1.0);
    rig.settings.SetReal(2455, 1.0);
    Stage stage(n);
    stage.AddLight(Vector(7, 30, 7));
    rig.inspect = [&](RayMarcher& m) { (passes ? blurred : sharp) = MapCells(m); };
    stage.Render(4, 4);
  }
  ASSERT_EQ(sharp.size(), blurred.size());
  ASSERT_FALSE(sharp.empty());
  EXPECT_NE(std::memcmp(sharp.data(), blurred.data(), sharp.size() * sizeof(double)), 0);
}

// Map cells in or next to the density are lit; each extrapolation pass (2463) carries the light
// one cell further, the mean of the known face neighbours, and never into the outermost layer.
TEST_F(RayMarcherDriver, MapsExtrapolateOneLayerPerPass) {
  const int n = 16;
  auto d = Field(n, 0.0);
  for (int k = 5; k < 11; ++k)
    for (int j = 5; j < 11; ++j)
      for (int i = 5; i < 11; ++i) d->GetGrid(0)->At(i, j, k) = 0.5;
  rig.sources.density = d.get();
  // Lit x range of row (., 8, 8) for 0 to 5 passes: the box 5..10 and its neighbours 4 and 11,
  // then one more cell a side per pass, down to 1 and up to n - 2.
  const struct {
    LONG passes;
    int first, last;
  } cases[] = {{0, 4, 11}, {1, 3, 12}, {2, 2, 13}, {5, 1, 14}};
  for (const auto& c : cases) {
    rig.settings = Settings();
    rig.settings.SetReal(2455, 1.0);
    rig.settings.SetLong(2463, c.passes);
    Stage stage(n);
    stage.AddLight(Vector(8, 40, 8));
    std::vector<double> row;
    rig.inspect = [&](RayMarcher& m) {
      ASSERT_EQ(m.GetScatteringMaps().size(), 1u);
      const RenderGrid* g = m.GetScatteringMaps()[0].map->GetGrid(0);
      for (int i = 0; i < n; ++i) row.push_back(g->At(i, 8, 8));
    };
    stage.Render(4, 4);
    ASSERT_EQ(row.size(), std::size_t(n)) << c.passes;
    for (int i = 0; i < n; ++i) EXPECT_EQ(row[i] > 0.0, i >= c.first && i <= c.last) << c.passes << " " << i;
    // Outside the lit box the row's only known neighbour is the next cell inwards.
    for (int i = c.first; i < 4; ++i) EXPECT_EQ(row[i], row[i + 1]) << c.passes << " " << i;
  }
}

// Map cells deep in empty blocks are passed over without their activity test. A velocity field of
// zero displaces nothing but keeps every test, so the maps must come out the same bits with and
// without it, for map cells of one density cell up to more than a block.
TEST_F(RayMarcherDriver, MapsSkippingEmptyBlocksKeepTheirBits) {
  const int n = 34;
  auto d = Sparse(n, {{7, 16, 24}, {16, 8, 8}, {0, 33, 7}, {33, 33, 33}}, [](int i, int j, int k) {
    return (i - 24) * (i - 24) + (j - 20) * (j - 20) + (k - 12) * (k - 12) < 20;
  });
  UniformVelocity still(n, Vec3D<double>{});
  rig.sources.density = d.get();
  for (const double scale : {1.0, 0.5, 0.3, 0.12}) {
    std::vector<double> cells[2];
    for (const bool displaced : {false, true}) {
      rig.sources.velocity = displaced ? &still : nullptr;
      rig.settings = Settings();
      rig.settings.SetReal(2455, scale);
      rig.settings.SetLong(2463, 0);
      Stage stage(n);
      stage.AddLight(Vector(-10, 40, 5));
      rig.inspect = [&](RayMarcher& m) { cells[displaced] = MapCells(m); };
      stage.Render(4, 4);
      ASSERT_TRUE(rig.prepared) << scale;
    }
    ASSERT_FALSE(cells[0].empty()) << scale;
    ASSERT_EQ(cells[0].size(), cells[1].size()) << scale;
    EXPECT_GT(std::count_if(cells[0].begin(), cells[0].end(), [](double v) { return v > 0.0; }), 0) << scale;
    EXPECT_EQ(std::memcmp(cells[0].data(), cells[1].data(), cells[0].size() * sizeof(double)), 0) << scale;
  }
}

// ---- multiple scattering --------------------------------------------------------------------

TEST_F(RayMarcherDriver, MultipleScatteringOffBuildsNothingAndAddsNothing) {
  const int n = 12;
  auto d = Field(n, 0.5);
  rig.sources.density = d.get();
  rig.settings = Settings();
  Stage stage(n);
  stage.AddLight(Vector(6, 30, 6));
  MarchResult extra;
  extra.colour = Vec3D<double>{0.25, 0.5, 0.75};
  rig.inspect = [&](RayMarcher& m) {
    EXPECT_EQ(m.GetMultipleScatteringGrid(), nullptr);
    EXPECT_TRUE(m.GetScatterRecords().empty());
    Ray ray{Vector(6, 6, -5), Vector(0, 0, 1)};
    VolumeData vd;
    vd.ray = &ray;
    RaySegment s;
    MakeRaySegment(s, Vec3D<double>{6, 6, 0}, Vec3D<double>{6, 6, 12});
    m.AccumulateLights(vd, s, extra);
  };
  stage.Render(4, 4);
  EXPECT_EQ(extra.colour, (Vec3D<double>{0.25, 0.5, 0.75}));
}

// The multiple-scattering light along the column x = y = 8 of an n-cell grid lit from above, at a
// render start with the rig's settings.
Vec3D<double> ScatteredAlongColumn(Rig& rig, int n) {
  Stage stage(n);
  stage.AddLight(Vector(8, 40, 8));
  MarchResult extra;
  rig.inspect = [&](RayMarcher& m) {
    Ray ray{Vector(8, 8, -5), Vector(0, 0, 1)};
    VolumeData vd;
    vd.ray = &ray;
    RaySegment s;
    MakeRaySegment(s, Vec3D<double>{8, 8, 1}, Vec3D<double>{8, 8, 15});
    m.AccumulateLights(vd, s, extra);
  };
  stage.Render(4, 4);
  EXPECT_TRUE(rig.prepared);
  return extra.colour;
}

// Light arrives from multiple scattering only with scattering; with 2406 at 0 nothing is added.
TEST_F(RayMarcherDriver, MultipleScatteringNeedsScattering) {
  const int n = 16;
  auto d = Field(n, 0.6);
  rig.sources.density = d.get();
  for (double scattering : {0.75, 0.0}) {
    rig.settings = Settings();
    rig.settings.SetBool(2400, TRUE);
    rig.settings.SetReal(2406, scattering);
    rig.settings.SetReal(2408, 0.0001);
    const Vec3D<double> extra = ScatteredAlongColumn(rig, n);
    if (scattering > 0.0)
      EXPECT_GT(extra.x, 0.0);
    else
      EXPECT_EQ(extra, (Vec3D<double>{0, 0, 0}));
  }
}

// A 2419 constraint scales the multiple-scattering g but never beyond 1: ten times 0.55 lights
// the volume as g = 1 does without the list (nothing off the forward direction), and a factor of 1
// as the plain 0.55 does.
TEST_F(RayMarcherDriver, PhaseConstraintClampsGToOne) {
  const int n = 16;
  auto d = Field(n, 0.6);
  HookDocument doc;
  BaseObject* member = doc.f.Add(Ocube, "constraint");
  ScaleConstraint scale;
  ConstraintLibrary installed(&scale);
  rig.sources.density = d.get();
  rig.sources.hook = doc.Hook();
  auto light = [&](double g, double factor) {
    rig.settings = Settings();
    rig.settings.SetBool(2400, TRUE);
    rig.settings.SetBool(2414, FALSE);  // theta from 2407, the same for every g
    rig.settings.SetReal(2408, 0.0001);
    rig.settings.SetReal(2415, g);
    if (factor != 0.0) SetList(rig.settings, 2419, member);
    scale.scale = factor;
    return ScatteredAlongColumn(rig, n);
  };
  const Vec3D<double> plain = light(0.55, 0.0);
  EXPECT_GT(plain.x, 0.0);
  EXPECT_EQ(light(0.55, 1.0), plain);
  const Vec3D<double> one = light(1.0, 0.0);
  EXPECT_TRUE(std::isfinite(one.x) && one.x >= 0.0);
  EXPECT_EQ(light(0.55, 10.0), one);
}

// The single-scattering g reaches the phase function as 2354 holds it, also outside [-1, 1]; only
// a 2359 constraint list clamps it. Rayleigh takes g as a scale, so 1.5 lights 1.5 times as much
// as 1 (and as 1 with the list); Henyey-Greenstein guards its own eccentricity, so 1.5 and -3 light
// as 0.999 and -0.999 do, never negatively.
TEST_F(RayMarcherDriver, PhaseGOutsideTheUnitRange) {
  const int n = 12;
  auto d = Field(n, 0.4);
  HookDocument doc;
  BaseObject* member = doc.f.Add(Ocube, "constraint");
  ScaleConstraint scale;
  ConstraintLibrary installed(&scale);
  rig.sources.density = d.get();
  rig.sources.hook = doc.Hook();
  auto lit = [&](LONG phase, double g, bool list) {
    rig.settings = Settings();
    rig.settings.SetReal(2352, 0.6);
    rig.settings.SetLong(2353, phase);
    rig.settings.SetReal(2354, g);
    if (list) SetList(rig.settings, 2359, member);
    scale.scale = 1.0;
    Stage stage(n);
    stage.AddLight(Vector(6, 40, 6));
    MarchResult r;
    rig.inspect = [&](RayMarcher& m) { r = March(m, Vec3D<double>{6.5, 6.5, 0.5}, Vec3D<double>{6.5, 6.5, 11.5}); };
    stage.Render(2, 2);
    EXPECT_TRUE(rig.prepared);
    return r.colour.x;
  };
  const struct {
    const char* what;
    LONG phase;
    double g;
    bool list;
    double asG;      // the g that lights alike
    double factor;   // times that light
  } cases[] = {
      {"Rayleigh, unchanged", 2, 1.5, false, 1.0, 1.5},
      {"Rayleigh, clamped by the list", 2, 1.5, true, 1.0, 1.0},
      {"Rayleigh, clamped below by the list", 2, -4.0, true, -1.0, 1.0},
      {"Henyey-Greenstein above", 1, 1.5, false, 0.999, 1.0},
      {"Henyey-Greenstein below", 1, -3.0, false, -0.999, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double got = lit(c.phase, c.g, c.list);
    const double want = lit(c.phase, c.asG, false) * c.factor;
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_NEAR(got, want, 1e-12 * std::abs(want));
    if (c.phase == 1) {
      EXPECT_GT(got, 0.0);
    }
  }
}

// With the mean-density estimate (2401) a depth is sigma_s L kappa rho-bar 2251 wherever the
// density lies; a light inside the box ends the precomputed path at the light itself.
TEST_F(RayMarcherDriver, MeanDensityDepthAndALightInsideTheBox) {
  const int n = 16;
  auto d = Field(n, 0.0);
  for (int k = 4; k < 8; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) d->GetGrid(0)->At(i, j, k) = 0.9;
  rig.sources.density = d.get();
  rig.settings = Settings();
  rig.settings.SetBool(2400, TRUE);
  rig.settings.SetBool(2401, TRUE);
  rig.settings.SetReal(2402, 1.0);
  rig.settings.SetReal(2406, 0.7);
  rig.settings.SetReal(2411, 0.5);
  rig.settings.SetReal(2403, 0.25);
  rig.settings.SetReal(2251, 2.0);
  Stage stage(n);
  const Vector light(8.5, 8.5, 12.5);
  stage.AddLight(light);
  rig.inspect = [&](RayMarcher& m) {
    const RenderGrid* M = m.GetMultipleScatteringGrid();
    ASSERT_NE(M, nullptr);
    const double mean = GridMean(*M);
    for (double L : {3.0, 10.0}) {
      RaySegment s;
      MakeRaySegment(s, Vec3D<double>{2, 2, 0.5}, Vec3D<double>{2, 2, 0.5 + L});
      DepthAccumulator acc;
      m.AccumulateDepth(s, acc, RayMarcher::DepthMode::View, 0);
      EXPECT_DOUBLE_EQ(acc.scattering, 0.7 * L * 0.5 * mean * 2.0);
    }
    ASSERT_EQ(m.GetScatterRecords().size(), 1u);
    const ScatterLightRecord& r = *m.GetScatterRecords()[0];
    ASSERT_NE(r.path, nullptr);
    // Cell (8, 8, 5): centre (8.5, 8.5, 5.5), 7 below the light.
    EXPECT_NEAR(r.path->At(8, 8, 5), 0.25 * 7.0, 1e-9);
  };
  stage.Render(4, 4);
  ASSERT_TRUE(rig.prepared);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
