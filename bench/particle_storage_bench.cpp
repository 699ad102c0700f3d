// Particle storage at scale beside plain arrays, in the same run: ten million particles emitted into
// one factory, without properties and with three scalar properties (radius, density, temperature);
// the peer keeps positions and velocities in flat arrays and each property in a typed array beside
// them. Measured: bytes per particle from the host allocator's accounting, peak resident memory,
// time to emit, and time to sum one property over all particles.
//
// Memory is measured first, each case in a child process of its own so that no case inherits the
// pool blocks of another; the emission there is timed once, cold. The medians of the timed
// benchmarks follow (warm: the pool keeps its blocks and the peer its arrays between iterations).
//
//   particle_storage_bench [--particles=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/memory.h"
#include "particles/particle_factory.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::BaseParticleData;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyId;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;
using V = Vec3D<double>;

std::size_t g_count = 10000000;
constexpr std::int32_t kIds[3] = {ParticlePropertyId::Radius, ParticlePropertyId::Density,
                                  ParticlePropertyId::Temperature};

// Cheap, distinct values, so that the loops measure storage rather than a random generator.
V PositionOf(std::size_t i) { return V(double(i % 1000) * 1e-3, double((i / 1000) % 1000) * 1e-3, double(i) * 1e-7); }
double ValueOf(std::size_t i, int k) { return double(i % 97) * 0.01 + k; }

void EmitOurs(ParticleFactory& f, int properties) {
  f.ResizeCells(1, false);
  BaseParticleData record;
  for (std::size_t i = 0; i < g_count; ++i) {
    record.position = PositionOf(i);
    TolumParticle* p = f.Emit(record, 0);
    if (!p) std::abort();
    for (int k = 0; k < properties; ++k) p->SetScalar(ValueOf(i, k), kIds[k]);
  }
}

struct PlainParticles {
  std::vector<V> positions, velocities;
  std::vector<double> values[3];

  void Clear() {
    positions.clear();
    velocities.clear();
    for (auto& v : values) v.clear();
  }
};

void EmitPlain(PlainParticles& plain, int properties) {
  for (std::size_t i = 0; i < g_count; ++i) {
    plain.positions.push_back(PositionOf(i));
    plain.velocities.push_back(V());
    for (int k = 0; k < properties; ++k) plain.values[k].push_back(ValueOf(i, k));
  }
}

double SumOurs(const ParticleFactory& f) {
  double sum = 0.0;
  for (const TolumParticle* p : *f.GetCell(0)) sum += p->GetScalar(0.0, ParticlePropertyId::Density);
  return sum;
}

double SumPlain(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::size_t PeakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::size_t(u.ru_maxrss) * 1024;
}

std::size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct MemoryCase {
  double hostBytes = 0;     // host allocator, per particle
  double cellBytes = 0;     // the cell's pointer list, per particle
  double heldBytes = 0;     // the factory's own figure, per particle
  double heapBytes = 0;     // everything malloc holds, per particle
  double peakResident = 0;  // bytes, of the child process
  double emitSeconds = 0;
  double plainEmitSeconds = 0;
  double plainPeakResident = 0;
};

