#include "host/frame_report.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

template <class T, class Bits>
FrameReport::GridStats Reduce(const std::string& name, LONG nx, LONG ny, LONG nz, const T* cells) {
  static_assert(sizeof(T) == sizeof(Bits));
  FrameReport::GridStats g;
  g.name = name;
  g.nx = nx;
  g.ny = ny;
  g.nz = nz;
  g.hash = kFnvOffset;
  const std::int64_t count = std::int64_t(nx) * ny * nz;
  bool any = false;
  for (std::int64_t i = 0; i < count; ++i) {
    const T v = cells[i];
    Bits bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (size_t b = 0; b < sizeof bits; ++b) {
      g.hash ^= std::uint64_t((bits >> (8 * b)) & 0xffu);
      g.hash *= kFnvPrime;
    }
    if (!std::isfinite(v)) {
      ++g.nonFinite;
      continue;
    }
    if (!any || v < g.min) g.min = v;
    if (!any || v > g.max) g.max = v;
    any = true;
  }
  return g;
}

}  // namespace

void FrameReport::AddSubstep(const std::string& scene, Real dt, Real cflMeasure) {
  substeps_.push_back({scene, dt, cflMeasure});
}

void FrameReport::AddGrid(const std::string& name, LONG nx, LONG ny, LONG nz, const double* cells) {
  if (!wantGrids_ || nx < 0 || ny < 0 || nz < 0 || (!cells && std::int64_t(nx) * ny * nz > 0)) return;
  grids_.push_back(Reduce<double, std::uint64_t>(name, nx, ny, nz, cells));
}

void FrameReport::AddGrid(const std::string& name, LONG nx, LONG ny, LONG nz, const float* cells) {
  if (!wantGrids_ || nx < 0 || ny < 0 || nz < 0 || (!cells && std::int64_t(nx) * ny * nz > 0)) return;
  grids_.push_back(Reduce<float, std::uint32_t>(name, nx, ny, nz, cells));
}

std::string FrameReport::Format(const GridStats& g) {
  char line[160];
  std::snprintf(line, sizeof line, ": %d x %d x %d, min %.9g, max %.9g, non-finite %lld, hash %016llx", int(g.nx),
                int(g.ny), int(g.nz), double(g.min), double(g.max), static_cast<long long>(g.nonFinite),
                static_cast<unsigned long long>(g.hash));
  return g.name + line;
}

std::string FrameReport::Format(const Substep& s, size_t number) {
  char line[128];
  std::snprintf(line, sizeof line, "\": dt %.9g, CFL measure %.9g", double(s.dt), double(s.cflMeasure));
  return "substep " + std::to_string(number) + " of \"" + s.scene + line;
}
