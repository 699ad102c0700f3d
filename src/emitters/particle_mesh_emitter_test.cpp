/*
 * Checks what ObjectParticleMeshEmitter puts into its particle group when it runs on small
 * hand-built meshes in its surface, vertex and painted modes. A test builds a MeshScene, fills the
 * mesh, sets host parameters, calls Sync to carry host nodes into the engine and then calls Step,
 * which runs one substep on a chosen number of workers. The results are read back from the first
 * cell of the group's factory and compared with positions, ids and counts worked out by hand or
 * taken from another run. Settings and nodes must be in place before Sync, and Step can be
 * repeated on one scene to play several substeps or frames.
 */
#include "emitters/particle_mesh_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/scene_test_fixture.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/emitter_test_support.h"
#include "geometry/mesh_node.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_test_fixture.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Emitter = ObjectParticleMeshEmitter;

constexpr LONG kEmitterNode = 1300007;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kSettingsNode = 1300026;
constexpr LONG kScalarPropertyNode = 1300037;
constexpr LONG kVectorPropertyNode = 1300038;
// A mesh node of its own, carrying the node base's data and so a group to paint into.
constexpr LONG kPaintedMeshNode = 1399340;
// Built as emitter_test::ScaleConstraint, a constraint that lives in the test support, so a test
// can choose the factor it hands back.
constexpr LONG kScaleConstraintNode = 1399341;
// Property id under which the painted test particles store their three triangle weights.
constexpr std::int32_t kBarycentric = 47;

// Opens the scene's own thread count to the tests. The emitter must see the same count as the
// number of workers that call Execute, so Step sets it before Prepare.
class TestScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

// A copy of the fields that the tests compare, so results outlive the scene that made them and two
// runs can be matched after both scenes are gone.
struct Particle {
  std::int32_t id;
  V position;
  V normal;
  // No tolerance is added here: the worker-count and repeat tests ask for the same doubles, not
  // for close ones.
  bool operator==(const Particle& o) const { return id == o.id && position == o.position && normal == o.normal; }
};

// A scene at cell size 0.1 with simulation space equal to host space: a mesh filled by hand, a
// group, settings (per substep, 1022 as given) and the emitter, driven as the scene drives it.
struct MeshScene {
  static constexpr double kCell = 0.1;

  // The order matters: node types are registered before nodes of them are added, the factory rows
  // are complete before the factory is made, and the scene has its factory and domain before the
  // first Sync builds engine objects. On return the emitter is linked to mesh, group and settings,
  // and asks for 100 particles per substep.
  MeshScene() {
    for (LONG id : {kEmitterNode, kGroupNode, kSettingsNode, kScalarPropertyNode, kVectorPropertyNode,
                    kScaleConstraintNode})
      scene_fixture::RegisterNodeType(id);
    scene_fixture::RegisterNodeType(kSceneRootType);
    // The mesh type gets C4D_TolumNode as its node data, which is what makes the cast in Painted
    // valid.
    hostkit::RegisterTestType(kPaintedMeshNode, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_TolumNode>);
    // The shared rows come first, then the classes this file needs. An Add of a type with no row
    // here gives a host node without an engine class from this list.
    rows.assign(std::begin(emitter_test::kRows), std::end(emitter_test::kRows));
    rows.push_back({kEmitterNode, MakeEngineObject<Emitter>});
    rows.push_back({kPaintedMeshNode, MakeEngineObject<Mesh>});
    rows.push_back({kSettingsNode, MakeEngineObject<ParticleEmissionSettings>});
    rows.push_back({kScalarPropertyNode, MakeEngineObject<Property<double>>});
    rows.push_back({kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>});
    rows.push_back({kScaleConstraintNode, MakeEngineObject<emitter_test::ScaleConstraint>});
    factory = std::make_unique<EngineFactory>(rows);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TestScene>(root);
    scene->SetFactory(factory.get());
    scene->UpdateDomain(2.0, 1.0, kCell);
    scene->GetFrameTime().step = 0.125;

    mesh = Add(kPaintedMeshNode, "mesh");
    group = Add(kGroupNode, "group");
    settings = Add(kSettingsNode, "settings");
    emitter = Add(kEmitterNode, "emitter");
    hostkit::SetLinkParam(emitter, Emitter::kParamMesh, mesh);
    hostkit::SetLinkParam(emitter, Emitter::kParamGroup, group);
    hostkit::SetLinkParam(emitter, Emitter::kParamSettings, settings);
    hostkit::SetParam(settings, ParticleEmissionSettings::kParamPerSubstep, GeData(LONG(1)));
    hostkit::SetParam(settings, ParticleEmissionSettings::kParamCount, GeData(LONG(100)));
    // Given in cells: LinksParametersAndGates reads 0.01 back as 0.001, which is 0.01 times the
    // cell size of 0.1. That is far below the 0.1 spacing of the grid vertices, so neighbouring
    // vertices do not reject each other.
    hostkit::SetParam(emitter, Emitter::kParamMinDistance, GeData(0.01));
    none = Add(Onull, "none");
    // The constraint list is not empty in these scenes: it holds a plain null object, and the
    // constraint test adds its own node to the same list.
    hostkit::AddToList(emitter, Emitter::kParamConstraints, none);
    Sync();
  }

