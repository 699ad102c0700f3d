// Particle kd-tree beside nanoflann on the same points in the same run: build time and radius
// queries (about 30 neighbours each), single-threaded and on 8 threads; the summary prints the
// ratios ours / peer (time) and ours / peer (queries per second).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nanoflann_cloud.h"
#include "particles/particle_factory.h"
#include "particles/particle_kdtree.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::BaseParticleData;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleKdTree;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyId;

constexpr int kPoints = 1000000;
constexpr int kQueries = 200000;
constexpr int kLeafSize = 10;
constexpr int kLimit = 72;  // the particle group's default, above the largest neighbour count here
// 10^6 uniform points in the unit cube: 4/3 pi r^3 10^6 = 30.
const double kRadius = std::cbrt(30.0 / (4.0 / 3.0 * 3.14159265358979 * kPoints));

const std::vector<Vec3D<double>>& Points() {
  static const std::vector<Vec3D<double>> pts = [] {
    std::mt19937_64 gen(20240601);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3D<double>> v(kPoints);
    for (auto& p : v) p = Vec3D<double>(u(gen), u(gen), u(gen));
    return v;
  }();
  return pts;
}

const std::vector<Vec3D<double>>& Queries() {
  static const std::vector<Vec3D<double>> q = [] {
    std::mt19937_64 gen(99);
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

void BM_Build_Ours(benchmark::State& state) {
  const auto& pts = Points();
  for (auto _ : state) {
    ParticleKdTree tree;
    tree.BuildFromPoints(pts.data(), nullptr, kPoints, 0, kLeafSize, 8, kLimit);
    benchmark::DoNotOptimize(tree.GetRoot());
  }
}

void BM_Build_Peer(benchmark::State& state) {
  Cloud cloud{&Points()};
  for (auto _ : state) {
    PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
    benchmark::DoNotOptimize(tree.root_node);
  }
}

void BM_Query_Ours(benchmark::State& state) {
  const int threads = int(state.range(0));
  static ParticleKdTree tree;
  if (tree.GetPointCount() == 0) tree.BuildFromPoints(Points().data(), nullptr, kPoints, 0, kLeafSize, 8, kLimit);
  const auto& queries = Queries();
  const double r2 = kRadius * kRadius;
  std::vector<long> found(std::size_t(threads), 0);
  for (auto _ : state) {
    RunOnThreads(threads, [&](int t, int n) {
      long sum = 0;
      for (std::size_t i = std::size_t(t); i < queries.size(); i += std::size_t(n)) {
        tree.QueryNearest(queries[i], r2, t);
        sum += tree.GetResultCount(t);
      }
      found[std::size_t(t)] = sum;
    });
  }
  long total = 0;
  for (long f : found) total += f;
  state.counters["neighbours"] = double(total) / kQueries;
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void BM_Query_Peer(benchmark::State& state) {
  const int threads = int(state.range(0));
  static Cloud cloud{&Points()};
  static PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
  const auto& queries = Queries();
  const double r2 = kRadius * kRadius;  // the L2 adaptors take squared radii
  std::vector<long> found(std::size_t(threads), 0);
  nanoflann::SearchParams params;  // sorted by distance, as ours
  for (auto _ : state) {
    RunOnThreads(threads, [&](int t, int n) {
      std::vector<std::pair<std::uint32_t, double>> matches;
      matches.reserve(kLimit);
      long sum = 0;
      for (std::size_t i = std::size_t(t); i < queries.size(); i += std::size_t(n)) {
        const double q[3] = {queries[i].x, queries[i].y, queries[i].z};
        sum += long(tree.radiusSearch(q, r2, matches, params));
      }
      found[std::size_t(t)] = sum;
    });
  }
  long total = 0;
  for (long f : found) total += f;
  state.counters["neighbours"] = double(total) / kQueries;
  state.SetItemsProcessed(state.iterations() * kQueries);
}

BENCHMARK(BM_Build_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Build_Peer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every run's time so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

std::size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks + mallinfo2().hblkhd;
}

// Heap bytes per particle of a factory holding kPoints particles with `properties` scalar
// properties each (cell pointer included).
double BytesPerParticle(int properties) {
  const std::size_t before = HeapInUse();
  double per = 0.0;
  {
    ParticleFactory f;
    f.ResizeCells(1, false);
    BaseParticleData record;
    const std::int32_t ids[3] = {ParticlePropertyId::Radius, ParticlePropertyId::Density, ParticlePropertyId::Temperature};
    for (int i = 0; i < kPoints; ++i) {
      record.position = Points()[std::size_t(i)];
      auto* p = f.Emit(record, 0);
      for (int k = 0; k < properties; ++k) p->SetScalar(0.5, ids[k]);
    }
    per = double(HeapInUse() - before) / kPoints;
  }
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Points();
  Queries();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto line = [&](const char* what, const std::string& ours, const std::string& peer, double items) {
    if (!t.count(ours) || !t.count(peer)) return;
    if (items > 0)
      std::printf("%-22s ours %10.0f q/s   nanoflann %10.0f q/s   time ratio ours/peer %.3f\n", what,
                  items / (t[ours] * 1e-3), items / (t[peer] * 1e-3), t[ours] / t[peer]);
    else
      std::printf("%-22s ours %8.1f ms     nanoflann %8.1f ms     time ratio ours/peer %.3f\n", what, t[ours],
                  t[peer], t[ours] / t[peer]);
  };
  std::printf("\n%d uniform points, radius %.5f, leaf size %d\n", kPoints, kRadius, kLeafSize);
  line("build", "BM_Build_Ours/real_time", "BM_Build_Peer/real_time", 0);
  line("query, 1 thread", "BM_Query_Ours/1/real_time", "BM_Query_Peer/1/real_time", kQueries);
  line("query, 8 threads", "BM_Query_Ours/8/real_time", "BM_Query_Peer/8/real_time", kQueries);
  const double bare = BytesPerParticle(0);
  const double three = BytesPerParticle(3);
  std::printf("\nmemory, %d particles: %.0f bytes per particle with three scalar properties (%.0f without "
              "properties, %.0f for the three entries) against 24 bytes of three plain double arrays\n",
              kPoints, three, bare, three - bare);
  benchmark::Shutdown();
  return 0;
}
