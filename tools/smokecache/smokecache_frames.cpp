// Writes the cached frames of the material preview scene: a small procedural smoke column
// ("smoke" frames: the smoke channel) and a flame at its foot ("fire" frames: temperature and
// fire channels), 32 cells a side, as the grid cache writes them, so that the scene's cache nodes
// play them back like a simulation of their own.
//
//   smokecache_frames <folder> [frames]
//
// The fields come from a fixed lattice hash, so every build writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "caches/cache_name.h"
#include "caches/grid_cacher.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr std::int32_t kCells = 32;
// The preview scene's units: cells of 0.1, document and simulation units alike (domain and scale
// 1), the column standing on the origin.
constexpr float kCellSize = 0.1f;
constexpr double kSpacing = 0.1;

double Hash(std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint32_t h = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^ std::uint32_t(k) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return double(h & 0xffffffu) / double(0xffffff);
}

// Smooth value noise in [0, 1].
double ValueNoise(double x, double y, double z) {
  const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  const std::int32_t i = std::int32_t(fx), j = std::int32_t(fy), k = std::int32_t(fz);
  auto fade = [](double t) { return t * t * (3.0 - 2.0 * t); };
  const double u = fade(x - fx), v = fade(y - fy), w = fade(z - fz);
  double r = 0.0;
  for (int c = 0; c < 8; ++c) {
    const int a = c & 1, b = (c >> 1) & 1, d = c >> 2;
    r += (a ? u : 1.0 - u) * (b ? v : 1.0 - v) * (d ? w : 1.0 - w) * Hash(i + a, j + b, k + d);
  }
  return r;
}

double Turbulence(double x, double y, double z) {
  double sum = 0.0, amplitude = 0.5, frequency = 1.0;
  for (int o = 0; o < 3; ++o) {
    sum += amplitude * ValueNoise(x * frequency, y * frequency, z * frequency);
    amplitude *= 0.5;
    frequency *= 2.0;
  }
  return sum / 0.875;
}

CacheGrid* NewGrid() {
  const Vec3D<double> size{kCells * kSpacing, kCells * kSpacing, kCells * kSpacing};
  const Vec3D<double> origin{-0.5 * size.x, 0.0, -0.5 * size.z};
  return CacheGrid::Create(VecInt3D{kCells, kCells, kCells}, size, kCellSize, 0, origin);
}

// Cell coordinates scaled to [0, 1] with x and z about the column's axis.
struct Point {
  double x, y, z, r;
};
Point At(std::int32_t i, std::int32_t j, std::int32_t k) {
  const double x = (i + 0.5) / kCells - 0.5, y = (j + 0.5) / kCells, z = (k + 0.5) / kCells - 0.5;
  return {x, y, z, std::sqrt(x * x + z * z)};
}

// A column that widens and thins upwards, torn by noise; it rises with the frames.
double Smoke(const Point& p, int frame) {
  const double rise = 0.04 * frame;
  const double radius = 0.12 + 0.22 * p.y;
  const double n = Turbulence(4.0 * p.x + 7.0, 4.0 * (p.y - rise) + 3.0, 4.0 * p.z + 11.0);
  const double edge = 1.0 - (p.r + 0.12 * (n - 0.5)) / radius;
  const double height = std::clamp((0.85 + rise - p.y) / 0.2, 0.0, 1.0) * std::clamp((p.y - 0.04) / 0.08, 0.0, 1.0);
  return std::clamp(edge * 2.5, 0.0, 1.0) * height * (0.55 + 0.45 * n);
}

// Degrees Celsius: hot at the foot of the column, cooling with height.
double Temperature(const Point& p, int frame) {
  const double n = Turbulence(5.0 * p.x + 1.0, 5.0 * p.y - 0.3 * frame + 5.0, 5.0 * p.z + 2.0);
  const double core = 1.0 - (p.r + 0.08 * (n - 0.5)) / (0.16 + 0.1 * p.y);
  return 1600.0 * std::clamp(core * 2.0, 0.0, 1.0) * std::exp(-3.0 * p.y) * (0.6 + 0.4 * n);
}

bool WriteFrame(const Filename& folder, const char* name, int frame, const std::vector<const CacheGrid*>& grids) {
  CacheNaming naming(String("tolum_grid_c4d"));
  naming.folder = folder;
  naming.SetName(String(name));
  naming.SetExtensionByFormat(kGridCacheFormatBase);
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!hf || !naming.EnsureCacheFolder(true) || !naming.OpenForWriting(hf, frame, path)) {
    HyperFile::Free(hf);
    return false;
  }
  GridSpace domain = grids.front()->placement;
  std::vector<CacheGridSet> objects;
  for (const CacheGrid* g : grids) objects.push_back({g, nullptr, nullptr});
  bool ok = WriteGridCacheFrame(hf, domain, objects, true);
  ok = hf->Close() && ok;
  HyperFile::Free(hf);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: smokecache_frames FOLDER [FRAMES]\n");
    return 2;
  }
  const int frames = argc == 3 ? std::atoi(argv[2]) : 4;
  if (frames < 1 || frames > 1000) {
    std::fprintf(stderr, "smokecache_frames: frames must lie in 1..1000\n");
    return 2;
  }
  const Filename folder(argv[1]);
  for (int frame = 0; frame < frames; ++frame) {
    CacheGrid* smoke = NewGrid();
    CacheGrid* temperature = NewGrid();
    CacheGrid* fire = NewGrid();
    if (!smoke || !temperature || !fire) {
      std::fprintf(stderr, "smokecache_frames: out of memory\n");
      return 1;
    }
    for (std::int32_t k = 0; k < kCells; ++k)
      for (std::int32_t j = 0; j < kCells; ++j)
        for (std::int32_t i = 0; i < kCells; ++i) {
          const Point p = At(i, j, k);
          const double t = Temperature(p, frame);
          smoke->At(i, j, k) = Smoke(p, frame);
          temperature->At(i, j, k) = t;
          fire->At(i, j, k) = std::clamp((t - 500.0) / 800.0, 0.0, 1.0);
        }
    smoke->minValue = 0.0;
    smoke->maxValue = 1.0;
    temperature->minValue = 0.0;
    temperature->maxValue = 1600.0;
    fire->minValue = 0.0;
    fire->maxValue = 1.0;
    const bool ok =
        WriteFrame(folder, "smoke", frame, {smoke}) && WriteFrame(folder, "fire", frame, {temperature, fire});
    gDelete(smoke);
    gDelete(temperature);
    gDelete(fire);
    if (!ok) {
      std::fprintf(stderr, "smokecache_frames: cannot write frame %d into %s\n", frame, argv[1]);
      return 1;
    }
  }
  return 0;
}
