/*
 * Drives the three mesh operators on small meshes whose results can be worked out by hand or by a
 * plain serial loop, and compares what they leave in the mesh. A test links its source node
 * straight into port 0, then goes through Prepare, the passes and Finish, mostly through one
 * helper that plays the scene's pool. The neighbour lists and the curvature formula are also
 * checked on their own, without a node. The last test runs the operators and the level-set
 * smoother on several worker counts and compares the raw bits of the results.
 */
#include "surfacing/mesh_operators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/evaluation_thread_data.h"
#include "core/scene.h"
#include "host/threads.h"
#include "geometry/mesh_node.h"
#include "geometry/test_sphere_mesh.h"
#include "host/modeling.h"
#include "surfacing/implicit_mesher.h"
#include "surfacing/level_set_smoother.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Derives from the scene to give the tests a ready domain and control over the worker count that
// the vertex ranges are split by.
class TestScene : public TolumScene {
 public:
  TestScene() {
    domain_.Setup(VecInt3D(10, 10, 10), Vec3D<double>(1, 1, 1), 0.1f, Vec3D<double>());
  }
  void SetThreads(LONG n) { threadCount_ = n; }
};

// An n x n grid of unit squares in the plane z = 0, two triangles each, counter-clockwise.
TriMesh FlatGrid(std::int32_t n) {
  // Vertex (i, j) has index j * (n + 1) + i. For n = 3 the first square has a = 0, b = 1, c = 5, d
  // = 4 and gives the triangles (0, 1, 5) and (0, 5, 4), which share the diagonal 0-5.
  TriMesh m;
  m.Resize(2 * n * n, (n + 1) * (n + 1));
  for (std::int32_t j = 0; j <= n; ++j)
    for (std::int32_t i = 0; i <= n; ++i) m.GetVertices()[std::size_t(j * (n + 1) + i)] = Vec3D<double>(i, j, 0);
  std::int32_t t = 0;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
      m.GetTriangles()[std::size_t(t++)] = VecInt3D(a, b, c);
      m.GetTriangles()[std::size_t(t++)] = VecInt3D(a, c, d);
    }
  return m;
}

// Runs a node as the scene's pool does: Prepare, every pass on `workers` threads at once, Finish.
void RunOnPool(MeshOperatorBase& op, TestScene& scene, LONG workers) {
  // The worker count has to be set before Prepare and must equal the number of threads started
  // below: each thread handles only the range of its own index, so a mismatch would leave vertices
  // unprocessed.
  scene.SetThreads(workers);
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  auto pass = [&] {
    std::vector<std::thread> threads;
    for (LONG t = 0; t < workers; ++t)
      threads.emplace_back([&op, t] {
        EvaluationThreadData data;
        data.threadIndex = t;
        op.Execute(data);
      });
    // Joining ends the pass before the next NextIteration call, which may take a snapshot of the
    // vertices these threads write.
    for (auto& th : threads) th.join();
  };
  // Prepare leaves this state off when the time window is closed or there is no mesh; no pass may
  // run then, but Finish still does.
  if (op.HasState(kStateDataReady)) {
    if (op.IsIterative())
      while (op.NextIteration()) pass();
    else
      pass();
  }
  op.Finish();
}

