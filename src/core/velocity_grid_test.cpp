#include "core/velocity_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace QUARN_GLOBAL {
namespace {

using V3 = Vec3D<double>;

// Three face grids of placement resolution n, cell size cs, origin o and a world size of
// sizeScale times the index extent; each face holds f(component, face position relative to the
// scaled origin, in cell-size units).
template <class T>
struct FaceField {
  FaceField(const VecInt3D& n, float cs, const V3& o, double sizeScale = 1.0)
      : u(n + VecInt3D{1, 0, 0}, Extent(n, cs) * sizeScale, cs, 0, o),
        v(n + VecInt3D{0, 1, 0}, Extent(n, cs) * sizeScale, cs, 1, o),
        w(n + VecInt3D{0, 0, 1}, Extent(n, cs) * sizeScale, cs, 2, o) {}

  static V3 Extent(const VecInt3D& n, float cs) { return V3{n.x * 1.0, n.y * 1.0, n.z * 1.0} * static_cast<double>(cs); }

  void Fill(const std::function<double(int, const V3&)>& f) {
    EGrid<T, double>* g[3] = {&u, &v, &w};
    const double cs = u.placement.cellSize;
    for (int c = 0; c < 3; ++c)
      for (std::int32_t k = 0; k < g[c]->nz; ++k)
        for (std::int32_t j = 0; j < g[c]->ny; ++j)
          for (std::int32_t i = 0; i < g[c]->nx; ++i) {
            V3 face{i + 0.5, j + 0.5, k + 0.5};
            face[c] -= 0.5;
            g[c]->At(i, j, k) = static_cast<T>(f(c, face * cs));
          }
  }
  void FillUniform(const V3& vel) {
    Fill([vel](int c, const V3&) { return vel[c]; });
  }

  StaggeredVelocityOf<T> Current() const { return StaggeredVelocityOf<T>{{&u, &v, &w}, {}}; }

  EGrid<T, double> u, v, w;
};

// A linear field per component, with different slopes on every axis so that a wrong shift shows.
double LinearField(int c, const V3& r) {
  static const double a[3][4] = {{0.5, 2.0, -1.0, 3.0}, {-1.5, 0.25, 1.75, -0.5}, {2.5, -3.0, 0.5, 1.25}};
  return a[c][0] + a[c][1] * r.x + a[c][2] * r.y + a[c][3] * r.z;
}

TEST(VelocityGridSampleByMode, LinearFieldIsExactAtStaggeredPositions) {
  const float cs = 0.5f;
  FaceField<double> f(VecInt3D{8, 7, 9}, cs, V3{3.0, -1.0, 0.25});
  f.Fill(LinearField);
  const auto field = f.Current();
  // The cosine sampler is trilinear over warped fractions, so a linear field reads at the warped
  // sample coordinates.
  auto warp = [](double s) {
    const double g = std::floor(s);
    return g + (1.0 - std::cos(M_PI * (s - g))) * 0.5;
  };
  struct Case {
    std::int32_t mode;
    bool cosine;
  };
  const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, false}, {4, false}, {9, false}};
  const V3 positions[] = {{2.3, 3.7, 4.1}, {1.5, 1.5, 1.5}, {5.9, 2.0, 6.6}, {3.0, 4.25, 2.75}};
  for (const Case& cs_ : cases) {
    for (const V3& c : positions) {
      const V3 got = VelocityGrid::SampleByMode(field, c, cs_.mode, nullptr, true);
      for (int k = 0; k < 3; ++k) {
        V3 at = c;
        if (cs_.cosine)
          for (int a = 0; a < 3; ++a) {
            const double shift = a == k ? 0.0 : 0.5;
            at[a] = warp(c[a] - shift) + shift;
          }
        EXPECT_NEAR(got[k], LinearField(k, at * static_cast<double>(cs)), 1e-12)
            << "mode " << cs_.mode << " component " << k << " at " << c.x << "," << c.y << "," << c.z;
      }
    }
  }
}

