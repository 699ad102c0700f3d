/*
 * Moves grid values along a velocity field while keeping account of how much of each cell is
 * handed out and received. A backward record names the eight cells a cell gathers from; where
 * these draws leave part of a cell untaken (beta below 1), a forward record pushes the rest
 * onward. The weights are scaled by gamma, the amount received, then by beta, the amount handed
 * out, before values are gathered and pushed, and DiffuseGamma at last levels what gamma is left.
 * AdvectWithContributions runs these processors in that order on a shared workspace;
 * AdvectMcCormackWithContributions calls it twice, there and back, and combines the results.
 */
#include "channels/contribution_advection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "channels/grid_advection.h"
#include "core/grid_sampling.h"
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kPushOffset = 0.001;
constexpr std::int32_t kBetaLayout = 31;
constexpr std::int32_t kGammaScratchLayout = 30;

bool HasCells(const ContributionGridD* g) { return g && g->HasCells(); }

// The records of a large grid are fresh pages every advection: huge pages make their first touch
// cost far fewer faults. Only advice; the whole 2 MB pages inside the block.
void AdviseHugePages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t kPage = std::uintptr_t(2) << 20;
  // The start is rounded up and the end down to 2 MB: a 6 MB block at address 3 MB ends at 9 MB
  // and gets advice for 4 MB to 8 MB. A block without a whole page inside gives hi <= lo and no
  // call.
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t lo = (b + kPage - 1) & ~(kPage - 1), hi = (b + bytes) & ~(kPage - 1);
  if (block && hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// Element distances from a record's base cell to its eight corners, in corner order.
template <class G>
void CornerOffsets(const G& g, std::int64_t out[8]) {
  const std::int64_t nx = g.nx, sl = g.slice;
  // Bit 2 of the corner number steps in x, bit 1 in y and bit 0 in z, so corner 5 lies at 1 + sl.
  // The weights in ComputeContributionWeights and the bits of CornerMask use the same numbering;
  // the three must change together.
  const std::int64_t offsets[8] = {0, sl, nx, nx + sl, 1, 1 + sl, 1 + nx, 1 + nx + sl};
  std::copy(offsets, offsets + 8, out);
}

template <class Record>
std::int64_t BaseIndex(const ContributionGrid& g, const Record& r) {
  return g.Index(r.i, r.j, r.k);
}

// Makes a cell draw on itself alone. Clearing forward matters because records outlive an advection
// in the workspace, while the blocks their old pointers lead to are recycled.
void SetIdentity(ContributionCoefficients& r, std::int32_t x, std::int32_t y, std::int32_t z) {
  r.i = x;
  r.j = y;
  r.k = z;
  r.weights[0] = 1.0;
  std::fill(r.weights + 1, r.weights + 8, 0.0);
  r.forward = nullptr;
}

// Layers along z between a record's corners and its own cell z.
template <class Record>
std::int32_t ReachOf(const Record& r, std::int32_t z) {
  // At least 1, since the corners span two layers: base layer 5 seen from z = 5 gives 1, base
  // layer 7 gives 3 and base layer 3 gives 2.
  return std::max(std::abs(r.k - z), std::abs(r.k + 1 - z));
}

// How a cell's sample point travels: traced through the current velocity over `step`, pushed out
// of solids, and read back as a cell-space departure point clamped into the grid.
struct Tracer {
  // A boundary without a solid grid is stored as null, and the solid map is then dropped too, so
  // later tests need to ask only the member. That initialiser reads this->boundary, which is
  // already set because boundary is declared before solid. The sign of step sets the direction:
  // backward records pass -step, forward records +step.
  Tracer(VelocityChannel* velocity, const ContributionGridD& source, const GridBoundary* boundary, double step,
         std::int32_t order, const std::uint8_t* solid)
      : field(velocity ? velocity->GetStaggeredVelocity() : StaggeredVelocity{}),
        boundary(boundary && boundary->HasSolidGrid() ? boundary : nullptr),
        source(source),
        solid(this->boundary ? solid : nullptr),
        offset(GetCellSampleOffset(source)),
        cs(static_cast<double>(source.placement.cellSize)),
        inv(source.placement.invCellSize),
        step(static_cast<float>(step)),
        order(order) {}

  // Whether cell (x, y, z), at index c, is solid: its sample point lies inside the solid.
  bool SolidCell(std::int32_t x, std::int32_t y, std::int32_t z, std::int64_t c) const {
    if (!boundary) return false;
    // The map holds the answers of the same test as the fallback below, made once per cell, which
    // spares the repeated level set lookups.
    if (solid) return solid[c] != 0;
    return IsInsideSolidLevelset(boundary, Vec3D<double>{double(x), double(y), double(z)} + offset, &source, false);
  }

  // The solid cells among the eight corner cells of a record at q, as its corner bits. The
  // level set's own corners sit half a cell off a cell-centred record's corners and would let
  // shares onto the wall cells.
  std::uint8_t CornerMask(const Vec3D<double>& q) const {
    if (!boundary) return 0;
    // Truncation gives the base cell only because q is not negative, and q must lie below the last
    // layer so that the +1 corners stay in the grid; Trace clamps it for this. Bit 6, for example,
    // is the cell at x + 1, y + 1, z.
    const std::int32_t i = static_cast<std::int32_t>(q.x), j = static_cast<std::int32_t>(q.y),
                       k = static_cast<std::int32_t>(q.z);
    std::uint8_t mask = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const std::int32_t x = i + ((bit >> 2) & 1), y = j + ((bit >> 1) & 1), z = k + (bit & 1);
      if (SolidCell(x, y, z, source.Index(x, y, z))) mask |= static_cast<std::uint8_t>(1u << bit);
    }
    return mask;
  }

  // Departure point q of sample point p and the solid corner cells around it.
  Vec3D<double> Trace(const Vec3D<double>& p, std::uint8_t& mask) const {
    // The trace and the push work in units scaled by the cell size; the result returns to cell
    // units through inv.
    Vec3D<double> point = p * cs;
    VelocityGrid::TraceBack(field, point, step, order, false);
    if (boundary) boundary->PushOutOfSolid(point, true, kPushOffset);
    const Vec3D<double> cells = Mul(point, inv);
    const VecInt3D n = source.Resolution();
    Vec3D<double> q;
    for (int a = 0; a < 3; ++a) {
      const double hi = static_cast<double>(n[a] - 1);
      // With 10 cells and an offset of 0.5, a point at 12.3 is held at 9, so q is 8.5 and its
      // corners are cells 8 and 9; a point at 0.2 is held at 1, so q is 0.5 with corners 0 and 1.
      const double c = cells[a] > hi ? hi : (cells[a] >= 1.0 ? cells[a] : 1.0);  // NaN to 1
      q[a] = c - offset[a];
      // A layout without offset on this axis could put the base cell on the last layer, whose
      // upper corners lie outside the grid.
      if (q[a] >= hi) q[a] = std::nextafter(hi, 0.0);
    }
    // Taken after the clamp, because the mask must describe the same eight cells that the weights
    // are computed for.
    mask = CornerMask(q);
    return q;
  }

  StaggeredVelocity field;
  const GridBoundary* boundary;  // null without a solid level set
  // A reference, so the source grid must outlive the tracer.
  const ContributionGridD& source;
  // One byte per cell, nonzero for solid; null without a solid level set or when the caller gave
  // no map, and SolidCell then asks the level set.
  const std::uint8_t* solid;
  Vec3D<double> offset;
  double cs;
  Vec3D<double> inv;
  float step;
  std::int32_t order;
};

}  // namespace

