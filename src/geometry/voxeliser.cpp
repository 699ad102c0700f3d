#include "geometry/voxeliser.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "core/frame_failures.h"
#include "core/grid_budget.h"

namespace QUARN_GLOBAL {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr std::int32_t kSweepCount = 8;
// z layers per unit of pass-0 work: small enough to balance eight workers on a 64-node grid.
constexpr std::int32_t kChunkLayers = 2;
// Blocks of rows per layer in pass 1: enough to keep eight workers busy on the front of the
// (layer, block) wave, few enough that handing a block out costs little beside its rows.
constexpr std::int32_t kBlocksPerLayer = 16;

// Steps (di, dj, dk) of the sweep direction codes.
constexpr std::int32_t kSweepSteps[kSweepCount][3] = {
    {+1, +1, +1}, {-1, -1, -1}, {+1, +1, -1}, {-1, -1, +1}, {+1, -1, +1}, {-1, +1, -1}, {+1, -1, -1}, {-1, +1, +1},
};

using V3 = Vec3D<double>;

// What the distance rule reads of one triangle, computed once per run. The rule's x1 - x3 and
// x2 - x3 are -d13 and -d23 and its m13, m23 are l13, l23: negation is exact, so the cached
// values give the rule's results to the bit.
struct TriangleShape {
  V3 x1, x2, x3;
  V3 d13, d12, d23;      // x3 - x1, x2 - x1, x3 - x2: the segments (x1,x3), (x1,x2), (x2,x3)
  double l13, l12, l23;  // their squared lengths
  double m, inv;         // d13 . d23 and the inverse determinant
  // Unit normal and the heights over the edges opposite x1, x2, x3; all zero where the triangle
  // is too thin for them to bound the rule's distance.
  V3 normal;
  double height1, height2, height3;
};

// Where a triangle acts in pass 0.
struct TriangleBand {
  V3 boxMin, boxMax;                // corners' bounding box
  V3 fp, fq, fr;                    // corners in grid coordinates
  VecInt3D lower, upper;            // nodes of the band, inclusive
  VecInt3D crossLower, crossUpper;  // (j, k) nodes whose x-rays may cross it; x unused
  bool valid;
};

// Squared distance from x0 to t*a + (1-t)*b, t from the segment rule (d = b - a, l = |d|^2).
inline double SegmentDistanceSq(const V3& x0, const V3& a, const V3& b, const V3& d, double l) {
  double t = ((b.x - x0.x) * d.x + (b.y - x0.y) * d.y + (b.z - x0.z) * d.z) / l;
  if (!(t >= 0.0))
    t = 0.0;  // also the NaN of a segment of length 0
  else if (t > 1.0)
    t = 1.0;
  const double s = 1.0 - t;
  const double px = x0.x - (t * a.x + s * b.x);
  const double py = x0.y - (t * a.y + s * b.y);
  const double pz = x0.z - (t * a.z + s * b.z);
  return px * px + py * py + pz * pz;
}

// Squared distance to the triangle's plane: never above the squared distance to the triangle.
inline double PlaneDistanceSq(const V3& x0, const TriangleShape& T) {
  const double h = T.normal.x * (x0.x - T.x3.x) + T.normal.y * (x0.y - T.x3.y) + T.normal.z * (x0.z - T.x3.z);
  return h * h;
}

// The rule's squared distance from x0 to the triangle, unless a lower bound shows it above
// reachSq (then false). planeSq is PlaneDistanceSq(x0, T). Outside the triangle the bound adds to
// the plane distance how far the foot lies beyond the edges, from the same weights that choose
// the rule's case; that spares the segments, and their divisions, to the candidates that lose.
inline bool DistanceSqWithin(const V3& x0, const TriangleShape& T, double planeSq, double reachSq, double& sq) {
  const double ex = x0.x - T.x3.x, ey = x0.y - T.x3.y, ez = x0.z - T.x3.z;
  const double a = -(T.d13.x * ex + T.d13.y * ey + T.d13.z * ez);
  const double b = -(T.d23.x * ex + T.d23.y * ey + T.d23.z * ez);
  const double w23 = T.inv * (T.l23 * a - T.m * b);
  const double w31 = T.inv * (T.l13 * b - T.m * a);
  const double w12 = 1.0 - w23 - w31;
  if (w23 >= 0.0 && w31 >= 0.0 && w12 >= 0.0) {
    const double px = x0.x - (w23 * T.x1.x + w31 * T.x2.x + w12 * T.x3.x);
    const double py = x0.y - (w23 * T.x1.y + w31 * T.x2.y + w12 * T.x3.y);
    const double pz = x0.z - (w23 * T.x1.z + w31 * T.x2.z + w12 * T.x3.z);
    sq = px * px + py * py + pz * pz;
    return true;
  }
  const double beyond = std::max(std::max(-w23 * T.height1, -w31 * T.height2), -w12 * T.height3);
  if (planeSq + beyond * beyond > reachSq) return false;
  if (w23 > 0.0)
    sq = std::min(SegmentDistanceSq(x0, T.x1, T.x3, T.d13, T.l13), SegmentDistanceSq(x0, T.x1, T.x2, T.d12, T.l12));
  else if (w31 > 0.0)
    sq = std::min(SegmentDistanceSq(x0, T.x2, T.x3, T.d23, T.l23), SegmentDistanceSq(x0, T.x1, T.x2, T.d12, T.l12));
  else
    sq = std::min(SegmentDistanceSq(x0, T.x2, T.x3, T.d23, T.l23), SegmentDistanceSq(x0, T.x1, T.x3, T.d13, T.l13));
  return true;
}

// A squared distance at or above this cannot give a distance below v: the square root is taken
// only for candidates that may win, and the comparison itself stays on the distances.
inline double WinningBound(double v) { return v * v * (1.0 + 1e-15); }

// Orientation of two points seen from the origin, with ties broken by position so that a ray
// through an edge or a corner is counted once.
inline int Orientation(double xa, double ya, double xb, double yb, double& area) {
  area = ya * xb - xa * yb;
  if (area > 0.0) return 1;
  if (area < 0.0) return -1;
  if (yb > ya) return 1;
  if (yb < ya) return -1;
  if (xa > xb) return 1;
  if (xa < xb) return -1;
  return 0;
}

// Point (x0, y0) in the triangle; weights a, b, c of the corners when inside.
inline bool PointInTriangle2D(double x0, double y0, double x1, double y1, double x2, double y2, double x3, double y3,
                              double& a, double& b, double& c) {
  x1 -= x0;
  y1 -= y0;
  x2 -= x0;
  y2 -= y0;
  x3 -= x0;
  y3 -= y0;
  const int sa = Orientation(x2, y2, x3, y3, a);
  if (sa == 0) return false;
  if (Orientation(x3, y3, x1, y1, b) != sa) return false;
  if (Orientation(x1, y1, x2, y2, c) != sa) return false;
  const double sum = a + b + c;
  if (sum != 0.0) {
    a /= sum;
    b /= sum;
    c /= sum;
  }
  return true;
}

// Truncation toward zero of a finite grid coordinate, kept far inside the 64-bit range.
inline std::int64_t Trunc(double v) { return static_cast<std::int64_t>(std::clamp(v, -1e15, 1e15)); }
// How far v lies outside [lo, hi].
inline double Outside(double v, double lo, double hi) { return std::max(std::max(lo - v, 0.0), v - hi); }
inline std::int32_t ClampNode(std::int64_t v, std::int32_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::max(n - 1, 0)));
}

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `word` is no longer `seen`: spins briefly (work is usually microseconds away), then
// sleeps so that a waiter does not take the processor from the worker it waits for.
inline void AwaitChange(const std::atomic<std::int32_t>& word, std::int32_t seen) {
  for (int spins = 0; word.load(std::memory_order_acquire) == seen; ++spins) {
    if (spins < 256)
      Relax();
    else if (spins < 272)
      std::this_thread::yield();
    else
      word.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace

// What the workers of one Voxelise call share: the grid's node layout, the cached triangles binned
// by z, and the counters through which workers claim their work in order.
struct VoxeliserWork {
  std::int32_t nx = 0, ny = 0, nz = 0;
  std::int64_t slice = 0, count = 0;
  V3 origin, cell, invCell;
  double nodeOffset = 0.0;  // 0 for corner samples, 0.5 for cell-centred ones
  double pruneMargin = 0.0;
  double* values = nullptr;
  std::int32_t* closest = nullptr;
  std::int32_t* crossings = nullptr;

  std::vector<TriangleShape> shapes;
  std::vector<TriangleBand> bands;
  // Pass 0: the triangles of each chunk of z layers, in index order.
  std::int32_t chunkCount = 0;
  std::vector<std::int32_t> binStart;  // chunkCount + 1
  std::vector<std::int32_t> binFill;
  std::vector<std::int32_t> binTriangles;
  std::atomic<std::int32_t> nextChunk{0};

  // Pass 1: the layers of a sweep are cut into blocks of rows; block b of a layer may run once
  // block b - 1 of its layer and block b of the layer before are done (the first layer of a sweep
  // waits for the whole sweep before). Counters live on lines of their own: several workers
  // watch them.
  struct alignas(64) Counter {
    std::atomic<std::int32_t> value{0};
  };
  struct LayerState {
    Counter claimed;  // blocks handed out
    Counter done;     // blocks finished
  };
  std::int32_t layersPerSweep = 0;
  std::int32_t blocksPerLayer = 0;
  std::unique_ptr<LayerState[]> layers;  // kSweepCount * layersPerSweep
  std::size_t layersCapacity = 0;
  Counter sweep;  // the sweep under way; kSweepCount when all are done
  Counter layersFinished[kSweepCount];
  Counter progress;                // raised by every finished block, for the workers that wait for one
  Counter firstOpen[kSweepCount];  // no layer of a sweep below this one has a block left
  // 1 + the sweep in which a node last took a new triangle; 0 while it holds its band triangle.
  std::vector<std::uint8_t> changedIn;

  bool Build(const TriMesh& mesh, EGrid<double, double>& grid, VolumeVoxeliser& record);
  bool AllChunksClaimed() const { return nextChunk.load(std::memory_order_acquire) >= chunkCount; }
  bool AllSweepsDone() const { return sweep.value.load(std::memory_order_acquire) >= kSweepCount; }
  void RunChunks();
  void BandChunk(std::int32_t k0, std::int32_t k1, std::int32_t t);
  void RunSweeps();
  bool ClaimBlock(std::int32_t code, std::int32_t& layer, std::int32_t& block);
  void FinishBlock(std::int32_t code, std::int32_t layer, std::int32_t block);
  void SweepRows(std::int32_t code, std::int32_t layer, std::int32_t firstRow, std::int32_t endRow);
};

VoxeliserScratch::~VoxeliserScratch() { delete work_; }

VoxeliserWork* VoxeliserScratch::Get() {
  if (!work_) work_ = new (std::nothrow) VoxeliserWork;
  return work_;
}

bool VoxeliserWork::Build(const TriMesh& mesh, EGrid<double, double>& grid, VolumeVoxeliser& record) {
  nx = grid.nx;
  ny = grid.ny;
  nz = grid.nz;
  slice = grid.slice;
  count = grid.count;
  values = grid.cells;
  closest = record.closestTriangle.cells;
  crossings = record.crossingCounts.cells;
  if (!values || !closest || !crossings || record.closestTriangle.count != count ||
      record.crossingCounts.count != count)
    return false;
  const GridSpace& p = grid.placement;
  origin = p.scaledOrigin;
  cell = p.cellSizeAxis;
  invCell = p.invCellSize;
  const bool corners = grid.layout == 14;
  nodeOffset = corners ? 0.0 : 0.5;
  const double shift = corners ? 0.0 : double(p.halfCellSize);
  // The rule's rounding is far below this: a node is passed over only when a lower bound of its
  // distance to a triangle exceeds its current distance by more.
  double scale = 0.0;
  for (int a = 0; a < 3; ++a)
    scale = std::max({scale, std::fabs(origin[a]), std::fabs(origin[a] + double(grid.Resolution()[a]) * cell[a])});
  pruneMargin = 1e-8 * scale + 1e-300;

  const std::int32_t band = record.band;
  const auto& tris = mesh.GetTriangles();
  const auto& verts = mesh.GetVertices();
  const std::int32_t vertexCount = mesh.GetVertexCount();
  const std::int32_t triangleCount = mesh.GetTriangleCount();
  shapes.resize(std::size_t(triangleCount));
  bands.resize(std::size_t(triangleCount));
  chunkCount = (nz + kChunkLayers - 1) / kChunkLayers;
  binStart.assign(std::size_t(chunkCount) + 1, 0);
  const VecInt3D nodes(nx, ny, nz);
  auto toGrid = [&](const V3& v) {
    return V3((v.x - origin.x - shift) * invCell.x, (v.y - origin.y - shift) * invCell.y,
              (v.z - origin.z - shift) * invCell.z);
  };

  for (std::int32_t t = 0; t < triangleCount; ++t) {
    const VecInt3D& tri = tris[std::size_t(t)];
    TriangleShape& T = shapes[std::size_t(t)];
    TriangleBand& B = bands[std::size_t(t)];
    B.valid = false;
    // Corners that are not vertices, or not numbers, leave the triangle out.
    if (tri.x < 0 || tri.y < 0 || tri.z < 0 || tri.x >= vertexCount || tri.y >= vertexCount || tri.z >= vertexCount)
      continue;
    T.x1 = verts[std::size_t(tri.x)];
    T.x2 = verts[std::size_t(tri.y)];
    T.x3 = verts[std::size_t(tri.z)];
    bool finite = true;
    for (int a = 0; a < 3; ++a)
      finite = finite && std::isfinite(T.x1[a]) && std::isfinite(T.x2[a]) && std::isfinite(T.x3[a]);
    if (!finite) continue;
    T.d13 = T.x3 - T.x1;
    T.d12 = T.x2 - T.x1;
    T.d23 = T.x3 - T.x2;
    T.l13 = Dot(T.d13, T.d13);
    T.l12 = Dot(T.d12, T.d12);
    T.l23 = Dot(T.d23, T.d23);
    T.m = Dot(T.d13, T.d23);
    T.inv = 1.0 / std::max(T.l13 * T.l23 - T.m * T.m, 1e-30);
    // The bounds hold the rule's rounding within the margin only where every angle is wider
    // than about half a degree.
    const V3 n = Cross(T.d12, T.d13);
    const double len = Length(n);
    const bool trusted =
        len > 0.0 && std::isfinite(len) && len * len > 1e-4 * std::max({T.l12 * T.l13, T.l12 * T.l23, T.l13 * T.l23});
    T.normal = trusted ? n / len : V3();
    T.height1 = trusted ? len / std::sqrt(T.l23) : 0.0;
    T.height2 = trusted ? len / std::sqrt(T.l13) : 0.0;
    T.height3 = trusted ? len / std::sqrt(T.l12) : 0.0;
    for (int a = 0; a < 3; ++a) {
      B.boxMin[a] = std::min({T.x1[a], T.x2[a], T.x3[a]});
      B.boxMax[a] = std::max({T.x1[a], T.x2[a], T.x3[a]});
    }
    B.fp = toGrid(T.x1);
    B.fq = toGrid(T.x2);
    B.fr = toGrid(T.x3);
    for (int a = 0; a < 3 && finite; ++a) {
      const double lo = std::min({B.fp[a], B.fq[a], B.fr[a]});
      const double hi = std::max({B.fp[a], B.fq[a], B.fr[a]});
      // Finite vertices on a placement of infinite extent still give NaN here.
      finite = RealFits(lo, -kLargest, kLargest) && RealFits(hi, -kLargest, kLargest);
      if (!finite) break;
      B.lower[a] = ClampNode(Trunc(lo) - band, nodes[a]);
      B.upper[a] = ClampNode(Trunc(hi) + band + 1, nodes[a]);
      B.crossLower[a] = ClampNode(Trunc(std::ceil(std::clamp(lo, -1e15, 1e15))), nodes[a]);
      B.crossUpper[a] = ClampNode(Trunc(std::floor(std::clamp(hi, -1e15, 1e15))), nodes[a]);
    }
    if (!finite) continue;
    B.valid = true;
    // Binned by the z range of the band, which holds the range of the crossings.
    for (std::int32_t c = B.lower.z / kChunkLayers; c <= B.upper.z / kChunkLayers; ++c) ++binStart[std::size_t(c) + 1];
  }
  for (std::int32_t c = 0; c < chunkCount; ++c) binStart[std::size_t(c) + 1] += binStart[std::size_t(c)];
  binTriangles.resize(std::size_t(binStart[std::size_t(chunkCount)]));
  binFill.assign(binStart.begin(), binStart.end() - 1);
  for (std::int32_t t = 0; t < triangleCount; ++t) {
    const TriangleBand& B = bands[std::size_t(t)];
    if (!B.valid) continue;
    for (std::int32_t c = B.lower.z / kChunkLayers; c <= B.upper.z / kChunkLayers; ++c)
      binTriangles[std::size_t(binFill[std::size_t(c)]++)] = t;
  }
  nextChunk.store(0, std::memory_order_relaxed);

  layersPerSweep = std::max(nz - 1, 0);
  blocksPerLayer = std::min(std::max(ny - 1, 0), kBlocksPerLayer);
  const std::size_t layerCount = std::size_t(kSweepCount) * std::size_t(layersPerSweep);
  if (layerCount > layersCapacity) {
    layers.reset(new (std::nothrow) LayerState[layerCount]);
    layersCapacity = layers ? layerCount : 0;
    if (!layers) {
      QUARN_TOLUM::NoteMemoryRanOut("a volume's voxelising work", std::int64_t(layerCount * sizeof(LayerState)));
      return false;
    }
  }
  for (std::size_t n = 0; n < layerCount; ++n) {
    layers[n].claimed.value.store(0, std::memory_order_relaxed);
    layers[n].done.value.store(0, std::memory_order_relaxed);
  }
  for (std::int32_t c = 0; c < kSweepCount; ++c) {
    layersFinished[c].value.store(0, std::memory_order_relaxed);
    firstOpen[c].value.store(0, std::memory_order_relaxed);
  }
  sweep.value.store(0, std::memory_order_relaxed);
  progress.value.store(0, std::memory_order_relaxed);
  changedIn.resize(std::size_t(count));
  return true;
}

// One triangle's band and crossings within the layers [k0, k1).
void VoxeliserWork::BandChunk(std::int32_t k0, std::int32_t k1, std::int32_t t) {
  const TriangleShape& T = shapes[std::size_t(t)];
  const TriangleBand& B = bands[std::size_t(t)];
  const std::int32_t kb = std::max(B.lower.z, k0), ke = std::min(B.upper.z, k1 - 1);
  for (std::int32_t k = kb; k <= ke; ++k) {
    const double z = origin.z + (double(k) + nodeOffset) * cell.z;
    const double gz = Outside(z, B.boxMin.z, B.boxMax.z);
    for (std::int32_t j = B.lower.y; j <= B.upper.y; ++j) {
      const double y = origin.y + (double(j) + nodeOffset) * cell.y;
      const double gy = Outside(y, B.boxMin.y, B.boxMax.y);
      const double gyz = gy * gy + gz * gz;
      const double planeYZ = T.normal.y * (y - T.x3.y) + T.normal.z * (z - T.x3.z);
      const std::int64_t row = k * slice + std::int64_t(j) * nx;
      for (std::int32_t i = B.lower.x; i <= B.upper.x; ++i) {
        double& value = values[row + i];
        const double x = origin.x + (double(i) + nodeOffset) * cell.x;
        // Lower bounds first: the distance to the box and to the plane.
        const double gx = Outside(x, B.boxMin.x, B.boxMax.x);
        const double h = T.normal.x * (x - T.x3.x) + planeYZ;
        const double planeSq = h * h;
        const double reach = value + pruneMargin;
        const double reachSq = reach * reach;
        if (std::max(gx * gx + gyz, planeSq) > reachSq) continue;
        double sq;
        if (!DistanceSqWithin(V3(x, y, z), T, planeSq, reachSq, sq) || sq >= WinningBound(value)) continue;
        const double d = std::sqrt(sq);
        if (d < value) {
          value = d;
          closest[row + i] = t;
        }
      }
    }
  }
  // Crossings of the x-rays through nodes (j, k) with the triangle.
  const std::int32_t cb = std::max(B.crossLower.z, k0), ce = std::min(B.crossUpper.z, k1 - 1);
  for (std::int32_t k = cb; k <= ce; ++k) {
    for (std::int32_t j = B.crossLower.y; j <= B.crossUpper.y; ++j) {
      double a, b, c;
      if (!PointInTriangle2D(double(j), double(k), B.fp.y, B.fp.z, B.fq.y, B.fq.z, B.fr.y, B.fr.z, a, b, c)) continue;
      const double x = a * B.fp.x + b * B.fq.x + c * B.fr.x;
      const double I = std::ceil(x);
      const std::int64_t row = k * slice + std::int64_t(j) * nx;
      if (I < 0.0)
        ++crossings[row];
      else if (I < double(nx))
        ++crossings[row + std::int64_t(I)];
    }
  }
}

// Pass 0. Workers claim chunks of z layers in turn; a chunk's nodes and crossing counts are
// written only by its claimer (which also clears them first), its triangles taken in index
// order, so that every node ends with the nearest triangle of the smallest index whatever the
// number of workers.
void VoxeliserWork::RunChunks() {
  for (;;) {
    const std::int32_t c = nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunkCount) return;
    const std::int32_t k0 = c * kChunkLayers, k1 = std::min(k0 + kChunkLayers, nz);  // [k0, k1)
    const std::int64_t n0 = k0 * slice, n = (k1 - k0) * slice;
    std::fill_n(values + n0, n, kLargest);
    std::fill_n(closest + n0, n, -1);
    std::fill_n(crossings + n0, n, 0);
    std::fill_n(changedIn.data() + n0, n, std::uint8_t(0));
    for (std::int32_t b = binStart[std::size_t(c)]; b < binStart[std::size_t(c) + 1]; ++b)
      BandChunk(k0, k1, binTriangles[std::size_t(b)]);
  }
}

// Rows [firstRow, endRow) of one layer of one sweep, in sweep order.
void VoxeliserWork::SweepRows(std::int32_t code, std::int32_t layer, std::int32_t firstRow, std::int32_t endRow) {
  const std::int32_t di = kSweepSteps[code][0], dj = kSweepSteps[code][1], dk = kSweepSteps[code][2];
  const std::int32_t k = dk > 0 ? 1 + layer : nz - 2 - layer;
  // The neighbours already swept, in the order they are examined, as steps and as offsets.
  const std::int32_t step[7][3] = {{-di, 0, 0},   {0, -dj, 0},   {-di, -dj, 0},  {0, 0, -dk},
                                   {-di, 0, -dk}, {0, -dj, -dk}, {-di, -dj, -dk}};
  std::int64_t offset[7];
  for (int q = 0; q < 7; ++q) offset[q] = step[q][0] + std::int64_t(step[q][1]) * nx + std::int64_t(step[q][2]) * slice;
  // The earlier sweeps in which a node examined the neighbour at each step, and the sweeps that
  // visit the nodes on the low and on the high border of each axis.
  std::uint32_t examined[7];
  for (int q = 0; q < 7; ++q) {
    examined[q] = 0;
    for (std::int32_t t = 0; t < code; ++t) {
      bool same = true;
      for (int a = 0; a < 3; ++a) same = same && (step[q][a] == 0 || step[q][a] == -kSweepSteps[t][a]);
      if (same) examined[q] |= 1u << t;
    }
  }
  std::uint32_t lowBorder[3] = {0, 0, 0}, highBorder[3] = {0, 0, 0};
  for (int a = 0; a < 3; ++a)
    for (std::int32_t t = 0; t < kSweepCount; ++t) (kSweepSteps[t][a] > 0 ? highBorder : lowBorder)[a] |= 1u << t;
  const std::uint32_t layerSweeps =
      ((1u << code) - 1u) & (k == 0 ? lowBorder[2] : ~0u) & (k == nz - 1 ? highBorder[2] : ~0u);

  std::uint8_t* changed = changedIn.data();
  const std::uint8_t stamp = std::uint8_t(code + 1);
  const double z = origin.z + (double(k) + nodeOffset) * cell.z;
  const std::int32_t ib = di > 0 ? 1 : nx - 2, ie = di > 0 ? nx : -1;
  for (std::int32_t r = firstRow; r < endRow; ++r) {
    const std::int32_t j = dj > 0 ? 1 + r : ny - 2 - r;
    const double y = origin.y + (double(j) + nodeOffset) * cell.y;
    const std::int64_t row = k * slice + std::int64_t(j) * nx;
    const std::uint32_t rowSweeps = layerSweeps & (j == 0 ? lowBorder[1] : ~0u) & (j == ny - 1 ? highBorder[1] : ~0u);
    for (std::int32_t i = ib; i != ie; i += di) {
      const std::int64_t n = row + i;
      const std::uint32_t visited = rowSweeps & (i == 0 ? lowBorder[0] : ~0u) & (i == nx - 1 ? highBorder[0] : ~0u);
      std::int32_t own = closest[n];
      double value = values[n];
      double reachSq = (value + pruneMargin) * (value + pruneMargin);
      double bound = WinningBound(value);
      std::int32_t met[7];  // the triangles of the neighbours so far, other than the node's own
      std::int32_t metCount = 0;
      bool moved = false;
      const V3 x(origin.x + (double(i) + nodeOffset) * cell.x, y, z);
      for (int q = 0; q < 7; ++q) {
        const std::int64_t m = n + offset[q];
        const std::int32_t c = closest[m];
        if (c < 0 || c == own) continue;
        // A triangle met at an earlier neighbour was measured already, or was the node's own.
        int e = 0;
        while (e < metCount && met[e] != c) ++e;
        if (e < metCount) continue;
        met[metCount++] = c;
        // The neighbour has held this triangle since a sweep in which this node examined it:
        // it was measured then and lost, or won and has been beaten since.
        if (const std::uint32_t earlier = examined[q] & visited) {
          const std::int32_t since = changed[m];
          if (earlier & ~((1u << (since > 0 ? since - 1 : 0)) - 1u)) continue;
        }
        const TriangleShape& T = shapes[std::size_t(c)];
        const double planeSq = PlaneDistanceSq(x, T);
        if (planeSq > reachSq) continue;
        double sq;
        if (!DistanceSqWithin(x, T, planeSq, reachSq, sq) || sq >= bound) continue;
        const double d = std::sqrt(sq);
        if (d < value) {
          value = d;
          own = c;
          reachSq = (value + pruneMargin) * (value + pruneMargin);
          bound = WinningBound(value);
          moved = true;
        }
      }
      if (moved) {
        values[n] = value;
        closest[n] = own;
        changed[n] = stamp;
      }
    }
  }
}

// Hands out the next block of the sweep `code` whose rows may run now: the block before it in
// its layer and the same block of the layer before are done.
bool VoxeliserWork::ClaimBlock(std::int32_t code, std::int32_t& layer, std::int32_t& block) {
  LayerState* L = &layers[std::size_t(code) * std::size_t(layersPerSweep)];
  std::atomic<std::int32_t>& open = firstOpen[code].value;
  const std::int32_t start = open.load(std::memory_order_acquire);
  std::int32_t lowest = layersPerSweep;
  for (std::int32_t p = start; p < layersPerSweep; ++p) {
    std::int32_t b = L[p].claimed.value.load(std::memory_order_acquire);
    if (b >= blocksPerLayer) continue;
    lowest = std::min(lowest, p);
    if (L[p].done.value.load(std::memory_order_acquire) != b) continue;  // its block before still runs
    const bool ready = p == 0 || L[p - 1].done.value.load(std::memory_order_acquire) > b;
    if (!ready) {
      // A layer with nothing handed out holds back every layer after it.
      if (b == 0) break;
      continue;
    }
    if (L[p].claimed.value.compare_exchange_strong(b, b + 1, std::memory_order_acq_rel)) {
      layer = p;
      block = b;
      std::int32_t seen = start;
      if (lowest > start) open.compare_exchange_strong(seen, lowest, std::memory_order_acq_rel);
      return true;
    }
    --p;  // another worker took it: look at this layer again
  }
  std::int32_t seen = start;
  if (lowest > start) open.compare_exchange_strong(seen, lowest, std::memory_order_acq_rel);
  return false;
}

void VoxeliserWork::FinishBlock(std::int32_t code, std::int32_t layer, std::int32_t block) {
  LayerState& L = layers[std::size_t(code) * std::size_t(layersPerSweep) + std::size_t(layer)];
  L.done.value.store(block + 1, std::memory_order_release);
  if (block + 1 == blocksPerLayer &&
      layersFinished[code].value.fetch_add(1, std::memory_order_acq_rel) + 1 == layersPerSweep)
    sweep.value.store(code + 1, std::memory_order_release);
  progress.value.fetch_add(1, std::memory_order_acq_rel);
  progress.value.notify_all();
}

// Pass 1. The eight sweeps run one after another in code order, each as a wave over its
// (layer, block) pairs that the workers take as they become free. A block runs only when
// every node before its nodes in a single thread's order is final, and no node after them is
// read by it, so every node reads what a single thread would read.
void VoxeliserWork::RunSweeps() {
  if (layersPerSweep <= 0 || blocksPerLayer <= 0 || nx < 2) {
    sweep.value.store(kSweepCount, std::memory_order_release);
    return;
  }
  const std::int32_t rowCount = ny - 1;
  for (;;) {
    const std::int32_t seen = progress.value.load(std::memory_order_acquire);
    const std::int32_t code = sweep.value.load(std::memory_order_acquire);
    if (code >= kSweepCount) return;
    std::int32_t layer, block;
    if (!ClaimBlock(code, layer, block)) {
      // Nothing may run until a block in hand is done; that block raises the counter.
      AwaitChange(progress.value, seen);
      continue;
    }
    const std::int32_t first = std::int32_t(std::int64_t(rowCount) * block / blocksPerLayer);
    const std::int32_t end = std::int32_t(std::int64_t(rowCount) * (block + 1) / blocksPerLayer);
    SweepRows(code, layer, first, end);
    FinishBlock(code, layer, block);
  }
}

namespace {

// Pass 2 over one slab: the parity of the crossings along each row, the deepest interior distance
// into the worker's value, and the sign.
void SignSlab(VolumeVoxeliser& record, EGrid<double, double>& grid, const CompatibilityStructure& d) {
  double* values = grid.cells;
  const std::int32_t* counts = record.crossingCounts.cells;
  if (!values || !counts || record.crossingCounts.count != grid.count) return;
  double deepest = record.workerValues[std::size_t(d.threadIndex)];
  const bool invert = record.invert;
  for (std::int32_t k = d.startNode.z; k < d.endNode.z; ++k) {
    for (std::int32_t j = d.startNode.y; j < d.endNode.y; ++j) {
      const std::int64_t row = grid.Index(0, j, k);
      std::int64_t total = 0;
      for (std::int32_t i = d.startNode.x; i < d.endNode.x; ++i) {
        total += counts[row + i];
        const bool inside = (total & 1) != 0;
        double& v = values[row + i];
        if (inside) deepest = std::max(deepest, v);
        if (inside != invert) v = -v;
      }
    }
  }
  record.workerValues[std::size_t(d.threadIndex)] = deepest;
}

// Pass 3 over one slab: folds the interior beyond the wall back out.
void ShellSlab(VolumeVoxeliser& record, EGrid<double, double>& grid, const CompatibilityStructure& d) {
  double* values = grid.cells;
  if (!values) return;
  const double w = record.distanceRange * record.shellFraction;
  record.workerValues[std::size_t(d.threadIndex)] = -w / 2.0;
  for (std::int32_t k = d.startNode.z; k < d.endNode.z; ++k) {
    for (std::int32_t j = d.startNode.y; j < d.endNode.y; ++j) {
      const std::int64_t row = grid.Index(0, j, k);
      for (std::int32_t i = d.startNode.x; i < d.endNode.x; ++i) {
        double& v = values[row + i];
        if (v <= -w)
          v = -(v + w);
        else if (v <= -w / 2.0)
          v = -w - v;
      }
    }
  }
}

// Sizes the two index grids to the grid's nodes; their cells are set by the caller.
void BindIndexGrids(VolumeVoxeliser& record, const EGrid<double, double>& grid) {
  const VecInt3D nodes = grid.Resolution();
  if (nodes.x == 0 && nodes.y == 0 && nodes.z == 0) return;
  if (record.closestTriangle.Resolution() != nodes || !record.closestTriangle.cells)
    record.closestTriangle.Resize(nodes);
  if (record.crossingCounts.Resolution() != nodes || !record.crossingCounts.cells) record.crossingCounts.Resize(nodes);
}

}  // namespace

void VoxeliserThread::Main() {
  CompatibilityStructure& d = data_;
  if (!d.record || !d.grid) return;
  switch (d.pass) {
    case 0:
      if (d.work) d.work->RunChunks();
      break;
    case 1:
      if (d.work && d.threadIndex < kSweepCount && d.sweepCodes.count > 0) d.work->RunSweeps();
      break;
    case 2:
      SignSlab(*d.record, *d.grid, d);
      break;
    case 3:
      if (d.record->shellFraction < 1.0) ShellSlab(*d.record, *d.grid, d);
      break;
    default:
      break;
  }
}

LONG VoxeliserControlThread::BaseWorkerCount(LONG requested) {
  LONG count = GeGetCPUCount();
  if (requested > 0) count = std::min(count, requested);
  return ClampWorkerCount(count);
}

SweepCodeList VoxeliserControlThread::SweepCodesFor(LONG worker, LONG workerCount) {
  SweepCodeList list;
  const LONG n = std::min<LONG>(workerCount, kSweepCount);
  if (worker < 0 || worker >= n) return list;
  // Whole rounds over the n workers until eight codes are out.
  const LONG dealt = ((kSweepCount + n - 1) / n) * n;
  for (LONG code = worker; code < dealt; code += n) list.codes[list.count++] = code;
  return list;
}

void VoxeliserControlThread::Setup(VolumeVoxeliser* record, LONG requested, VoxeliserWork* work) {
  record_ = record;
  work_ = work;
  baseCount_ = BaseWorkerCount(requested);
  triangleCount_ = record && record->mesh ? record->mesh->GetTriangleCount() : 0;
  prepared_ = FALSE;
}

Bool VoxeliserControlThread::PreparePass(std::int32_t pass) {
  prepared_ = FALSE;
  if (!record_ || !record_->grid || IsRunning()) return FALSE;
  pass_ = pass;
  CompatibilityStructure data;
  data.pass = pass;
  data.record = record_;
  data.grid = record_->grid;
  data.work = work_;
  prepared_ = Start(data, baseCount_);
  return prepared_;
}

Bool VoxeliserControlThread::PrepareThreads(const CompatibilityStructure& data, LONG count) {
  const EGrid<double, double>* grid = record_ ? record_->grid : nullptr;
  if (!grid) return FALSE;
  LONG n = count;
  if (pass_ == 0)
    n = std::min<LONG>(n, triangleCount_);
  else if (pass_ == 2 || pass_ == 3)
    n = std::min<LONG>(n, grid->nz);
  workerCount_ = n;
  return n > 0;
}

void VoxeliserControlThread::InitThread(LONG index) {
  const EGrid<double, double>& grid = *record_->grid;
  const LONG n = workerCount_;
  const bool last = index == n - 1;
  share_ = CompatibilityStructure{};
  if (pass_ == 0) {
    const std::int32_t q = triangleCount_ / n;
    share_.firstTriangle = index * q;
    share_.endTriangle = last ? triangleCount_ : (index + 1) * q;
  } else if (pass_ == 1) {
    share_.sweepCodes = SweepCodesFor(index, n);
  } else {
    const std::int32_t q = grid.nz / n;
    share_.startNode = VecInt3D(0, 0, index * q);
    share_.endNode = VecInt3D(grid.nx, grid.ny, last ? grid.nz : (index + 1) * q);
  }
}

void VoxeliserControlThread::SetThreadData(CompatibilityStructure& data) {
  data.startNode = share_.startNode;
  data.endNode = share_.endNode;
  data.firstTriangle = share_.firstTriangle;
  data.endTriangle = share_.endTriangle;
  data.sweepCodes = share_.sweepCodes;
}

void VolumeVoxeliser::AttachGrid(VolumeVoxeliser* record, EGrid<double, double>* grid) {
  if (!record) return;
  record->grid = grid;
  if (!grid) return;
  const VecInt3D nodes = grid->Resolution();
  if (nodes.x == 0 && nodes.y == 0 && nodes.z == 0) return;
  BindIndexGrids(*record, *grid);
  record->closestTriangle.FillCells(-1);
  record->crossingCounts.FillCells(0);
}

bool VolumeVoxeliser::Voxelise(const TriMesh* mesh, VolumeVoxeliser* record, EGrid<double, double>* grid, bool full,
                               LONG threads) {
  if (!mesh || mesh->GetVertexCount() == 0 || !record || !grid) return false;
  // The grid and the index grids are cleared as by Fill and AttachGrid; pass 0 does it layer by
  // layer on its workers when it runs, the caller otherwise.
  grid->EmptyBox();
  record->grid = grid;
  BindIndexGrids(*record, *grid);
  record->mesh = mesh;
  auto clearAll = [&] {
    grid->FillCells(kLargest);
    record->closestTriangle.FillCells(-1);
    record->crossingCounts.FillCells(0);
  };

  // Working memory that cannot be had leaves the passes unprepared.
  VoxeliserWork* work = record->scratch_.Get();
  std::unique_ptr<VoxeliserControlThread> control;
  bool ready = false;
  try {
    ready = work && work->Build(*mesh, *grid, *record);
    if (ready) {
      control = std::make_unique<VoxeliserControlThread>();
      // Every worker of a slab pass owns one value.
      const std::size_t slots = std::size_t(VoxeliserControlThread::BaseWorkerCount(threads));
      if (record->workerValues.size() < slots) record->workerValues.resize(slots, 0.0);
    }
  } catch (const std::bad_alloc&) {
    ready = false;
    QUARN_TOLUM::NoteMemoryRanOut("a volume's voxelising work", -1);
  }
  // Its work refused, the volume is not voxelised this frame: the frame is given up.
  if (!work) QUARN_TOLUM::NoteMemoryRanOut("a volume's voxelising work", std::int64_t(sizeof(VoxeliserWork)));
  if (!ready) {
    clearAll();
    return true;
  }
  control->Setup(record, threads, work);

  for (std::int32_t pass = 0; pass < 4; pass += full ? 1 : 3) {
    if (!control->PreparePass(pass)) {
      if (pass == 0) clearAll();
      break;
    }
    control->RunPass();
    // Work no worker took up is done here, so that no node misses its update.
    if (pass == 0 && !work->AllChunksClaimed()) work->RunChunks();
    if (pass == 1 && !work->AllSweepsDone()) work->RunSweeps();
    if (pass == 2) {
      for (double& v : record->workerValues) {
        record->distanceRange = std::max(record->distanceRange, v);
        v = 0.0;
      }
    }
  }
  return true;
}

}  // namespace QUARN_GLOBAL
