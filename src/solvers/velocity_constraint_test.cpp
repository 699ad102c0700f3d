/*
 * Runs the constraint through a worker pool on small boxes with solids and random velocities, then
 * inspects the face grids. Constrain holds the shared setup, and each test builds its own owner,
 * so no state passes between tests. The checks cover the values on closed and open faces, equal
 * bits for several worker counts, and a run without an owner. The last test calls VelocityAtFace
 * alone on a linear field whose averages are known.
 */
#include "solvers/velocity_constraint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace fluid_test;

// A solid half space below the plane y = 0.35 (normal +y) in a closed 12^3 box.
double Floor(const Vec3D<double>& p) { return p.y - 0.35; }

struct ConstraintCase {
  double blend;
  bool boundaryNormal;
};

std::unique_ptr<VelocityConstrain> Constrain(StandIn& s, const ConstraintCase& c) {
  auto vc = std::make_unique<VelocityConstrain>(s.host, s.f.scene.get());
  // Reading comes first, because it would overwrite the blend and the normal flag set below.
  vc->ReadParameters(0);
  vc->SetBlend(c.blend);
  vc->SetBoundaryNormal(c.boundaryNormal);
  vc->SetOwner(s.solver.get());
  EXPECT_TRUE(s.ok);
  s.pool.RunPreparedJobs(*vc);
  return vc;
}

TEST(VelocityConstraint, ClosedFacesTakeTheWallOrTheTangentialVelocity) {
  for (const ConstraintCase& c : {ConstraintCase{0.0, false}, ConstraintCase{1.0, false}, ConstraintCase{1.0, true},
                                  ConstraintCase{0.5, false}}) {
    StandIn s(12, 3);
    s.MarkSolids(Floor);
    s.RandomVelocities(4);
    std::vector<std::vector<double>> before;
    for (int a = 0; a < 3; ++a) before.emplace_back(s.Face(a).cells, s.Face(a).cells + s.Face(a).count);
    // What the fluid velocity at each face was, read before anything changed.
    StandIn ref(12, 1);
    ref.MarkSolids(Floor);
    // The argument must match the one given to s: the expected values are read from ref, as s is
    // changed by the run.
    ref.RandomVelocities(4);
    Constrain(s, c);
    int closed = 0;
    for (int a = 0; a < 3; ++a) {
      EGrid<double, double>& g = s.Face(a);
      const VecInt3D n = g.Resolution();
      for (int k = 1; k < n.z - 1; ++k)
        for (int j = 1; j < n.y - 1; ++j)
          for (int i = 1; i < n.x - 1; ++i) {
            // On a component's own axis FaceRange ends one face earlier, so index n - 2 is never
            // constrained and is left out here.
            if (a == 0 && i > n.x - 3) continue;
            if (a == 1 && j > n.y - 3) continue;
            if (a == 2 && k > n.z - 3) continue;
            const double was = before[a][std::size_t(g.Index(i, j, k))];
            if (s.Open(a).At(i, j, k) != 0.0f) {
              EXPECT_EQ(g.At(i, j, k), was) << "open faces never change";
              continue;
            }
            // Away from the side walls the level set is the floor plane: normal +y.
            if (i < 3 || i > 8 || k < 3 || k > 8 || j > 5) continue;
            ++closed;
            const Vec3D<double> fluid = VelocityAtFace(ref.solver->velocity, i, j, k, a);
            // With the normal along +y the v component has no tangential part, while u and w are
            // wholly tangential. The wall is at rest, so a fluid value of 0.8 at blend 0.5 should
            // give 0.4.
            const double tangential = a == 1 ? 0.0 : fluid[a];
            EXPECT_NEAR(g.At(i, j, k), c.blend * tangential, 1e-12) << a << " " << i << "," << j << "," << k;
          }
    }
    // Guards against a pass in which the filters above left nothing to compare.
    EXPECT_GT(closed, 50);
  }
}

// Workers may take the chunks in any order, yet the first pass writes just the copies, so no
// result depends on who ran when. The single-worker run is the reference, and memcmp also tells
// 0.0 from -0.0.
TEST(VelocityConstraint, SameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    StandIn s(12, workers);
    s.MarkSolids([](const Vec3D<double>& p) { return Length(p - Vec3D<double>(0.6, 0.55, 0.6)) - 0.3; });
    s.RandomVelocities(8);
    Constrain(s, {0.7, false});
    std::vector<double> got;
    for (int a = 0; a < 3; ++a) got.insert(got.end(), s.Face(a).cells, s.Face(a).cells + s.Face(a).count);
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

// Access gives null here, so Prepare clears the ready flag and Execute returns at once.
TEST(VelocityConstraint, WithoutAnOwnerNothingHappens) {
  StandIn s(6, 2);
  s.MarkSolids(Floor);
  s.RandomVelocities(1);
  std::vector<double> before(s.U().cells, s.U().cells + s.U().count);
  VelocityConstrain vc(s.host, s.f.scene.get());
  s.pool.RunPreparedJobs(vc);
  EXPECT_FALSE(vc.HasState(kStateDataReady));
  EXPECT_EQ(std::vector<double>(s.U().cells, s.U().cells + s.U().count), before);
}

TEST(FaceVelocity, ReadersFollowTheStaggeredLayout) {
  StandIn s(6, 1);
  // u = x, v = 10 y, w = 100 z at the faces' own positions.
  for (int a = 0; a < 3; ++a) {
    EGrid<double, double>& g = s.Face(a);
    const double scale[3] = {1.0, 10.0, 100.0};
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i) {
          // A face sits on the cell boundary along its own axis and half a cell in along the other
          // two.
          const double pos[3] = {i + (a == 0 ? 0.0 : 0.5), j + (a == 1 ? 0.0 : 0.5), k + (a == 2 ? 0.0 : 0.5)};
          g.At(i, j, k) = scale[a] * pos[a];
        }
  }
  // For cell (2, 3, 3) the v faces hold 30 and 40, averaging 35, and the w faces 300 and 400,
  // averaging 350. Kind 9 reaches the default branch, the cell centre, where u is the mean of 2
  // and 3.
  const struct {
    int kind;
    Vec3D<double> want;
  } cases[] = {{0, {2.0, 35.0, 350.0}},  {3, {3.0, 35.0, 350.0}},  {1, {2.5, 30.0, 350.0}}, {4, {2.5, 40.0, 350.0}},
               {2, {2.5, 35.0, 300.0}}, {5, {2.5, 35.0, 400.0}}, {9, {2.5, 35.0, 350.0}}};
  for (const auto& c : cases) {
    const Vec3D<double> v = VelocityAtFace(s.solver->velocity, 2.0, 3.0, 3.0, c.kind);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[a], c.want[a], 1e-12) << c.kind << " " << a;
  }
}

}  // namespace