TEST(MeshOperators, SmoothingNeighboursAreTheRingOnceAndOneFewerOnABorder) {
  const struct {
    const char* name;
    TriMesh mesh;
  } cases[] = {{"closed icosphere", geometry_test::MakeIcosphere(1.0, 1, {})}, {"open grid", FlatGrid(3)}};
  for (const auto& c : cases) {
    MeshAdjacency adj;
    BuildVertexNeighbours(adj, c.mesh.GetVertices(), c.mesh.GetTriangles());
    std::vector<std::vector<std::uint32_t>> N;
    std::vector<double> W;
    BuildSmoothingNeighbours(c.mesh.GetVertices(), c.mesh.GetTriangles(), N, W);
    std::int32_t border = 0;
    for (std::size_t v = 0; v < N.size(); ++v) {
      // A set drops duplicates, so equal sizes prove that no neighbour is listed twice and none
      // gets a double weight in the average.
      const std::set<std::uint32_t> once(N[v].begin(), N[v].end());
      EXPECT_EQ(once.size(), N[v].size()) << c.name << " " << v;
      for (std::uint32_t w : N[v])
        EXPECT_NE(std::find(adj.vertexNeighbours[v].begin(), adj.vertexNeighbours[v].end(), std::int32_t(w)),
                  adj.vertexNeighbours[v].end());
      const std::size_t ring = adj.vertexNeighbours[v].size();
      // Only the corner that follows v in a triangle is listed. Around an inner vertex each ring
      // neighbour follows once; on a border the last one follows in no triangle. Vertex 0 of the
      // grid lies in (0, 1, 5) and (0, 5, 4), so it lists 1 and 5, while its ring also holds 4.
      if (N[v].size() + 1 == ring) ++border;
      else EXPECT_EQ(N[v].size(), ring) << c.name << " " << v;
    }
    // The 3 x 3 grid has 12 border vertices, each missing one ring neighbour.
    EXPECT_EQ(border, std::string(c.name) == "open grid" ? 12 : 0) << c.name;
  }
  // Edges of the adjacency: each once, v < w, with its two (closed) triangles.
  TriMesh sphere = geometry_test::MakeIcosphere(1.0, 1, {});
  MeshAdjacency adj;
  BuildVertexNeighbours(adj, sphere.GetVertices(), sphere.GetTriangles());
  // One subdivision turns the 20 faces into 80. Each has three edges and each edge is shared by
  // two faces: 80 * 3 / 2 = 120.
  EXPECT_EQ(adj.edges.size(), 120u);
  for (std::size_t e = 0; e < adj.edges.size(); ++e) {
    EXPECT_LT(adj.edges[e][0], adj.edges[e][1]);
    EXPECT_EQ(adj.edgeTriangles[e].size(), 2u);
  }
}

TEST(MeshOperators, MeanCurvatureOfAnIcosphereIsFourOverR) {
  const double r = 2.0;
  TriMesh sphere = geometry_test::MakeIcosphere(r, 4, {});
  ASSERT_EQ(sphere.GetTriangleCount(), 5120);
  MeshAdjacency adj;
  BuildVertexNeighbours(adj, sphere.GetVertices(), sphere.GetTriangles());
  // Sized up front because the curvature call stores the area around vertex i in areas[i].
  std::vector<double> areas(std::size_t(sphere.GetVertexCount()));
  double sum = 0.0;
  for (std::int32_t i = 0; i < sphere.GetVertexCount(); ++i) {
    Vec3D<double> K;
    ComputeVertexCurvatureVector(K, i, areas, adj, sphere.GetVertices(), sphere.GetTriangles());
    sum += Length(K);
  }
  // For r = 2 the expected mean is 2 and the tolerance 0.02. The mean over the vertices is tested,
  // not each one, because the triangles of a subdivided icosphere are not all alike.
  EXPECT_NEAR(sum / sphere.GetVertexCount(), 4.0 / r, 0.01 * 4.0 / r);
}

// A flat region has no curvature; the magnitude is stored times the time factor (a window open
// for 10 s read at 5 s: 1 - 0.5), also after the smoothing pass.
TEST(MeshOperators, CurvatureIsZeroWhereFlatAndScaledByTheTimeFactor) {
  TestScene scene;
  Mesh node(nullptr, &scene);
  node.GetMesh() = geometry_test::MakeIcosphere(1.0, 2, {});
  Duration window(nullptr, &scene);
  window.SetWindow(0.0, 10.0, 0.0, 0);
  scene.GetFrameTime().simulatedTime = 5.0;
  // Both rounds share one node. That works because the operator writes a scalar and leaves the
  // positions alone, so the second round sees the same geometry.
  for (const bool smooth : {false, true}) {
    MeshCurvatureOperator op(nullptr, &scene);
    op.SetSmooth(smooth);
    op.GetPorts().SetPort(MeshOperatorBase::kPortSource, &node);
    op.GetPorts().SetPort(MeshOperatorBase::kPortTimeWindow, &window);
    RunOnPool(op, scene, 2);
    EXPECT_EQ(op.GetTimeFactor(), 0.5);
    const auto& P = node.GetMesh().GetProperties();
    double mean = 0.0;
    for (const auto& p : P) mean += p.GetScalar(-1.0, ParticlePropertyId::Curvature);
    mean /= double(P.size());
    // The unit sphere has magnitude 4, and the factor 0.5 brings the stored mean to 2. Applying
    // the factor again in the smoothing pass would give about 1 and fail.
    EXPECT_NEAR(mean, 0.5 * 4.0, 0.1) << smooth;
  }
  Mesh flat(nullptr, &scene);
  flat.GetMesh() = FlatGrid(4);
  MeshCurvatureOperator op(nullptr, &scene);
  op.GetPorts().SetPort(MeshOperatorBase::kPortSource, &flat);
  RunOnPool(op, scene, 1);
  // Row 2, column 2 of the 5 x 5 vertices, the centre. Smoothing is on by default, and all six
  // ring neighbours (6, 7, 11, 13, 17, 18) are inner vertices too, so only flat values enter the
  // average and no border vertex can disturb the zero.
  const std::int32_t inner = 2 * 5 + 2;
  EXPECT_NEAR(flat.GetMesh().GetProperties()[std::size_t(inner)].GetScalar(-1.0, ParticlePropertyId::Curvature), 0.0,
              1e-12);
}

