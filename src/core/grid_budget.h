// @brief Grid sizes that come from outside data (scene values, files, particle bounds): resolutions
// and cell counts in 64 bits with checked arithmetic, held against the host's memory budget
// (GeGetMemoryBudget) before any memory is touched. An object whose grid does not fit is not ready
// for the frame and says so in one console line, which its scene also keeps for the frame report:
//
//   GridRequest r = GridRequestFromBounds(lo, hi, cellSize, 1, sizeof(double));  // nodes: cells + 1
//   if (!AdmitGrid(*this, "implicit grid", r)) return;   // refused: said, noted, nothing allocated
//   grid = EGrid<double, double>::Create(r.Resolution(), ...);
//   if (!grid) ReportAllocationFailure(*this, "implicit grid", r);
//
// The admission rule is one request against the whole budget: its verdict depends on the request
// alone, so it is the same for any worker count and any order of the objects. The cells themselves
// are then reserved in the run's one account (GeReserveMemoryBudget), with particle stores: grids
// that each fit but together pass the budget fail their allocation, which ReportAllocationFailure
// says as such.
#pragma once

#include <cstdint>
#include <string>

#include "core/vec3d.h"

class BaseList2D;

namespace QUARN_GLOBAL {

// The largest cell count of one axis a grid stores (VecInt3D).
constexpr std::int64_t kMaxGridAxis = 2147483647;

// a + b, false (out untouched) when the sum leaves 32 bits.
bool CheckedAdd(std::int32_t a, std::int32_t b, std::int32_t& out);
// Per axis; false when any axis leaves 32 bits.
bool CheckedAdd(const VecInt3D& a, const VecInt3D& b, VecInt3D& out);
// Cells along one axis for an extent, CellIndex's rule (1e-6 towards the sign, truncation) in 64
// bits: 0 for a negative, zero or NaN extent or cell size, kMaxAxisRequest for one beyond it
// (infinity included).
constexpr std::int64_t kMaxAxisRequest = std::int64_t(1) << 62;
std::int64_t AxisCells(double extent, double cellSize);

// What one allocation asks: cells per axis, the bytes of one cell and how many such grids.
struct GridRequest {
  std::int64_t axis[3] = {0, 0, 0};
  std::int64_t cellBytes = 8;
  std::int64_t grids = 1;

  // Every axis fits a grid's 32-bit resolution.
  bool FitsAxes() const;
  // The axes as a resolution; meaningful only when FitsAxes.
  VecInt3D Resolution() const;
  // nx * ny * nz, 0 with an axis of 0 or less, -1 when it leaves 64 bits.
  std::int64_t Cells() const;
  // Cells * cellBytes * grids, -1 when it leaves 64 bits.
  std::int64_t Bytes() const;
  // "16001 x 16001 x 16001 cells (30.5 TB)"; the size is exact to the shown digit even where
  // Bytes overflows, and left out for cells of no bytes (a numbering).
  std::string Describe() const;
};

// `grids` grids of `cellBytes` bytes a cell, `extra` samples per axis more than the resolution
// (corner nodes: 1).
GridRequest GridRequestOf(const VecInt3D& resolution, std::int32_t extra, std::int64_t cellBytes,
                          std::int64_t grids = 1);
// The resolution GridPlacementFromBounds gives for [minimum, maximum), counted in 64 bits so that a
// box too large for a grid is seen as such instead of saturating, plus `extra` per axis.
GridRequest GridRequestFromBounds(const Vec3D<double>& minimum, const Vec3D<double>& maximum, float cellSize,
                                  std::int32_t extra, std::int64_t cellBytes, std::int64_t grids = 1);

// A real from outside data on its way to a count, an index or a grid size: finite and within
// [lo, hi] (finite bounds). NaN fails both comparisons, so it never fits.
constexpr bool RealFits(double v, double lo, double hi) { return v >= lo && v <= hi; }
// The largest world extent of one cell for which a grid of any storable resolution keeps a finite
// size, origin and far corner.
constexpr double kLargestCellExtent = 1.7976931348623157e308 / 4294967296.0;

// The most cells that structures numbering cells in 32 bits (the particle sort's keys) hold.
constexpr std::int64_t kMaxNumberedCells = 2147483647;

enum class GridVerdict { Fits, TooManyCells, OverBudget };
// Fits when every axis fits 32 bits, the cells stay within `mostCells`, and the byte count does not
// overflow and stays within the budget.
GridVerdict JudgeGrid(const GridRequest& request, std::int64_t budget, std::int64_t mostCells = INT64_MAX);

// "512 bytes", "4.0 KB", "1.5 GB" (binary units).
std::string FormatBytes(long double bytes);

namespace QUARN_TOLUM {

class iBase;

// JudgeGrid against the host's budget; a refusal is reported (ReportGridRefused) and answers false.
bool AdmitGrid(const iBase& owner, const char* what, const GridRequest& request, std::int64_t mostCells = INT64_MAX);
// "<object>: the <what> of <request> is over the memory budget of <budget>; not ready this frame",
// or "... is beyond the largest grid ..." for a request no grid can hold, or "... is beyond the
// <mostCells> cells it can number ..."; on the console and in the owner's scene's failures.
void ReportGridRefused(const iBase& owner, const char* what, const GridRequest& request, std::int64_t budget,
                       std::int64_t mostCells = INT64_MAX);
// An allocation within the budget that still failed: "<object>: the <what> of <request> does not
// fit in the memory budget of <budget> beside the <held> the run's grids and particles hold; not
// ready this frame" when the account is the reason, else "... could not be allocated: memory ran
// out; not ready this frame"; said and noted alike, as a memory failure.
void ReportAllocationFailure(const iBase& owner, const char* what, const GridRequest& request);
// Scratch a pass keeps beside its grids (samples, work lists), held in the run's memory account as
// it grows and given back when it goes, so that the budget bounds it as it bounds the grids:
//
//   ScratchHold hold;
//   if (!hold.Set(bytes)) { ReportScratchRefused(*this, "samples", bytes); return; }
class ScratchHold {
 public:
  ScratchHold() = default;
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;
  ScratchHold(ScratchHold&& other) noexcept : held_(other.held_) { other.held_ = 0; }
  ScratchHold& operator=(ScratchHold&& other) noexcept;
  ~ScratchHold() { Set(0); }
  // Holds `bytes` in all, reserving what that adds or giving back what it drops; false, holding
  // what it held, when the account cannot hold the rise.
  bool Set(std::int64_t bytes) noexcept;
  std::int64_t Held() const { return held_; }

 private:
  std::int64_t held_ = 0;
};
// "<object>: its <what> (<bytes>) would pass the memory budget of <budget> beside the <held> the
// run's grids and particles hold; not ready this frame", said and noted as a refused grid is: the
// frame ends on it.
void ReportScratchRefused(const iBase& owner, const char* what, std::int64_t bytes);

// A parameter with no described maximum whose value leaves `what` beyond what a grid can hold:
// "<object>: parameter "<name>" (<id>): <value> makes <what> too large; not ready this frame", the
// name as the holder's description gives it. The line alone; ReportValueTooLarge says and notes it.
std::string ValueTooLargeLine(const BaseList2D* holder, LONG parameter, double value, const std::string& what);
// The line for the owner's own host object, said and noted as a refused grid is.
void ReportValueTooLarge(const iBase& owner, LONG parameter, double value, const std::string& what);

}  // namespace QUARN_TOLUM

}  // namespace QUARN_GLOBAL
