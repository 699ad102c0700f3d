#include "caches/grid_cacher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/frame_failures.h"
#include "core/grid_resamplers.h"
#include "core/scene.h"
#include "geometry/volume.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/grid_solver_access.h"
#include "surfacing/surface_reconstructor.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The third fluid solver type (viscous liquids) has no class of its own yet.
constexpr int kTypeViscousSolver = 44;
constexpr LONG kHeaderVersion = 2;
constexpr LONG kZipLevel = 9;

using ScalarLike = Channel_Dynamic<double, CacheGrid>;
using VectorLike = Channel_Dynamic<Vec3D<double>, CacheGrid>;

bool IsSolverType(int type) { return type == kTypeFluidSolver || type == kTypeWaterSolver || type == kTypeViscousSolver; }

template <class Channel>
bool HasSourceCells(Channel* channel) {
  const CacheGrid* g = channel ? channel->GetSourceGrid(0) : nullptr;
  return g && g->HasCells();
}

bool Finite(const Vec3D<double>& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

VecInt3D ResolutionOf(const GridCacheHeader& h) { return VecInt3D{h.values[0], h.values[1], h.values[2]}; }

// A stored derived value and the one the placement gives agree to a few units in the last
// printed digits; anything further apart was not written by a grid.
bool Agrees(double stored, double want) {
  return std::fabs(stored - want) <= 1e-6 * std::max(std::fabs(stored), std::fabs(want));
}

bool Agrees(const Vec3D<double>& stored, const Vec3D<double>& want) {
  return Agrees(stored.x, want.x) && Agrees(stored.y, want.y) && Agrees(stored.z, want.z);
}

bool NearCell(const VecInt3D& stored, const VecInt3D& want) {
  for (int a = 0; a < 3; ++a)
    if (std::abs(std::int64_t(stored[a]) - want[a]) > 1) return false;
  return true;
}

// Cell numbers a placement may reach; every index computed from it stays far from the ends of
// 32 bits, whatever is added to it.
constexpr double kLargestCellNumber = double(1 << 30);

bool Refuse(std::string* reason, const char* why) {
  if (reason) *reason = why;
  return false;
}

// Finite values, a positive size and cell size, and every derived field what the resolution,
// size, cell size and origin give; cells numbered within 32 bits.
bool IsSanePlacement(const GridSpace& s, std::string* reason) {
  for (const Vec3D<double>* v : {&s.origin, &s.scaledOrigin, &s.worldMax, &s.scaledMax, &s.halfSpacing, &s.size,
                                 &s.indexExtent, &s.spacing, &s.sizeOverExtent, &s.invSpacing, &s.invCellSize,
                                 &s.extentOverSize, &s.cellSizeAxis})
    if (!Finite(*v)) return Refuse(reason, "a grid placement holds a value that is not finite");
  if (!(std::isfinite(s.cellSize) && s.cellSize > 0.0f && std::isfinite(s.invCellSizeF) && std::isfinite(s.halfCellSize)))
    return Refuse(reason, "a grid placement's cell size is not a positive number");
  if (!(s.size.x > 0.0 && s.size.y > 0.0 && s.size.z > 0.0)) return Refuse(reason, "a grid placement's size is not positive");
  if (!(s.resolution.x > 0 && s.resolution.y > 0 && s.resolution.z > 0))
    return Refuse(reason, "a grid placement's resolution is not positive");
  GridSpace want;
  want.Setup(s.resolution, s.size, s.cellSize, s.origin);
  if (!(Agrees(s.halfSpacing, want.halfSpacing) && Agrees(s.indexExtent, want.indexExtent) &&
        Agrees(s.spacing, want.spacing) && Agrees(s.sizeOverExtent, want.sizeOverExtent) &&
        Agrees(s.invSpacing, want.invSpacing) && Agrees(s.invCellSize, want.invCellSize) &&
        Agrees(s.extentOverSize, want.extentOverSize) && Agrees(s.cellSizeAxis, want.cellSizeAxis) &&
        Agrees(s.invCellSizeF, want.invCellSizeF) && Agrees(s.halfCellSize, want.halfCellSize) &&
        Agrees(s.scaledOrigin, want.scaledOrigin) && Agrees(s.worldMax, want.worldMax) &&
        Agrees(s.scaledMax, want.scaledMax) && s.count == want.count && s.slice == want.slice &&
        NearCell(s.minCell, want.minCell) && NearCell(s.maxCell, want.maxCell)))
    return Refuse(reason, "a grid placement's derived fields do not agree with its resolution, size, cell size and origin");
  for (int a = 0; a < 3; ++a) {
    const double lo = want.scaledOrigin[a] * want.invCellSize[a], hi = want.scaledMax[a] * want.invCellSize[a];
    if (!(std::fabs(lo) < kLargestCellNumber && std::fabs(hi) < kLargestCellNumber) ||
        !(want.extentOverSize[a] > 1e-12 && want.extentOverSize[a] < 1e12))
      return Refuse(reason, "a grid placement lies beyond the cells a grid can number");
  }
  return true;
}

// What a header must describe before anything is sized or placed by it: a sane placement whose
// grid holds the header's resolution of samples.
bool IsSaneHeader(const GridCacheHeader& h, std::string* reason) {
  const std::int64_t n = gridimpl::CellCount(h.values[0], h.values[1], h.values[2]);
  if (h.values[0] <= 0 || h.values[1] <= 0 || h.values[2] <= 0 || n <= 0 ||
      n > std::numeric_limits<std::int64_t>::max() / std::int64_t(sizeof(double)))
    return Refuse(reason, "a grid header's resolution is not positive");
  const GridSpace& s = h.placement;
  const VecInt3D res = ResolutionOf(h);
  // Face and nodal grids store one sample more than their placement has cells on some axes.
  for (int a = 0; a < 3; ++a)
    if (!(res[a] == s.resolution[a] || res[a] == std::int64_t(s.resolution[a]) + 1))
      return Refuse(reason, "a grid header's placement is not of its resolution");
  return IsSanePlacement(s, reason);
}

}  // namespace