TEST(VelocityGridSampleByMode, MonotoneStencilCases) {
  // u steps from 0 to 1 between x samples 3 and 4: at t = 0.25 the monotone pass through
  // 0, 0, 1, 1 gives -t^3 + 1.5 t^2 + 0.5 t, the trilinear one t.
  FaceField<double> f(VecInt3D{8, 8, 8}, 1.0f, V3{});
  f.Fill([](int c, const V3& r) { return c == 0 && r.x >= 3.5 ? 1.0 : 0.0; });
  const auto field = f.Current();
  const V3 c{3.25, 3.0, 3.0};
  MonotoneStencil given;
  f.u.BuildMonotoneStencil(3.25, 2.5, 2.5, given);
  const double t = 0.25, monotone = -t * t * t + 1.5 * t * t + 0.5 * t;
  struct Case {
    const MonotoneStencil* stencil;
    bool build;
    double expected;
  };
  const Case cases[] = {{nullptr, true, monotone}, {nullptr, false, t}, {&given, false, monotone}, {&given, true, monotone}};
  for (const Case& k : cases) {
    const V3 got = VelocityGrid::SampleByMode(field, c, 3, k.stencil, k.build);
    EXPECT_DOUBLE_EQ(got.x, k.expected) << "stencil " << (k.stencil != nullptr) << " build " << k.build;
    EXPECT_EQ(got.y, 0.0);
    EXPECT_EQ(got.z, 0.0);
  }
}

// A rotation with angular velocity omega plus a symmetric (curl-free) part, relative to the origin.
const V3 kOmega{0.5, -1.0, 2.0};
double RotatingField(int c, const V3& r) {
  const V3 rot = Cross(kOmega, r);
  const double sym[3][3] = {{0.3, 1.1, -0.4}, {1.1, -0.7, 0.9}, {-0.4, 0.9, 0.2}};
  return rot[c] + sym[c][0] * r.x + sym[c][1] * r.y + sym[c][2] * r.z + 0.25 * c;
}

TEST(VelocityGridCurl, LinearFieldGivesTheAnalyticCurlInsideOnly) {
  // Placement 8 x 6 x 5: the u grid stores 9 samples along x, but the range follows the placement.
  FaceField<double> f(VecInt3D{8, 6, 5}, 0.5f, V3{-2.0, 1.0, 4.0});
  f.Fill(RotatingField);
  const auto field = f.Current();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    V3 c;
    bool inside;
  };
  const Case cases[] = {
      {{1.0, 1.0, 1.0}, true},  {{6.0, 4.0, 3.0}, true},  {{3.3, 2.7, 1.9}, true},  {{0.5, 3.0, 2.0}, false},
      {{3.0, 0.99, 2.0}, false}, {{6.5, 3.0, 2.0}, false}, {{3.0, 4.01, 2.0}, false}, {{3.0, 3.0, 3.5}, false},
      {{-2.0, 3.0, 2.0}, false}, {{nan, 3.0, 2.0}, false},
  };
  for (const Case& k : cases) {
    const V3 curl = VelocityGrid::Curl(field, k.c);
    const V3 expected = k.inside ? kOmega * 2.0 : V3{};
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(curl[a], expected[a], 1e-12) << "at " << k.c.x << "," << k.c.y << "," << k.c.z;
    if (!k.inside) {
      EXPECT_EQ(curl, V3{});
    }
  }
}

TEST(VelocityGridCurl, FloatFieldAnswersFloatValues) {
  FaceField<float> f(VecInt3D{8, 8, 8}, 0.5f, V3{});
  f.Fill(RotatingField);
  const V3 curl = VelocityGrid::Curl(f.Current(), V3{3.3, 4.1, 2.6});
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(curl[a], 2.0 * kOmega[a], 1e-5);
    EXPECT_EQ(curl[a], static_cast<double>(static_cast<float>(curl[a])));
  }
  const V3 vel = VelocityGrid::SampleByMode(f.Current(), V3{3.3, 4.1, 2.6}, 0, nullptr, false);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(vel[a], RotatingField(a, V3{3.3, 4.1, 2.6} * 0.5), 1e-5);
}

