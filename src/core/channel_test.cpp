#include "core/channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/scene_test_fixture.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;
using GridF = EGrid<float, double>;
using Scalar = ScalarGridChannel<double, GridD>;
using ScalarF = ChannelBase_Scalar<float, GridF>;
using Fuel = FuelGridChannel<double, GridD>;
using Temperature = TemperatureGridChannel<double, GridD>;
using Fire = FireGridChannel<double, GridD>;
using Levelset = LevelsetChannel<double, GridD>;
using Vector = VectorGridChannel<V, GridD>;
using Velocity = VelocityGridChannel<V, GridD>;
using ScalarHandler = ScalarEmissionHandler<double, GridD>;
using FloatHandler = ScalarEmissionHandler<float, GridF>;
using FireHandler = FireEmissionHandler<double, GridD>;
using VectorHandler = VectorEmissionHandler<V, GridD>;

// A scene whose domain has cells of `cell` and a spacing equal to them, so world units are cells
// of that size.
struct ChannelScene : scene_fixture::SceneFixture {
  explicit ChannelScene(double cell = 0.1) { scene->UpdateDomain(1.0, 1.0, cell); }
  BaseObject* Host(const char* name = "channel") { return AddNode(Onull, name); }
  template <class C>
  std::unique_ptr<C> Make(const char* name = "channel") {
    return std::make_unique<C>(Host(name), scene.get());
  }
};

// Bounds of n cells of 0.1 starting at cell `first` on every axis.
std::pair<V, V> CellBounds(const VecInt3D& first, int n) {
  const V lo(first.x * 0.1, first.y * 0.1, first.z * 0.1);
  return {lo, lo + V(n * 0.1, n * 0.1, n * 0.1)};
}

double Marker(int i, int j, int k) { return 1.0 + i + 10.0 * j + 100.0 * k; }

template <class G>
void FillMarkers(G& g) {
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = Marker(i, j, k);
}

TEST(Channels, ClassesAnswerTheirIdsKindsRangesAndHandlers) {
  ChannelScene f;
  struct Case {
    const char* name;
    std::unique_ptr<iBase> channel;
    int type;
    ULONG flags;
  };
  std::vector<Case> cases;
  cases.push_back({"scalar", f.Make<Scalar>(), 49, 0x42});
  cases.push_back({"float scalar", f.Make<ScalarF>(), 49, 0x42});
  cases.push_back({"fuel", f.Make<Fuel>(), 52, 0x42});
  cases.push_back({"temperature", f.Make<Temperature>(), 53, 0x42});
  cases.push_back({"fire", f.Make<Fire>(), 54, 0x42});
  cases.push_back({"level set", f.Make<Levelset>(), 55, 0x42});
  cases.push_back({"vector", f.Make<Vector>(), 50, 0x44});
  cases.push_back({"velocity", f.Make<Velocity>(), 51, 0x44});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.channel->GetTypeId(), c.type);
    EXPECT_EQ(c.channel->GetCategory(), kCategoryChannel);
    ULONG flags = 0;
    c.channel->GetDataFlags(flags);
    EXPECT_EQ(flags, c.flags);
  }
  EXPECT_EQ(f.Make<Scalar>()->GetKind(), 60);
  EXPECT_EQ(f.Make<Temperature>()->GetKind(), 4);
  EXPECT_EQ(f.Make<Fuel>()->GetKind(), 5);
  EXPECT_EQ(f.Make<Fire>()->GetKind(), 6);
  EXPECT_EQ(f.Make<Vector>()->GetKind(), 60);
  EXPECT_EQ(f.Make<Velocity>()->GetKind(), 0);
  EXPECT_EQ(f.Make<Fuel>()->GetFuelValue(), 600.0);
  auto fire = f.Make<Fire>();
  EXPECT_EQ(fire->GetCombustionValue(0), 0.7);
  EXPECT_EQ(fire->GetCombustionValue(1), 1.0);
  EXPECT_EQ(fire->GetCombustionValue(2), 1.0);
  auto scalar = f.Make<Scalar>();
  EXPECT_EQ(scalar->GetMinimum(), 0.0);
  EXPECT_EQ(scalar->GetMaximum(), 1.0);
  EXPECT_EQ(scalar->GetGrid(0), nullptr);
  auto vector = f.Make<Vector>();
  EXPECT_EQ(vector->GetMaximum(), V(1, 1, 1));
  // Each family writes through its own handler; fire keeps its values in [0, 1].
  EXPECT_NE(dynamic_cast<ScalarHandler*>(scalar->GetEmissionHandler()), nullptr);
  EXPECT_EQ(dynamic_cast<FireHandler*>(scalar->GetEmissionHandler()), nullptr);
  EXPECT_NE(dynamic_cast<FireHandler*>(fire->GetEmissionHandler()), nullptr);
  EXPECT_NE(dynamic_cast<VectorHandler*>(vector->GetEmissionHandler()), nullptr);
  EXPECT_NE(dynamic_cast<FloatHandler*>(f.Make<ScalarF>()->GetEmissionHandler()), nullptr);
  Channel_Dynamic<double, GridD> plain(f.Host(), f.scene.get());
  plain.CreateEmissionHandler();
  EXPECT_NE(plain.GetEmissionHandler(), nullptr);
  EXPECT_EQ(dynamic_cast<ScalarHandler*>(plain.GetEmissionHandler()), nullptr);
}

