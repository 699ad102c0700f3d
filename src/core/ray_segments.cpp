/*
 * Brings ray segments from world positions into a grid's cell space, cuts them to the grid and
 * prepares a walk from cell to cell. ClipSegmentToGrid converts the ends with WorldToCell, clips
 * them with ClipSegmentToBox and, if asked, passes the clipped ends to SetupGridTraversal;
 * NextCell then advances the record. All walk state sits in the caller's GridTraversal, whose
 * placement, resolution and world ends must be filled in first.
 */
#include "core/ray_segments.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// Copies field by field, so a field added to GridTraversal has to be added here as well.
void CopyTraversalRecord(GridTraversal& destination, const GridTraversal& source) {
  destination.placement.Assign(source.placement);
  destination.worldStart = source.worldStart;
  destination.worldEnd = source.worldEnd;
  destination.resolution = source.resolution;
  destination.cellStart = source.cellStart;
  destination.cellEnd = source.cellEnd;
  destination.cellDelta = source.cellDelta;
  destination.cellLength = source.cellLength;
  destination.cellIndex = source.cellIndex;
  destination.cellIndexCopy = source.cellIndexCopy;
  destination.step = source.step;
  destination.tDelta = source.tDelta;
  destination.tMax = source.tMax;
  destination.counters[0] = source.counters[0];
  destination.counters[1] = source.counters[1];
}

// Neither a nor b may refer to a member of out: the reset on the first line would zero it before
// it is read.
RaySegment& MakeRaySegment(RaySegment& out, const Vec3D<double>& a, const Vec3D<double>& b) {
  out = RaySegment{};
  out.start = a;
  out.end = b;
  const Vec3D<double> d = b - a;
  out.length = Length(d);
  for (int axis = 0; axis < 3; ++axis) {
    const int o1 = (axis + 1) % 3, o2 = (axis + 2) % 3;
    // Ratios in the order of the other two axes: (y, z) for x, (x, z) for y, (x, y) for z.
    const int first = std::min(o1, o2), second = std::max(o1, o2);
    if (d[axis] != 0.0) {
      out.ratios[2 * axis] = d[first] / d[axis];
      out.ratios[2 * axis + 1] = d[second] / d[axis];
      out.axisFlat[axis] = 0;
    } else {
      out.axisFlat[axis] = 1;
    }
  }
  if (out.length > 0.0) out.direction = d / out.length;
  out.t = 0.0;
  return out;
}

bool ClipSegmentToBox(Vec3D<double>& p0, Vec3D<double>& p1, const Vec3D<double>& boxMin, const Vec3D<double>& boxMax,
                      const Vec3D<double>& axisMask) {
  // t0 and t1 bound the part inside the slabs handled so far. From y = -2 to 6 against 0 to 4, d
  // is 8, so t0 = 0.25 and t1 = 0.75.
  double t0 = 0.0, t1 = 1.0;
  const Vec3D<double> d = p1 - p0;
  for (int a = 0; a < 3; ++a) {
    if (axisMask[a] != 1.0) continue;
    // A nearly parallel axis is not divided by; it only rejects a segment wholly on one side, the
    // sign of d telling which end is lower.
    if (std::abs(d[a]) >= 1e-7) {
      double ta = (boxMin[a] - p0[a]) / d[a], tb = (boxMax[a] - p0[a]) / d[a];
      if (ta > tb) std::swap(ta, tb);
      if (tb < t0 || ta > t1) return false;
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
      if (t1 < t0) return false;
    } else if (d[a] > 0.0) {
      if (p1[a] < boxMin[a] || p0[a] > boxMax[a]) return false;
    } else {
      if (p0[a] < boxMin[a] || p1[a] > boxMax[a]) return false;
    }
  }
  const Vec3D<double> origin = p0;
  p0 = origin + d * t0;
  p1 = origin + d * t1;
  return true;
}

// Leaves counters alone, so a reused record needs them zeroed first, as ClipSegmentToGrid does.
bool SetupGridTraversal(GridTraversal& record, const Vec3D<double>& s, const Vec3D<double>& e) {
  for (int a = 0; a < 3; ++a) {
    const double d = e[a] - s[a];
    const bool moves = std::abs(d) >= 1e-6;
    const int sign = d >= 0.0 ? 1 : -1;
    const double f = std::floor(s[a]);
    record.cellIndex[a] = record.cellIndexCopy[a] = static_cast<std::int32_t>(f);
    record.step[a] = sign;
    // Gives f + 1 for a forward step and f for a backward one: from 7.9 going down, the boundary
    // is 7.
    const double boundary = f + 0.5 + 0.5 * sign;
    record.tDelta[a] = moves ? std::abs(1.0 / d) : 0.0;
    record.tMax[a] = moves ? std::abs(boundary - s[a]) * std::abs(1.0 / d) : kIdleAxisTMax;
  }
  return true;
}

