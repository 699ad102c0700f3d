#include "surfacing/implicit_mesher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "core/volume_access.h"
#include "host/phong.h"
#include "host/render.h"
#include "host/variable_tags.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "surfacing/implicit_mesher_object.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kSourceNode = 1399501;
constexpr LONG kMesherNode = C4D_ImplicitMesher_Object::kTypeId;
constexpr LONG kSolverNode = grid_ops::kSolverNode;

// Parameters of the stand-in grid source.
enum : LONG {
  kParamKind = 9501,    // 0 volume, 1 multi-volume, 2 surface reconstructor
  kParamRadius = 9502,  // sphere radius in cells
  kParamCells = 9503,   // samples per axis
  kParamVoxel = 9504,   // cell size
};

// A grid source that is a volume, a multi-volume or a surface reconstructor as its node says,
// holding the signed distance to a sphere in the middle of its grid (negative inside).
class SphereSource : public iObject, public iVolumeAccess, public iObjectGridSource {
 public:
  SphereSource(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  SphereSource(const SphereSource&) = delete;
  ~SphereSource() override {
    if (grid_) gDelete(grid_);
  }
  int GetCategory() const override { return kCategoryGeometry; }
  int GetTypeId() const override {
    return kind_ == 1 ? kTypeMultiVolume : (kind_ == 2 ? kTypeSurfaceReconstructor : kTypeVolumeBase);
  }
  void GetDataFlags(ULONG& mask) const override { mask |= kind_ == 2 ? 1u << kDataBitParticles : 1u << kDataBitVolume; }
  bool IsSerial() const override { return true; }
  iBase* Clone() const override { return nullptr; }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    kind_ = handle_.GetLong(kParamKind, 0);
    const double radius = handle_.GetDouble(kParamRadius, 10.0);
    const std::int32_t cells = handle_.GetLong(kParamCells, 32);
    const double voxel = handle_.GetDouble(kParamVoxel, 1.0);
    if (grid_ && radius == radius_ && cells == grid_->nx && voxel == voxel_) return true;
    if (grid_) gDelete(grid_);
    radius_ = radius;
    voxel_ = voxel;
    const Vec3D<double> size(cells * voxel, cells * voxel, cells * voxel);
    grid_ = EGrid<double, double>::Create(VecInt3D{cells, cells, cells}, size, float(voxel), 60, Vec3D<double>());
    if (!grid_) return false;
    center_ = Vec3D<double>(1, 1, 1) * ((cells - 1) * 0.5 * double(grid_->placement.cellSize));
    for (std::int32_t k = 0; k < cells; ++k)
      for (std::int32_t j = 0; j < cells; ++j)
        for (std::int32_t i = 0; i < cells; ++i)
          grid_->At(i, j, k) = Length(Vec3D<double>(i, j, k) * double(grid_->placement.cellSize) - center_) -
                               radius * double(grid_->placement.cellSize);
    return true;
  }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    if (!grid_) return;
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], grid_->placement.origin[a]);
      max[a] = std::max(max[a], grid_->placement.worldMax[a]);
    }
  }
  const EGrid<double, double>* GetDistanceGrid() const override { return grid_; }
  const Vec3D<double>& GetBoundsCenter() const override { return center_; }
  const iPortData& GetPorts() const override { return ports_; }
  const EGrid<double, double>* GetOfferedGrid() const override { return grid_; }

 private:
  LONG kind_ = 0;
  double radius_ = 0, voxel_ = 0;
  Vec3D<double> center_;
  EGrid<double, double>* grid_ = nullptr;
  iPortData ports_;
};

const EngineClassRow kRows[] = {
    {kSourceNode, MakeEngineObject<SphereSource>},
    {kMesherNode, MakeEngineObject<ImplicitMesher>},
    {kSolverNode, MakeEngineObject<grid_ops::StandInSolver>},
};

// Welded output as plain arrays, for comparisons across runs.
struct Snapshot {
  std::vector<Vector> points;
  std::vector<CPolygon> polygons;
  std::vector<SWORD> normals;  // the normal tag's raw values
  bool operator==(const Snapshot& o) const {
    return polygons == o.polygons && normals == o.normals && points.size() == o.points.size() &&
           std::memcmp(points.data(), o.points.data(), points.size() * sizeof(Vector)) == 0;
  }
};