TEST(Channels, ParametersGiveRangesSwitchesAndCombustionValues) {
  ChannelScene f;
  struct Case {
    const char* name;
    double minimum, maximum, initial;
    double storedMaximum;
  };
  for (const Case c : {
           Case{"inverted range", 2.0, 1.0, 0.5, 2.0001},
           Case{"empty range", 3.0, 3.0, 0.0, 3.0001},
           Case{"plain range", -1.0, 4.0, 2.0, 4.0},
       }) {
    SCOPED_TRACE(c.name);
    auto ch = f.Make<Scalar>();
    BaseObject* op = ch->GetHostObject();
    hostkit::SetParam(op, 1050, GeData(c.minimum));
    hostkit::SetParam(op, 1051, GeData(c.maximum));
    hostkit::SetParam(op, 1052, GeData(c.initial));
    ASSERT_TRUE(ch->ReadParameters(0));
    EXPECT_EQ(ch->GetMinimum(), c.minimum);
    EXPECT_DOUBLE_EQ(ch->GetMaximum(), c.storedMaximum);
    EXPECT_EQ(ch->GetInitialValue(), c.initial);
    // Float channels take the span in double and round afterwards.
    auto fl = std::make_unique<ScalarF>(op, f.scene.get());
    ASSERT_TRUE(fl->ReadParameters(0));
    EXPECT_EQ(fl->GetMinimum(), float(c.minimum));
    EXPECT_EQ(fl->GetMaximum(), float(std::max(c.maximum, c.minimum + 0.0001)));
  }

  // Absent parameters: no reset, bounds followed, no previous grid, combustion 0, 0, 1.
  auto fire = f.Make<Fire>();
  fire->SetState(kStateFollowsSceneBounds, false);
  ASSERT_TRUE(fire->ReadParameters(0));
  EXPECT_FALSE(fire->IsResetEachStep());
  EXPECT_TRUE(fire->HasState(kStateFollowsSceneBounds));
  EXPECT_FALSE(fire->KeepsPrevious());
  EXPECT_EQ(fire->GetCombustionValue(0), 0.0);
  EXPECT_EQ(fire->GetCombustionValue(1), 0.0);
  EXPECT_EQ(fire->GetCombustionValue(2), 1.0);

  BaseObject* op = fire->GetHostObject();
  hostkit::SetParam(op, 1001, GeData(true));
  hostkit::SetParam(op, 1002, GeData(true));
  hostkit::SetParam(op, 1021, GeData(false));
  hostkit::SetParam(op, 2000, GeData(0.25));
  hostkit::SetParam(op, 2001, GeData(0.5));
  hostkit::SetParam(op, 2002, GeData(0.75));
  ASSERT_TRUE(fire->ReadParameters(0));
  EXPECT_TRUE(fire->IsResetEachStep());
  EXPECT_TRUE(fire->KeepsPrevious());
  EXPECT_FALSE(fire->HasState(kStateFollowsSceneBounds));
  EXPECT_EQ(fire->GetCombustionValue(1), 0.5);
  EXPECT_EQ(fire->GetCombustionValue(2), 0.75);

  auto fuel = f.Make<Fuel>();
  hostkit::SetParam(fuel->GetHostObject(), 2000, GeData(LONG(900)));
  ASSERT_TRUE(fuel->ReadParameters(0));
  EXPECT_EQ(fuel->GetFuelValue(), 900.0);

  auto vector = f.Make<Vector>();
  hostkit::SetParam(vector->GetHostObject(), 1050, GeData(::Vector(-1, -2, -3)));
  hostkit::SetParam(vector->GetHostObject(), 1051, GeData(::Vector(1, 2, -3)));
  hostkit::SetParam(vector->GetHostObject(), 1052, GeData(::Vector(0.5, 0, 0)));
  ASSERT_TRUE(vector->ReadParameters(0));
  EXPECT_EQ(vector->GetMinimum(), V(-1, -2, -3));
  EXPECT_EQ(vector->GetMaximum(), V(1, 2, -3));  // no span for vectors
  EXPECT_EQ(vector->GetInitialValue(), V(0.5, 0, 0));

  // The velocity channel reads only 1002 and never limits its values.
  auto velocity = f.Make<Velocity>();
  hostkit::SetParam(velocity->GetHostObject(), 1050, GeData(::Vector(0, 0, 0)));
  hostkit::SetParam(velocity->GetHostObject(), 1051, GeData(::Vector(1, 1, 1)));
  hostkit::SetParam(velocity->GetHostObject(), 1002, GeData(true));
  ASSERT_TRUE(velocity->ReadParameters(0));
  EXPECT_TRUE(velocity->KeepsPrevious());
  EXPECT_EQ(velocity->GetMaximum().x, std::numeric_limits<double>::max());
  EXPECT_EQ(velocity->GetMinimum().z, std::numeric_limits<double>::lowest());

  // Without a host object nothing is read.
  Scalar orphan(nullptr, f.scene.get());
  EXPECT_FALSE(orphan.ReadParameters(0));
  EXPECT_EQ(orphan.GetMaximum(), 1.0);
}