  BaseObject* Add(LONG type, const char* name) { return doc.Add(type, name, root); }
  // Needed again after a test adds nodes or changes links, since the constructor's call saw just
  // the basic setup.
  void Sync() { scene->SyncWithHost(doc.doc()); }
  template <class T>
  T* Get(BaseObject* op) {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(op)) return dynamic_cast<T*>(obj);
    return nullptr;
  }
  TriMesh& Tris() { return Get<Mesh>(mesh)->GetMesh(); }
  Emitter& TheEmitter() { return *Get<Emitter>(emitter); }
  ParticleFactory& Factory(LONG type = 0) { return *Get<ParticleGroup>(group)->GetFactory(type); }
  // Particles painted on the mesh node itself, held in its node data. They are the input of the
  // painted mode and are separate from the group that Factory reads, which receives the output.
  ParticleGroup& Painted() { return static_cast<C4D_TolumNode*>(mesh->GetNodeData())->particles; }

  // A vector property node of `id` in the template (1005) or the inherited list (1027).
  void AddVectorProperty(std::int32_t id, LONG list = Emitter::kParamProperties) {
    BaseObject* node = Add(kVectorPropertyNode, "vector");
    hostkit::SetParam(node, iProperty::kParamPropertyId, GeData(LONG(id)));
    hostkit::AddToList(emitter, list, node);
  }
  // The value is the one a new particle starts with when the node is in the template list. In the
  // inherited list the painted particle's own value takes its place, as the painted test shows
  // with 7.0 against 0.5.
  void AddScalarProperty(std::int32_t id, double value, LONG list = Emitter::kParamProperties) {
    BaseObject* node = Add(kScalarPropertyNode, "scalar");
    hostkit::SetParam(node, iProperty::kParamPropertyId, GeData(LONG(id)));
    hostkit::SetParam(node, iProperty::kParamValue, GeData(value));
    hostkit::AddToList(emitter, list, node);
  }

  // One substep as the scene runs an iterative pool object: its passes on `workers` workers at once.
  Emitter& Step(LONG workers) {
    scene->SetThreads(workers);
    const LONG categories[] = {kCategorySettings, kCategoryEmission, kCategoryParticle, kCategoryEmitter};
    // Parameters of all four categories are read before any links are resolved, in a second loop,
    // so that an object resolving a link finds the other object's current parameters.
    for (LONG c : categories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : categories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    Emitter& e = TheEmitter();
    e.MarkDirty(false);
    e.Prepare(0);
    e.PrepareExecute(0);
    // Without this state no pass runs. The tests for a zero count, an empty mesh and missing
    // painted particles rely on it, or on NextIteration ending at once, to see passes stay at 0.
    if (e.HasState(kStateDataReady)) {
      // One turn is one run over the candidates. All workers have to be back before the next turn,
      // because a later run tests its candidates against the particles that earlier runs made.
      while (e.NextIteration()) {
        ++passes;
        EXPECT_TRUE(particletest::RunOnWorkers(workers, [&](LONG w) {
          // Each worker has its own data block with its own index, so the workers share the
          // emitter but not this record.
          EvaluationThreadData data;
          data.threadIndex = w;
          e.Execute(data);
        }));
      }
    }
    // Called even when no pass ran, so a substep always ends the same way.
    e.Finish();
    return e;
  }

  // Copies the first cell in stored order. The order counts: several tests match particle i with
  // vertex i, with id i or with particle i of another run.
  std::vector<Particle> Particles(LONG type = 0) {
    std::vector<Particle> out;
    for (const TolumParticle* p : Factory(type).cells[0]) {
      // A unit normal cannot be (9, 9, 9), so a particle that carries no normal is not mistaken
      // for one that does.
      V n(9, 9, 9);
      p->GetVectorIfPresent(ParticlePropertyId::Normal, n);
      out.push_back(Particle{p->id, p->position, n});
    }
    return out;
  }

  hostkit::DocFixture doc;
  std::vector<EngineClassRow> rows;
  std::unique_ptr<EngineFactory> factory;
  BaseObject* root = nullptr;
  std::unique_ptr<TestScene> scene;
  BaseObject *mesh, *group, *settings, *emitter, *none;
  int passes = 0;
};

// Corner UVs of triangle t: corner c at (10 t + c, 100 + 10 t + c).
void NumberedUVs(TriMesh& m) {
  m.ResizeCornerUVs();
  for (std::int32_t t = 0; t < m.GetTriangleCount(); ++t)
    for (int c = 0; c < 3; ++c) m.SetCornerUV(t, c, 10.0 * t + c, 100.0 + 10.0 * t + c);
}

