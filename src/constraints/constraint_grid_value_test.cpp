#include <gtest/gtest.h>

#include <memory>

#include "constraints/constraint_grid_value.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridD = EGrid<double, double>;
using Scalar = ScalarGridChannel<double, GridD>;
using VectorCh = VectorGridChannel<V, GridD>;
using Velocity = VelocityGridChannel<V, GridD>;

// A scene of cells 0.1 wide whose world units are its simulation units, and channels of 8 cells
// a side from the origin.
struct ChannelScene : scene_fixture::SceneFixture {
  ChannelScene() { scene->UpdateDomain(1.0, 1.0, 0.1); }
  template <class C>
  std::unique_ptr<C> Make(double fill) {
    auto c = std::make_unique<C>(AddNode(Onull, "channel"), scene.get());
    EXPECT_TRUE(c->FitToBounds(V(0, 0, 0), V(0.8, 0.8, 0.8)));
    for (int k = 0; k < 3; ++k)
      if (GridD* g = c->GetGrid(k)) g->FillCells(fill);
    return c;
  }
  GridValueConstraint MakeConstraint(ScalarChannelD* channel, std::int32_t mode, double a, double b) {
    GridValueConstraint c(AddNode(Onull, "constraint"), scene.get());
    c.SetSource(channel, a, b, false, mode);
    c.Prepare(nullptr);
    return c;
  }
};

const V kInside(0.35, 0.35, 0.35);

double Factor(Constraint& c, const V& p = kInside) {
  double value = 1.0;
  c.Evaluate(p, value, nullptr, 0);
  return value;
}

TEST(GridValueConstraint, BandModesAndTheCurveOfTheHostDefaults) {
  ChannelScene f;
  SplineData curve;
  curve.InsertKnot(0.0, 0.2);
  curve.InsertKnot(1.0, 0.7);
  curve.SetInterpolation(SplineData::LINEAR);
  struct Case {
    const char* name;
    double cell;
    std::int32_t mode;
    double a, b;
    bool curveOn;
    double factor;
  };
  const Case cases[] = {
      {"defaults, inside [0, 1]: curve at 1", 0.4, 3, 0.0, 1.0, true, 0.7},
      {"defaults, outside: curve at 0", 1.5, 3, 0.0, 1.0, true, 0.2},
      {"equal to A", 0.5, 0, 0.5, 0.0, false, 1.0},
      {"not equal to A", 0.25, 0, 0.5, 0.0, false, 0.0},
      {"not-equal mode", 0.25, 1, 0.5, 0.0, false, 1.0},
      {"outside the band", 0.9, 2, 0.2, 0.8, false, 1.0},
      {"inside the band", 0.5, 2, 0.2, 0.8, false, 0.0},
      {"mode 4: the measure itself", 0.3, 4, 0.0, 0.0, false, 0.3},
  };
  for (const Case& c : cases) {
    auto ch = f.Make<Scalar>(c.cell);
    GridValueConstraint k = f.MakeConstraint(ch.get(), c.mode, c.a, c.b);
    if (c.curveOn) {
      k.SetSource(ch.get(), c.a, c.b, true, c.mode);
      k.SetCurve(&curve);
      k.Prepare(nullptr);
    }
    EXPECT_NEAR(Factor(k), c.factor, 1e-12) << c.name;
  }
}

TEST(GridValueConstraint, ValuesNormaliseByTheChannelRange) {
  ChannelScene f;
  struct Case {
    double minimum, maximum, cell, measure;
  };
  for (const Case& c : {Case{-1.0, 4.0, 1.0, 0.5}, Case{0.0, 0.0, 3.0, 0.0}}) {
    auto ch = f.Make<Scalar>(c.cell);
    ch->SetValueRange(c.minimum, c.maximum);
    GridValueConstraint k = f.MakeConstraint(ch.get(), 4, 0.0, 0.0);
    EXPECT_EQ(k.Measure(kInside), c.measure) << c.maximum;
  }
}

