// The follow-spline force: its parameters, the target it picks on a host spline, the two steering
// terms, what disables it, and cells on worker threads.
#include "forces/force_follow_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/duration.h"
#include "core/worker_threads.h"
#include "forces/dual_force_test_support.h"
#include "forces/grid_force_cells.h"
#include "host/spline_eval.h"

namespace {

using namespace dual_forces;

constexpr LONG kFollowNode = 1300161;
using F = Force_FollowSpline;

// The fixture the tests below share: a scene with one follow-spline node whose factory is
// registered here. `hostFactor` is the number of host units in one simulation unit. Parameters go
// onto the node, so a test sets them first, then calls Build, and takes Force() after that.
struct SplineScene : DualScene {
  explicit SplineScene(double hostFactor = 1.0)
      : DualScene(kExactCell, hostFactor, {{kFollowNode, MakeEngineObject<Force_FollowSpline>}}) {
    node = scene.Add(kFollowNode, "follow");
  }
  // A linear spline through the points, in segments of the given counts (none: one segment).
  SplineObject* AddSpline(const std::vector<Vector>& points, const std::vector<LONG>& segments = {}) {
    // Coordinates are host units and linear interpolation keeps the curve on its points, so
    // expected targets can be worked out by hand from the vertices.
    SplineObject* spline = SplineObject::Alloc(LONG(points.size()), SPLINETYPE_LINEAR);
    for (std::size_t i = 0; i < points.size(); ++i) spline->GetPointW()[i] = points[i];
    if (!segments.empty()) {
      // The counts have to add up to the number of points. EXPECT is used because a failing ASSERT
      // returns void, which does not compile in a function that returns a pointer.
      EXPECT_TRUE(spline->SetSegments(segments));
    }
    // Once inserted, the document owns the spline; the returned pointer is for further edits, such
    // as moving it, and is not to be freed by the test.
    scene.doc.doc()->InsertObject(spline, nullptr, nullptr);
    hostkit::SetLinkParam(node, F::kParamSpline, spline);
    return spline;
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  F& Force() { return *scene.As<F>(node); }
  BaseObject* node = nullptr;
};

TEST(ForceFollowSpline, IdentityAndParametersInSimulationUnits) {
  // Lengths and speeds are divided by 100, so 50 becomes 0.5 and 200 becomes 2.0. Weights and
  // force ratios carry no length and stay as entered.
  SplineScene s(100.0);  // 0.01 simulation units per host unit
  s.Set(F::kParamMaxDistance, GeData(50.0));
  s.Set(F::kParamAttractionSpeed, GeData(200.0));
  s.Set(F::kParamCaptureRadius, GeData(10.0));
  s.Set(F::kParamTangentSpeed, GeData(300.0));
  // The force parameter is a ratio of the matching speed, not a length: 300 host units give a
  // tangent speed of 3.0, and 0.5 x 3.0 is the 1.5 expected below. The attraction force is left at
  // its default ratio.
  s.Set(F::kParamTangentForce, GeData(0.5));
  // 0x100 is nonzero as a LONG but its low byte is 0, so the flag has to read as false; a plain
  // test against zero would turn reverse on.
  s.Set(F::kParamReverse, GeData(LONG(0x100)));  // only the low byte counts
  s.Build();
  F& f = s.Force();
  EXPECT_EQ(f.GetTypeId(), 41);
  EXPECT_EQ(f.GetCategory(), kCategoryForce);
  EXPECT_TRUE(f.HasDataFlag(kDataBitGrid));
  EXPECT_TRUE(f.HasDataFlag(kDataBitParticles));
  EXPECT_DOUBLE_EQ(f.GetMaxDistance(), 0.5);
  EXPECT_DOUBLE_EQ(f.GetAttractionSpeed(), 2.0);
  EXPECT_DOUBLE_EQ(f.GetAttractionForce(), 0.5);  // 0.25 x the speed
  EXPECT_DOUBLE_EQ(f.GetCaptureRadius(), 0.1);
  EXPECT_DOUBLE_EQ(f.GetTangentForce(), 1.5);
  EXPECT_EQ(f.GetAttractionWeight(), 1.0);
  EXPECT_EQ(f.GetTargetMode(), 0);
  EXPECT_FALSE(f.GetReverse());
}

// A straight spline along +x from the origin to (4, 0, 0); the sample stands at (1, 1, 0) at rest.
TEST(ForceFollowSpline, Cases) {
  // `expected` is the full accumulator change for the one sample, so an all-zero vector means that
  // neither term contributed, whether because no target was found, the speed is zero or the force
  // is not ready.
  struct Case {
    const char* name;
    LONG mode;
    double maxDistance, speed, capture;
    bool reverse;
    V expected;
    int setup = 0;  // 1: the link is no spline, 2: a window that is over
  };
  // Attraction (0, -1, 0) and tangent (+-1, 0, 0), each 2 x 0.25 long.
  const Case cases[] = {
      {"mode 0, no maximum distance", 0, 0.0, 2.0, 5.0, false, {}},
      {"mode 1, no maximum distance", 1, 0.0, 2.0, 5.0, false, {}},
      {"mode 0, nearest chord point", 0, 3.0, 2.0, 5.0, false, {0.5, -0.5, 0}},
      {"mode 0, beyond the capture radius", 0, 3.0, 2.0, 1.0, false, {0, -0.5, 0}},
      {"mode 0, capture radius equal to the distance", 0, 3.0, 2.0, 1.0, false, {0, -0.5, 0}},
      {"mode 0, reverse", 0, 3.0, 2.0, 5.0, true, {-0.5, -0.5, 0}},
      {"mode 0, no maximum speed", 0, 3.0, 0.0, 5.0, false, {}},
      {"mode 1, nearest vertex (1, 0, 0)", 1, 3.0, 2.0, 5.0, false, {0.5, -0.5, 0}},
      {"mode 2, vertex 2 of segment 1, any distance", 2, 0.0, 2.0, 0.0, false, {0.5 / std::sqrt(2.0), -0.5 / std::sqrt(2.0), 0}},
      {"mode 3, half the length, any distance", 3, 0.0, 2.0, 0.0, false, {0.5 / std::sqrt(2.0), -0.5 / std::sqrt(2.0), 0}},
      {"a link that is no spline", 0, 3.0, 2.0, 5.0, false, {}, 1},
      {"a window outside its span", 0, 3.0, 2.0, 5.0, false, {}, 2},
  };
  // The nearest point to (1, 1, 0) is (1, 0, 0) at distance 1. A capture radius of 1 gives no
  // tangent, so the distance must be strictly smaller. Vertex 2 and half of the length 4 both give
  // (2, 0, 0): the unit direction (1, -1, 0) / sqrt(2) times the bound 2 x 0.25 gives 0.5 /
  // sqrt(2) on x and its negative on y. These fixed modes find a target even with a maximum
  // distance of 0.
  for (const Case& c : cases) {
    SplineScene s;
    s.AddSpline({Vector(0, 0, 0), Vector(1, 0, 0), Vector(2, 0, 0), Vector(4, 0, 0)});
    s.Set(F::kParamTargetMode, GeData(c.mode));
    s.Set(F::kParamMaxDistance, GeData(c.maxDistance));
    s.Set(F::kParamAttractionSpeed, GeData(c.speed));
    s.Set(F::kParamTangentSpeed, GeData(c.speed));
    s.Set(F::kParamCaptureRadius, GeData(c.capture));
    s.Set(F::kParamReverse, GeData(LONG(c.reverse)));
    // Segment, vertex and position are set for every case, though modes 0 and 1 do not depend on
    // them. Segments count from 1, vertices from 0.
    s.Set(F::kParamSegment, GeData(LONG(1)));
    s.Set(F::kParamVertex, GeData(LONG(2)));
    s.Set(F::kParamPosition, GeData(0.5));
    // This replaces the link that AddSpline made, so the force sees a valid object of the wrong
    // type, not an empty link.
    if (c.setup == 1) hostkit::SetLinkParam(s.node, F::kParamSpline, s.scene.Add(kGroupNode, "not a spline"));
    // The window starts at 5 and lasts 1, which leaves the scene's time outside it. Steering that
    // would otherwise be (0.5, -0.5, 0) has to vanish.
    if (c.setup == 2) {
      BaseObject* window = s.scene.Add(kDurationNode, "window");
      hostkit::SetParam(window, Duration::kParamStart, GeData(5.0));
      hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
      hostkit::SetLinkParam(s.node, F::kParamTimeWindow, window);
    }
    s.Build();
    ExpectVec(s.Cell(s.Force(), {1, 1, 0}), c.expected, c.name, 1e-12);
  }
}

TEST(ForceFollowSpline, TargetSearch) {
  // `segments` empty means one run over all four vertices. `segment` and `vertex` are parameter
  // values, with segments counted from 1, while `segmentFound` is the index in the result, counted
  // from 0.
  struct Case {
    const char* name;
    std::vector<LONG> segments;
    LONG mode, segment, vertex;
    V sample;
    bool found;
    V point;
    std::int32_t segmentFound;
  };
  // Vertices (0,0,0) | (10,0,0) (20,0,0) | (30,5,0): three segments, the first and last alone.
  const Case cases[] = {
      {"a lone vertex is offered", {1, 2, 1}, 0, 0, 0, {0, 1, 0}, true, {0, 0, 0}, 0},
      {"no chord into the next segment", {1, 2, 1}, 0, 0, 0, {6, 1, 0}, true, {10, 0, 0}, 1},
      {"the last lone vertex", {1, 2, 1}, 0, 0, 0, {29, 5, 0}, true, {30, 5, 0}, 2},
      {"one segment: the chord", {}, 0, 0, 0, {5, 1, 0}, true, {5, 0, 0}, 0},
      {"nearest vertex, first of a tie wins", {}, 1, 0, 0, {5, 1, 0}, true, {0, 0, 0}, 0},
      {"vertex past the table", {}, 2, 1, 4, {0, 0, 0}, false, {}, 0},
      {"segment past the table", {1, 2, 1}, 2, 4, 0, {0, 0, 0}, false, {}, 0},
      {"segment 0", {1, 2, 1}, 2, 0, 0, {0, 0, 0}, false, {}, 0},
      {"vertex 2 in segment 2", {1, 2, 1}, 2, 2, 2, {0, 0, 0}, true, {20, 0, 0}, 1},
  };
  // From (6, 1, 0) a chord between the first two vertices would give (6, 0, 0) at distance 1; with
  // the segments split there the answer is (10, 0, 0), at sqrt(17) against sqrt(37) for the
  // origin. From (5, 1, 0) both ends lie sqrt(26) away and the lower index wins. A fixed vertex is
  // an index into the whole line table, not into its segment: vertex 2 in segment 2 is (20, 0, 0),
  // though that segment starts at vertex 1.
  for (const Case& c : cases) {
    SplineScene s;
    s.AddSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(20, 0, 0), Vector(30, 5, 0)}, c.segments);
    s.Set(F::kParamTargetMode, GeData(c.mode));
    s.Set(F::kParamMaxDistance, GeData(100.0));
    s.Set(F::kParamSegment, GeData(c.segment));
    s.Set(F::kParamVertex, GeData(c.vertex));
    s.Build();
    F& f = s.Force();
    // Prepare builds the spline copy that the search reads, so FindSplineTarget is called between
    // Prepare and Finish.
    f.Prepare(0);
    ASSERT_TRUE(f.HasState(kStateDataReady)) << c.name;
    const F::SplineTarget t = f.FindSplineTarget(c.sample);
    EXPECT_EQ(t.found, c.found) << c.name;
    if (c.found) {
      ExpectVec(t.point, c.point, c.name, 1e-12);
      EXPECT_EQ(t.segment, c.segmentFound) << c.name;
    }
    f.Finish();
  }
}

