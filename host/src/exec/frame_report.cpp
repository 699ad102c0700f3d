/*
 * Reduces simulation state to short statistics and prints them as single lines of text. Each Add
 * call appends one entry; grids and particles are taken only when their want flag is set, and are
 * reduced at once, so the caller's arrays are not kept. The hash covers the exact bits of the
 * input in order, while ranges use finite values only. The Format overloads turn the stored
 * entries into text.
 */
#include "host/frame_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

template <class Bits>
void HashBits(std::uint64_t& hash, Bits bits) {
  // Bytes are taken from the lowest up by shifting, so the hash does not depend on the byte order
  // of the machine.
  for (size_t b = 0; b < sizeof bits; ++b) {
    hash ^= std::uint64_t((bits >> (8 * b)) & 0xffu);
    hash *= kFnvPrime;
  }
}

void HashDouble(std::uint64_t& hash, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  HashBits(hash, bits);
}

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
    // Hashing comes before the finite test, so a NaN or infinity still alters the hash although it
    // is kept out of min and max. Because bits are hashed, 0.0 and -0.0 also differ.
    HashBits(g.hash, bits);
    if (!std::isfinite(v)) {
      ++g.nonFinite;
      continue;
    }
    // The first finite cell sets both ends, whatever min and max held before; with no finite cell
    // they keep their initial values.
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
  // A null cells pointer is accepted only for an empty grid, which is still recorded, with the
  // bare offset as its hash.
  if (!wantGrids_ || nx < 0 || ny < 0 || nz < 0 || (!cells && std::int64_t(nx) * ny * nz > 0)) return;
  grids_.push_back(Reduce<double, std::uint64_t>(name, nx, ny, nz, cells));
}

void FrameReport::AddGrid(const std::string& name, LONG nx, LONG ny, LONG nz, const float* cells) {
  if (!wantGrids_ || nx < 0 || ny < 0 || nz < 0 || (!cells && std::int64_t(nx) * ny * nz > 0)) return;
  grids_.push_back(Reduce<float, std::uint32_t>(name, nx, ny, nz, cells));
}

void FrameReport::AddLevelSet(const std::string& name, LONG nx, LONG ny, LONG nz, const double* cells) {
  if (!wantGrids_ || nx < 0 || ny < 0 || nz < 0 || (!cells && std::int64_t(nx) * ny * nz > 0)) return;
  GridStats g = Reduce<double, std::uint64_t>(name, nx, ny, nz, cells);
  // A count of 0 or more makes Format print the interior figure, so it is set even when the grid
  // has no interior.
  g.interiorBelowZero = 0;
  // The outermost layer is left out: a 4 x 4 x 4 grid counts over 2 x 2 x 2 cells, and a side
  // under 3 gives none. x runs fastest in the index, and a NaN cell is not counted.
  for (LONG k = 1; k + 1 < nz; ++k)
    for (LONG j = 1; j + 1 < ny; ++j)
      for (LONG i = 1; i + 1 < nx; ++i) g.interiorBelowZero += cells[(std::int64_t(k) * ny + j) * nx + i] < 0.0;
  grids_.push_back(g);
}

void FrameReport::AddParticles(const std::string& name, LONG type, LLONG count, const std::int32_t* ids,
                               const double* positions, const double* velocities) {
  if (!wantParticles_ || count < 0 || (count > 0 && (!ids || !positions || !velocities))) return;
  ParticleStats p;
  p.name = name;
  p.type = type;
  p.count = count;
  p.hash = kFnvOffset;
  bool any = false;
  for (LLONG i = 0; i < count; ++i) {
    // The order is id, position, velocity for each particle, so the same particles in another
    // order give another hash.
    HashBits(p.hash, std::uint32_t(ids[i]));
    const double* pos = positions + 3 * i;
    const double* vel = velocities + 3 * i;
    bool finitePosition = true, finite = true;
    for (int a = 0; a < 3; ++a) {
      HashDouble(p.hash, pos[a]);
      finitePosition = finitePosition && std::isfinite(pos[a]);
    }
    for (int a = 0; a < 3; ++a) {
      HashDouble(p.hash, vel[a]);
      finite = finite && std::isfinite(vel[a]);
    }
    // A particle counts once here, however many of its components are not finite.
    if (!finitePosition || !finite) ++p.nonFinite;
    // A bad position keeps the particle out of both bounds and speed; a bad velocity alone keeps
    // it out of the speed only.
    if (!finitePosition) continue;
    if (finite) p.speedMax = std::max(p.speedMax, std::sqrt(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]));
    for (int a = 0; a < 3; ++a) {
      if (!any || pos[a] < p.min[a]) p.min[a] = pos[a];
      if (!any || pos[a] > p.max[a]) p.max[a] = pos[a];
    }
    any = true;
  }
  particles_.push_back(p);
}

std::string FrameReport::Format(const GridStats& g) {
  // Stays empty for a negative count, so the line then carries no interior part.
  char inside[48] = "";
  if (g.interiorBelowZero >= 0)
    std::snprintf(inside, sizeof inside, ", interior below 0 %lld", static_cast<long long>(g.interiorBelowZero));
  char line[208];
  std::snprintf(line, sizeof line, ": %d x %d x %d, min %.9g, max %.9g, non-finite %lld%s, hash %016llx", int(g.nx),
                int(g.ny), int(g.nz), double(g.min), double(g.max), static_cast<long long>(g.nonFinite), inside,
                static_cast<unsigned long long>(g.hash));
  // The name is joined outside the fixed buffer, so its length cannot cut off the figures.
  return g.name + line;
}

std::string FrameReport::Format(const ParticleStats& p) {
  char line[352];
  std::snprintf(line, sizeof line,
                " type %d: %lld particles, bounds (%.9g, %.9g, %.9g) to (%.9g, %.9g, %.9g), non-finite %lld, hash "
                "%016llx, speed max %.9g",
                int(p.type), static_cast<long long>(p.count), double(p.min[0]), double(p.min[1]), double(p.min[2]),
                double(p.max[0]), double(p.max[1]), double(p.max[2]), static_cast<long long>(p.nonFinite),
                static_cast<unsigned long long>(p.hash), double(p.speedMax));
  return p.name + line;
}

std::string FrameReport::Format(const Substep& s, size_t number) {
  // The leading quote closes the one opened before the scene name, as in: substep 2 of "a": dt
  // 0.01, CFL measure 0.5.
  char line[128];
  std::snprintf(line, sizeof line, "\": dt %.9g, CFL measure %.9g", double(s.dt), double(s.cflMeasure));
  return "substep " + std::to_string(number) + " of \"" + s.scene + line;
}