// Two triangles in different planes: A in z = 0.5 (normal +z), B in y = 0.4 (normal +y).
void TwoPlanes(TriMesh& m) {
  m.Resize(2, 6);
  m.GetVertices() = {V(0.1, 0.1, 0.5), V(0.9, 0.1, 0.5), V(0.1, 0.9, 0.5),
                     V(0.1, 0.4, 0.1), V(0.1, 0.4, 0.9), V(0.9, 0.4, 0.1)};
  m.GetTriangles() = {VecInt3D(0, 1, 2), VecInt3D(3, 4, 5)};
}

// An n x n grid of vertices in z = 0.5, 0.1 apart, as 2 (n - 1)^2 triangles.
void Grid(TriMesh& m, std::int32_t n) {
  m.Resize(2 * (n - 1) * (n - 1), n * n);
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < n; ++i) m.GetVertices()[std::size_t(j * n + i)] = V(0.1 + 0.1 * i, 0.1 + 0.1 * j, 0.5);
  std::size_t t = 0;
  for (std::int32_t j = 0; j + 1 < n; ++j)
    for (std::int32_t i = 0; i + 1 < n; ++i) {
      const std::int32_t a = j * n + i;
      m.GetTriangles()[t++] = VecInt3D(a, a + 1, a + n + 1);
      m.GetTriangles()[t++] = VecInt3D(a, a + n + 1, a + n);
    }
}

// Whether p lies on triangle (a, b, c) within `tol`: off its plane by at most tol, and every
// barycentric weight at least -tol.
bool OnTriangle(const V& p, const V& a, const V& b, const V& c, double tol) {
  const V n = Cross(b - a, c - a);
  const double area2 = Dot(n, n);
  if (std::fabs(Dot(p - a, n)) / std::sqrt(area2) > tol) return false;
  const double wa = Dot(Cross(b - p, c - p), n) / area2;
  const double wb = Dot(Cross(c - p, a - p), n) / area2;
  const double wc = Dot(Cross(a - p, b - p), n) / area2;
  return wa >= -tol && wb >= -tol && wc >= -tol;
}

// The normal written to each particle picks the triangle its position is tested against, so a
// normal and a position from different triangles would fail. Ids must match the stored order even
// though three workers made the particles.
TEST(ParticleMeshEmitter, SurfaceParticlesLieOnTheirTriangleWithItsNormal) {
  MeshScene s;
  TwoPlanes(s.Tris());
  s.AddVectorProperty(ParticlePropertyId::Normal);
  hostkit::SetParam(s.emitter, Emitter::kParamSetNormal, GeData(LONG(1)));
  s.Sync();
  s.Step(3);
  const std::vector<Particle> made = s.Particles();
  ASSERT_EQ(made.size(), 100u);
  const std::vector<V>& x = s.Tris().GetVertices();
  int onA = 0, onB = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Particle& p = made[i];
    EXPECT_EQ(p.id, std::int32_t(i));
    if (p.normal == V(0, 0, 1)) {
      ++onA;
      EXPECT_TRUE(OnTriangle(p.position, x[0], x[1], x[2], 1e-12)) << i;
    } else {
      ASSERT_EQ(p.normal, V(0, 1, 0)) << i;
      ++onB;
      EXPECT_TRUE(OnTriangle(p.position, x[3], x[4], x[5], 1e-12)) << i;
    }
  }
  // Triangles are drawn uniformly, not by area: both get a fair share.
  EXPECT_GT(onA, 25);
  EXPECT_GT(onB, 25);
  for (const TolumParticle* p : s.Factory().cells[0]) EXPECT_TRUE(p->flags & ParticleFlag::EmittedType0);
}

// Counts of 1, 3 and 500 all give 16 particles on a 4 x 4 grid: sequential vertex mode takes its
// number from the mesh and not from the settings. Particle i sits on vertex i although two workers
// share the job.
TEST(ParticleMeshEmitter, SequentialVerticesOnePerVertexWhateverTheCount) {
  for (LONG count : {1, 3, 500}) {
    MeshScene s;
    Grid(s.Tris(), 4);
    hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(count));
    hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
    s.Sync();
    s.Step(2);
    const std::vector<Particle> made = s.Particles();
    ASSERT_EQ(made.size(), 16u) << count;
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i].position, s.Tris().GetVertices()[i]) << count;
  }
}

// A repeat of r means r + 1 passes, so 3 gives 4. The first pass fills all 9 vertices, and later
// candidates land at distance 0 from a particle, which is under the minimum distance, so the count
// stays at 9.
TEST(ParticleMeshEmitter, ASecondRunRejectsCandidatesNearTheFirstRunsParticles) {
  struct Case {
    const char* name;
    LONG repeat;  // 2604
    bool sequential;
    std::size_t made;
    int passes;
  };
  const Case cases[] = {
      {"one run: every vertex", 0, true, 9, 1},
      {"two runs: the second finds every vertex taken", 1, true, 9, 2},
      {"four runs", 3, true, 9, 4},
  };
  for (const Case& c : cases) {
    MeshScene s;
    Grid(s.Tris(), 3);
    hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
    hostkit::SetParam(s.emitter, Emitter::kParamRepeat, GeData(c.repeat));
    s.Sync();
    s.Step(3);
    EXPECT_EQ(s.Particles().size(), c.made) << c.name;
    EXPECT_EQ(s.passes, c.passes) << c.name;
  }
  // Random vertices in one run do not see each other: 100 draws over 9 vertices repeat some.
  MeshScene s;
  Grid(s.Tris(), 3);
  hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
  // Sequential order is the default in this mode, so random vertices have to be asked for. With 9
  // places for 100 draws, repeats are certain, and keeping all 100 shows that a run does not test
  // against itself.
  hostkit::SetParam(s.emitter, Emitter::kParamSequential, GeData(LONG(0)));
  s.Sync();
  s.Step(1);
  EXPECT_EQ(s.Particles().size(), 100u);
}

