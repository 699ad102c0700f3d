/*
 * Drives the point-data-to-grid emitter by hand in small scenes and compares the channel cells
 * with values worked out beforehand. PointScene builds host nodes, lets the scene sync them into
 * engine objects and hands both to the tests. A test adds channels, values and a point source,
 * links them to an emitter, then calls Step, which reads parameters, resolves links and runs the
 * workers. The averages reach the channels in Finish, which the tests call themselves, so state
 * that Finish lets go has to be checked before it. ExpectBall does the cell check for a single
 * source point.
 */
#include "emitters/particle_to_grid_emitter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "channels/channel_pair.h"
#include "constraints/constraint.h"
#include "constraints/constraint_per_particle.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/scene_test_fixture.h"
#include "emitters/emitter_test_support.h"
#include "geometry/mesh_node.h"
#include "host/gradient.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;
using Emitter = ParticleToGridEmitter;

// These ids tie three things together: the rows of kRows, the node types registered with the host
// and the type passed to Add. A partner class used in a test needs its id in kRows, or neither the
// registration loop nor the factory knows it.
constexpr LONG kEmitterNode = 1300008, kGroupNode = 1300036, kValueNode = 1300013, kScalarNode = 1300027,
               kVectorNode = 1300030, kDurationNode = 1028240, kScalarPropertyNode = 1300037,
               kVectorPropertyNode = 1300038, kMeshNode = 1300143, kConstraintNode = 1399320,
               kVelocityNode = 1399321, kAttributeNode = 1300092, kPropertyGateNode = 1300093;
// Literals in the tests rest on this size: 0.14 is the default radius of 1.4 cells, and 0.85 is
// the centre of cell 8, (8 + 0.5) x 0.1. Changing it means reworking those numbers.
constexpr double kCell = 0.1;