TEST(Channels, FittingGivesTheResolutionOfTheBoundsAndTheStaggerOfEachLayout) {
  ChannelScene f;
  // 0.5 / 0.1f is 4.9999999...; the cell-index bias makes it 5.
  const V lo(0.2, 0.3, 0.4), hi = lo + V(0.5, 0.5, 0.5);
  auto fuel = f.Make<Fuel>();
  ASSERT_TRUE(fuel->FitToBounds(lo, hi));
  EXPECT_EQ(fuel->GetGrid(0)->placement.resolution, VecInt3D(5, 5, 5));
  EXPECT_EQ(fuel->GetGrid(0)->Resolution(), VecInt3D(5, 5, 5));
  EXPECT_TRUE(fuel->HasState(kStateDataReady));

  struct Case {
    const char* name;
    std::unique_ptr<ChannelBase_Vector<V, GridD>> channel;
    VecInt3D storage[3];
  };
  Case cases[] = {
      {"velocity", f.Make<Velocity>(), {{6, 5, 5}, {5, 6, 5}, {5, 5, 6}}},
      {"vector", f.Make<Vector>(), {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.channel->FitToBounds(lo, hi));
    for (int k = 0; k < 3; ++k) {
      ASSERT_NE(c.channel->GetGrid(k), nullptr);
      EXPECT_EQ(c.channel->GetGrid(k)->Resolution(), c.storage[k]);
      EXPECT_EQ(c.channel->GetGrid(k)->placement.resolution, VecInt3D(5, 5, 5));
      EXPECT_EQ(c.channel->GetGrid(k)->layout, c.channel->ComponentLayout(k));
    }
  }

  // Without a placed scene domain there is nothing to fit to.
  scene_fixture::SceneFixture bare;
  Scalar lost(bare.AddNode(Onull, "c"), bare.scene.get());
  EXPECT_FALSE(lost.FitToBounds(lo, hi));
  EXPECT_FALSE(lost.HasState(kStateDataReady));
}

TEST(Channels, ActiveCellsExtendTheSceneBounds) {
  ChannelScene f;
  auto ch = f.Make<Scalar>();
  auto [lo, hi] = CellBounds({0, 0, 0}, 10);
  ASSERT_TRUE(ch->FitToBounds(lo, hi));
  GridD* g = ch->GetGrid(0);
  g->At(4, 5, 6) = 0.5;
  ch->UpdateValueRange();
  const double huge = 1e30;
  V min(huge, huge, huge), max(-huge, -huge, -huge);
  ch->ExtendBounds(min, max);
  const GridSpace& p = g->placement;
  for (int a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(min[a], (4 + a) * p.cellSizeAxis[a] + p.scaledOrigin[a]);
    EXPECT_DOUBLE_EQ(max[a], (5 + a) * p.cellSizeAxis[a] + p.scaledOrigin[a]);
    EXPECT_NEAR(min[a], 0.4 + 0.1 * a, 1e-6);
    EXPECT_NEAR(max[a], 0.5 + 0.1 * a, 1e-6);
  }

  // An empty box gives the far corner to the minimum and the origin to the maximum, so it widens
  // nothing that already covers the grid.
  g->At(4, 5, 6) = 0.0;
  ch->UpdateValueRange();
  min = V(huge, huge, huge);
  max = V(-huge, -huge, -huge);
  ch->ExtendBounds(min, max);
  EXPECT_NEAR(min.x, 1.0, 1e-6);
  EXPECT_NEAR(max.x, 0.0, 1e-6);

  // A channel loaded from a cache also covers its cached domain.
  GridDomain& cached = ch->GetCachedDomain();
  cached.valid = 1;
  cached.placement.Setup(VecInt3D(2, 2, 2), V(0.2, 0.2, 0.2), 0.1f, V(-1, -1, -1));
  V cmin(0, 0, 0), cmax(0.5, 0.5, 0.5);
  ch->ExtendBounds(cmin, cmax);
  EXPECT_EQ(cmin.x, 0.0);  // only for data that came from a cache
  ch->SetState(kStateLoadedFromCache, true);
  ch->ExtendBounds(cmin, cmax);
  EXPECT_NEAR(cmin.x, -1.0, 1e-6);
  EXPECT_EQ(cmax.x, 0.5);
}

TEST(Channels, RefittingKeepsEveryCellOfTheOverlap) {
  const VecInt3D moves[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {2, -1, 3}, {0, 0, 0}};
  for (const VecInt3D d : moves) {
    SCOPED_TRACE(testing::Message() << d.x << "," << d.y << "," << d.z);
    ChannelScene f;
    auto ch = f.Make<Scalar>();
    ch->SetValueRange(0.0, 1e6);
    auto [lo, hi] = CellBounds({0, 0, 0}, 8);
    ASSERT_TRUE(ch->FitToBounds(lo, hi));
    FillMarkers(*ch->GetGrid(0));
    auto [lo2, hi2] = CellBounds(d, 8);
    ASSERT_TRUE(ch->FitToBounds(lo2, hi2));
    const GridD& g = *ch->GetGrid(0);
    ASSERT_EQ(g.Resolution(), VecInt3D(8, 8, 8));
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const int oi = i + d.x, oj = j + d.y, ok = k + d.z;
          const bool inside = oi >= 0 && oi < 8 && oj >= 0 && oj < 8 && ok >= 0 && ok < 8;
          ASSERT_EQ(g.At(i, j, k), inside ? Marker(oi, oj, ok) : 0.0) << i << " " << j << " " << k;
        }
  }
}

