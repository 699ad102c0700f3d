// "Emitter::Particle On Mesh" as the plug-in registers it: its defaults, description rules, link
// buttons, the pop-up message and the projection of a group's particles onto the mesh node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "emitters/particle_emitter_nodes.h"
#include "geometry/mesh_node.h"
#include "description/tl_particlemesh_emission_setting.h"
#include "host/render.h"
#include "particles/property_objects.h"
#include "host/console.h"
#include "host/view_requests.h"
#include "nodebase/particle_index.h"
#include "particles/particle_group.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr LONG kEmitter = ID_TLPARTICLEMESHEMITTER;
constexpr LONG kGroup = 1300036, kSettings = 1300026, kProperty = 1300037, kVectorProperty = 1300038,
               kVolume = 1028106, kMesh = 1300143, kMultiMesh = 1300144;
constexpr std::int32_t kBarycentric = 47;

class ParticleMeshEmitterNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kGroup, kProperty, kVectorProperty, kVolume, kMesh, kMultiMesh>(Filename(PTL_FOLDER), {kEmitter, kSettings});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  // A projection set-up: a 2 x 1 quad pair in the plane z = 0 of its object, which stands at
  // (0, 0, 0.25) in the world; its mesh node; a group; the emitter linking both.
  void Build() {
    surface = PolygonObject::Alloc(6, 2);
    Vector* p = surface->GetPointW();
    p[0] = Vector(0, 0, 0), p[1] = Vector(0.5, 0, 0), p[2] = Vector(0.5, 0.5, 0), p[3] = Vector(0, 0.5, 0);
    p[4] = Vector(1.0, 0, 0), p[5] = Vector(1.0, 0.5, 0);
    surface->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
    surface->GetPolygonW()[1] = CPolygon(1, 4, 5, 2);
    f.doc()->InsertObject(surface, nullptr, nullptr);
    surface->SetMg(MatrixMove(Vector(0, 0, 0.25)));
    mesh = f.Add(kMesh, "mesh", root);
    hostkit::SetLinkParam(mesh, 1000, surface);
    group = f.Add(kGroup, "group", root);
    emitter = f.Add(kEmitter, "emitter", root);
    hostkit::SetLinkParam(emitter, TLPMESHEMITTER_GROUP, group);
    hostkit::SetLinkParam(emitter, TLPMESHEMITTER_MESH, mesh);
    hostkit::SetParam(emitter, TLPMESHEMITTER_TYPE, GeData(LONG(0)));
    scene = SceneOf(f, emitter);
    ASSERT_NE(scene, nullptr);
    engineGroup = dynamic_cast<ParticleGroup*>(FindParticleObject(scene, group));
    ASSERT_NE(engineGroup, nullptr);
    const GridSpace& domain = scene->GetDomain();
    toWorld = domain.sizeOverExtent;
    // A spacing of 0.05 world units.
    spacing = 0.05;
    hostkit::SetParam(emitter, TLPMESHEMITTER_MIN_DISTANCE, GeData(spacing / domain.spacing.x));
  }

  // A type-0 particle at world position `w` with normal `n` (none when `withNormal` is false).
  TolumParticle* AddParticle(const V& w, const V& n = V(0, 0, 1), bool withNormal = true) {
    TolumParticle* p = engineGroup->NewParticle(0);
    p->position = V(w.x / toWorld.x, w.y / toWorld.y, w.z / toWorld.z);
    if (withNormal) p->SetVector(n, ParticlePropertyId::Normal);
    return p;
  }
  ParticleGroup& Painted(BaseObject* node) { return static_cast<C4D_TolumNode*>(node->GetNodeData())->particles; }
  std::vector<const TolumParticle*> PaintedParticles(BaseObject* node) {
    std::vector<const TolumParticle*> out;
    if (const ParticleCell* cell = Painted(node).GetFactoryCells(0))
      for (const TolumParticle* p : *cell)
        if (p) out.push_back(p);
    return out;
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  PolygonObject* surface = nullptr;
  BaseObject *mesh = nullptr, *group = nullptr, *emitter = nullptr;
  TolumScene* scene = nullptr;
  ParticleGroup* engineGroup = nullptr;
  V toWorld;
  double spacing = 0.0;
};

