// @brief The cell iterator the function library hands other plug-ins: walks the cells of a scalar
// channel, a volume's distance grid or a vector channel's three grids, either over the whole grid
// with one cursor or split into z-slabs with one cursor per worker:
//
//   GridCellIterator it;
//   if (it.InitWorkers(GridCellIterator::Kind::kScalar, channel, workers, FALSE))  // on one thread
//     // then on worker w, without locks:
//     for (it.StartWorker(w, FALSE); it.IsWorkerValid(w); it.Next(w)) it.SetValue(w, f(it.GetValue(w)));
//
// The iterator's callers are other plug-ins: bad worker counts or indices, reads before a start and
// neighbours past the grid answer neutrally (FALSE, 0, a zero vector) and touch no cell outside it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iBase;

class GridCellIterator {
 public:
  enum class Kind { kScalar, kVolume, kVector };
  static constexpr LONG kMaxWorkers = 64;

  // Whole-grid mode: one cursor over every cell. FALSE (and unbound) when the object is not of the
  // kind, or its grid is missing, without cells or of a single cell.
  Bool Init(Kind kind, iBase* object);
  // Slab mode: the grid split along z into at most `workers` (1 to 64) slabs; without `border`
  // the outer cell layer is left out. Workers past the slabs get none.
  Bool InitWorkers(Kind kind, iBase* object, LONG workers, Bool border);

  // Puts the worker's cursor on its slab's first cell, or its last with `fromEnd`.
  void StartWorker(LONG worker, Bool fromEnd);
  // Step the worker's cursor (or, in whole-grid mode, the one cursor); FALSE once it left its range.
  Bool Next(LONG worker);
  Bool Prev(LONG worker);
  // True while the worker's cursor stands on a cell of its slab.
  bool IsWorkerValid(LONG worker) const { return WorkerIndex(worker) >= 0; }

  // The whole-grid cursor.
  void Advance(LONG n);
  Bool AdvanceAndCheck(LONG n);
  Bool IsValid() const { return cursor_ >= 0 && cursor_ < count_; }

  // Scalar and volume kinds; the vector kind answers its x component.
  double GetValue(LONG worker) const;
  void SetValue(LONG worker, double value);
  // Offsets are 1, 0 or -1 each.
  double GetNeighbourValue(LONG worker, int dx, int dy, int dz) const;
  // Vector kind: grids 0, 1 and 2 hold x, y and z.
  Vec3D<double> GetVector(LONG worker) const;
  void SetVector(LONG worker, const Vec3D<double>& value);
  Vec3D<double> GetNeighbourVector(LONG worker, int dx, int dy, int dz) const;

  bool IsWholeGrid() const { return wholeGrid_; }
  std::int32_t GetCount() const { return count_; }
  std::int32_t GetWorkerCount() const { return std::int32_t(index_.size()); }
  std::int32_t GetSlabCount() const { return slabCount_; }
  VecInt3D GetSlabStart(LONG worker) const { return InSlabs(worker) ? slabStart_[worker] : VecInt3D{}; }
  VecInt3D GetSlabEnd(LONG worker) const { return InSlabs(worker) ? slabEnd_[worker] : VecInt3D{}; }
  std::int32_t GetWorkerCell(LONG worker) const { return WorkerIndex(worker); }

 private:
  // A grid's cells in double or single precision.
  struct Cells {
    double* d = nullptr;
    float* f = nullptr;
    double Read(std::int64_t i) const { return d ? d[i] : f ? double(f[i]) : 0.0; }
    void Write(std::int64_t i, double v) const {
      if (d) d[i] = v;
      else if (f) f[i] = float(v);
    }
  };

  bool Bind(Kind kind, iBase* object);
  bool BindGrids(Kind kind, iBase* object);
  void Unbind();
  bool InSlabs(LONG worker) const { return worker >= 0 && worker < slabCount_; }
  // The cell the operations of a worker address, or -1.
  std::int32_t WorkerIndex(LONG worker) const;
  std::int32_t CellOf(LONG worker) const;
  // The neighbour's linear index, or -1 past the grid.
  std::int64_t NeighbourOf(LONG worker, int dx, int dy, int dz) const;

  iBase* object_ = nullptr;
  Cells read_[3], write_[3];
  int components_ = 0;
  std::int32_t nx_ = 0, ny_ = 0, nz_ = 0;

  VecInt3D slabStart_[kMaxWorkers] = {};
  VecInt3D slabEnd_[kMaxWorkers] = {};
  std::int32_t slabCount_ = 0;
  bool wholeGrid_ = false;
  std::int32_t cursor_ = 0, first_ = 0, count_ = 0, last_ = 0;

  // Per worker; an index of -1 is a cursor that has not started or has left its slab.
  std::vector<std::int32_t> index_;
  std::vector<VecInt3D> position_, start_, end_, lastCell_;
  std::int32_t rowSkip_ = 0, sliceSkip_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
