// The voxeliser beside OpenVDB's mesh to level set conversion on the same triangles: a sphere of
// 20,480 triangles and a torus of 100,000, each at 128 cells along its longest side. Prints both
// times, the ratios (ours / OpenVDB) and, over OpenVDB's narrow band, the largest distance
// difference between the two and the largest error of each against the analytic distance.
//
// Ours fills a dense grid (every node gets its distance and sign). OpenVDB runs twice: with its
// usual sparse narrow band of half width 3 cells (meshToLevelSet; a report only, it does far less
// work), and with exterior and interior bands just wide enough to give every node of our grid a
// distance (meshToSignedDistanceField), the same work as ours: that ratio is the one to hold at or
// below 1. Our grid is allocated once, as a volume keeps it between frames; OpenVDB builds its tree
// in every call, which is how it is used. Both use every processor of the host, or one.
#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/voxeliser.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL;
using DGrid = EGrid<double, double>;

constexpr int kCells = 128;
constexpr float kHalfBand = 3.0f;
const Vec3D<double> kCentre(0.013, -0.021, 0.007);
constexpr double kMajor = 1.0, kMinor = 0.35;

struct Case {
  const char* name = "";
  TriMesh mesh;
  DGrid* grid = nullptr;
  double cell = 0.0;
  Vec3D<double> firstNode;  // the origin in cells: our node (i, j, k) is OpenVDB's voxel (i, j, k) + this
  std::vector<openvdb::Vec3s> points;
  std::vector<openvdb::Vec3I> triangles;
  openvdb::math::Transform::Ptr xform;
  // OpenVDB's bands, in cells, that reach every node of our grid outside and inside the surface.
  float exteriorWidth = 0.0f, interiorWidth = 0.0f;
  double (*exact)(const Vec3D<double>&) = nullptr;

  void Prepare(const char* n, TriMesh m, double (*analytic)(const Vec3D<double>&)) {
    name = n;
    mesh = std::move(m);
    exact = analytic;
    grid = geometry_test::MakeCornerGrid(kCells, mesh.GetBoundsMin(), mesh.GetBoundsMax(), 3);
    cell = grid->placement.cellSize;
    for (int a = 0; a < 3; ++a) firstNode[a] = std::round(grid->placement.scaledOrigin[a] / cell);
    for (const auto& v : mesh.GetVertices()) points.emplace_back(float(v.x), float(v.y), float(v.z));
    for (const auto& t : mesh.GetTriangles()) triangles.emplace_back(t.x, t.y, t.z);
    xform = openvdb::math::Transform::createLinearTransform(cell);
  }
};

LONG Threads() { return GeGetCPUCount(); }

bool RunOurs(Case& c, VolumeVoxeliser& vox, LONG threads) {
  vox.band = 3;
  vox.shellFraction = 1.0;
  vox.distanceRange = -1e7;
  vox.workerValues.assign(std::size_t(threads), 0.0);
  return VolumeVoxeliser::Voxelise(&c.mesh, &vox, c.grid, true, threads);
}

// The widest distance of our grid outside and inside, in cells, and a cell more for the faces'
// rounding to float.
void SetWideBands(Case& c) {
  VolumeVoxeliser vox;
  RunOurs(c, vox, Threads());
  double outside = 0.0, inside = 0.0;
  for (std::int64_t n = 0; n < c.grid->count; ++n) {
    const double v = c.grid->cells[n];
    (v < 0.0 ? inside : outside) = std::max(v < 0.0 ? inside : outside, std::fabs(v));
  }
  c.exteriorWidth = float(std::ceil(outside / c.cell) + 1.0);
  c.interiorWidth = float(std::ceil(inside / c.cell) + 1.0);
}

openvdb::FloatGrid::Ptr WideBand(const Case& c) {
  return openvdb::tools::meshToSignedDistanceField<openvdb::FloatGrid>(*c.xform, c.points, c.triangles, {},
                                                                         c.exteriorWidth, c.interiorWidth);
}

double SphereExact(const Vec3D<double>& p) { return geometry_test::SphereDistance(p, kCentre, 1.0); }
double TorusExact(const Vec3D<double>& p) { return geometry_test::TorusDistance(p, kCentre, kMajor, kMinor); }

