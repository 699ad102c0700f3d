// @brief Mass-conserving advection of a scalar grid (schemes 2 and 3 of GridAdvection): every
// destination cell gathers weighted shares of source cells (its backward record), source cells
// that the gathering leaves partly untaken push the rest forward (their forward record), the
// weights are scaled so that each source cell gives exactly what it holds, and a last levelling
// of how full each destination cell became evens the result out. Scheme 3 runs this forward and
// back again and combines the two in MacCormack's manner, clamped to the departure point's range.
//
//   GridProcessorRunner runner;
//   runner.Run(source.Resolution(), 0, TRUE, {}, source.Resolution(), nullptr);   // [1, n-1)
//   AdvectWithContributions(dt, 1, velocity, boundary, &source, &weightA, &destination, &weightB,
//                           nullptr, nullptr, runner);
//
// Every pass is a grid processor run through the runner: the parallel ones write only their own
// slab's cells and records; the passes that add into other cells run on z slabs of alternate
// colours, thick enough that no two workers add into one cell, in a fixed order. The result is
// the same for any worker count. A ContributionWorkspace passed along keeps the work grids from
// one advection to the next. The outer cell layer takes part: border cells gather from
// themselves alone, interior cells draw on them, shares are pushed onto them, and their beta
// counts their own record with the draws, so the total is kept wherever the content goes.
// Solid cells (their sample point inside the boundary's solid, the walls of a closed box among
// them) keep their own content and take part in nothing else: no record draws on them, no share
// is pushed or levelled onto them, so a channel that clears its walls loses nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/grid.h"
#include "core/worker_threads.h"
#include "solvers/grid_solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using ContributionGridD = EGrid<double, double>;

// Where a source cell pushes what the gathering did not take: eight corner weights from a base
// cell, corner order (i,j,k), (i,j,k+1), (i,j+1,k), (i,j+1,k+1), (i+1,j,k) ... (i+1,j+1,k+1).
struct ForwardContribution {
  std::int32_t i, j, k;
  double weights[8];
};

// The cell of the contribution grid: the backward record (from which eight source cells, with
// which weights, the cell gathers) and the forward record, null until the cell needs one.
struct ContributionCoefficients {
  std::int32_t i, j, k;
  double weights[8];
  ForwardContribution* forward;
};
static_assert(sizeof(ContributionCoefficients) == 88, "one contribution record is 88 bytes");

// The records of one advection over a source grid (layout 32, the source's placement). Forward
// records come in blocks, one per worker slab, that die with the grid.
class ContributionGrid : public EGrid<ContributionCoefficients, double> {
 public:
  static constexpr std::int32_t kLayout = 32;

  // Zeroed records (no forward record) over the source; none when the cells cannot be had.
  static ContributionGrid* Create(const ContributionGridD& source);
  ContributionGrid() = default;
  ContributionGrid(const ContributionGrid&) = delete;
  ~ContributionGrid() override;

  // Room for count forward records, freed with the grid; none when it cannot be had. Workers may
  // ask at the same time. A recycled block large enough is handed out again.
  ForwardContribution* NewForwardBlock(std::int64_t count);
  // Takes back every block handed out; the memory stays with the grid. The cells' forward
  // pointers must be reset before they are read again.
  void RecycleForwardBlocks();
  // The cells holding a forward record.
  std::int64_t ForwardRecordCount() const;

  // How many layers along z the corners of the backward (forward) records lie from their own
  // cell at most, at least 1; the record passes note it as they write.
  std::int32_t BackwardReach() const { return backwardReach_.load(std::memory_order_relaxed); }
  std::int32_t ForwardReach() const { return forwardReach_.load(std::memory_order_relaxed); }
  void ResetReach(bool forward) { (forward ? forwardReach_ : backwardReach_).store(1, std::memory_order_relaxed); }
  void NoteReach(bool forward, std::int32_t reach);