TEST(Channels, StaggeredComponentsKeepTheirOverlapOnARefit) {
  ChannelScene f;
  auto ch = f.Make<Velocity>();
  auto [lo, hi] = CellBounds({0, 0, 0}, 6);
  ASSERT_TRUE(ch->FitToBounds(lo, hi));
  for (int c = 0; c < 3; ++c) FillMarkers(*ch->GetGrid(c));
  auto [lo2, hi2] = CellBounds({0, 0, 1}, 6);
  ASSERT_TRUE(ch->FitToBounds(lo2, hi2));
  for (int c = 0; c < 3; ++c) {
    const GridD& g = *ch->GetGrid(c);
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i)
          ASSERT_EQ(g.At(i, j, k), k + 1 < g.nz ? Marker(i, j, k + 1) : 0.0) << c << ": " << i << j << k;
  }
}

TEST(Channels, ResetEachStepAndKeepPreviousFollowTheFit) {
  ChannelScene f;
  auto ch = f.Make<Scalar>();
  ch->SetInitialValue(0.25);
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  ASSERT_TRUE(ch->FitToBounds(lo, hi));
  ch->GetGrid(0)->At(1, 2, 3) = 0.75;

  // Keep previous: the previous grid starts as the initial value and swaps cells with the grid.
  ch->SetKeepPrevious(true);
  ASSERT_TRUE(ch->FitToBounds(lo, hi));
  ASSERT_NE(ch->GetPreviousGrid(), nullptr);
  EXPECT_EQ(ch->GetPreviousGrid()->At(1, 2, 3), 0.25);
  ch->SwapBuffers();
  EXPECT_EQ(ch->GetPreviousGrid()->At(1, 2, 3), 0.75);
  EXPECT_EQ(ch->GetGrid(0)->At(1, 2, 3), 0.25);
  EXPECT_DOUBLE_EQ(ch->SamplePrevious(1.5, 2.5, 3.5, 0, nullptr), 0.75);
  // The previous grid follows a move of the bounds.
  auto [lo2, hi2] = CellBounds({0, 0, 1}, 4);
  ASSERT_TRUE(ch->FitToBounds(lo2, hi2));
  EXPECT_TRUE(GridD::SamePlacement(*ch->GetPreviousGrid(), *ch->GetGrid(0)));
  EXPECT_EQ(ch->GetPreviousGrid()->At(1, 2, 2), 0.75);

  // Without keep previous the next fit drops it, and previous samples read 0.
  ch->SetKeepPrevious(false);
  ch->SwapBuffers();
  EXPECT_EQ(ch->GetPreviousGrid()->At(1, 2, 2), 0.75);  // no swap without keep previous
  ASSERT_TRUE(ch->FitToBounds(lo2, hi2));
  EXPECT_EQ(ch->GetPreviousGrid(), nullptr);
  EXPECT_EQ(ch->SamplePrevious(1.5, 2.5, 2.5, 0, nullptr), 0.0);

  // Reset each step: a fit leaves only the initial value, kept placement or not.
  ch->GetGrid(0)->At(0, 0, 0) = 0.5;
  ch->SetResetEachStep(true);
  for (const VecInt3D first : {VecInt3D{0, 0, 1}, VecInt3D{1, 0, 1}}) {
    auto [l, h] = CellBounds(first, 4);
    ASSERT_TRUE(ch->FitToBounds(l, h));
    const GridD& g = *ch->GetGrid(0);
    for (std::int64_t n = 0; n < g.count; ++n) ASSERT_EQ(g.cells[n], 0.25);
  }
}