bool IsSaneGridSpace(const GridSpace& s, std::string* reason) {
  // A storage that never had a placement writes the empty record.
  const Vec3D<double> zero;
  const bool none = s.resolution == VecInt3D{} && s.count == 0 && s.slice == 0 && s.cellSize == 0.0f &&
                    s.invCellSizeF == 0.0f && s.halfCellSize == 0.0f;
  if (none) {
    bool allZero = true;
    for (const Vec3D<double>* v : {&s.origin, &s.scaledOrigin, &s.worldMax, &s.scaledMax, &s.halfSpacing, &s.size,
                                   &s.indexExtent, &s.spacing, &s.sizeOverExtent, &s.invSpacing, &s.invCellSize,
                                   &s.extentOverSize, &s.cellSizeAxis})
      allZero = allZero && *v == zero;
    if (allZero && s.minCell == VecInt3D{} && s.maxCell == VecInt3D{}) return true;
  }
  return IsSanePlacement(s, reason);
}

namespace {

// A grid with cells at exactly the header's resolution and placement.
bool HoldsPlacement(const CacheGrid* grid, const GridCacheHeader& h) {
  return grid && grid->HasCells() && grid->Resolution() == ResolutionOf(h) && !GridPlacementDiffers(h.placement, grid->placement);
}

void SetResolution(GridCacheHeader& h, const VecInt3D& r) {
  h.values[0] = r.x;
  h.values[1] = r.y;
  h.values[2] = r.z;
}

// Frees a host block when it goes out of scope.
struct HostBlock {
  void* p = nullptr;
  ~HostBlock() { GeFree(p); }
};

// The domain record and N of an open frame file. False (file closed) when either fails or N is
// negative.
bool ReadFrameStart(HyperFile* hf, LONG& n) {
  GridSpace scratch;
  ReadGridSpaceRecord(scratch, hf, kHeaderVersion);
  if (!hf->ReadLong(&n) || n < 0) {
    hf->Close();
    return false;
  }
  return true;
}

// Opens the file of `frame` through the naming object and reads the domain record and N.
bool OpenFrame(CacheNaming& naming, HyperFile* hf, LONG frame, LONG& n) {
  Filename path;
  if (!hf || !naming.OpenForReading(hf, frame, path)) return false;
  return ReadFrameStart(hf, n);
}

const char* const kEndsEarly = "the file ends early or a value in it is damaged";

// The active box a channel's value range would find (cells above its minimum, the border left out),
// every cell kept as it is.
void FindActiveBoxAsIs(CacheGrid& g, double minimum) {
  g.EmptyBox();
  if (!g.cells) return;
  const double joinAt = minimum + 1e-6;
  const double* c = g.cells;
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i, ++c) {
        if (i == 0 || j == 0 || k == 0 || i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1 || !(*c >= joinAt)) continue;
        g.boxMin = VecInt3D{std::min(g.boxMin.x, i), std::min(g.boxMin.y, j), std::min(g.boxMin.z, k)};
        g.boxMax = VecInt3D{std::max(g.boxMax.x, i), std::max(g.boxMax.y, j), std::max(g.boxMax.z, k)};
      }
  if (g.boxMin == g.boxMax) g.boxMax = g.boxMax + VecInt3D{1, 1, 1};
}

// Channels write the active boxes of their grids after the cells.
bool IsChannel(const iBase* object) {
  return object && !IsSolverType(object->GetTypeId()) &&
         (dynamic_cast<const ScalarLike*>(object) || dynamic_cast<const VectorLike*>(object));
}

// Whether the clamp of a value range update (ClampAndFindActiveBox, border cleared) would change a
// cell's bits; found without a copy, which the run's memory budget could refuse.
bool ClampChangesGrid(const Grid<double>& g, double minimum, double maximum) {
  if (!g.cells) return false;
  const bool faces = g.layout == 0 || g.layout == 1 || g.layout == 2;
  const double background = faces ? 0.0 : minimum;
  const double joinAt = background + 1e-6;
  const auto other = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) != 0; };
  const double* c = g.cells;
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i, ++c) {
        if (faces) {
          if (*c != 0.0 && !(*c >= 1e-6 || *c <= -1e-6)) return true;
        } else if (i == 0 || j == 0 || k == 0 || i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1 || !(*c >= joinAt)) {
          if (other(*c, background)) return true;
        } else if (*c > maximum) {
          return true;
        }
      }
  return false;
}

// The same for the update of a channel's value range (UpdateValueRange): every grid it clamps.
bool ClampChanges(iBase* object) {
  if (auto* scalar = dynamic_cast<ScalarChannelD*>(object)) {
    const CacheGrid* g = scalar->GetGrid(0);
    return g && ClampChangesGrid(*g, scalar->GetMinimum(), scalar->GetMaximum());
  }
  if (auto* vector = dynamic_cast<VectorChannelD*>(object))
    for (int c = 0; c < 3; ++c) {
      const CacheGrid* g = vector->GetGrid(c);
      if (!g) break;
      if (ClampChangesGrid(*g, vector->GetMinimum()[c], vector->GetMaximum()[c])) return true;
    }
  return false;
}

// A substep ends updating the value range of each channel switched on that the step touched (dirty),
// and only when a solver was ready for it.
bool ClampedWhenPlayed(const iBase* channel) {
  const TolumScene* scene = channel->GetScene();
  return channel->IsEnabledState() && channel->IsDirty() && scene && scene->UpdatedValueRanges();
}

