// Particle count and particle distance constraints at 10^6 points over 10^6 particles (about 30 within the radius) beside nanoflann, 1 and 8 threads.
//
// Ours: `Constraint::Evaluate` of each constraint at every point, on its own thread index, over a
// particle group's kd-tree (built once, outside the timing). Peers on the same particles and points,
// with nanoflann's tree of the same leaf size:
//   count:    radiusSearch (unsorted, into a reused vector), then the same factor and remap;
//             and a counting callback that stores nothing (the least work a radius search can do);
//   distance: knnSearch of 1 (unbounded), then the same min(d, radius + 1), factor and remap.
// Prints ns per evaluation and ours / peer; goal at most 1.0.
#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "constraints/constraint_particle_count.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

constexpr int kParticles = 1000000;
constexpr int kPoints = 1000000;
constexpr LONG kType = 2;
// 10^6 uniform particles in the unit cube: 4/3 pi r^3 10^6 = 30.
const double kRadius = std::cbrt(30.0 / (4.0 / 3.0 * 3.14159265358979 * kParticles));

// A fixed seed makes repeated runs of one build draw the same points, so timings and mean factors
// can be compared from run to run.
std::vector<V> Uniform(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<V> v(static_cast<std::size_t>(n));
  for (auto& p : v) p = V(u(gen), u(gen), u(gen));
  return v;
}

// The constraints are handed the address of `group`, so a Setup has to stay where it was built.
// `group` is declared before them and is therefore destroyed after them.
struct Setup {
  std::vector<V> particles = Uniform(kParticles, 20240611);
  std::vector<V> points = Uniform(kPoints, 77);
  ParticleGroup group{nullptr, nullptr};
  ParticleCountConstraint count;
  ParticleDistanceConstraint distance;

  Setup() {
    for (const V& p : particles) group.NewParticle(kType)->position = p;
    constexpr std::uint8_t clamps = RemapSettings::kClampBelow | RemapSettings::kClampAbove;
    count.SetSource(&group, kType, kRadius);
    count.SetCounting(0, 60, ParticleCountConstraint::kAboveMaximum, true);
    count.SetRemap(clamps, 0.0, 1.0, 0.0, 1.0);
    distance.SetSource(&group, kType, kRadius);
    distance.SetRemap(clamps, 0.0, 1.0, 0.0, 1.0);
    // Runs once all positions are written and before either Prepare. The 72 is the same number the
    // count peers cap their matches at; change them together, or the two sides weigh different
    // counts.
    group.BuildNeighbourTree(kType, 8, true, 72);
    count.Prepare(nullptr);
    distance.Prepare(nullptr);
  }
};

// Built on the first call. Each benchmark calls this before its timed loop, which keeps the
// construction out of the figures; the worker threads then share the one instance.
Setup& Shared() {
  static Setup s;
  return s;
}

// Lets nanoflann read the particle vector in place through a pointer, so the vector must outlive
// the tree and must not change after indexing.
struct Cloud {
  const std::vector<V>* pts;
  std::size_t kdtree_get_point_count() const { return pts->size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return (*pts)[i][int(d)]; }
  // Returning false makes nanoflann compute the bounding box from the points itself.
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

// The tree keeps a reference to `cloud`, which is why the cloud is static too and is declared
// first.
PeerTree& Peer() {
  static Cloud cloud{&Shared().particles};
  static PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  return tree;
}

// Counts within the radius and keeps nothing.
struct CountingSet {
  // Squared, because the L2 adaptor reports squared distances; no square root is needed to
  // compare.
  double radius2;
  std::size_t found = 0;
  void init() { found = 0; }
  void clear() { found = 0; }
  std::size_t size() const { return found; }
  bool full() const { return true; }
  // A particle exactly on the radius is not counted. Returning true tells the search to carry on;
  // false would end it early.
  bool addPoint(double d2, std::uint32_t) {
    if (d2 < radius2) ++found;
    return true;
  }
  // Stays constant, so branches are pruned against the full radius however many points have been
  // found.
  double worstDist() const { return radius2; }
};

// Runs work(t, begin, end) on `threads` threads over contiguous chunks of the points; answers the
// sum of the chunks' factor sums in chunk order.
template <class Work>
double Run(int threads, const Work& work) {
  // One slot per thread, written once when its chunk is done, so no lock is needed.
  std::vector<double> sums(std::size_t(threads), 0.0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each end is computed like the next thread's begin, so chunks neither overlap nor leave
      // gaps: with 8 threads, thread 3 takes 375000 up to 500000. The product is formed in 64 bits
      // before the division.
      const int b = int(std::int64_t(kPoints) * t / threads), e = int(std::int64_t(kPoints) * (t + 1) / threads);
      sums[std::size_t(t)] = work(t, b, e);
    });
  // The sums may be read only after every thread has joined.
  for (auto& th : pool) th.join();
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

void BM_CountOurs(benchmark::State& st, int threads) {
  Setup& s = Shared();
  double total = 0.0;
  for (auto _ : st)
    total = Run(threads, [&](int t, int b, int e) {
      double sum = 0.0;
      for (int i = b; i < e; ++i) {
        // Reset for each point so that one point's factor does not carry into the next.
        double v = 1.0;
        s.count.Evaluate(s.points[std::size_t(i)], v, nullptr, t);
        sum += v;
      }
      return sum;
    });
  // `total` is overwritten by each iteration, so this is the mean of the last pass. Comparing it
  // between a constraint and its peers shows whether they computed the same thing.
  st.counters["mean factor"] = total / kPoints;
}

void BM_CountNanoflann(benchmark::State& st, int threads) {
  Setup& s = Shared();
  PeerTree& tree = Peer();
  const double r2 = kRadius * kRadius;
  double total = 0.0;
  for (auto _ : st)
    total = Run(threads, [&](int, int b, int e) {
      // Allocated once per chunk and reused for all its points, so the timed loop seldom
      // allocates: 128 is well above the average of 30 matches.
      std::vector<std::pair<std::uint32_t, double>> matches;
      matches.reserve(128);
      nanoflann::SearchParams params;
      params.sorted = false;
      double sum = 0.0;
      for (int i = b; i < e; ++i) {
        const V& p = s.points[std::size_t(i)];
        const double q[3] = {p.x, p.y, p.z};
        // radiusSearch takes the squared radius with this metric. A result of 75 would be cut to
        // 72 before weighing.
        const std::int32_t n = std::min<std::int32_t>(std::int32_t(tree.radiusSearch(q, r2, matches, params)), 72);
        // Uses the constraint's own Measure and Weigh, so the two sides differ in the search and
        // not in the arithmetic after it.
        sum += s.count.Weigh(s.count.Measure(n));
      }
      return sum;
    });
  st.counters["mean factor"] = total / kPoints;
}

void BM_CountNanoflannCallback(benchmark::State& st, int threads) {
  Setup& s = Shared();
  PeerTree& tree = Peer();
  const double r2 = kRadius * kRadius;
  double total = 0.0;
  for (auto _ : st)
    total = Run(threads, [&](int, int b, int e) {
      nanoflann::SearchParams params;
      params.sorted = false;
      double sum = 0.0;
      for (int i = b; i < e; ++i) {
        const V& p = s.points[std::size_t(i)];
        const double q[3] = {p.x, p.y, p.z};
        // A fresh set per point starts the count at zero.
        CountingSet set{r2};
        tree.radiusSearchCustomCallback(q, set, params);
        const std::int32_t n = std::min<std::int32_t>(std::int32_t(set.found), 72);
        sum += s.count.Weigh(s.count.Measure(n));
      }
      return sum;
    });
  st.counters["mean factor"] = total / kPoints;
}

void BM_DistanceOurs(benchmark::State& st, int threads) {
  Setup& s = Shared();
  double total = 0.0;
  for (auto _ : st)
    total = Run(threads, [&](int t, int b, int e) {
      double sum = 0.0;
      for (int i = b; i < e; ++i) {
        double v = 1.0;
        s.distance.Evaluate(s.points[std::size_t(i)], v, nullptr, t);
        sum += v;
      }
      return sum;
    });
  st.counters["mean factor"] = total / kPoints;
}

void BM_DistanceNanoflann(benchmark::State& st, int threads) {
  Setup& s = Shared();
  PeerTree& tree = Peer();
  // `alone` stands for no particle within reach. With a radius near 0.0193 it scales to about 53
  // radii, far beyond 1.
  const double alone = kRadius + 1.0, reciprocal = 1.0 / kRadius;
  double total = 0.0;
  for (auto _ : st)
    total = Run(threads, [&](int, int b, int e) {
      double sum = 0.0;
      for (int i = b; i < e; ++i) {
        const V& p = s.points[std::size_t(i)];
        const double q[3] = {p.x, p.y, p.z};
        std::uint32_t index = 0;
        double d2 = 0.0;
        double d = alone;
        // The nearest particle may lie outside the radius, as this search has no bound. A d2 of
        // 0.0001 gives d = 0.01, about 0.52 radii; a d2 of 0.0004 exceeds the squared radius of
        // about 0.00037 and leaves d at `alone`.
        if (tree.knnSearch(q, 1, &index, &d2) == 1 && d2 < kRadius * kRadius) d = std::min(d, std::sqrt(d2));
        sum += s.distance.Weigh(d * reciprocal);
      }
      return sum;
    });
  st.counters["mean factor"] = total / kPoints;
}

// The labels 1T and 8T become part of the benchmark names that main looks up, so rename both
// together. Real time is used because the work runs on spawned threads, which the main thread's
// CPU time would miss.
#define PAIR(fn)                                                                    \
  BENCHMARK_CAPTURE(fn, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime()

PAIR(BM_CountOurs);
PAIR(BM_CountNanoflann);
PAIR(BM_CountNanoflannCallback);
PAIR(BM_DistanceOurs);
PAIR(BM_DistanceNanoflann);

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  auto ratio = [&](const char* what, const std::string& ours, const std::string& peer) {
    // A benchmark left out of the run, by a filter for instance, drops its line instead of making
    // `at` throw.
    if (!t.count(ours) || !t.count(peer)) return;
    // A pass covers kPoints evaluations, so 200,000,000 ns prints as 200 ns. At 8 threads this is
    // elapsed time per point, not the cost on one thread.
    std::printf("%-34s ours %7.1f ns/evaluation  peer %7.1f ns/evaluation  ours / peer %.3f\n", what,
                t.at(ours) / kPoints, t.at(peer) / kPoints, t.at(ours) / t.at(peer));
  };
  std::printf("\nRatios (goal at most 1.0):\n");
  for (const char* T : {"1T", "8T"}) {
    const std::string s = std::string("/") + T;
    std::printf("-- %s\n", T);
    ratio("count vs radiusSearch", "BM_CountOurs" + s, "BM_CountNanoflann" + s);
    ratio("count vs counting callback", "BM_CountOurs" + s, "BM_CountNanoflannCallback" + s);
    ratio("distance vs knnSearch(1)", "BM_DistanceOurs" + s, "BM_DistanceNanoflann" + s);
  }
  return 0;
}