TEST_F(ParticleMeshEmitterNode, NewNodesHoldTheirDefaults) {
  BaseObject* op = f.Add(kEmitter, "emitter", root);
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  struct Case {
    LONG id;
    GeData value;  // empty: left to the engine's fallback
  };
  const Case cases[] = {
      {TLPMESHEMITTER_GROUP, GeData()},
      {TLPMESHEMITTER_TYPE, GeData(LONG(2))},
      {TLPMESHEMITTER_MESH, GeData()},
      {TLPMESHEMITTER_SETTINGS, GeData()},
      {TLPMESHEMITTER_SAMPLE_AT_POINT, GeData(LONG(1))},
      {TLPMESHEMITTER_POINT_IN_WORLD, GeData(LONG(0))},
      {TLPMESHEMITTER_MATERIAL_CHANNEL, GeData(LONG(0))},
      {TLPMESHEMITTER_SET_NORMAL, GeData(LONG(0))},
      {TLPMESHEMITTER_SET_UV, GeData(LONG(0))},
      {TLPMESHEMITTER_COLOR_SHADER, GeData()},
      {TLPMESHEMITTER_DENSITY_SHADER, GeData()},
      {TLPMESHEMITTER_DENSITY_THRESHOLD, GeData()},
      {TLPMESHEMITTER_SET_COLOR, GeData(LONG(0))},
      {TLPMESHEMITTER_KEEP_BELOW_CURVATURE, GeData(LONG(0))},
      {TLPMESHEMITTER_CURVATURE, GeData(0.0)},
      {TLPMESHEMITTER_MIN_DISTANCE, GeData(0.25)},
      {TLPMESHEMITTER_MODE, GeData(LONG(0))},
      {TLPMESHEMITTER_VERTEX_NORMALS, GeData(LONG(1))},
      {TLPMESHEMITTER_SEQUENTIAL, GeData(LONG(1))},
      {TLBASE_ITERATIONS, GeData(LONG(0))},
  };
  for (const Case& c : cases) {
    const GeData* stored = bc->GetDataPointer(c.id);
    if (c.value.GetType() == DA_NIL) {
      EXPECT_EQ(stored, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_TRUE(*stored == c.value) << c.id;
  }
  for (LONG id : {LONG(TLPMESHEMITTER_PROPERTIES), LONG(TLPMESHEMITTER_INHERIT), LONG(TLBASE_CONSTRAINTS)}) {
    const auto* list = static_cast<const InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_NE(list, nullptr) << id;
    EXPECT_EQ(list->GetObjectCount(), 0) << id;
  }
  BaseObject* geometry = static_cast<ObjectData*>(op->GetNodeData())->GetVirtualObjects(op, nullptr);
  ASSERT_NE(dynamic_cast<PolygonObject*>(geometry), nullptr);
  EXPECT_EQ(static_cast<PolygonObject*>(geometry)->GetPointCount(), 0);
  BaseObject::Free(geometry);
}

TEST_F(ParticleMeshEmitterNode, DescriptionShowsWhatTheSettingsUse) {
  BaseObject* op = f.Add(kEmitter, "emitter", root);
  const std::vector<LONG> sampling = {TLPMESHEMITTER_SAMPLE_AT_POINT, TLPMESHEMITTER_POINT_IN_WORLD,
                                      TLPMESHEMITTER_MATERIAL_CHANNEL, TLPMESHEMITTER_COLOR_SHADER};
  for (LONG colour : {0, 1}) {
    hostkit::SetParam(op, TLPMESHEMITTER_SET_COLOR, GeData(colour));
    for (LONG id : sampling) EXPECT_EQ(Hidden(op, id), colour == 0) << id;
    EXPECT_FALSE(Hidden(op, TLPMESHEMITTER_DENSITY_SHADER));
  }
  struct Mode {
    LONG mode;
    bool normals, sequential;  // shown
  };
  for (const Mode& m : {Mode{0, false, false}, {1, true, true}, {2, false, true}}) {
    hostkit::SetParam(op, TLPMESHEMITTER_MODE, GeData(m.mode));
    EXPECT_EQ(Hidden(op, TLPMESHEMITTER_VERTEX_NORMALS), !m.normals) << m.mode;
    EXPECT_EQ(Hidden(op, TLPMESHEMITTER_SEQUENTIAL), !m.sequential) << m.mode;
    EXPECT_FALSE(Hidden(op, TLBASE_ITERATIONS)) << m.mode;
  }
  // The material channel greys out while a colour shader is linked.
  EXPECT_TRUE(Enabled(op, TLPMESHEMITTER_MATERIAL_CHANNEL));
  BaseObject* shaderStandIn = f.Add(Onull, "shader");
  hostkit::SetLinkParam(op, TLPMESHEMITTER_COLOR_SHADER, shaderStandIn);
  EXPECT_FALSE(Enabled(op, TLPMESHEMITTER_MATERIAL_CHANNEL));
  EXPECT_TRUE(Enabled(op, TLPMESHEMITTER_DENSITY_SHADER));
  Description d;
  EXPECT_TRUE(BuildNodeDescription(op, &d));
  EXPECT_NE(d.GetParameterI(DescID(TLPMESHEMITTER_PROJECT)), nullptr);
}

TEST_F(ParticleMeshEmitterNode, ButtonsListTheScenesMatchingNodesAndThePopupMessagePrints) {
  BaseObject* op = f.Add(kEmitter, "emitter", root);
  BaseObject* meshNode = f.Add(kMesh, "mesh", root);
  f.Add(kGroup, "group", root);
  f.Add(kSettings, "settings", root);
  f.Add(kProperty, "age", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  struct Case {
    LONG button;
    std::vector<std::string> start;  // the menu's first entries
  };
  const Case cases[] = {
      {TLPMESHEMITTER_GROUP_LINK, {"group", "+1300036"}},
      {TLPMESHEMITTER_SETTINGS_LINK, {"settings", "+1300026"}},
      {TLPMESHEMITTER_PROPERTIES_LINK, {"age"}},
  };
  for (const Case& c : cases) {
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(op, c.button)) << c.button;
    const std::vector<std::string> menu = LastMenu();
    ASSERT_GE(menu.size(), c.start.size()) << c.button;
    EXPECT_EQ(std::vector<std::string>(menu.begin(), menu.begin() + std::ptrdiff_t(c.start.size())), c.start)
        << c.button;
  }
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLPMESHEMITTER_MESH_LINK));
  const std::vector<std::string> menu = LastMenu();
  ASSERT_GE(menu.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(menu.end() - 2, menu.end()), (std::vector<std::string>{"+1028106", "+1300143"}));
  EXPECT_NE(std::find(menu.begin(), menu.end(), "mesh"), menu.end());
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(op, TLPMESHEMITTER_MESH_LINK);
  EXPECT_EQ(op->GetDataInstance()->GetLink(TLPMESHEMITTER_MESH, f.doc()), meshNode);

  hostimpl::ClearLogs();
  DescriptionPopup popup;
  popup.id = DescID(TLPMESHEMITTER_MATERIAL_CHANNEL);
  op->Message(MSG_DESCRIPTION_POPUP, &popup);
  op->Message(MSG_DESCRIPTION_POPUP, nullptr);
  EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"Popup1012"});
}

