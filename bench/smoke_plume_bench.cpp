// One frame of the smoke plume (gas_plume_fixture.h) at 64 cells a side and a fixed substep count,
// through the whole frame driver, beside the same plume built from OpenVDB 10 tools: per substep
// the sphere's cells set to 1 in both channels, tools::VolumeAdvection (MAC with CLAMP) of the
// density, the temperature and the staggered velocity, each clipped back to the closed box, then
// the gas solver's peer step (gas_peer.h: buoyancy, divergence, Poisson solve, gradient). Both
// restart every frame from the state the plume reached after its warm-up frames; ours and the peer
// run one after the other for each thread count. Prints seconds per frame, the ratio, and our host
// share: the frame's wall time outside the engine objects' stage, bounds and value-range work
// (document evaluation, scene sync, parameter and link broadcasts, scheduling, pool hand-offs,
// status text).
//
//   smoke_plume_bench [--warmup=24] [--substeps=4] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <openvdb/tools/VolumeAdvect.h>

#include "bench_support.h"
#include "fluids/gas_plume_fixture.h"
#include "gas_peer.h"

namespace {

using namespace gas_plume;
using gas_peer::GasPeer;
using Clock = std::chrono::steady_clock;

constexpr int kCells = 64;
constexpr double kAccuracy = 0.55;  // the container setting whose tolerance is gas_peer::kTarget
int g_warmup = 24;
LONG g_substeps = 4;

// Wall time during which at least one engine object is inside its own work; pool workers overlap.
class EngineClock {
 public:
  static void Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) since_ = Clock::now();
  }
  static void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) total_ += Clock::now() - since_;
  }
  static double Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double s = std::chrono::duration<double>(total_).count();
    total_ = Clock::duration::zero();
    return s;
  }

 private:
  static inline std::mutex mutex_;
  static inline int depth_ = 0;
  static inline Clock::time_point since_;
  static inline Clock::duration total_{};
};

struct Timing {
  Timing() { EngineClock::Enter(); }
  ~Timing() { EngineClock::Leave(); }
};

template <class T>
class TimedBase : public T {
 public:
  using T::T;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    Timing t;
    T::ExtendBounds(min, max);
  }
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override {
    Timing t;
    return T::FitToBounds(min, max);
  }
  void UpdateValueRange() override {
    Timing t;
    T::UpdateValueRange();
  }
};

template <class T>
class TimedObject : public TimedBase<T> {
 public:
  using TimedBase<T>::TimedBase;
  void Prepare(int flags) override {
    Timing t;
    T::Prepare(flags);
  }
  void PrepareExecute(int flags) override {
    Timing t;
    T::PrepareExecute(flags);
  }
  void Execute(EvaluationThreadData& data) override {
    Timing t;
    T::Execute(data);
  }
  void Finish() override {
    Timing t;
    T::Finish();
  }
};

template <class T>
using Timed = std::conditional_t<std::is_base_of_v<iObject, T>, TimedObject<T>, TimedBase<T>>;

std::vector<double> Copy(const DGrid& g) { return std::vector<double>(g.cells, g.cells + g.count); }
void Restore(DGrid& g, const std::vector<double>& v) { std::memcpy(g.cells, v.data(), v.size() * sizeof(double)); }

// Our plume after its warm-up; each frame starts again from the grids it had then.
struct Ours {
  Ours()
      : doc(kCells, {.iterations = 100000, .accuracy = kAccuracy, .timeStepMode = 1, .substeps = g_substeps}) {
    hostimpl::SetCPUCount(8);
    for (frame = 0; frame < g_warmup; ++frame)
      if (!doc.StepFrame(frame)) std::fprintf(stderr, "warm-up frame %d failed\n", int(frame));
    for (DGrid* g : doc.Grids()) saved.push_back(Copy(*g));
    step = doc.Scene()->GetFrameTime().step;
  }
  void Restart() {
    const std::vector<DGrid*> grids = doc.Grids();
    for (std::size_t i = 0; i < grids.size(); ++i) Restore(*grids[i], saved[i]);
  }
  bool Frame() { return doc.StepFrame(frame++); }

