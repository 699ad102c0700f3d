// The particle tracer over a group of a scene built from host nodes, run frame by frame as the
// scene's pool runs it; distances are in host units (the scene's size over extent is 1 here).
#include "caches/particle_tracer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/frame_controller.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kTracerNode = 1399155, kGroupNode = 1300036, kRejectNode = 1399021;
constexpr LONG kType = 2;

// Answers false for particles above y = 0: their weight is 0.
class RejectAbove : public Constraint {
 public:
  RejectAbove(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override { return !(p.y > 0.0); }
};

std::vector<EngineClassRow> TracerRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kTracerNode, MakeEngineObject<ParticleTracer>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kRejectNode, MakeEngineObject<RejectAbove>});
  return rows;
}

struct TracerScene {
  TracerScene() : rows(TracerRows()), scene(rows, 0.04, 1.0) {
    node = scene.Add(kTracerNode, "tracer");
    groupNode = scene.Add(kGroupNode, "group");
    hostkit::SetLinkParam(node, ParticleTracer::kParamSource, groupNode);
    const std::pair<LONG, GeData> defaults[] = {
        {ParticleTracer::kParamType, GeData(kType)},        {ParticleTracer::kParamMinimumDistance, GeData(5.0)},
        {ParticleTracer::kParamStep, GeData(25.0)},         {ParticleTracer::kParamLife, GeData(LONG(20))},
        {ParticleTracer::kParamRetraction, GeData(1.0)},    {ParticleTracer::kParamRetractionFraction, GeData(0.1)},
        {ParticleTracer::kParamSplineType, GeData(LONG(0))}};
    for (const auto& [id, value] : defaults) Set(id, value);
    node->GetDataInstance()->SetData(ParticleTracer::kParamConstraints,
                                     GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    scene.Build();
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  TolumParticle* Add(const V& at, std::int32_t id) {
    TolumParticle* p = Group().NewParticle(kType);
    p->position = at;
    p->id = id;
    return p;
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  ParticleTracer& Tracer() { return *scene.As<ParticleTracer>(node); }
  const ParticleTrace& Trace(std::int32_t id) { return Tracer().GetTraces().GetTraces().at(id); }
  // One frame: parameters and links read afresh, then the pool with `workers`.
  void Frame(LONG workers = 1) {
    Tracer().ReadParameters(0);
    Tracer().ReleaseLinks();
    Tracer().ResolveLinks(0);
    scene.scene->SetThreads(workers);
    Tracer().SetState(kStateDirty, true);
    RunPool(Tracer(), workers);
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
};

std::vector<double> Xs(const ParticleTrace& t) {
  std::vector<double> x;
  for (const V& p : t.points) x.push_back(p.x);
  return x;
}

TEST(ParticleTracer, IdentityAndStage) {
  TracerScene s;
  s.scene.Build();
  ParticleTracer& t = s.Tracer();
  EXPECT_EQ(t.GetTypeId(), 121);
  EXPECT_EQ(t.GetCategory(), kCategoryGeometry);
  EXPECT_TRUE(t.HasDataFlag(kDataBitParticles));
  EXPECT_FALSE(t.IsSerial() || t.IsIterative() || t.PrepareEachIteration() || t.RunsOnCachedFrame());
  EXPECT_EQ(t.GetStageMask(), 1u << kStageMeshing);
  EXPECT_EQ(t.GetPriority(), 20);
  s.Set(ParticleTracer::kParamSource, GeData());
  EXPECT_FALSE(t.ResolveLinks(0));
}

// Traces go on from frame to frame, and no file holds them, not even one that names the tracer or
// holds the particles it follows.
TEST(ParticleTracer, TracesCarryAndNoFileHoldsThem) {
  TracerScene s;
  s.Add(V{0, 0, 0}, 7);
  s.scene.Build();
  EXPECT_FALSE(s.Tracer().CarriesState());
  s.Frame();
  EXPECT_TRUE(s.Tracer().CarriesState());
  EXPECT_FALSE(s.Tracer().IsHeld({{&s.Tracer()}, {&s.Group()}}));
}

// Points of one particle's trace after each frame, the particle placed at x = path[f].
TEST(ParticleTracer, GrowthAtTheStep) {
  struct Case {
    const char* what;
    std::vector<double> path;
    std::vector<double> points;  // after the last frame
    bool commit;
  };
  const Case cases[] = {
      {"10 a frame: one committed point a frame", {0, 10, 20, 30}, {0, 10, 20, 30}, true},
      {"2 a frame: the head dragged until 5 away", {0, 2, 4}, {0, 4}, false},
      {"... then committed", {0, 2, 4, 6}, {0, 6}, true},
      {"... and the next point joins", {0, 2, 4, 6, 8}, {0, 6, 8}, false},
      {"a move of 60: L + 25, L + 50, the head at the particle", {0, 10, 70}, {0, 10, 35, 60, 70}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TracerScene s;
    TolumParticle* p = s.Add(V{0, 0, 0}, 7);
    s.scene.Build();
    for (double x : c.path) {
      p->position = V{x, 0, 0};
      s.Frame();
    }
    const ParticleTrace& t = s.Trace(7);
    ASSERT_EQ(t.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) EXPECT_NEAR(t.points[i].x, c.points[i], 1e-12) << i;
    EXPECT_EQ((t.flags & ParticleTrace::kCommit) != 0, c.commit);
  }
  // The long move's head keeps the remainder as its segment length.
  TracerScene s;
  TolumParticle* p = s.Add(V{0, 0, 0}, 7);
  s.scene.Build();
  for (double x : {0.0, 10.0, 70.0}) {
    p->position = V{x, 0, 0};
    s.Frame();
  }
  EXPECT_EQ(s.Trace(7).segments, (std::vector<float>{0, 10, 25, 25, 10}));
  EXPECT_FLOAT_EQ(s.Trace(7).length, 70.0f);
}

TEST(ParticleTracer, PointPerFrameRetraction) {
  TracerScene s;
  s.Set(ParticleTracer::kParamLife, GeData(LONG(3)));
  TolumParticle* p = s.Add(V{0, 0, 0}, 1);
  s.scene.Build();
  // Once the life has run out the oldest point goes each frame while new ones join.
  const std::vector<std::vector<double>> want = {{0}, {0, 10}, {0, 10, 20}, {10, 20, 30}, {20, 30, 40}};
  for (std::size_t f = 0; f < want.size(); ++f) {
    p->position = V{10.0 * double(f), 0, 0};
    s.Frame();
    EXPECT_EQ(Xs(s.Trace(1)), want[f]) << f;
  }
  // Held back by a constraint, nothing grows: the trace empties point by point...
  BaseObject* reject = s.scene.Add(kRejectNode, "reject");
  InExcludeData list;
  list.InsertObject(reject, 0);
  s.node->GetDataInstance()->SetData(ParticleTracer::kParamConstraints, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
  s.scene.Build();
  p->position = V{40, 1, 0};
  for (std::size_t left : {2u, 1u, 0u}) {
    s.Frame();
    EXPECT_EQ(s.Trace(1).points.size(), left);
  }
  // ... never ended, so it starts over at the particle once it may grow again, even with keep ended.
  EXPECT_FALSE(s.Trace(1).flags & ParticleTrace::kEnded);
  s.Set(ParticleTracer::kParamKeepEnded, GeData(TRUE));
  s.node->GetDataInstance()->SetData(ParticleTracer::kParamConstraints,
                                     GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  p->position = V{50, 0, 0};
  s.Frame();
  EXPECT_EQ(Xs(s.Trace(1)), (std::vector<double>{50}));
  EXPECT_EQ(s.Trace(1).framesLeft, 3);
}

TEST(ParticleTracer, RetractionByLengthAndFraction) {
  struct Case {
    LONG mode;
    double amount;
    std::vector<double> first;  // the first point's x in the frames after the life ran out
    std::vector<float> length;
  };
  const Case cases[] = {
      // A tenth of the length a frame.
      {2, 0.1, {3, 5.7}, {27.0f, 24.3f}},
      // 12 a frame: a whole segment and part of the next.
      {1, 12.0, {12, 24}, {18.0f, 6.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TracerScene s;
    s.Set(ParticleTracer::kParamLife, GeData(LONG(4)));
    s.Set(ParticleTracer::kParamRetractionMode, GeData(c.mode));
    s.Set(c.mode == 2 ? ParticleTracer::kParamRetractionFraction : ParticleTracer::kParamRetraction, GeData(c.amount));
    TolumParticle* p = s.Add(V{0, 0, 0}, 3);
    s.scene.Build();
    for (double x : {0.0, 10.0, 20.0, 30.0}) {
      p->position = V{x, 0, 0};
      s.Frame();
    }
    EXPECT_FLOAT_EQ(s.Trace(3).length, 30.0f);
    for (std::size_t f = 0; f < c.first.size(); ++f) {
      s.Frame();  // the particle rests at 30
      EXPECT_NEAR(s.Trace(3).points.front().x, c.first[f], 1e-5) << f;
      EXPECT_NEAR(s.Trace(3).length, c.length[f], 1e-4) << f;
    }
    // A retraction at or past the whole length ends the trace.
    s.Set(ParticleTracer::kParamRetractionFraction, GeData(1.0));
    s.Set(ParticleTracer::kParamRetraction, GeData(1000.0));
    s.Tracer().GetTraces().GetTrace(3).retraction = c.mode == 2 ? 1.0f : 1000.0f;
    s.Frame();
    EXPECT_TRUE(s.Trace(3).points.empty());
    EXPECT_TRUE(s.Trace(3).flags & ParticleTrace::kEnded);
  }
}

TEST(ParticleTracer, AgeZeroEmptiesAtOnce) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TracerScene s;
    s.Set(ParticleTracer::kParamKeepEnded, GeData(Bool(keep)));
    TolumParticle* p = s.Add(V{0, 0, 0}, 4);
    s.scene.Build();
    for (double x : {0.0, 10.0, 20.0}) {
      p->position = V{x, 0, 0};
      s.Frame();
    }
    p->position = V{30, 0, 0};
    p->SetScalar(0.0, 2);
    s.Frame();
    // Emptied and ended; without keep ended it starts over at the particle in the same frame.
    EXPECT_EQ(Xs(s.Trace(4)), keep ? std::vector<double>{} : std::vector<double>{30});
    EXPECT_EQ((s.Trace(4).flags & ParticleTrace::kEnded) != 0, keep);
    EXPECT_EQ(s.Tracer().GetTraces().TotalPoints(), keep ? 0 : 1);
  }
}

TEST(ParticleTracer, ClosedWindowKeepsTheTraces) {
  TracerScene s;
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(10.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  TolumParticle* p = s.Add(V{0, 0, 0}, 5);
  s.scene.Build();
  for (double x : {0.0, 10.0}) {
    p->position = V{x, 0, 0};
    s.Frame();
  }
  hostkit::SetLinkParam(s.node, ParticleTracer::kParamTimeWindow, window);
  s.scene.Build();
  p->position = V{20, 0, 0};
  s.Frame();
  EXPECT_EQ(s.Tracer().GetWindowFactor(), 0.0);
  EXPECT_FALSE(s.Tracer().HasState(kStateDataReady));
  EXPECT_EQ(Xs(s.Trace(5)), (std::vector<double>{0, 10}));
  // No source particles at all: the traces go.
  p->flags = 0;
  s.Group().GetFactory(kType)->RemoveDeadParticles(true);
  hostkit::SetLinkParam(s.node, ParticleTracer::kParamTimeWindow, nullptr);
  s.Frame();
  EXPECT_EQ(s.Tracer().GetTraces().Size(), 0u);
}

// The traces of many particles moving along their own curves, as bytes.
std::vector<unsigned char> TraceBytes(ParticleTracer& t) {
  std::vector<unsigned char> out;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (const auto& [id, tr] : t.GetTraces().GetTraces()) {
    put(&id, sizeof id);
    put(&tr.flags, 1);
    put(&tr.framesLeft, sizeof tr.framesLeft);
    put(&tr.length, sizeof tr.length);
    put(&tr.retraction, sizeof tr.retraction);
    put(tr.segments.data(), tr.segments.size() * sizeof(float));
    put(tr.points.data(), tr.points.size() * sizeof(V));
  }
  SplineObject* spline = BuildTraceSpline(t, MatrixMove(Vector(1, 2, 3)));
  if (spline) {
    put(spline->GetPointR(), std::size_t(spline->GetPointCount()) * sizeof(Vector));
    for (LONG c : spline->GetSegments()) put(&c, sizeof c);
    BaseObject* b = spline;
    BaseObject::Free(b);
  }
  return out;
}

std::vector<unsigned char> RunMany(LONG workers, double variation) {
  TracerScene s;
  s.Set(ParticleTracer::kParamLife, GeData(LONG(4)));
  s.Set(ParticleTracer::kParamLifeVariation, GeData(variation));
  s.Set(ParticleTracer::kParamRetractionMode, GeData(LONG(1)));
  s.Set(ParticleTracer::kParamRetraction, GeData(7.0));
  s.Set(ParticleTracer::kParamRetractionVariation, GeData(variation));
  std::vector<TolumParticle*> ps;
  for (std::int32_t i = 0; i < 23; ++i) ps.push_back(s.Add(V{}, 100 + i));
  s.scene.Build();
  for (int f = 0; f < 7; ++f) {
    for (std::size_t i = 0; i < ps.size(); ++i)
      ps[i]->position = V{double(f) * (3.0 + double(i)), double(f * f) * 0.5 * double(i % 3), double(i)};
    s.Frame(workers);
  }
  return TraceBytes(s.Tracer());
}

TEST(ParticleTracer, SameTracesForAnyWorkerCount) {
  const std::vector<unsigned char> one = RunMany(1, 0.0);
  ASSERT_FALSE(one.empty());
  for (LONG w : {2, 3, 8}) EXPECT_EQ(RunMany(w, 0.0), one) << w << " workers";
  // With variations, a run repeats for its worker count.
  for (LONG w : {1, 3}) EXPECT_EQ(RunMany(w, 0.5), RunMany(w, 0.5)) << w << " workers";
}

// Particles dying and being born for 1,000 frames: the traces kept from earlier frames never
// outnumber the particles of the frame before.
TEST(ParticleTracer, TracesFollowTheLivingParticles) {
  TracerScene s;
  s.Set(ParticleTracer::kParamLife, GeData(LONG(3)));
  s.scene.Build();
  std::int32_t next = 0;
  std::map<std::int32_t, TolumParticle*> alive;
  std::size_t before = 0;
  std::uint32_t r = 12345;
  for (int f = 0; f < 1000; ++f) {
    // A tiny population: one or two die, one or two are born.
    for (auto it = alive.begin(); it != alive.end();) {
      r = r * 1664525u + 1013904223u;
      if ((r >> 28) < 5) {
        it->second->flags = 0;
        it = alive.erase(it);
      } else {
        ++it;
      }
    }
    s.Group().GetFactory(kType)->RemoveDeadParticles(true);
    std::size_t born = 0;
    while (alive.size() < 3 || (born == 0 && alive.size() < 5)) {
      alive[next] = s.Add(V{}, next);
      ++next, ++born;
    }
    for (auto& [id, p] : alive) p->position = V{double(f) * 6.0, double(id), 0};
    s.Frame();
    ASSERT_LE(s.Tracer().GetTraces().Size() - born, before) << "frame " << f;
    before = alive.size();
  }
}

// Both reset rules over one table of frame states.
TEST(FrameReset, GroupAndTracerRules) {
  struct Case {
    LONG start, last, current;
    double elapsed, sceneTime;
    bool group, tracer;
  };
  const Case cases[] = {
      // Where the rules agree.
      {0, 4, 5, 0.0, 0.16, true, true},    // a new frame after the start
      {5, 6, 3, 0.0, 0.0, true, true},     // before the range, after a run
      {0, 0, 3, 0.01, 0.1, false, false},  // within a frame, nothing simulated after the start yet
      {5, 1, 3, 0.01, 0.0, true, true},    // before the range with the clock at 0
      // Where each keeps its own answer.
      {0, 8, 4, 0.0, 0.3, false, true},    // stepping back: left to the scene for the group only
      {5, 1, 3, 0.01, 0.2, true, false},   // before the range while the scene time runs
      {0, 0, 1, 0.0, 0.03, true, false},   // the first frame after the start, not stepped yet
      {0, 4, 5, 0.01, 0.16, false, true},  // within a frame after the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.last << " " << c.current << " " << c.elapsed);
    const FrameResetState st{c.start, c.last, c.current, c.elapsed, c.sceneTime};
    EXPECT_EQ(ResetOnFrameChange(st, FrameResetRule::kParticleGroup), c.group);
    EXPECT_EQ(ResetOnFrameChange(st, FrameResetRule::kParticleTracer), c.tracer);
  }
}

}  // namespace