// ---- the contribution grid

namespace {

// Copies where the grid lies, not its cells or its size. A workspace kept for a grid that has
// moved but kept its resolution needs this on each use.
template <class G>
void PlaceLike(G& g, const ContributionGridD& source) {
  g.boxMin = source.boxMin;
  g.boxMax = source.boxMax;
  g.placement = source.placement;
  g.lastCell = source.lastCell;
  std::copy(source.cornerOffsets, source.cornerOffsets + 4, g.cornerOffsets);
}

}  // namespace

// The caller owns the result and releases it with gDelete; null means that the object or its
// records could not be allocated.
ContributionGrid* ContributionGrid::Create(const ContributionGridD& source) {
  ContributionGrid* g = gNew(ContributionGrid);
  if (!g) return nullptr;
  if (!g->Allocate(source.Resolution(), kLayout)) {
    gDelete(g);
    return nullptr;
  }
  AdviseHugePages(g->cells, static_cast<std::size_t>(g->count) * sizeof(ContributionCoefficients));
  PlaceLike(*g, source);
  return g;
}

// Frees the blocks in use as well as the recycled ones, so forward pointers taken from this grid
// end with it.
ContributionGrid::~ContributionGrid() {
  for (Block* list : {used_, free_})
    while (list) {
      Block* next = list->next;
      GeFree(list);
      list = next;
    }
}

// Hands out room for count forward records that stays owned by this grid until it is destroyed.
// Null for a count of 0 or less, for one too large, or when memory runs out. The records are not
// reset and may hold values from an earlier advection, so the caller must fill each one it uses.
ForwardContribution* ContributionGrid::NewForwardBlock(std::int64_t count) {
  if (count <= 0) return nullptr;
  static_assert(sizeof(Block) % alignof(ForwardContribution) == 0, "records follow the block header");
  // Caps a block's records at 2^40 bytes, which keeps the byte count for GeAlloc below from
  // overflowing.
  constexpr std::int64_t kMost = std::int64_t((std::uint64_t(1) << 40) / sizeof(ForwardContribution));
  if (count > kMost) return nullptr;
  // Workers call this at the same time for their own slabs, and both lists are changed below.
  std::lock_guard<std::mutex> hold(lock_);
  // The smallest recycled block that holds them.
  Block** best = nullptr;
  // best points at the link that leads to the block, not at the block, so it can be unhooked
  // without searching for its predecessor. With free blocks of 50, 20 and 30 records and a count
  // of 25, the one of 30 is chosen.
  for (Block** b = &free_; *b; b = &(*b)->next)
    if ((*b)->capacity >= count && (!best || (*b)->capacity < (*best)->capacity)) best = b;
  Block* block = nullptr;
  if (best) {
    block = *best;
    *best = block->next;
  } else {
    // Some room to spare, so that a slab needing a few more records next step finds its block.
    const std::int64_t capacity = std::min(kMost, count + count / 4);
    // A request for 1000 records reserves 1250 behind the header. capacity remembers the larger
    // number, which is what later searches compare with.
    block = static_cast<Block*>(GeAlloc(sizeof(Block) + static_cast<std::size_t>(capacity) * sizeof(ForwardContribution)));
    if (!block) return nullptr;
    block->capacity = capacity;
  }
  // Entered in the used list so that RecycleForwardBlocks and the destructor find it again.
  block->next = used_;
  used_ = block;
  return reinterpret_cast<ForwardContribution*>(block + 1);
}

// Moves the used blocks to the free list without releasing memory. Forward pointers in the cell
// records are stale from here until the backward pass has rewritten the records, so nothing may
// follow them in between.
void ContributionGrid::RecycleForwardBlocks() {
  std::lock_guard<std::mutex> hold(lock_);
  while (used_) {
    Block* next = used_->next;
    used_->next = free_;
    free_ = used_;
    used_ = next;
  }
}

// Raises the stored reach to the largest value reported, from several workers at once, and does
// not lower it. RunColouredSlabs takes this reach to keep slabs that run together from adding into
// the same layers.
void ContributionGrid::NoteReach(bool forward, std::int32_t reach) {
  std::atomic<std::int32_t>& r = forward ? forwardReach_ : backwardReach_;
  std::int32_t seen = r.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: if this worker brings 3 over a stored 2 and another stores 4
  // first, the loop sees 4 and ends. Relaxed order is enough because the number guards no other
  // data.
  while (reach > seen && !r.compare_exchange_weak(seen, reach, std::memory_order_relaxed)) {
  }
}

// ---- the work grids kept between advections

bool ContributionWorkspace::Prepare(const ContributionGridD& source) {
  // contributions being set means the other buffers exist as well, because a failed preparation
  // below frees the whole set. An equal resolution therefore allows reuse without looking at each
  // buffer.
  if (contributions && contributions->Resolution() == source.Resolution()) {
    PlaceLike(*contributions, source);
    contributions->RecycleForwardBlocks();
    return true;
  }
  Free();
  contributions = ContributionGrid::Create(source);
  beta = ContributionGridD::NewScratch(&source, kBetaLayout);
  levelling[0] = ContributionGridD::NewScratch(&source, kGammaScratchLayout);
  levelling[1] = ContributionGridD::NewScratch(&source, kGammaScratchLayout);
  // One byte per cell, sized from the contribution grid, which is why that grid must exist first.
  if (contributions) solid = static_cast<std::uint8_t*>(GeAlloc(static_cast<std::size_t>(contributions->count)));
  if (contributions && beta && levelling[0] && levelling[1] && solid) return true;
  // A partial set is not kept: it would pass the reuse test above on the next call.
  Free();
  return false;
}

