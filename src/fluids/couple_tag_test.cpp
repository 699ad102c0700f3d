// The coupling tag over a stand-in solver whose faces hold a chosen flow: the free fall above a
// liquid, buoyancy when submerged, a gas turning the object without carrying it, the snap back at
// time 0 with one step per document time, and what the tag stores and copies.
#include "fluids/couple_tag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "channels/document_test_fixture.h"
#include "channels/grid_operator_test_fixture.h"
#include "host/frame_report.h"
#include "host/hyperfile.h"
#include "host/messages.h"
#include "solvers/grid_boundary.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace grid_ops;

constexpr LONG kLiquidNode = 1399341;
constexpr LONG kCoupleTag = 1300087;

constexpr EngineClassRow kCoupleRows[] = {
    {kSolverNode, MakeEngineObject<StandInSolver>},
    {kLiquidNode, MakeEngineObject<StandInLiquid>},
};

struct Fluid {
  explicit Fluid(bool liquid) : s(kCoupleRows) {
    RegisterPlainNode(kLiquidNode);
    host = s.Add(liquid ? kLiquidNode : kSolverNode, "fluid");
    s.box = Vec3D<double>{8 * s.cell, 8 * s.cell, 8 * s.cell};
    hostkit::SetParam(host, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(host, kParamBoxMax, GeData(ToVector(s.box)));
    s.Build();
    solver = s.Solver(host);
  }
  // A solid turn about z at rate w: u = -w y, v = w x (curl 2w along z), zero along z.
  void Turn(double w) {
    VelocityChannel* v = solver->GetVelocityChannel();
    const double c = double(v->GetGrid(0)->placement.cellSize);
    FillGrid(*v->GetGrid(0), [&](std::int32_t, std::int32_t j, std::int32_t) { return -w * (j + 0.5) * c; });
    FillGrid(*v->GetGrid(1), [&](std::int32_t i, std::int32_t, std::int32_t) { return w * (i + 0.5) * c; });
    v->GetGrid(2)->Fill(0.0);
  }
  const GridSpace& Placement() { return solver->GetVelocityChannel()->GetGrid(0)->placement; }
  OpScene s;
  BaseObject* host = nullptr;
  StandInSolver* solver = nullptr;
};

const Vec3D<double> kGravity{0.0, -9.81, 0.0};
constexpr double kDt = 0.04;

void ExpectNear(const Vector& a, const Vector& b, double eps = 1e-12) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

TEST(CoupleTag, AboveALiquidTheObjectFallsFreely) {
  Fluid f(true);
  static_cast<StandInLiquid*>(f.solver)->SetLevel(2.0 * kCell);
  f.Turn(1.0);
  C4D_Couple_Tag tag;
  const Vector previous(0.40, 0.61, 0.40), p(0.41, 0.60, 0.40);  // six cells up, the surface at two
  Matrix m(p, Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  tag.SetMatrices(Matrix(), Matrix(previous, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  const Matrix before = m;
  ASSERT_TRUE(tag.Advance(f.solver, true, kGravity, kDt, CoupleSettings(), m));
  ExpectNear(m.off, p + (p - previous) + Vector(0.0, -9.81 * kDt, 0.0));
  EXPECT_EQ(m.v1, before.v1);  // no turn while falling
  EXPECT_EQ(tag.PreviousMatrix(), before);
}

TEST(CoupleTag, FullySubmergedBuoyancyIsTheScaledGravity) {
  Fluid f(true);
  static_cast<StandInLiquid*>(f.solver)->SetLevel(7.0 * kCell);
  f.Turn(1e-6);  // a flow too slow to carry the object, enough to turn it
  C4D_Couple_Tag tag;
  const Vector p(0.40, 0.25, 0.40);  // four and a half cells below the surface
  Matrix m(p, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  tag.SetMatrices(m, m);
  CoupleSettings k;
  k.drag = 1.0;        // the flow is not followed
  k.buoyancy = 1.02;   // B = -0.02 x gravity
  k.inertia = 0.0;
  ASSERT_TRUE(tag.Advance(f.solver, true, kGravity, kDt, k, m));
  const Vec3D<double> b = kGravity * (-0.02 * kDt);
  const Vec3D<double> d{b.x * f.Placement().sizeOverExtent.x, b.y * f.Placement().sizeOverExtent.y,
                        b.z * f.Placement().sizeOverExtent.z};
  ExpectNear(m.off, p + Vector(d.x, d.y, d.z), 1e-9);
  EXPECT_GT(m.off.y, p.y);  // it rises
}

TEST(CoupleTag, AGasKeepsTheMomentumAndOnlyTurnsTheObject) {
  Fluid f(false);
  const double w = 2.0;
  f.Turn(w);
  C4D_Couple_Tag tag;
  const Vector previous(0.40, 0.40, 0.40), p(0.42, 0.41, 0.40);
  Matrix m(p, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  tag.SetMatrices(Matrix(), Matrix(previous, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  ASSERT_TRUE(tag.Advance(f.solver, false, kGravity, kDt, CoupleSettings(), m));
  ExpectNear(m.off, p + (p - previous), 1e-9);  // the flow does not carry it
  // A turn about z by 2 atan(|r|), r = curl x 0.25 dt.
  const double angle = 2.0 * std::atan(2.0 * w * 0.25 * kDt);
  ExpectNear(m.v3, Vector(0, 0, 1), 1e-12);
  EXPECT_NEAR(std::hypot(m.v1.x, m.v1.y), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(std::atan2(m.v1.y, m.v1.x)), angle, 1e-9);
}

TEST(CoupleTag, VorticityIsZeroOutsideTheInteriorCells) {
  Fluid f(false);
  f.Turn(1.5);
  const StaggeredVelocity field = f.solver->GetVelocityChannel()->GetStaggeredVelocity();
  const VecInt3D n = field.grids[0]->Resolution();
  struct Case {
    std::int32_t i, j, k;
    double z;
  } const cases[] = {
      {3, 3, 3, 3.0}, {1, 1, 1, 3.0}, {0, 3, 3, 0.0}, {3, -1, 3, 0.0}, {3, 3, n.z - 1, 0.0}, {n.x, 3, 3, 0.0},
  };
  for (const Case& c : cases) {
    const Vec3D<double> v = SampleVorticity(field, c.i, c.j, c.k);
    EXPECT_NEAR(v.z, c.z, 1e-9) << c.i << " " << c.j << " " << c.k;
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(v.y, 0.0);
  }
  // Without grids nothing moves.
  C4D_Couple_Tag tag;
  Matrix m(Vector(1, 2, 3), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  EXPECT_FALSE(tag.Advance(nullptr, false, kGravity, kDt, CoupleSettings(), m));
  EXPECT_EQ(m.off, Vector(1, 2, 3));
}

TEST(CoupleTag, SavingKeepsTheInitialMatrixAndACopyCarriesBoth) {
  C4D_Couple_Tag tag;
  const Matrix initial(Vector(0.1, 1e-17, -3.0), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 2));
  const Matrix previous(Vector(7, 8, 9), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  tag.SetMatrices(initial, previous);
  HyperFile out;
  ASSERT_TRUE(out.OpenMemoryWrite(0));
  ASSERT_TRUE(tag.Write(nullptr, &out));
  const std::vector<UCHAR> bytes = out.TakeMemory();
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead(0, bytes.data(), LLONG(bytes.size())));
  C4D_Couple_Tag loaded;
  ASSERT_TRUE(loaded.Read(nullptr, &in, 0));
  EXPECT_EQ(loaded.InitialMatrix(), initial);
  EXPECT_EQ(loaded.PreviousMatrix(), Matrix());
  C4D_Couple_Tag copy;
  ASSERT_TRUE(tag.CopyTo(&copy, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(copy.InitialMatrix(), initial);
  EXPECT_EQ(copy.PreviousMatrix(), previous);
}

class CoupleTagDocument : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    ASSERT_TRUE(hostkit::RegisterTestType(kCoupleTag, hostimpl::NodeKind::Tag, hostkit::AllocData<C4D_Couple_Tag>));
  }
  // A scene root with a fluid of 8 cells a side, as a tag's container.
  BaseObject* AddFluid(hostkit::DocFixture& f) {
    BaseObject* fluid = f.Add(kSolverNode, "fluid", AddRoot(f, 30, kCell));
    hostkit::SetParam(fluid, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(fluid, kParamBoxMax, GeData(Vector(8 * kCell)));
    return fluid;
  }
  hostkit::NodeTypeScope types_{kCoupleTag};
};

TEST_F(CoupleTagDocument, TimeZeroSnapsBackAndASecondExecutionMovesNothing) {
  hostkit::DocFixture f;
  BaseObject* fluid = AddFluid(f);
  BaseObject* root = fluid->GetUp();
  BaseObject* cube = f.Add(Onull, "cube");
  const Matrix start(Vector(0.3, 0.3, 0.3), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  cube->SetMg(start);
  BaseTag* tag = cube->MakeTag(kCoupleTag);
  ASSERT_NE(tag, nullptr);
  hostkit::SetLinkParam(tag, C4D_Couple_Tag::kParamContainer, fluid);
  tag->Message(MSG_MENUPREPARE, nullptr);
  auto* data = static_cast<C4D_Couple_Tag*>(tag->GetNodeData());
  EXPECT_EQ(data->InitialMatrix(), start);

  f.doc()->SetTime(BaseTime(0, 30));
  ASSERT_TRUE(f.Step());
  ASSERT_NE(SceneOf(f, root), nullptr);
  const Matrix moved(Vector(0.5, 0.1, 0.2), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  cube->SetMg(moved);
  // A new time 0 (after another time) snaps back; the same time again moves nothing.
  f.doc()->SetTime(BaseTime(1, 30));
  data->Execute(tag, f.doc(), cube, nullptr, 0, 0);
  cube->SetMg(moved);
  f.doc()->SetTime(BaseTime(0, 30));
  EXPECT_EQ(data->Execute(tag, f.doc(), cube, nullptr, 0, 0), EXECUTIONRESULT_OK);
  EXPECT_EQ(cube->GetMg(), start);
  EXPECT_EQ(data->PreviousMatrix(), start);
  cube->SetMg(moved);
  data->Execute(tag, f.doc(), cube, nullptr, 0, 0);
  EXPECT_EQ(cube->GetMg(), moved);
  // Without a container nothing happens.
  hostkit::SetLinkParam(tag, C4D_Couple_Tag::kParamContainer, nullptr);
  f.doc()->SetTime(BaseTime(0, 30));
  data->Execute(tag, f.doc(), cube, nullptr, 0, 0);
  EXPECT_EQ(cube->GetMg(), moved);
}

// Once the tag moved its object, the object's place and the one before are the tag's: the scene's
// frame report lists them, under the object's name, as held by no cache.
TEST_F(CoupleTagDocument, AStepCarriesTheObjectsMotionIntoTheNextFrame) {
  hostkit::DocFixture f;
  BaseObject* fluid = AddFluid(f);
  BaseObject* cube = f.Add(Onull, "cube");
  BaseTag* tag = cube->MakeTag(kCoupleTag);
  ASSERT_NE(tag, nullptr);
  hostkit::SetLinkParam(tag, C4D_Couple_Tag::kParamContainer, fluid);
  auto* data = static_cast<C4D_Couple_Tag*>(tag->GetNodeData());
  EXPECT_EQ(data->FollowedObject(tag, f.doc()), fluid);
  auto carried = [&] {
    FrameReport report(FALSE);
    f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK)->Message(MSG_FRAMEREPORT, &report);
    std::vector<std::string> names;
    for (const FrameReport::Carried& c : report.GetCarried())
      if (c.name == "cube") names.push_back(c.scene + "/" + c.name + (c.cached ? " cached" : ""));
    return names;
  };
  EXPECT_FALSE(data->CarriesState());
  f.doc()->SetTime(BaseTime(1, 30));
  ASSERT_TRUE(f.Step());
  data->Execute(tag, f.doc(), cube, nullptr, 0, 0);
  EXPECT_TRUE(data->CarriesState());
  EXPECT_FALSE(data->IsHeld({}));
  EXPECT_EQ(carried(), std::vector<std::string>{"root/cube"});
}

}  // namespace
