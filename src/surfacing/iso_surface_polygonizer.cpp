/*
 * Extracts the surface where a sampled grid equals a chosen value and stores it as triangles, by
 * marching cubes, by tetrahedra cut from each cell, or by tetrahedra on a lattice four times
 * finer. Polygonize clamps a block of cells and hands it to the method for the mode; results go
 * into storage picked by thread index, so calls with different indices share no output. Marching
 * cubes builds meshes with shared vertices, which are unrolled later, on demand, into three
 * vertices per triangle. Counting, normals and merging read what is stored so far, so they belong
 * after the Polygonize calls.
 */
#include "surfacing/iso_surface_polygonizer.h"

#include <algorithm>
#include <cmath>

#include "core/grid_sampling.h"
#include "particles/particle_properties.h"
#include "surfacing/marching_cubes_tables.h"
#include "surfacing/polygonizer_tables.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using namespace polygonizer;

// Zero and NaN count as positive; v != v holds only for NaN.
bool Positive(double v) { return v >= 0.0 || v != v; }

// Central differences (half the difference of the neighbours) interpolated trilinearly; each
// coordinate is held to [1, n - 2], so no difference reads outside the cells.
Vec3D<double> InterpolateCentralGradient(const Grid<double>& g, double x, double y, double z) {
  // With fewer than three samples on an axis no point has a neighbour on both sides, so the
  // gradient is reported as zero.
  if (!g.cells || g.nx < 3 || g.ny < 3 || g.nz < 3) return Vec3D<double>{};
  const double p[3] = {x, y, z};
  const std::int32_t n[3] = {g.nx, g.ny, g.nz};
  std::int32_t i0[3], i1[3];
  double t[3];
  for (int a = 0; a < 3; ++a) {
    // NaN is replaced first because clamp would let it through and the conversion to an integer
    // below would be undefined.
    double c = p[a] != p[a] ? 1.0 : std::clamp(p[a], 1.0, double(n[a] - 2));
    i0[a] = std::int32_t(std::floor(c));
    t[a] = c - i0[a];
    // At the upper limit both corners coincide: with n = 10 and c = 8, i0 is 8, t is 0 and i1 is
    // held at 8 rather than 9, whose difference would read sample 10.
    i1[a] = std::min(i0[a] + 1, n[a] - 2);
  }
  auto diff = [&g](std::int32_t i, std::int32_t j, std::int32_t k) {
    return Vec3D<double>(0.5 * (g.At(i + 1, j, k) - g.At(i - 1, j, k)), 0.5 * (g.At(i, j + 1, k) - g.At(i, j - 1, k)),
                         0.5 * (g.At(i, j, k + 1) - g.At(i, j, k - 1)));
  };
  Vec3D<double> out;
  for (int c = 0; c < 8; ++c) {
    const double w = (c & 1 ? t[0] : 1.0 - t[0]) * (c & 2 ? t[1] : 1.0 - t[1]) * (c & 4 ? t[2] : 1.0 - t[2]);
    // A corner without weight is left out altogether, since zero times an infinite or NaN
    // difference would still spoil the sum.
    if (w == 0.0) continue;
    out = out + diff(c & 1 ? i1[0] : i0[0], c & 2 ? i1[1] : i0[1], c & 4 ? i1[2] : i0[2]) * w;
  }
  return out;
}

// Adds an empty property record with each vertex, so both arrays keep the same length and index.
void AppendVertex(TriMesh& mesh, const Vec3D<double>& p) {
  mesh.GetVertices().push_back(p);
  mesh.GetProperties().emplace_back();
}

}  // namespace