bool InsideGrid(const VecInt3D& v, const VecInt3D& res) {
  for (int a = 0; a < 3; ++a)
    if (v[a] < 0 || v[a] > res[a]) return false;
  return true;
}

// A solver's U faces have one sample more along x than its cells: its expansion block has these.
VecInt3D CellsOfFaces(const VecInt3D& r) { return VecInt3D{r.x - 1, r.y, r.z}; }

// Byte sizes a cell block of a chunk may have: the header's grid, for the second and third blocks
// also a solver's V or W faces, which have one sample more along their own axis than the U faces
// have along theirs, and for the fourth a solver's cells.
bool IsBlockSize(const VecInt3D& r, int block, LLONG bytes) {
  auto of = [](const VecInt3D& v) {
    const std::int64_t n = gridimpl::CellCount(v.x, v.y, v.z);
    return n > 0 && n <= std::numeric_limits<std::int64_t>::max() / 8 ? LLONG(n) * 8 : LLONG(-1);
  };
  if (bytes == of(r)) return true;
  if (block == kExpansionComponent) return bytes == of(CellsOfFaces(r));
  if (block == 0 || r[block] == std::numeric_limits<std::int32_t>::max()) return false;
  return bytes == of(VecInt3D{r.x - 1 + (block == 0), r.y + (block == 1), r.z + (block == 2)});
}

LLONG LargestBlockBytes(const VecInt3D& r) {
  std::int64_t largest = 0;
  for (int c = 0; c < 3; ++c) {
    if (c > 0 && r[c] == std::numeric_limits<std::int32_t>::max()) continue;
    const VecInt3D v = c == 0 ? r : VecInt3D{r.x - 1, r.y + (c == 1), r.z + (c == 2)};
    largest = std::max(largest, gridimpl::CellCount(v.x, v.y, v.z));
  }
  return largest > 0 && largest <= std::numeric_limits<std::int64_t>::max() / 8 ? LLONG(largest) * 8 : 0;
}

}  // namespace

bool ReadBoxBlock(HyperFile* hf, const VecInt3D& r, int grids, StoredBoxes& out, std::string* reason) {
  out = StoredBoxes();
  HYPERFILEVALUE next = HYPERFILEVALUE_NONE;
  if (!hf->ReadValueHeader(&next)) return Refuse(reason, kEndsEarly);
  if (next != HYPERFILEVALUE_LONG) return true;
  LONG tag = 0, count = 0;
  if (!hf->ReadLong(&tag)) return Refuse(reason, kEndsEarly);
  // A block of a later format: the chunk's end passes it.
  if (tag != kActiveBoxBlock) return true;
  if (!hf->ReadLong(&count)) return Refuse(reason, kEndsEarly);
  if (count < 1 || count > std::min(grids, 3)) return Refuse(reason, "a channel's box block holds another number of boxes than it has grids");
  // V and W faces have one sample more than the first grid along their own axis.
  const VecInt3D reach{r.x == std::numeric_limits<std::int32_t>::max() ? r.x : r.x + 1,
                       r.y == std::numeric_limits<std::int32_t>::max() ? r.y : r.y + 1,
                       r.z == std::numeric_limits<std::int32_t>::max() ? r.z : r.z + 1};
  StoredBoxes boxes;
  for (LONG c = 0; c < count; ++c) {
    if (!ReadVecInt3D(hf, boxes.min[std::size_t(c)]) || !ReadVecInt3D(hf, boxes.max[std::size_t(c)]))
      return Refuse(reason, kEndsEarly);
    if (!InsideGrid(boxes.min[std::size_t(c)], reach) || !InsideGrid(boxes.max[std::size_t(c)], reach))
      return Refuse(reason, "a channel's active box lies outside its grid");
  }
  boxes.count = int(count);
  out = boxes;
  return true;
}

CacheGrid* GetLoadGrid(iBase* object, int component) {
  if (!object || component < 0 || component > kExpansionComponent) return nullptr;
  const int type = object->GetTypeId();
  if (component == kExpansionComponent) {
    auto* owner = IsSolverType(type) ? dynamic_cast<iFluidStepOwner*>(object) : nullptr;
    ScalarChannelD* source = owner ? owner->GetDivergenceSource() : nullptr;
    return source ? source->GetGrid(0) : nullptr;
  }
  if (IsSolverType(type)) {
    auto* solver = dynamic_cast<iGridSolverAccess*>(object);
    VelocityChannel* velocity = solver ? solver->GetVelocityChannel() : nullptr;
    return velocity ? velocity->GetGrid(component) : nullptr;
  }
  if (type == kTypeVectorGridChannel) {
    auto* channel = dynamic_cast<VectorLike*>(object);
    return channel ? channel->GetGrid(component) : nullptr;
  }
  if (component != 0) return nullptr;
  if (type == kTypeVolumeMesh || type == kTypeCSGoperatorGrid) {
    auto* volume = dynamic_cast<VolumeBase*>(object);
    return volume ? volume->GetDistanceGrid() : nullptr;
  }
  if (type == kTypeSurfaceReconstructor) {
    auto* reconstructor = dynamic_cast<SurfaceReconstructor*>(object);
    return reconstructor ? reconstructor->GetImplicitGrid() : nullptr;
  }
  if (auto* channel = dynamic_cast<ScalarLike*>(object)) return channel->GetGrid(0);
  if (auto* channel = dynamic_cast<VectorLike*>(object)) return channel->GetGrid(0);
  return nullptr;
}

