// Distance-to-object constraint: the factor at 10^6 points from the nearest of 10^5 mesh vertices
// (points on a sphere's surface, the query points in the box around it), 1 and 8 threads, beside
// nanoflann's 1-nearest search with the same remap inline on the same points; also our tree's bare
// query and both trees' builds. The summary prints ns per evaluation and ours / peer.
#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "constraints/constraint_voxel_distance.h"
#include "core/mesh_vertex_source.h"
#include "core/scene.h"
#include "particles/particle_kdtree.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

constexpr int kVertices = 100000;
constexpr int kPoints = 1000000;
// Distance at which the factor reaches 1. Both sides use it, the constraint through its remap and
// the peer in its clamp, so 0.1 away gives 0.1 / 0.25 = 0.4 in each.
constexpr double kDistance = 0.25;

struct Vertices : iMeshVertexSource {
  std::vector<V> v;
  const V* GetMeshVertices() const override { return v.data(); }
  std::int32_t GetMeshVertexCount() const override { return std::int32_t(v.size()); }
};

// Normalising three normal deviates gives directions spread evenly over the sphere. They are
// scaled to radius 0.4 about (0.5, 0.5, 0.5), so direction (1, 0, 0) lands at (0.9, 0.5, 0.5). The
// fixed seed repeats the same mesh in each run.
const Vertices& Mesh() {
  static const Vertices m = [] {
    Vertices out;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> n(0.0, 1.0);
    out.v.resize(kVertices);
    for (V& p : out.v) {
      V d(n(gen), n(gen), n(gen));
      const double l = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      p = V(0.5 + 0.4 * d.x / l, 0.5 + 0.4 * d.y / l, 0.5 + 0.4 * d.z / l);
    }
    return out;
  }();
  return m;
}

const std::vector<V>& Points() {
  static const std::vector<V> pts = [] {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<V> v(kPoints);
    for (V& p : v) p = V(u(gen), u(gen), u(gen));
    return v;
  }();
  return pts;
}

// A scene only for its worker count, which sizes the tree's query slots.
struct BenchScene : TolumScene {
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

struct Ours {
  explicit Ours(LONG threads) : c(nullptr, &scene) {
    scene.SetThreads(threads);
    c.SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, kDistance, 0.0, 1.0);
    c.SetDistance(kDistance);
    c.SetMesh(&Mesh());
  }
  // Declared before the constraint, which takes its address: members are built in this order and
  // destroyed in reverse, so the scene outlives its user.
  BenchScene scene;
  VoxelDistanceConstraint c;
};

// [begin, end) of chunk t of n over the points.
std::pair<std::size_t, std::size_t> Chunk(LONG t, LONG n) {
  // Multiplying before dividing makes each chunk end where the next begins, with the last ending
  // at kPoints even when n does not divide it: for n = 3 the bounds are 0, 333333, 666666 and
  // 1000000.
  return {std::size_t(kPoints) * std::size_t(t) / std::size_t(n), std::size_t(kPoints) * std::size_t(t + 1) / std::size_t(n)};
}

// Starts fresh threads on each call, even for one worker, so both sides pay the same start and
// join cost inside their timings. The join also keeps the by-reference captures valid.
template <class Body>
void OnThreads(LONG threads, Body body) {
  std::vector<std::thread> pool;
  for (LONG t = 0; t < threads; ++t) pool.emplace_back([&, t] { body(t, Chunk(t, threads)); });
  for (auto& th : pool) th.join();
}

void SetPerPoint(benchmark::State& st) {
  // The rate is points per second and kInvert turns it into seconds per point: 10 passes in 1 s
  // give 1e-7, which the console shows as 100n.
  st.counters["ns_per_point"] =
      benchmark::Counter(double(st.iterations()) * kPoints, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OursEvaluate(benchmark::State& st, LONG threads) {
  Ours o(threads);
  o.c.Prepare(nullptr);
  std::vector<double> out(kPoints);
  const std::vector<V>& pts = Points();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG t, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) {
        // Evaluate works on this weight in place, so it starts at 1 again for each point.
        double v = 1.0;
        o.c.Evaluate(pts[i], v, nullptr, t);
        out[i] = v;
      }
    });
    benchmark::ClobberMemory();
  }
  o.c.Finish();
  SetPerPoint(st);
}