// The draws depend on the frame number and not on the substep. Frame 3 makes 40 particles, its
// second substep draws the same 40 places and loses them all to the minimum distance, and frame 4
// brings the total to 80.
TEST(ParticleMeshEmitter, SubstepsOfAFrameDrawTheSameCandidates) {
  MeshScene s;
  Grid(s.Tris(), 5);
  hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(LONG(40)));
  s.Sync();
  s.scene->GetFrameTime().frame = 3;
  s.Step(2);
  ASSERT_EQ(s.Particles().size(), 40u);
  s.Step(2);
  EXPECT_EQ(s.Particles().size(), 40u) << "the second substep's candidates coincide with the first's particles";
  s.scene->GetFrameTime().frame = 4;
  s.Step(2);
  EXPECT_EQ(s.Particles().size(), 80u) << "a new frame draws anew";
}

// At 10 a second and a step of 0.04 a substep is worth 0.4 particles. The running sum goes 0.4,
// 0.8, 1.2, so the third substep makes the first particle and carries 0.2 on. After 25 substeps
// the sum is 10, after 50 it is 20.
TEST(ParticleMeshEmitter, PerSecondCountsCarryTheirFraction) {
  MeshScene s;
  Grid(s.Tris(), 5);
  hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamPerSubstep, GeData(LONG(0)));
  hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(LONG(10)));
  s.Sync();
  s.scene->GetFrameTime().step = 0.04;
  std::vector<std::size_t> totals;
  for (LONG k = 0; k < 50; ++k) {
    // The frame has to move with each substep: in one frame the candidates would repeat, be
    // rejected near the earlier particles, and the totals would fall short.
    s.scene->GetFrameTime().frame = k;
    s.Step(2);
    totals.push_back(s.Particles().size());
  }
  EXPECT_EQ(totals[0], 0u) << "0.4 of a particle waits";
  EXPECT_EQ(totals[2], 1u);
  EXPECT_EQ(totals[24], 10u) << "10 a second";
  EXPECT_EQ(totals[49], 20u);
  s.TheEmitter().Reset();
  EXPECT_EQ(s.TheEmitter().GetCarry(), 0.0);
}

// Curvatures are 0, 10, 20, 30 and 40 against a limit of 25: keeping above leaves 30 and 40,
// keeping below leaves 0, 10 and 20. When the vertices carry no curvature the threshold reads back
// as 0, which is the same as the test being off.
TEST(ParticleMeshEmitter, CurvatureTestNeedsCurvatureData) {
  struct Case {
    const char* name;
    bool data;        // vertex records carry property 13
    bool keepBelow;   // 1020
    double threshold; // 1021 (x 100)
    std::size_t made;
  };
  // Vertices 0 to 4 have curvature 10 i; a threshold of 0.25 is 25.
  const Case cases[] = {
      {"no data: the test is off", false, false, 0.25, 5},
      {"keep above", true, false, 0.25, 2},
      {"keep below", true, true, 0.25, 3},
      {"threshold 0: off", true, false, 0.0, 5},
  };
  for (const Case& c : cases) {
    MeshScene s;
    TriMesh& m = s.Tris();
    m.Resize(1, 5);
    m.GetVertices() = {V(0.1, 0.1, 0.1), V(0.3, 0.1, 0.1), V(0.5, 0.1, 0.1), V(0.7, 0.1, 0.1), V(0.9, 0.1, 0.1)};
    // One triangle is enough to get past the gate for an empty mesh. Vertices 3 and 4 belong to no
    // triangle and are still candidates in vertex mode.
    m.GetTriangles() = {VecInt3D(0, 1, 2)};
    if (c.data)
      for (std::size_t i = 0; i < 5; ++i) m.GetProperties()[i].SetScalar(10.0 * double(i), ParticlePropertyId::Curvature);
    hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
    hostkit::SetParam(s.emitter, Emitter::kParamKeepBelowCurvature, GeData(LONG(c.keepBelow)));
    hostkit::SetParam(s.emitter, Emitter::kParamCurvatureThreshold, GeData(c.threshold));
    s.Sync();
    s.Step(1);
    EXPECT_EQ(s.Particles().size(), c.made) << c.name;
    EXPECT_EQ(s.TheEmitter().GetCurvatureThreshold(), c.data ? c.threshold * 100.0 : 0.0) << c.name;
  }
}

