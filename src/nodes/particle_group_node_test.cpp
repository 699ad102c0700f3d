// The "Particle Group" object in a document with a scene root: its defaults, the viewport colours
// and strides, the render geometry, the render flag and every node tree of its buttons and of the
// menu. The kinds the trees create are stand-ins here; the engine rows are the test's own.
#include "nodes/particle_group_node.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/render.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/hostkit.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/stand_in_nodes.h"
#include "nodes/particle_group_trees.h"
#include "nodes/property_nodes.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;
using stand_in::UpdatesOf;

// The kinds the trees make, and the two solver kinds of the scene.
enum : LONG {
  // These have to be the type ids under which the tree builders allocate nodes; with a different
  // number here a builder's node would have no registered type and One would report the kind as
  // missing.
  kAdvection = 1300126,
  kForces = 1300127,
  kReconstructor = 1300032,
  kMesher = 1300033,
  kKernel = 1300066,
  kVolumeProperties = 1300065,
  kVolumeEmitter = 1300006,
  kMeshEmitter = 1300007,
  kSettings = 1300026,
  kDuration = 1028240,
  kSheet = 1300064,
  kConverter = 1300040,
  kAttribute = 1300092,
  kCount = 1300091,
  kTurbulence = 1300017,
  kNoise = 1300020,
  kAlignment = 1300010,
  kVolumeConstraint = 1300019,
  kParticleForce = 1300055,
  kGas = 1300002,
  kLiquid = 1300003,
  kSampler = 1300114,
};
constexpr LONG kStandIns[] = {kAdvection, kForces,   kReconstructor, kMesher,     kKernel,    kVolumeProperties,
                              kVolumeEmitter, kMeshEmitter, kSettings, kDuration, kSheet, kConverter,
                              kAttribute, kCount, kTurbulence, kNoise, kAlignment, kVolumeConstraint,
                              kParticleForce, kGas, kLiquid};
// The kind is a template argument of Make, so it can't come from a runtime loop; the index pack
// expands to one allocator per entry instead. The order is that of kStandIns, which lets the
// set-up pair makers[i] with kStandIns[i].
template <std::size_t... I>
constexpr std::array<hostimpl::DataAllocator, sizeof...(I)> StandInMakers(std::index_sequence<I...>) {
  return {stand_in::Make<kStandIns[I]>...};
}

// Engine objects the trees look for.
template <int category, int type, int bit>
class FakeEngine : public iObject {
 public:
  FakeEngine(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return category; }
  int GetTypeId() const override { return type; }
  // A bit of 0 means no data flag, so a fake can't represent bit number 0. The flag is ored in,
  // which keeps what the caller's mask already holds.
  void GetDataFlags(ULONG& mask) const override { mask |= bit ? (1u << bit) : 0u; }
  iBase* Clone() const override { return nullptr; }
};

// Which engine object a host object gets. Gas and liquid differ only in their type, 42 and 43, and
// that difference decides whether the vorticity tree adds a converter. The volume-property row
// uses 105, the type CollectVolumeProperties filters by, and the force row carries the particle
// bit.
const EngineClassRow kRows[] = {
    {ID_TLPARTICLEGROUP, MakeEngineObject<ParticleGroup>},
    {ID_TLPROPERTY_SCALAR_NODE, MakeEngineObject<Property<double>>},
    {ID_TLPROPERTY_VECTOR_NODE, MakeEngineObject<Property<Vec3D<double>>>},
    {kGas, MakeEngineObject<FakeEngine<kCategorySolver, 42, 0>>},
    {kLiquid, MakeEngineObject<FakeEngine<kCategorySolver, 43, 0>>},
    {kVolumeProperties, MakeEngineObject<FakeEngine<kCategoryOperator, 105, 0>>},
    {kParticleForce, MakeEngineObject<FakeEngine<kCategoryForce, 110, kDataBitParticles>>},
};

// Gives a test a fresh document with one particle group under a scene root. The group has no scene
// until f.Step() has run, so a test that needs the engine adds its nodes first and then steps;
// WithoutASceneAButtonDoesNothing depends on leaving the step out.
class ParticleGroupNode : public ::testing::Test {
 protected:
  // Types are registered once for the suite. The scope gets the complete id list before the first
  // registration and is released in TearDownTestSuite, so a new kind belongs both in the list and
  // in the registrations.
  static void SetUpTestSuite() {
    std::vector<LONG> ids = {kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLPARTICLEGROUP, ID_TLPROPERTY_SCALAR_NODE,
                             ID_TLPROPERTY_VECTOR_NODE, kSampler};
    ids.insert(ids.end(), std::begin(kStandIns), std::end(kStandIns));
    types = std::make_unique<hostkit::NodeTypeScope>(ids);
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPARTICLEGROUP, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticleGroup_Object>, 0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_SCALAR_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyScalar_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_VECTOR_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyVector_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(kSampler, NodeKind::Shader, hostkit::AllocData<ShaderData>));
    // makers and kStandIns have the same length and order, so one index serves both.
    const auto makers = StandInMakers(std::make_index_sequence<std::size(kStandIns)>());
    for (std::size_t i = 0; i < std::size(kStandIns); ++i)
      ASSERT_TRUE(hostkit::RegisterTestType(kStandIns[i], NodeKind::Object, makers[i]));
  }
  static void TearDownTestSuite() {
    types.reset();
    stand_in::Lists().clear();
  }
  // Lists, refusals, pop-ups and the engine factory are global state shared between tests, so they
  // are set to known values before the document is filled.
  void SetUp() override {
    stand_in::Lists() = {1001, 1005, 1006, 1008};
    stand_in::Refused().clear();
    hostimpl::ClearPopups();
    // The earlier factory is kept for TearDown to put back. The test's own one is installed before
    // any node is added.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(10.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    group = f.Add(ID_TLPARTICLEGROUP, "group", root);
  }
  void TearDown() override {
    // One test holds the shift key down, and a held key makes the buttons skip the type menu that
    // other tests rely on.
    hostimpl::ReleaseAllInput();
    hostimpl::ClearPopups();
    // factory_ belongs to the fixture, so the global pointer must let go of it before the fixture
    // is destroyed.
    InstallEngineFactory(previous_);
    stand_in::Refused().clear();
  }

  TolumScene* Scene() const { return GetSceneOfNode(group); }
  // Looks the engine group up with the same search as Draw; null while the group has no scene.
  ParticleGroup* Engine() const {
    TolumScene* s = Scene();
    return s ? dynamic_cast<ParticleGroup*>(s->FindObject(group, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny))
             : nullptr;
  }
  C4D_ParticleGroup_Object* Data() const { return static_cast<C4D_ParticleGroup_Object*>(group->GetNodeData()); }
  BaseContainer* Bc() const { return group->GetDataInstance(); }
  // Sends the message the host would send for a click and returns Message's answer, which is TRUE
  // also for a click without a scene.
  Bool Press(LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return group->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // Every object of the document, depth first.
  std::vector<BaseObject*> All() const {
    std::vector<BaseObject*> out;
    // Goes down to the first child where there is one; otherwise it climbs until a node has a next
    // sibling. Climbing past the last root leaves op null, which ends the loop.
    for (BaseObject* op = f.doc()->GetFirstObject(); op;) {
      out.push_back(op);
      if (op->GetDown()) {
        op = op->GetDown();
        continue;
      }
      while (op && !op->GetNext()) op = op->GetUp();
      if (op) op = op->GetNext();
    }
    return out;
  }
  std::vector<BaseObject*> OfType(LONG type) const {
    std::vector<BaseObject*> out;
    for (BaseObject* op : All())
      if (op->GetType() == type) out.push_back(op);
    return out;
  }
  // The count is checked with EXPECT, so the test goes on after a wrong one: duplicates give the
  // first node found, and no match gives null, which the caller has to handle.
  BaseObject* One(LONG type) const {
    auto found = OfType(type);
    EXPECT_EQ(found.size(), 1u) << "kind " << type;
    return found.empty() ? nullptr : found.front();
  }
  // The static cast relies on the custom data type id in the same call; asking for a different
  // data type would make it invalid.
  static InExcludeData* List(BaseObject* op, LONG id) {
    return static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }
  BaseList2D* LinkOf(BaseObject* op, LONG id) const { return op->GetDataInstance()->GetLink(id, f.doc()); }
  void VorticityCase(LONG solver, bool converter);

  // Static, because the registrations outlive the single fixture objects.
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  // Declared before f, so the document is destroyed first and the factory that served it
  // afterwards.
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* group = nullptr;
};

