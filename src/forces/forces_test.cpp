// Gravity, buoyancy and the grid-force cell pass on a scene built from host nodes under the real
// plug-in ids.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/worker_threads.h"
#include "forces/force_buoyancy.h"
#include "forces/force_gravity.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace grid_ops;

// Copies the fixture's class table and appends the gravity and buoyancy rows, so a scene built
// from it can create engine objects for those two node ids as well.
std::vector<EngineClassRow> ForceRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kGravityNode, MakeEngineObject<Force_Gravity>});
  rows.push_back({kBuoyancyNode, MakeEngineObject<Force_Buoyancy>});
  return rows;
}

// The tests add nodes and set their parameters first, then call Build, then fetch the engine
// objects with Force and evaluate them with At.
struct ForceScene {
  ForceScene() : rows(ForceRows()), scene(rows) {}
  void Build() { scene.Build(); }
  template <class T>
  T& Force(BaseObject* op) {
    // The pointer is dereferenced unchecked, so op must have an engine object of type T.
    return *scene.As<T>(op);
  }
  // Prepare, one cell record at a position, Finish; the accumulated change.
  Vec3D<double> At(iObject& force, const Vec3D<double>& p, std::int32_t cell = 0, double weight = 1.0) {
    // Prepare runs on every call, so a frame time changed between two calls takes effect. The
    // record is new each time too, so nothing accumulates from one call to the next.
    force.Prepare(0);
    ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
    r.cell.position = p;
    // Index and position are set independently: the buoyancy cases place their channel values by
    // index, while the cut constraint's result follows the position.
    r.cell.cellIndex = cell;
    r.cell.weight = weight;
    force.Execute(r);
    force.Finish();
    return r.cell.accumulator;
  }
  // A time window from start for length seconds.
  BaseObject* Window(double start, double length) {
    BaseObject* w = scene.Add(kDurationNode, "window");
    hostkit::SetParam(w, Duration::kParamStart, GeData(start));
    hostkit::SetParam(w, Duration::kParamLength, GeData(length));
    return w;
  }

  // Must stay declared before scene: members are initialised in declaration order, and scene's
  // constructor is given rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
};

// Compares each axis with an absolute tolerance of 1e-12; name tells which case failed.
void ExpectVec(const Vec3D<double>& a, const Vec3D<double>& b, const char* name) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << name << " axis " << i;
}

TEST(ForceGravity, IdentityAndVectorCases) {
  struct Case {
    const char* name;
    Vec3D<double> direction;
    double strength;
    Matrix mg;
    Vec3D<double> expected;
  };
  // The first vector is the offset, the other three are the axes. A direction of (1, 0, 0) turns
  // into (0, 1, 0) here, and the offset of 5 must leave no trace in the result.
  const Matrix rotated(Vector(5, 5, 5), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  const Matrix scaled(Vector(), Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2));
  // Expected is direction times strength times a step of 0.04: -9.81 * 0.04 = -0.3924, and -2 * 3
  // * 0.04 = -0.24, so the direction's length counts. The axis scale counts as well: 1 * 2 * 0.04
  // = 0.08.
  const Case cases[] = {
      {"strength 0 adds nothing", {0, -9.81, 0}, 0.0, Matrix(), {0, 0, 0}},
      {"gravity per substep", {0, -9.81, 0}, 1.0, Matrix(), {0, -0.3924, 0}},
      {"unnormalised direction", {0, -2, 0}, 3.0, Matrix(), {0, -0.24, 0}},
      {"rotated host object", {1, 0, 0}, 1.0, rotated, {0, 0.04, 0}},
      {"scaled host object", {1, 0, 0}, 1.0, scaled, {0.08, 0, 0}},
  };
  for (const Case& c : cases) {
    ForceScene s;
    BaseObject* g = s.scene.Add(kGravityNode, "gravity");
    g->SetMg(c.mg);
    hostkit::SetParam(g, Force_Gravity::kParamDirection, GeData(ToVector(c.direction)));
    hostkit::SetParam(g, Force_Gravity::kParamStrength, GeData(c.strength));
    s.Build();
    Force_Gravity& f = s.Force<Force_Gravity>(g);
    EXPECT_EQ(f.GetTypeId(), 35);
    EXPECT_EQ(f.GetCategory(), kCategoryForce);
    EXPECT_EQ(f.GetPriority(), 20);
    EXPECT_EQ(f.GetStageMask(), 0u);
    ExpectVec(s.At(f, {0.5, 0.5, 0.5}), c.expected, c.name);
  }
}