TEST(Channels, SamplesByModeMatchTheGridInterpolators) {
  ChannelScene f;
  auto scalar = f.Make<Scalar>();
  auto vector = f.Make<Vector>();
  auto velocity = f.Make<Velocity>();
  auto [lo, hi] = CellBounds({0, 0, 0}, 6);
  scalar->SetValueRange(0.0, 1e6);
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  ASSERT_TRUE(vector->FitToBounds(lo, hi));
  ASSERT_TRUE(velocity->FitToBounds(lo, hi));
  auto wave = [](int i, int j, int k, int c) { return std::sin(0.7 * i + 1.3 * j + 0.4 * k + c) + 2.0; };
  auto fill = [&](GridD& g, int c) {
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = wave(i, j, k, c);
  };
  fill(*scalar->GetGrid(0), 0);
  for (int c = 0; c < 3; ++c) {
    fill(*vector->GetGrid(c), c);
    fill(*velocity->GetGrid(c), c);
  }
  const V at(2.3, 3.1, 2.8);  // cell coordinates
  for (int mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE(mode);
    // Cell-centred samples sit half a cell in; mode 3 without a stencil builds one.
    const V s = at - V(0.5, 0.5, 0.5);
    EXPECT_DOUBLE_EQ(scalar->SampleAt(at.x, at.y, at.z, mode, nullptr),
                     SampleGridAt(*scalar->GetGrid(0), s.x, s.y, s.z, mode, nullptr, true));
    const V v = vector->SampleAtVector(at, mode, nullptr);
    for (int c = 0; c < 3; ++c)
      EXPECT_DOUBLE_EQ(v[c], SampleGridAt(*vector->GetGrid(c), s.x, s.y, s.z, mode, nullptr, true));
    EXPECT_EQ(velocity->SampleAtVector(at, mode, nullptr),
              VelocityGrid::SampleByMode(velocity->GetStaggeredVelocity(), at, mode, nullptr, true));
  }
  MonotoneStencil st;
  scalar->GetGrid(0)->BuildMonotoneStencil(1.8, 2.6, 2.3, st);
  EXPECT_DOUBLE_EQ(scalar->SampleAt(2.3, 3.1, 2.8, 3, nullptr),
                   scalar->GetGrid(0)->SampleMonotoneCubic(1.8, 2.6, 2.3, &st));
  // A staggered u sample on a face reads that face.
  EXPECT_DOUBLE_EQ(velocity->SampleAt(2.0, 3.5, 1.5, 0, nullptr).x, wave(2, 3, 1, 0));

  // Sample takes a world position and reads trilinearly.
  const GridSpace& p = scalar->GetGrid(0)->placement;
  const V world = p.scaledOrigin + Mul(at, p.cellSizeAxis);
  EXPECT_NEAR(scalar->Sample(world), scalar->SampleAt(at.x, at.y, at.z, 0, nullptr), 1e-9);
  EXPECT_NEAR(vector->Sample(world).y, vector->SampleAt(at.x, at.y, at.z, 0, nullptr).y, 1e-9);

  // Missing grids read 0.
  auto empty = f.Make<Scalar>();
  auto emptyV = f.Make<Vector>();
  EXPECT_EQ(empty->Sample(world), 0.0);
  EXPECT_EQ(empty->SampleAt(1, 1, 1, 3, nullptr), 0.0);
  EXPECT_EQ(emptyV->SampleAt(1, 1, 1, 2, nullptr), V());
  EXPECT_EQ(emptyV->SamplePrevious(1, 1, 1, 2, nullptr), V());
}