TEST_F(ParticleMeshEmitterNode, ProjectionPaintsHitsOntoTheMeshNode) {
  Build();
  // World hits of the first quad's halves, a hit near the first, one on the second quad, and a
  // particle without normal.
  AddParticle(V(0.4, 0.1, 0.6));
  AddParticle(V(0.1, 0.4, 0.3));
  AddParticle(V(0.4 + 0.2 * spacing, 0.1, 0.9));
  AddParticle(V(0.9, 0.25, 0.1), V(0, 0, -2));
  AddParticle(V(0.25, 0.25, 0.5), V(), false);
  AddParticle(V(3.0, 3.0, 0.5));  // misses
  AddParticle(V(0.25, 0.1, 0.5))->flags &= std::uint16_t(~ParticleFlag::Alive);  // ended: casts nothing
  hostimpl::ClearDrawViewsRequests();
  EXPECT_TRUE(Press(emitter, TLPMESHEMITTER_PROJECT));
  const std::vector<const TolumParticle*> painted = PaintedParticles(mesh);
  ASSERT_EQ(painted.size(), 3u);
  struct Expected {
    V position;
    std::int32_t polygon;
    bool first;
  };
  const Expected expected[] = {
      {V(0.4, 0.1, 0.25), 0, true}, {V(0.1, 0.4, 0.25), 0, false}, {V(0.9, 0.25, 0.25), 1, true}};
  const Vector* corners = surface->GetPointR();
  for (std::size_t i = 0; i < 3; ++i) {
    const TolumParticle* p = painted[i];
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p->position[a], expected[i].position[a], 1e-12) << i;
    std::int32_t polygon = -1;
    bool first = false;
    EXPECT_TRUE(DecodeParticleIndex(p->id, polygon, first)) << i;
    EXPECT_EQ(polygon, expected[i].polygon) << i;
    EXPECT_EQ(first, expected[i].first) << i;
    V n, w;
    EXPECT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::Normal, n));
    EXPECT_EQ(n, V(0, 0, 1)) << i;
    EXPECT_EQ(p->velocity, n) << i;
    // The weights rebuild the hit on its triangle: a-b-c, or c-d-a for the second half.
    EXPECT_TRUE(p->GetVectorIfPresent(kBarycentric, w));
    const CPolygon& q = surface->GetPolygonR()[polygon];
    const LONG tri[2][3] = {{q.a, q.b, q.c}, {q.c, q.d, q.a}};
    const LONG* t = tri[first ? 0 : 1];
    const Vector local = corners[t[0]] * w.x + corners[t[1]] * w.y + corners[t[2]] * w.z;
    EXPECT_NEAR(local.x, expected[i].position.x, 1e-12) << i;
    EXPECT_NEAR(local.y, expected[i].position.y, 1e-12) << i;
  }
  EXPECT_EQ(hostimpl::DrawViewsRequests(), std::vector<LONG>{0x402});
  EXPECT_TRUE(f.doc()->DoUndo());
  EXPECT_EQ(PaintedParticles(mesh).size(), 0u) << "one projection is one undo step";

  // Again, twice: the second run adds nothing where the first painted.
  EXPECT_TRUE(Press(emitter, TLPMESHEMITTER_PROJECT));
  const std::size_t once = PaintedParticles(mesh).size();
  EXPECT_EQ(once, 3u);
  EXPECT_TRUE(Press(emitter, TLPMESHEMITTER_PROJECT));
  EXPECT_EQ(PaintedParticles(mesh).size(), once);
}