TEST(ForceGravity, DirectionObjectGivesTheDirectionAtUnitLength) {
  // (3, 4, 0) has length 5 and must come out as (0.6, 0.8, 0). The zero vector has no unit form
  // and must give no force instead of a division by zero.
  for (const Vec3D<double> d : {Vec3D<double>{3, 4, 0}, Vec3D<double>{0, 0, 0}}) {
    ForceScene s;
    s.scene.scene->SetThreads(3);
    BaseObject* g = s.scene.Add(kGravityNode, "gravity");
    // This direction must be overridden by the linked object; if it were still used, even in the
    // zero-vector case, the y axis would show it.
    hostkit::SetParam(g, Force_Gravity::kParamDirection, GeData(Vector(0, -50, 0)));
    hostkit::SetParam(g, Force_Gravity::kParamStrength, GeData(2.0));
    BaseObject* dir = s.scene.Add(kDirectionNode, "direction");
    hostkit::SetParam(dir, kParamFixedDirection, GeData(ToVector(d)));
    hostkit::SetLinkParam(g, Force_Gravity::kParamDirectionObject, dir);
    s.Build();
    // With strength 2 and a step of 0.04 the factor is 0.08, which makes (0.048, 0.064, 0).
    const Vec3D<double> expected = d.x != 0.0 ? Vec3D<double>{0.6, 0.8, 0.0} * (2.0 * 0.04) : Vec3D<double>{};
    ExpectVec(s.At(s.Force<Force_Gravity>(g), {0.5, 0.5, 0.5}), expected, "direction object");
  }
}

TEST(ForceGravity, ConstraintAndTimeWindow) {
  ForceScene s;
  BaseObject* g = s.scene.Add(kGravityNode, "gravity");
  hostkit::SetParam(g, Force_Gravity::kParamDirection, GeData(Vector(0, -1, 0)));
  hostkit::SetParam(g, Force_Gravity::kParamStrength, GeData(1.0));
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.5));
  hostkit::AddToList(g, kForceParamConstraints, cut);
  BaseObject* settings = s.scene.Add(kSettingsNode, "settings");
  // The window spans 1.0 to 2.0, and the first evaluation runs before the frame time is moved into
  // it.
  hostkit::SetLinkParam(settings, GridEmissionSettings::kParamTimeWindow, s.Window(1.0, 1.0));
  hostkit::SetLinkParam(g, Force_Gravity::kParamSettings, settings);
  s.Build();
  Force_Gravity& f = s.Force<Force_Gravity>(g);
  // Outside the window: nothing anywhere, and Execute does nothing.
  ExpectVec(s.At(f, {0.55, 0.5, 0.5}), {}, "before the window");
  EXPECT_FALSE(f.HasState(kStateDataReady));
  // Halfway through it the linear envelope gives half.
  s.scene.scene->GetFrameTime().simulatedTime = 1.5;
  // Time 1.5 is (1.5 - 1.0) / 1.0 = 0.5 of the window, so -1 * 1 * 0.04 is halved to -0.02. At x =
  // 0.55 the point lies above the cut at 0.5, so the constraint lets it through.
  ExpectVec(s.At(f, {0.55, 0.5, 0.5}), {0, -0.02, 0}, "inside the window");
  ExpectVec(s.At(f, {0.45, 0.5, 0.5}), {}, "constraint at 0");
  // At ran three times, once before the window and twice at 1.5, hence 2.
  EXPECT_EQ(s.scene.As<CutConstraint>(cut)->prepared, 2);  // not while the window is shut
}

// Links temperature, density and optionally fuel to a buoyancy node but leaves Build to the test,
// so that links can still be added or cleared before the engine objects exist.
struct BuoyancyScene : ForceScene {
  explicit BuoyancyScene(bool fuel = true, double step = 0.04) {
    scene.scene->GetFrameTime().step = step;
    temperature = scene.AddScalarChannel("temperature", 0.5, 10.0);
    density = scene.AddScalarChannel("density", 0.0, 10.0);
    node = scene.Add(kBuoyancyNode, "buoyancy");
    hostkit::SetLinkParam(node, Force_Buoyancy::kParamTemperature, temperature);
    hostkit::SetLinkParam(node, Force_Buoyancy::kParamDensity, density);
    if (fuel) {
      fuelNode = scene.AddScalarChannel("fuel", 0.0, 10.0);
      hostkit::SetLinkParam(node, Force_Buoyancy::kParamFuel, fuelNode);
    }
    hostkit::SetParam(node, Force_Buoyancy::kParamDirection, GeData(Vector(0, 2, 0)));
    hostkit::SetParam(node, Force_Buoyancy::kParamTemperatureCoefficient, GeData(0.3));
    hostkit::SetParam(node, Force_Buoyancy::kParamDensityCoefficient, GeData(-0.7));
    scene.AddSolver("gas");
  }
  // Writes straight into the first grid's cells, so it is called after Build and the index must be
  // in range. A null channel is ignored, which covers a scene made without fuel.
  void Set(BaseObject* ch, std::int32_t cell, double v) {
    if (ch) scene.Scalar(ch)->GetGrid(0)->cells[cell] = v;
  }
  Force_Buoyancy& F() { return Force<Force_Buoyancy>(node); }

