// Writes the cached frames of the particle renderer's settings preview: a small ball of particles
// that drifts upwards, as the particle cache writes them ("particlecache" frames, one group), so
// that the preview scene's particle cache plays them back into its particle group.
//
//   particlecache_frames <folder> [frames]
//
// The positions come from a fixed lattice, so every build writes the same bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "caches/cache_name.h"
#include "caches/particle_cacher.h"
#include "core/scene.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// The preview scene's root: domain 20 cells of 0.1 at scale 1 (particlecache.json); the scene
// shows the ball, in simulation units, ten times larger.
constexpr double kDomainSize = 20.0, kScale = 1.0, kCellSize = 0.1;
// The ball: its centre, radius and the lattice step of its particles.
constexpr double kCentre[3] = {0.0, 0.5, 0.0};
constexpr double kRadius = 0.3, kStep = 0.1;
constexpr double kRisePerFrame = 0.02;
constexpr int kType = 2;

bool WriteFrame(const Filename& folder, int frame) {
  GridSpace domain;
  Scene::UpdateDomainGrid(domain, kDomainSize, kScale, kCellSize);
  ParticleGroup group(nullptr, nullptr);
  ParticleFactory* storage = group.GetFactory(kType);
  if (!storage) return false;
  storage->GetGrid() = domain;
  BaseParticleData record;
  const int n = int(std::lround(kRadius / kStep));
  for (int k = -n; k <= n; ++k)
    for (int j = -n; j <= n; ++j)
      for (int i = -n; i <= n; ++i) {
        const double x = i * kStep, y = j * kStep, z = k * kStep;
        if (x * x + y * y + z * z > kRadius * kRadius) continue;
        record.position = Vec3D<double>(kCentre[0] + x, kCentre[1] + y + kRisePerFrame * frame, kCentre[2] + z);
        record.velocity = Vec3D<double>(0.0, kRisePerFrame * 30.0, 0.0);
        if (!storage->Emit(record, 0)) return false;
      }
  CacheNaming naming(String("tolum_particle_c4d"));
  naming.folder = folder;
  naming.SetName(String("particlecache"));
  naming.SetExtensionByFormat(kParticleCacheFormatVersioned);
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!hf || !naming.EnsureCacheFolder(true) || !naming.OpenForWriting(hf, frame, path)) {
    HyperFile::Free(hf);
    return false;
  }
  const std::vector<ParticleCacheGroupRecords> groups = {ChooseParticleCacheRecords(storage, {}, nullptr)};
  bool ok = WriteParticleCacheFrame(hf, domain, groups, nullptr, kParticleCacheFormatVersioned);
  ok = hf->Close() && ok;
  HyperFile::Free(hf);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: particlecache_frames FOLDER [FRAMES]\n");
    return 2;
  }
  const int frames = argc == 3 ? std::atoi(argv[2]) : 3;
  if (frames < 1 || frames > 1000) {
    std::fprintf(stderr, "particlecache_frames: frames must lie in 1..1000\n");
    return 2;
  }
  const Filename folder(argv[1]);
  for (int frame = 0; frame < frames; ++frame)
    if (!WriteFrame(folder, frame)) {
      std::fprintf(stderr, "particlecache_frames: cannot write frame %d into %s\n", frame, argv[1]);
      return 1;
    }
  return 0;
}