TEST_F(ParticleMeshEmitterNode, ProjectionThroughAVolumeAndItsPreconditions) {
  Build();
  BaseObject* volume = f.Add(kVolume, "volume", root);
  hostkit::SetLinkParam(volume, 1003, mesh);
  hostkit::SetLinkParam(emitter, TLPMESHEMITTER_MESH, volume);
  // No live particle: nothing changes and there is no undo step.
  EXPECT_TRUE(Press(emitter, TLPMESHEMITTER_PROJECT));
  EXPECT_EQ(PaintedParticles(mesh).size(), 0u);
  EXPECT_FALSE(f.doc()->DoUndo());

  AddParticle(V(0.4, 0.1, 0.6));
  EXPECT_TRUE(Press(emitter, TLPMESHEMITTER_PROJECT));
  EXPECT_EQ(PaintedParticles(mesh).size(), 1u) << "the volume's mesh node takes the painted particles";
  EXPECT_EQ(PaintedParticles(volume).size(), 0u);

  // Another type holds no particle; a mesh node without surface; no mesh link.
  hostkit::SetParam(emitter, TLPMESHEMITTER_TYPE, GeData(LONG(2)));
  EXPECT_FALSE(ProjectParticlesOntoMesh(emitter, scene));
  hostkit::SetParam(emitter, TLPMESHEMITTER_TYPE, GeData(LONG(0)));
  hostkit::SetLinkParam(mesh, 1000, nullptr);
  EXPECT_FALSE(ProjectParticlesOntoMesh(emitter, scene));
  hostkit::SetLinkParam(emitter, TLPMESHEMITTER_MESH, nullptr);
  EXPECT_FALSE(ProjectParticlesOntoMesh(emitter, scene));
  EXPECT_FALSE(ProjectParticlesOntoMesh(nullptr, scene));
  EXPECT_EQ(PaintedParticles(mesh).size(), 1u);
}

