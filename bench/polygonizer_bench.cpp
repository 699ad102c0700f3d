// The iso-surface polygonizer's three modes beside OpenVDB's `tools::volumeToMesh` (adaptivity 0,
// the same iso value) on two 256^3 fields of cell size 1: the distance field of a sphere of radius
// 100 and a smooth noise field held inside the box (both negative inside). Ours polygonizes the
// dense grid's interior in one z slab per worker on the host pool, as the implicit mesher does
// (building the polygonizer included); the peer meshes a FloatGrid holding the same values in a
// band of 3 cells around the surface (signed flood-filled; building it is not timed). The iso
// value is the mesher's default, -0.3 cells. One and eight threads (OpenVDB capped to the same
// count). Mode 0 is timed as the mesher uses it, crossings shared within a thread; its thread
// meshes of three vertices per triangle are filled only when read. After the timings: triangles
// (a quad counts two) and open edges of each result, ours welded by position (a crossing is
// placed bit for bit the same by every cell that meets it).
#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/SignedFloodFill.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "surfacing_fields.h"
#include "particles/particle_test_fixture.h"
#include "surfacing/iso_surface_polygonizer.h"

namespace {

using namespace QUARN_GLOBAL;
using QUARN_TOLUM::IsoSurfacePolygonizer;
using namespace surfacing_fields;


std::unique_ptr<IsoSurfacePolygonizer> Polygonize(const DGrid& g, int mode, int threads) {
  auto p = std::make_unique<IsoSurfacePolygonizer>(threads, mode, 0.0, 0.0, 0.0, 1.0, &g, kIso, 0);
  VecInt3D starts[kMaxGridSlabs], ends[kMaxGridSlabs];
  std::int32_t slabs = 0;
  if (!SplitGridSlabs(starts, ends, g.Resolution(), false, threads, &slabs)) return p;
  particletest::RunOnWorkers(threads, [&](LONG t) {
    if (t < slabs) p->Polygonize(starts[t], ends[t], std::int32_t(t));
  });
  return p;
}

void BM_Ours(benchmark::State& st, int field, int mode, int threads) {
  const DGrid& g = *GetField(field).grid;
  std::int32_t triangles = 0, vertices = 0;
  for (auto _ : st) {
    auto p = Polygonize(g, mode, threads);
    triangles = vertices = 0;
    p->GetOutputCounts(triangles, vertices);
  }
  st.counters["triangles"] = triangles;
}

void BM_Vdb(benchmark::State& st, int field, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const openvdb::FloatGrid& g = *GetField(field).band;
  std::size_t triangles = 0;
  for (auto _ : st) {
    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec3I> tris;
    std::vector<openvdb::Vec4I> quads;
    openvdb::tools::volumeToMesh(g, points, tris, quads, kIso, 0.0);
    triangles = tris.size() + 2 * quads.size();
  }
  st.counters["triangles"] = double(triangles);
}

const char* const kFieldNames[2] = {"sphere", "noise"};

// Per field and thread count: our three modes, then the peer ("BM_Ours/sphere_mode0_1T" ...).
const bool kRegistered = [] {
  for (int field = 0; field < 2; ++field)
    for (int threads : {1, 8}) {
      const std::string suffix = std::string(kFieldNames[field]) + "_" + std::to_string(threads) + "T";
      for (int mode = 0; mode < 3; ++mode) {
        const std::string name = std::string("BM_Ours/") + kFieldNames[field] + "_mode" + std::to_string(mode) + "_" +
                                 std::to_string(threads) + "T";
        benchmark::RegisterBenchmark(name.c_str(), BM_Ours, field, mode, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("BM_Vdb/" + suffix).c_str(), BM_Vdb, field, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  return true;
}();

// Edges of a triangle list (point indices) not matched by one edge in the opposite direction;
// sorted keys rather than a hash map keep the largest meshes within memory.
template <class Tris>
std::size_t OpenEdges(const Tris& tris) {
  std::vector<std::uint64_t> directed;
  directed.reserve(tris.size() * 3);
  for (const auto& t : tris)
    for (int i = 0; i < 3; ++i) directed.push_back((std::uint64_t(t[i]) << 32) | std::uint32_t(t[(i + 1) % 3]));
  std::sort(directed.begin(), directed.end());
  auto count = [&](std::uint64_t k) {
    auto r = std::equal_range(directed.begin(), directed.end(), k);
    return std::size_t(r.second - r.first);
  };
  std::size_t open = 0;
  for (std::size_t i = 0; i < directed.size();) {
    std::size_t j = i;
    while (j < directed.size() && directed[j] == directed[i]) ++j;
    const std::uint64_t k = directed[i];
    open += (j - i != 1 || count((k << 32) | (k >> 32)) != 1) ? j - i : 0;
    i = j;
  }
  return open;
}

struct BitsHash {
  std::size_t operator()(const Vec3D<double>& v) const {
    std::uint64_t b[3];
    std::memcpy(b, &v.x, 8);
    std::memcpy(b + 1, &v.y, 8);
    std::memcpy(b + 2, &v.z, 8);
    return std::size_t((b[0] * 0x9E3779B97F4A7C15ull) ^ (b[1] * 0xC2B2AE3D27D4EB4Full) ^ b[2]);
  }
};

void Closedness(int field, const char* name) {
  const Field& f = GetField(field);
  for (int mode = 0; mode < 3; ++mode) {
    auto p = Polygonize(*f.grid, mode, 8);
    std::unordered_map<Vec3D<double>, std::uint32_t, BitsHash> ids;
    std::vector<std::array<std::uint32_t, 3>> tris;
    for (const TriMesh& m : p->GetThreadMeshes())
      for (const VecInt3D& t : m.GetTriangles()) {
        std::array<std::uint32_t, 3> w{};
        for (int i = 0; i < 3; ++i) w[i] = ids.emplace(m.GetVertices()[t[i]], std::uint32_t(ids.size())).first->second;
        if (w[0] != w[1] && w[1] != w[2] && w[0] != w[2]) tris.push_back(w);
      }
    std::printf("%-6s ours mode %d: %9zu triangles, %7zu open edges%s\n", name, mode, tris.size(), OpenEdges(tris),
                mode == 0 ? "" : "");
    if (mode == 0) std::printf("       (mode 0 met %lld class-13 cells)\n", (long long)p->GetAmbiguousClass13Count());
  }
  std::vector<openvdb::Vec3s> points;
  std::vector<openvdb::Vec3I> vtris;
  std::vector<openvdb::Vec4I> quads;
  openvdb::tools::volumeToMesh(*f.band, points, vtris, quads, kIso, 0.0);
  std::vector<std::array<std::uint32_t, 3>> tris;
  for (const auto& t : vtris) tris.push_back({t[0], t[1], t[2]});
  for (const auto& q : quads) {
    tris.push_back({q[0], q[1], q[2]});
    tris.push_back({q[0], q[2], q[3]});
  }
  std::printf("%-6s OpenVDB:     %9zu triangles, %7zu open edges\n", name, tris.size(), OpenEdges(tris));
}

}  // namespace

int main(int argc, char** argv) {
  // A filtered run (profiling one line) skips the closedness report.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  std::printf(
      "\nPolygonizing 256^3 fields, median ms and ratio (ours / OpenVDB volumeToMesh; goal for mode 0 at most 1.0):\n");
  for (const char* field : kFieldNames)
    for (const char* threads : {"1T", "8T"}) {
      const std::string peer = std::string("BM_Vdb/") + field + "_" + threads;
      if (!t.count(peer)) continue;
      std::printf("%-6s %s  OpenVDB %8.1f ms", field, threads, t.at(peer) * 1e-6);
      for (int mode = 0; mode < 3; ++mode) {
        const std::string ours = std::string("BM_Ours/") + field + "_mode" + std::to_string(mode) + "_" + threads;
        if (t.count(ours)) std::printf("  mode %d %8.1f ms (%.2fx)", mode, t.at(ours) * 1e-6, t.at(ours) / t.at(peer));
      }
      std::printf("\n");
    }
  std::printf("\n");
  if (filtered) return 0;
  Closedness(0, "sphere");
  Closedness(1, "noise");
  return 0;
}