CacheGrid* GetCacheGrid(iBase* object, int component) {
  CacheGrid* g = GetLoadGrid(object, component);
  if (!g || !g->HasCells()) return nullptr;
  const int type = object->GetTypeId();
  if (IsSolverType(type)) {
    VelocityChannel* velocity = dynamic_cast<iGridSolverAccess*>(object)->GetVelocityChannel();
    if (!HasSourceCells(velocity)) return nullptr;
    // Expansion left for the next step's pressure solve; none left reads back as none.
    if (component == kExpansionComponent)
      return std::any_of(g->cells, g->cells + g->count, [](double v) { return v != 0.0; }) ? g : nullptr;
    return g;
  }
  if (auto* channel = dynamic_cast<ScalarLike*>(object)) return HasSourceCells(channel) ? g : nullptr;
  if (auto* channel = dynamic_cast<VectorLike*>(object)) return HasSourceCells(channel) ? g : nullptr;
  return g;
}

bool WriteVecInt3D(HyperFile* hf, const VecInt3D& v) { return hf->WriteLong(v.x) && hf->WriteLong(v.y) && hf->WriteLong(v.z); }

bool ReadVecInt3D(HyperFile* hf, VecInt3D& v) {
  LONG x = 0, y = 0, z = 0;
  if (!hf->ReadLong(&x) || !hf->ReadLong(&y) || !hf->ReadLong(&z)) return false;
  v = VecInt3D{x, y, z};
  return true;
}

bool WriteGridHeader(HyperFile* hf, const CacheGrid* grid) {
  if (!grid || !grid->HasCells()) return hf->WriteBool(false);
  return hf->WriteBool(true) && hf->WriteLong(grid->layout) && WriteVecInt3D(hf, grid->Resolution()) &&
         WriteGridSpaceRecord(grid->placement, hf);
}

bool ReadGridHeader(HyperFile* hf, LONG version, GridCacheHeader& out, std::string* reason) {
  out = GridCacheHeader();
  Bool present = FALSE;
  LONG kind = 0;
  VecInt3D r;
  if (!hf->ReadBool(&present) ||
      (present && (!hf->ReadLong(&kind) || !ReadVecInt3D(hf, r) || !ReadGridSpaceRecord(out.placement, hf, version)))) {
    if (reason) *reason = "a grid header ends early or is damaged";
    return false;
  }
  if (!present) return true;
  out.valid = 1;
  out.layout = kind;
  SetResolution(out, r);
  return IsSaneHeader(out, reason);
}

bool WriteGridData(HyperFile* hf, const CacheGrid* grid, bool compress) {
  if (!grid || !grid->HasCells()) return false;
  const LLONG bytes = LLONG(grid->count) * LLONG(sizeof(double));
  if (compress) {
    HostBlock packed;
    LLONG packedSize = 0;
    if (GeZipCompressMemory(grid->cells, bytes, kZipLevel, &packed.p, &packedSize))
      return hf->WriteBool(true) && hf->WriteMemory(packed.p, packedSize);
  }
  return hf->WriteBool(false) && hf->WriteMemory(grid->cells, bytes);
}

bool GridPlacementDiffers(const GridSpace& a, const GridSpace& b) {
  return !a.HasPlacement(b.resolution, b.size, b.cellSize, b.origin);
}

bool ResampleIntoGrid(const CacheGrid* source, CacheGrid* target, std::int32_t interpolation, LONG threads) {
  EGridResampler resampler;
  if (!resampler.Setup(source, target, false, interpolation, RESAMPLE_REPLACE, VecInt3D{}, true)) return false;
  return resampler.RunThreaded(threads);
}

GridScratchPool::~GridScratchPool() {
  for (Block& b : blocks_) GeFree(b.p);
}

void* GridScratchPool::Take(LLONG bytes) {
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].bytes == bytes) {
      void* p = blocks_[i].p;
      blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
      return p;
    }
  return bytes > 0 ? GeAlloc(std::size_t(bytes)) : nullptr;
}

void GridScratchPool::Give(void* block, LLONG bytes) {
  constexpr std::size_t kKept = 4;
  if (!block) return;
  blocks_.push_back({bytes, block});
  if (blocks_.size() > kKept) {
    GeFree(blocks_.front().p);
    blocks_.erase(blocks_.begin());
  }
}

namespace {

// The block of a grid whose placement matches into a pooled block that then becomes its cells.
// False when the stream failed; `loaded` when the grid took it.
bool ReadInPlace(HyperFile* hf, Bool compressed, CacheGrid* grid, LLONG bytes, GridScratchPool& pool, bool& loaded) {
  void* scratch = pool.Take(bytes);
  if (!scratch) {
    // No block to spare: the stream reads on, the grid stays as it was, and the frame that played
    // it is given up.
    NoteMemoryRanOut("a grid read from its cache", std::int64_t(bytes));
    return hf->ReadMemory(nullptr, nullptr);
  }
  bool stream = true, whole = false;
  if (!compressed) {
    LLONG stored = 0;
    whole = hf->ReadMemoryInto(scratch, bytes, &stored);
    stream = whole || hf->GetError() == FILEERROR_NONE;
  } else {
    HostBlock packed;
    LLONG size = 0;
    stream = hf->ReadMemory(&packed.p, &size);
    whole = stream && GeZipDecompressMemoryInto(packed.p, size, scratch, bytes);
  }
  if (!whole) {
    pool.Give(scratch, bytes);
    return stream;
  }
  pool.Give(grid->cells, bytes);
  grid->cells = static_cast<double*>(scratch);
  loaded = true;
  return true;
}

}  // namespace