 private:
  struct Block {
    Block* next;
    std::int64_t capacity;
  };
  std::mutex lock_;
  Block* used_ = nullptr;
  Block* free_ = nullptr;
  std::atomic<std::int32_t> backwardReach_{1};
  std::atomic<std::int32_t> forwardReach_{1};
};

// The work grids of AdvectWithContributions kept between advections: the contribution grid,
// beta and the levelling's two scratch grids, made again only when the resolution changes, so
// their pages are touched once rather than every step. Every advection overwrites what it reads.
class ContributionWorkspace {
 public:
  ContributionWorkspace() = default;
  ContributionWorkspace(const ContributionWorkspace&) = delete;
  ContributionWorkspace& operator=(const ContributionWorkspace&) = delete;
  ~ContributionWorkspace() { Free(); }

  // Grids over the source's resolution and placement, the forward records taken back; false
  // (nothing kept) when they cannot be had.
  bool Prepare(const ContributionGridD& source);
  void Free();

  ContributionGrid* contributions = nullptr;
  ContributionGridD* beta = nullptr;
  ContributionGridD* levelling[2] = {nullptr, nullptr};
  std::uint8_t* solid = nullptr;  // one flag a cell, in the source's cell order
};

// solid(c) = 1 where the cell's sample point lies inside the boundary's solid, else 0; border
// cells too.
class MarkSolidCellsProcessor : public ParallelGridProcessor {
 public:
  MarkSolidCellsProcessor(const ContributionGridD* source, const GridBoundary* boundary, std::uint8_t* solid);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override { ProcessRange(begin, end); }

 private:
  const ContributionGridD* source_;
  const GridBoundary* boundary_;
  std::uint8_t* solid_;
};

// Fills a record for cell-space position p: base cell = p truncated toward zero, trilinear weights
// times total, 0 on every corner whose mask bit (2^corner) is set, the rest scaled to add up to
// total. With every corner masked all weights stay 0.
template <class Record>
void ComputeContributionWeights(Record& record, const Vec3D<double>& p, std::uint8_t mask, double total);

// The backward records (and, with both bound grids, the source's range around each departure
// point). Border cells and cells whose sample point lies in a solid gather from themselves alone;
// a record's corner cells that are solid get weight 0. The solid flags (MarkSolidCellsProcessor)
// spare the level-set samples; without them each cell is sampled where it is asked about.
class ClassicAdvectionContributionsProcessor : public ParallelGridProcessor {
 public:
  ClassicAdvectionContributionsProcessor(double step, std::int32_t order, VelocityChannel* velocity,
                                         const ContributionGridD* source, const GridBoundary* boundary,
                                         ContributionGrid* contributions, ContributionGridD* minGrid,
                                         ContributionGridD* maxGrid, const std::uint8_t* solid = nullptr);
  void Begin() override { contributions_->ResetReach(false); }
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override;

 private:
  double step_;
  std::int32_t order_;
  VelocityChannel* velocity_;
  const ContributionGridD* source_;
  const GridBoundary* boundary_;
  ContributionGrid* contributions_;
  ContributionGridD* min_;
  ContributionGridD* max_;
  const std::uint8_t* solid_;
};

// The forward record of every cell whose taken share (beta) is below 1: the rest, 1 - beta,
// spread over the cells around the cell's position traced forward in time that are not solid,
// or kept in the cell itself when all of them are.
class ForwardUnderdepledCellsContributionProcessor : public ParallelGridProcessor {
 public:
  ForwardUnderdepledCellsContributionProcessor(double step, std::int32_t order, VelocityChannel* velocity,
                                               const ContributionGridD* source, const GridBoundary* boundary,
                                               const ContributionGridD* beta, ContributionGrid* contributions,
                                               const std::uint8_t* solid = nullptr);
  void Begin() override { contributions_->ResetReach(true); }
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;

 private:
  double step_;
  std::int32_t order_;
  VelocityChannel* velocity_;
  const ContributionGridD* source_;
  const GridBoundary* boundary_;
  const ContributionGridD* beta_;
  ContributionGrid* contributions_;
  const std::uint8_t* solid_;
};