// Resets the pointers too, so that a later Prepare sees an empty workspace and allocates anew.
void ContributionWorkspace::Free() {
  gDelete(contributions);
  gDelete(beta);
  gDelete(levelling[0]);
  gDelete(levelling[1]);
  GeFree(solid);
  contributions = nullptr;
  beta = levelling[0] = levelling[1] = nullptr;
  solid = nullptr;
}

// Counts pointers without following them. The count means something only after the backward pass
// has cleared the pointers of the previous advection.
std::int64_t ContributionGrid::ForwardRecordCount() const {
  std::int64_t n = 0;
  for (std::int64_t c = 0; c < count; ++c) n += cells[c].forward != nullptr;
  return n;
}

// ---- weights

template <class Record>
void ComputeContributionWeights(Record& record, const Vec3D<double>& p, std::uint8_t mask, double total) {
  // Truncation equals rounding down only for coordinates of 0 or more, which the callers must
  // ensure. Then a, b and c lie in [0, 1).
  record.i = static_cast<std::int32_t>(p.x);
  record.j = static_cast<std::int32_t>(p.y);
  record.k = static_cast<std::int32_t>(p.z);
  const double a = p.x - record.i, b = p.y - record.j, c = p.z - record.k;
  double* w = record.weights;
  w[0] = (1 - a) * (1 - b) * (1 - c);
  w[1] = (1 - a) * (1 - b) * c;
  w[2] = (1 - a) * b * (1 - c);
  w[3] = (1 - a) * b * c;
  w[4] = a * (1 - b) * (1 - c);
  w[5] = a * (1 - b) * c;
  w[6] = a * b * (1 - c);
  w[7] = a * b * c;
  double sum = 0.0;
  // Masked corners lose their share and the others are scaled up to make total again. For p =
  // (3.25, 5, 7) and total 1, w[0] is 0.75 and w[4] is 0.25; with corner 0 masked, the scale is 1
  // / 0.25 = 4 and w[4] becomes 1.
  for (int k = 0; k < 8; ++k) {
    w[k] *= total;
    if (mask & (1u << k)) w[k] = 0.0;
    sum += w[k];
  }
  // With the whole weight on masked corners the sum is 0 and the weights stay 0 instead of
  // dividing by it; the forward pass looks for this case.
  if (sum > 0.0) {
    const double scale = total / sum;
    for (int k = 0; k < 8; ++k) w[k] *= scale;
  }
}

// The template is defined in this file, so other files can link only against these two record
// types; a further type needs its own line here.
template void ComputeContributionWeights(ContributionCoefficients&, const Vec3D<double>&, std::uint8_t, double);
template void ComputeContributionWeights(ForwardContribution&, const Vec3D<double>&, std::uint8_t, double);

// ---- processors

MarkSolidCellsProcessor::MarkSolidCellsProcessor(const ContributionGridD* source, const GridBoundary* boundary,
                                                 std::uint8_t* solid)
    : source_(source), boundary_(boundary), solid_(solid) {}

// Uses the same sample point and arguments as the fallback in Tracer::SolidCell, so passes give
// the same answer with the map or without it.
void MarkSolidCellsProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  const Vec3D<double> offset = GetCellSampleOffset(*source_);
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      // Cells along x are adjacent in memory, so the index is computed once per row and then
      // counted up; the other passes do the same.
      std::int64_t c = source_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c)
        solid_[c] = IsInsideSolidLevelset(boundary_, Vec3D<double>{double(x), double(y), double(z)} + offset,
                                          source_, false);
    }
}

// The minimum and maximum grids are taken together or not at all, so testing min_ alone is enough
// in the passes.
ClassicAdvectionContributionsProcessor::ClassicAdvectionContributionsProcessor(
    double step, std::int32_t order, VelocityChannel* velocity, const ContributionGridD* source,
    const GridBoundary* boundary, ContributionGrid* contributions, ContributionGridD* minGrid,
    ContributionGridD* maxGrid, const std::uint8_t* solid)
    : step_(step),
      order_(order),
      velocity_(velocity),
      source_(source),
      boundary_(boundary),
      contributions_(contributions),
      min_(minGrid && maxGrid ? minGrid : nullptr),
      max_(minGrid && maxGrid ? maxGrid : nullptr),
      solid_(solid) {}

// Writes one record per cell and touches no other cell's record, so slabs can run side by side.
void ClassicAdvectionContributionsProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  const Tracer tracer(velocity_, *source_, boundary_, -step_, order_, solid_);
  ContributionCoefficients* records = contributions_->cells;
  const double* src = source_->cells;
  // Starts at 1 because a record covers its base layer and the next one even without motion along
  // z.
  std::int32_t reach = 1;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = source_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        // A solid cell is not traced. It keeps its value, and equal bounds make the later
        // McCormack clamp return that same value.
        if (tracer.SolidCell(x, y, z, c)) {
          SetIdentity(records[c], x, y, z);
          if (min_) min_->cells[c] = max_->cells[c] = src[c];
          continue;
        }
        const Vec3D<double> p = Vec3D<double>{double(x), double(y), double(z)} + tracer.offset;
        std::uint8_t mask = 0;
        const Vec3D<double> q = tracer.Trace(p, mask);
        ComputeContributionWeights(records[c], q, mask, 1.0);
        // A workspace in use again still holds the pointer of the last advection here, and the
        // first beta sums would follow it.
        records[c].forward = nullptr;
        reach = std::max(reach, ReachOf(records[c], z));
        // The bounds come from the corner values around the departure point, the range in which
        // the combined McCormack value is held.
        if (min_) source_->CornerMinMax(q.x, q.y, q.z, min_->cells[c], max_->cells[c]);
      }
    }
  // Reported once per slab rather than per cell, which keeps workers off the shared atomic.
  contributions_->NoteReach(false, reach);
}

// Border cells are not traced, as the corners of their records could lie outside the grid; each
// one draws on itself.
void ClassicAdvectionContributionsProcessor::ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = source_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        SetIdentity(contributions_->cells[c], x, y, z);
        if (min_) min_->cells[c] = max_->cells[c] = source_->cells[c];
      }
    }
}

ForwardUnderdepledCellsContributionProcessor::ForwardUnderdepledCellsContributionProcessor(
    double step, std::int32_t order, VelocityChannel* velocity, const ContributionGridD* source,
    const GridBoundary* boundary, const ContributionGridD* beta, ContributionGrid* contributions,
    const std::uint8_t* solid)
    : step_(step),
      order_(order),
      velocity_(velocity),
      source_(source),
      boundary_(boundary),
      beta_(beta),
      contributions_(contributions),
      solid_(solid) {}