// ---- defaults

TEST_F(ParticleGroupNode, InitWritesTheDisplayDefaultsAndTheNodeBase) {
  const BaseContainer* bc = Bc();
  // The ids are written as numbers, not as symbols, which pins the values of the description
  // resource: renumbering a symbol fails here.
  const struct {
    LONG id;
    Vector colour;
  } colours[] = {{1000, Vector(0.54, 0.58, 0.47)}, {1013, Vector(0.95, 0.08, 0.07)},
                 {1004, Vector(0.12, 0.18, 0.5)},  {1017, Vector(0.95, 0.95, 0.95)}};
  for (const auto& c : colours) EXPECT_EQ(bc->GetVector(c.id), c.colour) << c.id;
  const struct {
    LONG id;
    LONG value;
  } longs[] = {{1027, 1}, {1028, 1}, {1029, 1}, {1030, 1}, {1077, 1}, {1078, 1}, {1079, 1}, {1080, 1},
               {1081, 0}, {1083, 0}, {1085, 0}, {1082, 1}, {1084, 1}, {1086, 1}, {1087, 0}, {1088, 1},
               {1089, 1}, {1090, 0}, {8001, 1}, {TLBASE_STAGE, 0}};
  // The default of -1 tells a parameter that was not written from one that holds 0. Switches are
  // read as numbers here, as Draw does with the stride.
  for (const auto& l : longs) EXPECT_EQ(bc->GetLong(l.id, -1), l.value) << l.id;
  // Render radii start at 0, so a new group adds no spheres to a render until one is set.
  for (LONG id : {1031, 1032, 1033, 1034, 1062, 1063}) EXPECT_EQ(bc->GetReal(id, -1.0), 0.0) << id;
  for (LONG id : {1071, 1072, 1050, 1073}) EXPECT_EQ(bc->GetReal(id, -1.0), 20.0) << id;
  EXPECT_FALSE(Data()->renderActive);
  // Types 1 and 2 give 4 and 2, not 2 and 4; the in/exclude entries checked in the tree tests use
  // the same values.
  EXPECT_EQ(ParticleTypeListFlag(0), 1);
  EXPECT_EQ(ParticleTypeListFlag(1), 4);
  EXPECT_EQ(ParticleTypeListFlag(2), 2);
  EXPECT_EQ(ParticleTypeListFlag(3), 8);
}

TEST_F(ParticleGroupNode, ScreenCirclesAreEnabledWithTheirRadiusSwitch) {
  // Pairs of screen switch and radius switch. Both states of the radius are set explicitly, and
  // the answer has to follow each time.
  for (const auto& [screen, radius] : {std::pair{1082, 1081}, {1084, 1083}, {1086, 1085}}) {
    Bc()->SetBool(radius, FALSE);
    EXPECT_FALSE(Data()->GetDEnabling(group, DescID(screen), GeData(), 0, nullptr)) << screen;
    Bc()->SetBool(radius, TRUE);
    EXPECT_TRUE(Data()->GetDEnabling(group, DescID(screen), GeData(), 0, nullptr)) << screen;
  }
}

// ---- the render flag

TEST_F(ParticleGroupNode, RenderNotificationsSetAndClearTheRenderFlag) {
  // Columns are start, external, flag before and flag after. Only external 0 may move the flag:
  // the last three rows keep it, whether it was FALSE or TRUE.
  const struct {
    LONG start, external;
    Bool before, after;
  } cases[] = {{1, 0, FALSE, TRUE}, {0, 0, TRUE, FALSE}, {1, 1, FALSE, FALSE}, {1, 1, TRUE, TRUE},
               {0, 1, TRUE, TRUE}};
  for (const auto& c : cases) {
    // Set by hand, so a row doesn't depend on the one before.
    Data()->renderActive = c.before;
    RenderNotificationData rn;
    rn.start = c.start;
    rn.external = c.external;
    group->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
    EXPECT_EQ(Data()->renderActive, c.after) << c.start << " " << c.external;
  }
  // The last row left the flag TRUE, so a message without a record that cleared it would show.
  group->Message(MSG_MULTI_RENDERNOTIFICATION, nullptr);
  EXPECT_TRUE(Data()->renderActive) << "no record: unchanged";
}

// ---- viewport drawing

struct Drawing {
  BaseDraw bd;
  ParticleCell list;
  GridSpace grid;
  // owned keeps the particles alive behind the raw pointers in list. Holding them by unique_ptr
  // keeps their addresses when the vector grows, so pointers returned by Add stay valid.
  std::vector<std::unique_ptr<TolumParticle>> owned;

  // Ten cells over ten units give a ratio of 1 on each axis, so drawn points equal the particle
  // positions and the expected values need no scaling.
  Drawing() { grid.Setup(VecInt3D(10, 10, 10), Vec3D<double>(10, 10, 10), 1.0f, Vec3D<double>(0, 0, 0)); }
  TolumParticle* Add(const Vec3D<double>& at, std::uint16_t flags = ParticleFlag::New) {
    owned.push_back(std::make_unique<TolumParticle>(at));
    owned.back()->flags = flags;
    list.push_back(owned.back().get());
    return owned.back().get();
  }
  std::vector<hostkit::DrawRecord> Records(hostkit::DrawKind kind) const { return hostkit::Drawn(bd, kind); }
};

// Compared with a tolerance because the draw size and k are floats while the colour factors are
// doubles.
void ExpectColour(const Vector& got, const Vector& want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-6) << what;
  EXPECT_NEAR(got.y, want.y, 1e-6) << what;
  EXPECT_NEAR(got.z, want.z, 1e-6) << what;
}