// The grid's columns are at x = 0.1, 0.2 and 0.3, so a plane at 0.15 has 3 of the 9 vertices on
// its left. A factor of 0 drops those 3 and leaves 6; a factor of 0.5 drops none, whether or not
// the chain goes on.
TEST(ParticleMeshEmitter, ConstraintsRejectOnlyAtAFactorOfZero) {
  struct Case {
    const char* name;
    double factor;  // left of x = 0.15: the column x = 0.1
    bool goOn;
    std::size_t made;  // of the 3 x 3 grid
  };
  const Case cases[] = {
      {"factor 0 left of the plane", 0.0, true, 6},
      {"a smaller factor keeps the candidate", 0.5, true, 9},
      {"a chain stopped with a factor left keeps it", 0.5, false, 9},
      {"stopped at factor 0", 0.0, false, 6},
  };
  for (const Case& c : cases) {
    MeshScene s;
    Grid(s.Tris(), 3);
    BaseObject* constraint = s.Add(kScaleConstraintNode, "constraint");
    // Parameter 9101 takes the factor, 9102 the plane's x, and 9103 whether the chain goes on
    // after this constraint.
    hostkit::SetParam(constraint, 9101, GeData(c.factor));
    hostkit::SetParam(constraint, 9102, GeData(0.15));
    hostkit::SetParam(constraint, 9103, GeData(LONG(c.goOn)));
    hostkit::AddToList(s.emitter, Emitter::kParamConstraints, constraint);
    hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
    s.Sync();
    s.Step(2);
    EXPECT_EQ(s.Particles().size(), c.made) << c.name;
  }
}

// A vertex shared by triangles takes its UV from the first one that uses it: vertex 2 is corner 2
// of triangle 0 and corner 1 of triangle 1, and gets (2, 102) rather than (11, 111). Vertex 4 is
// in no triangle and gets UV (-1, -1, -1) and a zero normal, yet still makes a particle.
TEST(ParticleMeshEmitter, VertexNormalsAndUVsOfUsedAndUnusedVertices) {
  MeshScene s;
  TriMesh& m = s.Tris();
  m.Resize(2, 5);
  // Two triangles sharing the edge 0-2, both facing +z; vertex 4 belongs to none.
  m.GetVertices() = {V(0.1, 0.1, 0.5), V(0.9, 0.1, 0.5), V(0.9, 0.9, 0.5), V(0.1, 0.9, 0.5), V(1.5, 1.5, 1.5)};
  m.GetTriangles() = {VecInt3D(0, 1, 2), VecInt3D(0, 2, 3)};
  NumberedUVs(m);
  s.AddVectorProperty(ParticlePropertyId::Normal);
  s.AddVectorProperty(ParticlePropertyId::UV);
  hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModeVertices)));
  hostkit::SetParam(s.emitter, Emitter::kParamVertexNormals, GeData(LONG(1)));
  hostkit::SetParam(s.emitter, Emitter::kParamSetNormal, GeData(LONG(1)));
  hostkit::SetParam(s.emitter, Emitter::kParamSetUV, GeData(LONG(1)));
  s.Sync();
  s.Step(2);
  const V uvs[] = {V(0, 100, 0), V(1, 101, 0), V(2, 102, 0), V(12, 112, 0), V(-1, -1, -1)};
  const V normals[] = {V(0, 0, 1), V(0, 0, 1), V(0, 0, 1), V(0, 0, 1), V(0, 0, 0)};
  ASSERT_EQ(s.Factory().cells[0].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const TolumParticle* p = s.Factory().cells[0][i];
    V n(9, 9, 9), uv(9, 9, 9);
    EXPECT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::Normal, n));
    EXPECT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::UV, uv));
    EXPECT_EQ(n, normals[i]) << i;
    EXPECT_EQ(uv, uvs[i]) << i;
    V stored;
    // The vertex normals are also stored in the mesh's own vertex records, so a run changes the
    // mesh data and not just the particles.
    EXPECT_TRUE(m.GetProperties()[i].GetVectorIfPresent(ParticlePropertyId::Normal, stored)) << i;
    EXPECT_EQ(stored, normals[i]) << i;
  }
}