namespace {

// The cell count a header describes; 0 for one that describes no grid to read into.
std::int64_t HeaderCellCount(const GridCacheHeader& header) {
  const VecInt3D res = ResolutionOf(header);
  const std::int64_t count = gridimpl::CellCount(res.x, res.y, res.z);
  if (!header.valid || count <= 0 || count > std::numeric_limits<std::int64_t>::max() / std::int64_t(sizeof(double)))
    return 0;
  return count;
}

// Reads one memory block of `bytes` cell bytes (inflated when compressed). False when the stream
// failed; `cells` stays null when the block is not exactly that size.
bool ReadCellBlock(HyperFile* hf, Bool compressed, LLONG bytes, HostBlock& block, HostBlock& plain,
                   const void*& cells) {
  cells = nullptr;
  LLONG size = 0;
  if (!hf->ReadMemory(&block.p, &size)) return false;
  if (compressed) {
    LLONG plainSize = 0;
    if (GeZipDecompressMemory(block.p, size, bytes, &plain.p, &plainSize) && plainSize == bytes) cells = plain.p;
  } else if (size == bytes) {
    cells = block.p;
  }
  return true;
}

}  // namespace

bool ReadGridData(HyperFile* hf, CacheGrid* grid, const GridCacheHeader& header, std::int32_t interpolation,
                  LONG threads, bool* loaded, GridScratchPool* pool) {
  bool took = false;
  if (loaded) *loaded = false;
  Bool compressed = FALSE;
  if (!hf->ReadBool(&compressed)) return false;
  const VecInt3D res = ResolutionOf(header);
  const std::int64_t count = HeaderCellCount(header);
  if (!grid || !grid->HasCells() || count <= 0) return hf->ReadMemory(nullptr, nullptr);
  const LLONG bytes = LLONG(count) * LLONG(sizeof(double));
  const bool samePlacement = !GridPlacementDiffers(header.placement, grid->placement) && grid->Resolution() == res;
  if (samePlacement && pool) {
    const bool ok = ReadInPlace(hf, compressed, grid, bytes, *pool, took);
    if (loaded) *loaded = took;
    return ok;
  }
  HostBlock block, plain;
  const void* cells = nullptr;
  if (!ReadCellBlock(hf, compressed, bytes, block, plain, cells)) return false;
  if (!cells) return true;
  if (samePlacement) {
    std::memcpy(static_cast<void*>(grid->cells), cells, std::size_t(bytes));
  } else {
    const GridSpace& s = header.placement;
    CacheGrid* source = CacheGrid::Create(res, s.size, s.cellSize, header.layout, s.origin);
    if (!source) {
      NoteMemoryRanOut("a grid read from its cache", std::int64_t(bytes));
      return true;
    }
    std::memcpy(static_cast<void*>(source->cells), cells, std::size_t(bytes));
    const bool ok = ResampleIntoGrid(source, grid, interpolation, threads);
    gDelete(source);
    if (!ok) return true;
  }
  if (loaded) *loaded = true;
  return true;
}

bool ReadStoredGrid(HyperFile* hf, const GridCacheHeader& header, CacheGrid*& out) {
  out = nullptr;
  Bool compressed = FALSE;
  if (!hf->ReadBool(&compressed)) return false;
  const std::int64_t count = HeaderCellCount(header);
  if (count <= 0) return hf->ReadMemory(nullptr, nullptr);
  const LLONG bytes = LLONG(count) * LLONG(sizeof(double));
  HostBlock block, plain;
  const void* cells = nullptr;
  if (!ReadCellBlock(hf, compressed, bytes, block, plain, cells)) return false;
  if (!cells) return true;
  // Sized only now: the file held every byte of it.
  const GridSpace& s = header.placement;
  out = CacheGrid::Create(ResolutionOf(header), s.size, s.cellSize, header.layout, s.origin);
  if (out) std::memcpy(static_cast<void*>(out->cells), cells, std::size_t(bytes));
  else NoteMemoryRanOut("a grid read from its cache", std::int64_t(bytes));
  return true;
}

bool CheckGridCacheFrame(HyperFile* hf, std::size_t wanted, std::vector<GridCacheHeader>& headers, std::string& reason) {
  headers.clear();
  LONG n = 0;
  if (!ReadFrameStart(hf, n)) {
    reason = kEndsEarly;
    return false;
  }
  // Lists grow with the headers read, never by N: the file must hold every one of them.
  std::vector<std::pair<bool, VecInt3D>> grids;
  for (LONG i = 0; i < n; ++i) {
    GridCacheHeader h;
    if (!ReadGridHeader(hf, kHeaderVersion, h, &reason)) return false;
    if (std::size_t(i) < wanted) headers.push_back(h);
    grids.emplace_back(h.valid != 0, ResolutionOf(h));
  }
  for (const auto& [present, r] : grids) {
    if (!hf->ReadChunkStart(nullptr, nullptr)) {
      reason = kEndsEarly;
      return false;
    }
    HYPERFILEVALUE next = HYPERFILEVALUE_NONE;
    int block = 0;
    for (; present && block < kCacheGridComponents && hf->ReadValueHeader(&next) && next == HYPERFILEVALUE_BOOL; ++block) {
      Bool compressed = FALSE;
      HostBlock stored, plain;
      LLONG size = 0;
      if (!hf->ReadBool(&compressed) || !hf->ReadMemory(&stored.p, &size)) {
        reason = kEndsEarly;
        return false;
      }
      LLONG plainSize = size;
      if (compressed && !GeZipDecompressMemory(stored.p, size, LargestBlockBytes(r), &plain.p, &plainSize)) {
        reason = "a cell block does not decompress to a grid of its header";
        return false;
      }
      if (!IsBlockSize(r, block, plainSize)) {
        reason = "a cell block is not the size its grid header states";
        return false;
      }
    }
    StoredBoxes boxes;
    if (present && block > 0 && hf->GetError() == FILEERROR_NONE && !ReadBoxBlock(hf, r, block, boxes, &reason))
      return false;
    if (hf->GetError() != FILEERROR_NONE || !hf->SkipToEndChunk()) {
      reason = kEndsEarly;
      return false;
    }
  }
  return true;
}