TEST(ParticleDrawing, AStrideDrawsEveryNthEntryAndAnEmptyFirstEntryNothing) {
  Drawing d;
  for (int i = 0; i < 5; ++i) d.Add(Vec3D<double>(i, 0, 0));
  // Five entries at stride 2 draw indices 0, 2 and 4, which sit at x 0, 2 and 4. Marker 3 must
  // reach the handle unchanged.
  DrawParticles(&d.list, Vector(1, 1, 1), nullptr, d.grid, &d.bd, 0, 2, 20.0f, FALSE, FALSE, FALSE, 3);
  const auto handles = d.Records(hostkit::DrawKind::Handle);
  ASSERT_EQ(handles.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(handles[k].points[0], Vector(2.0 * k, 0, 0));
    EXPECT_EQ(handles[k].type, 3);
  }

  Drawing e;
  // The filled second entry would be drawn if the loop merely skipped the null; the list is
  // refused as a whole instead.
  e.list.push_back(nullptr);
  e.Add(Vec3D<double>(1, 0, 0));
  DrawParticles(&e.list, Vector(1, 1, 1), nullptr, e.grid, &e.bd, 0, 1, 20.0f, FALSE, FALSE, FALSE, 0);
  EXPECT_TRUE(hostimpl::DrawRecords(e.bd).empty());
}

TEST(ParticleDrawing, ColoursByTypeFlagsAndProperty) {
  BaseObject* none = nullptr;
  const Vector c(0.5, 0.4, 0.2);
  struct Case {
    const char* what;
    LONG type;
    std::uint16_t flags;
    // Null for a case without a property; the shared pointer keeps the property alive until the
    // loop has drawn with it.
    std::shared_ptr<iProperty> prop;
    float size;
    std::function<void(TolumParticle&)> fill;
    Vector want;
  };
  // One maker per value kind, so that the cases reach the scalar, vector and state branches of
  // ParticleColour. The properties have no owner, and the fill functions name none either.
  auto scalar = [&](std::int32_t id) { return std::make_shared<Property<double>>(id, 0.0, none, nullptr); };
  auto vector = [&](std::int32_t id) { return std::make_shared<Property<Vec3D<double>>>(id, Vec3D<double>(), none, nullptr); };
  auto state = [&](std::int32_t id) { return std::make_shared<Property<bool>>(id, false, none, nullptr); };
  // The inner lambda copies id and v, since the arguments are gone by the time fill runs.
  auto withScalar = [](std::int32_t id, double v) { return [=](TolumParticle& p) { p.SetScalar(v, id); }; };
  auto withVector = [](std::int32_t id, Vec3D<double> v) { return [=](TolumParticle& p) { p.SetVector(v, id); }; };
  const auto nothing = [](TolumParticle&) {};
  // Expected values follow from size, with a cell size of 1. Scalars are divided by size: 10 / 20
  // halves the colour, 40 / 20 doubles it, and curvature stops at 1. Vectors give squared length
  // over squared size: (2, 0, 0) at size 1 gives 4 and (1, 0, 0) at size 2 gives 0.25, while (1,
  // 0, 0) at size 20 would give 0.0025 and is lifted to 1 for velocity. Size 0 keeps the colour,
  // even for a curvature of 0.
  const Case cases[] = {
      {"type 3, bit 10 halves red", 3, ParticleFlag::New | ParticleFlag::Ballistic, nullptr, 20.0f, nothing,
       Vector(0.25, 0.4, 0.2)},
      {"type 3 never uses a property", 3, ParticleFlag::New, scalar(3), 20.0f, withScalar(3, 100.0), c},
      {"no property, bit 3", 0, ParticleFlag::New | ParticleFlag::Split, nullptr, 20.0f, nothing, Vector(1, 0.2, 0.2)},
      {"property missing, bit 3", 1, ParticleFlag::New | ParticleFlag::Split, scalar(3), 20.0f, nothing,
       Vector(1, 0.2, 0.2)},
      {"property missing", 2, ParticleFlag::New, scalar(3), 20.0f, nothing, c},
      {"scalar over size", 0, ParticleFlag::New, scalar(3), 20.0f, withScalar(3, 10.0), c * 0.5},
      {"scalar negative", 0, ParticleFlag::New, scalar(3), 20.0f, withScalar(3, -1.0), Vector()},
      {"scalar above size", 0, ParticleFlag::New, scalar(3), 20.0f, withScalar(3, 40.0), c * 2.0},
      {"scalar, draw size 0", 0, ParticleFlag::New, scalar(3), 0.0f, withScalar(3, 10.0), c},
      {"curvature clamps", 0, ParticleFlag::New, scalar(13), 20.0f, withScalar(13, 40.0), c},
      {"curvature 0", 0, ParticleFlag::New, scalar(13), 20.0f, withScalar(13, 0.0), Vector()},
      {"curvature, draw size 0", 0, ParticleFlag::New, scalar(13), 0.0f, withScalar(13, 0.0), c},
      {"colour", 0, ParticleFlag::New, vector(25), 20.0f, withVector(25, {0.1, 0.2, 0.3}), Vector(0.1, 0.2, 0.3)},
      {"slow velocity: at least 1", 0, ParticleFlag::New, vector(37), 20.0f, withVector(37, {1, 0, 0}), c},
      {"fast velocity", 0, ParticleFlag::New, vector(37), 1.0f, withVector(37, {2, 0, 0}), c * 4.0},
      {"slow vorticity: at least 1", 0, ParticleFlag::New, vector(38), 20.0f, withVector(38, {0, 1, 0}), c},
      {"other vector", 0, ParticleFlag::New, vector(30), 2.0f, withVector(30, {1, 0, 0}), c * 0.25},
      {"other vector, draw size 0", 0, ParticleFlag::New, vector(30), 0.0f, withVector(30, {1, 0, 0}), c},
      {"zero normal", 0, ParticleFlag::New, vector(34), 20.0f, withVector(34, {0, 0, 0}), c},
      {"state false", 0, ParticleFlag::New, state(60), 20.0f, [](TolumParticle& p) { p.SetState(false, 60); },
       Vector()},
      {"state true", 0, ParticleFlag::New, state(60), 20.0f, [](TolumParticle& p) { p.SetState(true, 60); }, c},
  };
  for (const Case& k : cases) {
    // A new recorder for each case, so the single handle below is the one this case drew.
    Drawing d;
    TolumParticle* p = d.Add(Vec3D<double>(1, 2, 3), k.flags);
    k.fill(*p);
    // With the radius flags off the particle becomes a handle, whose recorded pen is the computed
    // colour.
    DrawParticles(&d.list, c, k.prop.get(), d.grid, &d.bd, k.type, 1, k.size, FALSE, FALSE, FALSE, 0);
    const auto handles = d.Records(hostkit::DrawKind::Handle);
    ASSERT_EQ(handles.size(), 1u) << k.what;
    ExpectColour(handles[0].pen, k.want, k.what);
    // Catches a division by a draw size of 0, which would turn the colour into infinity or NaN.
    for (const Vector& v : {handles[0].pen}) EXPECT_TRUE(std::isfinite(v.x + v.y + v.z)) << k.what;
  }
}

