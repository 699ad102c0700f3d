// The frame routines of the sheet and surface operators, the cube root they share and the
// per-particle draw.
#include "operators/particle_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

struct Points {
  explicit Points(std::vector<V> p) : points(std::move(p)) {
    tree.BuildFromPoints(points.data(), nullptr, std::int32_t(points.size()), 0, 4, 1, 72);
  }
  std::vector<V> points;
  ParticleKdTree tree;
  std::vector<KdNeighbour> scratch;
};

TEST(ParticleFrames, CubeRootIsCloseToTheTrueOne) {
  for (double a : {1e-9, 0.001, 0.37, 1.0, 8.0, 123.0, 1e12}) EXPECT_NEAR(FrameCubeRoot(a) / std::cbrt(a), 1.0, 1e-4) << a;
}

TEST(ParticleFrames, FallbacksOfEachRoutine) {
  struct Case {
    const char* what;
    std::vector<V> points;
    V sheet, surface;  // scales
  };
  const Case cases[] = {
      {"no neighbour", {V{5, 5, 5}}, V{0.55, 0.55, 0.55}, V{1, 1, 1}},
      {"no spread", {V{0, 0, 0}, V{0, 0, 0}}, V{1, 1, 1}, V{0.55, 0.55, 0.55}},
  };
  for (const Case& c : cases) {
    Points pts(c.points);
    const LocalFrame a = SheetFrame(pts.tree, V{}, 0.5, pts.scratch, 0);
    const LocalFrame b = SurfaceFrame(pts.tree, V{}, 0.5, pts.scratch, 0);
    EXPECT_EQ(a.scales, c.sheet) << c.what;
    EXPECT_EQ(b.scales, c.surface) << c.what;
    EXPECT_EQ(a.flatness, 1.0) << c.what;
    EXPECT_EQ(b.flatness, 1.0) << c.what;
    EXPECT_EQ(a.frame, (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1})) << c.what;
  }
}

TEST(ParticleFrames, AFlatPatchIsFlatWithItsMajorAxisFirst) {
  // Points in the plane z = 0, wider along x than along y.
  std::vector<V> p;
  for (int j = -2; j <= 2; ++j)
    for (int i = -4; i <= 4; ++i) p.push_back(V{0.1 * i, 0.05 * j, 0.0});
  Points pts(p);
  const LocalFrame f = SheetFrame(pts.tree, V{}, 1.0, pts.scratch, 0);
  EXPECT_NEAR(f.flatness, 0.0, 1e-12);
  // The sheet rule: minor spreads raised to a quarter of the major, scales within [0.5, 10].
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(f.scales[i], 0.5);
    EXPECT_LE(f.scales[i], 10.0);
  }
  EXPECT_LT(f.scales.x, f.scales.z);
  // E diag(s) E^T is symmetric and along z it scales by the minor scale.
  EXPECT_NEAR(f.frame[1], f.frame[3], 1e-12);
  EXPECT_NEAR(std::abs(f.frame[8]), f.scales.z, 1e-9);
}

TEST(ParticleFrames, DrawsDependOnEveryKeyOnly) {
  const std::uint32_t d = ParticleDraw(902891, 17, 3, 2, 7);
  EXPECT_EQ(ParticleDraw(902891, 17, 3, 2, 7), d);
  EXPECT_LT(d, 1u << 31);
  std::set<std::uint32_t> seen{d, ParticleDraw(902892, 17, 3, 2, 7), ParticleDraw(902891, 18, 3, 2, 7),
                               ParticleDraw(902891, 17, 4, 2, 7), ParticleDraw(902891, 17, 3, 3, 7),
                               ParticleDraw(902891, 17, 3, 2, 8)};
  EXPECT_EQ(seen.size(), 6u);
  int even = 0;
  for (std::int32_t id = 0; id < 1000; ++id) even += ParticleDraw(1, id, 0, 1, 7) % 2 == 0;
  EXPECT_GT(even, 430);
  EXPECT_LT(even, 570);
}

}  // namespace