TEST(VelocityGridTraceBack, UniformFieldMovesByStepTimesVelocity) {
  // Dyadic values throughout: every order must land exactly on p + h v, inside the grid or not.
  const V3 origin{1.0, -2.0, 0.5};
  FaceField<double> f(VecInt3D{16, 16, 16}, 0.25f, origin);
  const V3 vel{1.5, -0.75, 2.0};
  f.FillUniform(vel);
  const auto field = f.Current();
  const V3 starts[] = {{1.25, 2.0, 1.75}, {-3.0, 100.0, 2.0}};
  for (std::int32_t order = 0; order <= 3; ++order)
    for (float h : {0.5f, -0.5f})
      for (bool world : {false, true})
        for (const V3& rel : starts) {
          const V3 start = world ? rel + origin : rel;
          V3 p = start;
          VelocityGrid::TraceBack(field, p, h, order, world);
          EXPECT_EQ(p, start + vel * static_cast<double>(h)) << "order " << order << " h " << h << " world " << world;
        }
}

TEST(VelocityGridTraceBack, OtherOrdersLeaveThePositionAlone) {
  FaceField<double> f(VecInt3D{4, 4, 4}, 0.1f, V3{0.3, 0.7, -0.9});
  f.FillUniform(V3{1, 2, 3});
  for (std::int32_t order : {-1, 4, 100})
    for (bool world : {false, true}) {
      const V3 start{0.123456789, -0.987654321, 0.314159};
      V3 p = start;
      VelocityGrid::TraceBack(f.Current(), p, 0.5f, order, world);
      EXPECT_EQ(p, start);
      VelocityGrid::TraceBackPrevious(f.Current(), p, 0.5f, order, world);
      EXPECT_EQ(p, start);
    }
}

// In the field u = a x the exact motion is x e^{a h}; an order-m method of one step reproduces the
// Taylor series of e^{a h} up to the power m + 1 (every explicit Runge-Kutta of that order does,
// for a linear equation), so each order's weights show.
double TaylorExp(double z, int terms) {
  double sum = 1.0, term = 1.0;
  for (int n = 1; n <= terms; ++n) {
    term *= z / n;
    sum += term;
  }
  return sum;
}

TEST(VelocityGridTraceBack, OrdersFollowTheirTaylorSeriesInALinearField) {
  const V3 origin{-1.0, 2.0, 3.0};
  const double a = 0.5;
  const V3 rel{2.0, 3.3, 4.1};
  // With a world size of twice the index extent, world positions are measured from half the origin.
  for (double sizeScale : {1.0, 2.0}) {
    FaceField<double> f(VecInt3D{16, 16, 16}, 0.5f, origin, sizeScale);
    f.Fill([a](int c, const V3& r) { return c == 0 ? a * r.x : 0.0; });
    const auto field = f.Current();
    const V3 scaledOrigin = origin / sizeScale;
    ASSERT_EQ(f.u.placement.scaledOrigin, scaledOrigin);
    for (std::int32_t order = 0; order <= 3; ++order)
      for (float h : {0.5f, -0.25f})
        for (bool world : {false, true}) {
          V3 p = world ? rel + scaledOrigin : rel;
          VelocityGrid::TraceBack(field, p, h, order, world);
          const V3 expected = V3{rel.x * TaylorExp(a * h, order + 1), rel.y, rel.z} + (world ? scaledOrigin : V3{});
          for (int ax = 0; ax < 3; ++ax)
            EXPECT_NEAR(p[ax], expected[ax], 1e-12) << "order " << order << " h " << h << " size x" << sizeScale;
        }
  }
}

