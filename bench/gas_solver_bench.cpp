// One gas solver substep beside the same work built from OpenVDB 10, on the state of a smoke plume:
// a document whose gas container (N cells a side, every side closed) holds a sphere volume that a
// grid emitter fills with density and temperature every substep, buoyancy on the force list and
// advection of both channels and of the velocity, run for some frames first. The substep is the
// force stage with that one buoyancy force, then the pressure stage: free-slip walls, the
// conjugate gradient with its incomplete-Cholesky factor to max|r| <= 1e-8 max|b|, the
// extrapolation and the no-slip walls. The peer takes the same velocities and channels: buoyancy
// through tools::foreach, tools::divergence, the Poisson solve with an incomplete-Cholesky
// preconditioner to the same residual, the pressure gradient subtracted. Both restart from the
// same state every iteration; ours and the peer run one after the other for each size and thread
// count. Prints ms per substep, iterations, max |div| after, the ratio, and the force passes'
// bytes per second against memcpy.
//
//   gas_solver_bench [--frames64=24] [--frames128=8] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fluids/gas_plume_fixture.h"
#include "gas_peer.h"

namespace {

using namespace gas_plume;
using gas_peer::GasPeer;
using gas_peer::MaxDivergence;

constexpr double kAccuracy = 0.55;  // the container setting whose tolerance is gas_peer::kTarget

std::map<int, int> g_frames = {{64, 24}, {128, 8}};

// The plume document of one size, stepped some frames; the grids it had then, to restart from.
struct Plume {
  explicit Plume(int n) : doc(n, {.iterations = 100000, .accuracy = kAccuracy}), cells(n) {
    hostimpl::SetCPUCount(8);
    for (frame = 0; frame < g_frames[n]; ++frame) StepFrame();
    step = Scene()->GetFrameTime().step;
    for (int c = 0; c < 3; ++c) saved[c] = Copy(*Solver()->GetVelocityChannel()->GetGrid(c));
    savedDensity = Copy(Channel(doc.density));
    savedTemperature = Copy(Channel(doc.temperature));
    workers = 8;
  }

  void StepFrame() {
    if (!doc.StepFrame(frame)) std::fprintf(stderr, "frame %d of the %d plume failed\n", frame, cells);
  }
  TolumScene* Scene() { return doc.Scene(); }
  FluidSolver* Solver() { return doc.Solver(); }
  DGrid& Channel(BaseObject* host) { return *doc.Channel(host); }
  static std::vector<double> Copy(const DGrid& g) { return std::vector<double>(g.cells, g.cells + g.count); }
  static void Restore(DGrid& g, const std::vector<double>& v) { std::memcpy(g.cells, v.data(), v.size() * sizeof(double)); }

  // The scene's worker count follows the host's at a frame's start: one more frame, then the
  // saved grids again (the plume is alike for any worker count, so the state is the same).
  void UseWorkers(int n) {
    if (workers == n) return;
    hostimpl::SetCPUCount(n);
    StepFrame();
    ++frame;
    workers = n;
  }
  // The solver as between stages 5 and 11 of a substep, on the saved state.
  FluidSolver& Begin() {
    // The frame's end released every link; the frame's start resolves them again.
    Scene()->SetStage(kStageStartSimulation);
    Scene()->BroadcastStage();
    FluidSolver& s = *Solver();
    Restore(Channel(doc.density), savedDensity);
    Restore(Channel(doc.temperature), savedTemperature);
    Scene()->GetFrameTime().step = step;
    s.SetState(kStateDataReady | kStateDirty, true);
    s.GetGridBoundary()->SetState(kStateDataReady, true);
    Stage(s, kStageEmitters);  // the pool, the boundary and the face fractions
    return s;
  }
  void RestoreVelocity() {
    for (int c = 0; c < 3; ++c) Restore(*Solver()->GetVelocityChannel()->GetGrid(c), saved[c]);
  }
  void End(FluidSolver& s) {
    Stage(s, kStageFlip);
    s.SetState(kStateDataReady, true);
  }
  // One stage of the solver as the scene runs a serial object.
  void Stage(FluidSolver& s, LONG stage) {
    Scene()->SetStage(stage);
    EvaluationThreadData serial;
    serial.lastThread = TRUE;
    s.Prepare(0);
    s.PrepareExecute(0);
    s.Execute(serial);
    s.Finish();
  }

