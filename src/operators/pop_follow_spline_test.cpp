// The follow-spline operator over a group of a scene built from host nodes under the real plug-in
// ids, run as the scene's pool runs it (substep 0.04): anchors, arrival, travel and the ends.
#include "operators/pop_follow_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "host/spline_eval.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using Op = Pop_FollowSpline;

constexpr LONG kOperatorNode = 1300162, kGroupNode = 1300036;
constexpr LONG kType = 2;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Adds the operator and the group to the fixture's rows, so that the scene can build engine
// objects for both node ids.
std::vector<EngineClassRow> FollowRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kOperatorNode, MakeEngineObject<Pop_FollowSpline>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

// Type 2 of one group follows a straight linear spline from the origin to (length, 0, 0) host units.
struct FollowScene {
  explicit FollowScene(double hostFactor = 1.0, double cell = 1.0, double length = 4.0)
      : rows(FollowRows()), scene(rows, 0.04, cell) {
    scene.scene->UpdateDomain(hostFactor, 1.0, cell);
    node = scene.Add(kOperatorNode, "follow");
    groupNode = scene.Add(kGroupNode, "group");
    // Entry flag 2 selects particle type 2. It has to agree with kType, or the operator would
    // never see the particles that Add creates.
    hostkit::AddToList(node, Op::kParamGroups, groupNode, 2);
    // Two points make a single segment whose offset runs from 0 to 1 along x, so expected places
    // are easy to work out: offset 0.25 on length 4 is x = 1.
    SplineObject* spline = SplineObject::Alloc(2, SPLINETYPE_LINEAR);
    spline->GetPointW()[0] = Vector(0, 0, 0);
    spline->GetPointW()[1] = Vector(length, 0, 0);
    scene.doc.doc()->InsertObject(spline, nullptr, nullptr);
    hostkit::SetLinkParam(node, Op::kParamSpline, spline);
  }
  void Set(LONG id, const GeData& v) { hostkit::SetParam(node, id, v); }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  Op& Operator() { return *scene.As<Op>(node); }
  TolumParticle* Add(const V& p) {
    TolumParticle* q = Group().NewParticle(kType);
    q->position = p;
    return q;
  }
  // Runs one substep. Prepare and Execute return at once on a clean operator, so the dirty state
  // is raised by hand before each run.
  void Run(LONG workers = 1) {
    scene.scene->SetThreads(workers);
    Operator().SetState(kStateDirty, true);
    RunPool(Operator(), workers);
  }
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
};

// The fallback of -1 makes a particle that was never captured show up as a spline offset of -1.
V SplineVector(TolumParticle* p) {
  V v;
  return p->GetVector(v, V{-1, -1, -1}, Op::kSplineVector);
}

TEST(PopFollowSpline, IdentityDefaultsAndLinks) {
  // A host factor of 100 scales lengths by 0.01, so the radius of 50 and the speed of 200 must
  // come back as 0.5 and 2.0.
  FollowScene s(100.0);
  s.Set(Op::kParamCaptureRadius, GeData(50.0));
  s.Set(Op::kParamApproachSpeed, GeData(200.0));
  s.scene.Build();
  Op& op = s.Operator();
  EXPECT_EQ(op.GetTypeId(), 126);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageOperators));
  EXPECT_DOUBLE_EQ(op.GetCaptureRadius(), 0.5);
  EXPECT_DOUBLE_EQ(op.GetApproachSpeed(), 2.0);
  EXPECT_DOUBLE_EQ(op.GetMaxForce(), 0.5);  // 0.25 x the speed
  ASSERT_EQ(op.GetPortData().groups.size(), 1u);
  EXPECT_EQ(op.GetPortData().types[0], 2);
  // An empty group list fails the links.
  hostkit::SetParam(s.node, Op::kParamGroups, GeData());
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0));
}

TEST(PopFollowSpline, RandomAngleAndOffset) {
  std::mt19937 random(3);
  EXPECT_EQ(Op::RandomAngle(1.5, 0.0, random), 1.5);
  EXPECT_DOUBLE_EQ(Op::RandomAngle(-1.0, 0.0, random), kTwoPi - 1.0);
  // -2 pi is the edge case, where fmod leaves 0 and the result must be 0 and not 2 pi. -7 and -100
  // need more than one turn added.
  for (const double a : {-7.0, -kTwoPi, -100.0}) {
    const double m = Op::RandomAngle(a, 0.0, random);
    EXPECT_GE(m, 0.0) << a;
    EXPECT_LT(m, kTwoPi) << a;
  }
  Matrix frame;  // identity axes at (1, 2, 3)
  frame.off = Vector(1, 2, 3);
  // A quarter turn about the third axis takes the first axis onto the second, so y grows by the
  // radius from 2 to 4.
  const V q = Op::OffsetFromSpline(frame, kTwoPi / 4, 0.0, 2.0);
  EXPECT_NEAR(q.x, 1.0, 1e-12);
  EXPECT_NEAR(q.y, 4.0, 1e-12);
  EXPECT_NEAR(q.z, 3.0, 1e-12);
  const V b = Op::OffsetFromSpline(frame, 0.0, kTwoPi / 4, 2.0);  // the first axis turned onto -z
  EXPECT_NEAR(b.z, 1.0, 1e-12);
  // With radius 0 the angles must not matter, and the origin comes back exactly.
  const V none = Op::OffsetFromSpline(frame, 1.0, 1.0, 0.0);
  EXPECT_EQ(none, (V{1, 2, 3}));
}