void BM_OursTreeQuery(benchmark::State& st, LONG threads) {
  ParticleKdTree tree;
  tree.BuildFromPoints(Mesh().v.data(), nullptr, kVertices, 0, 16, threads, 1);
  std::vector<double> out(kPoints);
  const std::vector<V>& pts = Points();
  // The query takes a squared radius and answers squared distances.
  const double r2 = VoxelDistanceConstraint::kSearchRadius * VoxelDistanceConstraint::kSearchRadius;
  for (auto _ : st) {
    OnThreads(threads, [&](LONG t, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) {
        tree.QueryNearest(pts[i], r2, t);
        // Stored without root or remap, whereas the peer it is set against in the summary does
        // both.
        out[i] = tree.GetResults(t)[0].distance2;
      }
    });
    benchmark::ClobberMemory();
  }
  SetPerPoint(st);
}

struct Cloud {
  const std::vector<V>* pts;
  std::size_t kdtree_get_point_count() const { return pts->size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return (*pts)[i][int(d)]; }
  // Returning false makes nanoflann compute the bounding box from the points itself.
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

void BM_PeerEvaluate(benchmark::State& st, LONG threads) {
  Cloud cloud{&Mesh().v};
  // The constructor builds the index, outside the timed loop. The tree keeps a reference to the
  // cloud, which must therefore outlive it.
  PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  std::vector<double> out(kPoints);
  const std::vector<V>& pts = Points();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) {
        const double q[3] = {pts[i].x, pts[i].y, pts[i].z};
        std::uint32_t index = 0;
        double d2 = 0.0;
        // knnSearch returns the number of neighbours found, and none counts as the full distance,
        // giving factor 1. The adaptor's distances are squared, hence the root.
        double d = tree.knnSearch(q, 1, &index, &d2) ? std::sqrt(d2) : kDistance;
        d = std::clamp(d, 0.0, kDistance) / kDistance;
        out[i] = d;
      }
    });
    benchmark::ClobberMemory();
  }
  SetPerPoint(st);
}

// Times the constraint's whole Prepare, not a bare tree build.
void BM_OursPrepare(benchmark::State& st, LONG threads) {
  Ours o(threads);
  for (auto _ : st) {
    o.c.Prepare(nullptr);
    benchmark::DoNotOptimize(o.c.GetTree());
  }
  o.c.Finish();
}

void BM_PeerBuild(benchmark::State& st, LONG) {
  Cloud cloud{&Mesh().v};
  for (auto _ : st) {
    // Declared inside the loop, so each iteration also times the tree's destruction.
    PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    benchmark::DoNotOptimize(&tree);
  }
}

// The capture names become part of the keys main looks up, such as "BM_OursEvaluate/1T". Real time
// is needed because the work runs on spawned threads, which the main thread's CPU time would miss.
#define PAIR(fn)                                                              \
  BENCHMARK_CAPTURE(fn, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime()

PAIR(BM_OursEvaluate);
PAIR(BM_OursTreeQuery);
PAIR(BM_PeerEvaluate);
BENCHMARK_CAPTURE(BM_OursPrepare, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerBuild, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Mesh();
  Points();
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  auto line = [&](const char* what, const std::string& ours, const std::string& peer, double items) {
    // A benchmark left out by a filter, or refused arguments, leaves no median, so its row is
    // skipped.
    if (!t.count(ours) || !t.count(peer)) return;
    // Medians are nanoseconds per whole pass: 50 ms over 10^6 points prints as 50 ns.
    std::printf("%-28s ours %8.2f ns  nanoflann %8.2f ns  ours / peer %.3f\n", what, t.at(ours) / items,
                t.at(peer) / items, t.at(ours) / t.at(peer));
  };
  std::printf("\n%d vertices, %d points; ns per evaluation (goal: ours / peer at most 1.0)\n", kVertices, kPoints);
  for (const char* T : {"1T", "8T"}) {
    const std::string s = std::string("/") + T;
    std::printf("-- %s\n", T);
    line("constraint Evaluate", "BM_OursEvaluate" + s, "BM_PeerEvaluate" + s, kPoints);
    line("bare tree query", "BM_OursTreeQuery" + s, "BM_PeerEvaluate" + s, kPoints);
  }
  // Compares our build with 8 threads to the peer's with one, per vertex rather than per query
  // point.
  line("tree build (per vertex)", "BM_OursPrepare/8T", "BM_PeerBuild/1T", kVertices);
  return 0;
}
