/*
 * Checks property nodes from creation to use: the flags and defaults of fresh objects, the reading
 * of ids and values, the scaling of radii by the domain's voxel, and the popup lists built from a
 * scene. Most tests build a PropertyScene, whose Make adds a node and has the scene create the
 * engine object through the shared factory. They then set parameters 2001 and 1000 on the host
 * node and call ReadParameters, since a changed parameter shows in the object only after a new
 * reading. The last two tests need no scene: one emits particles through a handler, the other asks
 * the type predicates about bare nodes.
 */
#include "particles/property_objects.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "hostkit/hostkit.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;
using scene_fixture::SceneFixture;

constexpr LONG kScalarNode = 1300037, kVectorNode = 1300038, kIntNode = 1300039, kStateNode = 13000391;

// The scene picks the class from the node type through these rows, so a type used with Make needs
// a row here as well as a registration in PropertyScene.
constexpr EngineClassRow kRows[] = {
    {kScalarNode, MakeEngineObject<Property<double>>},
    {kVectorNode, MakeEngineObject<Property<Vec3D<double>>>},
    {kIntNode, MakeEngineObject<Property<int>>},
    {kStateNode, MakeEngineObject<Property<bool>>},
    {ParticleGroup::kHostType, MakeEngineObject<ParticleGroup>},
};

const EngineFactory& Factory() {
  // The scene is given only a pointer to the factory, so a static keeps it alive for every test
  // that uses it.
  static const EngineFactory factory(kRows);
  return factory;
}

// A scene over the property classes, with their node types registered.
struct PropertyScene : SceneFixture {
  // The types are registered before the factory is set and before any test can call Make.
  PropertyScene() {
    for (LONG id : {kScalarNode, kVectorNode, kIntNode, kStateNode, ParticleGroup::kHostType})
      scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&Factory());
  }
  iBase* Make(LONG type, const char* name) {
    BaseObject* op = AddNode(type, name);
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void;
    // callers that need the pointer check it themselves.
    EXPECT_TRUE(scene->CreateObject(op, type));
    return Obj(op);
  }
};

TEST(PropertyObjects, TheFactoryMakesOneClassPerNodeType) {
  PropertyScene f;
  struct Case {
    LONG node;
    ULONG flags;
  };
  for (const Case c :
       {Case{kScalarNode, 0x402}, Case{kVectorNode, 0x404}, Case{kIntNode, 0x402}, Case{kStateNode, 0x408}}) {
    SCOPED_TRACE(c.node);
    iBase* obj = f.Make(c.node, "p");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetTypeId(), 73);
    EXPECT_EQ(obj->GetCategory(), 6);
    // GetDataFlags only adds bits, so starting from 0 makes the comparison exact.
    ULONG flags = 0;
    obj->GetDataFlags(flags);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(static_cast<iProperty*>(obj)->propertyId, 75);
  }
  // Before any reading the values are the zero values of their types, unlike the 1.0 that a
  // numeric reading falls back to.
  EXPECT_EQ(static_cast<Property<double>*>(f.Make(kScalarNode, "s"))->value, 0.0);
  EXPECT_EQ(static_cast<Property<V>*>(f.Make(kVectorNode, "v"))->value, V());
  EXPECT_FALSE(static_cast<Property<bool>*>(f.Make(kStateNode, "b"))->value);
}

TEST(PropertyObjects, ParametersGiveIdAndValue) {
  PropertyScene f;
  auto* scalar = static_cast<Property<double>*>(f.Make(kScalarNode, "s"));
  auto* vector = static_cast<Property<V>*>(f.Make(kVectorNode, "v"));
  auto* integer = static_cast<Property<int>*>(f.Make(kIntNode, "i"));
  auto* state = static_cast<Property<bool>*>(f.Make(kStateNode, "b"));

  // Absent parameters: id 75 and the engine's fallback values.
  ASSERT_TRUE(scalar->ReadParameters(0));
  EXPECT_EQ(scalar->value, 1.0);
  ASSERT_TRUE(integer->ReadParameters(0));
  EXPECT_EQ(integer->value, 1);

  // The id is stored as a LONG and the value as a double, the types that the reading asks for.
  hostkit::SetParam(scalar->GetHostObject(), 2001, GeData(LONG(3)));
  hostkit::SetParam(scalar->GetHostObject(), 1000, GeData(2.0));
  ASSERT_TRUE(scalar->ReadParameters(0));
  EXPECT_EQ(scalar->propertyId, 3);
  EXPECT_EQ(scalar->value, 2.0);
  // A radius is in voxels; with no domain placed the voxel is 1.
  hostkit::SetParam(scalar->GetHostObject(), 2001, GeData(LONG(0)));
  ASSERT_TRUE(scalar->ReadParameters(0));
  EXPECT_EQ(scalar->value, 2.0);

  hostkit::SetParam(integer->GetHostObject(), 2001, GeData(LONG(0)));
  hostkit::SetParam(integer->GetHostObject(), 1000, GeData(2.9));
  ASSERT_TRUE(integer->ReadParameters(0));
  EXPECT_EQ(integer->value, 2);  // trunc((trunc(2.9) + 0.5) x 1)

  hostkit::SetParam(vector->GetHostObject(), 2001, GeData(LONG(25)));
  hostkit::SetParam(vector->GetHostObject(), 1000, GeData(Vector(1, 2, 3)));
  ASSERT_TRUE(vector->ReadParameters(0));
  EXPECT_EQ(vector->value, V(1, 2, 3));
  hostkit::SetParam(state->GetHostObject(), 1000, GeData(true));
  ASSERT_TRUE(state->ReadParameters(0));
  EXPECT_TRUE(state->value);
}

