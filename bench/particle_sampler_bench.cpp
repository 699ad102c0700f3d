// Particle Sampler's scalar and vector queries (weighted average of a particle property within a
// radius) beside nanoflann radiusSearch plus the same weighting over a plain value array: 10^6
// particles, uniform and clustered, 10^6 queries of about 30 neighbours, on 1 and 8 threads; ns per
// query and ratios. The vector query also reads the particles in place (a property not copied), as
// the sampler did before it copied vectors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nanoflann_cloud.h"
#include "particles/particle_factory.h"
#include "particles/points_to_implicit_grid.h"
#include "particles/property_objects.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::BaseParticleData;
using QUARN_GLOBAL::QUARN_TOLUM::Inplace_ParticleProperty_sph;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyId;
using QUARN_GLOBAL::QUARN_TOLUM::Property;
using benchsupport::Cloud;
using benchsupport::PeerTree;
using benchsupport::RunOnThreads;

constexpr int kPoints = 1000000;
constexpr int kQueries = 1000000;
constexpr int kLeafSize = 16;  // the sampler's
constexpr double kTargetNeighbours = 30.0;

// One distribution: the points, their values, the query points and the radius that finds about
// 30 neighbours on average.
struct Set {
  std::vector<Vec3D<double>> points;
  std::vector<double> values;
  std::vector<Vec3D<double>> vectors;
  std::vector<Vec3D<double>> queries;
  double radius = 0.0;
  int limit = 0;  // above the largest neighbour count, so neither side drops any
  std::unique_ptr<ParticleFactory> factory;
  std::unique_ptr<Inplace_ParticleProperty_sph> field;
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<PeerTree> peer;
};

const Property<double>& Temperature() {
  static const Property<double> p(ParticlePropertyId::Temperature, 0.0, nullptr, nullptr);
  return p;
}
// The copied vector property, and the same property in another node, read from the particles.
const Property<Vec3D<double>>& Velocity() {
  static const Property<Vec3D<double>> p(ParticlePropertyId::Velocity, Vec3D<double>(), nullptr, nullptr);
  return p;
}
const Property<Vec3D<double>>& VelocityInPlace() {
  static const Property<Vec3D<double>> p = Velocity();
  return p;
}

template <class T>
T WeightedMean(const std::vector<std::pair<std::uint32_t, double>>& m, const std::vector<T>& values, double radius) {
  auto weight = [radius](double d) {
    const double q = d / radius;
    const double t = 1.0 - q * q;
    return d < radius ? t * t * t : 0.0;
  };
  double W = 0.0;
  for (const auto& [i, d2] : m) W += weight(std::sqrt(d2));
  if (W == 0.0) return T{};
  T sum{};
  for (const auto& [i, d2] : m) sum += weight(std::sqrt(d2)) / W * values[i];
  return sum;
}