TEST(ParticleDrawing, NormalsDrawALineAndRadiiReplaceTheMarker) {
  Drawing d;
  TolumParticle* p = d.Add(Vec3D<double>(1, 0, 0));
  // Property 34 is the normal, drawn as a line five times the vector: from (1, 0, 0) to (1, 5, 0).
  p->SetVector(Vec3D<double>(0, 1, 0), 34);
  Property<Vec3D<double>> normal(34, Vec3D<double>(), nullptr, nullptr);
  DrawParticles(&d.list, Vector(0.5), &normal, d.grid, &d.bd, 0, 1, 20.0f, FALSE, FALSE, FALSE, 0);
  const auto lines = d.Records(hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points[1], Vector(1, 5, 0));
  EXPECT_EQ(lines[0].pen, Vector(1, 1, 1));
  // The white pen of the line must not carry over: the marker drawn after it has the type colour
  // again.
  EXPECT_EQ(d.Records(hostkit::DrawKind::Handle).at(0).pen, Vector(0.5));

  // Radius drawing: none or zero radius keeps the marker; a radius gives circles.
  const struct {
    // Minus 1 marks a particle that gets no radius value, while 0 is a stored radius of zero. Both
    // must fall back to the marker.
    double radius;
    Bool screen;
    std::size_t handles, circles, screenCircles;
  } cases[] = {{-1.0, FALSE, 1, 0, 0}, {0.0, FALSE, 1, 0, 0}, {0.5, FALSE, 0, 3, 0}, {0.5, TRUE, 0, 0, 1}};
  for (const auto& c : cases) {
    Drawing r;
    TolumParticle* q = r.Add(Vec3D<double>(0, 0, 5));
    if (c.radius >= 0.0) q->SetScalar(c.radius, 0);
    // A radius of 0.5 gives three circles in space, one for each axis plane, or a single circle on
    // the screen, and no handle in either case.
    DrawParticles(&r.list, Vector(1), nullptr, r.grid, &r.bd, 1, 1, 20.0f, FALSE, TRUE, c.screen, 0);
    EXPECT_EQ(r.Records(hostkit::DrawKind::Handle).size(), c.handles) << c.radius;
    EXPECT_EQ(r.Records(hostkit::DrawKind::Circle).size(), c.circles) << c.radius;
    EXPECT_EQ(r.Records(hostkit::DrawKind::Circle2D).size(), c.screenCircles) << c.radius;
  }
}

TEST_F(ParticleGroupNode, DrawShowsEachTypeOfTheEngineGroupOrSkips) {
  ASSERT_TRUE(f.Step());
  ParticleGroup* engine = Engine();
  ASSERT_NE(engine, nullptr);
  // Three particles of type 0 and, below, one of type 3. Draw goes through the types in order, so
  // the diffuse one is the fourth handle.
  for (int i = 0; i < 3; ++i) engine->NewParticle(0)->position = Vec3D<double>(i, 0, 0);
  engine->NewParticle(3)->position = Vec3D<double>(0, 1, 0);
  BaseDraw bd;
  BaseDrawHelp bh(&bd, f.doc());
  // The handle pass answers OK but must leave the recorder empty.
  EXPECT_EQ(Data()->Draw(group, DRAWPASS_HANDLES, &bd, &bh), DRAWRESULT_OK);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
  EXPECT_EQ(Data()->Draw(group, DRAWPASS_OBJECT, &bd, &bh), DRAWRESULT_OK);
  const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(handles[0].pen, Vector(0.54, 0.58, 0.47));
  EXPECT_EQ(handles[3].pen, Vector(0.95, 0.95, 0.95));
  EXPECT_EQ(handles[3].type, 0);

  // FALSE reads as a stride of 0, which hides type 0 and leaves the one diffuse handle.
  Bc()->SetBool(TLPGROUP_STRIDE_PASSIVE, FALSE);
  // Without this the four earlier handles would still be counted.
  hostimpl::ClearDrawRecords(bd);
  Data()->Draw(group, DRAWPASS_OBJECT, &bd, &bh);
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle), 1u) << "type 0 hidden";

  for (auto off : {std::pair<LONG, GeData>{TLPGROUP_DISPLAY, GeData(FALSE)},
                   {ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF))}}) {
    hostkit::SetParam(group, off.first, off.second);
    EXPECT_EQ(Data()->Draw(group, DRAWPASS_OBJECT, &bd, &bh), DRAWRESULT_SKIP) << off.first;
    // Puts TLPGROUP_DISPLAY back to TRUE, so the second round is skipped for the editor visibility
    // alone.
    Data()->Init(group);
  }
}

// ---- render geometry

TEST_F(ParticleGroupNode, RenderGeometryHasOneTemplateAndAnInstancePerParticle) {
  ASSERT_TRUE(f.Step());
  ParticleGroup* engine = Engine();
  ASSERT_NE(engine, nullptr);
  for (int i = 0; i < 2; ++i) engine->NewParticle(0)->position = Vec3D<double>(i + 1, 2, 3);
  Bc()->SetReal(TLPGROUP_RENDER_RADIUS_PASSIVE, 0.5);

  // Build flags of 0 are an editor build. renderActive is still FALSE, so the radius set above
  // must have no effect yet.
  HierarchyHelp editor(f.doc(), nullptr, 0);
  BaseObject* bare = Data()->GetVirtualObjects(group, &editor);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->GetType(), Onull);
  EXPECT_EQ(bare->GetDown(), nullptr) << "outside rendering a bare null";
  // GetVirtualObjects is called directly, so the result belongs to the test and not to the host's
  // cache.
  BaseObject::Free(bare);

  // Same build flags as before: the member alone has to switch the geometry on, as in an editor
  // render.
  Data()->renderActive = TRUE;
  BaseObject* result = Data()->GetVirtualObjects(group, &editor);
  ASSERT_NE(result, nullptr);
  // Templates and instances are siblings under the null, so their type is what separates them.
  std::vector<BaseObject*> spheres, instances;
  for (BaseObject* c = result->GetDown(); c; c = c->GetNext())
    (c->GetType() == Osphere ? spheres : instances).push_back(c);
  ASSERT_EQ(spheres.size(), 1u);
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(spheres[0]->GetDataInstance()->GetReal(PRIM_SPHERE_RAD), 0.5);
  EXPECT_EQ(spheres[0]->GetMl().off, Vector(10000, 10000, 10000));
  // Inserted first each time: the last particle comes first.
  EXPECT_EQ(instances[0]->GetUniqueIP(), 1);
  EXPECT_EQ(instances[1]->GetUniqueIP(), 0);
  const GridSpace& domain = Scene()->GetDomain();
  for (BaseObject* inst : instances) {
    EXPECT_EQ(inst->GetType(), Oinstance);
    EXPECT_EQ(inst->GetDataInstance()->GetLink(INSTANCEOBJECT_LINK, nullptr), spheres[0]);
    const LONG i = inst->GetUniqueIP();
    // Particle i has the grid position (i + 1, 2, 3); the expected world offset is that times the
    // ratio plus the domain origin.
    const Vector want(Real(i + 1) * domain.sizeOverExtent.x + domain.origin.x,
                      2.0 * domain.sizeOverExtent.y + domain.origin.y, 3.0 * domain.sizeOverExtent.z + domain.origin.z);
    EXPECT_NEAR(Len(inst->GetMl().off - want), 0.0, 1e-9);
    BaseTag* phong = inst->GetTag(Tphong);
    ASSERT_NE(phong, nullptr);
    EXPECT_FALSE(phong->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT, TRUE));
    EXPECT_EQ(phong->GetDataInstance()->GetReal(PHONGTAG_PHONG_ANGLE, -1.0), 0.0);
  }
  BaseObject::Free(result);
}