// The scene's factory and the constructor's registration loop both go through this table, so one
// new row serves both.
constexpr EngineClassRow kRows[] = {
    {kEmitterNode, MakeEngineObject<ParticleToGridEmitter>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kValueNode, MakeEngineObject<ChannelValue>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {kDurationNode, MakeEngineObject<Duration>},
    {kScalarPropertyNode, MakeEngineObject<Property<double>>},
    {kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>},
    {kMeshNode, MakeEngineObject<Mesh>},
    {kConstraintNode, MakeEngineObject<emitter_test::ScaleConstraint>},
    {kVelocityNode, MakeEngineObject<VelocityGridChannel<Vec3D<double>, GridD>>},
    {kAttributeNode, MakeEngineObject<ParticleConstraint_Attribute>},
    {kPropertyGateNode, MakeEngineObject<ParticleConstraint_Property>},
};


// A scene at cell size 0.1 whose simulation space is its host space; one channel of 16 cells a
// side from the origin; the emitter's partners, driven by hand.
struct PointScene {
  // Node types are registered before the root node of such a type is added, and the factory is set
  // before the first Sync, which comes with the first Add. The step of 0.125 is the factor the
  // per-second cases expect; the simulated time of 0.25 decides which time windows are open.
  PointScene() : factory(kRows) {
    scene_fixture::RegisterNodeType(kSceneRootType);
    for (const EngineClassRow& row : kRows) scene_fixture::RegisterNodeType(row.pluginId);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<emitter_test::ThreadsScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->GetFrameTime().step = 0.125;
    scene->GetFrameTime().simulatedTime = 0.25;
  }
  // Syncing after each insertion gives the node its engine object at once, so Get can be called on
  // the returned node straight away.
  BaseObject* Add(LONG type, const char* name) {
    BaseObject* op = doc.Add(type, name, root);
    Sync();
    return op;
  }
  void Sync() { scene->SyncWithHost(doc.doc()); }
  // The first category that holds the node decides: if its object is not a T, the result is null
  // and no further category is searched. Callers mostly dereference the result directly, so T has
  // to match the node's type.
  template <class T>
  T* Get(BaseObject* op) {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(op)) return dynamic_cast<T*>(obj);
    return nullptr;
  }
  // The initial value reaches scalar channels only; vector and velocity channels ignore the
  // argument. The limits of a million either way leave ample room for the small values emitted
  // here.
  BaseObject* AddChannel(LONG type, double initial = 0.0) {
    BaseObject* op = Add(type, "channel");
    if (type == kVelocityNode) {
      // Staggered faces: a sample at a cell centre lies between two faces of its axis.
    } else if (type == kVectorNode) {
      hostkit::SetParam(op, kChannelParamMaximum, GeData(Vector(1e6, 1e6, 1e6)));
      hostkit::SetParam(op, kChannelParamMinimum, GeData(Vector(-1e6, -1e6, -1e6)));
    } else {
      hostkit::SetParam(op, kChannelParamMaximum, GeData(1e6));
      hostkit::SetParam(op, kChannelParamMinimum, GeData(-1e6));
      hostkit::SetParam(op, kChannelParamInitial, GeData(initial));
    }
    // Parameters are read before the grid is fitted, so the settings written above are in place by
    // then. The bounds of 1.6 at cell size 0.1 give the 16 cells a side.
    iBase* ch = Get<iBase>(op);
    ch->ReadParameters(0);
    ch->FitToBounds(V{}, V{1.6, 1.6, 1.6});
    return op;
  }
  // A "Container::Channel/Value" on a channel with a fixed value, optionally a property.
  BaseObject* AddValue(BaseObject* channel, double scalar, const Vector& vector = Vector(),
                       BaseObject* property = nullptr) {
    // Scalar and vector are both written whatever the channel is; the kind of channel decides
    // which one counts. With a property linked, the tests expect the particle's value instead of
    // the fixed one.
    BaseObject* op = Add(kValueNode, "value");
    hostkit::SetLinkParam(op, ChannelValue::kParamChannel, channel);
    hostkit::SetParam(op, ChannelValue::kParamScalar, GeData(scalar));
    hostkit::SetParam(op, ChannelValue::kParamVector, GeData(vector));
    if (property) hostkit::SetLinkParam(op, ChannelValue::kParamProperty, property);
    return op;
  }
  // A group whose particles of type `type` sit at the given places.
  BaseObject* AddGroup(const std::vector<V>& places, LONG type = 0) {
    // The value range is updated once the positions are in place. Particles keep the order of the
    // places, so a test can reach the i-th one through GetFactory(type)->GetParticle(i) and give
    // it properties afterwards.
    BaseObject* op = Add(kGroupNode, "group");
    ParticleGroup& g = *Get<ParticleGroup>(op);
    for (const V& p : places) g.NewParticle(type)->position = p;
    g.UpdateValueRange();
    return op;
  }
  // The emitter with weights 1 and 1, radius 1.4 cells unless the test writes them.
  BaseObject* AddEmitter(BaseObject* source, std::initializer_list<BaseObject*> values,
                         std::initializer_list<BaseObject*> constraints = {}) {
    // A null source leaves the link unset, which the failure cases use. The search radius is not
    // written here, so the 1.4 cells come from the engine's own fallback.
    BaseObject* op = Add(kEmitterNode, "emitter");
    if (source) hostkit::SetLinkParam(op, Emitter::kParamSource, source);
    for (BaseObject* v : values) hostkit::AddToList(op, Emitter::kParamEntries, v);
    for (BaseObject* c : constraints) hostkit::AddToList(op, Emitter::kParamConstraints, c);
    hostkit::SetParam(op, Emitter::kParamWeightA, GeData(1.0));
    hostkit::SetParam(op, Emitter::kParamWeightB, GeData(1.0));
    return op;
  }
  // Two passes, so that within these categories no link is resolved while another object still has
  // unread parameters. Return values are dropped: an object that fails does not keep the others
  // from being read.
  void ReadAll() {
    for (LONG c : {kCategorySettings, kCategoryParticle, kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : {kCategorySettings, kCategoryParticle, kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
  }
  // One pass on `workers` workers, run last first; Finish is left to the caller.
  Emitter& Step(BaseObject* emitterNode, LONG workers) {
    // The thread count is set before the run because the emitter cuts its cell range into one slab
    // per worker. With Finish left out, the caller can still look at the ready state, the read
    // particles and the mesh tree, and the channels have not yet received anything.
    scene->SetThreads(workers);
    ReadAll();
    Emitter& e = *Get<Emitter>(emitterNode);
    e.MarkDirty(false);
    emitter_test::RunOnWorkers(e, workers);
    return e;
  }
  const GridD& Scalar(BaseObject* channel) { return *Get<ScalarChannelD>(channel)->GetGrid(0); }

  // Members are destroyed in reverse order, so the scene goes first while the factory it points to
  // and the document it was synced with still exist. Keep the scene declared last.
  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<emitter_test::ThreadsScene> scene;
};

// Cell centres within the radius of a point receive the value, every other cell none.
void ExpectBall(const GridD& g, const V& point, double radius, double value, double rest, const char* name) {
  // With one source point the average is the same in each covered cell, so one value describes the
  // whole ball. The comparison with the radius is strict; a test point that puts a centre exactly
  // on the radius would leave the result to rounding. The fatal assert ends only this helper, at
  // the first wrong cell.
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) {
        const V c{(i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell};
        const bool inside = Length(c - point) < radius;
        ASSERT_NEAR(g.At(i, j, k), inside ? value : rest, 1e-6) << name << " " << i << " " << j << " " << k;
      }
}

TEST(ParticleToGridEmitter, ClassAndStage) {
  PointScene s;
  Emitter& e = *s.Get<Emitter>(s.Add(kEmitterNode, "emitter"));
  EXPECT_EQ(e.GetTypeId(), 8);
  EXPECT_EQ(e.GetCategory(), kCategoryEmitter);
  ULONG flags = 0;
  e.GetDataFlags(flags);
  // 0xC0 is bits 6 and 7, the grid and the particle bit. GetDataFlags adds its bits to the mask it
  // is given, hence the start from zero.
  EXPECT_EQ(flags, 0xC0u);
  EXPECT_EQ(e.GetStageMask(), 1u << kStageOperators);
  // Nothing was written to the node, so the values checked below are the fallbacks that
  // ReadParameters puts in place.
  ASSERT_TRUE(e.ReadParameters(0));
  EXPECT_EQ(e.GetPriority(), 20);
  EXPECT_NEAR(e.GetSearchRadius(), 1.4 * kCell, 1e-8);  // engine fallback 1.4 cells
  EXPECT_EQ(e.GetSettings().writeMode, kEmissionModeAdd);
  EXPECT_TRUE(e.GetSettings().interpolate);
}

TEST(ParticleToGridEmitter, LinksAndTheirFailures) {
  struct Case {
    const char* name;
    bool source;
    int entries;  // 0 no list, 1 a list without channel values, 2 a channel value
    bool resolved;
  };
  const Case cases[] = {
      {"complete", true, 2, true},
      {"no source", false, 2, false},
      {"no target list", true, 0, false},
      {"no target entries", true, 1, false},
  };
  // The entries steps build on each other: at 1 the list holds the bare channel, which is no
  // channel value, and at 2 a value follows it. The complete case therefore also shows that a
  // foreign node in the list is passed over.
  for (const Case& c : cases) {
    PointScene s;
    BaseObject* channel = s.AddChannel(kScalarNode);
    BaseObject* group = s.AddGroup({V{0.8, 0.8, 0.8}});
    BaseObject* op = s.AddEmitter(c.source ? group : nullptr, {});
    if (c.entries >= 1) hostkit::AddToList(op, Emitter::kParamEntries, channel);
    if (c.entries == 2) hostkit::AddToList(op, Emitter::kParamEntries, s.AddValue(channel, 1.0));
    s.ReadAll();
    Emitter& e = *s.Get<Emitter>(op);
    // ReadAll has already resolved the links once but drops the result, so they are resolved again
    // here to get it. This also shows that a second call gives a usable answer.
    EXPECT_EQ(e.ResolveLinks(0), c.resolved) << c.name;
    // Nothing resolved is nothing emitted.
    e.MarkDirty(false);
    // Prepare, Finish and ReleaseLinks run in the unresolved cases too: they have to cope with
    // missing links, and the entry list has to be empty afterwards either way.
    e.Prepare(0);
    EXPECT_EQ(e.HasState(kStateDataReady), c.resolved) << c.name;
    e.Finish();
    e.ReleaseLinks();
    EXPECT_TRUE(e.GetPortData().entries.empty());
  }
}

// One particle without properties: every cell centre within the radius gets factor x wA x wB x
// the value, whatever the radius (radius / R is 1).
TEST(ParticleToGridEmitter, WeightsOfAParticleWithoutProperties) {
  struct Case {
    const char* name;
    double weightA, weightB, radiusCells;
    bool perSecond;
    double expected;  // per covered cell, of a value of 2
  };
  // The per-second case gives 2 x 3 x 2 x 0.125 = 1.5 per covered cell. The zero-weight cases
  // leave the covered cells at the channel's initial value.
  const Case cases[] = {
      {"unit weights", 1.0, 1.0, 1.4, false, 2.0},
      {"weights multiply", 2.0, 3.0, 1.4, false, 12.0},
      {"a larger radius covers more, same value", 2.0, 3.0, 2.5, false, 12.0},
      {"per second: the substep length", 2.0, 3.0, 1.4, true, 12.0 * 0.125},
      {"weight A at 0 emits zeros", 0.0, 3.0, 1.4, false, 0.0},
      {"weight B at 0 emits zeros", 2.0, 0.0, 1.4, false, 0.0},
  };
  for (const Case& c : cases) {
    PointScene s;
    // The point lies midway between cell centres in x and z and on a centre in y. At radius 0.14
    // that covers 2 x 3 x 2 = 12 cells, the farthest about 0.122 away.
    const V point{0.8, 0.75, 0.8};
    BaseObject* channel = s.AddChannel(kScalarNode, 0.5);
    BaseObject* op = s.AddEmitter(s.AddGroup({point}), {s.AddValue(channel, 2.0)});
    hostkit::SetParam(op, Emitter::kParamWeightA, GeData(c.weightA));
    hostkit::SetParam(op, Emitter::kParamWeightB, GeData(c.weightB));
    hostkit::SetParam(op, Emitter::kParamSearchRadius, GeData(c.radiusCells));
    hostkit::SetParam(op, Emitter::kParamPerSecond, GeData(Bool(c.perSecond)));
    Emitter& e = s.Step(op, 2);
    ASSERT_TRUE(e.HasState(kStateDataReady)) << c.name;
    e.Finish();
    // The channel starts at 0.5 and the default write mode adds, so covered cells hold 0.5 plus
    // the emission and the others stay at 0.5.
    ExpectBall(s.Scalar(channel), point, c.radiusCells * kCell, 0.5 + c.expected, 0.5, c.name);
  }
}

// Falloff 2 weights each point by the gradient's first component at distance / R.
TEST(ParticleToGridEmitter, GradientFalloff) {
  for (LONG falloff : {0, 2}) {
    PointScene s;
    const V point{0.8, 0.8, 0.8};
    BaseObject* channel = s.AddChannel(kScalarNode);
    BaseObject* op = s.AddEmitter(s.AddGroup({point}), {s.AddValue(channel, 4.0)});
    // The first component falls from 1 at position 0 to 0 at position 1, while the other two stay
    // at 0.5. Reading a wrong component would give 4 x 0.5 = 2 instead of the expected value.
    // Falloff 0 gets the same gradient and must ignore it.
    Gradient g;
    g.InsertKnot(GradientKnot{Vector(1.0, 0.5, 0.5), 1.0, 0.0, 0.5});
    g.InsertKnot(GradientKnot{Vector(0.0, 0.5, 0.5), 1.0, 1.0, 0.5});
    hostkit::SetParam(op, Emitter::kParamGradient, GeData(CUSTOMDATATYPE_GRADIENT, g));
    hostkit::SetParam(op, Emitter::kParamFalloff, GeData(falloff));
    Emitter& e = s.Step(op, 2);
    const double R = e.GetSearchRadius();
    e.Finish();
    const GridD& grid = s.Scalar(channel);
    // Both cells lie about 0.0866 from the point, one on each side. With R = 0.14 the ratio is
    // about 0.619, so falloff 2 gives about 4 x 0.381 = 1.53.
    for (std::int32_t i : {7, 8}) {
      const double d = Length(V{(i + 0.5) * kCell, 0.85, 0.85} - point);
      EXPECT_NEAR(grid.At(i, 8, 8), falloff == 2 ? 4.0 * (1.0 - d / R) : 4.0, 1e-6) << falloff << " " << i;
    }
  }
}

// Mass (9) and radius (0) of the particle weight it; a property entry takes the particle's value.
TEST(ParticleToGridEmitter, PropertiesWeightAndValue) {
  PointScene s;
  const V point{0.8, 0.8, 0.75};
  BaseObject* group = s.AddGroup({point});
  TolumParticle& p = *s.Get<ParticleGroup>(group)->GetFactory(0)->GetParticle(0);
  // The doubled mass and the halved radius cancel, so the weight is 1 and the cells show the plain
  // values. A particle without these properties counts as mass 1 and radius R, which is why the
  // earlier weight cases reduce to weight A x weight B.
  p.SetScalar(2.0, ParticlePropertyId::Mass);
  p.SetScalar(0.07, ParticlePropertyId::Radius);  // half of R = 0.14
  p.SetScalar(5.0, 3);                             // density
  BaseObject* density = s.Add(kScalarPropertyNode, "PP::Density");
  hostkit::SetParam(density, iProperty::kParamPropertyId, GeData(LONG(3)));
  BaseObject* fixed = s.AddChannel(kScalarNode);
  BaseObject* byProperty = s.AddChannel(kScalarNode);
  // The second entry keeps a fixed value of 2 beside its property, so a result of 5 can only come
  // from the particle.
  BaseObject* op = s.AddEmitter(group, {s.AddValue(fixed, 2.0), s.AddValue(byProperty, 2.0, Vector(), density)});
  s.Step(op, 1).Finish();
  // weight = 2 x 1 x (1 / 0.14) x 0.07 x 1 = 1
  ExpectBall(s.Scalar(fixed), point, 0.14, 2.0, 0.0, "fixed value");
  ExpectBall(s.Scalar(byProperty), point, 0.14, 5.0, 0.0, "property value");
}

TEST(ParticleToGridEmitter, VectorEntries) {
  PointScene s;
  const V point{0.75, 0.8, 0.8};
  BaseObject* group = s.AddGroup({point});
  // The id given here and the one on the property node below must agree, since the entry finds the
  // particle's vector by it. The fixed (9, 9, 9) differs from each component, so a fallback to it
  // would show.
  s.Get<ParticleGroup>(group)->GetFactory(0)->GetParticle(0)->SetVector(V{1, 2, 3}, 34);
  BaseObject* normal = s.Add(kVectorPropertyNode, "PP::Normal");
  hostkit::SetParam(normal, iProperty::kParamPropertyId, GeData(LONG(34)));
  BaseObject* fixed = s.AddChannel(kVectorNode);
  BaseObject* byProperty = s.AddChannel(kVectorNode);
  BaseObject* op = s.AddEmitter(
      group, {s.AddValue(fixed, 0.0, Vector(-1, 0, 4)), s.AddValue(byProperty, 0.0, Vector(9, 9, 9), normal)});
  s.Step(op, 3).Finish();
  const double fixedValue[3] = {-1, 0, 4}, propertyValue[3] = {1, 2, 3};
  for (int c = 0; c < 3; ++c) {
    ExpectBall(*s.Get<VectorChannelD>(fixed)->GetGrid(c), point, 0.14, fixedValue[c], 0.0, "fixed");
    ExpectBall(*s.Get<VectorChannelD>(byProperty)->GetGrid(c), point, 0.14, propertyValue[c], 0.0, "property");
  }
}

// Outside the window nothing; inside only the time-step scaling is switched on: the window's
// envelope (0.75 here) is not multiplied in.
TEST(ParticleToGridEmitter, TimeWindowGatesButDoesNotWeight) {
  struct Case {
    const char* name;
    double start;
    bool perSecond;
    bool ready;
    double expected;
  };
  // At simulated time 0.25 the window from 0 with length 1 is open and the one starting at 5 is
  // not. Were the envelope multiplied in, the two inside cases would give 0.09375 and 0.75 instead
  // of 0.125 and 1.
  const Case cases[] = {
      {"outside", 5.0, true, false, 0.0},
      {"inside, per second", 0.0, true, true, 0.125},
      {"inside, per substep", 0.0, false, true, 1.0},
  };
  for (const Case& c : cases) {
    PointScene s;
    const V point{0.8, 0.8, 0.8};
    BaseObject* channel = s.AddChannel(kScalarNode);
    BaseObject* window = s.Add(kDurationNode, "window");
    hostkit::SetParam(window, Duration::kParamStart, GeData(c.start));
    hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
    hostkit::SetParam(window, Duration::kParamGap, GeData(1.0));
    BaseObject* op = s.AddEmitter(s.AddGroup({point}), {s.AddValue(channel, 1.0)});
    hostkit::SetLinkParam(op, Emitter::kParamTimeWindow, window);
    hostkit::SetParam(op, Emitter::kParamPerSecond, GeData(Bool(c.perSecond)));
    Emitter& e = s.Step(op, 2);
    EXPECT_EQ(e.HasState(kStateDataReady), c.ready) << c.name;
    EXPECT_EQ(e.GetWindowFactor(), c.ready ? 1.0 : 0.0) << c.name;
    e.Finish();
    ExpectBall(s.Scalar(channel), point, 0.14, c.expected, 0.0, c.name);
  }
}

TEST(ParticleToGridEmitter, ASearchRadiusOfZeroOrLessIsNotReady) {
  // NaN is listed because it compares false with everything: a check written as radius <= 0 would
  // let it pass. Finish still runs after the refused Prepare and must leave the cells at exactly
  // zero.
  for (double radius : {0.0, -1.0, std::nan("")}) {
    PointScene s;
    BaseObject* channel = s.AddChannel(kScalarNode);
    BaseObject* op = s.AddEmitter(s.AddGroup({V{0.8, 0.8, 0.8}}), {s.AddValue(channel, 1.0)});
    hostkit::SetParam(op, Emitter::kParamSearchRadius, GeData(radius));
    Emitter& e = s.Step(op, 2);
    EXPECT_FALSE(e.HasState(kStateDataReady)) << radius;
    e.Finish();
    for (std::int64_t i = 0; i < s.Scalar(channel).count; ++i) ASSERT_EQ(s.Scalar(channel).cells[i], 0.0) << radius;
  }
}

// A polygon object is read as points before anything else; a node with a mesh but no points of
// its own falls back to the mesh's vertices.
TEST(ParticleToGridEmitter, HostObjectsAreReadAsPointsFirst) {
  {
    PointScene s;
    PolygonObject* poly = PolygonObject::Alloc(2, 0);
    // The two points sit on the centres of cells 4 and 11, since (4 + 0.5) x 0.1 = 0.45 and (11 +
    // 0.5) x 0.1 = 1.15. Cell 8 is far outside both radii and stays zero.
    poly->GetPointW()[0] = Vector(0.45, 0.45, 0.45);
    poly->GetPointW()[1] = Vector(1.15, 1.15, 1.15);
    s.doc.doc()->InsertObject(poly, nullptr, nullptr);
    BaseObject* channel = s.AddChannel(kScalarNode);
    Emitter& e = s.Step(s.AddEmitter(poly, {s.AddValue(channel, 1.0)}), 2);
    ASSERT_TRUE(e.HasState(kStateDataReady));
    // For a host object the source group is the emitter's own read group, not a group of the
    // scene. These checks come before Finish, which empties that group.
    EXPECT_EQ(e.GetSourceGroup(), &e.GetReadGroup());
    EXPECT_EQ(e.GetReadGroup().GetFactoryConst(0)->LiveCount(), 2);
    EXPECT_EQ(e.GetMeshTree(), nullptr);
    e.Finish();
    EXPECT_EQ(e.GetReadGroup().GetFactoryConst(0)->LiveCount(), 0);  // let go after the step
    const GridD& g = s.Scalar(channel);
    EXPECT_NEAR(g.At(4, 4, 4), 1.0, 1e-9);
    EXPECT_NEAR(g.At(11, 11, 11), 1.0, 1e-9);
    EXPECT_EQ(g.At(8, 8, 8), 0.0);
  }
  {
    PointScene s;
    BaseObject* meshNode = s.Add(kMeshNode, "mesh");
    Mesh& mesh = *s.Get<Mesh>(meshNode);
    ASSERT_TRUE(mesh.GetMesh().Resize(0, 1));
    mesh.GetMesh().GetVertices()[0] = V{0.85, 0.85, 0.85};
    BaseObject* channel = s.AddChannel(kScalarNode);
    Emitter& e = s.Step(s.AddEmitter(meshNode, {s.AddValue(channel, 3.0)}), 2);
    ASSERT_TRUE(e.HasState(kStateDataReady));
    // The tree exists only between Prepare and Finish, so it is checked here; its presence shows
    // that the vertices were taken rather than host points.
    EXPECT_NE(e.GetMeshTree(), nullptr);
    e.Finish();
    ExpectBall(s.Scalar(channel), V{0.85, 0.85, 0.85}, 0.14, 3.0, 0.0, "mesh vertex");
  }
}

TEST(ParticleToGridEmitter, Constraints) {
  struct Case {
    const char* name;
    LONG mode;
    double pointX;
    double left, right;  // cells centred at x = 0.75 and 0.85, of a value of 1
  };
  const Case cases[] = {
      {"mode 0: zero at the cell skips the cell", 0, 0.85, 0.0, 1.0},
      {"mode 0: a particle left of it still counts for the cell right of it", 0, 0.79, 0.0, 1.0},
      {"mode 1: only particles are tested, the particle sits right of it", 1, 0.85, 1.0, 1.0},
      {"mode 1: a particle left of it is skipped everywhere", 1, 0.79, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    PointScene s;
    const V point{c.pointX, 0.8, 0.8};
    BaseObject* channel = s.AddChannel(kScalarNode);
    BaseObject* constraint = s.Add(kConstraintNode, "constraint");
    // These two values make the constraint give 0 left of x = 0.8. Both cells lie within 0.14 of
    // the point in each case, the farthest being cell 7 from x = 0.85 at about 0.122, so a zero
    // can only come from the constraint and not from the reach.
    hostkit::SetParam(constraint, 9101, GeData(0.0));
    hostkit::SetParam(constraint, 9102, GeData(0.8));
    BaseObject* op = s.AddEmitter(s.AddGroup({point}), {s.AddValue(channel, 1.0)}, {constraint});
    hostkit::SetParam(op, Emitter::kParamConstraintMode, GeData(c.mode));
    s.Step(op, 2).Finish();
    const GridD& g = s.Scalar(channel);
    EXPECT_NEAR(g.At(7, 7, 7), c.left, 1e-9) << c.name;
    EXPECT_NEAR(g.At(8, 7, 7), c.right, 1e-9) << c.name;
  }
}

// "PCS::Attribute" and "PCS::Property" judge each neighbour with its particle, in both constraint
// modes: mode 0 asks only the constraints that use particle data there, mode 1 every one.
TEST(ParticleToGridEmitter, ParticleConstraintsKeepAndRefuseParticles) {
  constexpr std::int32_t kGateScalarId = 5;
  struct Case {
    const char* name;
    LONG constraint;
    LONG bit;
    std::uint16_t flags;
    double gateScalar;
    bool kept;
  };
  // Bit 2 is the mask 1 << 2 = 0x4, so flags of 0x1 have it clear and bit 0 set. The property gate
  // keeps its default minimum, and a value equal to it is refused: the comparison is strict.
  const Case cases[] = {
      {"attribute bit 2 set", kAttributeNode, 2, 0x4, 0.0, true},
      {"attribute bit 2 clear", kAttributeNode, 2, 0x1, 0.0, false},
      {"attribute bit 0 set", kAttributeNode, 0, 0x1, 0.0, true},
      {"property above the minimum", kPropertyGateNode, 0, 0x1, 0.5, true},
      {"property at the minimum", kPropertyGateNode, 0, 0x1, 0.0, false},
  };
  for (LONG mode : {0, 1})
    for (const Case& c : cases) {
      PointScene s;
      const V point{0.75, 0.75, 0.75};
      BaseObject* channel = s.AddChannel(kScalarNode);
      BaseObject* gate = s.Add(c.constraint, "gate");
      if (c.constraint == kAttributeNode) {
        hostkit::SetParam(gate, ParticleConstraint_Attribute::kParamBit, GeData(c.bit));
      } else {
        BaseObject* read = s.Add(kScalarPropertyNode, "gate property");
        hostkit::SetParam(read, iProperty::kParamPropertyId, GeData(LONG(kGateScalarId)));
        hostkit::SetLinkParam(gate, ParticleConstraint_Property::kParamProperty, read);
      }
      BaseObject* group = s.AddGroup({point});
      TolumParticle* p = s.Get<ParticleGroup>(group)->GetFactory(0)->GetParticle(0);
      p->flags = c.flags;
      p->SetScalar(c.gateScalar, kGateScalarId);
      BaseObject* op = s.AddEmitter(group, {s.AddValue(channel, 1.0)}, {gate});
      hostkit::SetParam(op, Emitter::kParamConstraintMode, GeData(mode));
      s.Step(op, 1).Finish();
      // The particle sits at the centre of cell 7 (1.4 cells reach it from there).
      EXPECT_EQ(s.Scalar(channel).At(7, 7, 7) != 0.0, c.kept) << c.name << ", mode " << mode;
    }
}

// Many particles, scalar, property, vector and velocity entries: the velocity channel's z faces
// lie between the sample points, so the splats of neighbouring slabs meet in the same faces; every
// worker count gives the same channels bit for bit.
TEST(ParticleToGridEmitter, SameResultForAnyWorkerCount) {
  // The fixed seed gives all worker counts the same points. They keep 0.3 from the edge of the
  // channel, more than the radius of 0.23, so the sampled cell centres stay inside the grid.
  std::vector<V> places;
  std::mt19937 rng(0x7061727);
  std::uniform_real_distribution<double> u(0.3, 1.3);
  for (int i = 0; i < 300; ++i) places.push_back(V{u(rng), u(rng), u(rng)});
  std::vector<double> reference;
  for (LONG workers : {1, 2, 3, 8}) {
    PointScene s;
    BaseObject* group = s.AddGroup(places, 2);
    ParticleFactory& f = *s.Get<ParticleGroup>(group)->GetFactory(2);
    for (std::int32_t i = 0; i < f.LiveCount(); ++i) {
      // Masses differ from particle to particle and the sines change sign, so the sums depend on
      // the order of addition in their last bits. A change of order between worker counts can then
      // show up.
      f.GetParticle(i)->SetScalar(0.5 + 0.01 * i, ParticlePropertyId::Mass);
      f.GetParticle(i)->SetScalar(std::sin(i), 3);
    }
    // The properties were written after AddGroup had updated the value range, so it is updated
    // again.
    s.Get<ParticleGroup>(group)->UpdateValueRange();
    BaseObject* density = s.Add(kScalarPropertyNode, "PP::Density");
    hostkit::SetParam(density, iProperty::kParamPropertyId, GeData(LONG(3)));
    BaseObject* a = s.AddChannel(kScalarNode);
    BaseObject* b = s.AddChannel(kScalarNode);
    BaseObject* v = s.AddChannel(kVectorNode);
    BaseObject* w = s.AddChannel(kVelocityNode);
    BaseObject* op = s.AddEmitter(group, {s.AddValue(a, 0.37), s.AddValue(b, 1.0, Vector(), density),
                                          s.AddValue(v, 0.0, Vector(0.1, -0.2, 0.3)),
                                          s.AddValue(w, 0.0, Vector(0.4, 0.5, -0.6))});
    // This must match the type the group was filled with above, because the emitter reads
    // particles of one type only.
    hostkit::SetParam(op, Emitter::kParamParticleType, GeData(LONG(2)));
    hostkit::SetParam(op, Emitter::kParamSearchRadius, GeData(2.3));
    Emitter& e = s.Step(op, workers);
    ASSERT_EQ(e.GetSlabCount(), workers);
    e.Finish();
    std::vector<double> result;
    const GridD* faces = s.Get<VectorChannelD>(w)->GetGrid(2);
    // Two components of the vector channel and the z faces of the velocity channel stand for the
    // rest. The z direction matters most, as the slabs are cut along it.
    const GridD* grids[] = {&s.Scalar(a), &s.Scalar(b), s.Get<VectorChannelD>(v)->GetGrid(0),
                            s.Get<VectorChannelD>(v)->GetGrid(2), faces};
    // A z face between two sample points takes half of each.
    EXPECT_EQ(faces->nz, s.Get<VectorChannelD>(w)->GetGrid(0)->nz + 1);
    for (const GridD* g : grids)
      result.insert(result.end(), g->cells, g->cells + g->count);
    // The run with one worker comes first and becomes the reference. The sums of absolute values
    // make sure it holds real emissions, since empty channels would agree for any worker count;
    // absolute values keep opposite signs from cancelling.
    if (reference.empty()) {
      reference = result;
      double sum = 0.0, faceSum = 0.0;
      for (double x : result) sum += std::fabs(x);
      for (std::int64_t i = 0; i < faces->count; ++i) faceSum += std::fabs(faces->cells[i]);
      EXPECT_GT(sum, 1.0);
      EXPECT_GT(faceSum, 1.0);
      continue;
    }
    ASSERT_EQ(result.size(), reference.size());
    // The comparison is exact on purpose: a tolerance would hide a changed order of addition,
    // which is what this test is there to catch.
    for (std::size_t i = 0; i < result.size(); ++i) ASSERT_EQ(result[i], reference[i]) << workers << " workers, " << i;
  }
}

TEST(ParticleToGridEmitter, SupportFunctions) {
  VecInt3D starts[kMaxGridSlabs], ends[kMaxGridSlabs];
  std::int32_t count = 0;
  // Seven z layers in three parts give 7 / 3 = 2 layers each, so the slabs are [3, 5), [5, 7) and
  // [7, 10), the last one with three layers. The x and y ranges are left whole.
  ASSERT_TRUE(SplitRangeSlabs(starts, ends, VecInt3D{-2, 1, 3}, VecInt3D{4, 5, 10}, 3, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(starts[0], (VecInt3D{-2, 1, 3}));
  EXPECT_EQ(ends[0], (VecInt3D{4, 5, 5}));
  EXPECT_EQ(starts[2].z, 7);
  EXPECT_EQ(ends[2].z, 10);  // the last slab takes the remainder
  // Two layers cannot fill eight parts, so the count drops to two slabs of one layer each instead
  // of leaving empty ones.
  ASSERT_TRUE(SplitRangeSlabs(starts, ends, VecInt3D{0, 0, 0}, VecInt3D{1, 1, 2}, 8, &count));
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(SplitRangeSlabs(starts, ends, VecInt3D{0, 0, 3}, VecInt3D{1, 1, 3}, 8, &count));
  EXPECT_FALSE(SplitRangeSlabs(starts, ends, VecInt3D{0, 0, 0}, VecInt3D{1, 1, 3}, 0, &count));
  // The count still held 2 from the successful split, so a refused call does reset it to 0. A
  // caller that loops up to the count then does nothing.
  EXPECT_EQ(count, 0);

  PointScene s;
  // A missing group or list is treated as an empty one: no member is found and nothing is
  // appended.
  std::int32_t index = 0;
  EXPECT_EQ(FindMultiMeshMember(nullptr, index), nullptr);
  std::vector<iBase*> values;
  CollectChannelValues(s.scene.get(), nullptr, values);
  EXPECT_TRUE(values.empty());
}

}  // namespace