// Gives each cell whose draws sum to less than 1 a record that carries the untaken rest along the
// flow. Needs the finished beta, border draws excepted, and reads it only at the cell itself.
void ForwardUnderdepledCellsContributionProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  const double* beta = beta_->cells;
  // One block for the slab, sized by the cells that may need a record.
  std::int64_t wanted = 0;
  // Solid cells are counted as well, so wanted can exceed the records used. The same test beta <
  // 1.0 decides below, so the block cannot overflow, and a NaN is left out both times.
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      const std::int64_t row = beta_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x) wanted += beta[row + (x - begin.x)] < 1.0;
    }
  if (wanted == 0) return;
  ForwardContribution* block = contributions_->NewForwardBlock(wanted);
  if (!block) return;  // no memory: the slab's cells keep their untaken shares
  std::int64_t used = 0;
  std::int32_t reach = 1;
  const Tracer tracer(velocity_, *source_, boundary_, step_, order_, solid_);
  ContributionCoefficients* records = contributions_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = source_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        if (!(beta[c] < 1.0)) continue;
        // A solid cell already draws on itself with weight 1 through its identity record and has
        // nothing left to push.
        if (tracer.SolidCell(x, y, z, c)) continue;
        const Vec3D<double> p = Vec3D<double>{double(x), double(y), double(z)} + tracer.offset;
        ForwardContribution* f = block + used++;
        std::uint8_t mask = 0;
        const Vec3D<double> q = tracer.Trace(p, mask);
        // The weights sum to the untaken part: a beta of 0.4 gives weights that add up to 0.6.
        ComputeContributionWeights(*f, q, mask, 1.0 - beta[c]);
        if (std::all_of(f->weights, f->weights + 8, [](double w) { return w == 0.0; })) {
          // Every cell it could go to is solid: what nothing takes stays where it is.
          f->i = x;
          f->j = y;
          f->k = z;
          // The other seven weights are already 0, so the whole rest goes to the cell itself.
          f->weights[0] = 1.0 - beta[c];
        }
        // Linked only after the record is complete, and only into the cell's own entry, so no lock
        // is needed.
        records[c].forward = f;
        reach = std::max(reach, ReachOf(*f, z));
      }
    }
  contributions_->NoteReach(true, reach);
}

ApplyBackwardContributionsProcessor::ApplyBackwardContributionsProcessor(const ContributionGridD* input,
                                                                         const ContributionGrid* contributions,
                                                                         ContributionGridD* output)
    : input_(input), contributions_(contributions), output_(output) {}

// Gathers eight weighted inputs per cell and writes only that cell, so slabs may run together in
// whatever order. Input and output must be different grids, since neighbours still read the old
// values.
void ApplyBackwardContributionsProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  std::int64_t corner[8];
  CornerOffsets(*input_, corner);
  const double* in = input_->cells;
  double* out = output_->cells;
  const ContributionCoefficients* records = contributions_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = input_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        const ContributionCoefficients& r = records[c];
        // The base cell must have a next layer on each axis; Trace ensures this for traced
        // records, and solid cells inside the region have it by their place.
        const double* base = in + input_->Index(r.i, r.j, r.k);
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) sum += base[corner[k]] * r.weights[k];
        out[c] = sum;
      }
    }
}

void ApplyBackwardContributionsProcessor::ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {
  // Border records gather from their own cell alone; before the beta scaling the weight is 1.
  const ContributionCoefficients* records = contributions_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = input_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) output_->cells[c] = input_->cells[c] * records[c].weights[0];
    }
}

namespace {

void FillBox(ContributionGridD& g, const VecInt3D& begin, const VecInt3D& end, double value) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      double* row = g.cells + g.Index(begin.x, y, z);
      // An empty or reversed row is skipped, because std::fill needs an end that is not before its
      // start.
      if (end.x > begin.x) std::fill(row, row + (end.x - begin.x), value);
    }
}

// Adds each record's weights onto the grid at its corners, cells in z, y, x order.
template <class RecordOf>
void ScatterWeights(const ContributionGrid& contributions, ContributionGridD& target, const VecInt3D& begin,
                    const VecInt3D& end, RecordOf&& recordOf) {
  // These sums go into cells that other records also reach. Slabs running at the same time must
  // lie far enough apart, which is why callers use RunColouredSlabs with the reach of the records.
  std::int64_t corner[8];
  CornerOffsets(target, corner);
  double* t = target.cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = target.Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        const auto* r = recordOf(contributions.cells[c]);
        if (!r) continue;
        double* base = t + target.Index(r->i, r->j, r->k);
        for (int k = 0; k < 8; ++k) base[corner[k]] += r->weights[k];
      }
    }
}

// Over the region: each cell's own weight sum.
template <class RecordOf>
void OwnWeightSums(const ContributionGrid& contributions, ContributionGridD& target, const VecInt3D& begin,
             const VecInt3D& end, RecordOf&& recordOf) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = target.Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        const auto* r = recordOf(contributions.cells[c]);
        // Assigns rather than adds, which also clears the last pass's value; a cell without a
        // record starts at 0. It must therefore be done for the whole region before scattering
        // begins.
        double sum = 0.0;
        if (r)
          for (int k = 0; k < 8; ++k) sum += r->weights[k];
        target.cells[c] = sum;
      }
    }
}

// Backward and Forward choose the record that the two templates above read; Forward gives null for
// a cell that pushes nothing.
const ContributionCoefficients* Backward(const ContributionCoefficients& r) { return &r; }
const ForwardContribution* Forward(const ContributionCoefficients& r) { return r.forward; }

}  // namespace

ComputeBetaProcessor::ComputeBetaProcessor(const ContributionGrid* contributions, ContributionGridD* beta)
    : contributions_(contributions), beta_(beta) {}

// Right for the region in one call. Split over slabs, OwnSums must have finished everywhere before
// a Scatter starts, as its assignment would wipe out what a neighbouring slab had added.
void ComputeBetaProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  OwnSums(begin, end);
  Scatter(begin, end);
}

// Beta is how much of a cell is handed out: what it pushes itself, summed here, plus what other
// cells draw from it, added by Scatter.
void ComputeBetaProcessor::OwnSums(const VecInt3D& begin, const VecInt3D& end) {
  OwnWeightSums(*contributions_, *beta_, begin, end, Forward);
}

void ComputeBetaProcessor::Scatter(const VecInt3D& begin, const VecInt3D& end) {
  ScatterWeights(*contributions_, *beta_, begin, end, Backward);
}