void ApplyGridHeader(iBase* object, const GridCacheHeader& header) {
  if (!object) return;
  object->SetState(kStateLoadedFromCache, header.valid != 0);
  if (!header.valid) return;
  if (auto* c = dynamic_cast<iChannel<double>*>(object)) {
    c->GetCachedDomain() = header;
  } else if (auto* v = dynamic_cast<iChannel<Vec3D<double>>*>(object)) {
    v->GetCachedDomain() = header;
  } else if (auto* f = dynamic_cast<iChannel<float>*>(object)) {
    f->GetCachedDomain() = header;
  } else if (auto* volume = dynamic_cast<iVolume*>(object)) {
    volume->GetExtraDomain() = header;
    volume->SetExtraDomainFlag(true);
  } else if (auto* holder = dynamic_cast<iCachedDomainHolder*>(object)) {
    holder->GetCacheDomain() = header;
  }
}

bool WriteGridCacheFrame(HyperFile* hf, const GridSpace& domain, const std::vector<CacheGridSet>& objects,
                         bool compress, const std::vector<bool>& boxed) {
  WriteGridSpaceRecord(domain, hf);
  bool ok = hf->WriteLong(LONG(objects.size()));
  for (std::size_t i = 0; ok && i < objects.size(); ++i) ok = WriteGridHeader(hf, objects[i][0]);
  for (std::size_t i = 0; ok && i < objects.size(); ++i) {
    ok = hf->WriteChunkStart(LONG(i + 1), 0);
    for (int c = 0; ok && c < kCacheGridComponents; ++c)
      if (const CacheGrid* g = objects[i][c]) ok = WriteGridData(hf, g, compress);
    const CacheGridSet& set = objects[i];
    if (ok && set[0] && i < boxed.size() && boxed[i]) {
      LONG count = 1;
      while (count < 3 && set[std::size_t(count)]) ++count;
      ok = hf->WriteLong(kActiveBoxBlock) && hf->WriteLong(count);
      for (LONG c = 0; ok && c < count; ++c)
        ok = WriteVecInt3D(hf, set[std::size_t(c)]->boxMin) && WriteVecInt3D(hf, set[std::size_t(c)]->boxMax);
    }
    ok = hf->WriteChunkEnd() && ok;
  }
  return ok;
}

// ---- GridCacher

GridCacher::GridCacher(BaseObject* host, TolumScene* scene) : Cache_OperatorBase(host, scene, kGridCacheKind) {
  SetClassDefaults((1u << kStageLoadCache) | (1u << kStageEmitters) | (1u << kStageSaveCache), 0);
}

bool GridCacher::ReadParameters(int flags) {
  ReadCommonParameters(kGridCacheParamDigits);
  handle_.GetBool(kGridCacheParamUnused, false);
  interpolation_ = handle_.GetLong(kGridCacheParamInterpolation, 0);
  compression_ = handle_.GetLong(kCacheParamCompression, 0);
  format_ = handle_.GetLong(kCacheParamFormat, 0);
  numbering_ = handle_.GetLong(kCacheParamNumbering, 0);
  return true;
}

bool GridCacher::ResolveLinks(int flags) {
  ResolveCommonLinks();
  return iObject::ResolveLinks(flags);
}

void GridCacher::ReleaseLinks() { ReleaseCommonLinks(); }

bool GridCacher::CachesGridsOf(const iBase* object) {
  if (!object) return false;
  const int type = object->GetTypeId();
  return IsSolverType(type) || type == kTypeVectorGridChannel || type == kTypeVolumeMesh ||
         type == kTypeCSGoperatorGrid || type == kTypeSurfaceReconstructor ||
         dynamic_cast<const ScalarLike*>(object) || dynamic_cast<const VectorLike*>(object);
}

void GridCacher::SyncDirtyState() { SyncCacheDirtyState(); }

Vec3D<double> GridCacher::HostOffset() const {
  const BaseObject* op = GetHostObject();
  if (!op) return Vec3D<double>();
  const Vector off = op->GetMg().off;
  return Vec3D<double>(off.x, off.y, off.z);
}

void GridCacher::Prepare(int flags) {
  const LONG stage = CurrentStage();
  // The readiness the header read of stage 0 decided carries to every substep's load.
  if (stage == kStageEmitters) return;
  if (!PrepareCommon(kGridCacheFormatBase + format_)) return;
  if (stage == kStageLoadCache) {
    if (mode_ == kCacheModeRecord) SetState(kStateDataReady, false);
    else ReadFrameHeaders();
    return;
  }
  if (stage == kStageSaveCache) {
    const bool played = mode_ != kCacheModeRecord && HasState(kStateDataReady);
    if (played && IsDirty() && !playFailed_) RestorePlayedFrame();
    for (iBase* obj : linked_) obj->SetState(kStateLoadedFromCache, false);
    // A frame whose file failed to play holds no data worth a file: the file stays as it is.
    if (PlayedItsOwnFile(played) || playFailed_ || !naming_.EnsureCacheFolder(true)) {
      playFailed_ = false;
      SetState(kStateDataReady, false);
      return;
    }
    SetState(kStateDataReady, mode_ != kCacheModePlayBack);
    return;
  }
  SetState(kStateDataReady, true);
}