TEST(VelocityGridTraceBackPrevious, ReadsThePreviousGridsOnTheCurrentPlacement) {
  // Current grids: cell size 0.5, origin o; their own velocity must not be read. Previous grids:
  // another cell size and origin, u = a * (x sample index). On the current placement the previous
  // u at relative x reads a * x / 0.5.
  const V3 origin{-1.0, 2.0, 3.0};
  FaceField<double> cur(VecInt3D{16, 16, 16}, 0.5f, origin);
  cur.FillUniform(V3{100.0, -100.0, 50.0});
  FaceField<double> prev(VecInt3D{16, 16, 16}, 2.0f, V3{7.0, 7.0, 7.0});
  const double a = 0.25;
  prev.Fill([a](int c, const V3& r) { return c == 0 ? a * r.x / 2.0 : 0.0; });  // index = r.x / 2
  StaggeredVelocity field = cur.Current();
  field.previous[0] = &prev.u;
  field.previous[1] = &prev.v;
  field.previous[2] = &prev.w;
  const double rate = a / 0.5;
  const V3 rel{2.0, 3.3, 4.1};
  for (std::int32_t order : {0, 3})
    for (bool world : {false, true}) {
      V3 p = world ? rel + origin : rel;
      const float h = 0.5f;
      VelocityGrid::TraceBackPrevious(field, p, h, order, world);
      const V3 expected = V3{rel.x * TaylorExp(rate * h, order + 1), rel.y, rel.z} + (world ? origin : V3{});
      for (int ax = 0; ax < 3; ++ax) EXPECT_NEAR(p[ax], expected[ax], 1e-12) << "order " << order << " world " << world;
    }
}

TEST(VelocityGrid, MissingGridsReadAsNoVelocity) {
  FaceField<double> f(VecInt3D{6, 6, 6}, 1.0f, V3{});
  f.FillUniform(V3{1.0, 2.0, 3.0});
  const V3 c{2.5, 2.5, 2.5};
  struct Case {
    const char* name;
    StaggeredVelocity field;
    V3 sample;
  };
  const Case cases[] = {
      {"no grids", StaggeredVelocity{}, V3{}},
      {"no w", StaggeredVelocity{{&f.u, &f.v, nullptr}, {}}, V3{1.0, 2.0, 0.0}},
      {"only u", StaggeredVelocity{{&f.u, nullptr, nullptr}, {}}, V3{1.0, 0.0, 0.0}},
  };
  for (const Case& k : cases) {
    for (std::int32_t mode = 0; mode <= 4; ++mode)
      EXPECT_EQ(VelocityGrid::SampleByMode(k.field, c, mode, nullptr, true), k.sample) << k.name << " mode " << mode;
    // A uniform field, with or without components: no curl.
    EXPECT_EQ(VelocityGrid::Curl(k.field, c), V3{}) << k.name;
    V3 p = c;
    VelocityGrid::TraceBack(k.field, p, 1.0f, 3, false);
    EXPECT_EQ(p, c + k.sample) << k.name;
    p = c;
    VelocityGrid::TraceBackPrevious(k.field, p, 1.0f, 3, false);  // no previous grids
    EXPECT_EQ(p, c) << k.name;
  }
}

TEST(VelocityGrid, SingleCellChannelReadsItsFaces) {
  // A channel starts with one cell: storage 2x1x1, 1x2x1, 1x1x2. Every mode falls back to what
  // the samples allow, there is no interior for the curl, and traces move at the face velocity.
  FaceField<double> f(VecInt3D{1, 1, 1}, 0.5f, V3{});
  f.FillUniform(V3{1.0, 2.0, 3.0});
  const auto field = f.Current();
  const V3 faces{1.0, 2.0, 3.0};
  const V3 positions[] = {{0.5, 0.5, 0.5}, {-3.0, 7.0, 0.0}, {1.0, 1.0, 1.0}};
  for (const V3& c : positions) {
    for (std::int32_t mode = 0; mode <= 4; ++mode)
      EXPECT_EQ(VelocityGrid::SampleByMode(field, c, mode, nullptr, true), faces) << "mode " << mode;
    EXPECT_EQ(VelocityGrid::Curl(field, c), V3{});
    for (std::int32_t order = 0; order <= 3; ++order) {
      V3 p = c;
      VelocityGrid::TraceBack(field, p, 0.5f, order, true);
      EXPECT_EQ(p, c + faces * 0.5) << "order " << order;
    }
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL
