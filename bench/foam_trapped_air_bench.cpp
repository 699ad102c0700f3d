// Trapped-air queries of the foam generator over 10^6 liquid particles beside the same sums over
// nanoflann radius searches on the same points, single-threaded and on 8 threads; the summary prints
// nanoseconds per particle and the time ratio ours / peer (goal 1.0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nanoflann_cloud.h"
#include "particles/particle_factory.h"
#include "particles/particle_kdtree.h"
#include "surfacing/foam_spray_bubbles.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::BaseParticleData;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleKdTree;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;
using QUARN_GLOBAL::QUARN_TOLUM::TrappedAirMeasure;

constexpr int kParticles = 1000000;
// Both trees get this leaf size, ours through Build and nanoflann's through its index parameters,
// so neither side gains from a finer or coarser tree.
constexpr int kLeafSize = 10;
constexpr double kVelocityScale = 30.0;
// 10^6 uniform particles in the unit cube: about 30 within the radius, as a liquid of 8 per cell.
const double kRadius = std::cbrt(30.0 / (4.0 / 3.0 * 3.14159265358979 * kParticles));

// The same particles are held twice: in flat arrays, which supply the query points of both
// benchmarks and the peer's neighbour data, and in the factory, over which our tree is built.
struct Liquid {
  std::vector<Vec3D<double>> positions, velocities;
  ParticleFactory factory;
  ParticleKdTree tree;
  Liquid() {
    std::mt19937_64 gen(52);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    positions.resize(kParticles);
    velocities.resize(kParticles);
    factory.ResizeCells(1, false);
    BaseParticleData record;
    for (int i = 0; i < kParticles; ++i) {
      positions[std::size_t(i)] = Vec3D<double>(u(gen), u(gen), u(gen));
      // Each component lies between -0.05 and 0.05, so two velocities differ by at most 0.1 per
      // axis, or 3 once multiplied by kVelocityScale.
      velocities[std::size_t(i)] = Vec3D<double>(u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5) * 0.1;
      record.position = positions[std::size_t(i)];
      record.velocity = velocities[std::size_t(i)];
      factory.Emit(record, 0);
    }
    // Has to follow the loop, since the tree is built over the particles emitted there.
    tree.Build(&factory, nullptr, kParticles, 0, kLeafSize, 8, 72, 40);
  }
};

// The static is built on the first call and then shared, so both benchmarks and both thread counts
// query one liquid.
Liquid& TheLiquid() {
  static Liquid l;
  return l;
}

using benchsupport::Cloud;
using benchsupport::PeerTree;
using benchsupport::RunOnThreads;

void BM_TrappedAir_Ours(benchmark::State& state) {
  const int threads = int(state.range(0));
  Liquid& l = TheLiquid();
  const double h2 = kRadius * kRadius;
  // One slot per thread, written once at the end of its range; the running sum stays in a local,
  // so threads don't contend for a cache line inside the loop.
  std::vector<double> sums(std::size_t(threads), 0.0);
  for (auto _ : state) {
    RunOnThreads(threads, [&](int t, int n) {
      std::vector<ParticleKdTree::Result> scratch;
      double sum = 0.0;
      // Neighbouring ranges share a bound, so no particle is skipped or counted twice: with 8
      // threads, thread 3 takes 375,000 up to but not including 500,000.
      const std::size_t begin = std::size_t(kParticles) * std::size_t(t) / std::size_t(n);
      const std::size_t end = std::size_t(kParticles) * std::size_t(t + 1) / std::size_t(n);
      for (std::size_t i = begin; i < end; ++i)
        sum += TrappedAirMeasure(l.tree, l.factory, l.positions[i], l.velocities[i], h2, kVelocityScale, scratch);
      sums[std::size_t(t)] = sum;
    });
  }
  // Each iteration overwrites the slots, so this is the sum of the last pass alone. The mean lets
  // a reader check that both benchmarks compute the same measure.
  double total = 0.0;
  for (double s : sums) total += s;
  state.counters["mean measure"] = total / kParticles;
  state.SetItemsProcessed(state.iterations() * kParticles);
}

// The same sum over nanoflann's radius search, reading the positions and velocities from arrays.
void BM_TrappedAir_Peer(benchmark::State& state) {
  const int threads = int(state.range(0));
  Liquid& l = TheLiquid();
  // Cloud and tree are static, so the 8-thread run reuses those of the 1-thread run. The cloud
  // points into the liquid's positions, which must not be resized afterwards.
  static Cloud cloud{&TheLiquid().positions};
  static PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
  const double h2 = kRadius * kRadius;
  std::vector<double> sums(std::size_t(threads), 0.0);
  nanoflann::SearchParams params;
  // A weighted sum doesn't need its neighbours in order of distance, so the sort is left out.
  params.sorted = false;
  for (auto _ : state) {
    RunOnThreads(threads, [&](int t, int n) {
      std::vector<std::pair<std::uint32_t, double>> matches;
      double sum = 0.0;
      const std::size_t begin = std::size_t(kParticles) * std::size_t(t) / std::size_t(n);
      const std::size_t end = std::size_t(kParticles) * std::size_t(t + 1) / std::size_t(n);
      for (std::size_t i = begin; i < end; ++i) {
        const Vec3D<double>& x = l.positions[i];
        const double q[3] = {x.x, x.y, x.z};
        // nanoflann's L2 metrics work in squared distances: the radius goes in squared and each
        // match comes back with d2 in the same unit.
        tree.radiusSearch(q, h2, matches, params);
        double terms = 0.0, weights = 0.0;
        for (const auto& [j, d2] : matches) {
          // The weight falls from 1 at the particle to 0 at the radius; at half the radius it is 1
          // - 0.25 = 0.75.
          const double W = 1.0 - d2 / h2;
          if (W <= 0.0) continue;
          const Vec3D<double> d = x - l.positions[j];
          const double ld = Length(d);
          // The query point is itself in the tree and matches at distance zero, so the division
          // needs this guard. That match has no relative velocity and adds nothing to terms, yet
          // it adds 1 to weights.
          const Vec3D<double> xij = ld > 0.0 ? d * (1.0 / ld) : Vec3D<double>();
          const Vec3D<double> vij = (l.velocities[i] - l.velocities[j]) * kVelocityScale;
          const double lv = Length(vij);
          // The factor 1 - cos is 2 for a head-on approach and 0 for particles flying straight
          // apart. With lv = 2 and W = 0.75 an approach adds 2 * 2 * 0.75 = 3. Below 1e-7 the
          // division by lv is avoided.
          terms += lv > 1e-7 ? (1.0 - Dot(vij, xij) / lv) * lv * W : lv * W;
          weights += W;
        }
        sum += weights > 0.0 ? terms / weights : terms;
      }
      sums[std::size_t(t)] = sum;
    });
  }
  double total = 0.0;
  for (double s : sums) total += s;
  state.counters["mean measure"] = total / kParticles;
  state.SetItemsProcessed(state.iterations() * kParticles);
}

// Wall-clock time is needed because the work runs on other threads. It also appends "/real_time"
// to the benchmark names, which main relies on when it looks them up.
BENCHMARK(BM_TrappedAir_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrappedAir_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then keeps the time of each plain run under its name, leaving out aggregates.
  // With repetitions the last run overwrites the earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheLiquid();
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  std::printf("\n%d liquid particles, radius %.5f (about 30 neighbours), leaf size %d\n", kParticles, kRadius,
              kLeafSize);
  for (const char* threads : {"1", "8"}) {
    const std::string ours = std::string("BM_TrappedAir_Ours/") + threads + "/real_time";
    const std::string peer = std::string("BM_TrappedAir_Peer/") + threads + "/real_time";
    // A benchmark excluded by a command-line filter has no entry, and its pair is then skipped.
    if (!t.count(ours) || !t.count(peer)) continue;
    // The stored times are in milliseconds, the unit set at registration: 500 ms * 1e6 / 10^6
    // particles gives 500 ns per particle.
    std::printf("%s thread(s): ours %.1f ns per particle, nanoflann %.1f ns per particle, time ratio ours/peer %.3f\n",
                threads, t[ours] * 1e6 / kParticles, t[peer] * 1e6 / kParticles, t[ours] / t[peer]);
  }
  benchmark::Shutdown();
  return 0;
}
