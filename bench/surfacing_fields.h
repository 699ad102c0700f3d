// The two 256^3 fields the surfacing benchmarks mesh: a sphere's distance field and a smooth noise
// field (both negative inside), each as our dense grid and as an OpenVDB band of the same values
// around the iso value, built once per process.
#pragma once

#include <openvdb/openvdb.h>
#include <openvdb/tools/SignedFloodFill.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

#include "core/grid.h"

namespace surfacing_fields {

using namespace QUARN_GLOBAL;
using DGrid = EGrid<double, double>;

constexpr std::int32_t kN = 256;
constexpr double kIso = -0.3;  // the mesher's default offset of 0.3 cells at cell size 1
constexpr double kBand = 3.0;

inline double Sphere(int i, int j, int k) {
  const double x = i - 128.0, y = j - 128.0, z = k - 128.0;
  return std::sqrt(x * x + y * y + z * z) - 100.0;
}

// Smooth noise of about one cell per cell, outside within 12 cells of the box.
inline double Noise(int i, int j, int k) {
  const double x = i, y = j, z = k;
  const double n = 6.0 * (std::sin(x / 9.0) * std::cos(y / 11.0) + std::sin(y / 7.0 + 1.0) * std::cos(z / 13.0) +
                          std::sin(z / 10.0 + 2.0) * std::cos(x / 8.0));
  const double wall = 12.0 - std::min({x, y, z, kN - 1 - x, kN - 1 - y, kN - 1 - z});
  return std::max(n, wall);
}

struct Field {
  struct Free {
    void operator()(DGrid* g) const { gDelete(g); }
  };
  std::unique_ptr<DGrid, Free> grid;
  openvdb::FloatGrid::Ptr band;
};

inline Field& GetField(int which) {
  static std::map<int, Field> fields;
  Field& f = fields[which];
  if (f.grid) return f;
  openvdb::initialize();
  double (*fn)(int, int, int) = which == 0 ? Sphere : Noise;
  f.grid.reset(DGrid::Create(VecInt3D(kN, kN, kN), Vec3D<double>(kN, kN, kN), 1.0f, 60, Vec3D<double>()));
  f.band = openvdb::FloatGrid::create(float(kBand));
  f.band->setGridClass(openvdb::GRID_LEVEL_SET);
  auto acc = f.band->getAccessor();
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const double v = fn(i, j, k);
        f.grid->At(i, j, k) = v;
        if (std::fabs(v - kIso) <= kBand) acc.setValueOn(openvdb::Coord(i, j, k), float(v));
      }
  openvdb::tools::signedFloodFill(f.band->tree());
  return f;
}

}  // namespace surfacing_fields
