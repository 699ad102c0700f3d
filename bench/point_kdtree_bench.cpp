// Point kd-tree of the anisotropy pass beside nanoflann on 10^6 points: build, and the 32 nearest within r (ours) against knnSearch of 32 (peer), 1 and 8 threads.
//
// r is wide enough (about 64 points inside) that both answer the same 32 points; the summary checks
// that on every query and prints ns per point (build) or per query, and the ratios ours / peer.

#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "nanoflann_cloud.h"
#include "particles/point_kdtree.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::PointKdTree;

constexpr int kPoints = 1000000;
constexpr int kQueries = 200000;
constexpr int kK = 32;
constexpr int kPeerLeaf = 10;  // nanoflann's default
const double kRadius = std::cbrt(64.0 / (4.0 / 3.0 * 3.14159265358979 * kPoints));

const std::vector<Vec3D<double>>& Points() {
  static const std::vector<Vec3D<double>> pts = [] {
    std::mt19937_64 gen(20261215);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3D<double>> v(kPoints);
    for (auto& p : v) p = Vec3D<double>(u(gen), u(gen), u(gen));
    return v;
  }();
  return pts;
}

// Queries at the points themselves, as the anisotropy pass asks.
const std::vector<Vec3D<double>>& Queries() {
  static const std::vector<Vec3D<double>> q = [] {
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> pick(0, kPoints - 1);
    std::vector<Vec3D<double>> v(kQueries);
    for (auto& p : v) p = Points()[std::size_t(pick(gen))];
    return v;
  }();
  return q;
}

using benchsupport::Cloud;
using benchsupport::PeerTree;
using benchsupport::RunOnThreads;

std::size_t Begin(int t, int n) { return std::size_t(std::int64_t(kQueries) * t / n); }

const PointKdTree& OurTree() {
  static const PointKdTree tree = [] {
    PointKdTree t;
    t.Build(Points().data(), kPoints);
    return t;
  }();
  return tree;
}

const PeerTree& TheirTree() {
  static Cloud cloud{&Points()};
  static const PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kPeerLeaf));
  return tree;
}

// Per query the sum of the answered indices: equal sums show equal answers (a missing or extra point
// would change them). Near the cube's faces fewer than 32 points may lie within r; those queries
// are counted apart.
std::vector<std::int64_t> ourSums(kQueries), theirSums(kQueries);
std::vector<std::uint8_t> ourFull(kQueries);

void BM_Build_Ours(benchmark::State& state) {
  for (auto _ : state) {
    PointKdTree tree;
    tree.Build(Points().data(), kPoints);
    benchmark::DoNotOptimize(tree.GetPointCount());
  }
}

void BM_Build_Peer(benchmark::State& state) {
  Cloud cloud{&Points()};
  for (auto _ : state) {
    PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kPeerLeaf));
    benchmark::DoNotOptimize(tree.root_node);
  }
}

void BM_Query_Ours(benchmark::State& state) {
  const int threads = int(state.range(0));
  const PointKdTree& tree = OurTree();
  const auto& queries = Queries();
  for (auto _ : state)
    RunOnThreads(threads, [&](int t, int n) {
      PointKdTree::Query q;
      for (std::size_t i = Begin(t, n); i < Begin(t + 1, n); ++i) {
        std::int64_t sum = 0;
        const auto found = tree.FindNearestK(queries[i], kK, kRadius, q);
        for (const auto& nb : found) sum += nb.index;
        ourSums[i] = sum;
        ourFull[i] = found.size() == std::size_t(kK);
      }
    });
}

void BM_Query_Peer(benchmark::State& state) {
  const int threads = int(state.range(0));
  const PeerTree& tree = TheirTree();
  const auto& queries = Queries();
  for (auto _ : state)
    RunOnThreads(threads, [&](int t, int n) {
      std::uint32_t index[kK];
      double d2[kK];
      for (std::size_t i = Begin(t, n); i < Begin(t + 1, n); ++i) {
        const double p[3] = {queries[i].x, queries[i].y, queries[i].z};
        const std::size_t found = tree.knnSearch(p, kK, index, d2);
        std::int64_t sum = 0;
        for (std::size_t j = 0; j < found; ++j) sum += index[j];
        theirSums[i] = sum;
      }
    });
}

BENCHMARK(BM_Build_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Build_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Points();
  Queries();
  OurTree();
  TheirTree();
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  std::size_t differ = 0, short_ = 0;
  for (std::size_t i = 0; i < std::size_t(kQueries); ++i) {
    short_ += !ourFull[i];
    differ += ourFull[i] && ourSums[i] != theirSums[i];
  }
  std::printf("\n%d uniform points, %d nearest within r = %.5f (about 64 inside), %d queries: %zu near the faces "
              "with fewer than %d within r, answers differ on %zu of the rest\n",
              kPoints, kK, kRadius, kQueries, short_, kK, differ);
  auto line = [&](const char* what, const char* ours, const char* peer, double items) {
    if (!m.count(ours) || !m.count(peer)) return;
    std::printf("%-18s ours %8.1f ns   nanoflann %8.1f ns   ours / peer %.3f\n", what, m[ours] / items,
                m[peer] / items, m[ours] / m[peer]);
  };
  line("build, per point", "BM_Build_Ours", "BM_Build_Peer", kPoints);
  line("query, 1 thread", "BM_Query_Ours/1", "BM_Query_Peer/1", kQueries);
  line("query, 8 threads", "BM_Query_Ours/8", "BM_Query_Peer/8", kQueries);
  return 0;
}
