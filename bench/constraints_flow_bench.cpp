// Flow rotation and strain at every cell of 128^3 beside OpenVDB curl plus a BoxSampler lookup, 1 and 8 threads.
//
// Ours: RotationConstraint (vorticity magnitude, helicity) and StrainConstraint (mean normal rate,
// shear norm) through Evaluate at every cell centre of a 128^3 velocity channel (an ABC flow with a
// little noise on its faces), over z slabs. Each evaluation computes its measure at its point from
// the faces, as the constraint contract asks (no field is kept between evaluations).
//
// Peer: OpenVDB 10's tools::curl of the cell-centred velocities of the same faces (TBB capped to
// the thread count), then per point a BoxSampler lookup of the curl in index space and its
// magnitude, over the same slabs. The peer's curl is computed once per pass and shared by all
// points; ours is computed per point. Goal: ours / peer at most 1.0.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/GridOperators.h>
#include <openvdb/tools/Interpolation.h>

#include "bench_support.h"
#include "constraints/constraint_flow.h"
#include "core/channel.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridD = EGrid<double, double>;
using Velocity = VelocityGridChannel<V, GridD>;

constexpr int kN = 128;
constexpr double kCell = 1.0 / kN;  // exact in single precision
constexpr double kDt = 0.04;
constexpr std::int64_t kCells = std::int64_t(kN) * kN * kN;

// The ABC flow with a little noise from the face's indices.
double Abc(int axis, double x, double y, double z, int i, int j, int k) {
  const double t = 2.0 * std::numbers::pi;
  const double noise = 0.001 * std::sin(double(i * 7 + j * 13 + k * 29 + axis));
  switch (axis) {
    case 0: return std::sin(t * z) + std::cos(t * y) + noise;
    case 1: return std::sin(t * x) + std::cos(t * z) + noise;
    default: return std::sin(t * y) + std::cos(t * x) + noise;
  }
}

struct Setup {
  scene_fixture::SceneFixture f;
  std::unique_ptr<Velocity> velocity;
  RotationConstraint vorticity, helicity;
  StrainConstraint mean, shear;
  openvdb::Vec3dGrid::Ptr peerVelocity;

  Setup() {
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    f.scene->GetFrameTime().step = kDt;
    velocity = std::make_unique<Velocity>(f.AddNode(Onull, "velocity"), f.scene.get());
    velocity->FitToBounds(V(0, 0, 0), V(kN * kCell, kN * kCell, kN * kCell));
    for (int a = 0; a < 3; ++a) {
      GridD& g = *velocity->GetGrid(a);
      for (int k = 0; k < g.nz; ++k)
        for (int j = 0; j < g.ny; ++j)
          for (int i = 0; i < g.nx; ++i) {
            double p[3] = {(i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell};
            p[a] -= 0.5 * kCell;
            g.At(i, j, k) = Abc(a, p[0], p[1], p[2], i, j, k);
          }
    }
    // Raw measures, no clamps: every point is weighed, none stops.
    helicity.SetMode(RotationConstraint::kModeHelicity);
    mean.SetMode(StrainConstraint::kModeMean);
    shear.SetMode(StrainConstraint::kModeShear);
    for (StrainConstraint* s : {&mean, &shear}) s->SetScales(kCell, kDt);
    for (FlowConstraint* c : All()) {
      c->SetRemap(0, 0.0, 1.0, 0.0, 1.0);
      c->SetChannel(velocity.get());
      c->Prepare(nullptr);
    }

    openvdb::initialize();
    const GridD& u = *velocity->GetGrid(0);
    const GridD& v = *velocity->GetGrid(1);
    const GridD& w = *velocity->GetGrid(2);
    peerVelocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
    peerVelocity->setTransform(openvdb::math::Transform::createLinearTransform(kCell));
    auto acc = peerVelocity->getAccessor();
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i)
          acc.setValue(openvdb::Coord(i, j, k),
                       openvdb::Vec3d(0.5 * (u.At(i, j, k) + u.At(i + 1, j, k)),
                                      0.5 * (v.At(i, j, k) + v.At(i, j + 1, k)),
                                      0.5 * (w.At(i, j, k) + w.At(i, j, k + 1))));
  }
  std::vector<FlowConstraint*> All() { return {&vorticity, &helicity, &mean, &shear}; }
};

Setup& Data() {
  static Setup s;
  return s;
}