// Sizes the table to a power of two with twice the rounded request: 256 gives b = 8, bits_ = 9 and
// 512 buckets and entries; the smallest table has 32. Buckets hold the index of a chain's first
// entry, and unused entries are linked through the same next field into a free list.
LatticeEdgeMap::LatticeEdgeMap(std::int32_t size) {
  std::int32_t b = 4;
  while ((std::int64_t(1) << b) < size && b < 29) ++b;
  bits_ = b + 1;
  mask_ = (std::uint32_t(1) << bits_) - 1u;
  buckets_.assign(std::size_t(1) << bits_, kNone);
  entries_.resize(std::size_t(1) << bits_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    entries_[i].next = i + 1 < entries_.size() ? std::int32_t(i + 1) : kNone;
  freeHead_ = 0;
}

// The first two numbers are combined symmetrically, so swapping them gives the same hash; Find
// therefore compares the whole key. Unsigned arithmetic makes the overflow well defined. Callers
// keep only the low bits_ bits through mask_.
std::uint32_t LatticeEdgeMap::Hash(const std::int32_t key[6]) {
  constexpr std::uint32_t G = 0x9e3779b9u;
  std::uint32_t h = (std::uint32_t(key[0]) ^ std::uint32_t(key[1])) * G;
  for (int i = 2; i < 6; ++i) h = (h ^ std::uint32_t(key[i])) * G;
  return h;
}

// Returns kNone for an absent key, so kNone must not be stored as a value; the vertex indices kept
// here are not negative.
std::int32_t LatticeEdgeMap::Find(const std::int32_t key[6]) const {
  for (std::int32_t e = buckets_[Hash(key) & mask_]; e != kNone; e = entries_[std::size_t(e)].next) {
    const Entry& en = entries_[std::size_t(e)];
    if (en.key[0] == key[0] && en.key[1] == key[1] && en.key[2] == key[2] && en.key[3] == key[3] &&
        en.key[4] == key[4] && en.key[5] == key[5])
      return en.value;
  }
  return kNone;
}

// Does not look for an existing key: EdgeVertex calls Find first. A second insert of the same key
// would go to the head of the chain and hide the earlier one.
void LatticeEdgeMap::Insert(const std::int32_t key[6], std::int32_t value) {
  // Growth has to come before the entry reference is taken, because resizing entries_ would leave
  // that reference dangling.
  if (freeHead_ == kNone) Grow();
  const std::int32_t e = freeHead_;
  Entry& en = entries_[std::size_t(e)];
  // The next free index must be saved before the same field is reused as the bucket chain link
  // below.
  freeHead_ = en.next;
  std::copy(key, key + 6, en.key);
  en.value = value;
  std::int32_t& head = buckets_[Hash(key) & mask_];
  en.next = head;
  head = e;
  ++count_;
}

// Doubles entries and buckets together, so their sizes stay equal to 1 << bits_. Entries keep
// their indices, but the wider mask can send a key to another bucket, so the chains are built
// anew.
void LatticeEdgeMap::Grow() {
  const std::size_t old = entries_.size();
  ++bits_;
  mask_ = (std::uint32_t(1) << bits_) - 1u;
  entries_.resize(old * 2);
  buckets_.assign(std::size_t(1) << bits_, kNone);
  // Every old entry is in use (the map grows only when full): rechain them all.
  for (std::size_t i = 0; i < old; ++i) {
    std::int32_t& head = buckets_[Hash(entries_[i].key) & mask_];
    entries_[i].next = head;
    head = std::int32_t(i);
  }
  // The new upper half becomes the free list: growing from 512 to 1024 entries links 512 to 1023
  // and sets freeHead_ to 512.
  for (std::size_t i = old; i < entries_.size(); ++i)
    entries_[i].next = i + 1 < entries_.size() ? std::int32_t(i + 1) : kNone;
  freeHead_ = std::int32_t(old);
}

// All per-thread storage gets its full size here, so Polygonize never resizes these outer arrays
// while other threads use them. Edge maps exist only for modes 1 and 2, and shared meshes and cell
// buffers only for modes of 0 or less; meshes_ exists for every mode.
IsoSurfacePolygonizer::IsoSurfacePolygonizer(std::int32_t threadCount, std::int32_t mode, double originX,
                                             double originY, double originZ, double cellSize,
                                             const EGrid<double, double>* grid, double isoValue,
                                             std::int32_t samplingMode)
    : grid_(grid),
      origin_{originX, originY, originZ},
      cellSize_(cellSize),
      skipDistance_(1.35 * cellSize),
      isoValue_(isoValue),
      threadCount_(std::clamp(threadCount, 0, kMaxGridSlabs)),
      mode_(mode),
      samplingMode_(samplingMode) {
  const std::size_t n = std::size_t(threadCount_);
  meshes_.resize(n);
  class13Cells_.assign(n, 0);
  if (mode_ == 1 || mode_ == 2) edgeMaps_.assign(n, LatticeEdgeMap(256));
  if (mode_ <= 0) {
    cells_.resize(n);
    shared_.resize(n);
    expanded_.assign(n, 0);
  }
}

// Appends to the thread's mesh, so one index may take several blocks in turn, but not at the same
// time. In modes 1 and 2 the edge map persists and blocks of one thread share border vertices;
// marching cubes starts a new edge table on each call and repeats them. An index out of range, a
// missing grid or a mode above 2 adds nothing.
void IsoSurfacePolygonizer::Polygonize(const VecInt3D& start, const VecInt3D& end, std::int32_t threadIndex) {
  if (threadIndex < 0 || threadIndex >= threadCount_ || !grid_ || !grid_->cells) return;
  // Every cell read (x..x+1, y..y+1, z..z+1) stays inside the grid.
  const VecInt3D lo{std::max(start.x, 0), std::max(start.y, 0), std::max(start.z, 0)};
  const VecInt3D hi{std::min(end.x, grid_->nx - 1), std::min(end.y, grid_->ny - 1), std::min(end.z, grid_->nz - 1)};
  if (mode_ <= 0)
    PolygonizeMarchingCubes(lo, hi, threadIndex);
  else if (mode_ == 1)
    PolygonizeCubeTetrahedra(lo, hi, threadIndex);
  else if (mode_ == 2)
    PolygonizeQuarterTiles(lo, hi, threadIndex);
}

// Walks the block one cell layer at a time, keeping signs and edge vertices for just two point
// layers. Cells whose corners have both signs are classified, their tiling is looked up, and each
// triangle corner is turned into a shared vertex index.
void IsoSurfacePolygonizer::PolygonizeMarchingCubes(const VecInt3D& start, const VecInt3D& end, std::int32_t thread) {
  // Must come before the tables are sized: a reversed range could make their sizes negative, which
  // turns into a huge unsigned count.
  if (start.x >= end.x || start.y >= end.y || start.z >= end.z) return;
  TriMesh& mesh = shared_[std::size_t(thread)];
  MarchingCubesCell& cell = cells_[std::size_t(thread)];
  const Grid<double>& g = *grid_;
  const std::int64_t sx = 1, sy = g.nx, sz = g.slice;
  // Steps in the flat sample array to the eight corners in table order: the first four lie at z +
  // 1, the last four at z, so corner 4 is the cell's own sample. The pattern bits and the corner
  // tables depend on this order.
  const std::int64_t offsets[8] = {sz, sz + sx, sz + sy + sx, sz + sy, 0, sx, sy + sx, sy};
  // Positive after the clamp of ClassifyCell: above -1e-8, or not a number.
  auto positive = [](double v) { return !(v <= -kCellEpsilon); };
  std::vector<Vec3D<double>>& verts = mesh.GetVertices();
  std::vector<VecInt3D>& tris = mesh.GetTriangles();

  // The vertex of each lattice edge of the two point layers a cell layer touches (three axes per
  // point, layers by the parity of z). An entry is current when it was made since the cell layer
  // below began: older ones belong to the layer two below.
  const std::int64_t w = end.x - start.x + 1, h = end.y - start.y + 1;
  // The value -1 is below any vertex count, so a fresh slot never passes the test for being
  // current.
  std::vector<std::int32_t> edgeVertex(std::size_t(2 * 3 * w * h), -1);
  auto edgeSlot = [&](std::int32_t px, std::int32_t py, std::int32_t pz, int axis) -> std::int32_t& {
    return edgeVertex[std::size_t((((pz & 1) * h + (py - start.y)) * w + (px - start.x)) * 3 + axis)];
  };
  // These are the vertex counts at which the previous and the present cell layer began. Say layer
  // 5 began at 100 and layer 6 at 140: during layer 6, slot value 120 is valid for a point at z =
  // 6, but at z = 7 it is a leftover of z = 5, which has the same parity.
  std::int32_t layerBelow = std::int32_t(verts.size()), layerHere = layerBelow;

  const GridSpace& s = grid_->placement;
  // The sign of every sample of the two point layers of a cell layer (bit 0 positive, bit 1
  // negative), each sample tested once: a cell is skipped only when its eight values have one
  // sign, since a corner of a crossed cell can lie up to the cell's diagonal from the surface.
  std::vector<std::uint8_t> signs(std::size_t(2 * w * h));
  auto signLayer = [&](std::int32_t pz) {
    std::uint8_t* out = signs.data() + std::size_t((pz & 1) * w * h);
    for (std::int32_t py = start.y; py <= end.y; ++py) {
      const double* row = g.cells + g.Index(start.x, py, pz);
      for (std::int64_t i = 0; i < w; ++i) *out++ = positive(row[i] - isoValue_) ? 1 : 2;
    }
  };
  std::vector<std::uint8_t> columns(static_cast<std::size_t>(w));
  // Primes the lowest point layer. After that each step signs only layer z + 1, overwriting layer
  // z - 1, which is no longer needed.
  signLayer(start.z);
  for (std::int32_t z = start.z; z < end.z; ++z) {
    layerBelow = layerHere;
    layerHere = std::int32_t(verts.size());
    signLayer(z + 1);
    const std::uint8_t* lower = signs.data() + std::size_t((z & 1) * w * h);
    const std::uint8_t* upper = signs.data() + std::size_t(((z + 1) & 1) * w * h);
    for (std::int32_t y = start.y; y < end.y; ++y) {
      const double* row = g.cells + g.Index(start.x, y, z);
      const std::size_t r = std::size_t((y - start.y) * w);
      // Merges the four samples that share an x, so each cell is tested with two merged columns
      // and each column serves both cells beside it.
      for (std::size_t i = 0; i < columns.size(); ++i)
        columns[i] = std::uint8_t(lower[r + i] | lower[r + w + i] | upper[r + i] | upper[r + w + i]);
      for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
        // All positive gives 1 and all negative gives 2; only a mixture gives 3.
        if ((columns[i] | columns[i + 1]) != 3) continue;
        const double* c = row + i;
        for (int k = 0; k < 8; ++k) cell.values[k] = c[offsets[k]] - isoValue_;
        std::uint32_t outcome = 0;
        // ClassifyCell also changes the values in place, and the interpolation below must use
        // those adjusted values to agree with the pattern.
        const std::uint32_t pattern = ClassifyCell(cell.values, outcome, thread);
        const McTiling& tiling = kMcTilings[pattern][outcome];
        if (tiling.count == 0) continue;
        const std::int32_t x = start.x + std::int32_t(i);
        const double lo[3] = {s.scaledOrigin.x + x * s.cellSizeAxis.x, s.scaledOrigin.y + y * s.cellSizeAxis.y,
                              s.scaledOrigin.z + z * s.cellSizeAxis.z};
        // Computed from x + 1 rather than by adding a size to lo, so the neighbouring cell gets
        // exactly the same coordinate for the shared face.
        const double hi[3] = {s.scaledOrigin.x + (x + 1) * s.cellSizeAxis.x,
                              s.scaledOrigin.y + (y + 1) * s.cellSizeAxis.y,
                              s.scaledOrigin.z + (z + 1) * s.cellSizeAxis.z};
        const double* v = cell.values;
        auto vertex = [&](int e) {
          const std::int32_t n = std::int32_t(verts.size());
          // The centre vertex belongs to no lattice edge, so it has no slot and is made anew for
          // each triangle corner that names it.
          if (e == kMcCentreEdge) {
            verts.emplace_back((lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5);
            return n;
          }
          const int a = kMcEdgeCorners[e - 1][0], b = kMcEdgeCorners[e - 1][1], axis = kMcEdgeAxis[e - 1];
          const std::int8_t* d = kMcCornerOffsets[a - 1];
          std::int32_t& slot = edgeSlot(x + d[0], y + d[1], z + d[2], axis);
          // A point on the upper layer can only have been filled during this cell layer, while one
          // on the lower layer may also come from the layer before, hence the two limits.
          if (slot >= (d[2] ? layerHere : layerBelow)) return slot;
          Vec3D<double> p;
          for (int ax = 0; ax < 3; ++ax) p[ax] = d[ax] ? hi[ax] : lo[ax];
          const double fl = v[a - 1], fh = v[b - 1];
          // The zero crossing of the line between the ends: fl = -1 and fh = 3 with lo = 0 and hi
          // = 1 give (0 + 1) / 4 = 0.25. Ends of opposite sign have been moved at least
          // kCellEpsilon from zero, so the divisor cannot vanish.
          p[axis] = (fh * lo[axis] - fl * hi[axis]) / (fh - fl);
          verts.push_back(p);
          // A crossing that is not a finite point is left apart, as the weld leaves it.
          if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) slot = n;
          return n;
        };
        for (int t = 0; t < tiling.count; ++t) {
          const std::uint8_t* tri = kMcTriangles[tiling.first + t];
          const std::int32_t i0 = vertex(tri[0]), i1 = vertex(tri[1]), i2 = vertex(tri[2]);
          tris.push_back(VecInt3D(i0, i1, i2));
        }
      }
    }
  }
}