std::map<std::string, Case>& Cases() {
  static std::map<std::string, Case> cases = [] {
    openvdb::initialize();
    std::map<std::string, Case> c;
    c["Sphere"].Prepare("sphere, 20,480 triangles", geometry_test::MakeIcosphere(1.0, 5, kCentre), SphereExact);
    c["Torus"].Prepare("torus, 100,000 triangles", geometry_test::MakeTorus(kMajor, kMinor, 500, 100, kCentre),
                       TorusExact);
    for (auto& [key, one] : c) SetWideBands(one);
    return c;
  }();
  return cases;
}

// Every processor of the host, or one for the work alone.
LONG BenchThreads(bool single) { return single ? 1 : Threads(); }

void BM_Ours(benchmark::State& st, const char* key, bool single) {
  Case& c = Cases()[key];
  VolumeVoxeliser vox;
  const LONG threads = BenchThreads(single);
  for (auto _ : st) {
    benchmark::DoNotOptimize(RunOurs(c, vox, threads));
    benchmark::ClobberMemory();
  }
  st.counters["triangles"] = double(c.mesh.GetTriangleCount());
  st.counters["nodes"] = double(c.grid->count);
}

void BM_OpenVdb(benchmark::State& st, const char* key, bool single) {
  Case& c = Cases()[key];
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(BenchThreads(single)));
  for (auto _ : st) {
    auto g = openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(*c.xform, c.points, c.triangles, kHalfBand);
    benchmark::DoNotOptimize(g.get());
  }
  st.counters["triangles"] = double(c.mesh.GetTriangleCount());
}

void BM_OpenVdbWide(benchmark::State& st, const char* key, bool single) {
  Case& c = Cases()[key];
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(BenchThreads(single)));
  for (auto _ : st) {
    auto g = WideBand(c);
    benchmark::DoNotOptimize(g.get());
  }
  st.counters["triangles"] = double(c.mesh.GetTriangleCount());
  st.counters["exterior"] = c.exteriorWidth;
  st.counters["interior"] = c.interiorWidth;
}

BENCHMARK_CAPTURE(BM_Ours, Sphere, "Sphere", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, Sphere, "Sphere", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Torus, "Torus", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, Torus, "Torus", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Sphere1Thread, "Sphere", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, Sphere1Thread, "Sphere", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Torus1Thread, "Torus", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, Torus1Thread, "Torus", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdbWide, Sphere, "Sphere", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdbWide, Torus, "Torus", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdbWide, Sphere1Thread, "Sphere", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdbWide, Torus1Thread, "Torus", true)->Unit(benchmark::kMillisecond)->UseRealTime();

// How far the flat triangles stray from the analytic surface: the largest analytic distance of a
// centroid or an edge midpoint. Nodes nearer the surface than this may lie on either side of it.
double SurfaceDeviation(const Case& c) {
  const auto& v = c.mesh.GetVertices();
  double worst = 0.0;
  for (const auto& t : c.mesh.GetTriangles()) {
    const Vec3D<double>&a = v[std::size_t(t.x)], &b = v[std::size_t(t.y)], &d = v[std::size_t(t.z)];
    for (const Vec3D<double>& p : {(a + b + d) / 3.0, (a + b) * 0.5, (b + d) * 0.5, (d + a) * 0.5})
      worst = std::max(worst, std::fabs(c.exact(p)));
  }
  return worst;
}