V Centre(int i, int j, int k) { return V((i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell); }

// Runs `body(z, thread)` for every z layer on `threads` threads, slabs of whole layers; the slab
// sums are added in slab order.
template <class Body>
double OverSlabs(int threads, Body body) {
  std::vector<double> sums(std::size_t(threads), 0.0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const int z0 = kN * t / threads, z1 = kN * (t + 1) / threads;
      double s = 0.0;
      for (int k = z0; k < z1; ++k) s += body(k, t);
      sums[std::size_t(t)] = s;
    });
  for (std::thread& th : pool) th.join();
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

double OursPass(Constraint& c, int threads) {
  return OverSlabs(threads, [&](int k, int t) {
    double s = 0.0;
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        double w = 1.0;
        c.Evaluate(Centre(i, j, k), w, nullptr, t);
        s += w;
      }
    return s;
  });
}

// The curl of the whole grid, then a trilinear lookup of it and its magnitude at every point.
double PeerPass(int threads) {
  Setup& d = Data();
  const openvdb::Vec3dGrid::Ptr omega = openvdb::tools::curl(*d.peerVelocity);
  return OverSlabs(threads, [&](int k, int) {
    const openvdb::Vec3dGrid::ConstAccessor acc = omega->getConstAccessor();
    double s = 0.0;
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        // The cell centre in the peer's index space (its voxels are the cell centres).
        openvdb::Vec3d o;
        openvdb::tools::BoxSampler::sample(acc, openvdb::Vec3R(i, j, k), o);
        s += o.length();
      }
    return s;
  });
}

void SetCells(benchmark::State& st) {
  st.counters["ns_per_eval"] = benchmark::Counter(double(st.iterations()) * double(kCells),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ours(benchmark::State& st, Constraint* (*pick)(Setup&)) {
  Constraint& c = *pick(Data());
  const int threads = int(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(OursPass(c, threads));
  SetCells(st);
}

void BM_VdbCurlLookup(benchmark::State& st) {
  Data();
  const int threads = int(st.range(0));
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  for (auto _ : st) benchmark::DoNotOptimize(PeerPass(threads));
  SetCells(st);
}

Constraint* Vorticity(Setup& d) { return &d.vorticity; }
Constraint* Helicity(Setup& d) { return &d.helicity; }
Constraint* Mean(Setup& d) { return &d.mean; }
Constraint* Shear(Setup& d) { return &d.shear; }

BENCHMARK_CAPTURE(BM_Ours, Vorticity, Vorticity)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Helicity, Helicity)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, StrainMean, Mean)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, StrainShear, Shear)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VdbCurlLookup)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both sides measure the same flow: their vorticity must agree away from the borders (where the
  // peer differentiates against its background) before their times mean anything. The peer
  // differentiates cell-centred averages over two cells, ours the faces over one.
  {
    Setup& d = Data();
    const openvdb::Vec3dGrid::Ptr omega = openvdb::tools::curl(*d.peerVelocity);
    const openvdb::Vec3dGrid::ConstAccessor acc = omega->getConstAccessor();
    double ours = 0.0, peer = 0.0;
    for (int k = 2; k < kN - 2; ++k)
      for (int j = 2; j < kN - 2; ++j)
        for (int i = 2; i < kN - 2; ++i) {
          double w = 1.0;
          d.vorticity.Evaluate(Centre(i, j, k), w, nullptr, 0);
          ours += w;
          peer += acc.getValue(openvdb::Coord(i, j, k)).length();
        }
    std::printf("interior vorticity sum: ours %.6g, peer %.6g, ours / peer %.4f\n", ours, peer, ours / peer);
  }
  // Every measure's sum to the last bit, to hold a change of the evaluation to the same answers.
  {
    Setup& d = Data();
    const char* names[] = {"vorticity", "helicity", "strain mean", "strain shear"};
    const std::vector<FlowConstraint*> all = d.All();
    for (std::size_t i = 0; i < all.size(); ++i) std::printf("%-12s sum %.17g\n", names[i], OursPass(*all[i], 1));
  }
  const std::map<std::string, double> m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  for (const std::string& mode : benchsupport::Modes(m)) {
    auto ratio = [&](const std::string& a, const std::string& b) {
      if (!m.count(mode + a) || !m.count(mode + b)) return;
      const double ours = m.at(mode + a), peer = m.at(mode + b);
      std::printf("%-28s %8.1f ns/eval  / %-20s %8.1f ns/eval = %.3f  (goal <= 1.0)\n", a.c_str(), ours / kCells,
                  b.c_str(), peer / kCells, ours / peer);
    };
    std::printf("\nRatios of median times%s:\n", mode.empty() ? "" : " (busy)");
    for (const char* t : {"1", "8"}) {
      const std::string peer = std::string("BM_VdbCurlLookup/") + t;
      for (const char* ours : {"BM_Ours/Vorticity/", "BM_Ours/Helicity/", "BM_Ours/StrainMean/", "BM_Ours/StrainShear/"})
        ratio(std::string(ours) + t, peer);
    }
  }
  return 0;
}