Snapshot Take(const PolygonObject* poly) {
  Snapshot s;
  if (!poly) return s;
  s.points.assign(poly->GetPointR(), poly->GetPointR() + poly->GetPointCount());
  s.polygons.assign(poly->GetPolygonR(), poly->GetPolygonR() + poly->GetPolygonCount());
  if (const auto* tag = static_cast<const NormalTag*>(poly->GetTag(Tnormal))) {
    const auto* raw = static_cast<const SWORD*>(tag->GetDataAddressR());
    s.normals.assign(raw, raw + 12 * tag->GetDataCount());
  }
  return s;
}

// Every edge of a triangle with three distinct corners lies in exactly one other such triangle,
// run the other way. Answers the number of edges that break it.
int OpenEdges(const Snapshot& s) {
  std::map<std::pair<LONG, LONG>, int> directed;
  for (const CPolygon& c : s.polygons) {
    if (c.a == c.b || c.b == c.c || c.a == c.c) continue;
    ++directed[{c.a, c.b}];
    ++directed[{c.b, c.c}];
    ++directed[{c.c, c.a}];
  }
  int open = 0;
  for (const auto& [edge, n] : directed) {
    const auto back = directed.find({edge.second, edge.first});
    if (n != 1 || back == directed.end() || back->second != 1) ++open;
  }
  return open;
}

// Edges of every polygon, a degenerate one too, not met exactly once the other way round, plus the
// polygons whose first three corners are not distinct.
int BrokenEdges(const Snapshot& s) {
  std::map<std::pair<LONG, LONG>, int> directed;
  int broken = 0;
  for (const CPolygon& c : s.polygons) {
    broken += c.a == c.b || c.b == c.c || c.a == c.c;
    ++directed[{c.a, c.b}];
    ++directed[{c.b, c.c}];
    ++directed[{c.c, c.a}];
  }
  for (const auto& [edge, n] : directed) {
    const auto back = directed.find({edge.second, edge.first});
    if (n != 1 || back == directed.end() || back->second != 1) ++broken;
  }
  return broken;
}

// Six times the signed volume the triangles enclose: positive when they face outward.
double SignedVolume6(const Snapshot& s) {
  double v = 0;
  for (const CPolygon& c : s.polygons) {
    const Vector &a = s.points[size_t(c.a)], &b = s.points[size_t(c.b)], &d = s.points[size_t(c.c)];
    v += a * Cross(b, d);
  }
  return v;
}

class ImplicitMesherDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<TolumHook>));
    grid_ops::RegisterRootType();
    grid_ops::RegisterPlainNode(kSourceNode);
    grid_ops::RegisterPlainNode(kSolverNode);
    ASSERT_TRUE(hostkit::RegisterTestType(kMesherNode, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_ImplicitMesher_Object>, OBJECT_GENERATOR, TRUE));
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
  }
  void TearDown() override {
    hostimpl::SetCPUCount(0);
    InstallEngineFactory(previous_);
  }

  // A root whose simulation space is host space, cell size 1, one substep a frame.
  BaseObject* AddRoot(hostkit::DocFixture& f) {
    f.doc()->SetFps(30);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
    return root;
  }

  struct Setup {
    LONG mode = 0;
    LONG kind = 0;
    double radius = 10.0;
    LONG cells = 32;
    double divisor = 1.0;
    bool renderOnly = false;
    double isoOffset = 0.3;
  };

  // A document with a root, a sphere source and a mesher linked to it.
  struct Scene {
    hostkit::DocFixture f;
    BaseObject* root = nullptr;
    BaseObject* source = nullptr;
    BaseObject* mesher = nullptr;
  };

  void Build(Scene& s, const Setup& setup) {
    s.root = AddRoot(s.f);
    s.source = s.f.Add(kSourceNode, "sphere", s.root);
    hostkit::SetParam(s.source, kParamKind, GeData(setup.kind));
    hostkit::SetParam(s.source, kParamRadius, GeData(setup.radius));
    hostkit::SetParam(s.source, kParamCells, GeData(setup.cells));
    s.mesher = s.f.Add(kMesherNode, "mesher", s.root);
    hostkit::SetLinkParam(s.mesher, TLMESHER_SOURCE, s.source);
    hostkit::SetParam(s.mesher, TLMESHER_MODE, GeData(setup.mode));
    hostkit::SetParam(s.mesher, TLMESHER_CELL_DIVISOR, GeData(setup.divisor));
    hostkit::SetParam(s.mesher, TLMESHER_RENDER_ONLY, GeData(Bool(setup.renderOnly)));
    hostkit::SetParam(s.mesher, TLMESHER_ISO_OFFSET, GeData(setup.isoOffset));
  }

  static TolumScene* SceneOf(Scene& s) {
    BaseSceneHook* hook = s.f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    return data ? data->FindSceneOfRoot(s.root) : nullptr;
  }
  static ImplicitMesher* EngineOf(Scene& s) {
    return dynamic_cast<ImplicitMesher*>(FindMeshObject(SceneOf(s), s.mesher));
  }
  static void Frame(Scene& s, LONG frame) {
    s.f.doc()->SetTime(BaseTime(frame, 30));
    s.f.Step();
  }
  // The engine's welded output object after frame 1.
  Snapshot Mesh(const Setup& setup, LONG workers = 1) {
    hostimpl::SetCPUCount(workers);
    Scene s;
    Build(s, setup);
    Frame(s, 1);
    ImplicitMesher* m = EngineOf(s);
    return m ? Take(dynamic_cast<PolygonObject*>(m->GetOutputObjectRef())) : Snapshot();
  }

  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
};

