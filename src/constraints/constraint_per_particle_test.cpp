// The attribute and property constraints: their factor tables on particle records, the neutral
// answers without a particle, and the property link read from nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "constraints/constraint_per_particle.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// With both clamps and a 0 to 1 range, a raw measure above 1, such as the sqrt(3) of a missing
// vector, comes out as 1.
constexpr std::uint8_t kClamps = RemapSettings::kClampBelow | RemapSettings::kClampAbove;

// Starting from 1.0 makes the multiplied value equal to the factor itself. The position is left at
// its default and the owner null because neither constraint looks at them.
double ParticleFactor(Constraint& c, TolumParticle* p, bool* passed = nullptr) {
  double value = 1.0;
  const bool r = c.EvaluateParticle(V(), value, nullptr, 0, p);
  if (passed) *passed = r;
  return value;
}

// The default word 0x1003 has bits 0, 1 and 12 set. Numbers outside 0 to 31 wrap, so 33 reads bit
// 1, 34 reads the clear bit 2 and -20 reads bit 12. Bits 20 and 31 lie above the 16-bit word and
// read 0.
TEST(ParticleConstraint_Attribute, OneBitOfTheFlagWord) {
  const struct {
    std::int32_t bit;
    double factor;
  } cases[] = {{2, 0.0}, {0, 1.0}, {1, 1.0}, {12, 1.0}, {33, 1.0}, {34, 0.0}, {20, 0.0}, {31, 0.0}, {-20, 1.0}};
  TolumParticle p;  // flags 0x1003
  ASSERT_EQ(p.flags, 0x1003);
  for (const auto& c : cases) {
    ParticleConstraint_Attribute k;
    k.SetBit(c.bit);
    bool passed = false;
    EXPECT_EQ(ParticleFactor(k, &p, &passed), c.factor) << c.bit;
    // A factor of 0 must also be reported as false, which tells the caller that the particle is
    // blocked.
    EXPECT_EQ(passed, c.factor != 0.0) << c.bit;
  }
}

TEST(ParticleConstraint_Property, FactorsByKind) {
  Property<double> age(nullptr, nullptr), custom(nullptr, nullptr);
  Property<V> vector(nullptr, nullptr);
  Property<bool> state(nullptr, nullptr);
  age.propertyId = ParticlePropertyId::Age;
  // The ids have to match those stored on the particles below, since Measure looks a property up
  // by its id and owner.
  custom.propertyId = 80;
  vector.propertyId = ParticlePropertyId::Normal;
  state.propertyId = 60;

  // Carries none of the properties, so each kind falls back to its default: 1.0 for scalars, (1,
  // 1, 1) for the vector and true for the state.
  TolumParticle bare;
  TolumParticle aged;
  aged.SetScalar(3.0, ParticlePropertyId::Age);
  aged.SetScalar(3.0, ParticlePropertyId::Birth);
  // Serves several rows at once: 1 / 4 of its life leaves 0.75, the custom scalar is 0.25, and the
  // vector's length is sqrt(0.09 + 0.16) = 0.5.
  TolumParticle young;
  young.SetScalar(1.0, ParticlePropertyId::Age);
  young.SetScalar(4.0, ParticlePropertyId::Birth);
  young.SetScalar(0.25, 80);
  young.SetVector(V(0.3, 0.4, 0.0), ParticlePropertyId::Normal);
  young.SetState(true, 60);
  TolumParticle off;
  off.SetState(false, 60);

  struct Case {
    const char* what;
    iProperty* scalar;
    iProperty* vector;
    iProperty* state;
    bool stateValue;
    TolumParticle* particle;
    double raw;
  };
  // The missing-state rows come in a pair because the default of true matches one wanted value and
  // not the other; a default of false would swap their results.
  const Case cases[] = {
      {"age equal to birth", &age, nullptr, nullptr, true, &aged, 0.0},
      {"neither age nor birth", &age, nullptr, nullptr, true, &bare, 0.0},
      {"a quarter of its life", &age, nullptr, nullptr, true, &young, 0.75},
      {"custom scalar", &custom, nullptr, nullptr, true, &young, 0.25},
      {"custom scalar missing", &custom, nullptr, nullptr, true, &bare, 1.0},
      {"vector length", nullptr, &vector, nullptr, true, &young, 0.5},
      {"vector missing", nullptr, &vector, nullptr, true, &bare, std::sqrt(3.0)},
      {"state false wanted, false", nullptr, nullptr, &state, false, &off, 1.0},
      {"state false wanted, true", nullptr, nullptr, &state, false, &young, 0.0},
      {"state false wanted, missing", nullptr, nullptr, &state, false, &bare, 0.0},
      {"state true wanted, missing", nullptr, nullptr, &state, true, &bare, 1.0},
      {"nothing linked", nullptr, nullptr, nullptr, true, &young, 1.0},
  };
  for (const Case& c : cases) {
    ParticleConstraint_Property k;
    k.SetSlots(c.scalar, c.vector, c.state);
    k.SetStateValue(c.stateValue);
    // Needed after SetSlots: the kind starts as kKindNone, and Measure would return 1.0 whatever
    // the slots hold.
    k.Prepare(nullptr);
    // Checked before the remap is set, as Measure reports the unclamped number. The clamps then
    // change only the missing vector, from sqrt(3) to 1.
    EXPECT_DOUBLE_EQ(k.Measure(*c.particle), c.raw) << c.what;
    k.SetRemap(kClamps, 0.0, 1.0, 0.0, 1.0);
    bool passed = false;
    EXPECT_DOUBLE_EQ(ParticleFactor(k, c.particle, &passed), std::min(c.raw, 1.0)) << c.what;
    EXPECT_EQ(passed, c.raw != 0.0) << c.what;
  }
}