  BaseObject* temperature = nullptr;
  BaseObject* density = nullptr;
  BaseObject* fuelNode = nullptr;
  BaseObject* node = nullptr;
};

TEST(ForceBuoyancy, CellCases) {
  struct Case {
    const char* name;
    double t, s, fuel;
    bool adds;
  };
  // The temperature counts above its stored minimum of 0.5. Fuel alone does not make a cell take
  // part: with t = 0.2 and s = 0 the cell gets nothing, although fuel is 3.
  const Case cases[] = {
      {"temperature at the stored minimum, no density", 0.5, 0.0, 0.0, false},
      {"hot cell", 2.5, 0.0, 0.0, true},
      {"colder than the minimum but dense", 0.2, 1.5, 0.0, true},
      {"both at or below 0", 0.2, 0.0, 3.0, false},
      {"fuel takes the density coefficient", 1.5, 1.0, 2.0, true},
  };
  const double weight = 0.5, dt = 0.04;
  for (const Case& c : cases) {
    BuoyancyScene s;
    s.Build();
    const std::int32_t cell = 555;
    s.Set(s.temperature, cell, c.t);
    s.Set(s.density, cell, c.s);
    s.Set(s.fuelNode, cell, c.fuel);
    // For the last case b = 0.3 * 1.0 - 0.7 * (1 + 2) = -1.8, and the y change is 2 * 0.5 * 0.04 *
    // -1.8 * 0.5 = -0.036, a downward push.
    const double b = 0.3 * (c.t - 0.5) + -0.7 * (c.s + c.fuel);
    const Vec3D<double> expected = c.adds ? Vec3D<double>{0, 2, 0} * (0.5 * dt * b * weight) : Vec3D<double>{};
    ExpectVec(s.At(s.F(), {0.5, 0.5, 0.5}, cell, weight), expected, c.name);
  }
}

TEST(ForceBuoyancy, RigidBodiesAndAZeroStepGetNothing) {
  BuoyancyScene s;
  s.Build();
  // A hot cell 0 gives the force something to add, so a zero on the body shows that the record
  // kind was respected.
  s.Set(s.temperature, 0, 5.0);
  Force_Buoyancy& f = s.F();
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  ForceEvaluationRecord body = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kParticle);
  body.particle.position = Vec3D<double>{0.05, 0.05, 0.05};
  f.Execute(body);
  ExpectVec(body.particle.accumulator, {}, "rigid body");
  // A plain worker record is not a force record.
  EvaluationThreadData plain;
  // No value is checked here; the call just has to return without treating the plain record as a
  // force record.
  f.Execute(plain);
  f.Finish();

  BuoyancyScene still(true, 0.0);
  still.Build();
  still.Set(still.temperature, 0, 5.0);
  still.F().Prepare(0);
  EXPECT_FALSE(still.F().HasState(kStateDataReady));
  // The temperature link is required.
  BuoyancyScene missing;
  // The link is cleared before Build, and ResolveLinks must then report the failure.
  hostkit::SetLinkParam(missing.node, Force_Buoyancy::kParamTemperature, nullptr);
  missing.Build();
  EXPECT_FALSE(missing.F().ResolveLinks(0));
}

TEST(ForceBuoyancy, TimeWindowOutsideItsSpanChangesNothing) {
  BuoyancyScene s;
  // The window spans 2.0 to 3.0. Without it the hot cell would get 2 * 0.5 * 0.04 * 0.3 * 4.5 =
  // 0.054 on y.
  hostkit::SetLinkParam(s.node, Force_Buoyancy::kParamTimeWindow, s.Window(2.0, 1.0));
  s.Build();
  s.Set(s.temperature, 0, 5.0);
  ExpectVec(s.At(s.F(), {0.05, 0.05, 0.05}, 0), {}, "outside");
}

