/*
 * Checks strands end to end on small hand-worked chains: construction, sampling, contacts,
 * tearing, settings, solvers, frames and storage. Most tests build a chain whose positions, point
 * array and strand belong together, disturb single points directly, run one operation and read the
 * result back from those points. Related edge cases sit in tables of named lambdas, each making
 * its own state so that no case depends on another. Exact comparison is used where the numbers
 * come out exactly, and a tolerance where float parameters or roots are involved. The memory
 * budget is shared between tests, so a test that lowers it has to put it back.
 */
#include "utilities/dynamics_strand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/knot_spline.h"
#include "host/memory.h"
#include "host/random.h"
#include "host/spline_data.h"
#include "hostkit/doc_fixture.h"

namespace {

// A strand over all points of its own array, placed at `pos`.
struct Chain {
  // The declaration order matters: the array is built from `pos.data()` and the strand keeps the
  // address of `points`, so each member must exist before the next one and outlive it.
  std::vector<Vector> pos;
  DynamicsPointArray points;
  DynamicsStrand strand;
  // The strand takes segments, not points, hence size - 1; a single position gives 0 segments and
  // a chain of one point. At least one position is needed.
  explicit Chain(std::vector<Vector> p, LONG fixFirst = 0, LONG fixLast = 0)
      : pos(std::move(p)),
        points(LONG(pos.size()), 1.0f, pos.data()),
        strand(&points, 0, LONG(pos.size()) - 1, pos.data(), Matrix(), fixFirst, fixLast) {}
  // Dereferences without a null check, so i has to lie inside the array.
  DynamicsPoint& P(LONG i) { return *points.GetPoint(i); }
};

// Point i sits at step x i, so the chain starts at the origin and, with the default step, has rest
// lengths of 1 along +x.
std::vector<Vector> Line(LONG n, Vector step = Vector(1, 0, 0)) {
  std::vector<Vector> v;
  for (LONG i = 0; i < n; ++i) v.push_back(step * Real(i));
  return v;
}

struct Case {
  const char* name;
  std::function<void()> check;
};

// The trace adds the case name to a failure message, because the line alone does not tell which
// table entry was running. The EXPECT checks do not stop the run, so later cases still execute.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(DynamicsStrand, BuildsFromPositionsAndFrames) {
  // The first segment is a 3-4-5 triangle in y and z, giving an exact length of 5; the second is 1
  // along z. Only the first end is fixed.
  Chain c({Vector(0, 0, 0), Vector(0, 3, 4), Vector(0, 3, 5)}, 1, 0);
  EXPECT_EQ(c.strand.GetCount(), 3);
  EXPECT_EQ(c.P(0).free, 0);
  EXPECT_EQ(c.P(2).free, 1);
  EXPECT_EQ(c.P(1).position, Vector(0, 3, 4));
  EXPECT_EQ(c.P(1).previous, Vector(0, 3, 4));
  EXPECT_EQ(c.strand.GetRestLengths()[0], 5.0);
  EXPECT_EQ(c.strand.GetRestLengths()[1], 1.0);
  EXPECT_EQ(c.strand.GetRestShape()[2], Vector(0, 3, 5));
  // Bounds: the box of the point spheres (radius 0.5).
  EXPECT_EQ(c.strand.GetBoundingCentre(), Vector(0, 1.5, 2.5));
  // With 0.5 added on every side the box spans -0.5..0.5, -0.5..3.5 and -0.5..5.5, so its sides
  // are 1, 4 and 6 and the radius is half the diagonal, about 3.64.
  EXPECT_FLOAT_EQ(c.strand.GetBoundingRadius(), SReal(Vector(1, 4, 6).GetLength() / 2));