// A painted id holds the polygon number plus one, and its sign picks the first or second triangle:
// 5 and -5 both mean polygon 4, as triangles 6 and 7. Zero names no polygon, and the most negative
// id has no positive counterpart in 32 bits, so both are skipped.
TEST(ParticleMeshEmitter, PaintedParticlesFindTheirTriangleAndWeights) {
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* name;
    std::int32_t id;
    std::int32_t triangle;  // -1: skipped
    bool rotated;
  };
  const Case cases[] = {
      {"first triangle of polygon 4", 5, 6, false},
      {"second triangle of polygon 4, weights rotated", -5, 7, true},
      {"a polygon of one triangle, either sign", -10, 1, false},
      {"a polygon missing from the table is a triangle index", 3, 2, false},
      {"missing and past the triangles: skipped", 100, -1, false},
      {"id 0: skipped", 0, -1, false},
      {"the most negative id: skipped", kMin, -1, false},
      {"not at a finite place: skipped", 1, -1, false},
  };
  MeshScene s;
  TriMesh& m = s.Tris();
  Grid(m, 3);  // 8 triangles
  NumberedUVs(m);
  // Polygon 4 is split into triangles 6 and 7, while polygon 9 has triangle 1 alone. Polygon 2 is
  // left out on purpose, so id 3 falls back to triangle index 2; id 100 would mean index 99, past
  // the 8 triangles.
  m.AddPolygonTriangles(6, 7, 4);
  m.AddPolygonTriangles(1, PolygonTriangleMap::kNone, 9);
  s.AddVectorProperty(ParticlePropertyId::UV);
  s.AddVectorProperty(ParticlePropertyId::Normal);
  // The template value 7.0 differs from each painted density, which is i + 0.5, so finding 7.0 on
  // a particle would show that nothing was inherited.
  s.AddScalarProperty(ParticlePropertyId::Density, 7.0);
  s.AddScalarProperty(ParticlePropertyId::Density, 7.0, Emitter::kParamInherit);
  s.AddScalarProperty(ParticlePropertyId::Temperature, 7.0, Emitter::kParamInherit);  // not in the template
  hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModePainted)));
  hostkit::SetParam(s.emitter, Emitter::kParamSetUV, GeData(LONG(1)));
  hostkit::SetParam(s.emitter, Emitter::kParamSetNormal, GeData(LONG(1)));
  const V w(0.2, 0.3, 0.5);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TolumParticle* p = s.Painted().NewParticle(0);
    ASSERT_NE(p, nullptr);
    p->id = cases[i].id;
    // The last case gets a NaN coordinate, so its otherwise usable id 1 still has to be skipped.
    p->position = V(0.1 * double(i), 1.0, i + 1 == std::size(cases) ? std::nan("") : 1.0);
    p->SetVector(w, kBarycentric);
    // Just the first painted particle has its own normal, of length 1, since 0.36 + 0.64 = 1. It
    // is passed on unchanged.
    if (i == 0) p->SetVector(V(0.6, 0.0, 0.8), ParticlePropertyId::Normal);
    p->SetScalar(double(i) + 0.5, ParticlePropertyId::Density);
  }
  s.Sync();
  s.Step(2);

  std::size_t next = 0;
  const auto& made = s.Factory().cells[0];
  const V toSimulation = s.scene->GetDomain().extentOverSize;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Skipped cases leave no gap in the output, so next moves on only for cases that make a
    // particle, and at the end it must equal the number made.
    if (c.triangle < 0) continue;
    ASSERT_LT(next, made.size()) << c.name;
    const TolumParticle* p = made[next++];
    EXPECT_EQ(p->position, Mul(V(0.1 * double(i), 1.0, 1.0), toSimulation)) << c.name;
    // On a polygon's second triangle the weights (0.2, 0.3, 0.5) are used as (0.5, 0.2, 0.3). With
    // triangle 7 that gives u = 0.5 * 70 + 0.2 * 71 + 0.3 * 72 = 70.8.
    const V weights = c.rotated ? V(w.z, w.x, w.y) : w;
    const double t = c.triangle;
    const V uv(weights.x * (10 * t) + weights.y * (10 * t + 1) + weights.z * (10 * t + 2),
               weights.x * (100 + 10 * t) + weights.y * (101 + 10 * t) + weights.z * (102 + 10 * t), 0.0);
    V got;
    EXPECT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::UV, got)) << c.name;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], uv[a], 1e-12) << c.name;
    V n;
    p->GetVectorIfPresent(ParticlePropertyId::Normal, n);
    // Painted particles without a normal get (0, 1, 0). The grid faces +z, so this is a fixed
    // default and not the normal of the triangle.
    EXPECT_EQ(n, i == 0 ? V(0.6, 0.0, 0.8) : V(0, 1, 0)) << c.name;
    EXPECT_EQ(p->GetScalar(-1.0, ParticlePropertyId::Density), double(i) + 0.5) << c.name;
    EXPECT_FALSE(p->HasProperty(ParticlePropertyId::Temperature)) << c.name;
  }
  EXPECT_EQ(next, made.size());
}

// The ended particle sits between two living ones at x = 0.1 and 0.5. Stopping at it, or counting
// living particles and then reading that many from the front, would lose the last one.
TEST(ParticleMeshEmitter, AnEndedPaintedParticleIsSkipped) {
  MeshScene s;
  Grid(s.Tris(), 3);
  hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModePainted)));
  for (int i = 0; i < 3; ++i) {
    TolumParticle* p = s.Painted().NewParticle(0);
    p->id = i + 1;
    p->position = V(0.1 + 0.2 * i, 0.5, 0.5);
    if (i == 1) p->flags &= std::uint16_t(~ParticleFlag::Alive);
  }
  s.Sync();
  s.Step(2);
  const std::vector<Particle> made = s.Particles();
  ASSERT_EQ(made.size(), 2u);
  const V toSimulation = s.scene->GetDomain().extentOverSize;
  EXPECT_EQ(made[1].position, Mul(V(0.5, 0.5, 0.5), toSimulation)) << "the last painted particle is emitted";
}