// The nearest-vertex search through the vertex tree finds what a walk over every vertex in order
// finds, ties included (every vertex appears twice, in two segments).
TEST(ForceFollowSpline, NearestVertexAsTheWalkFindsIt) {
  // The fixed seed makes a failing sample index repeatable with the same standard library.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  std::vector<Vector> points;
  for (int i = 0; i < 60; ++i) points.push_back(Vector(std::round(u(random)), std::round(u(random)), 0.0));
  // Point i returns as point i + 60. The first 60 fill segments 0 and 1 and their copies segments
  // 2 and 3, so a search that settles a tie the wrong way reports both a different index and a
  // different segment.
  for (int i = 0; i < 60; ++i) points.push_back(points[std::size_t(i)]);
  SplineScene s;
  s.AddSpline(points, {40, 20, 1, 59});
  s.Set(F::kParamTargetMode, GeData(LONG(1)));
  s.Set(F::kParamMaxDistance, GeData(6.0));
  s.Build();
  F& f = s.Force();
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  const LineObject* line = f.GetLine();
  const std::vector<LineSegmentRun> runs = LineSegmentRuns(line);
  for (int i = 0; i < 3000; ++i) {
    // Half on the integer lattice, where equal distances abound.
    const V q = i % 2 ? V{u(random), u(random), u(random) * 0.1} : V{std::round(u(random)), std::round(u(random)), 0.0};
    // The reference walk starts at the maximum distance and replaces its best on a strictly
    // smaller distance. That sets both rules the tree must match: a vertex exactly 6 away is not
    // found, and the first of equal ones stays.
    double best = 6.0;
    std::int32_t first = -1, segment = -1;
    for (std::int32_t g = 0; g < std::int32_t(runs.size()); ++g)
      for (std::int32_t k = runs[std::size_t(g)].first; k < runs[std::size_t(g)].first + runs[std::size_t(g)].count; ++k) {
        Vector p;
        // Positions come from the force's own evaluator, at the line's parameter and segment, not
        // from `points`. The exact comparison of distances below needs the same rounding on both
        // sides.
        ASSERT_TRUE(f.GetEvaluator()->GetPosition(line->GetLineR()[k].t, g, p));
        const V d = V{p.x, p.y, p.z} - q;
        const double dist = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (dist < best) {
          best = dist;
          first = k;
          segment = g;
        }
      }
    const F::SplineTarget t = f.FindSplineTarget(q);
    ASSERT_EQ(t.found, first >= 0) << i;
    if (!t.found) continue;
    EXPECT_EQ(t.first, first) << i;
    EXPECT_EQ(t.segment, segment) << i;
    EXPECT_EQ(t.distance, best) << i;
  }
  f.Finish();
}