  // From frames: masses follow the radii relative to the first; a zero first radius gives every
  // point the base mass instead of infinities.
  std::vector<Matrix> frames(3);
  for (LONG i = 0; i < 3; ++i) frames[size_t(i)].off = Vector(0, -Real(i), 0);
  const std::vector<Real> params = {0.0, 0.5, 1.0};
  struct Radii {
    std::vector<Real> radii;
    std::vector<SReal> masses;
    Real total;
  } const table[] = {{{1.0, 0.5, 0.25}, {2.0f, 1.0f, 0.5f}, 3.5}, {{0.0, 0.5, 0.25}, {2.0f, 2.0f, 2.0f}, 6.0}};
  // In the first row base mass 2 is scaled by the radius ratios 1, 0.5 and 0.25, which sums to
  // 3.5. The second row has no usable ratio, so three masses of 2 give 6.
  for (const Radii& r : table) {
    DynamicsPointArray a(3, 1.0f, frames.data());
    const Real mass = 2.0, variation = 0.0;
    DynamicsStrand s(&a, 0, 2, frames.data(), params.data(), r.radii.data(), Matrix(), 0, 1, &mass, &variation);
    for (LONG i = 0; i < 3; ++i) {
      EXPECT_EQ(a.GetPoint(i)->mass, r.masses[size_t(i)]) << i;
      EXPECT_EQ(a.GetPoint(i)->inverseMass, 1.0f / r.masses[size_t(i)]) << i;
      EXPECT_EQ(a.GetPoint(i)->parameter, SReal(params[size_t(i)]));
      EXPECT_EQ(a.GetPoint(i)->frame, frames[size_t(i)]);
    }
    EXPECT_EQ(s.GetTotalMass(), r.total);
    // The constructor was given fixLast 1, so the end of the chain is held although the first
    // point is not.
    EXPECT_EQ(a.GetPoint(2)->free, 0);
  }
  // A variation draws from the host generator seeded 12345 and lightens the later points.
  DynamicsPointArray a(3, 1.0f, frames.data());
  const std::vector<Real> radii = {1.0, 1.0, 1.0};
  const Real mass = 1.0, variation = 0.5;
  DynamicsStrand s(&a, 0, 2, frames.data(), params.data(), radii.data(), Matrix(), 0, 0, &mass, &variation);
  Random rng;
  rng.Init(12345);
  // The first draw belongs to point 1: point 0 keeps the full base mass and uses up no random
  // number. Changing the order of draws would shift every later mass.
  const Real u1 = rng.Get01();
  EXPECT_EQ(a.GetPoint(0)->mass, 1.0f);
  EXPECT_EQ(a.GetPoint(1)->mass, SReal(1.0 - u1 * 0.5));
  // The total counts the base mass three times; the random reduction of the single points is not
  // in it.
  EXPECT_EQ(s.GetTotalMass(), 3.0);
}

TEST(DynamicsStrand, RefusedRestArraysLeaveAnEmptyStrand) {
  const std::vector<Vector> pos = Line(4);
  DynamicsPointArray a(4, 1.0f, pos.data());
  // 16 bytes are too few for the rest arrays of four points. The budget goes back to 0 before the
  // expectations, so that nothing else allocates under the limit.
  hostimpl::SetMemoryBudget(16);
  DynamicsStrand s(&a, 0, 3, pos.data(), Matrix(), 1, 0);
  Vector knot;
  hostimpl::SetMemoryBudget(0);
  EXPECT_EQ(s.GetCount(), 0);
  EXPECT_EQ(s.GetRestShape(), nullptr);
  // fixFirst was 1, so a flag still at 1 shows that the constructor gave up before touching the
  // points.
  EXPECT_EQ(a.GetPoint(0)->free, 1);  // nothing placed
  // Every operation on it is a no-op.
  std::vector<Vector> out(4, Vector(9));
  s.ExportAndTear(out.data(), 0.0f);
  s.Solve(0.0f, 3, 1.0f, 1.0f, nullptr, nullptr, nullptr, Matrix(), 0);
  // The nines mark entries that no call has written.
  EXPECT_EQ(out[0], Vector(9));
  EXPECT_EQ(s.SampleValueA(0.5f), 0.0);
  EXPECT_EQ(s.SampleRestCurve(knot, 0.5f), Vector());

  // A refused knot array answers the first rest position.
  DynamicsStrand whole(&a, 0, 3, pos.data(), Matrix(), 0, 0);
  hostimpl::SetMemoryBudget(16);
  whole.SampleRestCurve(knot, 0.5f);
  hostimpl::SetMemoryBudget(0);
  EXPECT_EQ(knot, a.GetPoint(0)->rest);
}