// output = the input gathered through the backward records; border cells take their own input
// times their record's weight (a copy until the beta scaling).
class ApplyBackwardContributionsProcessor : public ParallelGridProcessor {
 public:
  ApplyBackwardContributionsProcessor(const ContributionGridD* input, const ContributionGrid* contributions,
                                      ContributionGridD* output);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override;

 private:
  const ContributionGridD* input_;
  const ContributionGrid* contributions_;
  ContributionGridD* output_;
};

// beta: the share of each source cell that the records take (forward weights of the cell plus
// every backward weight drawing on it); a border cell counts its own record's weight 1 besides
// the interior records drawing on it. Border cells are the ones outside the region [1, n-1).
class ComputeBetaProcessor : public SerialGridProcessor {
 public:
  ComputeBetaProcessor(const ContributionGrid* contributions, ContributionGridD* beta);
  void Begin() override;
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override;
  // The two halves of ProcessRange, the second on slabs coloured by the backward reach.
  void OwnSums(const VecInt3D& begin, const VecInt3D& end);
  void Scatter(const VecInt3D& begin, const VecInt3D& end);
  std::int32_t Reach() const { return contributions_->BackwardReach(); }

 private:
  const ContributionGrid* contributions_;
  ContributionGridD* beta_;
};

// gamma: how full each destination cell becomes (its backward weights plus every forward weight
// pushed onto it); border cells 1.
class ComputeGammaProcessor : public SerialGridProcessor {
 public:
  ComputeGammaProcessor(const ContributionGrid* contributions, ContributionGridD* gamma);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override;
  // The two halves of ProcessRange, the second on slabs coloured by the forward reach.
  void OwnSums(const VecInt3D& begin, const VecInt3D& end);
  void Scatter(const VecInt3D& begin, const VecInt3D& end);
  std::int32_t Reach() const { return contributions_->ForwardReach(); }

 private:
  const ContributionGrid* contributions_;
  ContributionGridD* gamma_;
};

// Scales each cell's backward weights by 1 / its gamma and its forward weights by 1 / gamma at
// their corners, wherever that gamma is positive.
class ClampGammaProcessor : public ParallelGridProcessor {
 public:
  ClampGammaProcessor(const ContributionGridD* gamma, ContributionGrid* contributions);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;

 private:
  const ContributionGridD* gamma_;
  ContributionGrid* contributions_;
};

// Divides each backward weight by beta at its corner and the forward weights by the cell's own
// beta, wherever that beta is positive: every source cell, border cells too, then gives exactly
// what it holds.
class ClampBetaProcessor : public ParallelGridProcessor {
 public:
  ClampBetaProcessor(const ContributionGridD* beta, ContributionGrid* contributions);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override;

 private:
  const ContributionGridD* beta_;
  ContributionGrid* contributions_;
};

// output = 0.5 (source - backward) + forward, clamped into [min, max] of the cell; border too.
class CombineMcCormackStepsProcessor : public ParallelGridProcessor {
 public:
  CombineMcCormackStepsProcessor(const ContributionGridD* source, const ContributionGridD* forward,
                                 const ContributionGridD* backward, const ContributionGridD* minGrid,
                                 const ContributionGridD* maxGrid, ContributionGridD* output);
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override { ProcessRange(begin, end); }

 private:
  const ContributionGridD* source_;
  const ContributionGridD* forward_;
  const ContributionGridD* backward_;
  const ContributionGridD* min_;
  const ContributionGridD* max_;
  ContributionGridD* output_;
};