// The same parameter 2.0 is read twice under a voxel of 0.1. As id 0 it becomes 0.2; as id 3 it is
// 2.0 again, which shows that each reading starts from the parameter and not from the scaled
// value.
TEST(PropertyObjects, RadiiCountVoxelsOfTheSceneDomain) {
  PropertyScene f;
  auto* scalar = static_cast<Property<double>*>(f.Make(kScalarNode, "s"));
  hostkit::SetParam(scalar->GetHostObject(), 1000, GeData(2.0));
  f.scene->UpdateDomain(10.0, 1.0, 0.1);
  hostkit::SetParam(scalar->GetHostObject(), 2001, GeData(LONG(0)));
  ASSERT_TRUE(scalar->ReadParameters(0));
  EXPECT_NEAR(scalar->value, 0.2, 1e-7);
  hostkit::SetParam(scalar->GetHostObject(), 2001, GeData(LONG(3)));
  ASSERT_TRUE(scalar->ReadParameters(0));
  EXPECT_EQ(scalar->value, 2.0);
}

TEST(PropertyObjects, IntegerRadiiRoundHalfUpInVoxels) {
  PropertyScene f;
  auto* integer = static_cast<Property<int>*>(f.Make(kIntNode, "i"));
  BaseObject* host = integer->GetHostObject();
  struct Case {
    LONG id;
    double parameter;
    double voxel;
    int value;
  };
  // The third case gives (-3 + 0.5) x 0.3 = -0.75, where truncation would have given 0. In the
  // fourth, -0.9 becomes 0 and then 0.5 x 2 = 1; flooring the parameter first would have given -1.
  for (const Case c : {
           Case{0, 2.9, 2.0, 5},    // trunc(2.9) = 2, then (2 + 0.5) x 2
           Case{0, 4.9, 0.5, 2},    // (4 + 0.5) x 0.5 = 2.25
           Case{0, -3.0, 0.3, -1},  // floor, not truncation: -0.75 gives -1
           Case{0, -0.9, 2.0, 1},   // the parameter truncates toward zero first
           Case{7, 2.9, 2.0, 2},    // only radii count voxels
       }) {
    SCOPED_TRACE(c.parameter);
    // The domain and both parameters must be in place before the reading, which combines all
    // three.
    f.scene->UpdateDomain(10.0, 1.0, c.voxel);
    hostkit::SetParam(host, 2001, GeData(c.id));
    hostkit::SetParam(host, 1000, GeData(c.parameter));
    ASSERT_TRUE(integer->ReadParameters(0));
    EXPECT_EQ(integer->value, c.value);
    // A start value that no case expects shows that the function really writes its result.
    int value = -99;
    ReadIntegerPropertyValue(*integer, value);  // the id as last read
    EXPECT_EQ(value, c.value);
  }
}

// The first half checks that a copy carries owner, name, id and value. The second half has no host
// node, so the base reading fails and the early returns leave the id and value as they were set.
TEST(PropertyObjects, WithoutItsHostObjectAPropertyKeepsWhatItHad) {
  hostkit::DocFixture doc;
  BaseObject* node = doc.Add(Onull, "gone");
  Property<double> p(node, nullptr);
  p.propertyId = 5;
  p.value = 0.25;
  Property<double> copy(p);
  EXPECT_EQ(copy.GetOwner(), node);
  EXPECT_EQ(copy.GetOwnerName(), String("gone"));
  EXPECT_EQ(copy.propertyId, 5);
  EXPECT_EQ(copy.value, 0.25);

  Property<double> orphan(nullptr, nullptr);
  orphan.propertyId = 5;
  orphan.value = 0.25;
  EXPECT_FALSE(orphan.ReadParameters(0));
  EXPECT_EQ(orphan.propertyId, 5);
  EXPECT_EQ(orphan.value, 0.25);
}

