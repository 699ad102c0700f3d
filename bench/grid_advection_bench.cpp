// Grid advection beside OpenVDB's VolumeAdvection on the same values: a 128^3 double density
// holding a slotted sphere, a staggered double velocity of rigid rotation about the box's z axis
// with a CFL number of about 2 at the sphere's far edge. One step of scheme 0 (Euler trace)
// beside SEMI, and of scheme 1 (second-order trace, strength 1) beside MAC with CLAMP, on one and
// two threads (OpenVDB capped to the same count). Then one revolution of each, for the L1 error
// against the start and the extrema. The mass-conserving schemes follow on one thread and on all
// threads: scheme 2 beside MAC and scheme 3 beside BFECC (both with CLAMP), with scheme 0 in the
// same run; for them one revolution also gives the drift of the total and the peak heap a step
// takes. Last, the cooling, dissipation and diffusion passes in bytes per second beside memcpy of
// the same grid. --no_accuracy skips the revolutions; --mass_only keeps only those of the
// mass-conserving set.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <openvdb/openvdb.h>
#include <openvdb/tools/VolumeAdvect.h>

#include "bench_support.h"
#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;

constexpr std::int32_t kN = 128;
constexpr double kCellSize = 1.0 / kN;  // exact in single precision
constexpr std::int64_t kCells = std::int64_t(kN) * kN * kN;
// One revolution in kSteps substeps; the sphere's far edge (0.4 from the axis, 51 cells) moves
// omega x dt x 0.4 / cell = 2 cells a step.
constexpr int kSteps = 161;
constexpr double kDt = 1.0 / 30.0;
const double kOmega = 2.0 * std::numbers::pi / (kSteps * kDt);

// Zalesak's slotted sphere: centre (0.5, 0.75, 0.5), radius 0.15, a slot 0.05 wide cut from the
// bottom up to 0.85.
double Slotted(std::int32_t i, std::int32_t j, std::int32_t k) {
  const double x = (i + 0.5) * kCellSize, y = (j + 0.5) * kCellSize, z = (k + 0.5) * kCellSize;
  const double dx = x - 0.5, dy = y - 0.75, dz = z - 0.5;
  if (dx * dx + dy * dy + dz * dz > 0.15 * 0.15) return 0.0;
  if (std::abs(dx) < 0.025 && y < 0.85) return 0.0;
  return 1.0;
}

// Face velocities of the rotation: u on x faces at (i, j + 0.5), v on y faces at (i + 0.5, j).
double U(std::int32_t, std::int32_t j) { return -kOmega * ((j + 0.5) * kCellSize - 0.5); }
double V(std::int32_t i, std::int32_t) { return kOmega * ((i + 0.5) * kCellSize - 0.5); }

// Our side: a scene with the density channel, a stand-in solver with the rotation, an advection.
struct Ours {
  Ours(LONG scheme, LONG order, LONG threads) : scene(kRows, kDt, kCellSize) {
    scene.scene->SetThreads(threads);
    channel = scene.AddScalarChannel("density", 0.0, 1.0);
    solver = scene.AddSolver("gas", VecInt3D{kN, kN, kN});
    node = scene.Add(kAdvectionNode, "advection");
    hostkit::SetLinkParam(node, GridAdvection::kParamChannel, channel);
    hostkit::SetLinkParam(node, GridAdvection::kParamSolver, solver);
    hostkit::SetParam(node, GridAdvection::kParamScheme, GeData(scheme));
    hostkit::SetParam(node, GridAdvection::kParamTraceOrder, GeData(order));
    hostkit::SetParam(node, GridAdvection::kParamInterpolation, GeData(LONG(0)));
    hostkit::SetParam(node, GridAdvection::kParamStrength, GeData(1.0));
    scene.Build();
    VelocityChannel& v = *scene.Solver(solver)->GetVelocityChannel();
    for (DGrid* g : {v.GetGrid(0), v.GetPreviousGrid(0)}) FillGrid(*g, [](auto i, auto j, auto) { return U(i, j); });
    for (DGrid* g : {v.GetGrid(1), v.GetPreviousGrid(1)}) FillGrid(*g, [](auto i, auto j, auto) { return V(i, j); });
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)}) g->Fill(0.0);
    FillGrid(Density(), Slotted);
  }
  DGrid& Density() { return *scene.Scalar(channel)->GetGrid(0); }
  void Step() { RunSerialIterative(*scene.As<GridAdvection>(node)); }

  OpScene scene;
  BaseObject* channel = nullptr;
  BaseObject* solver = nullptr;
  BaseObject* node = nullptr;
};