TEST(DynamicsStrand, SamplingEdgeCases) {
  RunCases({
      {"two points: plain interpolation, rest curve unclamped",
       [] {
         Chain c(Line(2, Vector(2, 0, 0)));
         c.P(0).valueA = 1.0f;
         c.P(1).valueA = 3.0f;
         c.P(1).radius = 1.5f;
         c.P(1).frame.off = Vector(4, 0, 0);
         // A quarter of the way from 1 to 3 is 1.5. The radius below is halfway between the
         // default 0.5 and 1.5.
         EXPECT_EQ(c.strand.SampleValueA(0.25f), 1.5);
         EXPECT_EQ(c.strand.SampleRadius(0.5f), 1.0);
         EXPECT_EQ(c.strand.SampleValueA(1.0f), 3.0);
         Matrix m;
         EXPECT_EQ(c.strand.SampleFrame(m, 0.5f).off, Vector(2, 0, 0));
         Vector v;
         // The rest points lie at x 0 and 2, so t = 1.5 runs on to 3 and t = -0.5 runs back to -1.
         EXPECT_EQ(c.strand.SampleRestCurve(v, 1.5f), Vector(3, 0, 0));
         EXPECT_EQ(c.strand.SampleRestCurve(v, -0.5f), Vector(-1, 0, 0));
       }},
      {"more points: by the points' parameters",
       [] {
         Chain c(Line(3));
         // The spacing is uneven on purpose. t = 0.125 is halfway through 0..0.25 and gives 5;
         // taken by index it would lie a quarter into the first segment and give 2.5. Likewise
         // 0.625 is halfway through 0.25..1 and gives 15.
         const SReal params[] = {0.0f, 0.25f, 1.0f};
         for (LONG i = 0; i < 3; ++i) {
           c.P(i).parameter = params[i];
           c.P(i).valueB = SReal(10 * i);
         }
         EXPECT_EQ(c.strand.SampleValueB(0.125f), 5.0);
         EXPECT_EQ(c.strand.SampleValueB(0.625f), 15.0);
         EXPECT_EQ(c.strand.SampleValueB(0.0f), 0.0);
         // Past the end the last point's value holds; nothing is extrapolated, unlike the
         // two-point rest curve.
         EXPECT_EQ(c.strand.SampleValueB(2.0f), 20.0);
       }},
      {"t below 0 selects a point before the strand: 0 outside the array",
       [] {
         Chain c(Line(5));
         // With 7 in every point, a result of 0 can only come from the missing neighbour.
         for (LONG i = 0; i < 5; ++i) c.P(i).valueA = 7.0f;
         EXPECT_EQ(c.strand.SampleValueA(-0.5f), 0.0);
         Matrix m;
         // The matrix starts out moved so that the identity below proves the output was
         // overwritten, not left alone.
         m.off = Vector(5, 5, 5);
         EXPECT_EQ(c.strand.SampleFrame(m, -0.5f), Matrix());
       }},
      {"the rest curve passes through the rest positions",
       [] {
         Chain c({Vector(0, 0, 0), Vector(1, 1, 0), Vector(2, 0, 0), Vector(3, 2, 1)});
         Vector v;
         for (LONG i = 0; i < 4; ++i) {
           c.strand.SampleRestCurve(v, SReal(i) / 3.0f);
           // i / 3 is rounded as a float, so the sample lands next to the knot rather than exactly
           // on it.
           EXPECT_NEAR((v - c.P(i).rest).GetLength(), 0.0, 1e-6) << i;
         }
         // The parameter is the float 0.4 widened to Real; the double 0.4 is a different number
         // and would break the exact comparison.
         EXPECT_EQ(c.strand.SampleRestCurve(v, 0.4f), KnotSpline(Real(0.4f), c.pos.data(), 4));
       }},
  });
}