TEST(ForceFollowSpline, LineWithoutSegmentTableIsOneRun) {
  // The line belongs to no document, so the test frees it itself. The runs are plain values and
  // hold no pointer into it.
  LineObject* line = LineObject::Alloc(3);
  ASSERT_NE(line, nullptr);
  std::vector<LineSegmentRun> runs = LineSegmentRuns(line);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].count, 3);
  // Runs are start and count pairs, with starts summed from the counts before them: 2 and 1 give
  // the runs (0, 2) and (2, 1).
  ASSERT_TRUE(line->SetSegments({{2, FALSE}, {1, FALSE}}));
  runs = LineSegmentRuns(line);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].first, 2);
  EXPECT_EQ(runs[1].count, 1);
  BaseObject* op = line;
  BaseObject::Free(op);
  EXPECT_TRUE(LineSegmentRuns(nullptr).empty());
}

// The copy lives in simulation units and the force outlives the spline's changes within a step.
TEST(ForceFollowSpline, CopyInSimulationUnitsAndClones) {
  SplineScene s(100.0);
  SplineObject* spline = s.AddSpline({Vector(0, 0, 0), Vector(400, 0, 0)});
  // The offset has to be scaled along with the points: 100 host units up become 1, and a quarter
  // of the length 400 becomes x = 1. Scaling the points alone would put the target at y = 100.
  spline->SetMg(MatrixMove(Vector(0, 100, 0)));
  s.Set(F::kParamTargetMode, GeData(LONG(3)));
  s.Set(F::kParamPosition, GeData(0.25));
  s.Build();
  F& f = s.Force();
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  const F::SplineTarget t = f.FindSplineTarget({0, 0, 0});
  ExpectVec(t.point, {1, 1, 0}, "a quarter along, one unit up", 1e-12);
  // The clone is taken while the force is ready, so it must build a spline and evaluator of its
  // own. If it shared them, Finish on the original would leave it with freed pointers, and the
  // destructors would free them twice.
  std::unique_ptr<F> copy(static_cast<F*>(f.Clone()));
  ASSERT_NE(copy->GetEvaluator(), nullptr);
  EXPECT_NE(copy->GetEvaluator(), f.GetEvaluator());
  f.Finish();
  ExpectVec(copy->FindSplineTarget({0, 0, 0}).point, {1, 1, 0}, "the copy's own spline", 1e-12);
}

