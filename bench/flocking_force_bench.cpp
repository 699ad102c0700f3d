// The three flocking forces ("PF::Steering", "PF::Cohesion", "PF::Separation") in one particle
// forces step over 125 000 particles of about 33 neighbours each, beside nanoflann radius searches
// with the same three sums over plain arrays, on one and on eight threads. The group's tree is built
// before timing on both sides; each side writes its velocities after every particle is done. The
// summary prints ns per particle, ours / peer and the largest difference of the velocities.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/evaluation_pool.h"
#include "nanoflann_cloud.h"
#include "operators/flocking_forces_test_support.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace {

using namespace flocking_forces;
using V3 = Vec3D<double>;

constexpr LONG kType = 2;
constexpr int kSide = 25;  // cells of the block per axis, eight particles a cell
constexpr int kParticles = kSide * kSide * kSide * 8;
constexpr double kRadius = kCell;  // one voxel: about 33 neighbours at half a voxel's spacing
constexpr double kStrength = 2.0;
constexpr double kStep = 0.04;

struct Start {
  std::vector<V3> positions, velocities;
};

// A jittered block, two particles a cell per axis, each with a velocity of its own.
const Start& Particles() {
  static const Start s = [] {
    std::mt19937_64 gen(81);
    std::uniform_real_distribution<double> jitter(-0.05 * kCell, 0.05 * kCell), u(-1.0, 1.0);
    Start out;
    for (int k = 0; k < 2 * kSide; ++k)
      for (int j = 0; j < 2 * kSide; ++j)
        for (int i = 0; i < 2 * kSide; ++i) {
          out.positions.emplace_back((i + 0.5) * 0.5 * kCell + jitter(gen), (j + 0.5) * 0.5 * kCell + jitter(gen),
                                     (k + 0.5) * 0.5 * kCell + jitter(gen));
          out.velocities.emplace_back(u(gen), u(gen), u(gen));
        }
    return out;
  }();
  return s;
}

// The operator with the three forces over one group, stepped on the scene's own workers.
struct Ours {
  explicit Ours(LONG threads) : rows(Rows()), scene(rows, kStep) {
    node = scene.Add(kOperatorNode, "forces");
    group = scene.Add(kGroupNode, "group");
    hostkit::AddToList(node, ParticleForces::kParamGroups, group, kType);
    for (LONG f : {kAlignmentNode, kCohesionNode, kSeparationNode}) {
      BaseObject* op = scene.Add(f, "force");
      hostkit::SetParam(op, FlockingForce::kParamStrength, GeData(kStrength));
      hostkit::SetParam(op, FlockingForce::kParamRadius, GeData(kRadius / kCell));
      hostkit::AddToList(node, ParticleForces::kParamForces, op);
    }
    scene.Build();
    grp = scene.As<ParticleGroup>(group);
    const Start& s = Particles();
    for (std::size_t i = 0; i < s.positions.size(); ++i) {
      TolumParticle* q = grp->NewParticle(kType);
      q->position = s.positions[i];
      q->velocity = s.velocities[i];
    }
    op = scene.As<ParticleForces>(node);
    op->ReleaseLinks();
    op->ReadParameters(0);
    op->ResolveLinks(0);
    grp->BuildNeighbourTree(kType, threads, true, 0);
    scene.scene->SetThreads(threads);
    pool.Start(EvaluationThreadData{}, threads);
    jobs.assign(1, op);
    pool.SetJobs(&jobs);
  }
  ~Ours() {
    pool.SetJobs(nullptr);
    if (pool.IsRunning()) pool.End(TRUE);
  }
  void Step() {
    op->MarkDirty(false);
    op->Prepare(0);
    op->PrepareExecute(0);
    pool.StartAndWait();
    op->Finish();
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* group = nullptr;
  ParticleGroup* grp = nullptr;
  ParticleForces* op = nullptr;
  EvaluationPool pool;
  std::vector<iObject*> jobs;
};

// The same rules over plain arrays: each particle's mean over its neighbours but itself.
struct Peer {
  Peer() : positions(Particles().positions), cloud{&positions} {
    tree = std::make_unique<benchsupport::PeerTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  }
  void Step(std::vector<V3>& velocities, int threads) {
    out.resize(velocities.size());
    const double k = kStep * kStrength;
    benchsupport::RunOnThreads(threads, [&](int t, int n) {
      std::vector<std::pair<std::uint32_t, double>> m;
      nanoflann::SearchParams params;
      const std::size_t count = positions.size();
      for (std::size_t i = count * std::size_t(t) / std::size_t(n); i < count * std::size_t(t + 1) / std::size_t(n);
           ++i) {
        const V3& p = positions[i];
        const double q[3] = {p.x, p.y, p.z};
        const std::size_t found = tree->radiusSearch(q, kRadius * kRadius, m, params);
        out[i] = velocities[i];
        if (found < 2) continue;
        V3 alignment, cohesion, separation;
        for (const auto& [j, d2] : m) {
          if (j == i) continue;
          alignment += velocities[j];
          cohesion += positions[j];
          if (d2 > 0.0) separation += (positions[j] - p) / d2;
        }
        const double others = double(found - 1);
        out[i] += ((alignment / others - velocities[i]) + (cohesion / others - p) + separation / others) * k;
      }
    });
    velocities.swap(out);
  }

  std::vector<V3> positions, out;
  benchsupport::Cloud cloud;
  std::unique_ptr<benchsupport::PeerTree> tree;
};

// A scene each for one and for eight workers, made when first timed.
void BM_Ours(benchmark::State& state, LONG threads) {
  static std::unique_ptr<Ours> one, eight;
  std::unique_ptr<Ours>& o = threads == 1 ? one : eight;
  if (!o) o = std::make_unique<Ours>(threads);
  for (auto _ : state) o->Step();
}

void BM_Peer(benchmark::State& state, int threads) {
  static Peer peer;
  std::vector<V3> velocities = Particles().velocities;
  for (auto _ : state) peer.Step(velocities, threads);
  benchmark::DoNotOptimize(velocities.data());
}

// Largest difference of one step's velocities, ours to the peer's (the sums' orders differ).
double LargestDifference() {
  Ours o(1);
  o.Step();
  std::vector<V3> velocities = Particles().velocities;
  Peer peer;
  peer.Step(velocities, 1);
  double worst = 0.0;
  const ParticleCell& cell = o.grp->GetFactory(kType)->cells[0];
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const V3 d = cell[i]->velocity - velocities[i];
    worst = std::max({worst, std::abs(d.x), std::abs(d.y), std::abs(d.z)});
  }
  return worst;
}

void Threads(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

BENCHMARK_CAPTURE(BM_Ours, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Ours, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Peer, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Peer, 8T, 8)->Apply(Threads);

}  // namespace

int main(int argc, char** argv) {
  const double worst = LargestDifference();
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  std::printf("\n%d particles (8 a cell, jittered), radius %.3f, three flocking forces; largest velocity difference "
              "to the peer after one step %.3g\n",
              kParticles, kRadius, worst);
  for (const char* th : {"1T", "8T"}) {
    const std::string ours = std::string("BM_Ours/") + th, peer = std::string("BM_Peer/") + th;
    if (!t.count(ours) || !t.count(peer)) continue;
    std::printf("flocking step, %s: ours %8.1f ns/particle   peer %8.1f ns/particle   ratio ours/peer %.3f\n", th,
                t.at(ours) / kParticles, t.at(peer) / kParticles, t.at(ours) / t.at(peer));
  }
  return 0;
}