// Builds the corner sign pattern, with bit k set for a positive corner k, and resolves ambiguous
// faces into the bits of outcome; together they select the tiling.
std::uint32_t IsoSurfacePolygonizer::ClassifyCell(double* v, std::uint32_t& outcome, std::int32_t thread) {
  std::uint32_t pattern = 0;
  for (int k = 0; k < 8; ++k) {
    // Values too close to zero become slightly positive, even small negative ones. The sign test
    // in PolygonizeMarchingCubes follows the same rule, and the two must change together.
    if (!(std::fabs(v[k]) >= kCellEpsilon)) v[k] = kCellEpsilon;  // NaN too
    if (v[k] > 0.0) pattern |= 1u << k;
  }
  outcome = 0;
  const int cls = kMcCaseTable[pattern][0];
  if (cls == 13) ++class13Cells_[std::size_t(thread)];
  for (int f = 0; f < McFaceTestCount(cls); ++f) {
    const std::uint8_t* t = kMcFaceTests[pattern][f];
    const double a = v[t[0] - 1], b = v[t[1] - 1], c = v[t[2] - 1], d = v[t[3] - 1];
    const double ac = a * c, bd = b * d;
    // For corners alternating in sign, the bit is set when the pair a, c outweighs b, d: 2, -1, 2,
    // -1 compares 4 with 1 and sets it. A tie goes to the positive pair whichever corner is listed
    // first, so two cells sharing the face can decide alike.
    if (ac > bd || (ac == bd && a > 0.0)) outcome |= 1u << f;
  }
  return pattern;
}

