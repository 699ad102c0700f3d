// One position-based fluid substep (three density passes, vorticity, velocity, XSPH and
// confinement) over 10^5 liquid particles, 1 and 8 threads, beside a nanoflann radius search and
// array loops of the same phases over structure-of-arrays copies.
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channels/grid_operator_test_fixture.h"
#include "fluids/position_based_fluids.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using PBF = PositionBasedFluidDynamics;

constexpr LONG kPbfNode = 1300137;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kLiquid = 2;
// A block of 50 x 50 x 40 particles at half-cell spacing, lightly jittered, cell size 1.
constexpr int kNx = 50, kNy = 50, kNz = 40;
constexpr int kCount = kNx * kNy * kNz;
constexpr double kH = 1.0;
constexpr double kStep = 0.01;
constexpr int kPasses = 3;
// OurScene passes these same constants to the solver as parameters, so a change here reaches both
// sides. Rest density is the one that differs in form: the parameter gets kRest / 100 = 0.065115,
// while the peer divides by 6.5115 itself.
constexpr double kRest = 6.5115, kRelaxation = 4.49, kViscosity = 0.00018, kVorticity = 25.0;
constexpr double kCorrectionFraction = 0.1, kCorrectionStrength = 0.1;
// Reaches the scene's parameter only. PeerSubstep writes the fourth power out as (w * w) * (w *
// w), so a new value here needs a matching edit there or the two sides compute different
// corrections.
constexpr int kCorrectionExponent = 4;

// Shared input of both sides, with index n meaning the same particle in all three arrays. The y
// velocity of -0.1 over kStep = 0.01 gives the -0.001 offset between start and p; the small x and
// z velocities are not reflected in p.
struct Block {
  std::vector<V> p, start, v;
  Block() {
    for (int k = 0; k < kNz; ++k)
      for (int j = 0; j < kNy; ++j)
        for (int i = 0; i < kNx; ++i) {
          const V at(0.25 + 0.5 * i + 0.02 * Hash(i, j, k), 0.25 + 0.5 * j + 0.02 * Hash(k, i, j),
                     0.25 + 0.5 * k + 0.02 * Hash(j, k, i));
          start.push_back(at);
          p.push_back(at + V(0, -0.001, 0));
          v.push_back(V(0.1 * Hash(j, i, k), -0.1, 0.1 * Hash(k, j, i)));
        }
  }
};

// Built on the first call and constant afterwards. main calls it before any benchmark runs, so the
// construction stays out of the timings.
const Block& TheBlock() {
  static const Block b;
  return b;
}

// ---- ours, as the scene runs the solver