TEST(Channels, ContainmentByPlacementAndByCell) {
  ChannelScene f;
  auto scalar = f.Make<Scalar>();
  auto vector = f.Make<Vector>();
  // Without grids scalars contain nothing and vectors everything.
  for (bool interior : {false, true}) {
    EXPECT_FALSE(scalar->Contains(V(0.5, 0.5, 0.5), interior));
    EXPECT_FALSE(scalar->ContainsCell(V(0.5, 0.5, 0.5), interior));
    EXPECT_TRUE(vector->Contains(V(9, 9, 9), interior));
    EXPECT_TRUE(vector->ContainsCell(V(9, 9, 9), interior));
  }
  auto [lo, hi] = CellBounds({0, 0, 0}, 10);
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  ASSERT_TRUE(vector->FitToBounds(lo, hi));
  struct Case {
    V p;
    bool inside, interior;
    bool cell, cellInterior;  // by the cell-index rule
  };
  for (const Case c : {
           Case{V(0.55, 0.55, 0.55), true, true, true, true},
           Case{V(0.05, 0.55, 0.55), true, false, true, false},  // the first layer
           Case{V(0.95, 0.55, 0.55), true, false, true, false},  // the last layer
           Case{V(-0.15, 0.55, 0.55), false, false, false, false},
           Case{V(0.55, 1.05, 0.55), false, false, false, false},
           // A hair outside still rounds onto cell 0 (-0.1 cells truncates to 0).
           Case{V(-0.01, 0.55, 0.55), false, false, true, false},
       }) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    EXPECT_EQ(scalar->Contains(c.p, false), c.inside);
    EXPECT_EQ(scalar->Contains(c.p, true), c.interior);
    EXPECT_EQ(scalar->ContainsCell(c.p, false), c.cell);
    EXPECT_EQ(scalar->ContainsCell(c.p, true), c.cellInterior);
    EXPECT_EQ(vector->Contains(c.p, false), c.inside);
    EXPECT_EQ(vector->ContainsCell(c.p, true), c.cellInterior);
  }
}