TEST(GridValueConstraint, SpeedOfVelocityOnFacesAndOfVectorsAtCells) {
  ChannelScene f;
  auto velocity = f.Make<Velocity>(0.0);
  auto vector = f.Make<VectorCh>(0.0);
  // The x components grow by one per cell along x.
  for (auto* g : {velocity->GetGrid(0), vector->GetGrid(0)})
    for (int k = 0; k < g->nz; ++k)
      for (int j = 0; j < g->ny; ++j)
        for (int i = 0; i < g->nx; ++i) g->At(i, j, k) = i;
  GridValueConstraint k;
  k.SetRemap(0, 0.0, 1.0, 0.0, 1.0);
  const V p(0.225, 0.25, 0.25);  // cell coordinates (2.25, 2.5, 2.5)
  k.SetSource(nullptr, 0.0, 0.0, false, 4);
  k.SetVectorSource(velocity.get(), 1.0);
  k.Prepare(nullptr);
  EXPECT_NEAR(k.Measure(p), 2.25, 1e-6);  // u sits on the x faces
  k.SetVectorSource(vector.get(), 1.0);
  k.Prepare(nullptr);
  EXPECT_NEAR(k.Measure(p), 1.75, 1e-6);  // at the cell centres

  // A speed of 20 over a scale of 10 measures 2 before the band test.
  auto fast = f.Make<VectorCh>(0.0);
  fast->GetGrid(0)->FillCells(12.0);
  fast->GetGrid(1)->FillCells(16.0);
  k.SetVectorSource(fast.get(), 10.0);
  k.Prepare(nullptr);
  EXPECT_NEAR(k.Measure(p), 2.0, 1e-12);
  EXPECT_NEAR(Factor(k, p), 2.0, 1e-12);  // clamps off
}

TEST(GridValueConstraint, NeutralWithoutCells) {
  ChannelScene f;
  Scalar empty(f.AddNode(Onull, "empty"), f.scene.get());
  GridValueConstraint k = f.MakeConstraint(&empty, 4, 0.0, 0.0);
  EXPECT_FALSE(k.HasState(kStateDataReady));
  double value = 0.75;
  EXPECT_TRUE(k.Evaluate(kInside, value, nullptr, 0));
  EXPECT_EQ(value, 0.75);
  EXPECT_FALSE(ChannelHasSourceGrid<Scalar>(nullptr));
  EXPECT_FALSE(ChannelHasSourceGrid(&empty));
}

// Scenes that make channels and grid value constraints from nodes.
constexpr LONG kScalarNode = 1399100, kGridValueNode = 1399101, kAverageNode = 1399102;
constexpr EngineClassRow kRows[] = {
    {kScalarNode, MakeEngineObject<Scalar>},
    {kGridValueNode, MakeEngineObject<GridValueConstraint>},
    {kAverageNode, MakeEngineObject<ChannelAverageConstraint>},
};