// Each iteration smooths from a snapshot of the previous one's result; without normals only the
// positions move.
TEST(MeshOperators, SmoothingIterationsTakeFreshSnapshots) {
  const struct {
    LONG iterations;
    bool normals;
  } cases[] = {{1, false}, {3, false}, {3, true}, {0, false}};
  for (const auto& c : cases) {
    TestScene scene;
    Mesh node(nullptr, &scene);
    node.GetMesh() = geometry_test::MakeIcosphere(1.0, 1, {});
    TriMesh& mesh = node.GetMesh();
    // Every third vertex is pushed out by 20 %, so that neighbours differ and each pass moves them
    // noticeably.
    for (std::size_t i = 0; i < mesh.GetVertices().size(); i += 3) mesh.GetVertices()[i] = mesh.GetVertices()[i] * 1.2;
    if (c.normals)
      for (std::size_t i = 0; i < mesh.GetProperties().size(); ++i)
        mesh.GetProperties()[i].SetVector(Vec3D<double>(double(i % 2), 0, 1), ParticlePropertyId::Normal);
    // The expected result: `iterations` steps, each from the previous one's positions and normals.
    std::vector<Vec3D<double>> X = mesh.GetVertices(), normals;
    for (const auto& p : mesh.GetProperties()) {
      Vec3D<double> n;
      p.GetVectorInto(n, Vec3D<double>(), ParticlePropertyId::Normal);
      normals.push_back(n);
    }
    std::vector<std::vector<std::uint32_t>> N;
    std::vector<double> W;
    // Built once from the starting positions and kept for all iterations; the weights do not
    // follow the moving vertices.
    BuildSmoothingNeighbours(X, mesh.GetTriangles(), N, W);
    for (LONG k = 0; k < c.iterations; ++k) {
      // Written to copies, so every vertex reads the previous step only and the order of the
      // vertices does not matter.
      std::vector<Vec3D<double>> nextX = X, nextN = normals;
      for (std::int32_t i = 0; i < std::int32_t(X.size()); ++i) {
        const auto v = std::size_t(i);
        SmoothVertexVector(nextX[v], i, X, N, W);
        SmoothVertexVector(nextN[v], i, normals, N, W);
        // The step at factor 1, as the node forms it.
        nextX[v] = X[v] + (nextX[v] - X[v]) * 1.0;
        nextN[v] = normals[v] + (nextN[v] - normals[v]) * 1.0;
      }
      X = nextX;
      if (c.normals) normals = nextN;
    }
    MeshSmoothingOperator op(nullptr, &scene);
    op.SetIterations(c.iterations);
    op.GetPorts().SetPort(MeshOperatorBase::kPortSource, &node);
    scene.SetThreads(2);
    op.SetState(kStateDirty, true);
    op.Prepare(0);
    EXPECT_EQ(op.SmoothsNormals(), c.normals);
    LONG passes = 0;
    while (op.NextIteration()) {
      ++passes;
      // The two ranges run one after the other on this thread, which gives the same result as
      // parallel workers because no range reads what another writes in that pass.
      for (LONG t = 0; t < 2; ++t) {
        EvaluationThreadData data;
        data.threadIndex = t;
        op.Execute(data);
      }
    }
    EXPECT_EQ(passes, c.iterations);
    // Prepare takes the first snapshot even for 0 iterations, and none follows the last pass: 3
    // iterations need 3 snapshots, 0 iterations still 1.
    EXPECT_EQ(op.GetSnapshotCount(), std::max<LONG>(c.iterations, 1));
    op.Finish();
    ASSERT_EQ(mesh.GetVertices().size(), X.size());
    for (std::size_t i = 0; i < X.size(); ++i) {
      // Exact equality holds only because the expected loop repeats the node's arithmetic; x + (y
      // - x) * 1.0 can round differently from y.
      EXPECT_EQ(mesh.GetVertices()[i], X[i]) << c.iterations << " " << i;
      Vec3D<double> n;
      // A mesh that came without normals must not gain the property through smoothing.
      EXPECT_EQ(mesh.GetProperties()[i].GetVectorIfPresent(ParticlePropertyId::Normal, n), c.normals);
      if (c.normals) {
        EXPECT_EQ(n, normals[i]);
      }
    }
  }
}