TEST_F(ParticleMeshEmitterNode, SurfaceParticlesOfASphereLieOnItsTrianglesWithTheirNormals) {
  BaseObject* ball = BaseObject::Alloc(Osphere);
  ASSERT_NE(ball, nullptr);
  ball->GetDataInstance()->SetReal(PRIM_SPHERE_RAD, 50.0);
  ball->GetDataInstance()->SetLong(PRIM_SPHERE_SUB, 12);
  f.doc()->InsertObject(ball, nullptr, nullptr);
  BaseObject* meshNode = f.Add(kMesh, "mesh", root);
  hostkit::SetLinkParam(meshNode, Mesh::kParamGeometry, ball);
  BaseObject* groupNode = f.Add(kGroup, "group", root);
  BaseObject* settings = f.Add(kSettings, "settings", root);
  hostkit::SetParam(settings, TLPEMISSION_PER_FRAME, GeData(LONG(1)));
  hostkit::SetParam(settings, TLPEMISSION_RATE_VALUE, GeData(LONG(60)));
  hostkit::SetParam(settings, TLPEMISSION_SPEED, GeData(0.0));
  BaseObject* normal = f.Add(kVectorProperty, "normal", root);
  hostkit::SetParam(normal, iProperty::kParamPropertyId, GeData(LONG(ParticlePropertyId::Normal)));
  BaseObject* op = f.Add(kEmitter, "emitter", root);
  hostkit::SetLinkParam(op, TLPMESHEMITTER_GROUP, groupNode);
  hostkit::SetLinkParam(op, TLPMESHEMITTER_MESH, meshNode);
  hostkit::SetLinkParam(op, TLPMESHEMITTER_SETTINGS, settings);
  hostkit::SetParam(op, TLPMESHEMITTER_TYPE, GeData(LONG(0)));
  hostkit::SetParam(op, TLPMESHEMITTER_SET_NORMAL, GeData(LONG(1)));
  hostkit::AddToList(op, TLPMESHEMITTER_PROPERTIES, normal);
  TolumScene* s = SceneOf(f, op);
  ASSERT_NE(s, nullptr);
  auto* mesh = dynamic_cast<Mesh*>(FindInScene(s, meshNode, kCategoryGeometry, kDataBitMesh));
  auto* points = dynamic_cast<ParticleGroup*>(FindParticleObject(s, groupNode));
  ASSERT_TRUE(mesh && points);
  const TriMesh& tris = mesh->GetMesh();
  ASSERT_GT(tris.GetTriangleCount(), 100);
  const ParticleCell* cell = points->GetFactoryCells(0);
  ASSERT_NE(cell, nullptr);
  ASSERT_GE(cell->size(), 60u);
  const std::vector<V>& x = tris.GetVertices();
  for (const TolumParticle* p : *cell) {
    V n;
    ASSERT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::Normal, n));
    bool found = false;
    for (std::int32_t t = 0; t < tris.GetTriangleCount() && !found; ++t) {
      const VecInt3D& c = tris.GetTriangles()[std::size_t(t)];
      const V &a = x[std::size_t(c.x)], &b = x[std::size_t(c.y)], &d = x[std::size_t(c.z)];
      if (TriangleNormal(a, b, d) != n) continue;
      const V m = Cross(b - a, d - a);
      const double area2 = Dot(m, m);
      const V q = p->position;
      const double off = std::fabs(Dot(q - a, m)) / std::sqrt(area2);
      const double wa = Dot(Cross(b - q, d - q), m) / area2;
      const double wb = Dot(Cross(d - q, a - q), m) / area2;
      const double wc = Dot(Cross(a - q, b - q), m) / area2;
      found = off <= 1e-9 && wa >= -1e-9 && wb >= -1e-9 && wc >= -1e-9;
    }
    EXPECT_TRUE(found) << "particle " << p->id << " lies on no triangle with its normal";
  }
}

}  // namespace