// The count is 100 and the mesh has triangles, so the lack of painted particles alone keeps the
// passes at 0.
TEST(ParticleMeshEmitter, PaintedModeWithoutPaintedParticlesEmitsNothing) {
  MeshScene s;
  Grid(s.Tris(), 3);
  hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModePainted)));
  s.Sync();
  s.Step(2);
  EXPECT_EQ(s.Particles().size(), 0u);
  EXPECT_EQ(s.passes, 0);
}

// Sequential modes visit every element; random modes draw for more candidates than one chunk holds,
// and in two runs, the second one's away from the first one's particles.
TEST(ParticleMeshEmitter, SameParticlesForAnyWorkerCount) {
  struct Row {
    std::int8_t mode;
    bool sequential;
  };
  for (const Row& r : {Row{Emitter::kModeVertices, true}, Row{Emitter::kModePainted, true},
                       Row{Emitter::kModeSurface, false}, Row{Emitter::kModeVertices, false},
                       Row{Emitter::kModePainted, false}}) {
    SCOPED_TRACE(testing::Message() << int(r.mode) << (r.sequential ? " sequential" : " random"));
    std::vector<Particle> reference;
    for (LONG workers : {1, 2, 3, 8}) {
      MeshScene s;
      Grid(s.Tris(), 12);
      for (std::int32_t i = 0; i < 100; ++i) {
        TolumParticle* p = s.Painted().NewParticle(0);
        // Ids run 1, -2, 3, -4 and so on up to a size of 40, then repeat. The grid has 242
        // triangles and no polygon table, so the sizes stay within the triangle indices.
        p->id = (i % 2 ? -1 : 1) * (1 + i % 40);
        p->position = V(0.01 * i, 0.5, 0.5 + 0.001 * i);
      }
      hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(r.mode)));
      hostkit::SetParam(s.emitter, Emitter::kParamSequential, GeData(LONG(r.sequential)));
      hostkit::SetParam(s.emitter, Emitter::kParamRepeat, GeData(LONG(1)));
      hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(LONG(9000)));
      s.Sync();
      s.scene->GetFrameTime().frame = 2;
      s.Step(workers);
      const std::vector<Particle> made = s.Particles();
      if (reference.empty()) {
        reference = made;
        ASSERT_GT(reference.size(), 50u);
        continue;
      }
      EXPECT_EQ(made, reference) << workers << " workers";
    }
  }
}

TEST(ParticleMeshEmitter, GroupBoundsFollowEachParticlesRadius) {
  // A template radius the same for every particle, or inherited from painted particles whose
  // widest one sits in the middle of a worker's range, or none (a cell's width): the bounds
  // gathered while making them are those of reading every particle.
  enum Radius { kTemplate, kInherited, kNone };
  for (const Radius radius : {kTemplate, kInherited, kNone}) {
    SCOPED_TRACE(radius);
    const bool inherited = radius == kInherited;
    MeshScene s;
    Grid(s.Tris(), 12);
    if (radius != kNone) s.AddScalarProperty(ParticlePropertyId::Radius, 0.05);
    if (inherited) s.AddScalarProperty(ParticlePropertyId::Radius, 0.05, Emitter::kParamInherit);
    for (std::int32_t i = 0; i < 20; ++i) {
      TolumParticle* p = s.Painted().NewParticle(0);
      p->id = 1 + i;
      p->position = V(0.05 * i, 0.5, 0.5);
      p->SetScalar(i == 7 ? 0.9 : 0.01 * (i + 1), ParticlePropertyId::Radius);
    }
    hostkit::SetParam(s.emitter, Emitter::kParamMode, GeData(LONG(Emitter::kModePainted)));
    s.Sync();
    s.Step(2);
    ASSERT_EQ(s.Factory().GetFirstCellCount(), 20);
    // This must be a copy taken before UpdateBounds, which works the bounds out again from the
    // particles; the two results are then compared.
    const ParticleBounds folded = s.Factory().GetBounds();
    s.Factory().UpdateBounds();
    const ParticleBounds& full = s.Factory().GetBounds();
    EXPECT_EQ(folded.maxRadius == 0.9, inherited);  // the widest painted particle's
    EXPECT_EQ(folded.maxRadius, full.maxRadius);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(folded.cellMin[a], full.cellMin[a]) << a;
      EXPECT_EQ(folded.cellMax[a], full.cellMax[a]) << a;
      EXPECT_EQ(folded.worldMin[a], full.worldMin[a]) << a;
      EXPECT_EQ(folded.worldMax[a], full.worldMax[a]) << a;
    }
  }
}