  PlumeDocument doc;
  LONG frame = 0;
  double step = 0.0;
  std::vector<std::vector<double>> saved;  // u, v, w, density, temperature
};

Ours& OursOnce() {
  static PlumeRegistry registry(kPlumeRows<Timed>);
  static Ours ours;
  return ours;
}

// The same plume in OpenVDB grids, from our warm-up state.
struct Peer {
  Peer() : gas(Make()) {
    Ours& o = OursOnce();
    const DGrid& d = *o.doc.Channel(o.doc.density);
    // The cells whose centres lie in the sphere; the grid emitter fills the same (up to the
    // polygon sphere's facets).
    for (std::int32_t k = 1; k < gas.res.z - 1; ++k)
      for (std::int32_t j = 1; j < gas.res.y - 1; ++j)
        for (std::int32_t i = 1; i < gas.res.x - 1; ++i) {
          const Vec3D<double> p(d.placement.scaledOrigin.x + (i + 0.5) * d.placement.cellSizeAxis.x,
                                d.placement.scaledOrigin.y + (j + 0.5) * d.placement.cellSizeAxis.y,
                                d.placement.scaledOrigin.z + (k + 0.5) * d.placement.cellSizeAxis.z);
          const Vec3D<double> r = p - kSphereCentre;
          if (r.x * r.x + r.y * r.y + r.z * r.z <= kSphereRadius * kSphereRadius) sphere.emplace_back(i, j, k);
        }
    cells = openvdb::MaskGrid::create(false);
    cells->topologyUnion(*gas.density);
    faces = openvdb::MaskGrid::create(false);
    faces->topologyUnion(*gas.velocity);
  }
  static GasPeer Make() {
    Ours& o = OursOnce();
    const DGrid& d = *o.doc.Channel(o.doc.density);
    const std::vector<DGrid*> grids = o.doc.Grids();
    auto face = [&o, &grids](int c, std::int32_t i, std::int32_t j, std::int32_t k) {
      return o.saved[c][std::size_t(grids[c]->Index(i, j, k))];
    };
    auto cell = [&d](const std::vector<double>& v) {
      return [&v, &d](std::int32_t i, std::int32_t j, std::int32_t k) { return v[std::size_t(d.Index(i, j, k))]; };
    };
    return GasPeer(d.Resolution(), kSide / kCells, o.step, kTemperatureCoefficient, kDensityCoefficient, face,
                   cell(o.saved[3]), cell(o.saved[4]));
  }

  void Restart() {
    velocity = gas.velocity->deepCopy();
    density = gas.density->deepCopy();
    temperature = gas.temperature->deepCopy();
  }
  void Substep() {
    auto da = density->getAccessor();
    auto ta = temperature->getAccessor();
    for (const openvdb::Coord& c : sphere) {
      da.setValue(c, 1.0);
      ta.setValue(c, 1.0);
    }
    openvdb::tools::VolumeAdvection<openvdb::Vec3dGrid, true> advection(*velocity);
    advection.setIntegrator(openvdb::tools::Scheme::MAC);
    advection.setLimiter(openvdb::tools::Scheme::CLAMP);
    advection.setSubSteps(1);
    density = advection.advect<openvdb::DoubleGrid, openvdb::tools::Sampler<1, false>>(*density, gas.step);
    temperature = advection.advect<openvdb::DoubleGrid, openvdb::tools::Sampler<1, false>>(*temperature, gas.step);
    openvdb::Vec3dGrid::Ptr moved =
        advection.advect<openvdb::Vec3dGrid, openvdb::tools::Sampler<1, true>>(*velocity, gas.step);
    // Advection dilates by the largest velocity and drops values it finds at the background: the
    // channels stay inside the box, the velocity keeps every face of it.
    density->topologyIntersection(*cells);
    temperature->topologyIntersection(*cells);
    moved->topologyUnion(*faces);
    moved->topologyIntersection(*faces);
    velocity = moved;
    gas.Forces(*velocity, *density, *temperature);
    iterations = gas.Project(*velocity).first;
  }