// Splits each cell into tetrahedra whose corners are grid samples, so lattice points are cell
// indices and the spacing is the full cell size.
void IsoSurfacePolygonizer::PolygonizeCubeTetrahedra(const VecInt3D& start, const VecInt3D& end, std::int32_t thread) {
  const Grid<double>& g = *grid_;
  for (std::int32_t z = start.z; z < end.z; ++z) {
    for (std::int32_t y = start.y; y < end.y; ++y) {
      for (std::int32_t x = start.x; x < end.x; ++x) {
        double f[2][2][2];
        for (int dz = 0; dz < 2; ++dz)
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) f[dx][dy][dz] = g.At(x + dx, y + dy, z + dz) - isoValue_;
        // The lowest corner is the quick test; when it is far from the surface the cell is still
        // crossed unless all eight values have one sign.
        if (!(std::fabs(f[0][0][0]) <= skipDistance_)) {
          const bool first = Positive(f[0][0][0]);
          bool mixed = false;
          // The bits of k select x, y and z: k = 6 reads f[0][1][1].
          for (int k = 1; k < 8 && !mixed; ++k) mixed = Positive(f[k & 1][(k >> 1) & 1][k >> 2]) != first;
          if (!mixed) continue;
        }
        // Face neighbours have opposite parity and so use the other split: cell (2, 3, 4) sums to
        // 9 and takes split 1, cell (3, 3, 4) takes split 0. The diagonals on a shared face have
        // to match, so this rule and the table belong together.
        const int parity = (x + y + z) & 1;
        for (const auto& tet : kCubeTetrahedra[parity]) {
          VecInt3D pts[4];
          double vals[4];
          for (int i = 0; i < 4; ++i) {
            pts[i] = VecInt3D(x + tet[i][0], y + tet[i][1], z + tet[i][2]);
            vals[i] = f[tet[i][0]][tet[i][1]][tet[i][2]];
          }
          Tetrahedron(pts, vals, cellSize_, thread);
        }
      }
    }
  }
}

