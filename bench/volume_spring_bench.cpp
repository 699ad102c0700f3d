// Volume properties pass 1 and weak-spring passes 1 and 2 on 10^6 dam-break particles beside
// nanoflann radius searches with the same kernel sums over structure-of-arrays copies, and the
// symmetric 3x3 eigen decomposition beside Eigen's SelfAdjointEigenSolver<Matrix3d>, on one and on
// eight threads; the summary prints ns per particle, the ratios ours / peer and the largest
// |A V - V D| of each decomposition.
#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <Eigen/Eigenvalues>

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
#include "channels/grid_operator_test_fixture.h"
#include "core/evaluation_pool.h"
#include "operators/particle_force_corrector.h"
#include "operators/particle_volume_properties.h"
#include "particles/particle_group.h"
#include "particles/symmetric_eigen.h"
#include "particles/tolum_particle.h"

namespace {

using namespace grid_ops;
using V3 = Vec3D<double>;

// Two particle operators and an eigen decomposition are timed against peers written with nanoflann
// and Eigen. Both sides start from one jittered block of positions: ours as particles of a group
// inside a scene, the peer as plain arrays with a search tree. Our operators are stepped pass by
// pass, with preparation, pass 0 and the closing steps kept out of the timing, while the peer's
// loops compute comparable sums directly. The eigen benchmarks share one set of random
// covariances, which is also used afterwards to measure the residuals. The entry point builds the
// shared inputs first, runs everything and prints time per item and ratios.
constexpr LONG kVolumeNode = 1300065;
constexpr LONG kSpringNode = 1300054;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kLiquid = 2;
constexpr int kSide = 50;  // cells of the block per axis, eight particles a cell
// 50 * 50 * 50 * 8 = 1,000,000 particles.
constexpr int kParticles = kSide * kSide * kSide * 8;
// Cap on neighbours per query. A ball of 2.5 particle spacings holds about 4/3 * pi * 2.5^3 = 65
// lattice points, a little under it.
constexpr int kLimit = 72;
// The dam break's settings: volume properties 2.5 half voxels, kernel 6; weak spring 0.5 voxels,
// strength 5; step 0.04.
const double kVolumeRadius = 2.5 * 0.5 * kCell;
// This equals the particle spacing of half a cell, so only the closest lattice neighbours fall
// within reach. Both radii and the strength must agree with the parameters set in the Ours
// constructor, or the two sides do different work.
const double kSpringRadius = 0.5 * kCell;
constexpr double kStrength = 5.0;
constexpr double kStep = 0.04;
constexpr int kMatrices = 1000000;

// A settled dam-break block: two particles a cell per axis, each moved up to a tenth of the
// spacing.
const std::vector<V3>& Positions() {
  // The fixed seed and the single static copy give both sides the same particles in the same
  // order.
  static const std::vector<V3> pts = [] {
    std::mt19937_64 gen(48);
    // A tenth of the half-cell spacing either way, so lattice neighbours stay at least 0.4 kCell
    // apart.
    std::uniform_real_distribution<double> jitter(-0.05 * kCell, 0.05 * kCell);
    std::vector<V3> v;
    v.reserve(kParticles);
    for (int k = 0; k < 2 * kSide; ++k)
      for (int j = 0; j < 2 * kSide; ++j)
        for (int i = 0; i < 2 * kSide; ++i)
          v.emplace_back((i + 0.5) * 0.5 * kCell + jitter(gen), (j + 0.5) * 0.5 * kCell + jitter(gen),
                         (k + 0.5) * 0.5 * kCell + jitter(gen));
    return v;
  }();
  return pts;
}

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kVolumeNode, MakeEngineObject<ParticleVolumeProperties>});
  rows.push_back({kSpringNode, MakeEngineObject<ParticleForce_Corrector>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

// Both operators on one group in a scene, driven pass by pass on the scene's own workers.
struct Ours {
  explicit Ours(LONG threads) : rows(Rows()), scene(rows, kStep), threads(threads) {
    group = scene.Add(kGroupNode, "group");
    volume = scene.Add(kVolumeNode, "volume properties");
    hostkit::SetLinkParam(volume, ParticleVolumeProperties::kParamGroup, group);
    hostkit::SetParam(volume, ParticleVolumeProperties::kParamRadius, GeData(2.5));
    hostkit::SetParam(volume, ParticleVolumeProperties::kParamKernelType, GeData(LONG(6)));
    // The kept position, relative density and density correspond to the three results the peer's
    // volume pass stores.
    for (LONG id : {ParticleVolumeProperties::kParamKeepPosition, ParticleVolumeProperties::kParamKeepRelativeDensity,
                    ParticleVolumeProperties::kParamKeepDensity})
      hostkit::SetParam(volume, id, GeData(TRUE));
    spring = scene.Add(kSpringNode, "weak spring");
    hostkit::SetLinkParam(spring, ParticleForce_Corrector::kParamGroup, group);
    hostkit::SetParam(spring, ParticleForce_Corrector::kParamStrength, GeData(kStrength));
    hostkit::SetParam(spring, ParticleForce_Corrector::kParamRadiusScale, GeData(0.5));
    scene.scene->GetFrameTime().simulatedTime = 1.0;
    scene.Build();
    grp = scene.As<ParticleGroup>(group);
    for (const V3& p : Positions()) {
      TolumParticle* q = grp->NewParticle(kLiquid);
      q->position = p;
      // The same velocity as the peer's vx, vy and vz arrays.
      q->velocity = V3(0.0, -0.5, 0.0);
    }
    scene.scene->SetThreads(threads);
    pool.Start(EvaluationThreadData{}, threads);
  }
  ~Ours() {
    // The pool holds a pointer to jobs, which is declared after it and so destroyed first.
    // Detaching the list and ending the threads here happens while both still exist.
    pool.SetJobs(nullptr);
    if (pool.IsRunning()) pool.End(TRUE);
  }
  // Prepare and the passes before `timed`; the caller times `count` passes from there.
  void Start(iObject* node) {
    jobs.assign(1, node);
    pool.SetJobs(&jobs);
    node->MarkDirty(false);
    // Marked on every start, with the same group index the particles were created under, so each
    // iteration begins from a stale tree instead of inheriting the previous one's.
    grp->MarkNeighbourTreeDirty(kLiquid);
    node->Prepare(0);
    node->PrepareExecute(0);
    node->NextIteration();
    pool.StartAndWait();  // pass 0
  }
  // Advances the operator to its next pass, then runs it on the pool and waits. It relies on Start
  // having prepared the node and completed pass 0.
  void Pass(iObject* node) {
    node->NextIteration();
    pool.StartAndWait();
  }
  // The remaining indices without running them: pass 3 would move the block.
  void Stop(iObject* node) {
    // The loop only advances the pass counter until it reports that none is left; Finish then
    // closes the run so that Start can open another.
    while (node->NextIteration()) {
    }
    node->Finish();
  }

  // Declared before scene because the scene is constructed from it, and members are initialised in
  // declaration order.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  LONG threads;
  BaseObject* group = nullptr;
  BaseObject* volume = nullptr;
  BaseObject* spring = nullptr;
  ParticleGroup* grp = nullptr;
  EvaluationPool pool;
  std::vector<iObject*> jobs;
};

// The peer's copies: positions, velocities and masses as plain arrays, and a nanoflann tree.
struct Cloud {
  std::vector<double> x, y, z;
  std::size_t kdtree_get_point_count() const { return x.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return d == 0 ? x[i] : (d == 1 ? y[i] : z[i]); }
  // Returning false tells nanoflann to compute the bounding box from the points itself.
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

struct Peer {
  Peer() {
    for (const V3& p : Positions()) {
      cloud.x.push_back(p.x);
      cloud.y.push_back(p.y);
      cloud.z.push_back(p.z);
    }
    const std::size_t n = cloud.x.size();
    vx.assign(n, 0.0);
    vy.assign(n, -0.5);
    vz.assign(n, 0.0);
    mass.assign(n, 1.0);
    // The outputs get their full size here, so the passes store by index without growing them, and
    // threads with separate ranges write separate elements.
    for (auto* a : {&relative, &density, &sx, &sy, &sz, &px, &py, &pz, &cx, &cy, &cz}) a->assign(n, 0.0);
    // The adaptor refers to cloud instead of copying it, so the coordinates must be complete here
    // and must not change or move afterwards.
    tree = std::make_unique<PeerTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  }
  template <class Work>
  static void Split(int threads, const Work& work) {
    const int n = kParticles;
    if (threads == 1) {
      work(0, n);
      return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // The last range takes the remainder. Eight threads get 125,000 particles each; three would
      // get 333,333 twice and then 333,334.
      const int begin = t * (n / threads), end = t == threads - 1 ? n : begin + n / threads;
      // The bounds are captured by value because they change every turn; work can be a reference
      // because all threads are joined before returning.
      pool.emplace_back([&work, begin, end] { work(begin, end); });
    }
    for (auto& th : pool) th.join();
  }
  // Sorted radius search cut to the nearest 72, as ours answers.
  std::size_t Near(const double* q, double r2, std::vector<std::pair<std::uint32_t, double>>& m) const {
    nanoflann::SearchParams params;
    const std::size_t found = tree->radiusSearch(q, r2, m, params);
    // The metric is squared distance, so r2 is a squared radius and each match carries a squared
    // distance. The list itself is not shortened, so callers must loop to the returned count and
    // not to its size.
    return std::min<std::size_t>(found, kLimit);
  }
  void VolumePass(int threads) {
    const double h2 = kVolumeRadius * kVolumeRadius;
    Split(threads, [&](int begin, int end) {
      // One buffer per range, reused from particle to particle: threads do not share it and its
      // memory is not allocated anew for each query.
      std::vector<std::pair<std::uint32_t, double>> m;
      for (int i = begin; i < end; ++i) {
        const double q[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
        const std::size_t n = Near(q, h2, m);
        double rho = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint32_t j = m[k].first;
          // The weight falls from 1 at the particle to 0 at the radius; at half the radius it is 1
          // - 0.25 = 0.75. The particle finds itself and counts with its full mass.
          const double w = mass[j] * std::max(0.0, 1.0 - m[k].second / h2);
          rho += w;
          s0 += w * cloud.x[j];
          s1 += w * cloud.y[j];
          s2 += w * cloud.z[j];
        }
        // The floor keeps the divisions below finite when the weights sum to almost nothing.
        rho = std::max(rho, 1e-5);
        // Density is capped at the reference of 54: a sum of 27 gives a relative density of 0.5, a
        // sum of 60 gives 1.0.
        const double clamped = std::min(rho, reference);
        relative[i] = clamped / reference;
        density[i] = clamped;
        // The position moves a fifth of the way to the weighted mean of its neighbours. The mean
        // divides by the uncapped sum, since the capped one would push it outwards in dense spots.
        sx[i] = 0.8 * q[0] + 0.2 * s0 / rho;
        sy[i] = 0.8 * q[1] + 0.2 * s1 / rho;
        sz[i] = 0.8 * q[2] + 0.2 * s2 / rho;
      }
    });
  }
  void SpringPasses(int threads) {
    const double h = kSpringRadius, h2 = h * h;
    Split(threads, [&](int begin, int end) {
      std::vector<std::pair<std::uint32_t, double>> m;
      for (int i = begin; i < end; ++i) {
        const double q[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
        const std::size_t n = Near(q, h2, m);
        double d[3] = {0, 0, 0};
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint32_t j = m[k].first;
          const double r = std::sqrt(m[k].second);
          // Skips the particle itself and exact duplicates, whose zero distance would divide by
          // zero below.
          if (r == 0.0 || j == std::uint32_t(i)) continue;
          if (r <= 0.1 * h) {
            // Very close pairs get a small repeatable shift in place of the spring. The remainder
            // is at most 100 and the step cancels when the position is advanced, so one pair moves
            // a particle by at most 0.01 h on each axis.
            const double jitter = double((i * 2654435761u + j) % 101u) * h * 1e-4 / kStep;
            d[0] += jitter, d[1] += jitter, d[2] += jitter;
          } else {
            // Dividing by r makes the difference vector a unit direction away from the neighbour.
            // At r = h / 2 the speed is 5 * h * 0.75 = 3.75 h, and a step of 0.04 moves the
            // particle 0.15 h.
            const double f = kStrength * h * std::max(0.0, 1.0 - m[k].second / h2) / r;
            d[0] += (q[0] - cloud.x[j]) * f, d[1] += (q[1] - cloud.y[j]) * f, d[2] += (q[2] - cloud.z[j]) * f;
          }
        }
        // The moved positions go to separate arrays, because cloud and the tree over it must keep
        // the old ones for the other queries.
        px[i] = q[0] + d[0] * kStep, py[i] = q[1] + d[1] * kStep, pz[i] = q[2] + d[2] * kStep;
      }
    });
    Split(threads, [&](int begin, int end) {
      std::vector<std::pair<std::uint32_t, double>> m;
      for (int i = begin; i < end; ++i) {
        // The moved point is looked up among the unmoved particles, so its own old place is
        // usually one of the matches.
        const double q[3] = {px[i], py[i], pz[i]};
        const std::size_t n = Near(q, h2, m);
        double v[3] = {0, 0, 0}, total = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint32_t j = m[k].first;
          // The weight is 0 at the radius, 3 at half of it and grows steeply closer in; the floor
          // of 1e-5 on the squared distance keeps it finite.
          const double w = mass[j] * std::max(h2 / std::max(m[k].second, 1e-5) - 1.0, 0.0);
          v[0] += w * vx[j], v[1] += w * vy[j], v[2] += w * vz[j];
          total += w;
        }
        // With matches whose weights are all zero the particle keeps its own velocity; with no
        // match at all it gets zero. Testing the total first avoids a division by zero.
        if (total != 0.0) cx[i] = v[0] / total, cy[i] = v[1] / total, cz[i] = v[2] / total;
        else if (n > 0) cx[i] = vx[i], cy[i] = vy[i], cz[i] = vz[i];
        else cx[i] = cy[i] = cz[i] = 0.0;
      }
    });
  }

  Cloud cloud;
  std::vector<double> vx, vy, vz, mass, relative, density, sx, sy, sz, px, py, pz, cx, cy, cz;
  double reference = 54.0;
  std::unique_ptr<PeerTree> tree;
};

// Keeps one scene per thread count, built on first request. Benchmarks ask for it before their
// timing loop, so building a million particles is not measured.
Ours& OursFor(LONG threads) {
  static std::map<LONG, std::unique_ptr<Ours>> all;
  auto& slot = all[threads];
  if (!slot) slot = std::make_unique<Ours>(threads);
  return *slot;
}

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

void BM_OursVolumePass1(benchmark::State& state, LONG threads) {
  Ours& o = OursFor(threads);
  iObject* node = o.scene.As<ParticleVolumeProperties>(o.volume);
  for (auto _ : state) {
    // The clock is stopped around Start and Stop, so only pass 1 between them is measured.
    state.PauseTiming();
    o.Start(node);
    state.ResumeTiming();
    o.Pass(node);
    state.PauseTiming();
    o.Stop(node);
    state.ResumeTiming();
  }
}

void BM_PeerVolumePass1(benchmark::State& state, int threads) {
  Peer& p = ThePeer();
  for (auto _ : state) p.VolumePass(threads);
}

void BM_OursSpringPasses12(benchmark::State& state, LONG threads) {
  Ours& o = OursFor(threads);
  iObject* node = o.scene.As<ParticleForce_Corrector>(o.spring);
  for (auto _ : state) {
    state.PauseTiming();
    o.Start(node);
    state.ResumeTiming();
    // Passes 1 and 2 are timed together, matching the peer's single call that does both.
    o.Pass(node);
    o.Pass(node);
    state.PauseTiming();
    o.Stop(node);
    state.ResumeTiming();
  }
}

void BM_PeerSpringPasses12(benchmark::State& state, int threads) {
  Peer& p = ThePeer();
  for (auto _ : state) p.SpringPasses(threads);
}

// Covariances of particle neighbourhoods: positions of h ~ 0.1, entries near 1e-3.
const std::vector<Matrix3>& Matrices() {
  static const std::vector<Matrix3> all = [] {
    std::mt19937_64 gen(3);
    std::normal_distribution<double> g(0.0, 0.05);
    std::vector<Matrix3> v(kMatrices);
    for (Matrix3& a : v) {
      a.fill(0.0);
      for (int s = 0; s < 4; ++s) {
        const double x[3] = {g(gen), g(gen), g(gen)};
        // Averages the outer products of four samples, filling both triangles, so each matrix is
        // symmetric with no negative eigenvalue. Diagonal entries average 0.05^2 = 0.0025.
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) a[3 * r + c] += 0.25 * x[r] * x[c];
      }
    }
    return v;
  }();
  return all;
}

template <class Work>
void SplitMatrices(int threads, const Work& work) {
  if (threads == 1) {
    work(0, kMatrices);
    return;
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    const int begin = t * (kMatrices / threads), end = t == threads - 1 ? kMatrices : begin + kMatrices / threads;
    pool.emplace_back([&work, begin, end] { work(begin, end); });
  }
  for (auto& th : pool) th.join();
}

void BM_OursEigen(benchmark::State& state, int threads) {
  const auto& m = Matrices();
  std::vector<double> sink(static_cast<std::size_t>(kMatrices));
  for (auto _ : state)
    SplitMatrices(threads, [&](int begin, int end) {
      std::array<double, 3> d;
      Matrix3 v;
      for (int i = begin; i < end; ++i) {
        SlSymetricEigenDecomp(m[std::size_t(i)], d, v);
        // Storing a value and a vector entry for every matrix makes both parts of the result used,
        // so the work cannot be dropped.
        sink[std::size_t(i)] = d[0] + v[0];
      }
    });
  benchmark::DoNotOptimize(sink.data());
}

void BM_EigenSolver(benchmark::State& state, int threads) {
  const auto& m = Matrices();
  std::vector<double> sink(static_cast<std::size_t>(kMatrices));
  for (auto _ : state)
    SplitMatrices(threads, [&](int begin, int end) {
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
      for (int i = begin; i < end; ++i) {
        // A view of the nine numbers without a copy. Row-major order is named because Eigen
        // assumes column-major by default.
        const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> a(m[std::size_t(i)].data());
        // This is Eigen's iterative solver, not the closed-form computeDirect.
        solver.compute(a, Eigen::ComputeEigenvectors);
        sink[std::size_t(i)] = solver.eigenvalues()[0] + solver.eigenvectors()(0, 0);
      }
    });
  benchmark::DoNotOptimize(sink.data());
}

// Largest |A V - V D| over the matrices, and the largest matrix entry for scale.
void EigenResiduals(double& ours, double& peer, double& scale) {
  ours = peer = scale = 0.0;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  for (const Matrix3& m : Matrices()) {
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecomp(m, d, v);
    const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> a(m.data());
    // Here the order matters: our eigenvectors are the columns of a row-major array, and reading
    // it the other way round would test the transpose.
    const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> vo(v.data());
    const Eigen::Vector3d dv(d[0], d[1], d[2]);
    // Multiplying by the diagonal on the right scales column k by eigenvalue k, so each column of
    // the difference is one eigenpair's error.
    ours = std::max(ours, (a * vo - vo * dv.asDiagonal()).cwiseAbs().maxCoeff());
    solver.compute(a, Eigen::ComputeEigenvectors);
    peer = std::max(peer, (a * solver.eigenvectors() - solver.eigenvectors() * solver.eigenvalues().asDiagonal())
                              .cwiseAbs()
                              .maxCoeff());
    // Gives the size of the input entries, against which the absolute residuals can be judged.
    scale = std::max(scale, a.cwiseAbs().maxCoeff());
  }
}

void Threads(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }

// The iteration count is fixed because the library would otherwise choose it from the timed part
// alone, while every iteration also pays for untimed preparation.
BENCHMARK_CAPTURE(BM_OursVolumePass1, 1T, 1)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_OursVolumePass1, 8T, 8)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeerVolumePass1, 1T, 1)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeerVolumePass1, 8T, 8)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_OursSpringPasses12, 1T, 1)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_OursSpringPasses12, 8T, 8)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeerSpringPasses12, 1T, 1)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeerSpringPasses12, 8T, 8)->Apply(Threads)->Iterations(3);
BENCHMARK_CAPTURE(BM_OursEigen, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_OursEigen, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_EigenSolver, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_EigenSolver, 8T, 8)->Apply(Threads);

}  // namespace