// One levelling sweep along an axis: each pair (c, c + 1 along the axis) moves half its gamma
// difference, and the matching share of value, from the fuller cell to the other. Values change
// in place as the sweep walks each line; gamma is read from one grid and written to another.
// Each line must belong to one worker: run it with slabs cut along another axis (SlabAxis), over
// the region [1, n-1). With solid flags a pair with a solid cell moves nothing.
class DiffuseGammaSweepProcessor : public ParallelGridProcessor {
 public:
  DiffuseGammaSweepProcessor(std::int32_t axis, ContributionGridD* values, const ContributionGridD* gammaRead,
                             ContributionGridD* gammaWrite, const std::uint8_t* solid = nullptr);
  // gamma write takes the cells of gamma read and the sweep's moves: here the layers outside the
  // region along the slab axis, the rest on each worker for its own slab as it sweeps.
  void Begin() override;
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  // The slab axis that keeps every line along `axis` with one worker.
  static LONG SlabAxis(std::int32_t axis) { return axis == 2 ? 1 : 2; }

 private:
  std::int32_t axis_;
  ContributionGridD* values_;
  const ContributionGridD* gammaRead_;
  ContributionGridD* gammaWrite_;
  const std::uint8_t* solid_;
};

// Adds every forward record's shares of the source into the destination, on the calling thread.
void ApplyForwardContributions(const ContributionGridD* source, const ContributionGrid* contributions,
                               ContributionGridD* destination);
// The same on the runner's workers, slabs coloured by the forward reach.
void ApplyForwardContributions(const ContributionGridD* source, const ContributionGrid* contributions,
                               ContributionGridD* destination, GridProcessorRunner& runner);

// One levelling round of three sweeps over the values: along x from gamma0 into gamma1, along y
// from gamma1 into gamma2, along z from gamma2 back into gamma1, which ends with the round's
// result. Solid cells (flags, may be null) are left out. False (nothing changed) when a grid is
// missing or its size is not the values'.
bool DiffuseGammaSweeps(ContributionGridD* values, const ContributionGridD* gamma0, ContributionGridD* gamma1,
                        ContributionGridD* gamma2, GridProcessorRunner& runner, const std::uint8_t* solid = nullptr);

// `iterations` levelling rounds of three sweeps (x, y, z) over the values; gamma ends with the
// last round's result. Solid cells (flags, may be null) are left out. False (nothing changed)
// when the scratch grids cannot be had.
bool DiffuseGamma(std::int32_t iterations, ContributionGridD* values, ContributionGridD* gamma,
                  GridProcessorRunner& runner, const std::uint8_t* solid = nullptr);
// The same on two scratch grids of the gamma grid's size.
bool DiffuseGamma(std::int32_t iterations, ContributionGridD* values, ContributionGridD* gamma,
                  GridProcessorRunner& runner, ContributionGridD* scratch1, ContributionGridD* scratch2,
                  const std::uint8_t* solid = nullptr);

// One mass-conserving advection of source into destination over step (traced back by -step).
// weightA is gathered into weightB, which ends as the final gamma. With both bound grids the
// source's range around each departure point is stored there. The runner must be configured for
// the source's resolution. False (destination untouched) when a grid is missing or does not match
// the source, or a work grid cannot be had. Without a workspace the work grids live for this call.
bool AdvectWithContributions(double step, std::int32_t order, VelocityChannel* velocity, const GridBoundary* boundary,
                             const ContributionGridD* source, const ContributionGridD* weightA,
                             ContributionGridD* destination, ContributionGridD* weightB, ContributionGridD* minGrid,
                             ContributionGridD* maxGrid, GridProcessorRunner& runner,
                             ContributionWorkspace* workspace = nullptr);

// Scheme 3 over the scratch set S (S0 min, S1 max, S2 back-traced, S3 forward, S4 and S5 their
// gammas): forward, back again, then destination = 0.5 (source - S2) + S3 clamped to [S0, S1].
bool AdvectMcCormackWithContributions(double step, std::int32_t order, VelocityChannel* velocity,
                                      const GridBoundary* boundary, const ContributionGridD* source,
                                      const ContributionGridD* weightA, ContributionGridD* destination,
                                      GridProcessorRunner& runner, ContributionGridD* const scratch[6],
                                      ContributionWorkspace* workspace = nullptr);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
