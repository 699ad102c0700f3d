// What proving a played frame costs: the digests of all that the plume's objects keep into the next
// frame (the scene's clock, the gas solver's face grids and speed bound, the channels' grids), taken
// as the frame report takes them, beside one frame of the plume at 64 cells a side through the
// whole frame driver; and the digest of the dam break's water (196,608 liquid particles, each with
// the volume properties' two values), whose frame takes seconds (the README's run times). Goal: the
// digests under 2% of the frame.
//
//   state_digest_bench [--warmup=12] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <random>

#include "bench_support.h"
#include "core/carried_state.h"
#include "fluids/gas_plume_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace gas_plume;
using Clock = std::chrono::steady_clock;

constexpr int kCells = 64;
int g_warmup = 12;

struct Plume {
  Plume() : doc(kCells, {.iterations = 100000, .accuracy = 0.55, .timeStepMode = 1, .substeps = 2}) {
    hostimpl::SetCPUCount(8);
    for (frame = 0; frame < g_warmup; ++frame)
      if (!doc.StepFrame(frame)) std::fprintf(stderr, "warm-up frame %d failed\n", int(frame));
  }
  // Every object's digest, as the frame report takes them.
  std::uint64_t Digests() {
    TolumScene* scene = doc.Scene();
    std::uint64_t all = 0;
    StateDigest clock;
    scene->DigestClock(clock);
    all ^= clock.Value();
    for (LONG category : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(category))
        if (const auto* kept = dynamic_cast<const iCarriedState*>(obj)) {
          StateDigest d;
          kept->DigestKept(d);
          all ^= d.Value();
        }
    return all;
  }
  PlumeDocument doc;
  LONG frame = 0;
};

Plume& PlumeOnce() {
  static PlumeRegistry registry(kPlumeRows<>);
  static Plume plume;
  return plume;
}

void BM_PlumeFrame(benchmark::State& state) {
  Plume& p = PlumeOnce();
  for (auto _ : state) benchmark::DoNotOptimize(p.doc.StepFrame(p.frame++));
}

void BM_PlumeDigests(benchmark::State& state) {
  Plume& p = PlumeOnce();
  for (auto _ : state) benchmark::DoNotOptimize(p.Digests());
}

// The dam break's water at 64 cells a side: 196,608 liquid particles with density (3) and clamped
// density (10).
void BM_DamBreakWaterDigest(benchmark::State& state) {
  static ParticleGroup* water = [] {
    auto* g = new ParticleGroup(nullptr, nullptr);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 196608; ++i) {
      TolumParticle* p = g->NewParticle(1);
      p->position = Vec3D<double>(u(rng), u(rng), u(rng));
      p->velocity = Vec3D<double>(u(rng), u(rng), u(rng));
      p->SetScalar(u(rng), 3);
      p->SetScalar(u(rng), 10);
    }
    return g;
  }();
  for (auto _ : state) {
    StateDigest d;
    water->DigestKept(d);
    benchmark::DoNotOptimize(d.Value());
  }
}

BENCHMARK(BM_PlumeFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlumeDigests)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DamBreakWaterDigest)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--warmup=", 9) == 0) g_warmup = std::atoi(argv[i] + 9);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