void GridCacher::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  for (iBase* obj : linked_) {
    auto* holder = dynamic_cast<iCachedDomainHolder*>(obj);
    if (!holder || !IsSolverType(obj->GetTypeId()) || !obj->IsEnabledState() || !obj->HasState(kStateLoadedFromCache))
      continue;
    const GridDomain& d = holder->GetCacheDomain();
    if (!d.valid) continue;
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], d.placement.scaledOrigin[a]);
      max[a] = std::max(max[a], d.placement.scaledMax[a]);
    }
  }
}

void GridCacher::ReadFrameHeaders() {
  // Never half a frame: an object is played only when the whole file is sound.
  for (iBase* obj : linked_) obj->SetState(kStateLoadedFromCache, false);
  SetState(kStateDataReady, false);
  playFailed_ = false;
  const LONG frame = FrameToRead();
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!OpenFrameForReading(hf, frame, path)) {
    HyperFile::Free(hf);
    return;
  }
  std::vector<GridCacheHeader> headers;
  std::string reason;
  const bool sound = CheckGridCacheFrame(hf, linked_.size(), headers, reason);
  const bool ranOut = ReadRanOut(hf);
  HyperFile::Free(hf);
  if (!sound) {
    ReportRefusedFrame(path, reason, ranOut);
    return;
  }
  const Vec3D<double> offset = HostOffset();
  const bool asWritten = PlaysAsWritten();
  for (std::size_t i = 0; i < linked_.size(); ++i) {
    GridCacheHeader header = i < headers.size() ? headers[i] : GridCacheHeader();
    if (header.valid) header.placement.SetOrigin(offset + header.placement.origin);
    ApplyGridHeader(linked_[i], header);
    // A header in the place of an object without grids was written for another list.
    if (header.valid && asWritten && CachesGridsOf(linked_[i])) held_.push_back({linked_[i]});
  }
  NotePlayedFile(frame, headers.size() >= linked_.size());
  SetState(kStateDataReady, true);
}

void GridCacher::RestorePlayedFrame() {
  if (std::none_of(linked_.begin(), linked_.end(), [](iBase* o) { return o->HasState(kStateLoadedFromCache); }))
    return;
  LoadFrame();
  for (std::size_t i = 0; i < linked_.size(); ++i) {
    iBase* obj = linked_[i];
    if (!obj->HasState(kStateLoadedFromCache)) continue;
    if (IsChannel(obj)) LeavePlayedChannel(i);
    else obj->UpdateValueRange();
  }
}

void GridCacher::LeavePlayedChannel(std::size_t index) {
  iBase* obj = linked_[index];
  const StoredBoxes stored = index < boxes_.size() ? boxes_[index] : StoredBoxes();
  auto* scalar = dynamic_cast<ScalarChannelD*>(obj);
  // As a substep ends, the value range is updated; a file without boxes leaves what it did before
  // they were stored: a scalar's cells as they are, other channels clamped.
  const bool clamp = ClampedWhenPlayed(obj) || (stored.count == 0 && !scalar);
  bool changed = false;
  if (clamp) {
    changed = ClampChanges(obj);
    obj->UpdateValueRange();
  }
  if (changed) {
    // The simulated frame left cells the play does not: its file does not hold the channel.
    std::erase_if(held_, [obj](const HeldState& h) { return h.object == obj; });
    return;
  }
  if (stored.count > 0) {
    for (int c = 0; c < stored.count; ++c) {
      CacheGrid* g = GetLoadGrid(obj, c);
      if (!g) continue;
      g->boxMin = stored.min[std::size_t(c)];
      g->boxMax = stored.max[std::size_t(c)];
    }
    return;
  }
  if (!clamp)
    if (CacheGrid* g = scalar->GetGrid(0)) FindActiveBoxAsIs(*g, scalar->GetMinimum());
}

void GridCacher::Execute(EvaluationThreadData& data) {
  ExecuteStages(kStageEmitters);
}

void GridCacher::Finish() {
  if (CurrentStage() == kStageEmitters) return;
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

bool GridCacher::WriteFrame() {
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!hf || !naming_.OpenForWriting(hf, FrameToWrite(), path)) {
    HyperFile::Free(hf);
    return false;
  }
  const GridSpace* domain = GetSceneSettings();
  std::vector<CacheGridSet> objects;
  std::vector<bool> boxed;
  for (iBase* obj : linked_) {
    CacheGridSet& set = objects.emplace_back();
    for (int c = 0; c < kCacheGridComponents; ++c) set[std::size_t(c)] = GetCacheGrid(obj, c);
    boxed.push_back(IsChannel(obj));
  }
  bool ok = WriteGridCacheFrame(hf, domain ? *domain : GridSpace(), objects, compression_ > 0, boxed);
  ok = hf->Close() && ok;
  HyperFile::Free(hf);
  // An object written without cells plays back as not loaded.
  const bool asWritten = PlaysAsWritten();
  // A channel switched on is clamped to its range when played: cells the clamp would change play
  // other than they were left.
  for (std::size_t i = 0; ok && asWritten && i < linked_.size(); ++i)
    if (objects[i][0] && !(IsChannel(linked_[i]) && ClampedWhenPlayed(linked_[i]) && ClampChanges(linked_[i])))
      held_.push_back({linked_[i]});
  return ok;
}