TEST_F(ParticleGroupNode, DiffuseGeometryPicksTheTemplateByFlag) {
  ASSERT_TRUE(f.Step());
  ParticleGroup* engine = Engine();
  // One particle for each branch of the template choice: unflagged, ballistic and bit 11, at
  // indices 0, 1 and 2.
  engine->NewParticle(3)->flags = ParticleFlag::New;
  engine->NewParticle(3)->flags = ParticleFlag::New | ParticleFlag::Ballistic;
  engine->NewParticle(3)->flags = ParticleFlag::New | ParticleFlag::Bit11;
  // Only the ballistic radius is set above 0, so the other two particles must stay without an
  // instance.
  Bc()->SetReal(TLPGROUP_RENDER_RADIUS_DIFFUSE, 0.0);
  Bc()->SetReal(TLPGROUP_RENDER_RADIUS_DIFFUSE_10, 0.25);
  // The external-render build flag is the second way to ask for geometry; renderActive stays FALSE
  // here.
  HierarchyHelp render(f.doc(), nullptr, BUILDFLAGS_EXTERNALRENDER);
  BaseObject* result = Data()->GetVirtualObjects(group, &render);
  ASSERT_NE(result, nullptr);
  std::vector<BaseObject*> spheres, instances;
  for (BaseObject* c = result->GetDown(); c; c = c->GetNext())
    (c->GetType() == Osphere ? spheres : instances).push_back(c);
  ASSERT_EQ(spheres.size(), 2u) << "the first template is made even without its radius";
  ASSERT_EQ(instances.size(), 1u) << "only the flag-10 particle";
  EXPECT_EQ(instances[0]->GetUniqueIP(), 1);
  // Children are inserted at the front, so spheres[0] is the template made last, the one for
  // ballistic particles at 11000.
  EXPECT_EQ(instances[0]->GetDataInstance()->GetLink(INSTANCEOBJECT_LINK, nullptr), spheres[0]);
  EXPECT_EQ(spheres[0]->GetMl().off, Vector(11000, 11000, 10000));
  BaseObject::Free(result);

  // No scene: an empty polygon object.
  BaseObject* lone = BaseObject::Alloc(ID_TLPARTICLEGROUP);
  // lone is not inserted in the document, so no scene is found for it, and an object without
  // points comes back even in a render build.
  auto* loneData = static_cast<C4D_ParticleGroup_Object*>(lone->GetNodeData());
  auto* poly = dynamic_cast<PolygonObject*>(loneData->GetVirtualObjects(lone, &render));
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(poly->GetPointCount(), 0);
  // Free takes a reference to a BaseObject pointer, so the derived pointer is copied into one
  // first.
  BaseObject* p = poly;
  BaseObject::Free(p);
  BaseObject::Free(lone);
}

// ---- node trees

TEST_F(ParticleGroupNode, TheAdvectionRowFollowsTheChosenType) {
  ASSERT_TRUE(f.Step());
  // The menu choice, then the values expected at 1014, 1011, 1008 and 1013. Passive and diffuse
  // share scheme and order, but only diffuse sets the last value.
  const struct {
    LONG chosen;
    LONG type, scheme, order, extra;
  } rows[] = {{0, 0, 1, 2, 0}, {1, 1, 2, 1, 0}, {2, 2, 2, 3, 0}, {3, 3, 1, 2, 1}};
  for (const auto& r : rows) {
    // Queues the answer for the next pop-up, in place of a user's choice.
    hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + r.chosen);
    ASSERT_TRUE(Press(TLPGROUP_TREE_ADVECTION));
    BaseObject* adv = group->GetDown();
    ASSERT_NE(adv, nullptr);
    ASSERT_EQ(adv->GetType(), kAdvection);
    const BaseContainer* bc = adv->GetDataInstance();
    EXPECT_EQ(bc->GetLong(1014, -1), r.type) << r.chosen;
    EXPECT_EQ(bc->GetLong(1011, -1), r.scheme) << r.chosen;
    EXPECT_EQ(bc->GetLong(1008, -1), r.order) << r.chosen;
    EXPECT_EQ(bc->GetLong(1013, -1), r.extra) << r.chosen;
    for (LONG id : {1009, 1007}) EXPECT_EQ(bc->GetLong(id, -1), 1);
    EXPECT_EQ(bc->GetLong(1010, -1), 0);
    EXPECT_EQ(LinkOf(adv, 1000), group);
    EXPECT_EQ(UpdatesOf(adv), 1);
    // Removed, so that GetDown in the next round can't return this node.
    BaseObject::Free(adv);
  }
  const auto log = hostimpl::PopupLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].flags, 136);
  const auto entries = hostimpl::PopupEntries(log[0].menu);
  // One entry per particle type. The item ids run on from PARTICLETYPE_MENU_FIRST_ID, so liquid,
  // type 2, is third in the menu and has id 900002.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].id, 900002);
  EXPECT_EQ(entries[2].text, "Liquid");
}

TEST_F(ParticleGroupNode, ACancelledMenuCreatesNothingOnAButtonAndTheLiquidRowFromTheMenu) {
  ASSERT_TRUE(f.Step());
  const std::size_t before = All().size();
  // Stops before the vorticity button, which shows no menu and so can't be cancelled.
  for (LONG button = TLPGROUP_TREE_ADVECTION; button < TLPGROUP_TREE_VORTICITY_PARTICLES; ++button) {
    EXPECT_TRUE(Press(button)) << button;  // nothing queued: cancelled
    EXPECT_EQ(All().size(), before) << button;
  }
  // Creation from the menu with the key held and the menu cancelled: the liquid row.
  hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_SHIFT, TRUE);
  // With the key held this opens the type menu. Nothing is queued, so it counts as cancelled and
  // falls back to liquid, where a button would have built nothing.
  group->Message(MSG_MENUPREPARE, f.doc());
  BaseObject* adv = group->GetDown();
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->GetDataInstance()->GetLong(1014, -1), 2);
  EXPECT_EQ(adv->GetDataInstance()->GetLong(1008, -1), 3);
  // One pop-up for each button tried above and one for the creation, which shows that the menu did
  // open there.
  EXPECT_EQ(hostimpl::PopupLog().size(), std::size_t(TLPGROUP_TREE_VORTICITY_PARTICLES - TLPGROUP_TREE_ADVECTION + 1));
  // The key held on a button skips the menu and builds for liquid.
  BaseObject::Free(adv);
  EXPECT_TRUE(Press(TLPGROUP_TREE_ADVECTION));
  ASSERT_NE(group->GetDown(), nullptr);
  EXPECT_EQ(group->GetDown()->GetDataInstance()->GetLong(1014, -1), 2);
}

