/*
 * Walks the cells of a channel or volume grid, either whole with one cursor or split into slabs
 * with one position per worker. Both initialisers bind the object first, which fixes the read and
 * write cells and the dimensions that later calls rely on. In slab mode each worker must be
 * started before it steps, and the start already stands on a cell, so the body runs before the
 * first step. Reads and writes turn the current position into a flat index, x fastest, then y,
 * then z. An index of -1 means no cell: reads then give a neutral value and writes do nothing.
 */
#include "plugin/grid_cell_iterator.h"

#include <climits>

#include "core/channel.h"
#include "core/grid.h"
#include "core/volume_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using GridD = EGrid<double, double>;
using GridF = EGrid<float, double>;

bool Usable(const Grid<double>* g) { return g && g->HasCells(); }
bool Usable(const Grid<float>* g) { return g && g->HasCells(); }

// Limits a neighbour step to one cell per axis; anything other than 1 or -1 counts as no step, so
// 2 gives 0.
std::int32_t Offset(int d) { return d == 1 ? 1 : (d == -1 ? -1 : 0); }

}  // namespace

void GridCellIterator::Unbind() {
  object_ = nullptr;
  for (int c = 0; c < 3; ++c) read_[c] = write_[c] = Cells{};
  components_ = 0;
  nx_ = ny_ = nz_ = 0;
  slabCount_ = 0;
  wholeGrid_ = false;
  cursor_ = first_ = count_ = last_ = 0;
  index_.clear();
  position_.clear();
  start_.clear();
  end_.clear();
  lastCell_.clear();
  rowSkip_ = sliceSkip_ = 0;
}

bool GridCellIterator::Bind(Kind kind, iBase* object) {
  Unbind();
  if (BindGrids(kind, object)) return true;
  // Binding can fail after some pointers are stored, for example when the third vector component
  // does not match, so the partial state is cleared again.
  Unbind();
  return false;
}

bool GridCellIterator::BindGrids(Kind kind, iBase* object) {
  if (!object) return false;
  // The grid whose dimensions are walked; every read and written grid must match it.
  const Grid<double>* shapeD = nullptr;
  // Each case that does not return sets one of the two shapes, and the code after the switch picks
  // whichever is not null.
  const Grid<float>* shapeF = nullptr;
  switch (kind) {
    case Kind::kScalar:
      if (auto* c = dynamic_cast<ChannelBase_Scalar<double, GridD>*>(object)) {
        GridD* src = c->GetSourceGrid(0);
        GridD* dst = c->GetGrid(0);
        if (!Usable(src) || !Usable(dst) || src->count != dst->count) return false;
        read_[0].d = src->cells;
        write_[0].d = dst->cells;
        shapeD = dst;
      } else if (auto* cf = dynamic_cast<ChannelBase_Scalar<float, GridF>*>(object)) {
        GridF* src = cf->GetSourceGrid(0);
        GridF* dst = cf->GetGrid(0);
        if (!Usable(src) || !Usable(dst) || src->count != dst->count) return false;
        read_[0].f = src->cells;
        write_[0].f = dst->cells;
        shapeF = dst;
      } else {
        return false;
      }
      components_ = 1;
      break;
    case Kind::kVolume: {
      auto* v = dynamic_cast<iVolumeAccess*>(object);
      // The volume's own grid: the table writes it in place.
      auto* g = v ? const_cast<GridD*>(v->GetDistanceGrid()) : nullptr;
      if (!Usable(g)) return false;
      // Reads and writes share the same cells here, so a value written is seen by later neighbour
      // reads in the same walk.
      read_[0].d = write_[0].d = g->cells;
      shapeD = g;
      components_ = 1;
      break;
    }
    case Kind::kVector: {
      auto* c = dynamic_cast<ChannelBase_Vector<Vec3D<double>, GridD>*>(object);
      if (!c) return false;
      const GridD* shape = c->GetGrid(0);
      for (int k = 0; k < 3; ++k) {
        GridD* src = c->GetSourceGrid(k);
        GridD* dst = c->GetGrid(k);
        // Staggered components of other sizes would be read out of their cells.
        if (!Usable(src) || !Usable(dst) || !Usable(shape) || src->Resolution() != shape->Resolution() ||
            dst->Resolution() != shape->Resolution())
          return false;
        read_[k].d = src->cells;
        write_[k].d = dst->cells;
      }
      shapeD = shape;
      components_ = 3;
      break;
    }
  }
  const std::int64_t count = shapeD ? shapeD->count : shapeF->count;
  // A single cell has no walk: last = count - 1 must be at least 1.
  if (count < 2 || count > INT32_MAX) return false;
  object_ = object;
  nx_ = shapeD ? shapeD->nx : shapeF->nx;
  ny_ = shapeD ? shapeD->ny : shapeF->ny;
  nz_ = shapeD ? shapeD->nz : shapeF->nz;
  cursor_ = first_ = 0;
  count_ = std::int32_t(count);
  last_ = count_ - 1;
  return true;
}