// Works on a lattice with four steps per cell, sampling the field between grid points. Points are
// stored as whole lattice steps so that edges met again from another tile have the same key in
// EdgeVertex.
void IsoSurfacePolygonizer::PolygonizeQuarterTiles(const VecInt3D& start, const VecInt3D& end, std::int32_t thread) {
  const Grid<double>& g = *grid_;
  const double spacing = cellSize_ / 4.0;
  // The trilinear and cosine samplers blend the samples around a position with weights in
  // [0, 1], so a tile whose 3 x 3 x 3 samples (its points reach 1.75 cells on) all lie beyond
  // the skip distance on one side drops every tetrahedron: such cells are passed by at once.
  const bool convex = samplingMode_ == 1 || samplingMode_ < 1 || samplingMode_ > 4;
  auto far = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
    double lo = 0.0, hi = 0.0;
    bool first = true;
    for (std::int32_t k = z; k <= z + 2; ++k)
      for (std::int32_t j = y; j <= y + 2; ++j) {
        // Indices past the last sample are held to it, since a tile reaches beyond its own cell.
        const double* row = g.cells + g.Index(0, std::min(j, g.ny - 1), std::min(k, g.nz - 1));
        for (std::int32_t i = x; i <= x + 2; ++i) {
          const double v = row[std::min(i, g.nx - 1)] - isoValue_;
          // A NaN sample cannot prove the tile to be far, so the tile is processed.
          if (!(v == v)) return false;
          lo = first || v < lo ? v : lo;
          hi = first || v > hi ? v : hi;
          first = false;
        }
      }
    // A small relative margin keeps rounding in the samplers from changing what is kept.
    return lo * (1.0 - 1e-9) > skipDistance_ || hi * (1.0 - 1e-9) < -skipDistance_;
  };
  for (std::int32_t z = start.z; z < end.z; ++z) {
    for (std::int32_t y = start.y; y < end.y; ++y) {
      for (std::int32_t x = start.x; x < end.x; ++x) {
        if (convex && far(x, y, z)) continue;
        // Each of the tile's points is sampled once per cell, when a tetrahedron first needs it.
        double sampled[40];
        bool have[40] = {};
        VecInt3D q[40];
        for (int i = 0; i < 40; ++i)
          q[i] = VecInt3D(kTilePoints[i][0] + 4 * x, kTilePoints[i][1] + 4 * y, kTilePoints[i][2] + 4 * z);
        auto value = [&](int i) {
          if (!have[i]) {
            // Lattice steps become cell coordinates: x = 3 with tile offset 2 is step 14, or 3.5
            // cells.
            const float cx = float(q[i].x) / 4.0f, cy = float(q[i].y) / 4.0f, cz = float(q[i].z) / 4.0f;
            sampled[i] = SampleGridAt(g, cx, cy, cz, samplingMode_, nullptr, true) - isoValue_;
            have[i] = true;
          }
          return sampled[i];
        };
        for (const auto& tet : kTileTetrahedra) {
          VecInt3D pts[4];
          double vals[4];
          bool keep = true;
          for (int i = 0; i < 4 && keep; ++i) {
            vals[i] = value(tet[i]);
            pts[i] = q[tet[i]];
            // One corner beyond the skip distance drops the tetrahedron and ends the loop, leaving
            // the remaining corners unset and unused. A NaN fails this comparison too and drops
            // it, unlike in the cube split.
            keep = std::fabs(vals[i]) <= skipDistance_;
          }
          if (keep) Tetrahedron(pts, vals, spacing, thread);
        }
      }
    }
  }
}

