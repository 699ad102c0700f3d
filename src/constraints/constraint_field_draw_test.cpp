/*
 * Draws constraint fields into a recording viewport and checks what was recorded: handles, outline
 * lines, pen and transparency. Most tests use a stub constraint with a constant factor, which also
 * notes its owner, the positions it was asked for and how often it was finished. The last test
 * puts a real falloff through the same path.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "constraints/constraint_falloff.h"
#include "constraints/constraint_field_draw.h"
#include "core/scene_test_fixture.h"
#include "hostkit/draw_recorder.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Lets a fixed value through everywhere; ready unless told otherwise.
class Fixed : public Constraint {
 public:
  Fixed(BaseObject* host, TolumScene* scene, double value, bool ready = true)
      : Constraint(host, scene), value_(value), ready_(ready) {}
  // Readiness is set here because drawing prepares the constraint first and reads the state
  // afterwards.
  void Prepare(void* owner) override {
    SetState(kStateDataReady, ready_);
    preparedFor = owner;
  }
  void Finish() override { ++finished; }
  // Multiplies like a real constraint and stops at 0; the recorded positions show which units the
  // caller passed.
  bool Evaluate(const V& p, double& value, void*, LONG thread) override {
    positions.push_back(p);
    value *= value_;
    return value != 0.0;
  }
  std::vector<V> positions;
  void* preparedFor = nullptr;
  int finished = 0;

 private:
  double value_;
  bool ready_;
};

struct FieldScene : scene_fixture::SceneFixture {
  // One host unit equals one simulation unit here, so a spacing of 10 times the cell size 0.1 is a
  // lattice step of 1.
  FieldScene() { scene->UpdateDomain(1.0, 1.0, 0.1); }
};

TEST(ConstraintFieldDraw, LatticeStepsByTheCellInHostUnits) {
  // 100 host units per simulation unit: a cell of 0.1 spans 10 host units.
  scene_fixture::SceneFixture f;
  f.scene->UpdateDomain(100.0, 1.0, 0.1);
  BaseObject* op = f.AddNode(Onull, "constraint");
  BaseDraw bd;
  BaseDrawHelp bh(&bd, nullptr);
  Fixed k(op, f.scene.get(), 0.5);
  // Ten cells are 100 host units: a box 4 units wide holds one sample.
  EXPECT_TRUE(DrawConstraintField(&k, op, 1.0, Vector(2, 2, 2), 10.0, Vector(1, 1, 1), &bd, &bh));
  EXPECT_EQ(hostkit::Drawn(bd, hostkit::DrawKind::Handle).size(), 1u);
}

TEST(ConstraintFieldDraw, LatticeFillsTheBoxWithBothEnds) {
  FieldScene f;
  BaseObject* op = f.AddNode(Onull, "constraint");
  op->SetMg(MatrixMove(Vector(1, 2, 3)));
  const Vector colour(1.0, 0.05, 0.05);
  struct Case {
    const char* name;
    Vector extents;
    Real spacing;  // times the cell size 0.1
    std::size_t handles;
  };
  // Counts are the product over the axes of 2 x extent / step + 1: extents (2, 0, 1) at step 1
  // give 5, 1 and 3 points, so 15 handles.
  const Case cases[] = {
      {"zero extents: one sample", Vector(0, 0, 0), 10.0, 1},
      {"extents 2 at step 1: five per axis", Vector(2, 2, 2), 10.0, 125},
      {"one axis flat", Vector(2, 0, 1), 10.0, 5 * 1 * 3},
      {"step 0: the box alone", Vector(2, 2, 2), 0.0, 0},
      {"step below 0: the box alone", Vector(2, 2, 2), -1.0, 0},
  };
  for (const Case& c : cases) {
    // A new viewport and stub for each case keep the recorded drawings and the finish count from
    // adding up.
    BaseDraw bd;
    BaseDrawHelp bh(&bd, nullptr);
    Fixed k(op, f.scene.get(), 0.5);
    EXPECT_TRUE(DrawConstraintField(&k, op, 1.0, c.extents, c.spacing, colour, &bd, &bh)) << c.name;
    const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
    EXPECT_EQ(handles.size(), c.handles) << c.name;
    // The twelve edges of the box, expected even when the lattice is empty or the extents are
    // zero.
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), 12u) << c.name;
    for (const auto& h : handles) {
      EXPECT_EQ(h.type, 3);
      EXPECT_EQ(h.transparency, -127);  // 0.5 at opacity 1
    }
    EXPECT_EQ(k.preparedFor, op) << c.name;
    EXPECT_EQ(k.finished, 1) << c.name;
    EXPECT_EQ(bd.GetTransparency(), 0) << c.name;
  }
  // The single sample sits at the object's origin, evaluated in simulation units.
  BaseDraw bd;
  Fixed k(op, f.scene.get(), 1.0);
  // Passing no draw helper covers the branch that resets the drawing matrix to the identity.
  DrawConstraintField(&k, op, 1.0, Vector(0, 0, 0), 1.0, colour, &bd, nullptr);
  ASSERT_EQ(k.positions.size(), 1u);
  EXPECT_EQ(k.positions[0], Mul(V(1, 2, 3), f.scene->GetDomain().extentOverSize));
  EXPECT_EQ(hostkit::Drawn(bd, hostkit::DrawKind::Handle)[0].transparency, 0);
}

TEST(ConstraintFieldDraw, NotReadySetsOnlyThePen) {
  FieldScene f;
  BaseObject* op = f.AddNode(Onull, "constraint");
  BaseDraw bd;
  Fixed k(op, f.scene.get(), 1.0, false);
  // Opacity 2 shows the pen's limit: 1.0 x 2 is cut to 1, while 0.05 x 2 stays at 0.1.
  EXPECT_FALSE(DrawConstraintField(&k, op, 2.0, Vector(2, 2, 2), 10.0, Vector(1.0, 0.05, 0.05), &bd, nullptr));
  EXPECT_EQ(bd.GetPen(), Vector(1.0, 0.1, 0.1));
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle), 0u);
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), 0u);
  // Finishing is due even when preparation left the constraint not ready.
  EXPECT_EQ(k.finished, 1);
}

TEST(ConstraintFieldDraw, FlatFalloffDrawsNothingButTheBox) {
  FieldScene f;
  BaseObject* op = f.AddNode(Onull, "falloff");
  hostkit::SetParam(op, QuadricsConstraint::kParamShape, GeData(LONG(kFalloffBox)));
  hostkit::SetParam(op, QuadricsConstraint::kParamSize, GeData(Vector(0, 50, 50)));
  QuadricsConstraint c(op, f.scene.get());
  // Spacing 0 evaluates no point at all. Spacing 5 gives a step of 0.5 and 5 x 5 x 5 = 125
  // evaluations, none of which draws a handle because the zero box size makes the factor 0
  // everywhere.
  for (Real spacing : {0.0, 5.0}) {
    BaseDraw bd;
    EXPECT_TRUE(DrawConstraintField(&c, op, 1.0, Vector(1, 1, 1), spacing, Vector(1, 1, 1), &bd, nullptr));
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle), 0u);
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), 12u);
    for (const auto& l : hostkit::Drawn(bd, hostkit::DrawKind::Line))
      for (const Vector& p : l.points) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  }
  EXPECT_EQ(LatticeCount(2.0, 1.0), 5);
  EXPECT_EQ(LatticeCount(0.0, 1.0), 1);
  EXPECT_EQ(LatticeCount(-1.0, 1.0), 0);
  EXPECT_EQ(LatticeCount(2.0, 0.0), 1);
}

}  // namespace