TEST(PerParticleConstraints, PassPositionsAndMissingParticlesUnchanged) {
  ParticleConstraint_Attribute attribute;
  ParticleConstraint_Property property;
  Property<V> vector(nullptr, nullptr);
  property.SetSlots(nullptr, &vector, nullptr);
  property.Prepare(nullptr);
  // An intensity of 0 makes any accidental measuring visible, so the unchanged 0.7 below shows
  // that both constraints return before they reach the remap.
  attribute.SetIntensity(0.0);  // would stop any chain it measured in
  property.SetIntensity(0.0);
  for (Constraint* k : {static_cast<Constraint*>(&attribute), static_cast<Constraint*>(&property)}) {
    EXPECT_TRUE(k->UsesParticles());
    double value = 0.7;
    EXPECT_TRUE(k->Evaluate(V(1, 2, 3), value, nullptr, 0));
    EXPECT_EQ(value, 0.7);
    EXPECT_TRUE(k->EvaluateParticle(V(1, 2, 3), value, nullptr, 0, nullptr));
    EXPECT_EQ(value, 0.7);
  }
  // The chain: positions pass, and mode 2 leaves them out for particles too.
  attribute.SetState(kStateEnabled, true);
  // The list holds only the attribute constraint, so the results below depend on whether the
  // chosen mode lets it run.
  const std::vector<iBase*> list{&attribute};
  TolumParticle p;
  double value = 1.0;
  EXPECT_TRUE(EvaluateConstraints(nullptr, list, V(), value, 0));
  EXPECT_TRUE(EvaluateConstraintList(nullptr, list, V(), value, 0, &p, kConstraintsNonParticle));
  EXPECT_EQ(value, 1.0);
  // In this mode the attribute constraint does run. Its default bit 2 is clear in a new particle's
  // flags, and its intensity is 0 as well, so the chain fails and the value drops to 0.
  EXPECT_FALSE(EvaluateConstraintList(nullptr, list, V(), value, 0, &p, kConstraintsParticleOnly));
  EXPECT_EQ(value, 0.0);
}

// Scenes that make property objects and property constraints from nodes.
constexpr LONG kScalarNode = 1399160, kVectorNode = 1399161, kStateNode = 1399162, kPropertyNode = 1399163,
               kAttributeNode = 1399164;
// Each row ties a node type id to the function that makes its engine object, so the link below can
// lead to a real property of each kind.
constexpr EngineClassRow kRows[] = {
    {kScalarNode, MakeEngineObject<Property<double>>},
    {kVectorNode, MakeEngineObject<Property<V>>},
    {kStateNode, MakeEngineObject<Property<bool>>},
    {kPropertyNode, MakeEngineObject<ParticleConstraint_Property>},
    {kAttributeNode, MakeEngineObject<ParticleConstraint_Attribute>},
};