TEST(DynamicsStrand, ContactsAndTearing) {
  RunCases({
      {"two points: no self pair",
       [] {
         // The points are 0.1 apart with radii of 0.5 each, so they do overlap; they are exempt as
         // direct neighbours. In the three-point chain below, points 0 and 2 are the one pair that
         // can be tested.
         Chain c({Vector(), Vector(0.1, 0, 0)});
         EXPECT_EQ(c.strand.CollideSelf(0.0f), 0);
         EXPECT_EQ(c.P(1).position, Vector(0.1, 0, 0));
         Chain d({Vector(), Vector(1, 0, 0), Vector(0.1, 0, 0)});
         EXPECT_EQ(d.strand.CollideSelf(0.0f), 1);
         EXPECT_GT((d.P(2).position - d.P(0).position).GetLength(), 0.1);
       }},
      {"touching bounding spheres do not overlap",
       [] {
         Chain a({Vector()});
         // One point's box has sides of 1, so its bounding radius is about 0.87, larger than the
         // point radius 0.5. Spheres placed 2r apart just touch; scaling the distance by 0.999
         // makes them overlap although the points themselves stay clear of each other.
         const SReal r = a.strand.GetBoundingRadius();
         Chain b({Vector(Real(r + r), 0, 0)});
         Chain near({Vector(Real(r + r) * 0.999, 0, 0)});
         EXPECT_EQ(DynamicsStrand::BoundsOverlap(&a.strand, &b.strand), 0);
         EXPECT_EQ(DynamicsStrand::CollideStrands(&a.strand, &b.strand, 0.0f), 0);
         EXPECT_EQ(DynamicsStrand::BoundsOverlap(&a.strand, &near.strand), 1);
         EXPECT_EQ(DynamicsStrand::BoundsOverlap(&a.strand, nullptr), 0);
       }},
      {"overlapping strands push their points apart",
       [] {
         Chain a({Vector(), Vector(0, 1, 0)});
         Chain b({Vector(0.5, 0, 0), Vector(0.5, 1, 0)});
         // Facing points are 0.5 apart with radii summing to 1, a depth of 0.5. Both sides moving
         // 0.5 widens the gap to 0.5 + 0.5 + 0.5 = 1.5. The diagonal pairs, about 1.12 apart, do
         // not touch.
         EXPECT_EQ(DynamicsStrand::CollideStrands(&a.strand, &b.strand, 0.0f), 1);
         // Both move the full depth (influence 0).
         EXPECT_NEAR(b.P(0).position.x - a.P(0).position.x, 1.5, 1e-6);
       }},
      {"an attached inner point is freed by its next segment",
       [] {
         Chain c(Line(3));
         for (LONG i = 0; i < 3; ++i) {
           c.P(i).SetFixed();
           c.P(i).attached = 1;
         }
         // The second segment grows from 1 to 2, an excess of 1 over the limit 0.005 x 100 = 0.5,
         // so both of its ends are freed. The first segment keeps its length, so point 0 stays
         // held.
         c.P(2).position = Vector(3, 0, 0);
         std::vector<Vector> out(3);
         c.strand.ExportAndTear(out.data(), 0.005f);
         EXPECT_EQ(out[2], Vector(3, 0, 0));
         EXPECT_EQ(c.P(0).free, 0);
         EXPECT_EQ(c.P(1).free, 1);
         EXPECT_EQ(c.P(2).free, 1);
         // Tearing changes the free flag alone; the attached mark remains.
         EXPECT_EQ(c.P(1).attached, 1);
         // Within the limit nothing is freed.
         Chain d(Line(3));
         d.P(1).SetFixed();
         d.P(1).attached = 1;
         // The segment is now 1.4 long, an excess of 0.4 under the same limit of 0.5.
         d.P(2).position = Vector(2.4, 0, 0);
         d.strand.ExportAndTear(out.data(), 0.005f);
         EXPECT_EQ(d.P(1).free, 0);
       }},
      {"one point: exported, never torn",
       [] {
         Chain c({Vector(1, 2, 3)});
         c.P(0).SetFixed();
         c.P(0).attached = 1;
         // Even far from its rest position and with a threshold of 0, a lone point has no segment
         // whose stretch could be measured.
         c.P(0).position = Vector(50, 0, 0);
         Vector out;
         c.strand.ExportAndTear(&out, 0.0f);
         EXPECT_EQ(out, Vector(50, 0, 0));
         EXPECT_EQ(c.P(0).free, 0);
       }},
  });
}