// OpenVDB's side: the same values in dense trees, voxel centres on our cell centres.
struct Peer {
  Peer() {
    openvdb::initialize();
    auto transform = openvdb::math::Transform::createLinearTransform(kCellSize);
    transform->postTranslate(openvdb::Vec3d(0.5 * kCellSize));
    density = openvdb::DoubleGrid::create(0.0);
    density->setTransform(transform);
    velocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
    velocity->setTransform(transform->copy());
    velocity->setGridClass(openvdb::GRID_STAGGERED);
    auto d = density->getAccessor();
    auto v = velocity->getAccessor();
    // A staggered voxel holds the components on its lower faces: our u(i,j,k), v(i,j,k), w(i,j,k).
    for (std::int32_t k = -1; k <= kN; ++k)
      for (std::int32_t j = -1; j <= kN; ++j)
        for (std::int32_t i = -1; i <= kN; ++i) v.setValue(openvdb::Coord(i, j, k), openvdb::Vec3d(U(i, j), V(i, j), 0.0));
    for (std::int32_t k = 0; k < kN; ++k)
      for (std::int32_t j = 0; j < kN; ++j)
        for (std::int32_t i = 0; i < kN; ++i) d.setValueOn(openvdb::Coord(i, j, k), Slotted(i, j, k));
  }
  openvdb::DoubleGrid::Ptr Step(const openvdb::DoubleGrid& in, openvdb::tools::Scheme::SemiLagrangian integrator) const {
    openvdb::tools::VolumeAdvection<openvdb::Vec3dGrid, true> adv(*velocity);
    adv.setIntegrator(integrator);
    adv.setLimiter(openvdb::tools::Scheme::CLAMP);
    adv.setSubSteps(1);
    return adv.advect<openvdb::DoubleGrid, openvdb::tools::Sampler<1, false>>(in, kDt);
  }

  openvdb::DoubleGrid::Ptr density;
  openvdb::Vec3dGrid::Ptr velocity;
};

void SetCells(benchmark::State& st) {
  st.counters["ns/cell"] = benchmark::Counter(double(st.iterations() * kCells),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Schemes 2 and 3 run on one worker per host processor: the host's count follows the threads.
struct HostThreads {
  explicit HostThreads(LONG threads) { hostimpl::SetCPUCount(threads); }
  ~HostThreads() { hostimpl::SetCPUCount(0); }
};

// Each side takes one step before the clock starts: a running simulation keeps its work grids from
// step to step, so the first step's allocation is not a step's cost.
void BM_Ours(benchmark::State& st, LONG scheme, LONG order, LONG threads) {
  HostThreads host(threads);
  Ours ours(scheme, order, threads);
  ours.Step();
  for (auto _ : st) ours.Step();
  SetCells(st);
}
void BM_Scheme0(benchmark::State& st, LONG threads) { BM_Ours(st, 0, 0, threads); }
void BM_Scheme1(benchmark::State& st, LONG threads) { BM_Ours(st, 1, 1, threads); }

void BM_Peer(benchmark::State& st, openvdb::tools::Scheme::SemiLagrangian integrator, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  Peer peer;
  benchmark::DoNotOptimize(peer.Step(*peer.density, integrator));
  for (auto _ : st) benchmark::DoNotOptimize(peer.Step(*peer.density, integrator));
  SetCells(st);
}
void BM_VdbSemi(benchmark::State& st, LONG threads) { BM_Peer(st, openvdb::tools::Scheme::SEMI, threads); }
void BM_VdbMac(benchmark::State& st, LONG threads) { BM_Peer(st, openvdb::tools::Scheme::MAC, threads); }
void BM_Scheme2(benchmark::State& st, LONG threads) { BM_Ours(st, 2, 1, threads); }
void BM_Scheme3(benchmark::State& st, LONG threads) { BM_Ours(st, 3, 1, threads); }
void BM_VdbBfecc(benchmark::State& st, LONG threads) { BM_Peer(st, openvdb::tools::Scheme::BFECC, threads); }

// Every thread of the machine, at most 64.
const LONG kAllThreads = LONG(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));

// The channel passes of stage 15 on the same 128^3 grid.
struct ChannelPasses {
  explicit ChannelPasses(LONG threads) : scene(kRows, kDt, kCellSize) {
    scene.scene->SetThreads(threads);
    channel = scene.AddScalarChannel("temperature", 0.0, 1.0);
    scene.AddSolver("gas", VecInt3D{kN, kN, kN});
    cooling = scene.Add(kCoolingNode, "cooling");
    hostkit::SetLinkParam(cooling, GridCooling::kParamTemperature, channel);
    hostkit::SetParam(cooling, GridCooling::kParamRate, GeData(1e-9));
    hostkit::SetParam(cooling, GridCooling::kParamMode, GeData(1.0));
    dissipation = scene.Add(kDissipationNode, "dissipation");
    hostkit::SetLinkParam(dissipation, GridDissipate::kParamChannel, channel);
    hostkit::SetParam(dissipation, GridDissipate::kParamRate, GeData(1e-9));
    diffusion = scene.Add(kDiffusionNode, "diffusion");
    hostkit::SetLinkParam(diffusion, GridDiffusion::kParamChannel, channel);
    hostkit::SetParam(diffusion, GridDiffusion::kParamRate, GeData(1e-3));
    hostkit::SetParam(diffusion, GridDiffusion::kParamMode, GeData(LONG(1)));
    scene.Build();
    FillGrid(*scene.Scalar(channel)->GetGrid(0), [](auto i, auto j, auto k) { return 0.1 + 0.8 * Hash(i, j, k); });
  }
  OpScene scene;
  BaseObject* channel = nullptr;
  BaseObject* cooling = nullptr;
  BaseObject* dissipation = nullptr;
  BaseObject* diffusion = nullptr;
};

void SetBytes(benchmark::State& st) { st.SetBytesProcessed(st.iterations() * kCells * std::int64_t(sizeof(double))); }

void BM_Pass(benchmark::State& st, BaseObject* ChannelPasses::*which, bool iterative) {
  const LONG threads = 1;
  ChannelPasses p(threads);
  iObject& node = *p.scene.As<iObject>(p.*which);
  for (auto _ : st) {
    if (iterative)
      RunIterativePool(node, threads);
    else
      RunPool(node, threads);
  }
  SetBytes(st);
}
void BM_Cooling(benchmark::State& st) { BM_Pass(st, &ChannelPasses::cooling, false); }
void BM_Dissipation(benchmark::State& st) { BM_Pass(st, &ChannelPasses::dissipation, false); }
void BM_Diffusion(benchmark::State& st) { BM_Pass(st, &ChannelPasses::diffusion, true); }
void BM_Memcpy(benchmark::State& st) {
  std::vector<double> a(kCells, 0.5), b(kCells, 0.0);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), kCells * sizeof(double));
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