// Point i sets bit 8 >> i when its value is not negative, so positive points 0 and 2 give case 8 +
// 2 = 10. The case table then names, for each triangle corner, the two points whose edge it lies
// on.
void IsoSurfacePolygonizer::Tetrahedron(const VecInt3D* points, const double* values, double spacing,
                                        std::int32_t thread) {
  double f[4];
  int index = 0;
  for (int i = 0; i < 4; ++i) {
    // A value of exactly zero would place the crossings of several edges on one corner and could
    // yield triangles without area.
    f[i] = values[i] == 0.0 || values[i] != values[i] ? double(kTetEpsilon) : values[i];
    if (f[i] >= 0.0) index |= 8 >> i;
  }
  const TetCase& tc = kTetCases[index];
  for (int t = 0; t < tc.count; ++t) {
    VecInt3D tri;
    for (int j = 0; j < 3; ++j) {
      const int p = tc.t[t].e[j][0], q = tc.t[t].e[j][1];
      tri[j] = EdgeVertex(points[p], f[p], points[q], f[q], spacing, thread);
    }
    meshes_[std::size_t(thread)].GetTriangles().push_back(tri);
  }
}

// Returns the vertex on an edge, creating it on first use. The two values must differ in sign,
// otherwise the crossing falls outside the edge or the divisor is zero.
std::int32_t IsoSurfacePolygonizer::EdgeVertex(const VecInt3D& p, double fp, const VecInt3D& q, double fq,
                                               double spacing, std::int32_t thread) {
  // The edge is taken from its lower point, so that (P, Q) and (Q, P) are one entry and every
  // thread that meets an edge places its vertex bit for bit the same.
  const bool swap = q.x < p.x || (q.x == p.x && (q.y < p.y || (q.y == p.y && q.z < p.z)));
  const VecInt3D& a = swap ? q : p;
  const VecInt3D& b = swap ? p : q;
  const double fa = swap ? fq : fp, fb = swap ? fp : fq;
  LatticeEdgeMap& map = edgeMaps_[std::size_t(thread)];
  const std::int32_t key[6] = {a.x, a.y, a.z, b.x, b.y, b.z};
  const std::int32_t found = map.Find(key);
  if (found != LatticeEdgeMap::kNone) return found;
  TriMesh& mesh = meshes_[std::size_t(thread)];
  // Taken before the append, so it is the index the new vertex is about to get.
  const std::int32_t index = mesh.GetVertexCount();
  // t is the weight of a, not of b: fa = -1 and fb = 3 give 3 / 4, a point a quarter of the way
  // from a to b.
  const double t = fb / (fb - fa);
  Vec3D<double> w;
  for (int i = 0; i < 3; ++i) w[i] = origin_[i] + (a[i] * t + b[i] * (1.0 - t)) * spacing;
  AppendVertex(mesh, w);
  map.Insert(key, index);
  return index;
}