TEST(Channels, SetResolutionPlacesAndFillsEveryCell) {
  ChannelScene f;
  auto ch = f.Make<Scalar>();
  EXPECT_FALSE(ch->SetResolution(nullptr, 60, 1.0));
  EXPECT_FALSE(ch->HasState(kStateDataReady));
  GridD* domain = GridD::Create(VecInt3D(4, 5, 6), V(0.4, 0.5, 0.6), 0.1f, 60, V(1, 2, 3));
  ASSERT_NE(domain, nullptr);
  ASSERT_TRUE(ch->SetResolution(domain, 60, 0.5));
  EXPECT_TRUE(ch->HasState(kStateDataReady));
  EXPECT_EQ(ch->GetInitialValue(), 0.5);
  const GridD* g = ch->GetGrid(0);
  EXPECT_TRUE(GridD::SamePlacement(*g, *domain));
  for (std::int64_t n = 0; n < g->count; ++n) ASSERT_EQ(g->cells[n], 0.5);
  EXPECT_EQ(g->maxValue, 1.0);  // emission clamps into the channel's range
  gDelete(domain);

  // The vector form gives every cell of every component its centre's coordinate.
  auto v = f.Make<Velocity>();
  EXPECT_FALSE(v->SetResolution());
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  ASSERT_TRUE(v->FitToBounds(lo, hi));
  ASSERT_TRUE(v->SetResolution());
  for (int c = 0; c < 3; ++c) {
    const GridD& grid = *v->GetGrid(c);
    const double cell = v->GetGrid(0)->placement.cellSizeAxis[c];
    for (int k = 0; k < grid.nz; ++k)
      for (int j = 0; j < grid.ny; ++j)
        for (int i = 0; i < grid.nx; ++i) {
          const int idx[3] = {i, j, k};
          ASSERT_DOUBLE_EQ(grid.At(i, j, k), (idx[c] + 0.5) * cell) << c << ": " << i << j << k;
        }
    ASSERT_NE(v->GetPreviousGrid(c), nullptr);
    EXPECT_EQ(std::memcmp(v->GetPreviousGrid(c)->cells, grid.cells, grid.count * sizeof(double)), 0);
  }
}

TEST(Channels, CopiesOwnTheirGridsAndHandlers) {
  ChannelScene f;
  auto fire = f.Make<Fire>();
  fire->SetKeepPrevious(true);
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  ASSERT_TRUE(fire->FitToBounds(lo, hi));
  fire->GetGrid(0)->At(1, 1, 1) = 0.5;
  std::unique_ptr<iBase> copy(fire->Clone());
  auto* c = dynamic_cast<Fire*>(copy.get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->GetGrid(0), nullptr);
  EXPECT_NE(c->GetGrid(0), fire->GetGrid(0));
  EXPECT_EQ(c->GetGrid(0)->At(1, 1, 1), 0.5);
  EXPECT_EQ(c->GetPreviousGrid(), nullptr);
  auto* handler = dynamic_cast<FireHandler*>(c->GetEmissionHandler());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetChannel(), c);

  std::unique_ptr<iBase> vcopy(f.Make<Velocity>()->Clone());
  auto* vc = dynamic_cast<Velocity*>(vcopy.get());
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->GetKind(), 0);
  EXPECT_EQ(dynamic_cast<VectorHandler*>(vc->GetEmissionHandler())->GetChannel(), vc);

  // CopyFrom takes settings and the active box, not cells.
  auto target = f.Make<Scalar>();
  ASSERT_TRUE(target->FitToBounds(lo, hi));
  fire->SetValueRange(0.0, 3.0);
  fire->GetGrid(0)->boxMin = VecInt3D(1, 1, 1);
  fire->GetGrid(0)->boxMax = VecInt3D(2, 2, 2);
  target->CopyFrom(*fire);
  EXPECT_EQ(target->GetKind(), 6);
  EXPECT_TRUE(target->KeepsPrevious());
  EXPECT_EQ(target->GetGrid(0)->maxValue, 3.0);
  EXPECT_EQ(target->GetGrid(0)->boxMax, VecInt3D(2, 2, 2));
  EXPECT_EQ(target->GetGrid(0)->At(1, 1, 1), 0.0);
}