TEST(DynamicsStrand, SettingsAlongTheChain) {
  Chain c(Line(3), 1, 1);
  c.P(2).attached = 1;
  SplineData ramp;
  ramp.MakeLinearSplineLinear(2);
  // The ramp climbs from 0 to 1, so the middle point gets half of each value that has a curve,
  // here mass 2 x 0.5 = 1. Friction and radius have no curve and apply evenly. Passing a gravity
  // curve also switches the array to per-point gravity.
  c.strand.ApplySettings(2.0f, 0.5f, 0.0f, 9.0f, &ramp, nullptr, nullptr, &ramp, 0, 0);
  EXPECT_EQ(c.points.GetGravity(), 9.0);
  EXPECT_EQ(c.points.GetPerPointGravity(), 1);
  EXPECT_EQ(c.P(0).free, 1);
  EXPECT_EQ(c.P(2).free, 0);  // attached: keeps its flag
  EXPECT_EQ(c.P(0).mass, 0.01f);  // the curve's 0 is raised to 0.01 before the mass
  EXPECT_EQ(c.P(1).mass, 1.0f);
  EXPECT_EQ(c.P(1).inverseMass, 1.0f);
  EXPECT_EQ(c.P(1).friction, 0.5f);
  EXPECT_EQ(c.P(1).radius, 0.5f);  // radius 0 leaves the radii
  EXPECT_EQ(c.P(2).gravity, 9.0f);
  // This second call runs on the results of the first: the mass of 1 survives because 0 means
  // leave it, friction becomes 0.25 x 0.5, and dropping the gravity curve switches per-point
  // gravity off again.
  c.strand.ApplySettings(0.0f, 0.25f, 2.0f, 1.0f, nullptr, &ramp, nullptr, nullptr, 0, 0);
  EXPECT_EQ(c.P(1).mass, 1.0f);  // mass 0 leaves the masses
  EXPECT_EQ(c.P(1).friction, 0.125f);
  EXPECT_EQ(c.P(1).radius, 2.0f);
  EXPECT_EQ(c.points.GetPerPointGravity(), 0);
}