TEST(MeshOperators, SmoothingAMesherMeshUpdatesItsOutputObject) {
  TestScene scene;
  ImplicitMesher mesher(nullptr, &scene);
  mesher.GetMesh() = FlatGrid(2);
  mesher.GetMesh().GetVertices()[4].z = 1.0;  // the middle vertex raised
  // Creates the output object first, so that Finish has one to hand the smoothed mesh to.
  ASSERT_TRUE(mesher.PrepareOutputObject(mesher.GetMesh().GetTriangleCount(), mesher.GetMesh().GetVertexCount(), false));
  MeshSmoothingOperator op(nullptr, &scene);
  op.GetPorts().SetPort(MeshOperatorBase::kPortSource, &mesher);
  RunOnPool(op, scene, 1);
  auto* poly = dynamic_cast<PolygonObject*>(mesher.GetOutputObjectRef());
  ASSERT_NE(poly, nullptr);
  const double z = mesher.GetMesh().GetVertices()[4].z;
  // The neighbours lie at z = 0 and the vertex itself carries weight at z = 1, so the average
  // falls strictly between the two.
  EXPECT_GT(z, 0.0);
  EXPECT_LT(z, 1.0);
  EXPECT_NEAR(poly->GetPointR()[4].z, z, 1e-6);  // through the single-precision cell size
}

TEST(MeshOperators, VertexNormalsAreUnitSumsAndZeroWhereTheyCancel) {
  TestScene scene;
  Mesh node(nullptr, &scene);
  TriMesh& m = node.GetMesh();
  // Gives the mesh 3 triangles and 5 vertices; the lists assigned below must keep these counts,
  // since the properties are indexed by vertex.
  m.Resize(3, 5);
  m.GetVertices() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
  // Triangles 0 and 1 are the same face wound both ways; triangle 2 stands alone; vertex 4 is in none.
  m.GetTriangles() = {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}};
  MeshVertexNormalsOperator op(nullptr, &scene);
  op.GetPorts().SetPort(MeshOperatorBase::kPortSource, &node);
  RunOnPool(op, scene, 2);
  auto normal = [&](std::size_t v) {
    // Starts from a value no normal can have, so a vertex that never got one cannot pass as a
    // stored zero.
    Vec3D<double> n(9, 9, 9);
    m.GetProperties()[v].GetVectorIfPresent(ParticlePropertyId::Normal, n);
    return n;
  };
  EXPECT_EQ(normal(2), Vec3D<double>());
  // (1, 0, 0) x (0, 0, 1) = (0, -1, 0), from triangle 2 alone. At vertex 0 the two opposite faces
  // cancel and the same normal remains.
  EXPECT_EQ(normal(3), Vec3D<double>(0, -1, 0));
  EXPECT_EQ(normal(4), Vec3D<double>());
  EXPECT_NEAR(Length(normal(0)), 1.0, 1e-15);
}


// The bits of one smoothing run: a rough sphere's distance grid smoothed by the level-set smoother
// (threaded, or with every pass on the calling thread for workers 0), with its Laplacian and
// bilaplacian grids.
struct GridRun {
  std::vector<double> target, laplacian, bilaplacian;
};