TEST_F(ParticleGroupNode, WithoutASceneAButtonDoesNothing) {
  // No f.Step() here, so the group has no scene. The queued answer reveals whether a menu was
  // opened: it must still be waiting at the end.
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID);
  EXPECT_TRUE(Press(TLPGROUP_TREE_ADVECTION));
  EXPECT_EQ(group->GetDown(), nullptr);
  EXPECT_EQ(hostimpl::PendingPopupAnswers(), 1u) << "no menu was shown";
}

TEST_F(ParticleGroupNode, ForcesAndMeshingTrees) {
  // Added before the step, so the force has an engine object by the time the button looks for the
  // scene's forces.
  BaseObject* force = f.Add(kParticleForce, "force", root);
  ASSERT_TRUE(f.Step());
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 1);
  Press(TLPGROUP_TREE_FORCES);
  BaseObject* forces = One(kForces);
  ASSERT_NE(forces, nullptr);
  EXPECT_EQ(forces->GetUp(), group);
  ASSERT_NE(List(forces, 1001), nullptr);
  EXPECT_EQ(List(forces, 1001)->GetObjectCount(), 1);
  EXPECT_EQ(List(forces, 1001)->GetObjectIndex(f.doc(), force), 0);
  // Entry flag 4 is ParticleTypeListFlag(1), the flag of the type chosen from the menu.
  EXPECT_EQ(List(forces, 1001)->GetFlags(0), 4) << "vorticity";
  EXPECT_EQ(UpdatesOf(forces), 1);

  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 3);
  Press(TLPGROUP_TREE_MESHING);
  // The meshing tree nests: reconstructor under the group, mesher under the reconstructor, and
  // kernel and volume properties side by side under the mesher. The forces node is already a child
  // of the group, so the nodes are looked up by kind and not by position.
  BaseObject *rec = One(kReconstructor), *mesher = One(kMesher), *kernel = One(kKernel),
             *volume = One(kVolumeProperties);
  ASSERT_TRUE(rec && mesher && kernel && volume);
  EXPECT_EQ(rec->GetUp(), group);
  EXPECT_EQ(mesher->GetUp(), rec);
  EXPECT_EQ(kernel->GetUp(), mesher);
  EXPECT_EQ(volume->GetUp(), mesher);
  EXPECT_EQ(LinkOf(rec, 1001), group);
  // The reconstructor points to a kernel two levels below it, so this link can be filled only once
  // the kernel exists.
  EXPECT_EQ(LinkOf(rec, 1024), kernel);
  const BaseContainer* r = rec->GetDataInstance();
  // The menu choice, 3, has to reach both the reconstructor here and the volume properties at
  // 1011.
  EXPECT_EQ(r->GetLong(1002), 3);
  EXPECT_EQ(r->GetReal(1017), 1.5);
  EXPECT_EQ(r->GetLong(1007), 256);
  EXPECT_EQ(r->GetLong(1008), 1);
  EXPECT_EQ(r->GetReal(1009), 2.5);
  EXPECT_EQ(LinkOf(mesher, 1001), rec);
  EXPECT_EQ(mesher->GetDataInstance()->GetReal(1008), 0.45);
  EXPECT_EQ(kernel->GetDataInstance()->GetLong(7150), 11);
  EXPECT_EQ(LinkOf(volume, 1000), group);
  EXPECT_EQ(LinkOf(volume, 1012), kernel);
  EXPECT_EQ(volume->GetDataInstance()->GetLong(1011), 3);
  EXPECT_EQ(volume->GetDataInstance()->GetReal(1004), 2.5);
  EXPECT_EQ(volume->GetDataInstance()->GetLong(1005), 6);
  // Exactly one update per node, so a builder that forgets one or sends it twice is caught.
  for (BaseObject* n : {rec, mesher, kernel, volume}) EXPECT_EQ(UpdatesOf(n), 1);
}

TEST_F(ParticleGroupNode, AFailedAllocationLeavesLinksEmptyAndPutsChildrenAtTheTop) {
  ASSERT_TRUE(f.Step());
  // Makes allocation of this kind fail, which takes away the parent and the link target of the
  // mesher.
  stand_in::Refused() = {kReconstructor};
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 2);
  Press(TLPGROUP_TREE_MESHING);
  EXPECT_TRUE(OfType(kReconstructor).empty());
  BaseObject* mesher = One(kMesher);
  ASSERT_NE(mesher, nullptr);
  EXPECT_EQ(mesher->GetUp(), nullptr) << "at the top of the document";
  EXPECT_EQ(LinkOf(mesher, 1001), nullptr);
  // Only the missing level is affected: the kernel still goes under the mesher.
  EXPECT_EQ(One(kKernel)->GetUp(), mesher);

  // A refused emitter ends the vorticity tree; a refused noise constraint stays out of the list.
  stand_in::Refused() = {kNoise};
  Press(TLPGROUP_TREE_VORTICITY_PARTICLES);
  BaseObject* emitter = One(kVolumeEmitter);
  ASSERT_NE(emitter, nullptr);
  // The emitter is made, yet the refused noise node must not leave an entry in its constraint
  // list.
  EXPECT_EQ(List(emitter, TLBASE_CONSTRAINTS)->GetObjectCount(), 0);
}