// Distances of both over OpenVDB's band (its active voxels inside the half band), and ours at
// every node against the analytic distance.
void CompareDistances(Case& c) {
  VolumeVoxeliser vox;
  RunOurs(c, vox, Threads());
  auto vdb = openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(*c.xform, c.points, c.triangles, kHalfBand);
  const double band = kHalfBand * c.cell;
  double difference = 0.0, oursError = 0.0, vdbError = 0.0, oursEverywhere = 0.0;
  long compared = 0, signs = 0;
  for (auto it = vdb->cbeginValueOn(); it; ++it) {
    const openvdb::Coord q = it.getCoord();
    const int i = q.x() - int(c.firstNode.x), j = q.y() - int(c.firstNode.y), k = q.z() - int(c.firstNode.z);
    if (i < 0 || j < 0 || k < 0 || i >= c.grid->nx || j >= c.grid->ny || k >= c.grid->nz) continue;
    const double theirs = *it;
    if (std::fabs(theirs) >= band) continue;
    const double ours = c.grid->At(i, j, k);
    const Vec3D<double> p = Vec3D<double>(q.x(), q.y(), q.z()) * c.cell;
    const double exact = c.exact(p);
    difference = std::max(difference, std::fabs(ours - theirs));
    oursError = std::max(oursError, std::fabs(ours - exact));
    vdbError = std::max(vdbError, std::fabs(theirs - exact));
    signs += (ours < 0.0) != (theirs < 0.0);
    ++compared;
  }
  const double deviation = SurfaceDeviation(c);
  long wrongSigns = 0;
  for (int k = 0; k < c.grid->nz; ++k)
    for (int j = 0; j < c.grid->ny; ++j)
      for (int i = 0; i < c.grid->nx; ++i) {
        const Vec3D<double> p = (Vec3D<double>(i, j, k) + c.firstNode) * c.cell;
        const double exact = c.exact(p), ours = c.grid->At(i, j, k);
        oursEverywhere = std::max(oursEverywhere, std::fabs(ours - exact));
        wrongSigns += std::fabs(exact) > deviation && (ours < 0.0) != (exact < 0.0);
      }
  std::printf("%s: %ld band voxels compared, cell %.6g\n", c.name, compared, c.cell);
  std::printf("  largest |ours - OpenVDB|     %.3e world = %.4f cells; sign differs at %ld voxels\n", difference,
              difference / c.cell, signs);
  std::printf("  largest |ours - analytic|    %.3e world = %.4f cells (band), %.4f cells (every node)\n", oursError,
              oursError / c.cell, oursEverywhere / c.cell);
  std::printf("  largest |OpenVDB - analytic| %.3e world = %.4f cells (band)\n", vdbError, vdbError / c.cell);
  std::printf("  our sign against the analytic one: wrong at %ld of %lld nodes farther than %.2e from the surface\n",
              wrongSigns, static_cast<long long>(c.grid->count), deviation);

  // The wide bands reach every node of ours; their distances and signs beside ours.
  auto wide = WideBand(c);
  const auto acc = wide->getConstAccessor();
  long missing = 0, wideSigns = 0;
  double wideDifference = 0.0;
  for (int k = 0; k < c.grid->nz; ++k)
    for (int j = 0; j < c.grid->ny; ++j)
      for (int i = 0; i < c.grid->nx; ++i) {
        const openvdb::Coord q(i + int(c.firstNode.x), j + int(c.firstNode.y), k + int(c.firstNode.z));
        if (!acc.isValueOn(q)) {
          ++missing;
          continue;
        }
        const double theirs = acc.getValue(q), ours = c.grid->At(i, j, k);
        wideDifference = std::max(wideDifference, std::fabs(ours - theirs));
        wideSigns += (ours < 0.0) != (theirs < 0.0);
      }
  std::printf("  OpenVDB wide bands %.0f / %.0f cells: %llu active voxels (our grid %lld nodes), %ld of ours not "
              "reached\n",
              double(c.exteriorWidth), double(c.interiorWidth),
              static_cast<unsigned long long>(wide->activeVoxelCount()), static_cast<long long>(c.grid->count),
              missing);
  std::printf("  over our grid: largest |ours - OpenVDB wide| %.4f cells; sign differs at %ld nodes\n",
              wideDifference / c.cell, wideSigns);
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  if (medians.empty()) return 1;
  std::printf("\nTimes are medians of the runs above, with all %d processors or with 1.\n", int(Threads()));
  for (const char* key : {"Sphere", "Torus", "Sphere1Thread", "Torus1Thread"}) {
    auto a = medians.find(std::string("BM_Ours/") + key), b = medians.find(std::string("BM_OpenVdb/") + key),
         w = medians.find(std::string("BM_OpenVdbWide/") + key);
    if (a == medians.end()) continue;
    if (w != medians.end())
      std::printf("%-14s ours %8.2f ms, OpenVDB wide bands  %8.2f ms, ratio %.3f (goal <= 1)\n", key,
                  a->second * 1e-6, w->second * 1e-6, a->second / w->second);
    if (b != medians.end())
      std::printf("%-14s ours %8.2f ms, OpenVDB narrow band %8.2f ms, ratio %.3f (report)\n", key, a->second * 1e-6,
                  b->second * 1e-6, a->second / b->second);
  }
  std::printf("\n");
  for (auto& [key, c] : Cases()) CompareDistances(c);
  for (auto& [key, c] : Cases()) gDelete(c.grid);
  return 0;
}