struct OurScene {
  // Must stay declared ahead of s: members are initialised in declaration order and s takes rows
  // in its initialiser.
  const EngineClassRow rows[2] = {{kPbfNode, MakeEngineObject<PBF>}, {kGroupNode, MakeEngineObject<ParticleGroup>}};
  OpScene s{rows, kStep, 1.0};
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
  OurScene() {
    s.scene->GetFrameTime().simulatedTime = 1.0;
    group = s.Add(kGroupNode, "group");
    node = s.Add(kPbfNode, "pbf");
    const std::pair<LONG, GeData> values[] = {
        {PBF::kParamKernelRadius, GeData(kH)},
        {PBF::kParamRestDensity, GeData(kRest / 100.0)},
        {PBF::kParamViscosity, GeData(kViscosity)},
        {PBF::kParamCollide, GeData(FALSE)},
        {PBF::kParamRelaxation, GeData(kRelaxation)},
        {PBF::kParamIterations, GeData(LONG(kPasses))},
        {PBF::kParamCorrectionDistance, GeData(kCorrectionFraction)},
        {PBF::kParamCorrectionStrength, GeData(kCorrectionStrength)},
        {PBF::kParamCorrectionExponent, GeData(LONG(kCorrectionExponent))},
        {PBF::kParamForceTreeRebuild, GeData(LONG(16))},
        {PBF::kParamVorticity, GeData(kVorticity)},
    };
    for (const auto& [id, value] : values) hostkit::SetParam(node, id, value);
    hostkit::AddToList(node, PBF::kParamGroups, group, 2);
    s.Build();
    Reset();
  }
  ParticleGroup& Group() { return *s.As<ParticleGroup>(group); }
  // The block's particles as the advection left them, each with a ballistic force.
  void Reset() {
    const Block& b = TheBlock();
    ParticleFactory* f = Group().GetFactory(kLiquid);
    for (int n = 0; n < kCount; ++n) {
      // The first Reset creates the particles; later ones find them alive and overwrite them by
      // index, so the count stays at kCount instead of growing with each repetition.
      TolumParticle* q = n < f->GetLiveCount(0) ? f->GetParticle(n) : Group().NewParticle(kLiquid);
      q->position = b.p[std::size_t(n)];
      q->velocity = b.v[std::size_t(n)];
      q->SetVector(b.start[std::size_t(n)], PBF::kStepStart);
      q->SetVector(V(), ParticlePropertyId::BallisticForce);
    }
    // The positions above were written straight into the particles, so a neighbour tree from the
    // previous substep no longer matches them.
    Group().MarkNeighbourTreeDirty(kLiquid);
  }
  // Drives the solver by hand in a fixed order: thread count and dirty state first, then the two
  // prepare calls, then one pool pass for each time NextIteration returns true, and Finish last.
  void Substep(LONG threads) {
    PBF& pbf = *s.As<PBF>(node);
    s.scene->SetThreads(threads);
    pbf.SetState(kStateDirty, true);
    pbf.Prepare(0);
    pbf.PrepareExecute(0);
    while (pbf.NextIteration()) RunPoolPass(pbf, threads);
    pbf.Finish();
  }
};

OurScene& Ours() {
  static OurScene* s = new OurScene;
  return *s;
}