TEST(DynamicsStrand, SolverEdgeCases) {
  RunCases({
      {"iterations 0: no move",
       [] {
         Chain c(Line(3));
         c.P(2).position = Vector(5, 5, 5);
         c.strand.Solve(0.0f, 0, 1.0f, 1.0f, nullptr, nullptr, nullptr, Matrix(), 0);
         // A negative iteration count has to behave like 0, and so does the snap of the second
         // point that fixFirst 1 would otherwise bring.
         c.strand.SolveToMatrix(1, 1.0f, 0.0f, -1, 1.0f, 1.0f, nullptr, nullptr, nullptr, Matrix(), Matrix());
         EXPECT_EQ(c.P(2).position, Vector(5, 5, 5));
         EXPECT_EQ(c.P(1).position, Vector(1, 0, 0));
       }},
      {"rest pull and bend 0: length only",
       [] {
         Chain c(Line(4));
         Chain d(Line(4));
         for (Chain* x : {&c, &d}) {
           x->P(2).position = Vector(2, 1, 0);
           x->P(3).position = Vector(4, 0, 1);
         }
         // The rest matrix is moved by 9 on every axis; with both pulls at 0 it must not influence
         // the result.
         c.strand.Solve(0.25f, 2, 0.0f, 0.0f, nullptr, nullptr, nullptr, Matrix(MatrixMove(Vector(9, 9, 9))), 0);
         for (int it = 0; it < 2; ++it)
           for (LONG k = 1; k < 4; ++k) {
             // The twin chain repeats the solver's work by hand: segments in rising order, both
             // ends written back before the next one, so that each segment sees the point its
             // predecessor just moved. The exact comparison depends on that order.
             Vector A = d.P(k).position, B = d.P(k - 1).position;
             d.strand.SatisfyLength(k, A, B, 0.25f, 0);
             d.P(k).position = A;
             d.P(k - 1).position = B;
           }
         for (LONG i = 0; i < 4; ++i) EXPECT_EQ(c.P(i).position, d.P(i).position) << i;
       }},
      {"a fixed previous point is never written",
       [] {
         Chain c(Line(2), 1, 0);
         c.P(1).position = Vector(3, 0, 0);
         c.strand.Solve(0.0f, 5, 0.0f, 0.0f, nullptr, nullptr, nullptr, Matrix(), 0);
         EXPECT_EQ(c.P(0).position, Vector());
         EXPECT_LT(c.P(1).position.x, 3.0);
       }},
      {"SolveToMatrix with fix first snaps the second point",
       [] {
         Chain c(Line(3), 1, 0);
         c.P(1).position = Vector(1, 2, 0);
         c.P(2).position = Vector(2, 3, 0);
         const Matrix object = MatrixMove(Vector(0, 0, 5));
         // The snap target is the rest position carried by the object matrix, (1, 0, 0) + (0, 0,
         // 5), and it applies although the rest pull is 0.
         c.strand.SolveToMatrix(1, 0.5f, 0.0f, 1, 0.0f, 0.0f, nullptr, nullptr, nullptr, Matrix(), object);
         EXPECT_EQ(c.P(1).position, Vector(1, 0, 5));
         EXPECT_EQ(c.P(0).position, Vector());
       }},
      {"rest pull 1 puts the last point on its rest target",
       [] {
         Chain c(Line(3), 1, 0);
         c.P(2).position = Vector(2, 1, 0);
         const Matrix rest = MatrixMove(Vector(0, 1, 0));
         // A pull of 1 covers the whole way to the target, the rest position moved up by 1: (1, 1,
         // 0) for point 1 and (2, 1, 0) for point 2.
         c.strand.Solve(1.0f, 1, 1.0f, 0.0f, nullptr, nullptr, nullptr, rest, 0);
         EXPECT_EQ(c.P(2).position, Vector(2, 1, 0));
         EXPECT_EQ(c.P(1).position, Vector(1, 1, 0));
       }},
      {"SolveLocal pulls towards the rest positions and the goal's frame",
       [] {
         hostkit::DocFixture f;
         BaseObject* goal = f.Add(Onull);
         goal->SetMg(MatrixMove(Vector(0, 2, 0)));
         Chain c(Line(3), 1, 0);
         c.P(1).position = Vector(1, 1, 0);
         c.P(2).position = Vector(2, 1, 0);
         c.strand.SolveLocal(1.0f, 1, 1.0f, 0.0f, nullptr, nullptr, goal);
         EXPECT_EQ(c.P(1).position, Vector(1, 2, 0));  // G x rest
         EXPECT_EQ(c.P(2).position, Vector(2, 0, 0));  // the last point: its rest position itself
       }},
      {"a bend pull of 1 lays the last point along the rest direction",
       [] {
         Chain c(Line(3), 1, 0);
         // Holding the middle point leaves only the last one to move. Its segment has length 1 but
         // points along +y; turned to the rest direction +x it ends at (1, 0, 0) + (1, 0, 0).
         c.P(1).SetFixed();
         c.P(2).position = Vector(1, 1, 0);
         c.strand.Solve(1.0f, 1, 0.0f, 1.0f, nullptr, nullptr, nullptr, Matrix(), 0);
         EXPECT_EQ(c.P(2).position, Vector(2, 0, 0));
       }},
      {"the exact length variants restore the rest length",
       [] {
         Chain c(Line(2));
         c.P(1).mass = 3.0f;
         Vector A(4, 0, 0), B;
         // The gap of 4 exceeds the rest length by 3, shared as 1.5 each: A comes to 2.5 and B to
         // 1.5. The mass of 3 set above plays no part in this variant.
         c.strand.SatisfyLengthEqual(1, A, B);
         EXPECT_EQ((A - B).GetLength(), 1.0);
         EXPECT_EQ(B, Vector(1.5, 0, 0));
         A = Vector(3, 0, 0);
         B = Vector();
         // The gap of 3 exceeds the rest length by 2; A gives up 1.5 and B 0.5, which leaves
         // exactly 1.
         c.strand.SatisfyLengthWeighted(1, A, B);
         EXPECT_NEAR(A.x, 1.5, 1e-7);  // the heavier end moves less
         EXPECT_NEAR(B.x, 0.5, 1e-7);
         Vector same;
         // Coinciding ends have no direction to move along, so they must stay put instead of
         // turning into invalid numbers.
         c.strand.SatisfyLengthEqual(1, same, same);
         EXPECT_EQ(same, Vector());
       }},
      {"LimitFolding pulls a folded segment back out",
       [] {
         Chain c(Line(3));
         // The second segment now runs from x 1 back to 0.5, against its rest direction. One pass
         // leaves the points at 0.6 and 0.85, so it runs forward again. The return value is 0
         // because the chain has no z extent.
         c.P(2).position = Vector(0.5, 0, 0);
         EXPECT_EQ(c.strand.LimitFolding(1), 0.0);
         EXPECT_NEAR(c.P(1).position.x, 0.6, 1e-12);
         EXPECT_NEAR(c.P(2).position.x, 0.85, 1e-7);
         EXPECT_EQ(c.P(0).position, Vector());  // the first point is never written
         Chain d(Line(2));
         EXPECT_EQ(d.strand.LimitFolding(0), 0.0);
       }},
      {"KeepOffAxis: on the axis stays, off it ends at 0.1",
       [] {
         Vector on(0, 3, 0);
         DynamicsStrand::KeepOffAxis(on, Vector(), Vector(0, 1, 0));
         EXPECT_EQ(on, Vector(0, 3, 0));
         // One point starts inside the distance and one outside: 0.05 is pushed out and 2 is
         // pulled in, while the height along the axis is kept.
         for (Real x : {0.05, 2.0}) {
           Vector p(x, 1, 0);
           DynamicsStrand::KeepOffAxis(p, Vector(), Vector(0, 1, 0));
           EXPECT_NEAR(p.x, 0.1, 1e-7);
           EXPECT_EQ(p.y, 1.0);
         }
       }},
  });
}