TEST(Channels, FreeDataAndResetByFamily) {
  ChannelScene f;
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  auto scalar = f.Make<Scalar>();
  scalar->SetKeepPrevious(true);
  scalar->SetInitialValue(0.5);
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  scalar->GetGrid(0)->At(0, 0, 0) = 1.0;
  scalar->GetPreviousGrid()->At(0, 0, 0) = 1.0;
  scalar->Reset();
  EXPECT_EQ(scalar->GetGrid(0)->At(0, 0, 0), 0.5);
  EXPECT_EQ(scalar->GetPreviousGrid()->At(0, 0, 0), 0.5);
  scalar->FreeData(false);  // the previous grid only
  EXPECT_NE(scalar->GetGrid(0), nullptr);
  EXPECT_EQ(scalar->GetPreviousGrid(), nullptr);
  EXPECT_TRUE(scalar->HasState(kStateDataReady));
  scalar->FreeData(true);
  EXPECT_EQ(scalar->GetGrid(0), nullptr);
  EXPECT_FALSE(scalar->HasState(kStateDataReady));

  auto levelset = f.Make<Levelset>();
  ASSERT_TRUE(levelset->FitToBounds(lo, hi));
  levelset->FreeData(false);  // the scalar base drops its grid in any case
  EXPECT_EQ(levelset->GetGrid(0), nullptr);
  EXPECT_TRUE(levelset->HasState(kStateDataReady));

  auto vector = f.Make<Vector>();
  vector->SetKeepPrevious(true);
  vector->SetInitialValue(V(1, 2, 3));
  ASSERT_TRUE(vector->FitToBounds(lo, hi));
  vector->GetGrid(2)->At(1, 1, 1) = 9.0;
  vector->Reset();
  EXPECT_EQ(vector->GetGrid(2)->At(1, 1, 1), 3.0);
  vector->FreeData(false);
  EXPECT_NE(vector->GetGrid(0), nullptr);
  EXPECT_EQ(vector->GetPreviousGrid(0), nullptr);
  vector->ChannelBase_Vector<V, GridD>::FreeData(false);  // the base drops its grids and data ready
  EXPECT_EQ(vector->GetGrid(0), nullptr);
  EXPECT_FALSE(vector->HasState(kStateDataReady));
}

TEST(Channels, ValueRangesClampScalarsButNeverVelocities) {
  ChannelScene f;
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  auto scalar = f.Make<Scalar>();
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  scalar->GetGrid(0)->At(1, 1, 1) = 5.0;
  scalar->GetGrid(0)->At(0, 1, 1) = 0.5;  // the border is cleared
  scalar->UpdateValueRange();
  EXPECT_EQ(scalar->GetGrid(0)->At(1, 1, 1), 1.0);
  EXPECT_EQ(scalar->GetGrid(0)->At(0, 1, 1), 0.0);

  auto velocity = f.Make<Velocity>();
  ASSERT_TRUE(velocity->ReadParameters(0));
  ASSERT_TRUE(velocity->FitToBounds(lo, hi));
  GridEmissionSettings settings;
  settings.interpolate = false;
  const V huge(1e300, -1e300, 5e299);
  const V p = velocity->GetGrid(0)->placement.scaledOrigin + V(0.15, 0.15, 0.15);
  velocity->GetEmissionHandler()->EmitToCell(huge, p, settings, {});
  velocity->UpdateValueRange();
  EXPECT_EQ(velocity->GetGrid(0)->At(1, 1, 1), 1e300);
  EXPECT_EQ(velocity->GetGrid(1)->At(1, 1, 1), -1e300);
  EXPECT_EQ(velocity->GetGrid(2)->At(1, 1, 1), 5e299);
}

TEST(Channels, ObjectGridsOfChannelsAndOthers) {
  ChannelScene f;
  auto scalar = f.Make<Scalar>();
  auto floats = f.Make<ScalarF>();
  auto [lo, hi] = CellBounds({0, 0, 0}, 4);
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  ASSERT_TRUE(floats->FitToBounds(lo, hi));
  EXPECT_EQ(GetObjectGrid(scalar.get()), scalar->GetGrid(0));
  EXPECT_EQ(GetObjectGrid(floats.get()), nullptr);  // not a double grid
  EXPECT_EQ(GetObjectGrid(nullptr), nullptr);
  GridEmissionSettings settings;
  EXPECT_EQ(GetObjectGrid(&settings), nullptr);
}

}  // namespace