// A spline generator's contour stands in for its current state, which is no spline.
TEST(ForceFollowSpline, SplineGeneratorsGiveTheirContour) {
  SplineScene s(100.0);
  BaseObject* circle = s.scene.doc.Add(Osplineprimitive_first, "circle", nullptr);
  ASSERT_NE(circle, nullptr);
  circle->SetMg(MatrixMove(Vector(0, 0, 300)));
  hostkit::SetLinkParam(s.node, F::kParamSpline, circle);
  // Vertices lie on the circle itself, while nearest points on its chords fall slightly inside, so
  // the radius can be checked closely only in nearest-vertex mode.
  s.Set(F::kParamTargetMode, GeData(LONG(1)));
  s.Set(F::kParamMaxDistance, GeData(1000.0));
  s.Build();
  F& f = s.Force();
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  const F::SplineTarget t = f.FindSplineTarget({3, 0, 3});
  ASSERT_TRUE(t.found);
  // Radius 200 around (0, 0, 300) in the x-y plane, in simulation units.
  EXPECT_NEAR(std::hypot(t.point.x, t.point.y), 2.0, 1e-9);
  EXPECT_NEAR(t.point.z, 3.0, 1e-12);
  f.Finish();
}

// Cells sample the face velocities at cell coordinates; the same bits for any worker count.
TEST(ForceFollowSpline, WorkersAgreeBitForBit) {
  const VecInt3D n{12, 12, 12};
  // Filled by the run with one worker, which comes first in the list; the later runs are compared
  // with it, axis by axis.
  std::vector<double> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    SplineScene s(100.0);
    s.AddSpline({Vector(10, 10, 10), Vector(80, 120, 40), Vector(160, 40, 150)});
    s.Set(F::kParamMaxDistance, GeData(90.0));
    s.Set(F::kParamAttractionSpeed, GeData(50.0));
    s.Set(F::kParamTangentSpeed, GeData(40.0));
    s.Set(F::kParamCaptureRadius, GeData(30.0));
    s.Build();
    s.scene.scene->SetThreads(workers);
    // One force object serves all workers: it is prepared once before the pool starts and finished
    // after the pool has ended, so the cells share a single spline copy during the run.
    std::vector<iObject*> forces = {&s.Force()};
    forces[0]->Prepare(0);
    ASSERT_TRUE(forces[0]->HasState(kStateDataReady));
    DGrid force[3] = {DGrid(n, Vec3D<double>{1.2, 1.2, 1.2}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.2, 1.2, 1.2}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.2, 1.2, 1.2}, 0.1f, 60, {})};
    for (DGrid& g : force) g.Fill(0.0);
    // The pool hands each slab to Execute, which evaluates that slab's range of cells. The runner
    // is declared before the pool and therefore outlives it.
    struct Runner {
      GridForceCells pass;
      void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
    } runner;
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = 0.1;
    runner.pass.hostFactor = Vec3D<double>{100, 100, 100};
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<Runner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    forces[0]->Finish();
    std::size_t zero = 0, moved = 0;
    for (int a = 0; a < 3; ++a) {
      const std::vector<double> cells = Cells(force[a]);
      for (const double v : cells) (v == 0.0 ? zero : moved) += 1;
      if (first[a].empty()) first[a] = cells;
      EXPECT_EQ(cells, first[a]) << workers;
    }
    // Guards against a hollow pass: with no steering at all the runs would agree trivially, and
    // without zeros the maximum distance of 0.9 would not have been seen to cut anything off.
    EXPECT_GT(moved, 0u);
    EXPECT_GT(zero, 0u);
  }
}