GridRun SmoothGrid(LONG workers) {
  // A count of 0 selects the single-threaded forms further down, but the CPU count itself is then
  // set to 1.
  hostimpl::SetCPUCount(workers > 0 ? workers : 1);
  const std::int32_t n = 20;
  EGrid<double, double>* g =
      EGrid<double, double>::Create(VecInt3D(n, n, n), Vec3D<double>(n, n, n), 1.0f, 60, Vec3D<double>());
  // The centre lies between cells at 9.5, and the added term shifts the distances by -0.3 to 0.3.
  // Cell (10, 10, 10) gets 0.866 - 5.5 - 0.3, about -4.934.
  const double c = (n - 1) * 0.5;
  for (std::int32_t k = 0; k < n; ++k)
    for (std::int32_t j = 0; j < n; ++j)
      for (std::int32_t i = 0; i < n; ++i)
        g->At(i, j, k) = Length(Vec3D<double>(i - c, j - c, k - c)) - 5.5 + 0.1 * ((i * 7 + j * 13 + k * 29) % 7 - 3);
  LevelSetSmoother s;
  s.SetIterations(3, 4, 2, 1.0);
  s.SetRadii(ComputeSmootherRadii(0.5, 0.86, 2.0, 1.0));
  s.PrepareTarget(g, kStageVolumes);
  if (workers > 0) {
    s.SmoothLaplacian(3, s.GetLaplacianStep(), 2);
    s.SmoothBiharmonic(4, s.GetBiharmonicStep(), 2);
  } else {
    s.SmoothLaplacianSingle(3, s.GetLaplacianStep(), 2);
    EXPECT_GT(s.SmoothBiharmonicSingle(4, s.GetBiharmonicStep(), 2), 0.0);
  }
  auto cells = [](const Grid<double>& grid) { return std::vector<double>(grid.cells, grid.cells + grid.count); };
  // Copies the cells out before the work grids and the target are freed.
  GridRun r{cells(*g), cells(*s.GetLaplacianGrid()), cells(*s.GetBilaplacianGrid())};
  s.FreeWorkGrids();
  gDelete(g);
  hostimpl::SetCPUCount(0);
  return r;
}

// The bits of the three mesh operators run one after the other on a rough icosphere: vertex
// normals, curvature with smoothing, two smoothing iterations with normals.
struct MeshRun {
  std::vector<double> curvature;
  std::vector<Vec3D<double>> positions, normals;
};

MeshRun RunMeshOperators(LONG workers) {
  TestScene scene;
  Mesh node(nullptr, &scene);
  node.GetMesh() = geometry_test::MakeIcosphere(1.0, 2, {});
  TriMesh& mesh = node.GetMesh();
  for (std::size_t i = 0; i < mesh.GetVertices().size(); i += 5) mesh.GetVertices()[i] = mesh.GetVertices()[i] * 1.1;
  MeshVertexNormalsOperator normals(nullptr, &scene);
  MeshCurvatureOperator curvature(nullptr, &scene);
  MeshSmoothingOperator smoother(nullptr, &scene);
  smoother.SetIterations(2);
  // The order matters: the normals come first so that the smoother finds some to smooth, and the
  // curvature is taken from the positions before they are smoothed.
  for (MeshOperatorBase* op : std::vector<MeshOperatorBase*>{&normals, &curvature, &smoother}) {
    op->GetPorts().SetPort(MeshOperatorBase::kPortSource, &node);
    RunOnPool(*op, scene, std::max<LONG>(workers, 1));
  }
  MeshRun r;
  r.positions = mesh.GetVertices();
  for (const auto& p : mesh.GetProperties()) {
    r.curvature.push_back(p.GetScalar(-1.0, ParticlePropertyId::Curvature));
    Vec3D<double> v;
    p.GetVectorInto(v, Vec3D<double>(), ParticlePropertyId::Normal);
    r.normals.push_back(v);
  }
  return r;
}

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // Comparing bytes is stricter than ==: 0.0 and -0.0 differ. The size check comes first, so
  // memcmp never reads past the shorter list.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Every threaded form on 1, 2, 3 and 8 workers gives the bits of the single-threaded one (the
// smoother's own forms on the calling thread; the mesh operators on one worker).
TEST(SurfacingWorkers, EveryFormGivesTheSameBitsOnAnyWorkerCount) {
  const GridRun grid0 = SmoothGrid(0);
  const MeshRun mesh0 = RunMeshOperators(1);
  // Floating-point sums depend on their order, so equal bits show that the split does not change
  // how a value is summed. The round with 1 worker compares the threaded grid forms with the
  // single-threaded ones and repeats the mesh run.
  for (const LONG workers : {1, 2, 3, 8}) {
    const GridRun grid = SmoothGrid(workers);
    const MeshRun mesh = RunMeshOperators(workers);
    const struct {
      const char* what;
      bool same;
    } cases[] = {
        {"smoothed target", SameBits(grid.target, grid0.target)},
        {"Laplacian L", SameBits(grid.laplacian, grid0.laplacian)},
        {"bilaplacian", SameBits(grid.bilaplacian, grid0.bilaplacian)},
        {"curvature K per vertex", SameBits(mesh.curvature, mesh0.curvature)},
        {"smoothed positions", SameBits(mesh.positions, mesh0.positions)},
        {"vertex normals", SameBits(mesh.normals, mesh0.normals)},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.same) << c.what << " on " << workers << " workers";
  }
}

}  // namespace