void BM_Ours(benchmark::State& state) {
  const LONG threads = LONG(state.range(0));
  OurScene& s = Ours();
  for (auto _ : state) {
    state.PauseTiming();
    // A substep moves the particles, so each iteration restores the block first, with the clock
    // stopped. Every timed substep therefore starts from the same input.
    s.Reset();
    state.ResumeTiming();
    s.Substep(threads);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// ---- the peer: nanoflann's radius search and array loops

struct Arrays {
  std::vector<double> x, y, z;
  std::size_t kdtree_get_point_count() const { return x.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return d == 0 ? x[i] : (d == 1 ? y[i] : z[i]); }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    // Returning false tells nanoflann to compute the bounding box from the points itself.
    return false;
  }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Arrays>, Arrays, 3, std::uint32_t>;

struct Peer {
  Arrays at;
  std::vector<V> start, v, dp, omega, base, force;
  std::vector<double> lambda, self;
  // Neighbour indices per particle, filled in pass 0 and reused by every later phase. The search
  // also finds the query point, so a list contains its own particle and the loops skip j == i
  // where that matters.
  std::vector<std::vector<std::uint32_t>> near;

  void Reset() {
    const Block& b = TheBlock();
    at.x.resize(kCount), at.y.resize(kCount), at.z.resize(kCount);
    for (int n = 0; n < kCount; ++n) {
      at.x[std::size_t(n)] = b.p[std::size_t(n)].x;
      at.y[std::size_t(n)] = b.p[std::size_t(n)].y;
      at.z[std::size_t(n)] = b.p[std::size_t(n)].z;
    }
    start = b.start, v = b.v;
    dp.assign(kCount, V()), omega.assign(kCount, V()), base.assign(kCount, V()), force.assign(kCount, V());
    lambda.assign(kCount, 0.0), self.assign(kCount, 0.0);
    // Lists from an earlier run survive the resize; PeerSubstep clears each one in pass 0 and
    // reuses its capacity.
    near.resize(kCount);
  }
  V P(std::size_t i) const { return V(at.x[i], at.y[i], at.z[i]); }
};

const double kPoly6 = 315.0 / (64.0 * M_PI * std::pow(kH, 9));
const double kSpiky = 45.0 / (M_PI * std::pow(kH, 6));
// Takes the squared distance, which saves callers a root. With kH = 1 a distance of 0.5 gives r2 =
// 0.25, q = 0.75 and 1.5667 * 0.4219 = 0.661. At kH and beyond it is zero, and the negated test
// sends NaN there too.
double W(double r2) {
  if (!(r2 < kH * kH)) return 0.0;
  const double q = kH * kH - r2;
  return kPoly6 * q * q * q;
}
// Points along d, from the neighbour towards the particle, so it is the negated kernel gradient
// and callers choose their signs to suit. For d = (0.5, 0, 0) the x component is 14.324 * 0.25 /
// 0.501 * 0.5 = 3.57. Pairs closer than 0.001 give zero, as their direction means little.
V G(const V& d) {
  const double r2 = SquaredLength(d);
  if (r2 < 1e-6 || !(r2 < kH * kH)) return V();
  const double r = std::sqrt(r2);
  return d * (kSpiky * (kH - r) * (kH - r) / (r + 0.001));
}

// Runs work over [0, kCount) in contiguous ranges and returns when all are done. The joins act as
// a barrier: each phase of PeerSubstep may read whatever the previous one wrote. Work must write
// only to entries of its own range.
template <class Work>
void OnThreads(int threads, const Work& work) {
  if (threads == 1) {
    work(0, std::size_t(kCount));
    return;
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // One range's end is the same expression as the next one's start, so there are no gaps or
      // overlaps. With 8 threads each range has 12500 particles.
      work(std::size_t(kCount) * std::size_t(t) / std::size_t(threads),
           std::size_t(kCount) * std::size_t(t + 1) / std::size_t(threads));
    });
  for (std::thread& th : pool) th.join();
}

void PeerSubstep(Peer& s, int threads) {
  // Queried in pass 0 only, before the first position update; later the positions in s.at move
  // away from what the tree was built on.
  PeerTree tree(3, s.at, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  // Kernel value at a tenth of the radius, W(0.01) = 1.520, the reference for the correction term
  // below.
  const double wq = [] {
    const double dq = kCorrectionFraction * kH;
    return W(dq * dq);
  }();
  std::vector<V> moved(kCount);
  for (int pass = 0; pass < kPasses; ++pass) {
    OnThreads(threads, [&](std::size_t from, std::size_t to) {
      std::vector<std::pair<std::uint32_t, double>> found;
      nanoflann::SearchParams params(32, 0.0, false);
      for (std::size_t i = from; i < to; ++i) {
        const V pi = s.P(i);
        if (pass == 0) {
          const double q[3] = {pi.x, pi.y, pi.z};
          found.clear();
          // The metric works in squared distances, so 1.21 is a radius of 1.1 * kH. The margin
          // lets the lists serve later passes while particles shift: no pair is missed unless it
          // closes by more than 0.1, and W and G drop those beyond kH.
          tree.radiusSearch(q, 1.21 * kH * kH, found, params);
          s.near[i].clear();
          for (const auto& r : found) s.near[i].push_back(r.first);
        }
        double rho = 0.0, sum = 0.0;
        V own;
        for (std::uint32_t j : s.near[i]) {
          if (j == i) continue;
          const V d = pi - s.P(j);
          const double r2 = SquaredLength(d);
          rho += W(r2);
          const V g = G(d);
          own += g;
          sum += SquaredLength(g);
        }
        const double S = (sum + SquaredLength(own)) / (kRest * kRest);
        // Negative when the density exceeds kRest. The relaxation keeps the divisor positive even
        // without neighbours: then rho and S are 0 and lambda is 1 / 4.49 = 0.223.
        s.lambda[i] = -(rho / kRest - 1.0) / (S + kRelaxation);
      }
    });
    // Needs the lambda of every neighbour, hence a phase of its own. Shifts go to dp rather than
    // to the positions, which other threads are still reading.
    OnThreads(threads, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const V pi = s.P(i);
        V sum;
        for (std::uint32_t j : s.near[i]) {
          if (j == i) continue;
          const V d = pi - s.P(j);
          const double w = W(SquaredLength(d)) / wq;
          // At distance 0.5 the ratio w is 0.661 / 1.520 = 0.435, its fourth power 0.0357 and corr
          // -0.0036. Being negative, it pushes pairs apart through the subtraction below.
          const double corr = -kCorrectionStrength * (w * w) * (w * w);
          sum -= G(d) * (s.lambda[i] + s.lambda[j] + corr);
        }
        s.dp[i] = sum / kRest;
      }
    });
    OnThreads(threads, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        s.at.x[i] += s.dp[i].x, s.at.y[i] += s.dp[i].y, s.at.z[i] += s.dp[i].z;
      }
    });
  }
  // Combines the corrected positions with the velocities from before the substep; s.v must not be
  // overwritten until the last phase.
  OnThreads(threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const V pi = s.P(i);
      V w;
      for (std::uint32_t j : s.near[i])
        if (j != i) w += Cross(s.v[j] - s.v[i], G(pi - s.P(j)));
      s.omega[i] = w;
    }
  });
  OnThreads(threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const V pi = s.P(i);
      double self = 0.0001;
      // The particle itself is counted here, adding W(0) = 1.567. The last phase divides by this
      // sum.
      for (std::uint32_t j : s.near[i]) self += W(SquaredLength(pi - s.P(j)));
      s.self[i] = self;
      // Velocity from the whole displacement since the step start. A particle that the passes left
      // alone has moved -0.001 in y, which gives -0.1.
      s.base[i] = (pi - s.start[i]) / kStep;
    }
  });
  // Reads base, omega and self of neighbours, so the two phases before it must be complete.
  // Writing s.v is fine now because nothing here reads it.
  OnThreads(threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const V pi = s.P(i);
      V xsph, eta;
      for (std::uint32_t j : s.near[i]) {
        if (j == i) continue;
        const V d = pi - s.P(j);
        xsph += (s.base[j] - s.base[i]) * W(SquaredLength(d));
        eta -= G(d) * (Length(s.omega[j]) / s.self[j]);
      }
      s.v[i] = s.base[i] + xsph * kViscosity;
      // The small addend avoids a division by zero where eta vanishes, for instance without
      // neighbours.
      const V n = eta / (Length(eta) + 0.001);
      s.force[i] += Cross(n, s.omega[i]) * (kVorticity * kStep);
    }
  });
}

