// The fluid velocity carried onto host particles, over a stand-in solver whose faces hold a chosen
// velocity: the known answer of a uniform gas, the liquid's fade towards its surface, walls, and
// the settings the modifier object reads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "channels/grid_operator_test_fixture.h"
#include "forces/fluid_velocity_particles.h"
#include "forces/grid_particle_force_object.h"
#include "solvers/grid_boundary.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace grid_ops;

// Checks the path from a solver's face grids to a particle's entry: Bind takes the grids, Modify
// and AddExternal turn a grid displacement into a velocity in document units. The expected values
// are worked out by hand from a uniform flow and the grid's own unit factor. The later tests cover
// the settings reader and the modifier object, whose callback table reaches the caller through a
// message.
constexpr LONG kLiquidNode = 1399340;

constexpr EngineClassRow kLiquidRows[] = {
    {kSolverNode, MakeEngineObject<StandInSolver>},
    {kLiquidNode, MakeEngineObject<StandInLiquid>},
};

// A solver in a box of 8 cells per side. The box and the optional closed side are written to the
// host node before Build, and the solver pointer is fetched after it. closedSide is a parameter
// id: 0 leaves the sides alone, and a given side is closed by storing 0 under it.
struct Fluid {
  explicit Fluid(bool liquid, LONG closedSide = 0) : s(kLiquidRows) {
    RegisterPlainNode(kLiquidNode);
    host = s.Add(liquid ? kLiquidNode : kSolverNode, "fluid");
    s.box = Vec3D<double>{8 * s.cell, 8 * s.cell, 8 * s.cell};
    hostkit::SetParam(host, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(host, kParamBoxMax, GeData(ToVector(s.box)));
    if (closedSide) hostkit::SetParam(host, closedSide, GeData(LONG(0)));
    s.Build();
    solver = s.Solver(host);
  }
  // One value per component makes the sampled velocity the same wherever a trace lands, so the
  // displacement is simply velocity times step.
  void Fill(const Vec3D<double>& u) {
    for (int c = 0; c < 3; ++c) solver->GetVelocityChannel()->GetGrid(c)->Fill(u[c]);
  }
  const GridSpace& Placement() { return solver->GetVelocityChannel()->GetGrid(0)->placement; }
  OpScene s;
  BaseObject* host = nullptr;
  StandInSolver* solver = nullptr;
};

// Modify does not look at the visible bit; testing it is left to the code that loops over the
// particles.
Particle At(const Vector& p, const Vector& v) {
  Particle q;
  q.off = p;
  q.v = v;
  q.bits = PARTICLEFLAGS_VISIBLE;
  return q;
}

TEST(FluidVelocityParticles, AUniformGasAddsItsStepTimesScaleAndStrength) {
  Fluid f(false);
  const Vec3D<double> u{0.3, -0.2, 0.5};
  f.Fill(u);
  FluidVelocityOnParticles force;
  ASSERT_TRUE(force.Bind(f.solver, false, Vec3D<double>{0, -9.81, 0}));
  FluidVelocitySettings k;
  k.dt = 0.04;
  const Particle p = At(Vector(0.4, 0.4, 0.4), Vector(1, 2, 3));
  BaseParticle s;
  ASSERT_TRUE(force.Modify(p, s, 1.0, k));
  // Modify narrows the step to float before tracing. For 0.04 that shifts the x result by about
  // 3e-8 at a unit scale, far more than the 1e-12 tolerance, so the expectation has to narrow it
  // too.
  const double dt = double(float(k.dt));
  const Vec3D<double> scale = f.Placement().sizeOverExtent;
  EXPECT_NEAR(s.v.x, 1.0 + dt * u.x * scale.x * 100.0, 1e-12);
  EXPECT_NEAR(s.v.y, 2.0 + dt * u.y * scale.y * 100.0, 1e-12);
  EXPECT_NEAR(s.v.z, 3.0 + dt * u.z * scale.z * 100.0, 1e-12);
  EXPECT_EQ(s.count, 1);
  // The falloff weighs the displacement only.
  BaseParticle half;
  ASSERT_TRUE(force.Modify(p, half, 0.5, k));
  EXPECT_NEAR(half.v.y, 2.0 + 0.5 * dt * u.y * scale.y * 100.0, 1e-12);
  // The external entry traces the same step without falloff.
  Vector v(1, 2, 3);
  // The strength is an argument here and the settings play no part: at a unit scale z gains 0.04 *
  // 0.5 * 0.2 = 0.004.
  ASSERT_TRUE(force.AddExternal(p.off, float(k.dt), 0.2, v));
  EXPECT_NEAR(v.z, 3.0 + dt * u.z * scale.z * 0.2, 1e-12);
}

TEST(FluidVelocityParticles, TheLiquidFadesTowardsItsSurface) {
  const double level = 0.55;  // the surface: half a cell above the sixth cell's floor
  const double h = kCell;
  const Vec3D<double> u{0.0, 0.4, 0.0};
  FluidVelocitySettings k;
  k.dt = 0.04;
  k.unapplied = 0.5;   // a = 0.5
  k.keep = 0.25;       // b = 0.75
  // Removes the gravity term, although Bind is given a gravity, so that only the fade and the flow
  // remain.
  k.gravityFactor = 0.0;
  struct Case {
    const char* name;
    bool liquid;
    double depth;  // below the surface; negative: above
    bool modified;
    // The expected weight is depth over two cells, capped at 1: 0.1 / 0.2 = 0.5 one cell down, and
    // 1 from two cells on. Gas keeps weight 0 and so its whole own velocity.
    double w;
  } const cases[] = {
      {"GasIgnoresTheLiquidSettings", false, 0.5 * h, true, 0.0},
      {"OneCellDeep", true, h, true, 0.5},
      {"TwoCellsDeep", true, 2 * h, true, 1.0},
      {"ThreeCellsDeep", true, 3 * h, true, 1.0},
      {"AboveTheSurface", true, -0.5 * h, false, 0.0},
  };
  for (const Case& c : cases) {
    Fluid f(c.liquid);
    f.Fill(u);
    // Set before Bind, which drops a surface grid that has no cells.
    if (c.liquid) static_cast<StandInLiquid*>(f.solver)->SetLevel(level);
    FluidVelocityOnParticles force;
    ASSERT_TRUE(force.Bind(f.solver, c.liquid, Vec3D<double>{0, -9.81, 0})) << c.name;
    const Particle p = At(Vector(0.4, level - c.depth, 0.4), Vector(0, 1, 0));
    BaseParticle s;
    // A non-zero start shows that Modify adds to the entry, and that a refused particle leaves it
    // as it was.
    s.v = Vector(7, 7, 7);
    EXPECT_EQ(force.Modify(p, s, 1.0, k), c.modified) << c.name;
    if (!c.modified) {
      EXPECT_EQ(s.v.y, 7.0) << c.name;
      EXPECT_EQ(s.count, 0) << c.name;
      continue;
    }
    const double scale = f.Placement().sizeOverExtent.y;
    // The liquid term is u * w * a without a time step, while gas moves by the traced step. One
    // cell deep at a unit scale: 7 + (1 - 0.5 * 0.75) + 0.4 * 0.5 * 0.5 * 100 = 17.625.
    const double want = c.liquid ? 7.0 + 1.0 * (1.0 - c.w * 0.75) + u.y * c.w * 0.5 * scale * 100.0
                                  : 7.0 + 1.0 + double(float(k.dt)) * u.y * scale * 100.0;
    // The depths are measured against the grid's single-precision cell size.
    EXPECT_NEAR(s.v.y, want, 1e-5) << c.name;
    EXPECT_EQ(s.count, 1) << c.name;
  }
}

TEST(FluidVelocityParticles, ParticlesInAClosedWallAreSkipped) {
  Fluid f(false, GridBoundary::kParamLowY);
  f.Fill(Vec3D<double>{0.0, 1.0, 0.0});
  FluidVelocityOnParticles force;
  ASSERT_TRUE(force.Bind(f.solver, false, Vec3D<double>{}));
  FluidVelocitySettings k;
  k.dt = 0.04;
  BaseParticle wall, inside;
  // With the low y side closed, the lowest cell, y from 0 to 0.1, counts as wall. The particle at
  // 0.05 is refused and the one at 0.15, a cell higher, is moved.
  EXPECT_FALSE(force.Modify(At(Vector(0.4, 0.05, 0.4), Vector()), wall, 1.0, k));
  EXPECT_EQ(wall.count, 0);
  EXPECT_TRUE(force.Modify(At(Vector(0.4, 0.15, 0.4), Vector()), inside, 1.0, k));
  Vector v;
  EXPECT_FALSE(force.AddExternal(Vector(0.4, 0.05, 0.4), 0.04f, 1.0, v));
}

TEST(FluidVelocityParticles, NoReadySolverNoBinding) {
  Fluid f(false);
  FluidVelocityOnParticles force;
  EXPECT_FALSE(force.Bind(nullptr, false, {}));
  // Ready while the solver or its velocity channel is.
  f.solver->SetState(kStateDataReady, false);
  EXPECT_TRUE(force.Bind(f.solver, false, {}));
  f.solver->GetVelocityChannel()->SetState(kStateDataReady, false);
  // Bind resets the object before its checks, so this failure also discards the binding made just
  // above, and Modify then refuses.
  EXPECT_FALSE(force.Bind(f.solver, false, {}));
  BaseParticle s;
  EXPECT_FALSE(force.Modify(At(Vector(0.4, 0.4, 0.4), Vector()), s, 1.0, FluidVelocitySettings{}));
}

TEST(FluidVelocityParticles, TheTimeStepComesFromTheChosenSource) {
  struct Case {
    LONG source;
    double custom;
    double want;
  } const cases[] = {{0, 0.05, 0.04}, {1, 0.05, 0.02}, {2, 0.05, 0.05}};
  // Source 0 picks the last argument, 1 the middle one and 2 the custom step from the container.
  for (const Case& c : cases) {
    BaseContainer bc;
    bc.SetLong(C4D_GridParticleForce_Object::kParamTimeStep, c.source);
    bc.SetReal(C4D_GridParticleForce_Object::kParamCustomStep, c.custom);
    EXPECT_EQ(ReadFluidVelocitySettings(bc, 0.02, 0.04).dt, c.want) << c.source;
  }
  const FluidVelocitySettings k = ReadFluidVelocitySettings(BaseContainer(), 0.02, 0.04);
  EXPECT_EQ(k.strength, 100.0);
  EXPECT_EQ(k.unapplied, 0.8);
  EXPECT_TRUE(k.useSurface);
}

}  // namespace