// The cell pass over a solver grid on real worker threads, with gravity, buoyancy and a
// constraint: cells whose three lower faces are closed get nothing; the result is the same for
// any number of workers.
struct CellPassRunner {
  // Adapts the cell pass to the thread pool's runner interface: each worker's slab serves both as
  // its thread data and as the cell range to visit.
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

TEST(GridForceCells, ClosedCellsGetNoForceAndWorkersAgree) {
  const VecInt3D n{12, 12, 12};  // the channels' grids
  std::vector<double> first[3];
  // The whole scene is rebuilt for each worker count, so no state carries over; the first run,
  // with one worker, provides the reference in first.
  for (const LONG workers : {1, 2, 3, 8}) {
    BuoyancyScene s(false);
    BaseObject* g = s.scene.Add(kGravityNode, "gravity");
    hostkit::SetParam(g, Force_Gravity::kParamDirection, GeData(Vector(0, -9.81, 0)));
    hostkit::SetParam(g, Force_Gravity::kParamStrength, GeData(1.0));
    BaseObject* cut = s.scene.Add(kCutNode, "cut");
    hostkit::SetParam(cut, kParamCutBelow, GeData(0.25));
    hostkit::AddToList(g, kForceParamConstraints, cut);
    s.Build();
    FillGrid(*s.scene.Scalar(s.temperature)->GetGrid(0), [](auto i, auto j, auto k) { return 10 * Hash(i, j, k); });
    std::vector<iObject*> forces = {&s.Force<Force_Gravity>(g), &s.F()};
    // Each force is prepared once on this thread before the workers start, and finished after
    // StartAndWait returns, because the pass itself only calls Execute.
    for (iObject* f : forces) f->Prepare(0);

    EGrid<float, double> fu(VecInt3D{n.x + 1, n.y, n.z}, Vec3D<double>{1, 1, 1}, 0.1f, 0, Vec3D<double>{});
    EGrid<float, double> fv(VecInt3D{n.x, n.y + 1, n.z}, Vec3D<double>{1, 1, 1}, 0.1f, 1, Vec3D<double>{});
    EGrid<float, double> fw(VecInt3D{n.x, n.y, n.z + 1}, Vec3D<double>{1, 1, 1}, 0.1f, 2, Vec3D<double>{});
    for (auto* f : {&fu, &fv, &fw}) f->FillCells(1.0f);
    // Cell (4, 4, 4): all three lower faces closed. Cell (6, 4, 4): only u closed.
    fu.At(4, 4, 4) = 0.0f;
    // A negative fraction has to count as closed, just like 0.
    fv.At(4, 4, 4) = -0.5f;
    fw.At(4, 4, 4) = 0.0f;
    fu.At(6, 4, 4) = 0.0f;
    DGrid force[3] = {DGrid(n, Vec3D<double>{1, 1, 1}, 0.1f, 60, {}), DGrid(n, Vec3D<double>{1, 1, 1}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1, 1, 1}, 0.1f, 60, {})};
    // The marker value separates cells the pass skipped, which keep -99, from cells it visited and
    // gave a zero force.
    for (DGrid& f : force) f.Fill(-99.0);

    CellPassRunner runner;
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = kCell;
    runner.pass.hostFactor = Vec3D<double>{100, 100, 100};
    runner.pass.fractions[0] = &fu;
    runner.pass.fractions[1] = &fv;
    runner.pass.fractions[2] = &fw;
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    for (iObject* f : forces) f->Finish();

    EXPECT_EQ(force[1].At(4, 4, 4), -99.0);
    EXPECT_EQ(force[1].At(0, 4, 4), -99.0);  // the border layer is not visited
    // Only where x >= 0.25: the constraint cuts cell 1 for both forces (buoyancy, with no list of
    // its own, takes every constraint of the scene).
    auto buoyancy = [](std::int32_t i) {
      // Same formula as in the cell cases, with no density or fuel and a weight of 1; a
      // temperature at or below the minimum of 0.5 adds nothing.
      const double t = 10 * Hash(i, 4, 4) - 0.5;
      return t > 0.0 ? 2.0 * 0.5 * 0.04 * 0.3 * t : 0.0;
    };
    // Zero and not -99: the cell was visited, and the constraint removed both forces.
    EXPECT_EQ(force[1].At(1, 4, 4), 0.0);
    EXPECT_NEAR(force[1].At(6, 4, 4), -0.3924 + buoyancy(6), 1e-12);
    EXPECT_EQ(force[0].At(6, 4, 4), 0.0);
    for (int a = 0; a < 3; ++a) {
      // The comparison is exact, not within a tolerance: each cell is summed in its own right, so
      // the split into slabs must not change a single bit.
      if (first[a].empty()) first[a] = Cells(force[a]);
      EXPECT_EQ(Cells(force[a]), first[a]) << workers;
    }
  }
}

}  // namespace