// Unrolls shared triangles not yet handled and remembers how far it got, so repeated calls add
// nothing and later Polygonize output is appended. Although const, it writes meshes_ and
// expanded_, so it must not run alongside other work on the same index. The tetrahedral modes
// return their mesh unchanged.
TriMesh& IsoSurfacePolygonizer::Expanded(std::int32_t i) const {
  TriMesh& mesh = meshes_[std::size_t(i)];
  if (mode_ > 0) return mesh;
  const TriMesh& shared = shared_[std::size_t(i)];
  // Held by reference: advancing it in the loop is what records the progress.
  std::int32_t& done = expanded_[std::size_t(i)];
  const std::size_t more = std::size_t(shared.GetTriangleCount() - done);
  if (more == 0) return mesh;
  std::vector<Vec3D<double>>& verts = mesh.GetVertices();
  std::vector<VecInt3D>& tris = mesh.GetTriangles();
  verts.reserve(verts.size() + 3 * more);
  tris.reserve(tris.size() + more);
  mesh.GetProperties().resize(mesh.GetProperties().size() + 3 * more);
  std::int32_t n = std::int32_t(verts.size());
  for (; done < shared.GetTriangleCount(); ++done, n += 3) {
    const VecInt3D& t = shared.GetTriangles()[std::size_t(done)];
    for (int j = 0; j < 3; ++j) verts.push_back(shared.GetVertices()[std::size_t(t[j])]);
    tris.push_back(VecInt3D(n, n + 1, n + 2));
  }
  return mesh;
}

std::vector<TriMesh>& IsoSurfacePolygonizer::ExpandedAll() const {
  for (std::int32_t i = 0; i < threadCount_; ++i) Expanded(i);
  return meshes_;
}

// Gives the form with shared vertices in every mode and never triggers the unrolling; the index is
// not checked.
const TriMesh& IsoSurfacePolygonizer::GetSharedMesh(std::int32_t i) const {
  return mode_ > 0 ? meshes_[std::size_t(i)] : shared_[std::size_t(i)];
}

// Adds to the arguments rather than setting them, so callers start them at zero; the result
// reflects only this object's own counts. With 10 shared triangles of which 4 are expanded, 4 + 6
// triangles and 12 + 18 vertices are counted without expanding anything.
bool IsoSurfacePolygonizer::GetOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const {
  std::int32_t t = 0, v = 0;
  for (std::int32_t i = 0; i < threadCount_; ++i) {
    const TriMesh& m = meshes_[std::size_t(i)];
    // Mode 0's triangles not yet expanded count three vertices each.
    const std::int32_t pending = mode_ > 0 ? 0 : shared_[std::size_t(i)].GetTriangleCount() - expanded_[std::size_t(i)];
    t += m.GetTriangleCount() + pending;
    v += m.GetVertexCount() + 3 * pending;
  }
  triangleCount += t;
  vertexCount += v;
  return t != 0 && v != 0;
}