TEST_F(ParticleGroupNode, EmitterTrees) {
  // The liquid is in the scene before the step, so the emitter's list 1006 can pick it up as a
  // solver.
  BaseObject* liquid = f.Add(kLiquid, "liquid", root);
  ASSERT_TRUE(f.Step());
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 2);
  Press(TLPGROUP_TREE_VOLUME_EMITTER);
  BaseObject *emitter = One(kVolumeEmitter), *settings = One(kSettings), *duration = One(kDuration);
  ASSERT_TRUE(emitter && settings && duration);
  // The emitter is a sibling directly after the group, not a child like the advection node.
  EXPECT_EQ(group->GetNext(), emitter);
  EXPECT_EQ(settings->GetUp(), emitter);
  EXPECT_EQ(duration->GetUp(), settings);
  EXPECT_EQ(LinkOf(emitter, 1000), group);
  EXPECT_EQ(LinkOf(emitter, 1003), settings);
  EXPECT_EQ(emitter->GetDataInstance()->GetLong(1001), 2);
  EXPECT_EQ(List(emitter, 1006)->GetObjectIndex(f.doc(), liquid), 0);
  EXPECT_EQ(LinkOf(settings, 1002), duration);
  EXPECT_EQ(duration->GetDataInstance()->GetReal(1000), 2.0);
  for (BaseObject* n : {emitter, settings, duration}) EXPECT_EQ(UpdatesOf(n), 1);

  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 0);
  // A second tree in the same document. It brings another settings and duration node, so One would
  // fail for those, and the test follows the links from the mesh emitter instead.
  Press(TLPGROUP_TREE_MESH_EMITTER);
  BaseObject* mesh = One(kMeshEmitter);
  ASSERT_NE(mesh, nullptr);
  // The newest tree goes directly after the group and pushes the volume emitter back.
  EXPECT_EQ(group->GetNext(), mesh);
  BaseObject* colour = nullptr;
  // The colour property is searched by type, so the test doesn't depend on its place among the
  // emitter's children.
  for (BaseObject* c = mesh->GetDown(); c; c = c->GetNext())
    if (c->GetType() == ID_TLPROPERTY_VECTOR_NODE) colour = c;
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->GetName(), String("Color"));
  EXPECT_EQ(colour->GetDataInstance()->GetLong(2001), 25);
  EXPECT_EQ(LinkOf(group, TLPGROUP_PROPERTY_LIQUID), colour);
  // The same colour node is used in three places: the group's property link, this list and,
  // further down, the sampler shader.
  EXPECT_EQ(List(mesh, 1005)->GetObjectIndex(f.doc(), colour), 0);
  EXPECT_EQ(mesh->GetDataInstance()->GetLong(1001), 0);
  EXPECT_EQ(mesh->GetDataInstance()->GetLong(1012), 1);
  // The mix shader is inserted in the emitter, which owns it, and is also linked at 1015; the two
  // checks cover both halves.
  BaseShader* shader = mesh->GetFirstShader();
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(shader->GetType(), Xmix);
  EXPECT_EQ(LinkOf(mesh, 1015), shader);
  EXPECT_EQ(shader->GetDataInstance()->GetVector(1009), Vector(1.0, 0.1, 0.2));
  EXPECT_EQ(shader->GetDataInstance()->GetVector(1010), Vector(0.1, 1.0, 1.0));
  EXPECT_EQ(shader->GetDataInstance()->GetLong(1022), 2099);
  EXPECT_EQ(shader->GetDataInstance()->GetReal(1016), 0.7);
  BaseObject* meshSettings = LinkOf(mesh, 1004) ? static_cast<BaseObject*>(LinkOf(mesh, 1004)) : nullptr;
  ASSERT_NE(meshSettings, nullptr);
  EXPECT_EQ(meshSettings->GetDataInstance()->GetLong(1000), 1);
  EXPECT_EQ(meshSettings->GetDataInstance()->GetLong(1004), 10000);
  auto* meshDuration = static_cast<BaseObject*>(LinkOf(meshSettings, 1002));
  ASSERT_NE(meshDuration, nullptr);
  EXPECT_EQ(meshDuration->GetDataInstance()->GetReal(1000), 0.004);
  BaseMaterial* mat = f.doc()->GetFirstMaterial();
  ASSERT_NE(mat, nullptr);
  EXPECT_EQ(mat->GetName(), String("Particle Color Sampling"));
  BaseShader* sampler = mat->GetFirstShader();
  ASSERT_NE(sampler, nullptr);
  // The material owns the sampler and links it at 8000; the sampler in turn links the group and
  // the colour property.
  EXPECT_EQ(mat->GetDataInstance()->GetLink(8000, f.doc()), sampler);
  const BaseContainer* s = sampler->GetDataInstance();
  EXPECT_EQ(s->GetLink(3000, f.doc()), group);
  EXPECT_EQ(s->GetLink(3002, f.doc()), colour);
  EXPECT_EQ(s->GetLong(3016, -1), 0);
  EXPECT_EQ(s->GetLong(3018, -1), 1);
  EXPECT_EQ(s->GetReal(3014), 0.5);
}

TEST_F(ParticleGroupNode, ThinSheetReusesAVolumePropertyOperator) {
  // With an operator in the scene, the tree sets up this one instead of making its own, so its
  // link and values are rewritten.
  BaseObject* existing = f.Add(kVolumeProperties, "props", root);
  ASSERT_TRUE(f.Step());
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 2);
  Press(TLPGROUP_TREE_THIN_SHEET);
  BaseObject* sheet = One(kSheet);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(group->GetNext(), sheet);
  EXPECT_EQ(One(kVolumeProperties), existing) << "no new operator";
  EXPECT_EQ(LinkOf(sheet, 1000), group);
  EXPECT_EQ(sheet->GetDataInstance()->GetLong(1012), 2);
  EXPECT_EQ(LinkOf(existing, 1000), group);
  EXPECT_EQ(existing->GetDataInstance()->GetLong(1011), 2);
  EXPECT_EQ(existing->GetDataInstance()->GetReal(1004), 4.0);
  EXPECT_EQ(existing->GetDataInstance()->GetLong(1003), 1);
}

TEST_F(ParticleGroupNode, ThinSheetMakesAVolumePropertyOperatorWhenTheSceneHasNone) {
  ASSERT_TRUE(f.Step());
  // Adding nodes and stepping may already have raised events; clearing them makes the count below
  // the tree's alone.
  hostimpl::ClearDocumentChangeEvents();
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 3);
  Press(TLPGROUP_TREE_THIN_SHEET);
  BaseObject* sheet = One(kSheet);
  BaseObject* volume = One(kVolumeProperties);
  ASSERT_TRUE(sheet && volume);
  // A new operator goes under the sheet and gets the same group link as a reused one.
  EXPECT_EQ(volume->GetUp(), sheet);
  EXPECT_EQ(sheet->GetDataInstance()->GetLong(1012), 3);
  EXPECT_EQ(LinkOf(volume, 1000), group);
  EXPECT_EQ(volume->GetDataInstance()->GetLong(1011), 3);
  for (BaseObject* n : {sheet, volume}) EXPECT_EQ(UpdatesOf(n), 1);
  EXPECT_EQ(hostimpl::DocumentChangeEvents(), 1) << "the host is asked to refresh";
}

TEST_F(ParticleGroupNode, WetParticlesTree) {
  ASSERT_TRUE(f.Step());
  hostimpl::PushPopupId(PARTICLETYPE_MENU_FIRST_ID + 0);
  Press(TLPGROUP_TREE_WET_PARTICLES);
  BaseObject* conv = One(kConverter);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->GetName(), String("Wet Particles"));
  // Child order and list order are opposite: count is the first child, but attribute is entry 0 of
  // the constraint list below.
  BaseObject *count = conv->GetDown(), *attribute = count ? count->GetNext() : nullptr;
  ASSERT_TRUE(count && attribute);
  EXPECT_EQ(count->GetType(), kCount) << "the count constraint comes first";
  EXPECT_EQ(attribute->GetType(), kAttribute);
  const BaseContainer* c = conv->GetDataInstance();
  EXPECT_EQ(LinkOf(conv, 1000), group);
  EXPECT_EQ(LinkOf(conv, 1002), group);
  for (const auto& [id, v] : {std::pair{1005, 1}, {1006, 0}, {1001, 0}, {1003, 1}}) EXPECT_EQ(c->GetLong(id, -1), v);
  InExcludeData* constraints = List(conv, TLBASE_CONSTRAINTS);
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->GetObjectIndex(f.doc(), attribute), 0);
  EXPECT_EQ(constraints->GetObjectIndex(f.doc(), count), 1);
  EXPECT_EQ(attribute->GetName(), String("Only Colliding Particles"));
  EXPECT_EQ(count->GetName(), String("If nearby particle count is lower than.."));
  const BaseContainer* k = count->GetDataInstance();
  EXPECT_EQ(LinkOf(count, 1000), group);
  EXPECT_EQ(k->GetReal(1001), 0.55);
  for (const auto& [id, v] : {std::pair{1100, 1}, {1004, 16}, {1006, 0}, {1007, 1}, {1003, 1}})
    EXPECT_EQ(k->GetLong(id, -1), v) << id;
  BaseMaterial* mat = f.doc()->GetFirstMaterial();
  ASSERT_NE(mat, nullptr);
  EXPECT_EQ(mat->GetName(), String("Wet Particles Sampling"));
  // The sampler values at 3016 and 3018 are the reverse of the mesh emitter's: 1 and 0 here, 0 and
  // 1 there.
  const BaseContainer* s = mat->GetFirstShader()->GetDataInstance();
  EXPECT_EQ(s->GetLong(3016, -1), 1);
  EXPECT_EQ(s->GetLong(3018, -1), 0);
  EXPECT_EQ(s->GetReal(3014), 1.0);
  for (BaseObject* n : {conv, count, attribute}) EXPECT_EQ(UpdatesOf(n), 1);
}

