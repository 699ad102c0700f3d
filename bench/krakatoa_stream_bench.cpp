// Particles through the particle renderer's stream adapter beside a plain copy: one million particles
// of one group read into the renderer's particle buffer with 3 channels (position, velocity,
// emission: 36 bytes each) and with all 11 (colour, normal, emission, absorption, density, lighting,
// eccentricity and both speculars from linked properties, seven properties per particle: 92 bytes
// each), against memcpy of the
// same bytes in the same run. Measured: channel bytes per second of each and their ratio (goal: a
// quarter of the copy's rate with 11 channels). Single-threaded, as the renderer reads a stream.
//
//   krakatoa_stream_bench [--particles=N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "krakatoa/krakatoa_particle_stream.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

using QUARN_GLOBAL::Vec3D;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

std::size_t g_count = 1000000;

struct Fixture {
  std::unique_ptr<ParticleGroup> group;
  std::vector<ParticleGroup*> groups;
  std::vector<LONG> types{0};
  std::unique_ptr<iProperty> color, density, temperature, pressure, viscosity, axis, vorticity;

  Fixture() {
    group = std::make_unique<ParticleGroup>(nullptr, nullptr);
    for (std::size_t i = 0; i < g_count; ++i) {
      TolumParticle* p = group->NewParticle(0);
      const double x = double(i % 1000), y = double((i / 1000) % 1000);
      p->SetPosition(Vec3D<double>{x, y, 1.0});
      p->SetVelocity(Vec3D<double>{0.1, 0.2, 0.3});
      const double s = double(i % 7) * 0.1;
      p->SetScalar(0.5 + s, ParticlePropertyId::Density);
      p->SetScalar(300.0 + s, ParticlePropertyId::Temperature);
      p->SetScalar(0.2 + s, ParticlePropertyId::Pressure);
      p->SetScalar(2.0 + s, ParticlePropertyId::Viscosity);
      p->SetVector(Vec3D<double>{0.2, 0.4, 0.6}, ParticlePropertyId::Color);
      p->SetVector(Vec3D<double>{0.0, 1.0, 0.0}, ParticlePropertyId::Normal);
      p->SetVector(Vec3D<double>{s, 0.5, 0.1}, ParticlePropertyId::AxisX);
    }
    groups.push_back(group.get());
    auto link = [](std::int32_t id) {
      auto p = std::make_unique<iProperty>(nullptr, nullptr);
      p->propertyId = id;
      return p;
    };
    color = link(ParticlePropertyId::Color);
    density = link(ParticlePropertyId::Density);
    temperature = link(ParticlePropertyId::Temperature);
    pressure = link(ParticlePropertyId::Pressure);
    viscosity = link(ParticlePropertyId::Viscosity);
    axis = link(ParticlePropertyId::AxisX);
    vorticity = link(ParticlePropertyId::Vorticity);  // absent: the default stands in
  }

  KrakatoaChannelSettings Three() const { return KrakatoaChannelSettings(); }

  // Each channel from a property of its own, as a user who fills all eleven would link them.
  KrakatoaChannelSettings Eleven() const {
    KrakatoaChannelSettings s;
    s.colorMode = 2;
    s.colorLink.vector = color.get();
    s.shaderIsPhong = true;
    s.emissionLink.vector = axis.get();
    s.emissionHigh = 2.0;
    s.emissionColor = Vec3D<double>{1.0, 0.5, 0.2};
    s.absorptionLink.vector = vorticity.get();
    s.densityLink.scalar = density.get();
    s.lightingLink.scalar = temperature.get();
    s.eccentricityLink.vector = axis.get();
    s.specularLevelLink = pressure.get();
    s.specularPowerLink = viscosity.get();
    return s;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

std::size_t g_bytes[2] = {0, 0};  // channel bytes per particle: 3 channels, 11 channels

void Drain(benchmark::State& state, const KrakatoaChannelSettings& settings, std::size_t& bytesOut) {
  Fixture& f = Shared();
  for (auto _ : state) {
    Krakatoa_Tolum_ParticleStream s(f.groups, f.types, settings);
    std::vector<char> buffer(s.buffer_size());
    std::int64_t n = 0;
    while (s.GetNextParticle(buffer.data())) ++n;
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(n);
    bytesOut = s.buffer_size();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g_count * bytesOut));
}

void BM_Stream3(benchmark::State& state) { Drain(state, Shared().Three(), g_bytes[0]); }
void BM_Stream11(benchmark::State& state) { Drain(state, Shared().Eleven(), g_bytes[1]); }

// The same bytes as the 11-channel stream writes, copied from one array to another.
void BM_Copy(benchmark::State& state) {
  const std::size_t n = g_count * 92;
  std::vector<char> from(n, 1), to(n, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

BENCHMARK(BM_Stream3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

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
  Shared();
  int n = int(args.size());
  const auto medians = benchsupport::RunForMedians(n, args.data(), 5);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double copyNs = median("BM_Copy");
  const double copyRate = copyNs > 0 ? double(g_count * 92) / copyNs : 0.0;  // bytes per ns = GB/s
  std::printf("\n%zu particles; copy %.2f GB/s\n", g_count, copyRate);
  const char* names[2] = {"BM_Stream3", "BM_Stream11"};
  const int channels[2] = {3, 11};
  for (int k = 0; k < 2; ++k) {
    const double ns = median(names[k]);
    if (ns <= 0 || copyRate <= 0) continue;
    const double rate = double(g_count * g_bytes[k]) / ns;
    std::printf("%2d channels: %3zu bytes/particle, %7.1f ns/particle, %.2f GB/s, %.3f of copy%s\n", channels[k],
                g_bytes[k], ns / double(g_count), rate, rate / copyRate,
                channels[k] == 11 ? " (goal >= 0.25)" : "");
  }
  return 0;
}