BENCHMARK_CAPTURE(BM_Scheme0, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSemi, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme0, 2T, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSemi, 2T, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme1, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbMac, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme1, 2T, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbMac, 2T, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme2, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme3, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbBfecc, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme2, AllT, kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbMac, AllT, kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme3, AllT, kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbBfecc, AllT, kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scheme0, AllT, kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cooling)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dissipation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Diffusion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Accuracy {
  double l1 = 0.0, min = 0.0, max = 0.0;
  double drift = 0.0;       // (total after - total before) / total before
  double peakBytes = 0.0;   // largest heap growth during the first step
};

// The heap in use (small blocks and mapped ones), as the C library counts it.
double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks) + double(m.hblkhd);
}

// Samples the heap on a thread of its own while a step runs; the largest growth over the start.
class PeakHeap {
 public:
  PeakHeap() : base_(HeapBytes()), peak_(base_), sampler_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), HeapBytes());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }) {}
  double Stop() {
    stop_ = true;
    sampler_.join();
    return std::max(peak_.load(), HeapBytes()) - base_;
  }

 private:
  double base_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

double SlottedTotal() {
  double total = 0.0;
  for (std::int32_t k = 0; k < kN; ++k)
    for (std::int32_t j = 0; j < kN; ++j)
      for (std::int32_t i = 0; i < kN; ++i) total += Slotted(i, j, k);
  return total;
}

template <class At>
Accuracy Measure(At&& at) {
  Accuracy a{0.0, 1e300, -1e300};
  for (std::int32_t k = 0; k < kN; ++k)
    for (std::int32_t j = 0; j < kN; ++j)
      for (std::int32_t i = 0; i < kN; ++i) {
        const double v = at(i, j, k);
        a.l1 += std::abs(v - Slotted(i, j, k));
        a.min = std::min(a.min, v);
        a.max = std::max(a.max, v);
      }
  a.l1 /= double(kCells);
  return a;
}

Accuracy OursRevolution(LONG scheme, LONG order, LONG threads = 2) {
  HostThreads host(threads);
  Ours ours(scheme, order, threads);
  double peak = 0.0;
  for (int s = 0; s < kSteps; ++s) {
    PeakHeap heap;
    ours.Step();
    if (s == 0) peak = heap.Stop();
    else heap.Stop();
  }
  const DGrid& g = ours.Density();
  Accuracy a = Measure([&](auto i, auto j, auto k) { return g.At(i, j, k); });
  const double total = std::accumulate(g.cells, g.cells + g.count, 0.0), start = SlottedTotal();
  a.drift = (total - start) / start;
  a.peakBytes = peak;
  return a;
}