// Both scenes are built from nothing, so equal results show that the draws depend on the setup and
// the frame number and not on anything left from an earlier run.
TEST(ParticleMeshEmitter, RandomModesRepeatForTheSameWorkerCount) {
  for (LONG workers : {1, 3, 8}) {
    std::vector<Particle> runs[2];
    for (auto& run : runs) {
      MeshScene s;
      Grid(s.Tris(), 6);
      hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(LONG(200)));
      s.Sync();
      s.scene->GetFrameTime().frame = 2;
      s.Step(workers);
      run = s.Particles();
    }
    ASSERT_GT(runs[0].size(), 150u);
    EXPECT_EQ(runs[0], runs[1]) << workers;
  }
}

// A repeat of 2 gives three runs per substep, so two frames offer 240 candidates. Some may be
// rejected, hence the lower limit of 120, but a rejected candidate must not use up an id: particle
// i has id i without gaps.
TEST(ParticleMeshEmitter, IdsRunInCellOrderAcrossRunsAndSubsteps) {
  // Later runs and substeps start from ids the earlier ones left, with or without a template.
  for (const bool normals : {false, true})
    for (LONG workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << normals << " on " << workers);
      MeshScene s;
      Grid(s.Tris(), 6);
      if (normals) {
        s.AddVectorProperty(ParticlePropertyId::Normal);
        hostkit::SetParam(s.emitter, Emitter::kParamSetNormal, GeData(LONG(1)));
      }
      hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(LONG(40)));
      hostkit::SetParam(s.emitter, Emitter::kParamRepeat, GeData(LONG(2)));
      s.Sync();
      for (LONG frame : {2, 3}) {
        s.scene->GetFrameTime().frame = frame;
        s.Step(workers);
      }
      const std::vector<Particle> made = s.Particles();
      ASSERT_GT(made.size(), 120u);
      for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(made[i].id, std::int32_t(i)) << i;
    }
}

TEST(ParticleMeshEmitter, ALongerRunBeginsWithTheShorterRunsParticles) {
  // Each candidate takes its triangle and weights from the draws in candidate order, however many
  // candidates the run holds.
  std::vector<Particle> runs[2];
  const LONG counts[2] = {300, 700};
  for (int k = 0; k < 2; ++k) {
    MeshScene s;
    Grid(s.Tris(), 6);
    hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamCount, GeData(counts[k]));
    s.Sync();
    s.scene->GetFrameTime().frame = 2;
    s.Step(1);
    runs[k] = s.Particles();
  }
  ASSERT_EQ(runs[0].size(), 300u);
  ASSERT_EQ(runs[1].size(), 700u);
  // The first 300 of the 700 must match the short run, ids and positions alike. Drawing all
  // triangles first and all weights afterwards would break this, as the weights would then start
  // at a draw that depends on the count.
  EXPECT_TRUE(std::equal(runs[0].begin(), runs[0].end(), runs[1].begin()));
}

// Covers the emitter's fixed answers first, then the cases in which it must do nothing.
// ReadParameters comes before ResolveLinks here too, as in Step.
TEST(ParticleMeshEmitter, LinksParametersAndGates) {
  MeshScene s;
  Grid(s.Tris(), 3);
  Emitter& e = s.TheEmitter();
  ASSERT_TRUE(e.ReadParameters(0));
  EXPECT_EQ(e.GetTypeId(), 6);
  EXPECT_EQ(e.GetCategory(), kCategoryEmitter);
  EXPECT_TRUE(e.HasDataFlag(kDataBitParticles));
  EXPECT_TRUE(e.HasDataFlag(kDataBitMesh));
  EXPECT_TRUE(e.IsIterative());
  EXPECT_EQ(e.GetStageMask(), 1u << kStageEmitters);
  EXPECT_EQ(e.GetPriority(), Emitter::kPriority);
  EXPECT_NEAR(e.GetMinDistance(), 0.001, 1e-9);
  ASSERT_TRUE(e.ResolveLinks(0));
  EXPECT_EQ(e.GetMesh(), s.Get<Mesh>(s.mesh));

  struct Case {
    const char* name;
    LONG count;
    bool emptyMesh;
  };
  const Case gates[] = {{"count 0", 0, false}, {"negative count", -5, false}, {"no triangles", 10, true}};
  for (const Case& c : gates) {
    MeshScene g;
    if (!c.emptyMesh) Grid(g.Tris(), 3);
    hostkit::SetParam(g.settings, ParticleEmissionSettings::kParamCount, GeData(c.count));
    g.Sync();
    g.Step(2);
    EXPECT_EQ(g.Particles().size(), 0u) << c.name;
    // A particle count of 0 could also come from rejected candidates; zero passes shows that the
    // emitter stopped before starting any work.
    EXPECT_EQ(g.passes, 0) << c.name;
  }

  // Without a mesh, group or settings link the emitter stays out.
  for (LONG param : {Emitter::kParamMesh, Emitter::kParamGroup, Emitter::kParamSettings}) {
    MeshScene l;
    hostkit::SetLinkParam(l.emitter, param, nullptr);
    l.Sync();
    // Reading still succeeds with a link missing; it is ResolveLinks that reports it by returning
    // false.
    ASSERT_TRUE(l.TheEmitter().ReadParameters(0));
    EXPECT_FALSE(l.TheEmitter().ResolveLinks(0)) << param;
  }
}

}  // namespace
