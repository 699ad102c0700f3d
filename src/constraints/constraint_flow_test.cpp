/*
 * Checks the flow constraints against velocity fields whose vorticity and strain can be worked out
 * by hand. A field is written face by face into a small grid, the constraint gets the channel
 * directly or through linked scene nodes, and Prepare takes the grids before Evaluate reads them.
 * Prepare therefore has to follow both the linking and the creation of the grids, and has to run
 * again when the source changes. Further tests compare the stencils bit for bit with plain
 * sampling and follow links, cloning and dirty state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "constraints/constraint_flow.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "core/solver_access.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::GridSpace;
using QUARN_GLOBAL::StaggeredVelocity;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridD = EGrid<double, double>;
using Velocity = VelocityGridChannel<V, GridD>;
using Field = std::function<V(const V&)>;

// Cells of 1/8 (exact in single precision) and 8 cells a side from the origin.
constexpr double kH = 0.125;
constexpr double kBox = 1.0;
// With kH this fixes the strain output scale t = h^2/dt = 0.015625 / 0.04 = 0.390625 used in the
// expected values.
constexpr double kDt = 0.04;
const V kCentre(0.5625, 0.5625, 0.5625);  // the middle of cell (4, 4, 4)

// Every face of the channel from the field at the face's world position.
void FillFaces(VectorChannelD& channel, const Field& f) {
  // Component k lies on the lower face of its cell along axis k and is centred on the other two
  // axes. For k = 0 and cell (4, 4, 4) the sample point is (4, 4.5, 4.5), in world units (0.5,
  // 0.5625, 0.5625).
  for (int k = 0; k < 3; ++k) {
    GridD* g = channel.GetGrid(k);
    // A failed ASSERT leaves only this helper; the calling test goes on with unfilled faces.
    ASSERT_NE(g, nullptr);
    const GridSpace& s = g->placement;
    for (int z = 0; z < g->nz; ++z)
      for (int y = 0; y < g->ny; ++y)
        for (int x = 0; x < g->nx; ++x) {
          V at(x + 0.5, y + 0.5, z + 0.5);
          at[k] -= 0.5;
          g->At(x, y, z) = f(s.origin + at * double(s.cellSize))[k];
        }
  }
}

// A liquid solver: its own velocity channel and a level set that is negative below x = 0.5.
class LiquidSolver : public iObject, public iGridSolverAccess {
 public:
  LiquidSolver(BaseObject* host, TolumScene* scene) : iObject(host, scene), velocity(host, scene) {}
  ~LiquidSolver() override { gDelete(surface); }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  VelocityChannel* GetVelocityChannel() override { return &velocity; }
  GridBoundary* GetGridBoundary() override { return nullptr; }
  const GridD* GetSurfaceGrid() const override { return surface; }
  bool FitToBounds(const V& min, const V& max) override {
    // The velocity grids come first; if they cannot be fitted, no level set is made and the
    // failure is passed on.
    if (!velocity.FitToBounds(min, max)) return false;
    if (liquid) {
      surface = GridD::Create(VecInt3D(8, 8, 8), V(kBox, kBox, kBox), float(kH), 60, V(0, 0, 0));
      // The value is the signed distance of the cell centre from the plane x = 0.5: cell 2 gets
      // 2.5 * 0.125 - 0.5 = -0.1875 (liquid), cell 5 gets +0.1875 (outside).
      for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j)
          for (int i = 0; i < 8; ++i) surface->At(i, j, k) = (i + 0.5) * kH - 0.5;
    }
    return true;
  }
  Velocity velocity;
  GridD* surface = nullptr;
  // Read only while fitting, so clearing it later does not remove a level set that already exists.
  bool liquid = true;
};

// A scene of cells kH wide (one host unit per simulation unit) and a time step kDt.
struct FlowScene : scene_fixture::SceneFixture {
  FlowScene() {
    // StrainConstraint::ReadParameters derives its scales from this cell size and step, so the
    // linked tests need no SetScales call.
    scene->UpdateDomain(1.0, 1.0, kH);
    scene->GetFrameTime().step = kDt;
  }
  std::unique_ptr<Velocity> Channel(const Field& f) {
    // The caller owns the channel and must keep it alive as long as a constraint reads it, because
    // the constraint works on the channel's own grids.
    auto c = std::make_unique<Velocity>(AddNode(Onull, "velocity"), scene.get());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(c->FitToBounds(V(0, 0, 0), V(kBox, kBox, kBox)));
    FillFaces(*c, f);
    return c;
  }
};

// Identity remap without clamps: the factor is the raw measure.
template <class C>
C Raw(VectorChannelD* channel) {
  C c;
  // With no clamp flags and equal input and output ranges, negative measures and measures above 1
  // pass through unchanged.
  c.SetRemap(0, 0.0, 1.0, 0.0, 1.0);
  c.SetChannel(channel);
  // Has to come after SetChannel, as it takes the grids from the linked channel. Mode, absolute
  // and scales may still be set on the returned object, because Prepare does not depend on them.
  c.Prepare(nullptr);
  return c;
}

// Evaluate multiplies the incoming value by its factor, so a start of 1 returns the factor itself.
// A start of 0.5 lets a test tell a value left alone (0.5) from one set to 0.
double Factor(Constraint& c, const V& p, bool* result = nullptr, double start = 1.0) {
  double value = start;
  const bool r = c.Evaluate(p, value, nullptr, 0);
  if (result) *result = r;
  return value;
}

TEST(FlowConstraints, MeasuresOfSimpleFlows) {
  FlowScene f;
  const double a = 0.75, s = 2.0;
  const double t = kH * kH / kDt;
  // The curl has only a y part, du/dz - dw/dx = a + a = 1.5, while the symmetric xz term a - a
  // cancels: pure turning without strain.
  const Field rotation = [a](const V& p) { return V(a * (p.z - 0.5), 0.0, -a * (p.x - 0.5)); };
  // Only du/dy = s = 2 is non-zero, so the vorticity is 2 and the symmetric xy rate is s/2 = 1.
  // The shear norm sqrt(2 * 1 * 1) / sqrt(2) is 1 as well; times t both give 0.390625.
  const Field shear = [s](const V& p) { return V(s * p.y, 0.0, 0.0); };
  // Each normal rate is a, so the mean is a too and the deviatoric part vanishes; scaled by t the
  // mean is 0.75 * 0.390625 = 0.29296875.
  const Field expansion = [a](const V& p) { return p * a; };
  struct Case {
    const char* name;
    const Field* field;
    bool rotation;  // else strain
    std::int32_t mode;
    double expected;
  };
  const Case cases[] = {
      {"rigid rotation: vorticity 2a", &rotation, true, 0, 2.0 * a},
      {"rigid rotation: no shear strain", &rotation, false, StrainConstraint::kModeShear, 0.0},
      {"rigid rotation: no mean strain", &rotation, false, StrainConstraint::kModeMean, 0.0},
      {"shear: vorticity s", &shear, true, 0, s},
      {"shear: xy rate t s/2", &shear, false, StrainConstraint::kModeXY, t * s / 2.0},
      {"shear: shear norm t s/2", &shear, false, StrainConstraint::kModeShear, t * s / 2.0},
      {"shear: no xz rate", &shear, false, StrainConstraint::kModeXZ, 0.0},
      {"shear: no normal rate", &shear, false, StrainConstraint::kModeXX, 0.0},
      {"expansion: mean a t", &expansion, false, StrainConstraint::kModeMean, a * t},
      {"expansion: no shear", &expansion, false, StrainConstraint::kModeShear, 0.0},
      {"expansion: zz rate a t", &expansion, false, StrainConstraint::kModeZZ, a * t},
      {"expansion: no vorticity", &expansion, true, 0, 0.0},
      {"unknown strain mode", &expansion, false, 8, 0.0},
  };
  for (const Case& c : cases) {
    // Declared before the constraint in each branch, so the grids outlive the object that reads
    // them.
    auto channel = f.Channel(*c.field);
    double m = 0.0;
    if (c.rotation) {
      RotationConstraint k = Raw<RotationConstraint>(channel.get());
      k.SetMode(c.mode);
      m = Factor(k, kCentre);
    } else {
      StrainConstraint k = Raw<StrainConstraint>(channel.get());
      // Without this call both scales keep their initial 0 and every strain mode would measure 0,
      // letting the zero rows pass for the wrong reason. Vorticity takes no such scale.
      k.SetScales(kH, kDt);
      k.SetMode(c.mode);
      m = Factor(k, kCentre);
    }
    EXPECT_NEAR(m, c.expected, 1e-12) << c.name;
  }
}

// The stencils read as the plain samplers do, to the last bit, also where the axis rules clamp at
// the borders and outside the curl's range: every sample is SampleSmooth at its coordinates.
TEST(FlowConstraints, MeasuresReadAsThePlainSamplers) {
  FlowScene f;
  auto channel = f.Channel([](const V& p) {
    return V(std::sin(7.0 * p.x + 3.0 * p.y), std::cos(5.0 * p.y - 11.0 * p.z), std::sin(13.0 * p.z + 2.0 * p.x));
  });
  StaggeredVelocity field;
  for (int k = 0; k < 3; ++k) field.grids[k] = channel->GetGrid(k);
  auto at = [&](int k, double x, double y, double z) { return field.grids[k]->SampleSmooth(x, y, z); };
  // Component k at c, with `dk` added on its own axis and `da` on axis a (after the face row's -1/2).
  auto face = [&](int k, const V& c, double dk, int a, double da) {
    // The half cell is taken off the two axes across the face and not off axis k: for k = 0 and c
    // = (4.5, 4.5, 4.5) the sample is at (4.5, 4, 4).
    V q = c - V(0.5, 0.5, 0.5);
    q[k] = c[k] + dk;
    if (a != k) q[a] = q[a] + da;
    return at(k, q.x, q.y, q.z);
  };
  const double inv = field.grids[0]->placement.invCellSize.x;
  const double kScale = 1.0 / (kH * 4.0), tScale = kH * kH / kDt;
  // The two samples lie half a cell to either side, one cell apart in total, so multiplying by the
  // inverse cell size gives the rate per world unit.
  auto normal = [&](int k, const V& c) { return (face(k, c, 0.5, k, 0.0) - face(k, c, -0.5, k, 0.0)) * inv; };
  // Adds two differences of component k, each spanning two cells along the other axis. For u = 2y
  // each difference is 2 * 0.25 = 0.5 and the sum 1; kScale = 1/(4h) = 2 turns that into du/dy =
  // 2.
  auto across = [&](int k, int along, const V& c) {
    return face(k, c, 0.0, along, 1.0) + face(k, c, 1.0, along, 1.0) - face(k, c, 0.0, along, -1.0) -
           face(k, c, 1.0, along, -1.0);
  };
  auto shear = [&](int a, int b, const V& c) { return 0.5 * kScale * (across(a, b, c) + across(b, a, c)); };

  RotationConstraint rotation = Raw<RotationConstraint>(channel.get());
  StrainConstraint strain = Raw<StrainConstraint>(channel.get());
  strain.SetScales(kH, kDt);
  // These are cell coordinates handed straight to Measure and EvaluateStrain, which skip the
  // bounds check of Evaluate; that is how points such as (-0.6, 8.4, 4.1) reach the samplers.
  const V points[] = {V(4.3, 3.7, 5.1), V(4.5, 4.5, 4.5), V(1.0, 6.0, 2.25), V(0.7, 3.2, 7.6),
                      V(-0.6, 8.4, 4.1), V(6.99, 0.01, 3.3), V(7.5, 7.5, 7.5)};
  for (const V& c : points) {
    const V omega = QUARN_GLOBAL::VelocityGrid::Curl(field, c);
    // The velocity at c itself, needed for helicity: each component is shifted by half a cell on
    // the two axes across its faces.
    const double u = at(0, c.x, c.y - 0.5, c.z - 0.5), v = at(1, c.x - 0.5, c.y, c.z - 0.5),
                 w = at(2, c.x - 0.5, c.y - 0.5, c.z);
    rotation.SetMode(0);
    EXPECT_EQ(rotation.Measure(c), std::sqrt(omega.x * omega.x + omega.y * omega.y + omega.z * omega.z)) << c.x;
    rotation.SetMode(RotationConstraint::kModeHelicity);
    EXPECT_EQ(rotation.Measure(c), omega.x * u + omega.y * v + omega.z * w) << c.x;

    const double xx = tScale * normal(0, c), yy = tScale * normal(1, c), zz = tScale * normal(2, c);
    const double xy = tScale * shear(0, 1, c), xz = tScale * shear(0, 2, c), yz = tScale * shear(1, 2, c);
    // The comparison below is exact, so the form of the arithmetic matters: dividing by 3 can
    // round differently from multiplying by 1.0 / 3.0.
    const double m0 = (xx + yy + zz) * (1.0 / 3.0);
    const double dx = xx - m0, dy = yy - m0, dz = zz - m0;
    // Indexed by mode number, from kModeMean at 0 to kModeYZ at 7; reordering the modes means
    // reordering this list.
    const double expected[] = {
        m0, std::sqrt(dx * dx + dy * dy + dz * dz + 2.0 * xy * xy + 2.0 * xz * xz + 2.0 * yz * yz) * (1.0 / std::sqrt(2.0)),
        xx, yy, zz, xy, xz, yz};
    for (std::int32_t mode = 0; mode < 8; ++mode) {
      strain.SetMode(mode);
      EXPECT_EQ(strain.EvaluateStrain(c), expected[mode]) << "mode " << mode << " at " << c.x;
    }
  }
}

TEST(FlowConstraints, HelicityKeepsItsSignWithoutAbsolute) {
  FlowScene f;
  // Turning about z while moving down z: helicity 2a x (-1) at every interior point.
  const double a = 0.5;
  // The curl is (0, 0, 2a) = (0, 0, 1) and the velocity along z is -1, so the helicity is -1, or 1
  // with absolute on.
  auto channel = f.Channel([a](const V& p) { return V(-a * (p.y - 0.5), a * (p.x - 0.5), -1.0); });
  RotationConstraint raw = Raw<RotationConstraint>(channel.get());
  raw.SetMode(RotationConstraint::kModeHelicity);
  EXPECT_NEAR(Factor(raw, kCentre), 2.0 * a, 1e-12);  // absolute on by default
  raw.SetAbsolute(false);
  EXPECT_NEAR(Factor(raw, kCentre), -2.0 * a, 1e-12);

  // The default remap clamps the negative measure to 0: the chain stops.
  RotationConstraint clamped = Raw<RotationConstraint>(channel.get());
  // The raw measure -1 lies below the input range and is clamped to 0, which makes the product 0
  // and the return value false.
  clamped.SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  clamped.SetMode(RotationConstraint::kModeHelicity);
  clamped.SetAbsolute(false);
  bool result = true;
  EXPECT_EQ(Factor(clamped, kCentre, &result), 0.0);
  EXPECT_FALSE(result);
}

TEST(FlowConstraints, BordersOutsideAndNotReady) {
  FlowScene f;
  const double a = 0.25;
  auto channel = f.Channel([a](const V& p) { return V(a * (p.z - 0.5), 0.0, -a * (p.x - 0.5)); });
  RotationConstraint rotation = Raw<RotationConstraint>(channel.get());
  StrainConstraint strain = Raw<StrainConstraint>(channel.get());
  strain.SetScales(kH, kDt);
  strain.SetMode(StrainConstraint::kModeXY);
  struct Case {
    const char* name;
    V p;
    bool rotationResult;
    double rotationValue;
    double strainValue;
  };
  const double nan = std::nan("");
  // Two kinds of false appear here. In a border cell, such as x = 0.0625 (cell coordinate 0.5),
  // the curl is 0 and the value becomes 0.5 * 0 = 0. Outside the grid, rotation returns early and
  // the value stays 0.5. Strain gives 0 in every row: inside because this field has no xy rate,
  // outside because its measure is 0 there.
  const Case cases[] = {
      {"interior", kCentre, true, 0.5 * 2.0 * a, 0.0},
      {"in the first cell: no vorticity", {0.0625, 0.5625, 0.5625}, false, 0.0, 0.0},
      {"in the last cell: no vorticity", {0.5625, 0.9375, 0.5625}, false, 0.0, 0.0},
      {"beyond the grid", {0.5, 1.5, 0.5}, false, 0.5, 0.0},
      {"before the grid", {-0.01, 0.5, 0.5}, false, 0.5, 0.0},
      {"not a number", {nan, 0.5, 0.5}, false, 0.5, 0.0},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a result that is not written cannot pass.
    bool result = !c.rotationResult;
    EXPECT_NEAR(Factor(rotation, c.p, &result, 0.5), c.rotationValue, 1e-12) << c.name;
    EXPECT_EQ(result, c.rotationResult) << c.name;
    EXPECT_NEAR(Factor(strain, c.p, nullptr, 0.5), c.strainValue, 1e-12) << c.name;
  }

  // Without a linked source, or before the channel has grids: neutral.
  for (FlowConstraint* k : {static_cast<FlowConstraint*>(&rotation), static_cast<FlowConstraint*>(&strain)}) {
    k->SetChannel(nullptr);
    // Both constraints were ready before; preparing without a source must withdraw that state.
    // Evaluate then returns true and leaves 0.5 alone, so an unlinked constraint does not affect
    // the chain.
    k->Prepare(nullptr);
    EXPECT_FALSE(k->HasState(kStateDataReady));
    bool result = false;
    EXPECT_EQ(Factor(*k, kCentre, &result, 0.5), 0.5);
    EXPECT_TRUE(result);
  }
  // Never fitted to bounds, so it is a valid channel without cells.
  Velocity empty(nullptr, nullptr);
  rotation.SetChannel(&empty);
  rotation.Prepare(nullptr);
  EXPECT_FALSE(rotation.HasState(kStateDataReady));
  EXPECT_EQ(Factor(rotation, kCentre, nullptr, 0.5), 0.5);
}

constexpr LONG kLiquidNode = 1399310, kVectorNode = 1399311, kRotationNode = 1399312, kStrainNode = 1399313;
constexpr EngineClassRow kRows[] = {
    {kLiquidNode, MakeEngineObject<LiquidSolver>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<V, GridD>>},
    {kRotationNode, MakeEngineObject<RotationConstraint>},
    {kStrainNode, MakeEngineObject<StrainConstraint>},
};

// Maps the four node ids to engine classes, so that Sync can build the matching engine object for
// each host node. The factory is static because the scene is given only its address.
struct LinkedScene : FlowScene {
  LinkedScene() {
    for (LONG id : {kLiquidNode, kVectorNode, kRotationNode, kStrainNode}) scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&factory);
  }
  static inline const EngineFactory factory{kRows};
};

TEST(FlowConstraints, InsideALinkedLiquidOnly) {
  LinkedScene f;
  BaseObject* liquid = f.AddNode(kLiquidNode, "liquid");
  BaseObject* rotationNode = f.AddNode(kRotationNode, "rotation");
  BaseObject* strainNode = f.AddNode(kStrainNode, "strain");
  for (BaseObject* op : {rotationNode, strainNode}) hostkit::SetLinkParam(op, Constraint::kParamLink, liquid);
  hostkit::SetParam(strainNode, StrainConstraint::kParamMode, GeData(LONG(StrainConstraint::kModeMean)));
  f.Sync();
  auto* solver = dynamic_cast<LiquidSolver*>(f.Obj(liquid));
  ASSERT_NE(solver, nullptr);
  // Creates the velocity grids and the level set; FillFaces needs the former, and Prepare takes
  // both.
  ASSERT_TRUE(solver->FitToBounds(V(0, 0, 0), V(kBox, kBox, kBox)));
  const double a = 0.5;
  // Turning plus expansion, so one field serves both constraints: vorticity 2a = 1 and mean strain
  // a * t = 0.5 * 0.390625 = 0.1953125.
  FillFaces(solver->velocity, [a](const V& p) { return V(a * (p.z - 0.5), 0.0, -a * (p.x - 0.5)) + p * a; });

  auto* rotation = dynamic_cast<RotationConstraint*>(f.Obj(rotationNode));
  auto* strain = dynamic_cast<StrainConstraint*>(f.Obj(strainNode));
  ASSERT_NE(rotation, nullptr);
  ASSERT_NE(strain, nullptr);
  for (Constraint* k : {static_cast<Constraint*>(rotation), static_cast<Constraint*>(strain)}) {
    ASSERT_TRUE(k->ReadParameters(0));
    k->SetRemap(0, 0.0, 1.0, 0.0, 1.0);
    ASSERT_TRUE(k->ResolveLinks(0));
    k->Prepare(nullptr);
    ASSERT_TRUE(k->HasState(kStateDataReady));
  }
  EXPECT_EQ(rotation->GetPorts().GetPort(FlowConstraint::kPortSolver), solver);
  // Centres of cells 2 and 5 along x, where the level set is -0.1875 and +0.1875. Both lie within
  // the velocity grid, so only the liquid test tells them apart.
  const V inside(0.3125, 0.5625, 0.5625), outside(0.6875, 0.5625, 0.5625);
  bool result = false;
  EXPECT_NEAR(Factor(*rotation, inside, &result), 2.0 * a, 1e-12);
  EXPECT_TRUE(result);
  // Outside the liquid rotation leaves the value as it was, while strain below multiplies it by a
  // measure of 0; both return false.
  EXPECT_EQ(Factor(*rotation, outside, &result, 0.5), 0.5);
  EXPECT_FALSE(result);
  const double t = kH * kH / kDt;
  EXPECT_NEAR(Factor(*strain, inside), a * t, 1e-12);
  EXPECT_EQ(Factor(*strain, outside, &result), 0.0);
  EXPECT_FALSE(result);

  // A gas (no level set): the whole grid counts.
  solver->liquid = false;
  gDelete(solver->surface);
  solver->surface = nullptr;
  // The constraint still holds the level set pointer taken by the previous Prepare, and that grid
  // is now deleted, so it must be prepared again before the next evaluation.
  rotation->Prepare(nullptr);
  EXPECT_NEAR(Factor(*rotation, outside), 2.0 * a, 1e-12);
}

TEST(FlowConstraints, LinksReadingAndScales) {
  LinkedScene f;
  BaseObject* vector = f.AddNode(kVectorNode, "wind");
  BaseObject* other = f.AddNode(Onull, "other");
  BaseObject* rotationNode = f.AddNode(kRotationNode, "rotation");
  BaseObject* strainNode = f.AddNode(kStrainNode, "strain");
  hostkit::SetParam(rotationNode, RotationConstraint::kParamMode, GeData(LONG(1)));
  hostkit::SetParam(rotationNode, RotationConstraint::kParamAbsolute, GeData(FALSE));
  hostkit::SetParam(strainNode, StrainConstraint::kParamMode, GeData(LONG(6)));
  hostkit::SetParam(strainNode, StrainConstraint::kParamAbsolute, GeData(FALSE));
  f.Sync();
  auto* rotation = dynamic_cast<RotationConstraint*>(f.Obj(rotationNode));
  auto* strain = dynamic_cast<StrainConstraint*>(f.Obj(strainNode));
  ASSERT_NE(rotation, nullptr);
  ASSERT_NE(strain, nullptr);

  ASSERT_TRUE(rotation->ReadParameters(0));
  EXPECT_EQ(rotation->GetMode(), 1);
  EXPECT_FALSE(rotation->IsAbsolute());
  ASSERT_TRUE(strain->ReadParameters(0));
  EXPECT_EQ(strain->GetMode(), 6);
  EXPECT_FALSE(strain->IsAbsolute());
  // k = 1 / (4 * 0.125) = 2, taken from the scene's cell size by ReadParameters.
  EXPECT_DOUBLE_EQ(strain->GetDifferenceFactor(), 2.0);
  EXPECT_DOUBLE_EQ(strain->GetOutputScale(), kH * kH / kDt);
  // A time step of 0 measures nothing rather than infinity.
  f.scene->GetFrameTime().step = 0.0;
  ASSERT_TRUE(strain->ReadParameters(0));
  EXPECT_EQ(strain->GetOutputScale(), 0.0);
  strain->SetScales(0.0, kDt);
  EXPECT_EQ(strain->GetDifferenceFactor(), 0.0);

  // Empty link: false; another object: true with empty ports; a vector channel: port 0.
  EXPECT_FALSE(rotation->ResolveLinks(0));
  hostkit::SetLinkParam(rotationNode, Constraint::kParamLink, other);
  // True means only that the link is not empty: a plain null object is neither channel nor solver,
  // so both ports stay empty and Prepare finds no source.
  EXPECT_TRUE(rotation->ResolveLinks(0));
  EXPECT_TRUE(rotation->GetPorts().HasNoPorts());
  rotation->Prepare(nullptr);
  EXPECT_FALSE(rotation->HasState(kStateDataReady));
  hostkit::SetLinkParam(rotationNode, Constraint::kParamLink, vector);
  ASSERT_TRUE(rotation->ResolveLinks(0));
  EXPECT_EQ(rotation->GetPorts().GetPort(FlowConstraint::kPortChannel), f.Obj(vector));
  EXPECT_EQ(rotation->GetPorts().GetPort(FlowConstraint::kPortSolver), nullptr);
  rotation->Prepare(nullptr);
  EXPECT_FALSE(rotation->HasState(kStateDataReady));  // the channel has no grids yet
  auto* channel = dynamic_cast<VectorChannelD*>(f.Obj(vector));
  ASSERT_TRUE(channel->FitToBounds(V(0, 0, 0), V(kBox, kBox, kBox)));
  FillFaces(*channel, [](const V& p) { return V(0.0, 0.0, p.y); });  // turning about x
  rotation->Prepare(nullptr);
  ASSERT_TRUE(rotation->HasState(kStateDataReady));
  rotation->SetRemap(0, 0.0, 1.0, 0.0, 1.0);
  // The parameters read above chose helicity, which is 0 here because the flow runs along z and
  // the curl along x. Vorticity is dw/dy = 1.
  rotation->SetMode(0);
  EXPECT_NEAR(Factor(*rotation, kCentre), 1.0, 1e-12);

  // A clone keeps links and settings; releasing the links leaves a ready constraint without a
  // source, which stops the chain.
  std::unique_ptr<iBase> clone(rotation->Clone());
  auto* copy = dynamic_cast<RotationConstraint*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetPorts().GetPort(FlowConstraint::kPortChannel), f.Obj(vector));
  // The copy is evaluated without a Prepare of its own, so the ready state and the grids must be
  // copied along with the links.
  EXPECT_NEAR(Factor(*copy, kCentre), 1.0, 1e-12);
  rotation->ReleaseLinks();
  EXPECT_TRUE(rotation->GetPorts().HasNoPorts());
  // Differs from the not-ready case: the state is still ready but the source is gone, so the value
  // stays at 0.5 and the result is false instead of true.
  bool result = true;
  EXPECT_EQ(Factor(*rotation, kCentre, &result, 0.5), 0.5);
  EXPECT_FALSE(result);

  // The channel's change makes the constraint dirty.
  hostkit::SetLinkParam(strainNode, Constraint::kParamLink, vector);
  // Repeats the link steps of a frame on the same constraint; releasing and resolving the same
  // channel again must not by itself count as a change.
  auto sync = [&] {
    strain->ReleaseLinks();
    ASSERT_TRUE(strain->ResolveLinks(0));
    strain->SyncDirtyState();
  };
  sync();
  sync();  // the first one saw a new object
  // Clears the channel's own flag, so that the following sync sees neither a new object nor a
  // changed one and the constraint comes out clean.
  channel->SetState(kStateDirty, false);
  sync();
  EXPECT_FALSE(strain->IsDirty());
  channel->MarkDirty(false);
  sync();
  EXPECT_TRUE(strain->IsDirty());
}

}  // namespace