TEST(PropertyObjects, PopupListsThePropertyObjectsButNotTheGroups) {
  std::vector<iBase*> objects;
  std::vector<ParticlePropertyPopupEntry> entries;
  // A null scene is refused and adds no entries.
  EXPECT_FALSE(BuildParticlePropertyPopup(nullptr, objects, entries));
  EXPECT_TRUE(entries.empty());

  PropertyScene f;
  f.Make(ParticleGroup::kHostType, "group");
  ASSERT_TRUE(BuildParticlePropertyPopup(f.scene.get(), objects, entries));
  EXPECT_TRUE(objects.empty());
  // With only a group in the scene there are no objects, yet 24 entries appear, so these do not
  // come from property nodes.
  EXPECT_EQ(entries.size(), 24u);

  iBase* a = f.Make(kScalarNode, "a");
  iBase* b = f.Make(kStateNode, "b");
  // Both lists are emptied so that the second call is judged on its own output.
  objects.clear();
  entries.clear();
  ASSERT_TRUE(BuildParticlePropertyPopup(f.scene.get(), objects, entries));
  // The comparison covers order too: the objects come in the order they were made, and the group
  // is left out.
  EXPECT_EQ(objects, (std::vector<iBase*>{a, b}));
}

// One node of each other kind is added beside the vector node, so a filter that lets any of them
// through makes the object list too long.
TEST(PropertyObjects, VectorPopupListsOnlyVectorPropertiesAndTheVectorEntries) {
  std::vector<iBase*> objects;
  std::vector<ParticlePropertyPopupEntry> entries;
  EXPECT_FALSE(BuildVectorPropertyPopup(nullptr, objects, entries));
  EXPECT_TRUE(entries.empty());

  PropertyScene f;
  f.Make(ParticleGroup::kHostType, "group");
  f.Make(kScalarNode, "scalar");
  iBase* v = f.Make(kVectorNode, "vector");
  f.Make(kStateNode, "state");
  ASSERT_TRUE(BuildVectorPropertyPopup(f.scene.get(), objects, entries));
  EXPECT_EQ(objects, (std::vector<iBase*>{v}));
  // The order counts, and the row with id 0 and an empty label is an entry like the others, which
  // makes ten. The nine other ids are exactly those that IsVectorPropertyObject accepts.
  const std::vector<std::pair<LONG, std::string>> want = {
      {1300038, "PP::Vector"},    {0, ""},
      {1300051, "PP::Color"},     {1300132, "Property::Position"},
      {1300094, "PP::Old Position"}, {1300095, "PP::Velocity"},
      {1300096, "PP::Vorticity"}, {1300097, "PP::Ballistic Force"},
      {1300119, "PP::Normal"},    {1300120, "PP::UV"},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i].id, want[i].first) << i;
    EXPECT_EQ(entries[i].label, String(want[i].second)) << i;
  }
}

TEST(PropertyObjects, VorticityTypeEmissionWithSettingsPointsUp) {
  ParticleFactory factory;
  factory.ResizeCells(1, false);
  ParticleEmissionHandler handler(&factory);
  ParticleEmissionSettings settings(nullptr, nullptr);
  BaseParticleData record;
  record.flags = 0x1103;  // type 1: the defaults create the vorticity entry
  // The same record is emitted with and without settings, so any difference between particles 0
  // and 1 comes from the settings alone.
  handler.EmitParticle(record, V(), &settings, 0);
  handler.EmitParticle(record, V(), nullptr, 1);
  V out;
  EXPECT_TRUE(factory.GetParticle(0)->GetVectorIfPresent(ParticlePropertyId::Vorticity, out));
  EXPECT_EQ(out, V(0, 1, 0));
  // The variable out still holds (0, 1, 0) from particle 0, so the zero expected next proves that
  // this call overwrote it.
  EXPECT_TRUE(factory.GetParticle(1)->GetVectorIfPresent(ParticlePropertyId::Vorticity, out));
  EXPECT_EQ(out, V(0, 0, 0));  // no settings: the default stays

  record.flags = 0x1043;  // type 0
  handler.EmitParticle(record, V(), &settings, 2);
  EXPECT_FALSE(factory.GetParticle(2)->HasProperty(ParticlePropertyId::Vorticity));
}

TEST(PropertyObjectTests, KnowTheScalarAndVectorProperties) {
  hostkit::NodeTypeScope scope({1300037, 1300130, 1300038, 1300132, 13000391, 1300036});
  for (LONG id : {1300037, 1300130, 1300038, 1300132, 13000391, 1300036})
    ASSERT_TRUE(hostkit::RegisterTestType(id, hostimpl::NodeKind::Object, nullptr));
  // The cases take the first and last id of each predicate's list, then two ids that are in
  // neither.
  const struct {
    LONG type;
    Bool scalar, vector;
  } cases[] = {
      {1300037, TRUE, FALSE},  {1300130, TRUE, FALSE},  {1300038, FALSE, TRUE},
      {1300132, FALSE, TRUE},  {13000391, FALSE, FALSE}, {1300036, FALSE, FALSE},
  };
  for (const auto& c : cases) {
    // Each node is allocated by hand and belongs to no document, so the loop frees it itself.
    BaseObject* op = BaseObject::Alloc(c.type);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(IsScalarPropertyObject(op), c.scalar) << c.type;
    EXPECT_EQ(IsVectorPropertyObject(op), c.vector) << c.type;
    BaseObject::Free(op);
  }
  EXPECT_FALSE(IsScalarPropertyObject(nullptr));
  EXPECT_FALSE(IsVectorPropertyObject(nullptr));
}

}  // namespace