TEST(ParticleConstraint_Property, TheLinkPicksTheSlotAndAScalarItsOwnInputRange) {
  static const EngineFactory factory(kRows);
  // The node types are registered before any node of theirs is added to the scene.
  for (LONG id : {kScalarNode, kVectorNode, kStateNode, kPropertyNode, kAttributeNode})
    scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(&factory);
  BaseObject* scalar = f.AddNode(kScalarNode, "scalar");
  BaseObject* vector = f.AddNode(kVectorNode, "vector");
  BaseObject* state = f.AddNode(kStateNode, "state");
  BaseObject* node = f.AddNode(kPropertyNode, "property");
  BaseObject* attributeNode = f.AddNode(kAttributeNode, "attribute");
  hostkit::SetParam(scalar, iProperty::kParamPropertyId, GeData(LONG(3)));
  hostkit::SetParam(node, ParticleConstraint_Property::kParamScalarMinimum, GeData(2.0));
  hostkit::SetParam(node, ParticleConstraint_Property::kParamScalarMaximum, GeData(6.0));
  // The common minimum of 0.5 differs from the scalar's own 2.0, so the checks can tell which of
  // the two ranges is in force.
  hostkit::SetParam(node, Constraint::kParamInputMinimum, GeData(0.5));
  hostkit::SetParam(node, ParticleConstraint_Property::kParamState, GeData(LONG(0)));
  hostkit::SetParam(attributeNode, ParticleConstraint_Attribute::kParamBit, GeData(LONG(12)));
  // The engine objects are looked up only after this step, once the scene has had the chance to
  // make them from the nodes.
  f.Sync();
  auto* k = dynamic_cast<ParticleConstraint_Property*>(f.Obj(node));
  auto* attribute = dynamic_cast<ParticleConstraint_Attribute*>(f.Obj(attributeNode));
  ASSERT_TRUE(k && attribute);
  ASSERT_TRUE(attribute->ReadParameters(0));
  EXPECT_EQ(attribute->GetBit(), 12);

  // Runs the three steps in the order the constraint needs. ReadParameters comes first so that a
  // range set for an earlier scalar link does not survive a new link, and Prepare runs even after
  // a failed link so that GetKind reflects the emptied slots.
  auto pass = [&](BaseObject* link) {
    hostkit::SetLinkParam(node, ParticleConstraint_Property::kParamProperty, link);
    k->ReadParameters(0);
    const bool resolved = k->ResolveLinks(0);
    k->Prepare(nullptr);
    return resolved;
  };
  ASSERT_TRUE(pass(scalar));
  for (BaseObject* op : {scalar, vector, state}) ASSERT_NE(f.Obj(op), nullptr);
  // Loads the id 3 set on the node, under which the particle's scalar is stored below; the kind
  // does not depend on it.
  static_cast<Property<double>*>(f.Obj(scalar))->ReadParameters(0);
  EXPECT_EQ(k->GetKind(), ParticleConstraint_Property::kKindScalar);
  EXPECT_EQ(k->GetRemap().inputMinimum, 2.0);
  EXPECT_EQ(k->GetRemap().inputMaximum, 6.0);
  TolumParticle p;
  p.SetScalar(5.0, 3);
  EXPECT_DOUBLE_EQ(ParticleFactor(*k, &p), 0.75);  // (5 - 2) / (6 - 2)

  // Relinked to a vector: the common input range again.
  ASSERT_TRUE(pass(vector));
  EXPECT_EQ(k->GetKind(), ParticleConstraint_Property::kKindVector);
  // Back at 0.5 because ReadParameters restored the common range and the vector branch does not
  // touch it.
  EXPECT_EQ(k->GetRemap().inputMinimum, 0.5);
  ASSERT_TRUE(pass(state));
  EXPECT_EQ(k->GetKind(), ParticleConstraint_Property::kKindState);
  // A custom state (id 75) of this node's own, false as 1005 asks.
  p.SetState(false, 75, state);
  EXPECT_EQ(ParticleFactor(*k, &p), 1.0);
  p.SetState(true, 75, state);
  // The wanted state is false, so a stored true is a mismatch and gives 0.
  EXPECT_EQ(ParticleFactor(*k, &p), 0.0);

  // A link to something that is no property: resolved, nothing linked, factor of 1.0 remapped.
  ASSERT_TRUE(pass(attributeNode));
  EXPECT_EQ(k->GetKind(), ParticleConstraint_Property::kKindNone);
  // No link: the link step fails.
  EXPECT_FALSE(pass(nullptr));
  // The slots are cleared before the link is read, so the failed step leaves nothing of the
  // earlier links for Prepare to pick.
  EXPECT_EQ(k->GetKind(), ParticleConstraint_Property::kKindNone);
}

}  // namespace