// Fixed steps: 1027 = 2, 1031 = 4, forward, from the start of the spline.
TEST(PopFollowSpline, Cases) {
  struct Case {
    const char* name;
    LONG mode, atEnd, steps;
    double capture;
    V start;
    int runs;
    bool captured, travelling, finished;
    double t;
  };
  // The last column is the stored spline offset. The point (1, 2, 0) lies 2 from the line and
  // farther from both vertices, so a radius of 1 misses it in either mode.
  const Case cases[] = {
      {"mode 0, beyond the capture radius", 0, 0, 4, 1.0, {1, 2, 0}, 1, false, false, false, -1},
      {"mode 1, beyond the capture radius", 1, 0, 4, 1.0, {1, 2, 0}, 1, false, false, false, -1},
      {"at the anchor: travelling in the same step", 0, 0, 4, 1.0, {0, 0, 0}, 1, false, true, false, 0.25},
      {"three of four steps", 0, 0, 4, 1.0, {0, 0, 0}, 3, false, true, false, 0.75},
      {"four steps reach the end and stop", 0, 0, 4, 1.0, {0, 0, 0}, 4, false, false, false, 1.0},
      {"loop", 0, 1, 4, 1.0, {0, 0, 0}, 5, false, true, false, 0.25},
      {"finish", 0, 2, 4, 1.0, {0, 0, 0}, 6, false, false, true, 1.0},
      {"mode 1, nearest vertex", 1, 0, 2, 1.0, {4, 0.5, 0}, 1, true, false, false, 1.0},
      {"mode 2, vertex 1", 2, 0, 2, 0.0, {0, 3, 0}, 1, true, false, false, 1.0},
  };
  // With 4 steps the runs give offsets 0.25, 0.5, 0.75 and 1.0. The loop case wraps from 1.0 to 0
  // on run 4 and stands at 0.25 after run 5, while the finish case ignores runs 5 and 6. In the
  // last two cases the anchor at x = 4 is 0.5 and 5 units away, beyond the arrival limit of 0.1,
  // so the particle is captured but not yet travelling.
  for (const Case& c : cases) {
    FollowScene s;
    s.Set(Op::kParamAnchorMode, GeData(c.mode));
    s.Set(Op::kParamCaptureRadius, GeData(c.capture));
    s.Set(Op::kParamAtEnd, GeData(c.atEnd));
    s.Set(Op::kParamTravelSpeed, GeData(LONG(2)));
    s.Set(Op::kParamSteps, GeData(c.steps));
    s.Set(Op::kParamSegmentChoice, GeData(LONG(2)));
    // Segments count from one and vertices from zero, so these two values name the second point of
    // the first segment.
    s.Set(Op::kParamSegment, GeData(LONG(1)));
    s.Set(Op::kParamVertex, GeData(LONG(1)));
    s.scene.Build();
    TolumParticle* p = s.Add(c.start);
    for (int i = 0; i < c.runs; ++i) s.Run();
    EXPECT_EQ((p->flags & Op::kFlagCaptured) != 0, c.captured) << c.name;
    EXPECT_EQ((p->flags & Op::kFlagTravelling) != 0, c.travelling) << c.name;
    EXPECT_EQ((p->flags & Op::kFlagFinished) != 0, c.finished) << c.name;
    EXPECT_NEAR(SplineVector(p).x, c.t, 1e-12) << c.name;
    if (c.t < 0.0) {
      EXPECT_EQ(p->position, c.start) << c.name;
    }
    // No radial offset is set, so a traveller sits on the spline itself, at 4 x t.
    if (c.travelling) {
      EXPECT_NEAR(p->position.x, 4.0 * c.t, 1e-12) << c.name;
    }
  }
}

// A finished particle is ignored afterwards.
TEST(PopFollowSpline, FinishedParticleIsIgnored) {
  FollowScene s;
  s.Set(Op::kParamCaptureRadius, GeData(1.0));
  s.Set(Op::kParamTravelSpeed, GeData(LONG(2)));
  // One step covers the whole segment, so a single run captures the particle, lets it arrive and
  // finishes it.
  s.Set(Op::kParamSteps, GeData(LONG(1)));
  s.Set(Op::kParamAtEnd, GeData(LONG(2)));
  s.scene.Build();
  TolumParticle* p = s.Add({0, 0, 0});
  s.Run();
  ASSERT_TRUE(p->flags & Op::kFlagFinished);
  // Far from the spline, so that any further travel would show as a jump back to it.
  p->position = V{9, 9, 9};
  s.Run();
  EXPECT_EQ(p->position, (V{9, 9, 9}));
}