// The vorticity tree under a scene whose first solver is `solver` (0: none).
void ParticleGroupNode::VorticityCase(LONG solver, bool converter) {
  // Added before the step, so that the engine solver exists when the button looks for one.
  BaseObject* container = solver ? f.Add(solver, "container", root) : nullptr;
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(Press(TLPGROUP_TREE_VORTICITY_PARTICLES));
  EXPECT_TRUE(hostimpl::PopupLog().empty()) << "no type menu";
  BaseObject* emitter = One(kVolumeEmitter);
  ASSERT_NE(emitter, nullptr);
  EXPECT_EQ(emitter->GetName(), String("Voriticity Particles Emitter"));
  EXPECT_EQ(emitter->GetDataInstance()->GetLong(1001), 1);
  BaseObject* noise = One(kNoise);
  ASSERT_NE(noise, nullptr);
  EXPECT_EQ(noise->GetName(), String("Noise Variation"));
  EXPECT_EQ(noise->GetDataInstance()->GetReal(1005), 5.0);
  EXPECT_EQ(noise->GetDataInstance()->GetReal(1010), 0.3);
  EXPECT_EQ(noise->GetDataInstance()->GetReal(1011), 0.9);
  EXPECT_EQ(List(emitter, TLBASE_CONSTRAINTS)->GetObjectIndex(f.doc(), noise), 0);
  BaseObject* turbulence = One(kTurbulence);
  // Checked from the emitter and not from the group, because a converter, when there is one, sits
  // directly after the group.
  EXPECT_EQ(emitter->GetNext(), turbulence);
  BaseObject* settings = One(kSettings);
  BaseObject* alignment = One(kAlignment);
  ASSERT_TRUE(settings && alignment && turbulence);
  EXPECT_EQ(One(kDuration)->GetName(), String("Emission Duration"));
  EXPECT_EQ(alignment->GetName(), String("Initial Vorticity Direction"));
  EXPECT_EQ(alignment->GetDataInstance()->GetLong(1000), 5);
  EXPECT_EQ(LinkOf(settings, 1005), alignment);
  BaseObject* adv = One(kAdvection);
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->GetUp(), group);
  EXPECT_EQ(adv->GetName(), String("Vorticity Particles Advection"));
  // The same values as the row for type 1 in TheAdvectionRowFollowsTheChosenType, though no type
  // was chosen here.
  for (const auto& [id, v] : {std::pair{1014, 1}, {1011, 2}, {1008, 1}, {1009, 1}, {1013, 0}})
    EXPECT_EQ(adv->GetDataInstance()->GetLong(id, -1), v) << id;
  // With a solver, the turbulence node enters the solver's list 1008 and links the group; without
  // one it is still made but stays unlinked.
  if (container) {
    EXPECT_EQ(List(emitter, 1006)->GetObjectIndex(f.doc(), container), 0);
    EXPECT_EQ(List(container, 1008)->GetObjectIndex(f.doc(), turbulence), 0);
    EXPECT_EQ(LinkOf(turbulence, 1000), group);
  } else {
    EXPECT_EQ(LinkOf(turbulence, 1000), nullptr);
  }
  // The converter and its volume constraint come as a pair or not at all.
  EXPECT_EQ(OfType(kConverter).size(), converter ? 1u : 0u);
  EXPECT_EQ(OfType(kVolumeConstraint).size(), converter ? 1u : 0u);
  if (!converter) return;
  BaseObject* conv = One(kConverter);
  EXPECT_EQ(group->GetNext(), conv) << "made last, directly after the group";
  EXPECT_EQ(conv->GetName(), String("Kill Particles (outside Liquid)"));
  EXPECT_EQ(conv->GetDataInstance()->GetLong(1001), 1);
  EXPECT_EQ(conv->GetDataInstance()->GetLong(1003), 100);
  BaseObject* vol = One(kVolumeConstraint);
  EXPECT_EQ(vol->GetName(), String("Outside Liquid Constraint"));
  // The constraint links the liquid that was found in the scene, the same node the emitter has in
  // its list.
  EXPECT_EQ(LinkOf(vol, 1000), container);
  EXPECT_EQ(vol->GetDataInstance()->GetLong(1100), 1);
  EXPECT_EQ(vol->GetDataInstance()->GetReal(1004), 2.0);
  EXPECT_EQ(List(conv, TLBASE_CONSTRAINTS)->GetObjectIndex(f.doc(), vol), 0);
}

TEST_F(ParticleGroupNode, VorticityTreeWithALiquidAddsTheConverter) { VorticityCase(kLiquid, true); }
// Gas has engine type 42 where liquid has 43, so this shows that having a solver is not enough for
// the converter.
TEST_F(ParticleGroupNode, VorticityTreeWithAGasSolverAddsNoConverter) { VorticityCase(kGas, false); }
TEST_F(ParticleGroupNode, VorticityTreeWithoutASolverAddsNoConverter) { VorticityCase(0, false); }

TEST_F(ParticleGroupNode, PropertyButtonsOpenTheLinkMenuOfTheirField) {
  ASSERT_TRUE(f.Step());
  // The field id is the button id minus 10, which checks the offset computed in Message for the
  // three link buttons.
  for (const auto& [button, field] : {std::pair{1074, 1064}, {1075, 1065}, {1076, 1066}}) {
    hostimpl::PushPopupEntry(0);  // the first create entry: the first property command
    EXPECT_TRUE(Press(button));
    BaseList2D* linked = LinkOf(group, field);
    ASSERT_NE(linked, nullptr) << button;
    // Either property kind passes, since the test doesn't fix which of the two the first create
    // command makes.
    EXPECT_TRUE(linked->GetType() == ID_TLPROPERTY_SCALAR_NODE || linked->GetType() == ID_TLPROPERTY_VECTOR_NODE) << button;
  }
}

}  // namespace
