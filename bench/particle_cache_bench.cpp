// One frame of 10^6 liquid particles (position, velocity, flags, two scalars and one vector each)
// written and read by the particle cache (format 21), beside the same bytes written and read with
// write()/read() in the same folder. Goal: within 1.5x of raw both ways. A load makes a particle
// for every slot; the allocation share is the time of making and freeing 10^6 such particles over
// the time of the load.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "caches/particle_cache_test_scene.h"
#include "raw_io.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::ReadFileRaw;
using benchsupport::Settle;
using benchsupport::WriteFileRaw;
using namespace particle_cache_test;

constexpr int kParticles = 1000000;
constexpr std::int32_t kScalarA = ParticlePropertyId::Density, kScalarB = ParticlePropertyId::Temperature;
constexpr std::int32_t kVector = ParticlePropertyId::Normal;

struct Frame {
  fs::path folder;
  std::unique_ptr<CacheScene> scene;
  BaseObject* group = nullptr;
  std::string bytes;  // the frame file, for the raw peer
  double megabytes = 0.0;
};

Frame& Data() {
  static Frame* frame = [] {
    auto* f = new Frame;
    f->folder = fs::temp_directory_path() / ("particle_cache_bench_" + std::to_string(getpid()));
    fs::remove_all(f->folder);
    fs::create_directories(f->folder);
    f->scene = std::make_unique<CacheScene>(f->folder);
    f->group = f->scene->AddGroup("water");
    f->scene->AddProperty(kScalarPropertyNode, kScalarA);
    f->scene->AddProperty(kScalarPropertyNode, kScalarB);
    f->scene->AddProperty(kVectorPropertyNode, kVector);
    f->scene->Build();
    ParticleFactory& s = f->scene->Storage(f->group);
    s.DestroyAllParticles();
    s.cells.assign(1, {});
    s.freeSlots.assign(1, 0);
    s.cells[0].reserve(kParticles);
    for (int i = 0; i < kParticles; ++i) {
      const double x = (i % 100) * 0.01, y = ((i / 100) % 100) * 0.01, z = (i / 10000) * 0.01;
      auto* p = new TolumParticle(Vec3D<double>(x, y, z), Vec3D<double>(0.1 * y, -0.2, 0.1 * x));
      p->id = std::int32_t(s.nextId++);
      p->SetScalar(1000.0 + x, kScalarA);
      p->SetScalar(300.0 + y, kScalarB);
      p->SetVector(Vec3D<double>(x, y, z), kVector);
      s.cells[0].push_back(p);
    }
    s.UpdateBounds();
    f->scene->SetFrame(0);
    f->scene->Run(kStageLoadCache);  // parameters, links and the naming object
    f->scene->f.scene->SetStage(kStageSaveCache);
    f->scene->Cache()->Prepare(0);
    f->scene->Cache()->WriteFrame();
    std::ifstream in(f->folder / "drops00000.cache", std::ios::binary);
    f->bytes.assign(std::istreambuf_iterator<char>(in), {});
    f->megabytes = double(f->bytes.size()) / 1e6;
    f->scene->f.scene->SetStage(kStageEmitters);
    return f;
  }();
  return *frame;
}

fs::path FramePath() { return Data().folder / "drops00000.cache"; }
fs::path RawPath() { return Data().folder / "raw.bin"; }

void BM_CacheWrite(benchmark::State& state) {
  Data().scene->f.scene->SetStage(kStageSaveCache);
  for (auto _ : state) benchmark::DoNotOptimize(Data().scene->Cache()->WriteFrame());
  Data().scene->f.scene->SetStage(kStageEmitters);
}

// The write without the file system: the same frame encoded into /dev/null.
void BM_CacheEncode(benchmark::State& state) {
  Frame& f = Data();
  std::vector<iProperty*> properties;
  for (BaseObject* op : f.scene->properties)
    if (auto* p = dynamic_cast<iProperty*>(f.scene->f.Obj(op))) properties.push_back(p);
  ParticleFactory& s = f.scene->Storage(f.group);
  for (auto _ : state) {
    HyperFile hf;
    bool ok = hf.Open(kCacheFileIdent, Filename(fs::path("/dev/null")), FILEOPEN_WRITE, FILEDIALOG_NONE) &&
              WriteParticleCacheFrame(&hf, GridSpace(), {ChooseParticleCacheRecords(&s, {}, nullptr)}, &properties,
                                      kParticleCacheFormatVersioned);
    ok = hf.Close() && ok;
    if (!ok) state.SkipWithError("the frame could not be encoded");
  }
}

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) WriteFileRaw(RawPath(), Data().bytes);
}

void BM_CacheRead(benchmark::State& state) {
  Settle(FramePath());
  for (auto _ : state) Data().scene->Cache()->LoadFrame();
  if (Slots(Data().scene->Storage(Data().group)) != kParticles) state.SkipWithError("the load lost particles");
}

void BM_RawRead(benchmark::State& state) {
  Settle(RawPath());
  std::string buffer(Data().bytes.size(), '\0');
  for (auto _ : state) ReadFileRaw(RawPath(), buffer);
}

// What a load spends on particles alone: made with the stored properties, then freed.
void BM_MakeAndFreeParticles(benchmark::State& state) {
  std::vector<TolumParticle*> made(kParticles);
  for (auto _ : state) {
    for (TolumParticle*& p : made) {
      p = new TolumParticle();
      p->SetScalar(1.0, kScalarA);
      p->SetScalar(2.0, kScalarB);
      p->SetVector(Vec3D<double>(1, 2, 3), kVector);
    }
    for (TolumParticle* p : made) {
      p->DiscardProperties();
      delete p;
    }
  }
}

#define ONCE(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
ONCE(BM_CacheWrite);
ONCE(BM_CacheEncode);
ONCE(BM_RawWrite);
ONCE(BM_CacheRead);
ONCE(BM_RawRead);
ONCE(BM_MakeAndFreeParticles);

}  // namespace

int main(int argc, char** argv) {
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  const Frame& f = Data();
  std::printf("\nframe: %d particles, %.1f MB\n", kParticles, f.megabytes);
  benchsupport::PrintCacheTable(m, f.megabytes, "BM_MakeAndFreeParticles");
  std::error_code ec;
  fs::remove_all(f.folder, ec);
  return 0;
}