void GridCacher::LoadFrame() {
  HyperFile* hf = HyperFile::Alloc();
  LONG n = 0;
  Filename path;
  if (!OpenFrameForReading(hf, FrameToRead(), path) || !ReadFrameStart(hf, n)) {
    HyperFile::Free(hf);
    // Stage 0 found it sound: it went or changed since.
    if (HasState(kStateDataReady)) FailPlay(path, kEndsEarly);
    return;
  }
  const std::size_t inFile = std::min<std::size_t>(std::size_t(n), linked_.size());
  const Vec3D<double> offset = HostOffset();
  std::vector<GridCacheHeader> headers(inFile);
  std::string reason;
  for (GridCacheHeader& h : headers) {
    if (!ReadGridHeader(hf, kHeaderVersion, h, &reason)) {
      HyperFile::Free(hf);
      FailPlay(path, reason);
      return;
    }
    if (h.valid) h.placement.SetOrigin(offset + h.placement.origin);
  }
  // Headers of objects the cache no longer links: read past, never kept.
  for (LONG i = LONG(inFile); i < n; ++i) {
    GridCacheHeader dropped;
    if (!ReadGridHeader(hf, kHeaderVersion, dropped, &reason)) {
      HyperFile::Free(hf);
      FailPlay(path, reason);
      return;
    }
  }
  // Resampling runs on as many workers as the host has; the result does not depend on it.
  const LONG threads = std::min<LONG>(GeGetCPUCount(), kMaxGridSlabs);
  bool whole = true;
  boxes_.assign(linked_.size(), StoredBoxes());
  for (std::size_t i = 0; whole && i < inFile; ++i) {
    if (!hf->ReadChunkStart(nullptr, nullptr)) {
      whole = false;
      break;
    }
    iBase* obj = linked_[i];
    const GridCacheHeader& header = headers[i];
    if (header.valid) {
      const bool solver = IsSolverType(obj->GetTypeId());
      const int components = solver ? kCacheGridComponents : obj->GetTypeId() == kTypeVectorGridChannel ? 3 : 1;
      int c = 0;
      for (; c < components; ++c) {
        HYPERFILEVALUE next = HYPERFILEVALUE_NONE;
        if (!hf->ReadValueHeader(&next) || next != HYPERFILEVALUE_BOOL) break;
        GridCacheHeader h = header;
        if (solver && c == kExpansionComponent) {
          const CacheGrid* source = GetLoadGrid(obj, c);
          SetResolution(h, CellsOfFaces(ResolutionOf(header)));
          h.layout = source ? source->layout : 0;
        } else if (solver) {
          // Only the U faces are described: V and W have one more sample along their own axis.
          // A resolution at the end of 32 bits has no V or W: their blocks are dropped.
          const VecInt3D r = ResolutionOf(header);
          if (c > 0 && r[c] == std::numeric_limits<std::int32_t>::max()) h.valid = 0;
          else SetResolution(h, VecInt3D{r.x - 1 + (c == 0), r.y + (c == 1), r.z + (c == 2)});
          h.layout = c;
        }
        if (auto* reconstructor = dynamic_cast<SurfaceReconstructor*>(obj); reconstructor && !HoldsPlacement(reconstructor->GetImplicitGrid(), h)) {
          // The implicit grid follows the liquid from frame to frame: it takes the stored grid
          // whole rather than a resampled part of it.
          CacheGrid* stored = nullptr;
          if (!ReadStoredGrid(hf, h, stored)) {
            whole = false;
            break;
          }
          if (stored) reconstructor->AdoptCachedGrid(stored);
          continue;
        }
        if (!ReadGridData(hf, GetLoadGrid(obj, c), h, interpolation_, threads, nullptr, &scratch_)) {
          whole = false;
          break;
        }
      }
      // A frame written with no expansion left none.
      if (solver && whole && c <= kExpansionComponent)
        if (CacheGrid* source = GetLoadGrid(obj, kExpansionComponent)) source->Fill(0.0);
      if (whole && c > 0 && IsChannel(obj)) {
        StoredBoxes& boxes = boxes_[i];
        if (!ReadBoxBlock(hf, ResolutionOf(header), c, boxes)) {
          whole = false;
        } else {
          // The boxes count only for grids that hold the stored placement: a resampled grid finds its own.
          for (int k = 0; k < boxes.count; ++k) {
            const CacheGrid* g = GetLoadGrid(obj, k);
            if (!g || GridPlacementDiffers(header.placement, g->placement) || g->Resolution() != ResolutionOf(header) ||
                !InsideGrid(boxes.min[std::size_t(k)], g->Resolution()) || !InsideGrid(boxes.max[std::size_t(k)], g->Resolution()))
              boxes.count = 0;
          }
        }
      }
    }
    if (hf->GetError() != FILEERROR_NONE || !hf->SkipToEndChunk()) whole = false;
  }
  const bool ranOut = ReadRanOut(hf);
  HyperFile::Free(hf);
  if (!whole) FailPlay(path, kEndsEarly, ranOut);
}

void GridCacher::FailPlay(const Filename& path, const std::string& reason, bool ranOut) {
  playFailed_ = true;
  held_.clear();
  ReportRefusedFrame(path, reason, ranOut);
}

GridCacheHeader ScanGridCacheFolder(GridCacher& cache) {
  GridCacheHeader out;
  Filename first;
  cache.GetNaming().BuildCachePath(first, 0);
  if (!GeFExist(first, FALSE)) return out;
  out.valid = 1;
  const LONG frame = cache.FrameToRead();
  if (cache.GetFormat() != 0) return out;
  HyperFile* hf = HyperFile::Alloc();
  LONG n = 0;
  if (!OpenFrame(cache.GetNaming(), hf, frame, n)) {
    HyperFile::Free(hf);
    return out;
  }
  VecInt3D largest;
  for (LONG i = 0; i < n; ++i) {
    GridCacheHeader h;
    if (!ReadGridHeader(hf, kHeaderVersion, h)) break;
    if (!h.valid) continue;
    largest = VecInt3D{std::max(largest.x, h.values[0]), std::max(largest.y, h.values[1]), std::max(largest.z, h.values[2])};
    out.list.push_back(h.layout);
  }
  HyperFile::Free(hf);
  SetResolution(out, largest);
  return out;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