void ComputeBetaProcessor::Begin() {
  // The scatter adds onto the outermost layer too: it starts from 0 there.
  const VecInt3D n = beta_->Resolution();
  for (std::int32_t z = 0; z < n.z; ++z)
    for (std::int32_t y = 0; y < n.y; ++y) {
      double* row = beta_->cells + beta_->Index(0, y, z);
      // Layers and rows on the border are cleared in full, other rows only at their two ends;
      // OwnSums assigns the cells inside.
      if (z == 0 || y == 0 || z == n.z - 1 || y == n.y - 1) {
        std::fill(row, row + n.x, 0.0);
      } else if (n.x > 0) {
        row[0] = 0.0;
        row[n.x - 1] = 0.0;
      }
    }
}

void ComputeBetaProcessor::ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {
  // A border cell's own record takes all of it, on top of whatever interior records draw on it.
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      double* row = beta_->cells + beta_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x) row[x - begin.x] += 1.0;
    }
}

ComputeGammaProcessor::ComputeGammaProcessor(const ContributionGrid* contributions, ContributionGridD* gamma)
    : contributions_(contributions), gamma_(gamma) {}

void ComputeGammaProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  OwnSums(begin, end);
  Scatter(begin, end);
}

// Gamma is how much a cell receives, the mirror of beta: its own backward weights are summed here
// and the shares pushed to it are added by Scatter.
void ComputeGammaProcessor::OwnSums(const VecInt3D& begin, const VecInt3D& end) {
  OwnWeightSums(*contributions_, *gamma_, begin, end, Backward);
}

void ComputeGammaProcessor::Scatter(const VecInt3D& begin, const VecInt3D& end) {
  ScatterWeights(*contributions_, *gamma_, begin, end, Forward);
}

// Sets instead of adding, so it must come after Scatter: whatever forward shares were added on the
// border is replaced by 1.
void ComputeGammaProcessor::ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {
  FillBox(*gamma_, begin, end, 1.0);
}

ClampGammaProcessor::ClampGammaProcessor(const ContributionGridD* gamma, ContributionGrid* contributions)
    : gamma_(gamma), contributions_(contributions) {}

// Divides each weight by the gamma of the cell that receives it. Only this cell's records change
// and gamma is only read, so slabs are independent.
void ClampGammaProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  std::int64_t corner[8];
  CornerOffsets(*gamma_, corner);
  const double* gamma = gamma_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = gamma_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        ContributionCoefficients& r = contributions_->cells[c];
        // The receiver of a backward record is the cell itself, so one factor serves its eight
        // weights: with gamma 2, a weight of 0.25 becomes 0.125. A gamma of 0 leaves them
        // unscaled.
        if (gamma[c] > 0.0) {
          const double scale = 1.0 / gamma[c];
          for (double& w : r.weights) w *= scale;
        }
        // A forward record has up to eight receivers, so each weight is divided by the gamma of
        // its own corner.
        if (ForwardContribution* f = r.forward) {
          const double* base = gamma + gamma_->Index(f->i, f->j, f->k);
          for (int k = 0; k < 8; ++k)
            if (base[corner[k]] > 0.0) f->weights[k] /= base[corner[k]];
        }
      }
    }
}

ClampBetaProcessor::ClampBetaProcessor(const ContributionGridD* beta, ContributionGrid* contributions)
    : beta_(beta), contributions_(contributions) {}

// Divides each weight by the beta of the cell that gives the content away. A cell drawn on with
// 0.75 and 0.5 has beta 1.25; the weights become 0.6 and 0.4, and the cell hands out its content
// once.
void ClampBetaProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  std::int64_t corner[8];
  CornerOffsets(*beta_, corner);
  const double* beta = beta_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = beta_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        ContributionCoefficients& r = contributions_->cells[c];
        // The givers of a backward record are its corners, so each weight has its own divisor; for
        // the forward record below the giver is the cell itself.
        const double* base = beta + beta_->Index(r.i, r.j, r.k);
        for (int k = 0; k < 8; ++k)
          if (base[corner[k]] > 0.0) r.weights[k] /= base[corner[k]];
        if (ForwardContribution* f = r.forward; f && beta[c] > 0.0) {
          const double scale = 1.0 / beta[c];
          for (double& w : f->weights) w *= scale;
        }
      }
    }
}

void ClampBetaProcessor::ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {
  const double* beta = beta_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = beta_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c)
        if (beta[c] > 0.0) contributions_->cells[c].weights[0] /= beta[c];
    }
}

CombineMcCormackStepsProcessor::CombineMcCormackStepsProcessor(const ContributionGridD* source,
                                                               const ContributionGridD* forward,
                                                               const ContributionGridD* backward,
                                                               const ContributionGridD* minGrid,
                                                               const ContributionGridD* maxGrid,
                                                               ContributionGridD* output)
    : source_(source), forward_(forward), backward_(backward), min_(minGrid), max_(maxGrid), output_(output) {}

// Half of what the trip there and back lost is added to the forward result, then held within the
// bounds. Source 4, backward 3 and forward 5 give 5.5, which a maximum of 5.2 cuts to 5.2.
void CombineMcCormackStepsProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = source_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        double v = 0.5 * (source_->cells[c] - backward_->cells[c]) + forward_->cells[c];
        if (v < min_->cells[c]) v = min_->cells[c];
        else if (v > max_->cells[c]) v = max_->cells[c];
        output_->cells[c] = v;
      }
    }
}

// axis is the direction in which neighbours exchange; solid may be null, and then no pair is left
// out.
DiffuseGammaSweepProcessor::DiffuseGammaSweepProcessor(std::int32_t axis, ContributionGridD* values,
                                                       const ContributionGridD* gammaRead,
                                                       ContributionGridD* gammaWrite, const std::uint8_t* solid)
    : axis_(axis), values_(values), gammaRead_(gammaRead), gammaWrite_(gammaWrite), solid_(solid) {}

namespace {

// Copies the layers [from, to) along axis (1 y, 2 z) of one grid into another of its size.
void CopyLayers(const ContributionGridD& from, ContributionGridD& to, LONG axis, std::int32_t first,
                std::int32_t last) {
  const VecInt3D n = from.Resolution();
  // Layers outside the grid are cut off, so a caller may pass a range that reaches over the edge.
  for (std::int32_t l = std::max(first, 0); l < std::min(last, n[axis]); ++l) {
    if (axis == 2) {
      // A z layer is one stretch of memory and takes a single copy; a y layer lies scattered over
      // z and is copied row by row.
      const std::int64_t c = from.Index(0, 0, l);
      std::memcpy(to.cells + c, from.cells + c, static_cast<std::size_t>(from.slice) * sizeof(double));
    } else {
      for (std::int32_t z = 0; z < n.z; ++z) {
        const std::int64_t c = from.Index(0, l, z);
        std::memcpy(to.cells + c, from.cells + c, static_cast<std::size_t>(n.x) * sizeof(double));
      }
    }
  }
}

}  // namespace