// The node's own defaults on a straight two-point spline: particles steer to random anchors 20
// host units off the spline, then travel along it at a constant distance and loop. Advection is
// stood in for by moving approaching particles by velocity x dt.
TEST(PopFollowSpline, TravellersKeepTheirDistanceAndLoop) {
  const double scale = 0.01;
  // 100 host units at a scale of 0.01 make a spline of length 1.0 in simulation units; the offset
  // of 20 becomes 0.2 and the approach speed of 150 becomes 1.5.
  FollowScene s(1.0 / scale, 1.0, 100.0);
  const std::pair<LONG, double> reals[] = {{1004, 800.0}, {1006, 150.0}, {1007, 1.0},  {1011, 300.0}, {1012, 0.8},
                                           {1013, 20.0},  {1015, 1.0},   {1022, 0.0},  {1023, kTwoPi}, {1024, 1.0},
                                           {1025, 0.0},   {1026, 1.0},   {1028, 0.0},  {1029, 0.0},   {1030, 25.0},
                                           {1032, 1.0},   {1033, 0.0}};
  for (const auto& [id, v] : reals) s.Set(id, GeData(v));
  const std::pair<LONG, LONG> ints[] = {{1005, 4}, {1008, 2}, {1009, 1}, {1010, 0}, {1014, 0},
                                        {1020, 1}, {1021, 0}, {1027, 0}, {1031, 60}};
  for (const auto& [id, v] : ints) s.Set(id, GeData(v));
  s.scene.Build();
  std::vector<TolumParticle*> ps;
  for (int i = 0; i < 4; ++i) ps.push_back(s.Add({0.2 * i, 0.3, -0.1 * i}));
  // -1 marks a particle that has not travelled yet, so that its first offset is not taken for a
  // wrap.
  std::vector<double> lastT(ps.size(), -1.0);
  std::vector<bool> wrapped(ps.size(), false);
  const double dt = 0.04;
  for (int step = 0; step < 120; ++step) {
    // The operator derives a traveller's velocity from the old position, so it is recorded before
    // each substep.
    for (TolumParticle* p : ps) p->SetVector(p->position, ParticlePropertyId::OldPosition);
    s.Run();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      TolumParticle* p = ps[i];
      if (!(p->flags & Op::kFlagTravelling)) {
        p->position += p->velocity * dt;
        continue;
      }
      // The spline lies on the x axis, so the distance from it is the length of the y and z parts.
      const double off = std::hypot(p->position.y, p->position.z);
      EXPECT_NEAR(off, 20.0 * scale, 1e-9) << i << " step " << step;
      const double t = SplineVector(p).x;
      // Forward travel only raises the offset, so a drop means that the particle has passed the
      // end and come round.
      if (lastT[i] >= 0.0 && t < lastT[i]) wrapped[i] = true;
      lastT[i] = t;
    }
  }
  for (std::size_t i = 0; i < ps.size(); ++i) {
    EXPECT_TRUE(ps[i]->flags & Op::kFlagTravelling) << i;
    EXPECT_TRUE(wrapped[i]) << i;
  }
}

// Random anchors (mode 4) and random offsets over more particles than one chunk holds: any worker
// count, and a second run on it, gives the same particles.
TEST(PopFollowSpline, SameParticlesForAnyWorkerCount) {
  std::vector<V> first;
  // The first run with one worker sets the reference. The second repeats it in a fresh scene,
  // which checks repeatability before the worker count changes.
  for (const LONG workers : {1, 1, 2, 3, 8}) {
    FollowScene s;
    s.Set(Op::kParamAnchorMode, GeData(LONG(4)));
    s.Set(Op::kParamApproachSpeed, GeData(2.0));
    s.Set(Op::kParamOffset, GeData(0.5));
    s.Set(Op::kParamOffsetVariation, GeData(0.5));
    s.scene.Build();
    std::vector<TolumParticle*> ps;
    // 600 particles fill chunks 0 to 255 and 256 to 511 and part of a third, so 2 workers get
    // uneven shares and some of the 8 get none.
    for (int i = 0; i < 600; ++i) ps.push_back(s.Add({0.01 * i, 1.0, 0.0}));
    for (int k = 0; k < 3; ++k) s.Run(workers);
    std::vector<V> state;
    for (TolumParticle* p : ps) {
      V anchor;
      state.push_back(p->GetVector(anchor, V{}, Op::kAnchorVector));
      // The anchors show the random draws and the velocities what the steering made of them; both
      // are compared for exact equality.
      state.push_back(p->velocity);
    }
    if (first.empty())
      first = state;
    else
      EXPECT_EQ(state, first) << workers;
  }
}

}  // namespace