namespace {

TEST(FluidVelocityParticles, TheRequestGetsTheCallbackRecordAndNullDataIsIgnored) {
  constexpr LONG kForceObject = 1399341;
  hostkit::RegisterTestType(kForceObject, hostimpl::NodeKind::Object,
                            hostkit::AllocData<C4D_GridParticleForce_Object>, OBJECT_PARTICLEMODIFIER);
  hostkit::DocFixture doc;
  BaseObject* op = doc.Add(kForceObject, "carry");
  auto* data = static_cast<C4D_GridParticleForce_Object*>(op->GetNodeData());
  ASSERT_NE(data, nullptr);
  // The fallback is 0, so reading 100 shows that creating the object stored its default in the
  // container.
  EXPECT_EQ(op->GetDataInstance()->GetReal(C4D_GridParticleForce_Object::kParamStrength, 0.0), 100.0);
  EXPECT_TRUE(op->Message(MSG_PARTICLE_EXTERNALFORCE, nullptr));
  ExternalForceRequest request;
  EXPECT_TRUE(op->Message(MSG_PARTICLE_EXTERNALFORCE, &request));
  // The request receives the address of the object's own table, not a copy.
  ASSERT_EQ(request.callbacks, &data->GetCallbacks());
  const auto* callbacks = static_cast<const QUARN_API::GridParticleForceCallbacks*>(request.callbacks);
  ASSERT_EQ(callbacks->external, &GridParticleForceExternal);
  // No container linked, no scene: nothing moves and the entry says so.
  Vector velocity(1, 2, 3);
  const Vector position(0.4, 0.4, 0.4);
  EXPECT_FALSE(callbacks->external(doc.doc(), op, nullptr, nullptr, nullptr, &velocity, nullptr, &position, 1, nullptr,
                                   nullptr, 0.0, 0.04));
  EXPECT_EQ(velocity.y, 2.0);
  // The modifier without a container leaves its entries alone.
  Particle p = At(position, Vector(1, 0, 0));
  BaseParticle s;
  data->ModifyParticles(op, &p, &s, 1, 0.04);
  EXPECT_EQ(s.count, 0);
}

}  // namespace
