/*
 * Checks how the gradient constraint measures distance, scales host units and handles the life of
 * its gradient. The first tests set the constraint up by hand and evaluate it without Prepare. The
 * later ones build a scene around one gradient node, change its parameters or links, and call the
 * matching read or resolve step again before looking at the result. A linear ramp makes the
 * expected factors equal to the gradient parameter.
 */
#include "constraints/constraint_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/direction_source.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "host/gradient.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Clamping both ends of the range 0 to 1 keeps each factor within it.
constexpr std::uint8_t kClamps = RemapSettings::kClampBelow | RemapSettings::kClampAbove;

// The host object's default ramp: black at 0, white at 1, linear.
Gradient Ramp() {
  // On this ramp the red component equals t, so a measured factor shows the gradient parameter
  // directly.
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  return g;
}

struct Case {
  const char* name;
  std::int32_t mode;
  double length;
  bool positiveOnly, squared;
  V local;  // in the reference's frame
  double factor;
  bool result;
};

// The edge cases of the host defaults (y axis, length 100, both sides, not squared, scale 1).
TEST(GradientConstraint, EdgeCases) {
  const Gradient ramp = Ramp();
  // Some cases by number: the radial point (-30, 0, -40) lies 50 away, giving 0.5. A length of 0
  // turns 1e-9 / 0 into infinity, which ends at 1, while a point on the plane returns 0 before the
  // division. With a NaN length the test t < 1 fails, so the result is 1 as well.
  const Case cases[] = {
      {"half the length", kGradientAxisY, 100, false, false, V(0, 50, 0), 0.5, true},
      {"the negative side counts too", kGradientAxisY, 100, false, false, V(0, -50, 0), 0.5, true},
      {"beyond the length", kGradientAxisY, 100, false, false, V(0, 150, 0), 1.0, true},
      {"positive side only", kGradientAxisY, 100, true, false, V(0, -50, 0), 0.0, false},
      {"positive side only, positive point", kGradientAxisY, 100, true, false, V(0, 50, 0), 0.5, true},
      {"squared", kGradientAxisY, 100, false, true, V(0, 50, 0), 0.25, true},
      {"other axes ignored", kGradientAxisX, 100, false, false, V(-25, 80, 3), 0.25, true},
      {"z axis", kGradientAxisZ, 100, false, false, V(9, 9, -75), 0.75, true},
      {"radial ignores the side", kGradientRadial, 100, true, false, V(-30, 0, -40), 0.5, true},
      {"radial squared", kGradientRadial, 100, false, true, V(0, -50, 0), 0.25, true},
      {"on the axis plane", kGradientAxisY, 100, false, false, V(40, 0, 40), 0.0, false},
      {"length 0", kGradientAxisY, 0, false, false, V(0, 1e-9, 0), 1.0, true},
      {"length 0 on the plane", kGradientAxisY, 0, false, false, V(7, 0, 0), 0.0, false},
      {"an unknown mode", 4, 100, false, false, V(0, 50, 0), 0.0, false},
      {"a length that is no number", kGradientAxisY, std::nan(""), false, false, V(0, 50, 0), 1.0, true},
      {"a negative length", kGradientAxisY, -100, false, false, V(0, 50, 0), 0.0, false},
  };
  // The reference stands at (10, -20, 5) turned a quarter about z: local y is world -x.
  const Matrix reference(Vector(10, -20, 5), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  for (const Case& c : cases) {
    GradientConstraint g;
    g.SetRemap(kClamps, 0.0, 1.0, 0.0, 1.0);
    g.SetGradient(&ramp);
    g.SetSettings(c.mode, c.length, c.positiveOnly, c.squared);
    g.SetReference(reference);
    // Evaluate undoes this transform with the inverse matrix, so the cases can be written in local
    // coordinates. Local (0, 50, 0) becomes world (-40, -20, 5).
    const Vector w = reference * Vector(c.local.x, c.local.y, c.local.z);
    // Starting at 2 shows that the factor is multiplied into the value and does not replace it.
    double value = 2.0;
    EXPECT_EQ(g.Evaluate(V(w.x, w.y, w.z), value, nullptr, 0), c.result) << c.name;
    EXPECT_NEAR(value, 2.0 * c.factor, 1e-12) << c.name;
  }
}

TEST(GradientConstraint, WithoutAGradientNeutral) {
  GradientConstraint g;
  g.SetRemap(kClamps, 0.0, 1.0, 0.0, 1.0);
  double value = 0.7;
  // Without a gradient Evaluate returns before it computes t, so the value can be compared
  // exactly.
  EXPECT_TRUE(g.Evaluate(V(0, 50, 0), value, nullptr, 0));
  EXPECT_EQ(value, 0.7);
}

// The length of an alignment source's vector replaces the axis distance.
class FixedDirection : public iBase, public iDirectionSource {
 public:
  FixedDirection(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  int GetCategory() const override { return kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The vector follows z alone, so a point far out along y still has length 0; this tells the
  // source apart from the y axis mode.
  V GetDirectionAt(const V& p, std::int64_t) override { return V(0, 0, p.z); }
};

constexpr LONG kGradientNode = 1399400, kDirectionNode = 1399401;
constexpr EngineClassRow kRows[] = {
    {kGradientNode, MakeEngineObject<GradientConstraint>},
    {kDirectionNode, MakeEngineObject<FixedDirection>},
};

// A scene with one gradient node: y axis mode, length 100, both sides, not squared. Tests change
// parameters on op and read the constraint through Sync.
struct GradientScene {
  GradientScene() : factory(kRows) {
    for (LONG id : {kGradientNode, kDirectionNode}) scene_fixture::RegisterNodeType(id);
    f.scene->SetFactory(&factory);
    op = f.AddNode(kGradientNode, "gradient");
    const Gradient ramp = Ramp();
    hostkit::SetParam(op, GradientConstraint::kParamGradient, GeData(CUSTOMDATATYPE_GRADIENT, ramp));
    hostkit::SetParam(op, GradientConstraint::kParamMode, GeData(LONG(kGradientAxisY)));
    hostkit::SetParam(op, GradientConstraint::kParamLength, GeData(100.0));
    // Set explicitly because ReadParameters takes squared as true when the parameter is missing.
    hostkit::SetParam(op, GradientConstraint::kParamSquared, GeData(FALSE));
    hostkit::SetParam(op, Constraint::kParamClampBelow, GeData(TRUE));
    hostkit::SetParam(op, Constraint::kParamClampAbove, GeData(TRUE));
  }
  // The scene is synchronised before the lookup, and the parameters and links are then read by
  // hand, so the returned constraint reflects what is set on op at this moment.
  GradientConstraint& Sync() {
    f.Sync();
    auto* g = dynamic_cast<GradientConstraint*>(f.Obj(op));
    EXPECT_NE(g, nullptr);
    g->ReadParameters(0);
    g->ResolveLinks(0);
    return *g;
  }
  // Starting from 1, the value returned is the factor itself, and a neutral constraint gives
  // exactly 1.
  double Factor(GradientConstraint& g, const V& p, void* owner) {
    double value = 1.0;
    g.Evaluate(p, value, owner, 0);
    return value;
  }

  // Declared before f, so it is destroyed after the scene that was given a pointer to it.
  EngineFactory factory;
  scene_fixture::SceneFixture f;
  BaseObject* op = nullptr;
};

TEST(GradientConstraint, ReadsTheLengthAndTheReferenceInSimulationUnits) {
  GradientScene s;
  s.f.scene->UpdateDomain(1.0, 2.0, 0.5);  // host units x 2
  BaseObject* reference = s.f.AddNode(Onull, "reference");
  reference->SetMg(Matrix(Vector(0, 10, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  hostkit::SetLinkParam(s.op, GradientConstraint::kParamReference, reference);
  GradientConstraint& g = s.Sync();
  // The length of 100 doubles to 200, and the reference's height of 10 to 20. The point at y = 120
  // is then 100 above the reference, and 100 / 200 gives 0.5.
  EXPECT_DOUBLE_EQ(g.GetLength(), 200.0);
  EXPECT_DOUBLE_EQ(g.GetLengthUsed(), 200.0);
  EXPECT_DOUBLE_EQ(g.GetReference().off.y, 20.0);
  g.Prepare(nullptr);
  EXPECT_TRUE(g.HasState(kStateDataReady));
  EXPECT_NEAR(s.Factor(g, V(0, 120, 0), nullptr), 0.5, 1e-12);  // host y 60: 50 above the reference

  // Without a reference link the constraint's own object is the reference.
  hostkit::SetLinkParam(s.op, GradientConstraint::kParamReference, nullptr);
  s.op->SetMg(Matrix(Vector(0, -5, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  // The object's matrix is read only during link resolution, so moving the object takes effect
  // with this call: -5 becomes -10.
  g.ResolveLinks(0);
  EXPECT_DOUBLE_EQ(g.GetReference().off.y, -10.0);
  g.Finish();
}

// The chain's data lives from Prepare to Finish: an evaluation after Finish is neutral, and a
// second owner prepared after the first one finished is gated as well (the scene runs the owners
// of an iterative group one after the other: prepare, execute, finish).
TEST(GradientConstraint, TwoOwnersOneAfterTheOtherAreBothGated) {
  GradientScene s;
  s.f.scene->UpdateDomain(1.0, 1.0, 0.5);
  GradientConstraint& g = s.Sync();
  // Only the addresses of these two serve as distinct owners; their values are not used.
  int ownerA = 0, ownerB = 0;
  for (void* owner : {static_cast<void*>(&ownerA), static_cast<void*>(&ownerB)}) {
    g.Prepare(owner);
    EXPECT_TRUE(g.HasState(kStateDataReady));
    EXPECT_NEAR(s.Factor(g, V(0, 25, 0), owner), 0.25, 1e-12);
    g.Finish();
    EXPECT_FALSE(g.HasState(kStateDataReady));
    EXPECT_EQ(g.GetGradient(), nullptr);
    // The pointer is null after Finish, so the factor falls back from 0.25 to 1.
    EXPECT_EQ(s.Factor(g, V(0, 25, 0), owner), 1.0);
  }
  // No gradient in the parameter: not ready, neutral.
  hostkit::SetParam(s.op, GradientConstraint::kParamGradient, GeData(0.0));
  // A plain number in the parameter is no gradient, so the read gives null, and the second attempt
  // in Prepare finds none either.
  g.ReadParameters(0);
  g.Prepare(nullptr);
  EXPECT_FALSE(g.HasState(kStateDataReady));
  EXPECT_EQ(s.Factor(g, V(0, 25, 0), nullptr), 1.0);
}

TEST(GradientConstraint, AnAlignmentSourceGivesTheDistance) {
  GradientScene s;
  s.f.scene->UpdateDomain(1.0, 1.0, 0.5);
  BaseObject* direction = s.f.AddNode(kDirectionNode, "direction");
  hostkit::SetLinkParam(s.op, GradientConstraint::kParamAlignment, direction);
  GradientConstraint& g = s.Sync();
  auto* source = dynamic_cast<FixedDirection*>(s.f.Obj(direction));
  ASSERT_EQ(g.GetAlignmentSource(), source);
  g.Prepare(nullptr);
  EXPECT_NEAR(s.Factor(g, V(0, 0, -75), nullptr), 0.75, 1e-12);  // |v| = 75, whatever y says
  // The y axis mode would give 0.9 here; the source's vector has length 0, so the factor is 0.
  EXPECT_EQ(s.Factor(g, V(0, 90, 0), nullptr), 0.0);

  // A copy finds its source at its own link resolution.
  std::unique_ptr<iBase> clone(g.Clone());
  auto* copy = static_cast<GradientConstraint*>(clone.get());
  EXPECT_EQ(copy->GetAlignmentSource(), nullptr);
  // Copy and original point at the same gradient; only the ports are left behind.
  EXPECT_EQ(copy->GetGradient(), g.GetGradient());
  copy->ResolveLinks(0);
  EXPECT_EQ(copy->GetAlignmentSource(), source);

  // The emptied link drops the source.
  hostkit::SetLinkParam(s.op, GradientConstraint::kParamAlignment, nullptr);
  g.ResolveLinks(0);
  EXPECT_EQ(g.GetAlignmentSource(), nullptr);
  // With the source gone the y axis mode applies again: 90 / 100 = 0.9.
  EXPECT_NEAR(s.Factor(g, V(0, 90, 0), nullptr), 0.9, 1e-12);
  g.Finish();
}

}  // namespace