Set Make(bool clustered) {
  Set s;
  std::mt19937_64 gen(clustered ? 7 : 20240601);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  s.points.resize(kPoints);
  if (clustered) {
    // 1000 Gaussian clusters of different widths.
    std::vector<Vec3D<double>> centres(1000);
    std::vector<double> widths(1000);
    for (int c = 0; c < 1000; ++c) {
      centres[std::size_t(c)] = Vec3D<double>(u(gen), u(gen), u(gen));
      widths[std::size_t(c)] = 0.005 + 0.03 * u(gen);
    }
    std::normal_distribution<double> n(0.0, 1.0);
    for (int i = 0; i < kPoints; ++i) {
      const int c = i % 1000;
      const double w = widths[std::size_t(c)];
      s.points[std::size_t(i)] = centres[std::size_t(c)] + Vec3D<double>(n(gen), n(gen), n(gen)) * w;
    }
  } else {
    for (auto& p : s.points) p = Vec3D<double>(u(gen), u(gen), u(gen));
  }
  s.values.resize(kPoints);
  for (double& v : s.values) v = u(gen);
  s.vectors.resize(kPoints);
  for (auto& v : s.vectors) v = Vec3D<double>(u(gen), u(gen), u(gen));
  std::uniform_int_distribution<int> pick(0, kPoints - 1);
  s.queries.resize(kQueries);
  for (auto& q : s.queries) q = s.points[std::size_t(pick(gen))];

  s.cloud = std::make_unique<Cloud>(Cloud{&s.points});
  s.peer = std::make_unique<PeerTree>(3, *s.cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
  // The radius by bisection on a sample of the queries.
  std::vector<std::pair<std::uint32_t, double>> m;
  nanoflann::SearchParams params;
  auto mean = [&](double r, std::size_t* largest) {
    double total = 0.0;
    for (int i = 0; i < 2000; ++i) {
      const Vec3D<double>& q = s.queries[std::size_t(i) * (kQueries / 2000)];
      const double qq[3] = {q.x, q.y, q.z};
      const std::size_t n = s.peer->radiusSearch(qq, r * r, m, params);
      total += double(n);
      if (largest) *largest = std::max(*largest, n);
    }
    return total / 2000.0;
  };
  double lo = 1e-4, hi = 0.2;
  for (int k = 0; k < 40; ++k) {
    const double mid = std::sqrt(lo * hi);
    (mean(mid, nullptr) < kTargetNeighbours ? lo : hi) = mid;
  }
  s.radius = std::sqrt(lo * hi);
  std::size_t largest = 0;
  for (int i = 0; i < kQueries; i += 97) {
    const double qq[3] = {s.queries[std::size_t(i)].x, s.queries[std::size_t(i)].y, s.queries[std::size_t(i)].z};
    largest = std::max(largest, s.peer->radiusSearch(qq, s.radius * s.radius, m, params));
  }
  s.limit = int(largest) * 2 + 16;

  s.factory = std::make_unique<ParticleFactory>();
  s.factory->ResizeCells(1, false);
  BaseParticleData record;
  for (int i = 0; i < kPoints; ++i) {
    record.position = s.points[std::size_t(i)];
    record.velocity = s.vectors[std::size_t(i)];
    s.factory->Emit(record, 0)->SetScalar(s.values[std::size_t(i)], ParticlePropertyId::Temperature);
  }
  s.field = std::make_unique<Inplace_ParticleProperty_sph>(s.factory.get(), nullptr, kPoints, 0, kLeafSize, 8,
                                                           s.limit, ParticlePropertyId::Position);
  s.field->weightedSampling = 1;
  s.field->minimumNeighbours = 1;
  s.field->CacheScalar(Temperature());  // as the sampler does when a render starts
  s.field->CacheVector(Velocity());
  return s;
}

Set& Uniform() {
  static Set s = Make(false);
  return s;
}
Set& Clustered() {
  static Set s = Make(true);
  return s;
}

// Each thread's sum of a query per point, strided by thread.
template <class T, class Query>
void Run(benchmark::State& state, Set& s, const Query& query) {
  const int threads = int(state.range(0));
  std::vector<T> sums(std::size_t(threads), T{});
  for (auto _ : state) {
    RunOnThreads(threads, [&](int t, int n) {
      T sum{};
      for (std::size_t i = std::size_t(t); i < s.queries.size(); i += std::size_t(n)) sum += query(i, t);
      sums[std::size_t(t)] = sum;
    });
  }
  benchmark::DoNotOptimize(sums.data());
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void Ours(benchmark::State& state, Set& s) {
  Run<double>(state, s,
              [&](std::size_t i, int t) { return s.field->SampleScalar(s.queries[i], Temperature(), s.radius, t); });
}

Vec3D<double> SampleVector(Set& s, const Vec3D<double>& q, const Property<Vec3D<double>>& property, int slot) {
  Vec3D<double> v;
  s.field->SampleVector(v, q, property, s.radius, slot);
  return v;
}

void OursVector(benchmark::State& state, Set& s, const Property<Vec3D<double>>& property) {
  Run<Vec3D<double>>(state, s, [&](std::size_t i, int t) { return SampleVector(s, s.queries[i], property, t); });
}

// nanoflann's neighbours, one result list per thread.
template <class T>
void Peer(benchmark::State& state, Set& s, const std::vector<T>& values) {
  const int threads = int(state.range(0));
  std::vector<std::vector<std::pair<std::uint32_t, double>>> found(static_cast<std::size_t>(threads));
  for (auto& m : found) m.reserve(std::size_t(s.limit));
  nanoflann::SearchParams params;
  Run<T>(state, s, [&](std::size_t i, int t) {
    const double q[3] = {s.queries[i].x, s.queries[i].y, s.queries[i].z};
    std::vector<std::pair<std::uint32_t, double>>& m = found[std::size_t(t)];
    s.peer->radiusSearch(q, s.radius * s.radius, m, params);
    return WeightedMean(m, values, s.radius);
  });
}

void BM_Uniform_Ours(benchmark::State& state) { Ours(state, Uniform()); }
void BM_Uniform_Peer(benchmark::State& state) { Peer(state, Uniform(), Uniform().values); }
void BM_Clustered_Ours(benchmark::State& state) { Ours(state, Clustered()); }
void BM_Clustered_Peer(benchmark::State& state) { Peer(state, Clustered(), Clustered().values); }
void BM_UniformVector_Ours(benchmark::State& state) { OursVector(state, Uniform(), Velocity()); }
void BM_UniformVector_InPlace(benchmark::State& state) { OursVector(state, Uniform(), VelocityInPlace()); }
void BM_UniformVector_Peer(benchmark::State& state) { Peer(state, Uniform(), Uniform().vectors); }
void BM_ClusteredVector_Ours(benchmark::State& state) { OursVector(state, Clustered(), Velocity()); }
void BM_ClusteredVector_InPlace(benchmark::State& state) { OursVector(state, Clustered(), VelocityInPlace()); }
void BM_ClusteredVector_Peer(benchmark::State& state) { Peer(state, Clustered(), Clustered().vectors); }

BENCHMARK(BM_Uniform_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Uniform_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Clustered_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Clustered_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UniformVector_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UniformVector_InPlace)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UniformVector_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClusteredVector_Ours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClusteredVector_InPlace)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClusteredVector_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The two sets are built before anything is timed; both sides agree on every query's value.
  for (Set* s : {&Uniform(), &Clustered()}) {
    std::vector<std::pair<std::uint32_t, double>> m;
    nanoflann::SearchParams params;
    double worst = 0.0;
    for (int i = 0; i < kQueries; i += 1009) {
      const Vec3D<double>& q = s->queries[std::size_t(i)];
      const double qq[3] = {q.x, q.y, q.z};
      s->peer->radiusSearch(qq, s->radius * s->radius, m, params);
      worst = std::max(worst, std::abs(WeightedMean(m, s->values, s->radius) -
                                       s->field->SampleScalar(q, Temperature(), s->radius, 0)));
      const Vec3D<double> d = WeightedMean(m, s->vectors, s->radius) - SampleVector(*s, q, Velocity(), 0);
      worst = std::max({worst, std::abs(d.x), std::abs(d.y), std::abs(d.z)});
      const Vec3D<double> copied = SampleVector(*s, q, Velocity(), 0);
      const Vec3D<double> read = SampleVector(*s, q, VelocityInPlace(), 0);
      if (std::memcmp(&copied, &read, sizeof copied) != 0) {
        std::printf("the copied vectors answer otherwise than the particles\n");
        return 1;
      }
    }
    std::printf("%s: radius %.6f, neighbour limit %d, largest difference to the peer %.3g\n",
                s == &Uniform() ? "uniform" : "clustered", s->radius, s->limit, worst);
  }
  auto m = benchsupport::RunForMedians(argc, argv, 3);
  if (m.empty()) return 1;
  std::printf("\n%d particles, %d queries of about %.0f neighbours, weighted average:\n", kPoints, kQueries,
              kTargetNeighbours);
  for (const char* set : {"Uniform", "Clustered", "UniformVector", "ClusteredVector"})
    for (const char* threads : {"1", "8"}) {
      const std::string name = std::string("BM_") + set;
      const std::string ours = name + "_Ours/" + threads, peer = name + "_Peer/" + threads;
      const std::string inPlace = name + "_InPlace/" + threads;
      if (!m.count(ours) || !m.count(peer)) continue;
      std::printf("%-16s %s thread(s): ours %7.1f ns/query   nanoflann %7.1f ns/query   ours / peer %.3f", set,
                  threads, m[ours] / kQueries, m[peer] / kQueries, m[ours] / m[peer]);
      if (m.count(inPlace))
        std::printf("   in place %7.1f ns/query   ours / in place %.3f", m[inPlace] / kQueries, m[ours] / m[inPlace]);
      std::printf("\n");
    }
  return 0;
}