  PlumeDocument doc;
  int cells;
  int frame = 0;
  int workers = 0;
  double step = 0.0;
  std::vector<double> saved[3], savedDensity, savedTemperature;
};

Plume& PlumeOf(int n) {
  static PlumeRegistry registry(kPlumeRows<>);
  static std::map<int, std::unique_ptr<Plume>> plumes;
  auto& p = plumes[n];
  if (!p) p = std::make_unique<Plume>(n);
  return *p;
}

struct Figures {
  int iterations = 0;
  double maxDivBefore = 0.0, maxDivAfter = 0.0, residual = 0.0;
};
std::map<std::string, Figures> g_figures;

std::string Key(const char* who, int n, int threads) {
  return std::string(who) + "/" + std::to_string(n) + "/" + std::to_string(threads);
}

void BM_Ours(benchmark::State& st, int n, int threads) {
  Plume& p = PlumeOf(n);
  p.UseWorkers(threads);
  FluidSolver& s = p.Begin();
  for (auto _ : st) {
    st.PauseTiming();
    p.RestoreVelocity();
    st.ResumeTiming();
    p.Stage(s, kStageForcesEmission);
    p.Stage(s, kStagePressure);
  }
  Figures& fig = g_figures[Key("ours", n, threads)];
  fig.iterations = int(s.GetProjection().GetCGSolver().GetLastIterations());
  VelocityChannel& v = *s.GetVelocityChannel();
  const DGrid* g[3] = {v.GetGrid(0), v.GetGrid(1), v.GetGrid(2)};
  auto face = [&](int c, LONG i, LONG j, LONG k) { return g[c]->At(i, j, k); };
  fig.maxDivAfter = MaxDivergence(g[0]->Resolution() - VecInt3D{1, 0, 0}, kSide / n, face);
  p.End(s);
  st.counters["iterations"] = fig.iterations;
  st.counters["max|div|"] = fig.maxDivAfter;
}

void BM_OurForces(benchmark::State& st, int n, int threads) {
  Plume& p = PlumeOf(n);
  p.UseWorkers(threads);
  FluidSolver& s = p.Begin();
  p.RestoreVelocity();
  for (auto _ : st) p.Stage(s, kStageForcesEmission);
  p.End(s);
  // Density and temperature read, v read and written.
  st.SetBytesProcessed(st.iterations() * std::int64_t(p.savedDensity.size()) * 4 * std::int64_t(sizeof(double)));
}

// The peer on the saved state of the plume.
GasPeer MakePeer(int n) {
  Plume& p = PlumeOf(n);
  FluidSolver& s = *p.Solver();
  const DGrid& dg = p.Channel(p.doc.density);
  auto at = [&](const std::vector<double>& v, LONG i, LONG j, LONG k) { return v[std::size_t(dg.Index(i, j, k))]; };
  return GasPeer(
      s.GetVelocityChannel()->GetGrid(0)->Resolution() - VecInt3D{1, 0, 0}, kSide / n, p.step, kTemperatureCoefficient,
      kDensityCoefficient,
      [&](int c, LONG i, LONG j, LONG k) {
        return p.saved[c][std::size_t(s.GetVelocityChannel()->GetGrid(c)->Index(i, j, k))];
      },
      [&](LONG i, LONG j, LONG k) { return at(p.savedDensity, i, j, k); },
      [&](LONG i, LONG j, LONG k) { return at(p.savedTemperature, i, j, k); });
}

GasPeer& PeerOf(int n) {
  static std::map<int, std::unique_ptr<GasPeer>> peers;
  auto& p = peers[n];
  if (!p) p = std::make_unique<GasPeer>(MakePeer(n));
  return *p;
}

void BM_Vdb(benchmark::State& st, int n, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  GasPeer& peer = PeerOf(n);
  openvdb::Vec3dGrid::Ptr v;
  std::pair<int, double> solved{0, 0.0};
  for (auto _ : st) {
    st.PauseTiming();
    v = peer.velocity->deepCopy();
    st.ResumeTiming();
    peer.Forces(*v);
    solved = peer.Project(*v);
  }
  Figures& fig = g_figures[Key("vdb", n, threads)];
  fig.iterations = solved.first;
  fig.residual = solved.second;
  fig.maxDivBefore = peer.before;
  fig.maxDivAfter = peer.MaxDivergenceOf(*v);
  st.counters["iterations"] = fig.iterations;
  st.counters["max|div|"] = fig.maxDivAfter;
  st.counters["residual"] = fig.residual;
}

void BM_VdbForces(benchmark::State& st, int n, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  GasPeer& peer = PeerOf(n);
  openvdb::Vec3dGrid::Ptr v = peer.velocity->deepCopy();
  for (auto _ : st) peer.Forces(*v);
  st.SetBytesProcessed(st.iterations() * std::int64_t(peer.res.x) * peer.res.y * peer.res.z * 4 *
                       std::int64_t(sizeof(double)));
}

// memcpy of one grid of the size: read and written.
void BM_Memcpy(benchmark::State& st, int side) {
  const int n = side + 2;
  const std::size_t count = std::size_t(n) * n * n;
  std::vector<double> a(count, 0.5), b(count, 0.0);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), count * sizeof(double));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * std::int64_t(count) * 2 * std::int64_t(sizeof(double)));
}