int main(int argc, char** argv) {
  // Building the shared inputs up front keeps their cost out of whichever benchmark would touch
  // them first.
  Positions();
  ThePeer();
  Matrices();
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  const auto line = [&](const char* what, const std::string& ours, const std::string& peer, double items) {
    // Prints nothing when a command-line filter has left out either side.
    if (!t.count(ours) || !t.count(peer)) return;
    std::printf("%-34s ours %8.1f ns/item   peer %8.1f ns/item   ratio ours/peer %.3f\n", what, t.at(ours) / items,
                t.at(peer) / items, t.at(ours) / t.at(peer));
  };
  std::printf("\n%d particles (8 a cell, jittered), volume radius %.4f, spring radius %.4f; goal: ratio 1.0 or less\n",
              kParticles, kVolumeRadius, kSpringRadius);
  for (const char* th : {"1T", "8T"}) {
    const std::string s(th);
    line(("volume properties pass 1, " + s).c_str(), "BM_OursVolumePass1/" + s, "BM_PeerVolumePass1/" + s, kParticles);
    line(("weak spring passes 1 and 2, " + s).c_str(), "BM_OursSpringPasses12/" + s, "BM_PeerSpringPasses12/" + s,
         kParticles);
    line(("eigen decomposition, " + s).c_str(), "BM_OursEigen/" + s, "BM_EigenSolver/" + s, kMatrices);
  }
  double ours = 0.0, peer = 0.0, scale = 0.0;
  // Runs on one thread after the timings, whatever benchmarks were selected.
  EigenResiduals(ours, peer, scale);
  std::printf("largest |A V - V D| over %d covariances (entries up to %.3g): ours %.3g, Eigen %.3g\n", kMatrices, scale,
              ours, peer);
  return 0;
}