Bool GridCellIterator::Init(Kind kind, iBase* object) {
  if (!Bind(kind, object)) return FALSE;
  wholeGrid_ = true;
  return TRUE;
}

Bool GridCellIterator::InitWorkers(Kind kind, iBase* object, LONG workers, Bool border) {
  if (workers < 1 || workers > kMaxWorkers) {
    // Drops an earlier binding too, so a refused call does not leave the previous object in use.
    Unbind();
    return FALSE;
  }
  if (!Bind(kind, object)) return FALSE;
  const std::size_t n = std::size_t(workers);
  // All workers begin without a cell; StartWorker gives them one.
  index_.assign(n, -1);
  position_.assign(n, VecInt3D{});
  start_.assign(n, VecInt3D{});
  end_.assign(n, VecInt3D{});
  lastCell_.assign(n, VecInt3D{});
  // Slab bounds depend on the grid and the worker count only, so any finishing order gives the
  // same cells to the same workers. A grid too thin for a borderless slab walks nothing.
  SplitGridSlabs(slabStart_, slabEnd_, VecInt3D{nx_, ny_, nz_}, border, workers, &slabCount_);
  // Every slab spans the same rows, so the skips are shared and fixed before workers start.
  if (slabCount_ > 0) {
    // Added after the index has run one past the row's end. With nx = 10 and a slab from x = 1 to
    // end 9, the skip is 1 - 9 + 10 = 2: from x = 8 the index goes to 9, then 11, which is x = 1
    // of the next row.
    rowSkip_ = slabStart_[0].x - slabEnd_[0].x + nx_;
    // Same idea for whole rows, applied on top of the row skip: ny = 10 with y from 1 to end 9
    // leaves out (10 - 9 + 1) = 2 rows, so 20 cells.
    sliceSkip_ = (ny_ - slabEnd_[0].y + slabStart_[0].y) * nx_;
  }
  return TRUE;
}

// Places a worker on the first cell of its slab for a walk with Next, or on the last for a walk
// with Prev. It touches only that worker's entries.
void GridCellIterator::StartWorker(LONG worker, Bool fromEnd) {
  if (wholeGrid_ || worker < 0 || std::size_t(worker) >= index_.size()) return;
  const std::size_t w = std::size_t(worker);
  if (!InSlabs(worker)) {
    // With fewer slabs than workers the surplus ones get no cell.
    index_[w] = -1;
    return;
  }
  const VecInt3D s = slabStart_[worker], e = slabEnd_[worker];
  start_[w] = s;
  end_[w] = e;
  lastCell_[w] = VecInt3D{e.x - 1, e.y - 1, e.z - 1};
  const VecInt3D p = fromEnd ? lastCell_[w] : s;
  position_[w] = p;
  // For nx = ny = 10 and p = (1, 1, 1) this is (10 * 1 + 1) * 10 + 1 = 111. The product is formed
  // in 64 bits before narrowing.
  index_[w] = std::int32_t((std::int64_t(ny_) * p.z + p.y) * nx_ + p.x);
}

// Steps forward and tells whether a cell was reached. The whole-grid cursor stops at count_, so
// further calls keep returning false and one Prev returns to the last cell.
Bool GridCellIterator::Next(LONG worker) {
  if (wholeGrid_) {
    if (cursor_ < count_) ++cursor_;
    return cursor_ < count_;
  }
  if (!IsWorkerValid(worker)) return FALSE;
  const std::size_t w = std::size_t(worker);
  VecInt3D& p = position_[w];
  const VecInt3D &s = start_[w], &e = end_[w];
  std::int32_t& i = index_[w];
  // Index and position move together: the index serves reads and writes, the position decides
  // where rows and slices end and feeds the neighbour lookup.
  ++i;
  if (++p.x < e.x) return TRUE;
  p.x = s.x;
  i += rowSkip_;
  if (++p.y < e.y) return TRUE;
  p.y = s.y;
  i += sliceSkip_;
  if (++p.z < e.z) return TRUE;
  p.z = s.z;
  i = -1;  // left the slab: reads answer neutrally until the next start
  return FALSE;
}