TEST(GridValueConstraint, ParametersAndTheLinkedChannel) {
  static const EngineFactory factory(kRows);
  for (LONG id : {kScalarNode, kGridValueNode, kAverageNode}) scene_fixture::RegisterNodeType(id);
  ChannelScene f;
  f.scene->SetFactory(&factory);
  BaseObject* channel = f.AddNode(kScalarNode, "channel");
  BaseObject* op = f.AddNode(kGridValueNode, "grid value");
  BaseObject* average = f.AddNode(kAverageNode, "average");
  hostkit::SetLinkParam(op, Constraint::kParamLink, channel);
  hostkit::SetParam(op, GridValueConstraint::kParamMode, GeData(LONG(2)));
  hostkit::SetParam(op, GridValueConstraint::kParamLower, GeData(0.25));
  hostkit::SetParam(op, GridValueConstraint::kParamUpper, GeData(0.75));
  f.Sync();
  auto* k = dynamic_cast<GridValueConstraint*>(f.Obj(op));
  auto* a = dynamic_cast<ChannelAverageConstraint*>(f.Obj(average));
  ASSERT_NE(k, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(k->ReadParameters(0));
  ASSERT_TRUE(k->ResolveLinks(0));
  EXPECT_EQ(k->GetScalarChannel(), f.Obj(channel));
  // Copies keep the channel.
  std::unique_ptr<iBase> clone(k->Clone());
  EXPECT_EQ(static_cast<GridValueConstraint*>(clone.get())->GetScalarChannel(), f.Obj(channel));
  // A pass in which only the channel changed makes the constraint dirty too.
  auto pass = [&] {
    k->ReleaseLinks();
    k->ResolveLinks(0);
    k->SyncDirtyState();
    return k->IsDirty();
  };
  EXPECT_TRUE(pass());  // the first pass sees a change
  EXPECT_FALSE(pass());
  f.Obj(channel)->SetState(kStateDirty, true);
  EXPECT_TRUE(pass());
  f.Obj(channel)->SetState(kStateDirty, false);
  k->ReleaseLinks();
  EXPECT_EQ(k->GetScalarChannel(), nullptr);
  // The average's link step fails without a channel.
  EXPECT_FALSE(a->ResolveLinks(0));
  hostkit::SetLinkParam(average, Constraint::kParamLink, channel);
  EXPECT_TRUE(a->ResolveLinks(0));
}

TEST(ChannelAverageConstraint, MeanOfThePositiveCellsPerDirtyStep) {
  ChannelScene f;
  auto ch = f.Make<Scalar>(0.0);
  ch->SetValueRange(-1.0, 4.0);
  ChannelAverageConstraint k(f.AddNode(Onull, "average"), f.scene.get());
  k.SetChannel(ch.get());
  k.SetThreshold(0.5);
  auto step = [&] {
    k.SetState(kStateDirty, true);
    k.Prepare(nullptr);
  };
  struct Case {
    const char* name;
    double cells[2];  // the first cell, the last cell; the rest 0
    double average;
  };
  const Case cases[] = {
      {"no positive cell: the constructed 1", {0.0, -3.0}, 1.0},
      {"mean of the positive cells", {2.0, 4.0}, (3.0 + 1.0) / 4.0},
      {"no positive cell: the last average stays", {-1.0, 0.0}, 1.0},
      {"a mean below the threshold counts 0", {0.25, 0.25}, (0.0 + 1.0) / 4.0},
  };
  for (const Case& c : cases) {
    GridD* g = ch->GetGrid(0);
    g->FillCells(0.0);
    g->cells[0] = c.cells[0];
    g->cells[g->count - 1] = c.cells[1];
    step();
    EXPECT_TRUE(k.HasState(kStateDataReady)) << c.name;
    EXPECT_EQ(k.GetAverage(), c.average) << c.name;
  }
  // Every position gets the same factor.
  for (const V& p : {V(0, 0, 0), V(100, -5, 3)}) EXPECT_EQ(Factor(k, p), 0.25);
  // A clean step changes nothing.
  ch->GetGrid(0)->FillCells(4.0);
  k.SetState(kStateDirty, false);
  k.Prepare(nullptr);
  EXPECT_EQ(k.GetAverage(), 0.25);
  // Without cells: not ready, neutral.
  Scalar empty(f.AddNode(Onull, "empty"), f.scene.get());
  k.SetChannel(&empty);
  step();
  EXPECT_FALSE(k.HasState(kStateDataReady));
  EXPECT_EQ(Factor(k), 1.0);
}

// The last average is what a step without positive cells goes on with: it carries into the next
// frame, held by no cache, and a reset keeps it (only a new scene starts from 1.0).
TEST(ChannelAverageConstraint, CarriesTheLastAverageThroughReset) {
  ChannelScene f;
  auto ch = f.Make<Scalar>(0.0);
  ch->SetValueRange(0.0, 4.0);
  ChannelAverageConstraint k(f.AddNode(Onull, "average"), f.scene.get());
  k.SetChannel(ch.get());
  EXPECT_FALSE(k.CarriesState());
  ch->GetGrid(0)->cells[0] = 2.0;
  k.SetState(kStateDirty, true);
  k.Prepare(nullptr);
  ASSERT_EQ(k.GetAverage(), 0.5);
  EXPECT_TRUE(k.CarriesState());
  EXPECT_FALSE(k.IsHeld({}));
  k.Reset();
  EXPECT_EQ(k.GetAverage(), 0.5);
  EXPECT_TRUE(k.CarriesState());
  // The first step after it finds no positive cell: the average from before the reset stands.
  ch->GetGrid(0)->cells[0] = 0.0;
  k.SetState(kStateDirty, true);
  k.Prepare(nullptr);
  EXPECT_TRUE(k.HasState(kStateDataReady));
  EXPECT_EQ(Factor(k), 0.5);
  EXPECT_EQ(ChannelAverageConstraint(f.AddNode(Onull, "fresh"), f.scene.get()).GetAverage(), 1.0);
}

TEST(ChannelAverageConstraint, SumOfPositiveCellsIsTheSameForAnyLength) {
  const double cells[] = {1.0, -2.0, 0.5, 0.0, 3.0, 2.0, -1.0, 0.25, 4.0};
  for (std::int64_t n = 0; n <= 9; ++n) {
    double sum = 0.0, expected = 0.0;
    std::int64_t count = 0, expectedCount = 0;
    for (std::int64_t i = 0; i < n; ++i)
      if (cells[i] > 0.0) expected += cells[i], ++expectedCount;
    SumPositiveCells(cells, n, sum, count);
    EXPECT_EQ(sum, expected) << n;  // exact: every partial sum is a multiple of 1/4
    EXPECT_EQ(count, expectedCount) << n;
  }
}

}  // namespace