void DiffuseGammaSweepProcessor::Begin() {
  // The layers no worker's slab holds; each worker copies its own before it sweeps.
  const LONG axis = SlabAxis(axis_);
  const std::int32_t n = gammaRead_->Resolution()[axis];
  gammaWrite_->boxMin = gammaRead_->boxMin;
  gammaWrite_->boxMax = gammaRead_->boxMax;
  CopyLayers(*gammaRead_, *gammaWrite_, axis, 0, 1);
  CopyLayers(*gammaRead_, *gammaWrite_, axis, n - 1, n);
}

// Evens out gamma between the neighbours of each pair along one axis and moves values with it.
// Differences are taken from gamma read, so the pairs do not see each other's changes to gamma,
// while values is updated in place pair by pair. The slabs must not be cut along the sweep axis,
// or two workers would write the same layer.
void DiffuseGammaSweepProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  // gamma write is not copied ahead: a swept cell takes gamma read when its first pair reaches
  // it, which gives the same sums, and the worker copies the rest of its slab's layers here.
  const LONG slabAxis = SlabAxis(axis_);
  const VecInt3D res = gammaRead_->Resolution();
  VecInt3D lo = begin, hi = end;  // the swept cells: the pairs' cells along the axis
  // A range holds pairs, and the last pair reaches one cell further: pairs 1 to 8 along the axis
  // touch cells 1 to 9, so hi becomes 10.
  if (end[axis_] > begin[axis_]) hi[axis_] = end[axis_] + 1;
  for (int a = 0; a < 3; ++a)
    if (a != slabAxis && a != axis_ && hi[a] < lo[a]) hi[a] = lo[a];
  const double* gr = gammaRead_->cells;
  double* gw = gammaWrite_->cells;
  const auto copy = [&](std::int64_t from, std::int64_t to) {
    if (to > from) std::memcpy(gw + from, gr + from, static_cast<std::size_t>(to - from) * sizeof(double));
  };
  // Along the slab axis only this slab's layers are visited, along the others the full grid, so
  // cells beside the swept region get their gamma too.
  for (std::int32_t z = slabAxis == 2 ? begin.z : 0; z < (slabAxis == 2 ? end.z : res.z); ++z)
    for (std::int32_t y = slabAxis == 1 ? begin.y : 0; y < (slabAxis == 1 ? end.y : res.y); ++y) {
      const std::int64_t row = gammaRead_->Index(0, y, z);
      const bool swept = (slabAxis == 2 || (z >= lo.z && z < hi.z)) && (slabAxis == 1 || (y >= lo.y && y < hi.y));
      // A row without swept cells is copied whole, another one only left and right of the swept
      // stretch, which the pair loop fills.
      if (!swept || hi.x <= lo.x) {
        copy(row, row + res.x);
      } else {
        copy(row, row + lo.x);
        copy(row + hi.x, row + res.x);
      }
    }
  // The distance in memory to the next cell along the sweep axis, the partner in each pair.
  const std::int64_t stride = axis_ == 0 ? 1 : axis_ == 1 ? gammaRead_->nx : gammaRead_->slice;
  double* v = values_->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t c = gammaRead_->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++c) {
        const std::int64_t n = c + stride;
        // Cells are taken in rising order along the axis, so a cell is first met as the upper one
        // of a pair and copied then. Pair (1, 2) copies both, pair (2, 3) only cell 3; copying
        // cell 2 again would undo the first exchange. Both copies stand before the solid test, as
        // skipped cells need their gamma as well.
        if ((axis_ == 0 ? x : axis_ == 1 ? y : z) == begin[axis_]) gw[c] = gr[c];
        gw[n] = gr[n];
        if (solid_ && (solid_[c] || solid_[n])) continue;
        const double gc = gr[c], gn = gr[n];
        // The fuller cell gives half the difference and the same fraction of its value. With gamma
        // 1.4 and 0.8, d is 0.3; a value of 7 then passes on 7 * 0.3 / 1.4 = 1.5. Requiring a
        // positive gamma keeps the division away from 0.
        if (gn <= gc && gc > 0.0) {
          const double d = 0.5 * (gc - gn);
          gw[c] -= d;
          gw[n] += d;
          const double t = v[c] * d / gc;
          v[c] -= t;
          v[n] += t;
        } else if (gn > gc && gn > 0.0) {
          const double d = 0.5 * (gn - gc);
          gw[n] -= d;
          gw[c] += d;
          const double t = v[n] * d / gn;
          v[n] -= t;
          v[c] += t;
        }
      }
    }
}

// ---- the passes

namespace {

// The forward shares of the source cells [c, end) added into the destination.
void AddForwardShares(const ContributionGridD& source, const ContributionGrid& contributions,
                      ContributionGridD& destination, const std::int64_t corner[8], std::int64_t c, std::int64_t end) {
  // Takes a run of cells by index; those without a forward record add nothing.
  for (; c < end; ++c) {
    const ForwardContribution* f = contributions.cells[c].forward;
    if (!f) continue;
    double* base = destination.cells + destination.Index(f->i, f->j, f->k);
    for (int k = 0; k < 8; ++k) base[corner[k]] += source.cells[c] * f->weights[k];
  }
}

}  // namespace

// Adds on top of what destination holds, so the backward gather, which assigns, must have run
// before. This variant walks the whole grid on the calling thread.
void ApplyForwardContributions(const ContributionGridD* source, const ContributionGrid* contributions,
                               ContributionGridD* destination) {
  if (!HasCells(source) || !contributions || !HasCells(destination)) return;
  std::int64_t corner[8];
  CornerOffsets(*destination, corner);
  AddForwardShares(*source, *contributions, *destination, corner, 0, contributions->count);
}

namespace {

// The forward shares of the source cells in the box added into the destination.
void AddForwardSharesInBox(const ContributionGridD& source, const ContributionGrid& contributions,
                           ContributionGridD& destination, const std::int64_t corner[8], const VecInt3D& begin,
                           const VecInt3D& end) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      // One run per row, from the row's first cell to one past its last.
      const std::int64_t c = contributions.Index(begin.x, y, z);
      AddForwardShares(source, contributions, destination, corner, c, c + (end.x - begin.x));
    }
}

}  // namespace