void BM_Peer(benchmark::State& state) {
  const int threads = int(state.range(0));
  static Peer s;
  for (auto _ : state) {
    state.PauseTiming();
    s.Reset();
    state.ResumeTiming();
    // The timed part includes building the tree and starting the threads of every phase, not just
    // the array loops.
    PeerSubstep(s, threads);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Wall-clock time is needed because work on other threads does not show in the calling thread's
// CPU time.
BENCHMARK(BM_Ours)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TheBlock();
  Ours().Substep(1);  // properties made once, as on every substep after the first
  // One substep is a single timed iteration; on a shared machine three of them left the ratio
  // swinging by a third, so the medians take more repetitions, ours and the peer's interleaved.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  const std::map<std::string, double> t = benchsupport::RunForMedians(int(args.size()), args.data(), 11);
  std::printf("\n%d particles at half-cell spacing, kernel radius 1 cell, %d density passes\n", kCount, kPasses);
  for (const char* threads : {"1", "8"}) {
    const std::string ours = std::string("BM_Ours/") + threads;
    const std::string peer = std::string("BM_Peer/") + threads;
    // A thread count is reported only if both sides have a median, since at() below throws on a
    // missing name.
    if (!t.count(ours) || !t.count(peer)) continue;
    std::printf("one substep, %s thread(s): ours %.0f ns per particle, peer %.0f ns per particle, ours / peer %.2f\n",
                threads, t.at(ours) / kCount, t.at(peer) / kCount, t.at(ours) / t.at(peer));
  }
  return 0;
}