// Also adds to its arguments, but counts each shared vertex once instead of three per triangle in
// marching cubes mode.
bool IsoSurfacePolygonizer::GetSharedOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const {
  std::int32_t t = 0, v = 0;
  for (std::int32_t i = 0; i < threadCount_; ++i) {
    t += GetSharedMesh(i).GetTriangleCount();
    v += GetSharedMesh(i).GetVertexCount();
  }
  triangleCount += t;
  vertexCount += v;
  return t != 0 && v != 0;
}

// The normal is the gradient scaled to unit length, so it points towards rising values.
Vec3D<double> IsoSurfacePolygonizer::NormalAt(const Vec3D<double>& p) const {
  if (!grid_ || cellSize_ == 0.0) return Vec3D<double>{};
  // Mode 0 places its vertices on the grid's own cells whatever cell size it was given, so its
  // vertices go back to cell coordinates the same way.
  const GridSpace& s = grid_->placement;
  double c[3];
  for (int a = 0; a < 3; ++a) {
    const double o = mode_ <= 0 ? s.scaledOrigin[a] : origin_[a];
    const double size = mode_ <= 0 ? s.cellSizeAxis[a] : cellSize_;
    if (size == 0.0) return Vec3D<double>{};
    c[a] = (p[a] - o) / size + 0.5;
  }
  const Vec3D<double> g = InterpolateCentralGradient(*grid_, c[0], c[1], c[2]);
  const double len = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
  // A zero or NaN length fails the comparison and gives a zero vector instead of a division by it.
  return len > 0.0 ? g * (1.0 / len) : Vec3D<double>{};
}

// Writes normals to the expanded meshes only; in marching cubes mode the shared meshes get none.
// Vertices added by a later Polygonize call have no normal until this runs again.
void IsoSurfacePolygonizer::ComputeNormals() {
  if (!grid_ || cellSize_ == 0.0) return;
  for (TriMesh& m : ExpandedAll()) {
    const std::vector<Vec3D<double>>& verts = m.GetVertices();
    std::vector<MeshProperty>& props = m.GetProperties();
    if (props.size() < verts.size()) props.resize(verts.size());
    for (std::size_t i = 0; i < verts.size(); ++i) props[i].SetVector(NormalAt(verts[i]), ParticlePropertyId::Normal);
  }
}

// Joins the meshes in thread order without welding vertices between them, and leaves the target
// untouched when there is nothing to copy. Of the properties only the normals are carried over,
// where present.
void IsoSurfacePolygonizer::MergeInto(TriMesh& target) const {
  std::int32_t triangles = 0, vertices = 0;
  if (!GetOutputCounts(triangles, vertices)) return;
  // The counts already include triangles still to be expanded, so they match what ExpandedAll
  // delivers below.
  target.Resize(triangles, vertices);
  std::int32_t t = 0, v = 0;
  for (const TriMesh& m : ExpandedAll()) {
    // Fixed before the vertex loop moves v on: if the first mesh has 30 vertices, triangle (0, 1,
    // 2) of the second becomes (30, 31, 32).
    const std::int32_t base = v;
    for (const VecInt3D& tri : m.GetTriangles())
      target.GetTriangles()[std::size_t(t++)] = VecInt3D(tri.x + base, tri.y + base, tri.z + base);
    for (std::int32_t i = 0; i < m.GetVertexCount(); ++i, ++v) {
      target.GetVertices()[std::size_t(v)] = m.GetVertices()[std::size_t(i)];
      if (std::size_t(i) < m.GetProperties().size()) {
        Vec3D<double> n;
        if (m.GetProperties()[std::size_t(i)].GetVectorIfPresent(ParticlePropertyId::Normal, n))
          target.GetProperties()[std::size_t(v)].SetVector(n, ParticlePropertyId::Normal);
      }
    }
  }
}

// Only marching cubes raises these counters, so the sum stays zero in the tetrahedral modes.
std::int64_t IsoSurfacePolygonizer::GetAmbiguousClass13Count() const {
  std::int64_t n = 0;
  for (std::int64_t c : class13Cells_) n += c;
  return n;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