// Runs one memory case in a child process and reads its figures back through a pipe.
bool MeasureInChild(int properties, bool plain, MemoryCase& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    MemoryCase m;
    const double n = double(g_count);
    if (plain) {
      PlainParticles arrays;
      const auto start = std::chrono::steady_clock::now();
      EmitPlain(arrays, properties);
      m.plainEmitSeconds = Seconds(start);
      m.plainPeakResident = double(PeakResidentBytes());
    } else {
      const std::size_t host0 = hostimpl::LiveAllocationBytes(), heap0 = HeapInUse();
      auto* f = new ParticleFactory;
      const auto start = std::chrono::steady_clock::now();
      EmitOurs(*f, properties);
      m.emitSeconds = Seconds(start);
      m.hostBytes = double(hostimpl::LiveAllocationBytes() - host0) / n;
      m.cellBytes = double(f->GetCell(0)->capacity() * sizeof(TolumParticle*)) / n;
      m.heldBytes = double(f->HeldBytes()) / n;
      m.heapBytes = double(HeapInUse() - heap0) / n;
      m.peakResident = double(PeakResidentBytes());
    }
    const bool ok = write(fds[1], &m, sizeof m) == ssize_t(sizeof m);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  MemoryCase m;
  const bool ok = read(fds[0], &m, sizeof m) == ssize_t(sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (plain) {
    out.plainEmitSeconds = m.plainEmitSeconds;
    out.plainPeakResident = m.plainPeakResident;
  } else {
    const double plainEmit = out.plainEmitSeconds, plainPeak = out.plainPeakResident;
    out = m;
    out.plainEmitSeconds = plainEmit;
    out.plainPeakResident = plainPeak;
  }
  return true;
}

// ---- timed benchmarks ----

void TimeEmitOurs(benchmark::State& state, int properties) {
  static ParticleFactory f;  // keeps its cell's list between iterations, as the peer its arrays
  for (auto _ : state) {
    EmitOurs(f, properties);
    benchmark::DoNotOptimize(f.GetCell(0)->data());
    state.PauseTiming();
    f.DestroyAllParticles();
    state.ResumeTiming();
  }
}

void TimeEmitPlain(benchmark::State& state, int properties) {
  static PlainParticles plain;  // keeps its arrays between iterations, as the pool keeps its blocks
  for (auto _ : state) {
    plain.Clear();
    EmitPlain(plain, properties);
    benchmark::DoNotOptimize(plain.positions.data());
  }
}

void BM_EmitBare_Ours(benchmark::State& state) { TimeEmitOurs(state, 0); }
void BM_EmitBare_Plain(benchmark::State& state) { TimeEmitPlain(state, 0); }
void BM_EmitThree_Ours(benchmark::State& state) { TimeEmitOurs(state, 3); }
void BM_EmitThree_Plain(benchmark::State& state) { TimeEmitPlain(state, 3); }

ParticleFactory& SumFactory() {
  static ParticleFactory* f = [] {
    auto* made = new ParticleFactory;
    EmitOurs(*made, 3);
    return made;
  }();
  return *f;
}

const std::vector<double>& SumValues() {
  static const std::vector<double> values = [] {
    std::vector<double> v(g_count);
    for (std::size_t i = 0; i < g_count; ++i) v[i] = ValueOf(i, 1);
    return v;
  }();
  return values;
}

double g_sumOurs = 0.0, g_sumPlain = 0.0;

void BM_Sum_Ours(benchmark::State& state) {
  const ParticleFactory& f = SumFactory();
  for (auto _ : state) {
    g_sumOurs = SumOurs(f);
    benchmark::DoNotOptimize(g_sumOurs);
  }
}

void BM_Sum_Plain(benchmark::State& state) {
  const auto& values = SumValues();
  for (auto _ : state) {
    g_sumPlain = SumPlain(values);
    benchmark::DoNotOptimize(g_sumPlain);
  }
}

BENCHMARK(BM_EmitBare_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitBare_Plain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitThree_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitThree_Plain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sum_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sum_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--particles=", 12) == 0) {
      g_count = std::size_t(std::strtoull(argv[i] + 12, nullptr, 10));
      continue;
    }
    args.push_back(argv[i]);
  }
  if (g_count == 0) return 1;

  std::printf("%zu particles in one factory cell\n\n", g_count);
  std::printf("%-22s %12s %12s %12s %12s %12s %12s %14s %12s\n", "memory (cold, child)", "host B/p", "cell B/p",
              "total B/p", "held B/p", "malloc B/p", "peak RSS MB", "plain RSS MB", "emit s");
  for (int properties : {0, 3}) {
    MemoryCase m;
    if (!MeasureInChild(properties, true, m) || !MeasureInChild(properties, false, m)) {
      std::printf("memory case with %d properties failed\n", properties);
      return 1;
    }
    const std::string name = properties ? "three scalar properties" : "no properties";
    std::printf("%-22s %12.1f %12.1f %12.1f %12.1f %12.1f %12.0f %14.0f %6.3f/%.3f\n", name.c_str(), m.hostBytes,
                m.cellBytes, m.hostBytes + m.cellBytes, m.heldBytes, m.heapBytes, m.peakResident / 1048576.0,
                m.plainPeakResident / 1048576.0, m.emitSeconds, m.plainEmitSeconds);
  }
  std::printf("(total = host allocator + the cell's pointer list; held = the factory's own figure; "
              "emit = ours/plain, seconds; goals <= 96 and <= 256 bytes)\n\n");
  std::fflush(stdout);

  int n = int(args.size());
  const auto medians = benchsupport::RunForMedians(n, args.data(), 5);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second * 1e-6;
  };
  auto ratio = [&](const char* what, const char* ours, const char* plain, double goal) {
    const double a = median(ours), b = median(plain);
    if (a > 0 && b > 0)
      std::printf("%-28s ours %9.1f ms   plain arrays %9.1f ms   ratio %6.2f (goal <= %.0f)\n", what, a, b, a / b, goal);
  };
  std::printf("\nmedians (warm)\n");
  ratio("emit, no properties", "BM_EmitBare_Ours", "BM_EmitBare_Plain", 3);
  ratio("emit, three scalars", "BM_EmitThree_Ours", "BM_EmitThree_Plain", 3);
  ratio("sum of one property", "BM_Sum_Ours", "BM_Sum_Plain", 5);
  if (g_sumOurs != g_sumPlain) std::printf("sums differ: %.17g against %.17g\n", g_sumOurs, g_sumPlain);
  std::printf("peak resident memory of this process: %.0f MB\n", double(PeakResidentBytes()) / 1048576.0);
  return 0;
}