TEST(DynamicsStrand, FrameEdgeCases) {
  RunCases({
      {"straight chain: constant normal",
       [] {
         Chain c(Line(5, Vector(1, 0.5, 0.25)));
         const Matrix object = MatrixMove(Vector(1, 2, 3)) * MatrixRotY(0.3);
         // BuildFrames expects world positions together with the object matrix, so the chain is
         // carried into world space by the same matrix first.
         for (LONG i = 0; i < 5; ++i) c.P(i).position = object * c.P(i).position;
         EXPECT_TRUE(c.strand.BuildFrames(object));
         const Vector n = c.P(0).frame.v1;
         EXPECT_NEAR(n.GetLength(), 1.0, 1e-12);
         for (LONG i = 1; i < 5; ++i) {
           EXPECT_NEAR((c.P(i).frame.v1 - n).GetLength(), 0.0, 1e-9) << i;
           EXPECT_NEAR((c.P(i).frame.off - c.P(i).position).GetLength(), 0.0, 1e-12);
         }
         // axis2 runs forward along the chain.
         EXPECT_GT(c.P(1).frame.v2 * (c.P(2).position - c.P(1).position), 0.0);
       }},
      {"two points: the last frame's axes 1 and 3 are zero",
       [] {
         StrandFrameBuilder b;
         // The builder is driven by hand in its required order: P and D before First, then P moved
         // to the next point before Last. With P at the origin, the next point and the difference
         // to it are the same vector.
         b.P = Vector(0, 0, 0);
         b.D = Vector(1, 0, 1);
         b.First(1);
         const Vector n = b.N;
         b.P = b.D;
         b.Last();
         EXPECT_EQ(b.A.v1, Vector());
         EXPECT_EQ(b.A.v3, Vector());
         EXPECT_EQ(b.A.v2, n);
         Chain c({Vector(0, 0, 0), Vector(1, 0, 1)});
         c.strand.BuildFrames(Matrix());
         // The builder holds the normal in its axis 2, while a point's frame holds it in axis 1,
         // so n moves from the second axis above to the first one here.
         EXPECT_EQ(c.P(1).frame, Matrix(Vector(1, 0, 1), n, Vector(), Vector()));
       }},
      {"vertical start: (0, 0, 1) and (+-1, 0, 0)",
       [] {
         for (Real dir : {1.0, -1.0}) {
           StrandFrameBuilder b;
           b.D = Vector(0, dir, 0);
           // Going up or down, axis 1 stays (0, 0, 1), while the normal and the backward tangent
           // in axis 3 both change sign; the frame stays right-handed either way.
           b.First(1);
           EXPECT_EQ(b.A.v1, Vector(0, 0, 1));
           EXPECT_EQ(b.A.v2, Vector(-dir, 0, 0));
           EXPECT_EQ(b.A.v3, Vector(0, -dir, 0));
         }
       }},
      {"without the basis: the y axis across the tangent",
       [] {
         StrandFrameBuilder b;
         // The length of 2 must drop out: the unit backward tangent is (0, 0, 1), and y crossed
         // with it gives axis 1 as (1, 0, 0).
         b.D = Vector(0, 0, -2);
         b.First(0);
         EXPECT_EQ(b.A.v1, Vector(1, 0, 0));
         EXPECT_EQ(b.A.v2, Vector(0, 1, 0));
       }},
      {"a bent chain of equal segments carries its normal across every joint",
       [] {
         Chain c({Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 0.6, 0.8), Vector(1, 1.6, 0.8), Vector(1.6, 1.6, 1.6)});
         c.strand.BuildFrames(Matrix());
         // The loop stops before the last point, whose frame is closed differently and need not
         // have three unit axes; its normal is checked separately below.
         for (LONG i = 0; i + 1 < 5; ++i) {
           const Matrix& f = c.P(i).frame;
           EXPECT_NEAR(f.v1.GetLength(), 1.0, 1e-6) << i;
           EXPECT_NEAR(f.v1 * f.v2, 0.0, 1e-6) << i;
           EXPECT_NEAR(f.v1 * f.v3, 0.0, 1e-6) << i;
           EXPECT_NEAR(f.v2 * f.v3, 0.0, 1e-6) << i;
         }
         // The carried normal reaching the last point stands across the last segment.
         EXPECT_NEAR(c.P(4).frame.v1 * (c.pos[4] - c.pos[3]).GetNormalized(), 0.0, 1e-6);
       }},
  });
}