Accuracy PeerRevolution(openvdb::tools::Scheme::SemiLagrangian integrator, LONG threads = 2) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  Peer peer;
  openvdb::DoubleGrid::Ptr g = peer.density;
  double peak = 0.0;
  for (int s = 0; s < kSteps; ++s) {
    PeakHeap heap;
    g = peer.Step(*g, integrator);
    if (s == 0) peak = heap.Stop();
    else heap.Stop();
  }
  auto acc = g->getConstAccessor();
  Accuracy a = Measure([&](auto i, auto j, auto k) { return acc.getValue(openvdb::Coord(i, j, k)); });
  double total = 0.0;
  for (auto v = g->cbeginValueOn(); v; ++v) total += *v;
  const double start = SlottedTotal();
  a.drift = (total - start) / start;
  a.peakBytes = peak;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  bool accuracy = true, massOnly = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--no_accuracy")
      accuracy = false;
    else if (std::string(argv[i]) == "--mass_only")  // only the revolutions of the mass-conserving set
      massOnly = true;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  const std::map<std::string, double> t = benchsupport::RunForMedians(n, args.data(), 5);
  auto ratio = [&](const char* ours, const char* peer) {
    if (!t.count(ours) || !t.count(peer)) return;
    std::printf("%-22s / %-22s = %.3f\n", ours, peer, t.at(ours) / t.at(peer));
  };
  std::printf("\nTime ratios (ours / OpenVDB; goal at most 0.5):\n");
  ratio("BM_Scheme0/1T", "BM_VdbSemi/1T");
  ratio("BM_Scheme0/2T", "BM_VdbSemi/2T");
  ratio("BM_Scheme1/1T", "BM_VdbMac/1T");
  ratio("BM_Scheme1/2T", "BM_VdbMac/2T");
  std::printf("\nMass-conserving schemes (ours / OpenVDB; goal at most 1.0), %ld threads for AllT:\n", long(kAllThreads));
  ratio("BM_Scheme2/1T", "BM_VdbMac/1T");
  ratio("BM_Scheme3/1T", "BM_VdbBfecc/1T");
  ratio("BM_Scheme2/AllT", "BM_VdbMac/AllT");
  ratio("BM_Scheme3/AllT", "BM_VdbBfecc/AllT");
  std::printf("\nChannel passes against memcpy of the grid (memcpy time / pass time; goal at least 0.5):\n");
  for (const char* pass : {"BM_Cooling", "BM_Dissipation", "BM_Diffusion"})
    if (t.count(pass) && t.count("BM_Memcpy")) std::printf("%-16s %.3f\n", pass, t.at("BM_Memcpy") / t.at(pass));
  if (!accuracy) return 0;
  if (!massOnly) {
    std::printf("\nOne revolution in %d steps, 2 threads (L1: mean |error| per cell; start in [0, 1]):\n", kSteps);
    auto show = [](const char* name, const Accuracy& a) {
      std::printf("%-28s L1 %.6f  min %.6g  max %.6g\n", name, a.l1, a.min, a.max);
    };
    const Accuracy s0 = OursRevolution(0, 0), semi = PeerRevolution(openvdb::tools::Scheme::SEMI);
    const Accuracy s1 = OursRevolution(1, 1), mac = PeerRevolution(openvdb::tools::Scheme::MAC);
    show("scheme 0 (Euler)", s0);
    show("OpenVDB SEMI", semi);
    show("scheme 1 (second order)", s1);
    show("OpenVDB MAC + CLAMP", mac);
    std::printf("L1 ratios (goal at most 1.1): scheme 0 / SEMI = %.3f, scheme 1 / MAC = %.3f\n", s0.l1 / semi.l1,
                s1.l1 / mac.l1);
  }
  std::printf("\nOne revolution, %ld threads, second-order trace for ours (drift: relative change of the total;\n"
              "peak: heap growth during one step):\n", long(kAllThreads));
  auto showMass = [](const char* name, const Accuracy& a) {
    std::printf("%-28s L1 %.6f  drift %+.3e  min %.6g  max %.6g  peak %.1f MB\n", name, a.l1, a.drift, a.min, a.max,
                a.peakBytes / (1024.0 * 1024.0));
    std::fflush(stdout);
  };
  showMass("scheme 2 (mass-conserving)", OursRevolution(2, 1, kAllThreads));
  showMass("OpenVDB MAC + CLAMP", PeerRevolution(openvdb::tools::Scheme::MAC, kAllThreads));
  showMass("scheme 0 (Euler)", OursRevolution(0, 0, kAllThreads));
  showMass("OpenVDB BFECC + CLAMP", PeerRevolution(openvdb::tools::Scheme::BFECC, kAllThreads));
  showMass("scheme 3 (McCormack on it)", OursRevolution(3, 1, kAllThreads));
  return 0;
}