  GasPeer gas;
  std::vector<openvdb::Coord> sphere;
  openvdb::MaskGrid::Ptr cells, faces;
  openvdb::Vec3dGrid::Ptr velocity;
  openvdb::DoubleGrid::Ptr density, temperature;
  int iterations = 0;
};

Peer& PeerOnce() {
  static Peer peer;
  return peer;
}

struct Figures {
  double frameSeconds = 0.0, engineSeconds = 0.0, worstCfl = 0.0;
  int iterations = 0;
  bool failed = false;
};
std::map<int, Figures> g_ours, g_peer;

double HostShare(const Figures& f) {
  return f.frameSeconds > 0.0 ? 100.0 * (1.0 - f.engineSeconds / f.frameSeconds) : 0.0;
}

void BM_Ours(benchmark::State& st, int threads) {
  Ours& o = OursOnce();
  hostimpl::SetCPUCount(threads);  // the scene takes the count at each frame's start
  Figures& fig = g_ours[threads];  // over every repetition
  for (auto _ : st) {
    st.PauseTiming();
    o.Restart();
    EngineClock::Take();
    const auto start = Clock::now();
    st.ResumeTiming();
    fig.failed |= !o.Frame();
    st.PauseTiming();
    fig.frameSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    fig.engineSeconds += EngineClock::Take();
    for (const SubstepRecord& r : o.doc.Scene()->GetSubstepLog()) fig.worstCfl = std::max(fig.worstCfl, r.cflMeasure);
    st.ResumeTiming();
  }
  fig.iterations = int(o.doc.Solver()->GetProjection().GetCGSolver().GetLastIterations());
  st.counters["host share %"] = HostShare(fig);
  st.counters["iterations"] = fig.iterations;
  if (fig.failed) st.SkipWithError("a frame failed");
}

void BM_Vdb(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  Peer& peer = PeerOnce();
  for (auto _ : st) {
    st.PauseTiming();
    peer.Restart();
    st.ResumeTiming();
    for (LONG s = 0; s < g_substeps; ++s) peer.Substep();
  }
  g_peer[threads].iterations = peer.iterations;
  st.counters["iterations"] = peer.iterations;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--warmup=", 0) == 0)
      g_warmup = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--substeps=", 0) == 0)
      g_substeps = std::max(1, std::atoi(a.c_str() + 11));
    else
      args.push_back(argv[i]);
  }
  // The thread count goes into the names: the median driver keys its figures by name.
  for (int threads : {1, 8}) {
    const std::string arg = "/" + std::to_string(threads);
    benchmark::RegisterBenchmark(("BM_Ours" + arg).c_str(), BM_Ours, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark(("BM_Vdb" + arg).c_str(), BM_Vdb, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  int count = int(args.size());
  const auto t = benchsupport::RunForMedians(count, args.data(), 3);
  auto seconds = [&t](const std::string& name) {
    auto it = t.find(name);
    return it == t.end() ? -1.0 : it->second * 1e-9;
  };
  std::printf("\nOne frame of the %d^3 plume, %d substeps, after %d warm-up frames:\n", kCells, int(g_substeps),
              g_warmup);
  for (int threads : {1, 8}) {
    const std::string arg = "/" + std::to_string(threads);
    const double ours = seconds("BM_Ours" + arg), vdb = seconds("BM_Vdb" + arg);
    if (ours < 0 || vdb < 0) continue;
    const Figures& o = g_ours[threads];
    std::printf("%dT: ours %.3f s/frame (host share %.1f%% over all its frames, worst CFL measure %.2f, %d "
                "iterations in the last substep) | OpenVDB %.3f s/frame (%d iterations) | ratio %.2f\n",
                threads, ours, HostShare(o), o.worstCfl, o.iterations, vdb, g_peer[threads].iterations, ours / vdb);
  }
  return 0;
}