TEST(DynamicsStrand, CopiesAndStoresItsRestShape) {
  Chain c({Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0)});
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryWrite(1));
  ASSERT_TRUE(c.strand.Write(&hf));
  hf.Close();
  const std::vector<UCHAR> bytes = hf.GetMemory();
  // The second round drops the last 9 bytes, so the stream ends in the middle of the data and the
  // reader has to leave the strand empty.
  for (size_t cut : {bytes.size(), bytes.size() - 9}) {
    HyperFile in;
    ASSERT_TRUE(in.OpenMemoryRead(1, bytes.data(), LLONG(cut)));
    DynamicsStrand r;
    EXPECT_EQ(r.Read(&in), cut == bytes.size());
    if (cut != bytes.size()) {
      EXPECT_EQ(r.GetCount(), 0);
      continue;
    }
    EXPECT_EQ(r.GetCount(), 3);
    EXPECT_EQ(r.GetBoundingCentre(), c.strand.GetBoundingCentre());
    EXPECT_EQ(r.GetRestShape()[2], Vector(1, 1, 0));
    EXPECT_EQ(r.GetRestLengths()[1], 1.0);
    // The stream holds no link to a point array; the caller sets it after reading.
    EXPECT_EQ(r.GetPoints(), nullptr);
  }
  DynamicsStrand copy;
  ASSERT_TRUE(copy.CopyFrom(c.strand, &c.points));
  // The rest arrays are separate memory with equal content, whereas the points are shared: the
  // copy refers to the array it was handed.
  EXPECT_NE(copy.GetRestShape(), c.strand.GetRestShape());
  EXPECT_EQ(copy.GetRestShape()[1], Vector(0, 1, 0));
  EXPECT_EQ(copy.GetPoint(2), &c.P(2));
}

}  // namespace
