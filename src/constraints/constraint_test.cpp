/*
 * Exercises constraints alone and in chains, where one double is passed by reference from member
 * to member and comes out as the weight of a point. Small subclasses that record, count, scale or
 * log make visible which members were asked and in which order. The tests go from the flags and
 * the remap of a single constraint, through the stop rules of a chain, to the run over many
 * points, which is compared with the chain asked point by point. The last ones cover the cycle of
 * refresh, prepare, finish and release, and the building of constraints from scene nodes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "constraints/constraint_classes.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Records the calls an owner makes around a step.
class Recording : public Constraint {
 public:
  using Constraint::Constraint;
  // The owner arrives as an untyped pointer, so comparing addresses shows whether it was passed on
  // unchanged.
  void Prepare(void* owner) override { calls.push_back(owner == this ? "prepare self" : "prepare"); }
  void Finish() override { calls.push_back("finish"); }
  std::vector<std::string> calls;
};

TEST(Constraint, BaseReportsCategoryFlagsAndClassFlag) {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddProbe("c");
  NoiseConstraint c(op, f.scene.get());
  EXPECT_EQ(c.GetCategory(), 11);
  EXPECT_EQ(c.GetTypeId(), 20);
  EXPECT_TRUE(c.HasDataFlag(kDataBitConstraint));
  double factor = 0.75;
  // The result is compared exactly: with nothing configured, the factor has to come back as 0.75
  // and the answer has to be true.
  EXPECT_TRUE(c.Evaluate(QUARN_GLOBAL::Vec3D<double>(1, 2, 3), factor, nullptr, 0));
  EXPECT_EQ(factor, 0.75);

  ASSERT_TRUE(c.ReadParameters(0));
  EXPECT_FALSE(c.HasState(kStateClassFlag));
  // Setting the host parameter is followed by a second reading, because the state bit is taken
  // over in ReadParameters.
  hostkit::SetParam(op, Constraint::kParamClassFlag, GeData(TRUE));
  ASSERT_TRUE(c.ReadParameters(0));
  EXPECT_TRUE(c.HasState(kStateClassFlag));
}

TEST(Constraint, PrepareAndFinishEveryConstraintOfAList) {
  Recording a, b;
  // A plain iBase sits between the two constraints: the list functions must pass over it and still
  // reach the one behind it.
  iBase other;
  std::vector<iBase*> list = {&a, &other, &b};
  PrepareConstraints(list, &a);
  FinishConstraints(list);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"prepare self", "finish"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"prepare", "finish"}));
  // An empty list with a null owner must simply return, so there is no expectation here.
  PrepareConstraints({}, nullptr);
}

// Multiplies by a fixed factor and answers a fixed result.
class Scaling : public Constraint {
 public:
  Scaling(double k, bool goOn) : k_(k), goOn_(goOn) {}
  bool Evaluate(const QUARN_GLOBAL::Vec3D<double>&, double& factor, void*, LONG) override {
    ++calls;
    factor *= k_;
    // The answer does not depend on the product, so the cases can tell a chain ended by false from
    // one ended by a factor of 0.
    return goOn_;
  }
  int calls = 0;

 private:
  double k_;
  bool goOn_;
};

TEST(Constraint, EvaluateConstraintsStopsAtFalseOrZeroAndSkipsDisabled) {
  struct Case {
    const char* name;
    double k1;
    bool go1;
    bool enabled2;
    bool result;
    double factor;
    int calls3;
  };
  // The first member varies, the other two halve. With everything passing, 1.0 becomes 0.5, 0.25,
  // then 0.125. When the first answers false its multiplication still counts, so 0.5 remains and
  // the third member is not called. A disabled second member is no stop: 0.5 * 0.5 = 0.25 and the
  // third is called once.
  const Case cases[] = {
      {"all pass", 0.5, true, true, true, 0.5 * 0.5 * 0.5, 1},
      {"false ends the chain", 0.5, false, true, false, 0.5, 0},
      {"exactly 0 ends the chain", 0.0, true, true, false, 0.0, 0},
      {"disabled is skipped", 0.5, true, false, true, 0.5 * 0.5, 1},
  };
  for (const Case& c : cases) {
    Scaling a(c.k1, c.go1), b(0.5, true), d(0.5, true);
    b.SetState(kStateEnabled, c.enabled2);
    std::vector<iBase*> list = {&a, &b, &d};
    double factor = 1.0;
    EXPECT_EQ(EvaluateConstraints(nullptr, list, {}, factor, 0), c.result) << c.name;
    // Exact comparison is fine here, since products of 0.5 have no rounding in binary.
    EXPECT_EQ(factor, c.factor) << c.name;
    EXPECT_EQ(d.calls, c.calls3) << c.name;
  }
  // With no member to ask, the chain passes and leaves the factor as it came in.
  double factor = 0.25;
  EXPECT_TRUE(EvaluateConstraints(nullptr, {}, {}, factor, 0));
  EXPECT_EQ(factor, 0.25);
}

using RS = RemapSettings;
constexpr std::uint8_t kClamps = RS::kClampBelow | RS::kClampAbove;

TEST(Constraint, RemapWeighsTheRawMeasure) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    double inMin, inMax, outLow, outHigh, intensity, raw, factor;
  };
  // Raw is clamped, normalised over the input range, mapped to the output range and multiplied by
  // the intensity. For "output range", 1.0 in 0 to 2 gives 0.5, and 1 + 0.5 * (3 - 1) = 2. With
  // equal limits there is nothing to divide by, so raw 7 is ignored: 0.8 * 2 = 1.6, or 0.2 * 2 =
  // 0.4 inverted. With the limits swapped, 0.5 is raised to 1 and (1 - 1) / (0 - 1) is 0; pulling
  // it down to the maximum 0 afterwards would give 1 instead.
  const Case cases[] = {
      {"defaults: the raw measure", kClamps, 0, 1, 0, 1, 1, 0.25, 0.25},
      {"defaults: times the intensity", kClamps, 0, 1, 0, 1, 2, 0.25, 0.5},
      {"defaults: clamped above", kClamps, 0, 1, 0, 1, 2, 1.5, 2.0},
      {"defaults: clamped below", kClamps, 0, 1, 0, 1, 2, -1.0, 0.0},
      {"min = max: output high", kClamps, 0.5, 0.5, 0.2, 0.8, 2, 7.0, 1.6},
      {"min = max inverted: output low", kClamps | RS::kInvert, 0.5, 0.5, 0.2, 0.8, 2, 7.0, 0.4},
      {"clamps off: 2 stays", 0, 0, 1, 0, 1, 1, 2.0, 2.0},
      {"min 1, max 0: raised to 1, normalised to 0", kClamps, 1, 0, 0, 1, 1, 0.5, 0.0},
      {"raw = min: exactly 0", kClamps, 0.3, 0.9, 0, 1, 1, 0.3, 0.0},
      {"raw = min inverted: 1", kClamps | RS::kInvert, 0.3, 0.9, 0, 1, 1, 0.3, 1.0},
      {"output range", kClamps, 0, 2, 1, 3, 1, 1.0, 2.0},
      {"intensity 0", kClamps, 0, 1, 0, 1, 0, 0.5, 0.0},
  };
  for (const Case& c : cases) {
    Constraint k;
    k.SetRemap(c.flags, c.inMin, c.inMax, c.outLow, c.outHigh);
    k.SetIntensity(c.intensity);
    EXPECT_DOUBLE_EQ(k.Weigh(c.raw), c.factor) << c.name;
    // The base Evaluate takes the incoming value as the raw measure and replaces it. Raw 0.25 at
    // intensity 2 gives 0.5; multiplying the weight into the value would give 0.125.
    double value = c.raw;
    // True is expected even where the weight is 0: ending at a zero is the chain's decision, not
    // the base member's.
    EXPECT_TRUE(k.Evaluate({}, value, nullptr, 0)) << c.name;
    EXPECT_DOUBLE_EQ(value, c.factor) << c.name;
  }
}

TEST(Constraint, ReadParametersTakeTheRemapAndItsCurveInSinglePrecision) {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddProbe("c");
  hostkit::SetParam(op, Constraint::kParamIntensity, GeData(0.5));
  hostkit::SetParam(op, Constraint::kParamClampAbove, GeData(FALSE));
  hostkit::SetParam(op, Constraint::kParamInputMaximum, GeData(3.0));
  hostkit::SetParam(op, Constraint::kParamOutputHigh, GeData(2.0));
  hostkit::SetCurve(op, Constraint::kParamCurve, {{0.0, 0.0}, {1.0, 0.1}});
  Constraint c(op, f.scene.get());
  // The curve is set on the host object, but constructing the constraint does not fetch it; that
  // waits for ReadParameters.
  EXPECT_EQ(c.GetRemap().curve, nullptr);
  ASSERT_TRUE(c.ReadParameters(0));
  EXPECT_EQ(c.GetIntensity(), 0.5);
  // Clamping below was never set on the host, so it stays on by default, while clamping above was
  // switched off.
  EXPECT_EQ(c.GetRemap().flags, RS::kClampBelow);
  // The next weight follows from these settings: 1.5 / 3 = 0.5, times output high 2 is 1, times
  // intensity 0.5 is 0.5.
  EXPECT_EQ(c.GetRemap().inputMaximum, 3.0);
  // The curve is stored but off until 1112 is set.
  EXPECT_DOUBLE_EQ(c.Weigh(1.5), 0.5 * 2.0 * 0.5);

  hostkit::SetParam(op, Constraint::kParamUseCurve, GeData(TRUE));
  ASSERT_TRUE(c.ReadParameters(0));
  ASSERT_NE(c.GetRemap().curve, nullptr);
  // (1.5 / 3) on the curve is 0.05, as a float.
  const double curved = double(0.05f);
  // An exact comparison, so the float rounding of the curve value and the grouping both matter:
  // the output range is applied first, the intensity last.
  EXPECT_EQ(c.Weigh(1.5), 0.5 * (2.0 * curved));

  // A copy uses its own curve object bound to the same spline.
  Constraint copy(c);
  EXPECT_NE(copy.GetRemap().curve, c.GetRemap().curve);
  EXPECT_EQ(copy.Weigh(1.5), c.Weigh(1.5));
  // Clone hands over ownership through the base type, so the pointer is held in a unique_ptr and
  // cast back for weighing.
  std::unique_ptr<iBase> clone(c.Clone());
  EXPECT_EQ(static_cast<Constraint*>(clone.get())->Weigh(1.5), c.Weigh(1.5));

  // Without a host object the last settings stay.
  Constraint orphan;
  // A value different from the default 1 shows that the failed reading did not reset the settings.
  orphan.SetIntensity(3.0);
  EXPECT_FALSE(orphan.ReadParameters(0));
  EXPECT_EQ(orphan.GetIntensity(), 3.0);
}

// Multiplies by its intensity, counting its calls; optionally a particle constraint.
class Counting : public Constraint {
 public:
  explicit Counting(double k, bool particles = false) : particles_(particles) { SetIntensity(k); }
  bool UsesParticles() const override { return particles_; }
  bool Evaluate(const QUARN_GLOBAL::Vec3D<double>& p, double& value, void*, LONG) override {
    ++calls;
    // The raw measure is a constant 1.0, which the neutral remap keeps, so the factor multiplied
    // in is the intensity given to the constructor.
    return MultiplyInto(1.0, value);
  }
  int calls = 0;

 private:
  bool particles_;
};

TEST(Constraint, ChainStopsAtAZeroAndAtANumberThatIsNot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double second;
    bool result;
    double value;
    int thirdCalls;
  };
  // The first member makes 0.5 of 1.0, the second decides, the third has factor 1. A negative
  // factor gives -0.5 and goes on, so the stop is not a test for "at most 0". Not a number
  // compares false with everything, so it needs handling of its own; the chain must end with 0
  // rather than hand it on.
  const Case cases[] = {
      {"all pass", 0.5, true, 0.25, 1},
      {"intensity 0 stops", 0.0, false, 0.0, 0},
      {"a negative factor goes on", -1.0, true, -0.5, 1},
      {"not a number stops with 0", nan, false, 0.0, 0},
  };
  for (const Case& c : cases) {
    Counting a(0.5), b(c.second), d(1.0);
    double value = 1.0;
    EXPECT_EQ(EvaluateConstraints(nullptr, {&a, &b, &d}, {}, value, 0), c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(d.calls, c.thirdCalls) << c.name;
  }
}

// The chain asks the kinds it knows in place and must answer as their own members do; a copy
// takes its kind back at Prepare, a slice through the base never has one.
TEST(Constraint, ChainAnswersAsTheMembersOfTheKindsItAsksInPlace) {
  QuadricsConstraint box;
  Matrix inverse;
  // The inverse matrix moves world points into the box's space, so an offset of -1 puts the box's
  // centre at (1, 1, 1).
  inverse.off = Vector(-1.0, -1.0, -1.0);
  box.SetShape(kFalloffBox, {1.0, 1.0, 1.0}, inverse);
  box.SetRemap(RS::kClampBelow | RS::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  box.SetIntensity(0.75);
  QuadricsConstraint copy(box);
  // Copying into a base object cuts off the box's shape and keeps the remap and intensity, so this
  // one must weigh as a plain Constraint.
  Constraint slice(box);
  EXPECT_EQ(box.GetKind(), Constraint::Kind::kFalloff);
  EXPECT_EQ(copy.GetKind(), Constraint::Kind::kOther);
  EXPECT_EQ(slice.GetKind(), Constraint::Kind::kOther);

  const QUARN_GLOBAL::Vec3D<double> points[] = {{1.0, 1.0, 1.0}, {1.3, 0.4, 1.9}, {2.5, 1.0, 1.0}};
  // The first pass runs while the copy still has kind kOther, the second after Prepare has
  // restored its kind; the answers must match in both.
  for (int prepared = 0; prepared < 2; ++prepared) {
    for (const auto& p : points) {
      for (Constraint* c : {static_cast<Constraint*>(&box), static_cast<Constraint*>(&copy), &slice}) {
        Counting after(0.5);
        double own = 1.0;
        // A chain answers false at a 0 even if the member itself said true, so the member's own
        // answer is combined with that test.
        const bool ownResult = c->Evaluate(p, own, nullptr, 0) && own != 0.0;
        double chained = 1.0;
        EXPECT_EQ(EvaluateConstraints(nullptr, {c, &after}, p, chained, 0), ownResult) << p.x;
        // The member behind halves the value if it is reached; after a stop the value stays as the
        // first member left it.
        EXPECT_EQ(chained, ownResult ? own * 0.5 : own) << p.x;
      }
    }
    for (Constraint* c : {static_cast<Constraint*>(&copy), &slice}) c->Prepare(nullptr);
  }
  EXPECT_EQ(copy.GetKind(), Constraint::Kind::kFalloff);
  EXPECT_EQ(slice.GetKind(), Constraint::Kind::kOther);
}

// Writes its name and the point into a log shared by the members of a chain, then halves the value.
class Logging : public Constraint {
 public:
  // The log is held by reference, so several members write into one sequence that shows their
  // interleaving; it has to outlive them.
  Logging(char name, std::vector<std::pair<char, double>>& log) : name_(name), log_(log) {}
  bool Evaluate(const QUARN_GLOBAL::Vec3D<double>& p, double& value, void*, LONG) override {
    // The x coordinate identifies the point, as it grows with each point of the run below.
    log_.emplace_back(name_, p.x);
    return MultiplyInto(0.5, value);
  }

 private:
  char name_;
  std::vector<std::pair<char, double>>& log_;
};

// A run of points answers as the chain does at each point alone, through block borders, values
// that start at 0 or not a number, members not ready or disabled; members asked out of line see
// the calls of the point by point chain in its order.
TEST(Constraint, RunAnswersAsTheChainAtEachPoint) {
  using V = QUARN_GLOBAL::Vec3D<double>;
  using GridD = QUARN_GLOBAL::EGrid<double, double>;
  scene_fixture::SceneFixture f;
  f.scene->UpdateDomain(1.0, 1.0, 0.1);
  ScalarGridChannel<double, GridD> channel(f.AddNode(Onull, "channel"), f.scene.get());
  channel.SetValueRange(0.0, 1.0);
  // The grid has to exist before GetGrid is dereferenced and filled, hence the ASSERT.
  ASSERT_TRUE(channel.FitToBounds(V(0, 0, 0), V(0.8, 0.8, 0.8)));
  GridD& g = *channel.GetGrid(0);
  // Different slopes along i, j and k give neighbouring cells different values, so a lookup at the
  // wrong point would show.
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = 0.1 * i + 0.05 * j - 0.02 * k;
  GridValueConstraint value(f.AddNode(Onull, "value"), f.scene.get());
  value.SetSource(&channel, 0.0, 0.0, false, 4);
  // Prepared once by hand, before either way of evaluating, so that both work on the same state.
  value.Prepare(nullptr);

  Matrix inverse;
  inverse.off = Vector(-0.4, -0.4, -0.4);
  QuadricsConstraint box, unready, disabled;
  for (QuadricsConstraint* b : {&box, &unready, &disabled}) {
    b->SetShape(kFalloffBox, {0.35, 0.35, 0.35}, inverse);
    b->SetRemap(RS::kClampBelow | RS::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  }
  unready.SetState(kStateDataReady, false);
  disabled.SetState(kStateEnabled, false);
  // Weighs the value itself: a 0 comes out 1.
  Constraint inverter;
  // Clamping is off here. A run that dropped points starting at 0 before asking the first member
  // would miss that this one turns them into 1.
  inverter.SetRemap(RS::kInvert, 0.0, 1.0, 0.0, 1.0);
  std::vector<std::pair<char, double>> log;
  Logging a('a', log), b('b', log);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double starts[] = {1.0, 0.0, nan, -0.5, 2.0, 1.0, 0.75};
  std::vector<V> points;
  std::vector<double> initial;
  for (int n = 0; n < 300; ++n) {
    // x runs from -0.1 to about 0.95 and y swings between 0.3 and 0.5, so the points enter and
    // leave both the box around 0.4 and the grid, which starts at 0.
    points.emplace_back(-0.1 + 0.0035 * n, 0.4 + 0.1 * std::sin(0.3 * n), 0.35);
    initial.push_back(starts[n % 7]);
  }

  struct Case {
    const char* name;
    std::vector<iBase*> list;
  };
  const Case cases[] = {
      {"empty", {}},
      {"in place only", {&box, &value}},
      {"one out of line between", {&box, &a, &value}},
      {"two out of line", {&box, &a, &value, &b}},
      {"out of line first", {&a, &box, &b}},
      {"not ready first", {&unready, &a}},
      {"disabled and not ready", {&disabled, &unready, &value}},
      {"a 0 weighed into 1 first", {&inverter, &box}},
  };
  for (const Case& c : cases) {
    std::vector<double> single = initial;
    std::vector<std::uint8_t> singlePassed(points.size());
    log.clear();
    // The reference result: one chain call per point, each on its own copy of the start value.
    for (std::size_t n = 0; n < points.size(); ++n)
      singlePassed[n] = EvaluateConstraints(nullptr, c.list, points[n], single[n], 0);
    const std::vector<std::pair<char, double>> singleLog = log;

    std::vector<double> run = initial;
    // Filled with 7, which is neither false nor true, so an entry the run forgets to write fails
    // the comparison.
    std::vector<std::uint8_t> runPassed(points.size(), 7);
    log.clear();
    EvaluateConstraintRun(nullptr, c.list, points, run, runPassed, 0);
    // The order counts as well: with a and b in the list, the log must read a, b for one point
    // before the next point's a, not all of a first.
    EXPECT_EQ(log, singleLog) << c.name;
    EXPECT_EQ(runPassed, singlePassed) << c.name;
    // Not a number is unequal to itself, so two such results need isnan to count as the same.
    for (std::size_t n = 0; n < points.size(); ++n)
      EXPECT_TRUE(run[n] == single[n] || (std::isnan(run[n]) && std::isnan(single[n]))) << c.name << " " << n;
  }
}

TEST(Constraint, ListModesChooseParticleOrOtherConstraints) {
  struct Case {
    std::int32_t mode;
    int gridCalls, particleCalls;
  };
  // Mode 1 asks the particle constraint alone (1.0 becomes 0.25), mode 2 the other one alone
  // (0.5). Modes 0 and 7 ask both and give 0.125, so a value outside the two filters filters
  // nothing.
  for (const Case& c : {Case{0, 1, 1}, Case{1, 0, 1}, Case{2, 1, 0}, Case{7, 1, 1}}) {
    Counting grid(0.5), particle(0.25, true);
    double value = 1.0;
    EXPECT_TRUE(EvaluateConstraintList(nullptr, {&grid, &particle}, {}, value, 0, nullptr, c.mode));
    EXPECT_EQ(grid.calls, c.gridCalls) << c.mode;
    EXPECT_EQ(particle.calls, c.particleCalls) << c.mode;
    EXPECT_EQ(value, (c.gridCalls ? 0.5 : 1.0) * (c.particleCalls ? 0.25 : 1.0)) << c.mode;
  }
  double value = 0.75;
  EXPECT_TRUE(EvaluateConstraintList(nullptr, {}, {}, value, 0, nullptr, 0));
  EXPECT_EQ(value, 0.75);
}

TEST(Constraint, RefreshAndPrepareThenFinishAndRelease) {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddProbe("c");
  hostkit::SetParam(op, Constraint::kParamIntensity, GeData(0.25));
  Recording r;
  r.BindScene(op, f.scene.get());
  RefreshAndPrepareConstraints({&r}, &r);
  // The intensity was set on the host before binding and never read by the test, so 0.25 here
  // proves that refreshing reads the parameters.
  EXPECT_EQ(r.GetIntensity(), 0.25);
  FinishAndReleaseConstraints({&r});
  EXPECT_EQ(r.calls, (std::vector<std::string>{"prepare self", "finish"}));
}

constexpr EngineClassRow kConstraintRows[] = {
    {1300018, MakeEngineObject<VoxelDistanceConstraint>},
    {1300022, MakeEngineObject<GradientConstraint>},
    {1300156, MakeEngineObject<QuadricsConstraint>},
};

TEST(Constraint, ScenesBuildAndCollectConstraintsFromTheirNodes) {
  // The scene gets a pointer to the factory, which is static and so outlives the fixture declared
  // after it.
  static const EngineFactory factory(kConstraintRows);
  for (LONG id : {1300018, 1300022, 1300156}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(&factory);
  BaseObject* voxel = f.AddNode(1300018, "voxel");
  BaseObject* gradient = f.AddNode(1300022, "gradient");
  BaseObject* quadrics = f.AddNode(1300156, "quadrics");
  f.Sync();

  BaseObject* owner = f.AddNode(Onull, "owner");
  InExcludeData* list = hostkit::AddToList(owner, 2502, quadrics);
  // Appended after the quadrics node although the voxel node was created first: the collected
  // order must follow the list, not the scene.
  list->InsertObject(voxel, 0);
  std::vector<iBase*> out;
  CollectConstraints(f.scene.get(), list, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->GetTypeId(), kTypeQuadricsConstraint);
  EXPECT_EQ(out[1]->GetTypeId(), kTypeVoxelDistanceConstraint);

  // Cleared so that the next count covers that call alone. Without a list the whole scene is
  // collected, which brings in the gradient node that the list left out.
  out.clear();
  CollectConstraints(f.scene.get(), nullptr, out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_NE(f.scene->FindObject(gradient, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeGradientConstraint),
            nullptr);
}

}  // namespace