// Slabs add into layers beyond their own, so they run coloured by the forward reach recorded when
// the forward records were made.
void ApplyForwardContributions(const ContributionGridD* source, const ContributionGrid* contributions,
                               ContributionGridD* destination, GridProcessorRunner& runner) {
  if (!HasCells(source) || !contributions || !HasCells(destination)) return;
  std::int64_t corner[8];
  CornerOffsets(*destination, corner);
  // Only cells of the region hold forward records.
  RunColouredSlabs(runner, contributions->ForwardReach(), [&](const VecInt3D& begin, const VecInt3D& end) {
    AddForwardSharesInBox(*source, *contributions, *destination, corner, begin, end);
  });
}

namespace {

// A per-cell processor's pass in fixed chunks of layers along axis that the runner's workers take
// as they finish: Begin, the chunks, then the border boxes on this thread.
void RunChunkedPass(GridProcessorRunner& runner, ParallelGridProcessor& processor, LONG axis = 0) {
  processor.Begin();
  RunSlabs(runner, [&processor](const VecInt3D& b, const VecInt3D& e) { processor.ProcessRange(b, e); }, axis);
  RunProcessorOnBorderSlabs(runner, processor);
}

}  // namespace

// One round of x, y and z sweeps. Gamma goes from gamma0 to gamma1, to gamma2 and back to gamma1,
// so the result is in gamma1 and gamma2 is only a stop on the way. The three must be different
// grids, and a missing or mismatched one gives false before anything is written.
bool DiffuseGammaSweeps(ContributionGridD* values, const ContributionGridD* gamma0, ContributionGridD* gamma1,
                        ContributionGridD* gamma2, GridProcessorRunner& runner, const std::uint8_t* solid) {
  if (!HasCells(values)) return false;
  for (const ContributionGridD* g : {gamma0, static_cast<const ContributionGridD*>(gamma1),
                                     static_cast<const ContributionGridD*>(gamma2)})
    if (!HasCells(g) || g->Resolution() != values->Resolution()) return false;
  DiffuseGammaSweepProcessor x(0, values, gamma0, gamma1, solid);
  RunChunkedPass(runner, x, DiffuseGammaSweepProcessor::SlabAxis(0));
  DiffuseGammaSweepProcessor y(1, values, gamma1, gamma2, solid);
  RunChunkedPass(runner, y, DiffuseGammaSweepProcessor::SlabAxis(1));
  DiffuseGammaSweepProcessor z(2, values, gamma2, gamma1, solid);
  RunChunkedPass(runner, z, DiffuseGammaSweepProcessor::SlabAxis(2));
  return true;
}

// Allocates its two scratch grids for this call only; where calls repeat, the overload below takes
// grids that the caller keeps.
bool DiffuseGamma(std::int32_t iterations, ContributionGridD* values, ContributionGridD* gamma,
                  GridProcessorRunner& runner, const std::uint8_t* solid) {
  if (!HasCells(values) || !HasCells(gamma) || values->count != gamma->count) return false;
  ContributionGridD* t1 = ContributionGridD::NewScratch(gamma, kGammaScratchLayout);
  ContributionGridD* t2 = ContributionGridD::NewScratch(gamma, kGammaScratchLayout);
  const bool done = t1 && t2 && DiffuseGamma(iterations, values, gamma, runner, t1, t2, solid);
  gDelete(t1);
  gDelete(t2);
  return done;
}

bool DiffuseGamma(std::int32_t iterations, ContributionGridD* values, ContributionGridD* gamma,
                  GridProcessorRunner& runner, ContributionGridD* t1, ContributionGridD* t2,
                  const std::uint8_t* solid) {
  if (!HasCells(values) || !HasCells(gamma) || values->count != gamma->count) return false;
  if (!t1 || !t2 || t1->count != gamma->count || t2->count != gamma->count) return false;
  // The rounds alternate between gamma and t2, with t1 in the middle of each: the first leaves its
  // result in t2, the second in gamma.
  ContributionGridD* read = gamma;
  ContributionGridD* write = t2;
  for (std::int32_t it = 0; it < iterations; ++it) {
    DiffuseGammaSweeps(values, read, write, t1, runner, solid);
    std::swap(read, write);
  }
  // True after an odd number of rounds, when the result lies in t2 and has to be brought back.
  // With no rounds, read is still gamma and nothing changes.
  if (read != gamma) {
    // On the workers, slab by slab, and the layers outside the region here.
    gamma->boxMin = read->boxMin;
    gamma->boxMax = read->boxMax;
    const std::int32_t nz = gamma->Resolution().z;
    CopyLayers(*read, *gamma, 2, 0, 1);
    CopyLayers(*read, *gamma, 2, nz - 1, nz);
    RunSlabs(runner, [&](const VecInt3D& b, const VecInt3D& e) { CopyLayers(*read, *gamma, 2, b.z, e.z); }, 2);
  }
  return true;
}

namespace {

bool Matches(const ContributionGridD* g, const ContributionGridD& source) {
  return HasCells(g) && g->Resolution() == source.Resolution();
}

// Each step on one row of the box after the other, so that the records a step wrote are still in
// the cache for the next. Only for steps that read no other cell's record that an earlier step of
// the same pass writes.
template <class... Step>
void ByRows(const VecInt3D& begin, const VecInt3D& end, Step&&... step) {
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      // A box one row high. The comma fold runs the steps in the order they are passed, and each
      // finishes the row before the next starts.
      const VecInt3D b(begin.x, y, z), e(end.x, y + 1, z + 1);
      (step(b, e), ...);
    }
}

// The returned functions hold the processor by reference, so it must live until the pass is over;
// the same goes for OwnSumsOf.
template <class P>
auto RangeOf(P& processor) {
  return [&processor](const VecInt3D& b, const VecInt3D& e) { processor.ProcessRange(b, e); };
}
template <class P>
auto OwnSumsOf(P& processor) {
  return [&processor](const VecInt3D& b, const VecInt3D& e) { processor.OwnSums(b, e); };
}

}  // namespace