// The sizes and thread counts go into the names: the median driver keys its figures by name.
void Register() {
  for (int n : {64, 128})
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      benchmark::RegisterBenchmark(("BM_Ours" + arg).c_str(), BM_Ours, n, threads)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("BM_Vdb" + arg).c_str(), BM_Vdb, n, threads)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("BM_OurForces" + arg).c_str(), BM_OurForces, n, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_VdbForces" + arg).c_str(), BM_VdbForces, n, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  for (int n : {64, 128})
    benchmark::RegisterBenchmark(("BM_Memcpy/" + std::to_string(n)).c_str(), BM_Memcpy, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--frames64=", 0) == 0)
      g_frames[64] = std::max(1, std::atoi(a.c_str() + 11));
    else if (a.rfind("--frames128=", 0) == 0)
      g_frames[128] = std::max(1, std::atoi(a.c_str() + 12));
    else
      args.push_back(argv[i]);
  }
  Register();
  int count = int(args.size());
  const auto t = benchsupport::RunForMedians(count, args.data(), 5);
  auto ms = [&t](const std::string& name) {
    auto it = t.find(name);
    return it == t.end() ? -1.0 : it->second * 1e-6;
  };
  std::printf("\nOne substep on the plume (frames run first: %d at 64, %d at 128):\n", g_frames[64], g_frames[128]);
  for (int n : {64, 128})
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      const double ours = ms("BM_Ours" + arg), vdb = ms("BM_Vdb" + arg);
      if (ours < 0 || vdb < 0) continue;
      const Figures& o = g_figures[Key("ours", n, threads)];
      const Figures& v = g_figures[Key("vdb", n, threads)];
      std::printf("%3d^3 %dT: ours %8.1f ms, %4d iterations, max|div| %.2e | OpenVDB %8.1f ms, %4d iterations, "
                  "residual %.1e, max|div| %.2e (before %.2e) | ratio %.2f\n",
                  n, threads, ours, o.iterations, o.maxDivAfter, vdb, v.iterations, v.residual, v.maxDivAfter,
                  v.maxDivBefore, ours / vdb);
    }
  std::printf("\nForce passes (bytes: density, temperature and v read, v written) against memcpy (read + write):\n");
  for (int n : {64, 128}) {
    const std::string m = "BM_Memcpy/" + std::to_string(n);
    if (ms(m) < 0) continue;
    const double cells = std::pow(double(n + 2), 3.0);
    const double copyRate = cells * 16.0 / (ms(m) * 1e-3) * 1e-9;
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      const double ours = ms("BM_OurForces" + arg), vdb = ms("BM_VdbForces" + arg);
      if (ours < 0 || vdb < 0) continue;
      const double oursRate = cells * 32.0 / (ours * 1e-3) * 1e-9, vdbRate = cells * 32.0 / (vdb * 1e-3) * 1e-9;
      std::printf("%3d^3 %dT: ours %6.2f ms %6.2f GB/s | OpenVDB %6.2f ms %6.2f GB/s | memcpy %6.2f GB/s | "
                  "ours / memcpy %.2f\n",
                  n, threads, ours, oursRate, vdb, vdbRate, copyRate, oursRate / copyRate);
    }
  }
  return 0;
}