// Mirror of Next: the index drops one before the row's start, and subtracting the same skips lands
// on the last cell of the previous row or slice.
Bool GridCellIterator::Prev(LONG worker) {
  if (wholeGrid_) {
    if (cursor_ >= first_) --cursor_;
    return cursor_ >= first_;
  }
  if (!IsWorkerValid(worker)) return FALSE;
  const std::size_t w = std::size_t(worker);
  VecInt3D& p = position_[w];
  const VecInt3D &s = start_[w], &l = lastCell_[w];
  std::int32_t& i = index_[w];
  --i;
  if (--p.x >= s.x) return TRUE;
  p.x = l.x;
  i -= rowSkip_;
  if (--p.y >= s.y) return TRUE;
  p.y = l.y;
  i -= sliceSkip_;
  if (--p.z >= s.z) return TRUE;
  p.z = l.z;
  i = -1;
  return FALSE;
}

// Moves only the whole-grid cursor and may leave it outside the grid. The sum is formed in 64 bits
// and clamped, so a large step cannot wrap round to a valid cell.
void GridCellIterator::Advance(LONG n) {
  const std::int64_t c = std::int64_t(cursor_) + n;
  cursor_ = std::int32_t(c < INT32_MIN ? INT32_MIN : (c > INT32_MAX ? INT32_MAX : c));
}

Bool GridCellIterator::AdvanceAndCheck(LONG n) {
  Advance(n);
  return IsValid();
}

std::int32_t GridCellIterator::WorkerIndex(LONG worker) const {
  if (wholeGrid_ || worker < 0 || std::size_t(worker) >= index_.size()) return -1;
  const std::int32_t i = index_[std::size_t(worker)];
  return i >= 0 && i < count_ ? i : -1;
}

std::int32_t GridCellIterator::CellOf(LONG worker) const {
  if (wholeGrid_) return IsValid() ? cursor_ : -1;
  return WorkerIndex(worker);
}

// Flat index of an adjacent cell, or -1 if there is no current cell or the neighbour lies outside
// the grid. It checks against the whole grid, not the slab, so a worker can read cells of the next
// slab.
std::int64_t GridCellIterator::NeighbourOf(LONG worker, int dx, int dy, int dz) const {
  const std::int32_t i = CellOf(worker);
  if (i < 0) return -1;
  VecInt3D p;
  if (wholeGrid_) {
    // Undoes the flat index: with nx = 4 and ny = 3, cell 17 gives x = 1, y = 4 % 3 = 1 and z = 4
    // / 3 = 1.
    p.x = i % nx_;
    p.y = (i / nx_) % ny_;
    p.z = i / nx_ / ny_;
  } else {
    p = position_[std::size_t(worker)];
  }
  const VecInt3D q{p.x + Offset(dx), p.y + Offset(dy), p.z + Offset(dz)};
  // Tested per axis, since a step past x = nx - 1 would otherwise give the valid index of the next
  // row's first cell.
  if (q.x < 0 || q.y < 0 || q.z < 0 || q.x >= nx_ || q.y >= ny_ || q.z >= nz_) return -1;
  return (std::int64_t(ny_) * q.z + q.y) * nx_ + q.x;
}

double GridCellIterator::GetValue(LONG worker) const {
  const std::int32_t i = CellOf(worker);
  return i >= 0 ? read_[0].Read(i) : 0.0;
}

void GridCellIterator::SetValue(LONG worker, double value) {
  const std::int32_t i = CellOf(worker);
  if (i >= 0) write_[0].Write(i, value);
}

double GridCellIterator::GetNeighbourValue(LONG worker, int dx, int dy, int dz) const {
  const std::int64_t i = NeighbourOf(worker, dx, dy, dz);
  return i >= 0 ? read_[0].Read(i) : 0.0;
}

Vec3D<double> GridCellIterator::GetVector(LONG worker) const {
  const std::int32_t i = CellOf(worker);
  // A one-component binding has no cells in slots 1 and 2, so vector access needs exactly three.
  if (i < 0 || components_ != 3) return Vec3D<double>();
  return Vec3D<double>(read_[0].Read(i), read_[1].Read(i), read_[2].Read(i));
}

void GridCellIterator::SetVector(LONG worker, const Vec3D<double>& value) {
  const std::int32_t i = CellOf(worker);
  if (i < 0 || components_ != 3) return;
  write_[0].Write(i, value.x);
  write_[1].Write(i, value.y);
  write_[2].Write(i, value.z);
}

// Outside the grid this returns the same default vector as a missing cell, so callers cannot tell
// the border from the value alone.
Vec3D<double> GridCellIterator::GetNeighbourVector(LONG worker, int dx, int dy, int dz) const {
  const std::int64_t i = NeighbourOf(worker, dx, dy, dz);
  if (i < 0 || components_ != 3) return Vec3D<double>();
  return Vec3D<double>(read_[0].Read(i), read_[1].Read(i), read_[2].Read(i));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