// The check reads the t already reached, so the step that crosses the end still returns true and
// can leave cellIndex beyond the end cell.
bool GridTraversal::NextCell() {
  const double t = counters[0];
  if (t >= 1.0 || t < 0.0) return false;
  counters[1] = t;
  int a = 0;
  if (tMax.y < tMax[a]) a = 1;
  if (tMax.z < tMax[a]) a = 2;
  counters[0] = tMax[a];
  cellIndexCopy = cellIndex;
  cellIndex[a] += step[a];
  tMax[a] += tDelta[a];
  return true;
}

bool ClipSegmentToGrid(GridTraversal& record, const Vec3D<double>& axisMask, bool setupWalk) {
  const VecInt3D& n = record.resolution;
  if (n.x < 1 || n.y < 1 || n.z < 1) return false;
  const GridSpace& p = record.placement;
  record.cellStart = WorldToCell(p, record.worldStart);
  record.cellEnd = WorldToCell(p, record.worldEnd);
  record.counters[0] = record.counters[1] = 0.0;
  // The inset keeps the floor of a clipped coordinate below n: with n = 8 the upper limit
  // 7.9999999 floors to 7.
  const Vec3D<double> boxMin{1e-7, 1e-7, 1e-7};
  const Vec3D<double> boxMax{n.x - 1e-7, n.y - 1e-7, n.z - 1e-7};
  // On a miss cellStart and cellEnd stay unclipped and cellDelta and cellLength keep their former
  // values, so read them only after true.
  if (!ClipSegmentToBox(record.cellStart, record.cellEnd, boxMin, boxMax, axisMask)) return false;
  if (setupWalk) SetupGridTraversal(record, record.cellStart, record.cellEnd);
  record.cellDelta = record.cellEnd - record.cellStart;
  record.cellLength = Length(record.cellDelta);
  return true;
}

Vec3D<double> WorldToCell(const GridSpace& placement, const Vec3D<double>& world) {
  return Mul(world - placement.origin, placement.invSpacing);
}

Vec3D<double> CellToWorld(const GridSpace& placement, const Vec3D<double>& cell) {
  return Mul(cell, placement.spacing) + placement.origin;
}

double SimulationLengthPerWorld(const GridSpace& placement, const Vec3D<double>& direction) {
  const double k = Length(Mul(direction, placement.extentOverSize));
  return k > 0.0 && std::isfinite(k) ? k : 1.0;
}

namespace {

// Lower sample index and fraction on one axis of n samples.
void AxisWeight(double x, std::int32_t n, std::int32_t& i, double& f) {
  if (n < 2) {
    i = 0;
    f = 0.0;
    return;
  }
  // Below 0 (and NaN) reads the first layer; truncation alone would blend layers 0 and 1 on (-1, 0).
  const double tr = std::trunc(x);
  if (!(x >= 0.0)) {
    i = 0;
    f = 0.0;
  } else if (tr <= n - 2) {
    i = static_cast<std::int32_t>(tr);
    f = x - std::floor(x);
  } else {
    // The last pair with fraction 1 keeps i + 1 on the axis, and no huge x reaches the integer
    // cast. With n = 4, x = 3 gives i = 2, f = 1.
    i = n - 2;
    f = 1.0;
  }
}

}  // namespace

Vec3D<double> SampleVectorGridTrilinear(const Grid<Vec3D<double>>& grid, double x, double y, double z) {
  if (!grid.cells) return Vec3D<double>{};
  std::int32_t i, j, k;
  double u, v, w;
  AxisWeight(x, grid.nx, i, u);
  AxisWeight(y, grid.ny, j, v);
  AxisWeight(z, grid.nz, k, w);
  // The clamp matters for an axis of one sample, where i + 1 would lie outside the grid.
  const std::int32_t i1 = std::min(i + 1, grid.nx - 1), j1 = std::min(j + 1, grid.ny - 1), k1 = std::min(k + 1, grid.nz - 1);
  auto c = [&](std::int32_t a, std::int32_t b, std::int32_t d) { return grid.At(a, b, d); };
  const Vec3D<double> r = c(i, j, k) * ((1 - u) * (1 - v) * (1 - w)) + c(i1, j, k) * (u * (1 - v) * (1 - w)) +
                          c(i, j1, k) * ((1 - u) * v * (1 - w)) + c(i1, j1, k) * (u * v * (1 - w)) +
                          c(i, j, k1) * ((1 - u) * (1 - v) * w) + c(i1, j, k1) * (u * (1 - v) * w) +
                          c(i, j1, k1) * ((1 - u) * v * w) + c(i1, j1, k1) * (u * v * w);
  return r;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