// A radius-10 sphere in a 32-cell distance grid: in every mode the welded mesh is closed, faces
// outward (mode 1's triangles are turned when written), and modes 0 and 1 put their vertices on
// the sphere shrunk by the iso offset of 0.3 cells.
TEST_F(ImplicitMesherDocument, SphereIsClosedFacesOutwardAndSitsAtTheIsoOffset) {
  struct Case {
    LONG mode;
    double radiusTolerance;  // cells; mode 2 samples with the smoothing spline
  };
  const Case cases[] = {{0, 0.05}, {1, 0.05}, {2, 0.5}};
  const Vector centre(15.5, 15.5, 15.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Snapshot s = Mesh({.mode = c.mode});
    ASSERT_GT(s.polygons.size(), 100u);
    EXPECT_EQ(OpenEdges(s), 0);
    const double r = 10.0 - 0.3;
    EXPECT_NEAR(SignedVolume6(s) / 6.0, 4.0 / 3.0 * pi * r * r * r, 0.05 * 4.0 / 3.0 * pi * r * r * r);
    double worst = 0;
    for (const Vector& p : s.points) worst = std::max(worst, std::abs((p - centre).GetLength() - r));
    EXPECT_LT(worst, c.radiusTolerance);
    for (const CPolygon& p : s.polygons) EXPECT_EQ(p.c, p.d);
  }
}

// Normal-tag entries: trunc(32000 n) of the unit gradient at each corner, the fourth corner a copy
// of the third; the gradient of a sphere's distance points away from its centre.
TEST_F(ImplicitMesherDocument, NormalTagHoldsScaledGradientNormalsFourthEqualsThird) {
  for (LONG mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const Snapshot s = Mesh({.mode = mode});
    ASSERT_EQ(s.normals.size(), 12 * s.polygons.size());
    for (size_t j = 0; j < s.polygons.size(); ++j) {
      const SWORD* rec = &s.normals[12 * j];
      EXPECT_TRUE(rec[6] == rec[9] && rec[7] == rec[10] && rec[8] == rec[11]);
      const LONG corners[3] = {s.polygons[j].a, s.polygons[j].b, s.polygons[j].c};
      for (int k = 0; k < 3; ++k) {
        const Vector n(rec[3 * k] / 32000.0, rec[3 * k + 1] / 32000.0, rec[3 * k + 2] / 32000.0);
        EXPECT_NEAR(n.GetLength(), 1.0, 2e-3);
        const Vector out = (s.points[size_t(corners[k])] - Vector(15.5, 15.5, 15.5)).GetNormalized();
        EXPECT_GT(n * out, 0.98);
      }
    }
  }
}

// The welded object and its normal tag do not depend on the number of workers.
TEST_F(ImplicitMesherDocument, WeldedObjectAndNormalsAreTheSameForAnyWorkerCount) {
  for (LONG mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const Snapshot one = Mesh({.mode = mode}, 1);
    ASSERT_FALSE(one.points.empty());
    for (LONG workers : {2, 3, 8}) EXPECT_TRUE(Mesh({.mode = mode}, workers) == one) << workers << " workers";
  }
}

// The slabs are cut from the grid and taken as workers finish: the same welded object and normals
// whichever slab is taken first.
TEST_F(ImplicitMesherDocument, WeldedObjectIsTheSameInAnySlabOrder) {
  for (LONG mode : {0, 1}) {
    SCOPED_TRACE(mode);
    const Snapshot one = Mesh({.mode = mode, .cells = 24}, 1);
    ASSERT_FALSE(one.points.empty());
    for (const ChunkOrder order : {ChunkOrder::Falling, ChunkOrder::Shuffled}) {
      SetChunkOrder(order);
      EXPECT_TRUE(Mesh({.mode = mode, .cells = 24}, 3) == one) << "order " << int(order);
    }
    SetChunkOrder(ChunkOrder::Rising);
  }
}