// A cell's velocity is sampled from the solver's faces at the cell coordinates of its position.
TEST(ForceFollowSpline, CellsSampleTheFacesAtCellCoordinates) {
  SplineScene s;
  BaseObject* solver = s.scene.AddSolver("gas");
  s.AddSpline({Vector(0, 0, 0), Vector(4, 0, 0)});
  s.Set(F::kParamTargetMode, GeData(LONG(2)));
  s.Set(F::kParamSegment, GeData(LONG(1)));
  s.Set(F::kParamAttractionSpeed, GeData(1.0));
  // The bound is this ratio times the speed of 1, so it never bites and the sampled velocity shows
  // up in full in the result.
  s.Set(F::kParamAttractionForce, GeData(1e6));  // no clamping: attraction = unit x 1 - velocity
  s.Build();
  VelocityChannel* velocity = s.scene.Solver(solver)->GetVelocityChannel();
  ASSERT_NE(velocity, nullptr);
  // The x faces hold their own index, so the sampled value is the cell coordinate itself. At x =
  // 0.5 that is 4 and the result is -5; sampling at the unscaled position would give -1.5.
  FillGrid(*velocity->GetGrid(0), [](auto i, auto, auto) { return double(i); });
  for (int a = 1; a < 3; ++a) velocity->GetGrid(a)->Fill(0.0);
  F& f = s.Force();
  f.SetInput(velocity);
  const V p{0.5, 0.0, 0.0};
  const V d = s.Cell(f, p);
  // Attraction towards the origin: (-1, 0, 0) - v, with v.x = 0.5 / 0.125 cells.
  ExpectVec(d, {-1.0 - 0.5 / kExactCell, 0, 0}, "u at cell coordinate 4", 1e-9);
}

TEST(ForceFollowSpline, MissingParticleGetsNothing) {
  SplineScene s;
  s.AddSpline({Vector(0, 0, 0), Vector(4, 0, 0)});
  s.Set(F::kParamTargetMode, GeData(LONG(2)));
  s.Set(F::kParamSegment, GeData(LONG(1)));
  s.Set(F::kParamAttractionSpeed, GeData(2.0));
  s.Build();
  // With these settings a valid sample at (1, 1, 0) would be pulled towards the origin with length
  // 2 x 0.25, so a zero result shows that the record was skipped.
  ExpectVec(s.Particle(s.Force(), nullptr, -1, {1, 1, 0}), {}, "a body record");
}

}  // namespace