// Carries source into destination and weightA into weightB. Unsuitable grids, a runner of another
// resolution or a lack of memory for the workspace give false before an output is written. weightB
// has two roles on the way: first the gathered weights that serve as gamma for the scaling, then
// the new gamma that DiffuseGamma levels.
bool AdvectWithContributions(double step, std::int32_t order, VelocityChannel* velocity, const GridBoundary* boundary,
                             const ContributionGridD* source, const ContributionGridD* weightA,
                             ContributionGridD* destination, ContributionGridD* weightB, ContributionGridD* minGrid,
                             ContributionGridD* maxGrid, GridProcessorRunner& runner,
                             ContributionWorkspace* workspace) {
  if (!HasCells(source) || !Matches(weightA, *source) || !Matches(destination, *source) ||
      !Matches(weightB, *source) || runner.GetResolution() != source->Resolution())
    return false;
  // The bounds are optional; if one is missing or of the wrong size, both are left out.
  if (!Matches(minGrid, *source) || !Matches(maxGrid, *source)) minGrid = maxGrid = nullptr;
  ContributionWorkspace local;
  // Without a workspace from the caller, the buffers serve this one call.
  ContributionWorkspace& work = workspace ? *workspace : local;
  if (!work.Prepare(*source)) return false;
  ContributionGrid* contributions = work.contributions;
  ContributionGridD* beta = work.beta;
  // Which cells are solid, once for every pass that asks.
  const std::uint8_t* solid = nullptr;
  // Must be complete before the first trace, because CornerMask also looks up cells of
  // neighbouring slabs.
  if (boundary && boundary->HasSolidGrid()) {
    MarkSolidCellsProcessor mark(source, boundary, work.solid);
    RunChunkedPass(runner, mark);
    solid = work.solid;
  }
  // The steps in their order; steps that need only the cell's own record share one pass over the
  // records, and every sum into shared cells keeps its order of terms.
  ClassicAdvectionContributionsProcessor backward(step, order, velocity, source, boundary, contributions, minGrid,
                                                  maxGrid, solid);
  ApplyBackwardContributionsProcessor gatherWeights(weightA, contributions, weightB);
  ComputeBetaProcessor computeBeta(contributions, beta);
  ForwardUnderdepledCellsContributionProcessor forward(step, order, velocity, source, boundary, beta, contributions,
                                                       solid);
  ClampGammaProcessor clampGamma(weightB, contributions);
  ClampBetaProcessor clampBeta(beta, contributions);
  ComputeGammaProcessor computeGamma(contributions, weightB);
  ApplyBackwardContributionsProcessor gather(source, contributions, destination);
  auto scatterBeta = [&](const VecInt3D& b, const VecInt3D& e) { computeBeta.Scatter(b, e); };

  // Backward records, weight grid B gathered and beta's own sums (no forward record yet), then the
  // draws added into beta.
  backward.Begin();
  // Clears the border before draws are added to it; it is called again for the second beta, which
  // starts from nothing.
  computeBeta.Begin();
  RunSlabs(runner, [&](const VecInt3D& b, const VecInt3D& e) {
    // Each step needs only the record just written for its own cell, so rows can follow one
    // another without waiting for the full pass.
    ByRows(b, e, RangeOf(backward), RangeOf(gatherWeights), OwnSumsOf(computeBeta));
  });
  RunProcessorOnBorderSlabs(runner, backward);
  // Reads the weights of the border records, so it must follow the border pass of backward, which
  // writes them.
  RunProcessorOnBorderSlabs(runner, gatherWeights);
  RunColouredSlabs(runner, computeBeta.Reach(), scatterBeta);
  RunProcessorOnBorderSlabs(runner, computeBeta);
  // Forward records, scaled by gamma, and beta again with them.
  forward.Begin();
  computeBeta.Begin();
  RunSlabs(runner, [&](const VecInt3D& b, const VecInt3D& e) {
    // Runs on the whole slab rather than by rows, because it takes one block per call. It reads
    // beta only at its own cells and is done before OwnSums overwrites them in the next statement.
    forward.ProcessRange(b, e);
    ByRows(b, e, RangeOf(clampGamma), OwnSumsOf(computeBeta));
  });
  RunColouredSlabs(runner, computeBeta.Reach(), scatterBeta);
  RunProcessorOnBorderSlabs(runner, computeBeta);
  // Scaled by beta, gamma's own sums and the destination gathered; then the forward shares into
  // gamma and the destination.
  RunSlabs(runner, [&](const VecInt3D& b, const VecInt3D& e) {
    // From here weightB is overwritten with the new gamma, which is possible because the gamma
    // scaling has finished. The order in the row matters: sums and gather must see the weights
    // already divided by beta.
    ByRows(b, e, RangeOf(clampBeta), OwnSumsOf(computeGamma), RangeOf(gather));
  });
  // Before the border gather below, which multiplies by the weight scaled here.
  RunProcessorOnBorderSlabs(runner, clampBeta);
  RunProcessorOnBorderSlabs(runner, gather);
  std::int64_t corner[8];
  CornerOffsets(*destination, corner);
  RunColouredSlabs(runner, contributions->ForwardReach(), [&](const VecInt3D& b, const VecInt3D& e) {
    // Gamma and destination take the same forward records in one coloured pass; both were assigned
    // in the pass before, so adding is right.
    computeGamma.Scatter(b, e);
    AddForwardSharesInBox(*source, *contributions, *destination, corner, b, e);
  });
  // After the scatter, so that border cells enter the levelling with a gamma of exactly 1.
  RunProcessorOnBorderSlabs(runner, computeGamma);
  return DiffuseGamma(7, destination, weightB, runner, work.levelling[0], work.levelling[1], solid);
}

// Advects forward, takes that result back with the opposite step, and uses the difference from the
// source to correct the forward result. scratch must hold six grids like source: 0 and 1 receive
// the bounds, 2 and 4 the value and weight of the way back, 3 and 5 those of the way forward.
// destination is written only by the last pass, so a failed advection leaves it as it was.
bool AdvectMcCormackWithContributions(double step, std::int32_t order, VelocityChannel* velocity,
                                      const GridBoundary* boundary, const ContributionGridD* source,
                                      const ContributionGridD* weightA, ContributionGridD* destination,
                                      GridProcessorRunner& runner, ContributionGridD* const scratch[6],
                                      ContributionWorkspace* workspace) {
  if (!scratch || !HasCells(source)) return false;
  for (int i = 0; i < 6; ++i)
    if (!Matches(scratch[i], *source)) return false;
  if (!Matches(destination, *source)) return false;
  ContributionGridD* const* s = scratch;
  ContributionWorkspace local;
  // Both advections share one workspace, so the second reuses the grids and forward blocks of the
  // first.
  ContributionWorkspace* work = workspace ? workspace : &local;
  if (!AdvectWithContributions(step, order, velocity, boundary, source, weightA, s[3], s[5], s[0], s[1], runner,
                               work))
    return false;
  // Starts from the results of the first run, value and weight alike, and asks for no bounds, so
  // those of the first run in s[0] and s[1] stay for the combination.
  if (!AdvectWithContributions(-step, order, velocity, boundary, s[3], s[5], s[2], s[4], nullptr, nullptr, runner,
                               work))
    return false;
  CombineMcCormackStepsProcessor combine(source, s[3], s[2], s[0], s[1], destination);
  RunChunkedPass(runner, combine);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