// What a frame gives for sources and settings at the edge.
TEST_F(ImplicitMesherDocument, SourcesAndSettingsThatGiveNoMesh) {
  struct Case {
    const char* name;
    Setup setup;
    bool meshed;
  };
  const Case cases[] = {
      {"a volume", {}, true},
      {"a surface reconstructor", {.kind = 2}, true},
      {"a multi-volume is refused", {.kind = 1}, false},
      {"mode -1 works as mode 0", {.mode = -1}, true},
      {"mode 3 gives nothing", {.mode = 3}, false},
      {"render only outside a render", {.renderOnly = true}, false},
      {"divisor 0", {.divisor = 0.0}, false},
      {"negative divisor", {.divisor = -1.0}, false},
      {"divisor not a number", {.divisor = std::nan("")}, false},
      {"a sphere beyond the grid", {.radius = 40.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    Build(s, c.setup);
    Frame(s, 1);
    ImplicitMesher* m = EngineOf(s);
    ASSERT_TRUE(m);
    auto* out = dynamic_cast<PolygonObject*>(m->GetOutputObjectRef());
    EXPECT_EQ(out != nullptr && out->GetPolygonCount() > 0, c.meshed);
    EXPECT_EQ(m->GetPolygonizer(), nullptr);  // never outlives a frame
    if (c.meshed) {
      EXPECT_EQ(m->GetMesh().GetTriangleCount(), out->GetPolygonCount());
    }
  }
  // Mode -1 is mode 0.
  EXPECT_TRUE(Mesh({.mode = -1}) == Mesh({.mode = 0}));
}

// The divisor halves the polygonizer's cell and with it the iso offset (0.15 grid cells). Mode 0
// keeps the grid's own geometry; modes 1 and 2 place their lattice at half spacing from the grid's
// origin while sampling the grid's cells, so their sphere comes out at half size.
TEST_F(ImplicitMesherDocument, DivisorHalvesTheCellAndTheIsoOffset) {
  struct Case {
    LONG mode;
    double centre, radius, tolerance;
  };
  const Case cases[] = {{0, 15.5, 9.85, 0.05}, {1, 7.75, 9.85 / 2, 0.05}, {2, 7.75, 9.85 / 2, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Scene s;
    Build(s, {.mode = c.mode, .divisor = 2.0});
    Frame(s, 1);
    ImplicitMesher* m = EngineOf(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetCellSize(), 0.5);
    const Snapshot snap = Take(dynamic_cast<PolygonObject*>(m->GetOutputObjectRef()));
    ASSERT_FALSE(snap.points.empty());
    EXPECT_EQ(BrokenEdges(snap), 0);
    double mean = 0;
    for (const Vector& p : snap.points) mean += (p - Vector(c.centre, c.centre, c.centre)).GetLength();
    mean /= double(snap.points.size());
    EXPECT_NEAR(mean, c.radius, c.tolerance);
  }
}

// A sphere through points just outside the lattice points at (4.5, 4.5, 0.5) cells from its centre
// (and their mirror images) puts two crossings a thousandth of a cell from each of those points,
// closer together than any weld tolerance. Each crossing is its own point of the welded object, so
// no triangle folds and the mesh stays closed in every mode.
TEST_F(ImplicitMesherDocument, CrossingsNearALatticePointStayApart) {
  const double radius = std::sqrt(2 * 4.5 * 4.5 + 0.5 * 0.5) + 0.3 - 0.001;
  for (LONG mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const Snapshot s = Mesh({.mode = mode, .radius = radius});
    ASSERT_GT(s.polygons.size(), 100u);
    EXPECT_EQ(BrokenEdges(s), 0);
  }
}

// Mode 0 keeps the grid's own cells whatever the divisor, so its normals are looked up there: every
// corner's normal points away from the sphere's centre, within a few degrees of the radial line
// (the lookup half a cell up turns a normal by up to about 5 degrees on this sphere).
TEST_F(ImplicitMesherDocument, ModeZeroNormalsAreRadialForAnyDivisor) {
  const Vector centre(15.5, 15.5, 15.5);
  for (double divisor : {1.0, 2.0, 3.0}) {
    SCOPED_TRACE(divisor);
    const Snapshot s = Mesh({.mode = 0, .divisor = divisor});
    ASSERT_GT(s.polygons.size(), 100u);
    ASSERT_EQ(s.normals.size(), 12 * s.polygons.size());
    double worst = 0.0;
    for (size_t j = 0; j < s.polygons.size(); ++j) {
      const LONG corners[3] = {s.polygons[j].a, s.polygons[j].b, s.polygons[j].c};
      for (int k = 0; k < 3; ++k) {
        const SWORD* rec = &s.normals[12 * j + 3 * size_t(k)];
        const Vector n = Vector(rec[0], rec[1], rec[2]) * (1.0 / 32000.0);
        const Vector out = (s.points[size_t(corners[k])] - centre).GetNormalized();
        worst = std::max(worst, std::acos(std::clamp(n * out / n.GetLength(), -1.0, 1.0)) * 180.0 / pi);
      }
    }
    EXPECT_LT(worst, 6.0);
  }
}

// The second iteration reads the welded object back: vertices in simulation units, triangles as
// the polygons' first three corners, the normals of the tag.
TEST_F(ImplicitMesherDocument, ReimportedMeshMatchesTheWeldedObject) {
  Scene s;
  Build(s, {.mode = 1});
  Frame(s, 1);
  ImplicitMesher* m = EngineOf(s);
  ASSERT_TRUE(m);
  const auto* out = dynamic_cast<PolygonObject*>(m->GetOutputObjectRef());
  ASSERT_TRUE(out);
  const TriMesh& mesh = m->GetMesh();
  ASSERT_EQ(mesh.GetVertexCount(), out->GetPointCount());
  ASSERT_EQ(mesh.GetTriangleCount(), out->GetPolygonCount());
  for (LONG i = 0; i < out->GetPointCount(); ++i) {
    const Vec3D<double>& v = mesh.GetVertices()[size_t(i)];
    EXPECT_EQ(Vector(v.x, v.y, v.z), out->GetPointR()[i]);
    Vec3D<double> n;
    mesh.GetProperties()[size_t(i)].GetVectorInto(n, Vec3D<double>(), ParticlePropertyId::Normal);
    EXPECT_NEAR(Length(n), 1.0, 2e-3);
  }
  for (LONG j = 0; j < out->GetPolygonCount(); ++j) {
    const CPolygon& c = out->GetPolygonR()[j];
    EXPECT_EQ(mesh.GetTriangles()[size_t(j)], VecInt3D(c.a, c.b, c.c));
  }
  // Written back unchanged there is nothing to do; a moved vertex is written.
  EXPECT_FALSE(m->UpdateOutputObject());
  m->GetMesh().GetVertices()[0].x += 0.5;
  EXPECT_TRUE(m->UpdateOutputObject());
  EXPECT_EQ(dynamic_cast<PolygonObject*>(m->GetOutputObjectRef())->GetPointR()[0].x, mesh.GetVertices()[0].x);
}

// The re-import takes fixed chunks of points and polygons as workers finish: the same triangle
// mesh, normals included, for any worker count and whichever chunk is taken first.
TEST_F(ImplicitMesherDocument, ReimportedMeshIsTheSameForAnyWorkerCountAndChunkOrder) {
  struct Imported {
    std::vector<Vec3D<double>> vertices, normals;
    std::vector<VecInt3D> triangles;
  };
  auto reimport = [this](LONG workers) {
    hostimpl::SetCPUCount(workers);
    Scene s;
    Build(s, {.mode = 1, .cells = 24});
    Frame(s, 1);
    Imported r;
    const ImplicitMesher* m = EngineOf(s);
    if (!m) return r;
    const TriMesh& mesh = m->GetMesh();
    r.vertices = mesh.GetVertices();
    r.triangles = mesh.GetTriangles();
    for (std::size_t i = 0; i < r.vertices.size(); ++i)
      mesh.GetProperties()[i].GetVectorInto(r.normals.emplace_back(), Vec3D<double>(), ParticlePropertyId::Normal);
    return r;
  };
  const Imported one = reimport(1);
  // Enough points for several chunks.
  ASSERT_GT(one.vertices.size(), 1000u);
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
    for (LONG workers : {2, 3, 8}) {
      SetChunkOrder(order);
      const Imported got = reimport(workers);
      SetChunkOrder(ChunkOrder::Rising);
      ASSERT_EQ(got.vertices.size(), one.vertices.size());
      EXPECT_EQ(std::memcmp(got.vertices.data(), one.vertices.data(), one.vertices.size() * sizeof(Vec3D<double>)), 0)
          << workers << " workers, order " << int(order);
      EXPECT_EQ(std::memcmp(got.normals.data(), one.normals.data(), one.normals.size() * sizeof(Vec3D<double>)), 0)
          << workers << " workers, order " << int(order);
      EXPECT_TRUE(got.triangles == one.triangles) << workers << " workers, order " << int(order);
    }
}

// A frame after one that left tags, a matrix, a selection and vertex records behind (the mesh
// shrinking or growing) gives the output object and records a first frame gives.
TEST_F(ImplicitMesherDocument, LaterFrameLeavesNothingOfTheFrameBefore) {
  const double radii[][2] = {{10.0, 8.0}, {8.0, 10.0}};
  for (const auto& r : radii) {
    SCOPED_TRACE(::testing::Message() << r[0] << " then " << r[1]);
    const Snapshot want = Mesh({.mode = 1, .radius = r[1], .cells = 24});
    ASSERT_FALSE(want.points.empty());
    Scene s;
    Build(s, {.mode = 1, .radius = r[0], .cells = 24});
    Frame(s, 1);
    ImplicitMesher* m = EngineOf(s);
    ASSERT_TRUE(m);
    auto* out = dynamic_cast<PolygonObject*>(m->GetOutputObjectRef());
    ASSERT_TRUE(out);
    out->InsertTag(UVWTag::Alloc(out->GetPolygonCount()));
    out->SetMl(MatrixMove(Vector(1, 2, 3)));
    out->GetPointS()->Select(0);
    for (TriMesh::Property& record : m->GetMesh().GetProperties()) {
      record.SetScalar(2.0, ParticlePropertyId::Mass);
      record.SetVelocity(Vec3D<double>(1, 1, 1));
    }
    hostkit::SetParam(s.source, kParamRadius, GeData(r[1]));
    Frame(s, 2);
    m = EngineOf(s);
    ASSERT_TRUE(m);
    out = dynamic_cast<PolygonObject*>(m->GetOutputObjectRef());
    ASSERT_TRUE(out);
    EXPECT_TRUE(Take(out) == want);
    EXPECT_EQ(out->GetTag(Tuvw), nullptr);
    EXPECT_EQ(out->GetMl(), Matrix());
    EXPECT_EQ(out->GetPointS()->GetCount(), 0);
    const TriMesh& mesh = m->GetMesh();
    ASSERT_EQ(mesh.GetVertexCount(), LONG(want.points.size()));
    for (const TriMesh::Property& record : mesh.GetProperties()) {
      ASSERT_TRUE(record.GetScalars().empty());
      ASSERT_EQ(record.GetVectors().size(), 1u);
      ASSERT_EQ(record.GetVelocity(), Vec3D<double>());
    }
  }
}

// A frame whose output came from the cache runs no polygonization.
TEST_F(ImplicitMesherDocument, CachedFrameRunsNoPolygonization) {
  Scene s;
  Build(s, {});
  Frame(s, 1);
  ImplicitMesher* m = EngineOf(s);
  ASSERT_TRUE(m);
  m->SetState(kStateLoadedFromCache, true);
  m->SetState(kStateDirty, true);
  ASSERT_TRUE(m->NextIteration());
  m->Prepare(0);
  EXPECT_EQ(m->GetPolygonizer(), nullptr);
  EXPECT_EQ(m->GetSourceGrid(), nullptr);
  EXPECT_TRUE(m->HasState(kStateDataReady));
  EvaluationThreadData worker;
  m->Execute(worker);
  m->Finish();
  EXPECT_EQ(m->GetOutputObjectRef(), nullptr);
  EXPECT_EQ(m->GetMesh().GetVertexCount(), 0);
  while (m->NextIteration()) {
  }
}

// Writing a mesh into a polygon object: triangles as (a, b, c, c), normal-tag components
// trunc(32000 n) (toward zero, not rounded), the fourth corner a copy of the third, UVs from the
// corner UVs, points through the inverse placement and the world scale.
TEST(WriteMeshToPolygonObject, TruncatedNormalsRepeatedThirdCornerAndScaledPoints) {
  TriMesh mesh;
  mesh.Resize(1, 3);
  mesh.GetVertices() = {Vec3D<double>(1, 0, 0), Vec3D<double>(0, 2, 0), Vec3D<double>(0, 0, 3)};
  mesh.GetTriangles()[0] = VecInt3D(2, 0, 1);
  const Vec3D<double> normals[3] = {{0.6, 0.8, 0}, {-0.99999, 0, 0.00449}, {0, -0.7071067811865476, 0.7071067811865476}};
  for (int i = 0; i < 3; ++i) mesh.GetProperties()[size_t(i)].SetVector(normals[i], ParticlePropertyId::Normal);
  mesh.ResizeCornerUVs();
  mesh.SetCornerUV(0, 0, 0.25, 0.5);
  mesh.SetCornerUV(0, 2, 1.0, 0.75);
  mesh.SetPlacement(MatrixMove(Vector(1, 0, 0)));
  GridSpace settings;
  settings.sizeOverExtent = Vec3D<double>(2, 2, 2);
  PolygonObject* poly = PolygonObject::Alloc(3, 1);
  poly->InsertTag(NormalTag::Alloc(1));

  ASSERT_TRUE(WriteMeshToPolygonObject(mesh, poly, settings, 0, 3, 1, true));
  EXPECT_EQ(poly->GetPointR()[0], Vector(0, 0, 0));
  EXPECT_EQ(poly->GetPointR()[1], Vector(-2, 4, 0));
  EXPECT_EQ(poly->GetPolygonR()[0], CPolygon(2, 0, 1, 1));
  EXPECT_EQ(poly->GetMl().off, Vector(2, 0, 0));
  const auto* raw = static_cast<const SWORD*>(static_cast<NormalTag*>(poly->GetTag(Tnormal))->GetDataAddressR());
  const std::vector<SWORD> want = {0, -22627, 22627, 19200, 25600, 0, -31999, 0, 143, -31999, 0, 143};
  EXPECT_EQ(std::vector<SWORD>(raw, raw + 12), want);
  const auto* uvw = static_cast<const UVWTag*>(poly->GetTag(Tuvw));
  ASSERT_TRUE(uvw);
  EXPECT_EQ(uvw->GetSlow(0).a, Vector(0.25, 0.5, 0));
  EXPECT_EQ(uvw->GetSlow(0).d, Vector(1.0, 0.75, 0));
  // The same points again: nothing changed, nothing written.
  EXPECT_FALSE(WriteMeshToPolygonObject(mesh, poly, settings, 0, 3, 1, true));
  // A normal that is not a number (a grid holding one) is stored as zero.
  mesh.GetProperties()[2].SetVector(Vec3D<double>(std::nan(""), 1.0, 0.0), ParticlePropertyId::Normal);
  mesh.GetVertices()[2].z = 4;
  ASSERT_TRUE(WriteMeshToPolygonObject(mesh, poly, settings, 0, 3, 1, true));
  EXPECT_EQ(std::vector<SWORD>(raw, raw + 3), (std::vector<SWORD>{0, 32000, 0}));
  BaseObject* b = poly;
  BaseObject::Free(b);
}

// ---- the generator

PolygonObject* CacheOf(BaseObject* op) { return dynamic_cast<PolygonObject*>(op->GetCache()); }

// The generator returns a copy of the welded object with Phong shading: the node's own Phong tag
// settings, else 80 degrees with the angle limit on; no solver or a zero step leaves it unmoved.
TEST_F(ImplicitMesherDocument, GeneratorReturnsAPhongShadedCopy) {
  struct Case {
    const char* name;
    bool ownTag;
    Real step;
    bool solver;
  };
  const Case cases[] = {
      {"defaults, no solver", false, 0.033, false},
      {"own Phong tag", true, 0.033, false},
      {"solver but step 0", false, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    Build(s, {});
    if (c.ownTag) {
      ASSERT_TRUE(SetPhong(s.mesher, TRUE, FALSE, 0.5));
    }
    hostkit::SetParam(s.mesher, TLMESHER_ADVECTION_STEP, GeData(c.step));
    if (c.solver) {
      BaseObject* solver = s.f.Add(kSolverNode, "solver", s.root);
      hostkit::SetLinkParam(s.mesher, TLMESHER_SOLVER, solver);
    }
    Frame(s, 1);
    PolygonObject* copy = CacheOf(s.mesher);
    ImplicitMesher* m = EngineOf(s);
    ASSERT_TRUE(copy && m && m->GetOutputObjectRef());
    EXPECT_TRUE(Take(copy) == Take(dynamic_cast<PolygonObject*>(m->GetOutputObjectRef())));
    BaseTag* phong = copy->GetTag(Tphong);
    ASSERT_TRUE(phong);
    EXPECT_EQ(phong->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT), c.ownTag ? FALSE : TRUE);
    EXPECT_EQ(phong->GetDataInstance()->GetReal(PHONGTAG_PHONG_ANGLE), c.ownTag ? 0.5 : 1.3962633907794952);
  }
  // Render only: an empty polygon object.
  Scene s;
  Build(s, {});
  Frame(s, 1);
  hostkit::SetParam(s.mesher, TLMESHER_RENDER_ONLY, GeData(TRUE));
  Frame(s, 2);
  ASSERT_TRUE(CacheOf(s.mesher));
  EXPECT_EQ(CacheOf(s.mesher)->GetPointCount(), 0);
}

// Each frame's copy is a new object written into the storage of the copy it replaces, and holds
// the frame's welded object.
TEST_F(ImplicitMesherDocument, EachFramesCopyTakesOverTheLastOnesStorage) {
  Scene s;
  Build(s, {.radius = 5.0, .cells = 16});
  Frame(s, 1);
  for (LONG frame : {2, 3}) {
    SCOPED_TRACE(frame);
    PolygonObject* last = CacheOf(s.mesher);
    ASSERT_TRUE(last && last->GetTag(Tnormal));
    const Vector* points = last->GetPointR();
    const CPolygon* polygons = last->GetPolygonR();
    const void* normals = static_cast<NormalTag*>(last->GetTag(Tnormal))->GetDataAddressR();
    Frame(s, frame);
    PolygonObject* copy = CacheOf(s.mesher);
    ImplicitMesher* m = EngineOf(s);
    ASSERT_TRUE(copy && m);
    EXPECT_NE(copy, last);
    EXPECT_EQ(copy->GetPointR(), points);
    EXPECT_EQ(copy->GetPolygonR(), polygons);
    EXPECT_EQ(static_cast<NormalTag*>(copy->GetTag(Tnormal))->GetDataAddressR(), normals);
    EXPECT_TRUE(Take(copy) == Take(dynamic_cast<PolygonObject*>(m->GetOutputObjectRef())));
    EXPECT_TRUE(copy->GetTag(Tphong));
  }
}

// With a solver the copy's points move by step x velocity x world scale; a turned generator's
// points stay in its own space (moved in the world, mapped back).
TEST_F(ImplicitMesherDocument, AdvectionMovesPointsAlongTheSolversVelocity) {
  for (bool turned : {false, true}) {
    SCOPED_TRACE(turned);
    for (LONG workers : {1, 3}) {
      hostimpl::SetCPUCount(workers);
      Scene s;
      Build(s, {});
      if (turned) s.mesher->SetMl(MatrixRotY(pi / 2));
      BaseObject* solver = s.f.Add(kSolverNode, "solver", s.root);
      hostkit::SetParam(solver, grid_ops::kParamBoxMin, GeData(Vector(0, 0, 0)));
      hostkit::SetParam(solver, grid_ops::kParamBoxMax, GeData(Vector(32, 32, 32)));
      hostkit::SetParam(solver, grid_ops::kParamCellsPerStep, GeData(Vector(0.5, 0, 0)));
      hostkit::SetLinkParam(s.mesher, TLMESHER_SOLVER, solver);
      hostkit::SetParam(s.mesher, TLMESHER_ADVECTION_STEP, GeData(0.25));
      Frame(s, 1);
      auto* engineSolver = dynamic_cast<grid_ops::StandInSolver*>(FindSolverObject(SceneOf(s), solver));
      ImplicitMesher* m = EngineOf(s);
      PolygonObject* copy = CacheOf(s.mesher);
      ASSERT_TRUE(engineSolver && m && copy);
      const EGrid<double, double>* u = engineSolver->GetVelocityChannel()->GetGrid(0);
      const double speed = u->At(u->nx / 2, u->ny / 2, u->nz / 2);
      ASSERT_GT(speed, 0.0);
      const double dx = 0.25 * speed * u->placement.sizeOverExtent.x;
      const auto* out = dynamic_cast<PolygonObject*>(m->GetOutputObjectRef());
      ASSERT_EQ(copy->GetPointCount(), out->GetPointCount());
      const Matrix mg = s.mesher->GetMg();
      for (LONG i = 0; i < copy->GetPointCount(); ++i) {
        const Vector moved = mg * copy->GetPointR()[i] - mg * out->GetPointR()[i];
        ASSERT_NEAR(moved.x, dx, 1e-9) << i;
        ASSERT_NEAR(moved.y, 0.0, 1e-9) << i;
        ASSERT_NEAR(moved.z, 0.0, 1e-9) << i;
      }
    }
  }
}

}  // namespace
