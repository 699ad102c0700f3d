#include "solvers/cg_solver.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/scene.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

double AccuracyToTolerance(double accuracy) {
  if (accuracy == 0.0) return 0.01;
  static const struct {
    double below, factor;
  } kTable[] = {{0.1, 1e-3}, {0.2, 1e-4}, {0.3, 1e-5}, {0.4, 1e-6}, {0.5, 1e-7},
                {0.6, 1e-8}, {0.7, 1e-9}, {0.8, 1e-10}, {0.9, 1e-11}, {1.0, 1e-12}};
  for (const auto& row : kTable)
    if (accuracy < row.below) return row.factor;
  return 1e-13;
}

void Grid_CGSolver::Reset() {
  iBase::Reset();
  std::fill(b_.begin(), b_.end(), 0.0);
  if (clear_) std::fill(x_.begin(), x_.end(), 0.0);
  matrix_.Clear();
}

void Grid_CGSolver::FreeData(bool all) {
  if (all) {
    iBase::FreeData(all);
    // The kept pattern and factor go with the system they were built for.
    patternValid_ = false;
    factorKnown_ = false;
    std::vector<double>().swap(factoredInput_);
    std::vector<double>().swap(fusedWork_);
    std::vector<std::size_t>().swap(patternRowStart_);
    std::vector<std::uint32_t>().swap(patternColumn_);
  }
  b_.clear();
  b_.shrink_to_fit();
  matrix_.Resize(0);
  matrix_.index.shrink_to_fit();
  matrix_.value.shrink_to_fit();
}

bool Grid_CGSolver::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  iterationLimit_ = handle_.GetLong(kParamSolverIterations, 0);
  toleranceFactor_ = AccuracyToTolerance(handle_.GetDouble(kParamSolverAccuracy, 0.0));
  clear_ = true;
  modification_ = handle_.GetDouble(kParamPreconditionerModification, 0.0);
  minDiagonalRatio_ = handle_.GetDouble(kParamPreconditionerMinDiagonal, 0.0);
  return true;
}

void Grid_CGSolver::ReleaseLinks() {
  owner_ = nullptr;
  iObject::ReleaseLinks();
}

void Grid_CGSolver::Prepare(int flags) {
  if (!owner_) {
    SetState(kStateDataReady, false);
    return;
  }
  if (b_.size() != requestedRows_) {
    b_.assign(requestedRows_, 0.0);
    x_.assign(requestedRows_, 0.0);
  }
  if (matrix_.RowCount() != (compressedInput_ ? 0 : requestedRows_)) matrix_.Resize(compressedInput_ ? 0 : requestedRows_);
  Reset();
  SetState(kStateDataReady, true);
}

void Grid_CGSolver::Execute(EvaluationThreadData& data) {
  if (HasState(kStateDataReady)) Solve();
}

namespace {

// Vector passes and sums work on chunks of this many rows: a system below it sums exactly as one
// loop, and the chunk bounds never depend on the worker count.
constexpr std::size_t kRowsPerChunk = 16384;
// Substitution blocks are tiles of whole lines of cells: a block ends at the start of a line once it
// holds this many rows (or, in a line that long, anywhere at four times as many). Larger tiles
// mean fewer wavefront levels, each a phase every worker waits for; smaller ones more blocks per
// level to share out.
constexpr std::size_t kRowsPerTile = 512;
constexpr std::size_t kBlocksPerChunk = 1;
// A waiting worker spins this many pauses (well under a level's work) before it
// yields its core to whatever else the machine runs.
constexpr int kSpinsBeforeYield = 64;
// Below this many rows the workers cost more than they save.
constexpr std::size_t kRowsPerWorker = 32768;

std::size_t ChunksOf(std::size_t items, std::size_t perChunk) { return (items + perChunk - 1) / perChunk; }

// Blocks per chunk of a level: more for huge levels, so that the chunks stay countable.
std::size_t BlocksPerChunk(std::size_t blocks) { return std::max(kBlocksPerChunk, ChunksOf(blocks, 65536)); }

// The blocks [first, last) of one chunk of a level.
void ChunkOfLevel(const std::vector<std::size_t>& levels, std::size_t level, std::uint32_t chunk, std::size_t& first,
                  std::size_t& last) {
  const std::size_t per = BlocksPerChunk(levels[level + 1] - levels[level]);
  first = levels[level] + chunk * per;
  last = std::min(levels[level + 1], first + per);
}

std::uint32_t ChunksOfLevel(const std::vector<std::size_t>& levels, std::size_t level) {
  const std::size_t blocks = levels[level + 1] - levels[level];
  return std::uint32_t(ChunksOf(blocks, BlocksPerChunk(blocks)));
}

// Blocks bucketed by level, level by level, block indices rising within a level.
void BucketByLevel(const std::vector<std::uint32_t>& level, std::vector<std::uint32_t>& blocks,
                   std::vector<std::size_t>& starts) {
  std::uint32_t levels = 0;
  for (std::uint32_t l : level) levels = std::max(levels, l + 1);
  starts.assign(std::size_t(levels) + 1, 0);
  for (std::uint32_t l : level) ++starts[l + 1];
  for (std::size_t l = 0; l < levels; ++l) starts[l + 1] += starts[l];
  blocks.resize(level.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t b = 0; b < level.size(); ++b) blocks[next[level[b]]++] = std::uint32_t(b);
}

using Factor = Grid_CGSolver::Factor;

// The factor's columns for the matrix's pattern: the upper part of row i is the lower part of
// column i (the matrix is symmetric). Values zero.
void LayOutFactorColumns(const FixedSparseMatrix& a, Factor& f) {
  const std::size_t n = a.rows;
  f.n = n;
  f.invDiagonal.assign(n, 0.0);
  f.matrixDiagonal.assign(n, 0.0);
  f.colStart.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t upper = 0;
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) upper += a.column[p] > i;
    f.colStart[i + 1] = f.colStart[i] + upper;
  }
  f.value.assign(f.colStart[n], 0.0);
  f.row.resize(f.colStart[n]);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t out = f.colStart[i];
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p)
      if (a.column[p] > i) f.row[out++] = a.column[p];
  }
}

// Rows [begin, end) of the matrix into the laid-out factor, the diagonal into `diagonal` as well,
// and with `input` (n + upper entries) a record of what was filled.
void FillFactorRows(const FixedSparseMatrix& a, Factor& f, std::vector<double>& diagonal, double* input,
                    std::size_t begin, std::size_t end) {
  const std::size_t n = f.n;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t out = f.colStart[i];
    double d = 0.0;
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) {
      const std::uint32_t col = a.column[p];
      if (col == i) {
        d = a.value[p];
      } else if (col > i) {
        if (input) input[n + out] = a.value[p];
        f.value[out++] = a.value[p];
      }
    }
    f.matrixDiagonal[i] = d;
    diagonal[i] = d;
    f.invDiagonal[i] = 0.0;
    if (input) input[i] = d;
  }
}

bool SameBits(double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }

// Whether rows [begin, end), of the factor's pattern, hold the recorded input bit for bit.
bool SameFactorInput(const FixedSparseMatrix& a, const Factor& f, const double* input, std::size_t begin,
                     std::size_t end) {
  const std::size_t n = f.n;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t out = n + f.colStart[i];
    double d = 0.0;
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) {
      const std::uint32_t col = a.column[p];
      if (col == i) d = a.value[p];
      else if (col > i && !SameBits(input[out++], a.value[p])) return false;
    }
    if (!SameBits(input[i], d)) return false;
  }
  return true;
}

}  // namespace

void Grid_CGSolver::BuildWavefronts() { BuildWavefronts(false); }

void Grid_CGSolver::BuildWavefronts(bool rowsOnly) {
  const Factor& f = factor_;
  const std::size_t n = f.n;
  Wavefronts& w = waves_;
  // The factor is kept by columns; the forward substitution gathers by rows, in rising columns.
  w.lowerStart.assign(n + 1, 0);
  for (std::uint32_t r : f.row) ++w.lowerStart[r + 1];
  for (std::size_t i = 0; i < n; ++i) w.lowerStart[i + 1] += w.lowerStart[i];
  w.lowerColumn.resize(f.row.size());
  w.lowerValue.resize(f.row.size());
  w.lowerPosition.resize(f.row.size());
  w.rowPosition.resize(f.row.size());
  {
    std::vector<std::size_t> next(w.lowerStart.begin(), w.lowerStart.end() - 1);
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t p = f.colStart[c]; p < f.colStart[c + 1]; ++p) {
        const std::size_t q = next[f.row[p]]++;
        w.lowerColumn[q] = std::uint32_t(c);
        w.lowerValue[q] = f.value[p];
        w.lowerPosition[q] = p;
        w.rowPosition[p] = q;
      }
  }
  if (rowsOnly) return;
  // One worker runs a block's rows in order, so any run of consecutive rows is a block: its rows
  // wait only for rows before them (forwards) or after them (backwards), in it or in other blocks.
  // A line of cells is a run of rows that each wait for the one before; a block of several whole
  // lines of a layer waits for the block of the lines below it and the one of the layer below.
  w.blockStart.clear();
  std::vector<std::uint32_t> blockOf(n);
  std::size_t layerStart = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const bool chained = j > 0 && w.lowerStart[j + 1] > w.lowerStart[j] && w.lowerColumn[w.lowerStart[j + 1] - 1] == j - 1;
    const std::size_t held = w.blockStart.empty() ? 0 : j - w.blockStart.back();
    // A row that waits for rows of this layer but none of this block or the one before starts the
    // next layer: tiles never straddle two. A row that waits for nothing (a wall cell's) goes with
    // the block at hand, and so does one that waits only for the line below or the layer below (a
    // wall's line or layer): as blocks of their own, a walled grid's wall cells would cut its lines
    // into blocks of single rows.
    const std::size_t recent = w.blockStart.size() < 2 ? 0 : w.blockStart[w.blockStart.size() - 2];
    const bool waitsForNone = w.lowerStart[j + 1] == w.lowerStart[j];
    const std::size_t last = waitsForNone ? 0 : w.lowerColumn[w.lowerStart[j + 1] - 1];
    const bool newLayer = !waitsForNone && last < recent && last >= layerStart;
    if (w.blockStart.empty() || held >= 4 * kRowsPerTile ||
        (!waitsForNone && !chained && (held >= kRowsPerTile || newLayer)))
      w.blockStart.push_back(j);
    if (newLayer) layerStart = j;
    blockOf[j] = std::uint32_t(w.blockStart.size() - 1);
  }
  const std::size_t blocks = w.blockStart.size();
  w.blockStart.push_back(n);
  std::vector<std::uint32_t> level(blocks, 0);
  // One past the highest level among the blocks that block b's rows wait for, given by rows.
  auto levelOf = [&](std::size_t b, const std::vector<std::size_t>& start, const std::vector<std::uint32_t>& index) {
    std::uint32_t l = 0;
    for (std::size_t r = w.blockStart[b]; r < w.blockStart[b + 1]; ++r)
      for (std::size_t p = start[r]; p < start[r + 1]; ++p)
        if (const std::uint32_t other = blockOf[index[p]]; other != b) l = std::max(l, level[other] + 1);
    return l;
  };
  for (std::size_t b = 0; b < blocks; ++b) level[b] = levelOf(b, w.lowerStart, w.lowerColumn);
  BucketByLevel(level, w.forwardBlocks, w.forwardLevels);
  // Backwards a row waits for the rows below it in its column of the factor.
  for (std::size_t b = blocks; b-- > 0;) level[b] = levelOf(b, f.colStart, f.row);
  BucketByLevel(level, w.backwardBlocks, w.backwardLevels);
}

// The factor and the iterations as a sequence of phases, each cut into chunks that any worker
// takes as it comes free; the worker that completes a phase's last chunk does the serial step
// between phases and publishes the next one. One worker alone can run everything, so a worker the
// host starts late (or never) holds nobody up, and which worker ran a chunk never shows in the
// result.
class Grid_CGSolver::Team {
 public:
  // serial: one worker runs the whole solve, so the factor and each substitution are one phase in
  // row order instead of a phase per level (the same expressions in an order that meets every
  // dependency).
  Team(Grid_CGSolver& cg, double tol, bool serial) : cg_(cg), tol_(tol), n_(cg.b_.size()), serial_(serial) {
    partial_.resize(ChunksOf(n_, kRowsPerChunk));
    cg_.factorKept_ = false;
    // The entries are compared in parallel; when not even the sizes agree there is nothing to compare.
    if (cg_.PatternMayHold()) {
      const Factor& f = cg_.factor_;
      compareValues_ = cg_.factorKnown_ && SameBits(cg_.factoredMinDiagonalRatio_, cg_.minDiagonalRatio_) &&
                       SameBits(cg_.factoredModification_, cg_.modification_) &&
                       cg_.factoredInput_.size() == n_ + f.colStart[n_];
      Publish(Kind::Check, 0, 0);
    } else {
      cg_.BuildPattern();
      Publish(Kind::Fill, 0, 0);
    }
  }

  // Every participating thread calls this; it returns once the solve has ended.
  void Work() {
    for (int idle = 0;;) {
      std::uint64_t word = word_.load(std::memory_order_acquire);
      const std::uint32_t seq = Seq(word);
      if (seq == kEnded) return;
      // The phase's own slot: the next phase is written into the other one before the word
      // changes, so what is read here belongs to seq whenever the claim below succeeds.
      const Phase& phase = phases_[seq & 1];
      const Kind kind = phase.kind.load(std::memory_order_relaxed);
      const std::size_t level = phase.level.load(std::memory_order_relaxed);
      const std::uint32_t chunks = phase.chunks.load(std::memory_order_relaxed);
      const std::uint32_t chunk = Claimed(word);
      if (chunk >= chunks) {
        // Everything handed out: wait for the phase to change.
        if (++idle < kSpinsBeforeYield) Pause();
        else std::this_thread::yield();
        continue;
      }
      idle = 0;
      if (!word_.compare_exchange_weak(word, word + kClaim, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
      RunChunk(kind, level, chunk);
      // The phase cannot move on while this chunk is not counted, so the word still holds seq.
      if (Done(word_.fetch_add(1, std::memory_order_acq_rel)) + 1 == chunks) Advance(seq, kind, level);
    }
  }

  bool Converged() const { return converged_; }

 private:
  enum class Kind { Check, Fill, Factor, Forward, Backward, Dot, CopyS, Product, Update, Direction };
  // The phase word: sequence number (24 bits, wrapping past kEnded), chunks handed out and chunks
  // done (20 bits each).
  static constexpr std::uint32_t kEnded = 0xffffffu;
  static constexpr std::uint64_t kClaim = std::uint64_t(1) << 20;
  static std::uint32_t Seq(std::uint64_t word) { return std::uint32_t(word >> 40); }
  static std::uint32_t Claimed(std::uint64_t word) { return std::uint32_t(word >> 20) & 0xfffffu; }
  static std::uint32_t Done(std::uint64_t word) { return std::uint32_t(word) & 0xfffffu; }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::uint32_t ChunkCount(Kind kind, std::size_t level) const {
    const Wavefronts& w = cg_.waves_;
    if (serial_ && (kind == Kind::Factor || kind == Kind::Forward || kind == Kind::Backward || kind == Kind::Update))
      return 1;
    switch (kind) {
      case Kind::Factor:
      case Kind::Forward: return ChunksOfLevel(w.forwardLevels, level);
      case Kind::Backward: return ChunksOfLevel(w.backwardLevels, level);
      default: return std::uint32_t(partial_.size());
    }
  }

  void Publish(Kind kind, std::size_t level, std::uint32_t seq) {
    if (seq == kEnded) seq = 0;
    Phase& phase = phases_[seq & 1];
    phase.kind.store(kind, std::memory_order_relaxed);
    phase.level.store(level, std::memory_order_relaxed);
    phase.chunks.store(ChunkCount(kind, level), std::memory_order_relaxed);
    word_.store(std::uint64_t(seq) << 40, std::memory_order_release);
  }

  void End(bool converged) {
    converged_ = converged;
    word_.store(std::uint64_t(kEnded) << 40, std::memory_order_release);
  }

  double Sum() const {
    double sum = 0.0;
    for (double p : partial_) sum += p;
    return sum;
  }

  // The serial step after a phase: what comes next.
  void Advance(std::uint32_t seq, Kind kind, std::size_t level) {
    const Wavefronts& w = cg_.waves_;
    const std::uint32_t next = seq + 1;
    switch (kind) {
      case Kind::Check: {
        // Per chunk 0: the factor holds; 1: only values changed; 2: the pattern changed.
        const double worst = *std::max_element(partial_.begin(), partial_.end());
        if (worst == 0.0) {
          cg_.factorKept_ = true;
          // The fused iterations run after the team.
          return cg_.fused_ ? End(true) : Publish(Kind::Forward, 0, next);
        }
        if (worst == 2.0) cg_.BuildPattern();
        return Publish(Kind::Fill, 0, next);
      }
      case Kind::Fill:
        // The factor phases that follow always run to the end.
        cg_.factoredMinDiagonalRatio_ = cg_.minDiagonalRatio_;
        cg_.factoredModification_ = cg_.modification_;
        cg_.factorKnown_ = true;
        return Publish(Kind::Factor, 0, next);
      case Kind::Factor:
        if (!serial_ && level + 2 < w.forwardLevels.size()) return Publish(Kind::Factor, level + 1, next);
        return cg_.fused_ ? End(true) : Publish(Kind::Forward, 0, next);
      case Kind::Forward:
        if (!serial_ && level + 2 < w.forwardLevels.size()) return Publish(Kind::Forward, level + 1, next);
        return Publish(Kind::Backward, 0, next);
      case Kind::Backward:
        if (!serial_ && level + 2 < w.backwardLevels.size()) return Publish(Kind::Backward, level + 1, next);
        if (!serial_) return Publish(Kind::Dot, 0, next);
        // One worker summed z . r chunk by chunk behind the backward substitution.
        [[fallthrough]];
      case Kind::Dot: {
        const double rhoNew = Sum();
        if (!started_) {
          started_ = true;
          rho_ = rhoNew;
          if (rho_ == 0.0 || std::isnan(rho_)) return End(false);
          return Publish(Kind::CopyS, 0, next);
        }
        beta_ = rho_ == 0.0 ? 0.0 : rhoNew / rho_;
        rho_ = rhoNew;
        return Publish(Kind::Direction, 0, next);
      }
      case Kind::CopyS:
      case Kind::Direction:
        if (iteration_ >= cg_.iterationLimit_) return End(false);
        cg_.lastIterations_ = ++iteration_;
        return Publish(Kind::Product, 0, next);
      case Kind::Product:
        alpha_ = rho_ / Sum();
        return Publish(Kind::Update, 0, next);
      case Kind::Update: {
        double residual = 0.0;
        for (double p : partial_) residual = std::max(residual, p);
        if (residual <= tol_) return End(true);
        // One worker substituted forward behind the update.
        return Publish(serial_ ? Kind::Backward : Kind::Forward, 0, next);
      }
    }
  }

  void RunChunk(Kind kind, std::size_t level, std::uint32_t chunk) {
    const std::size_t begin = std::size_t(chunk) * kRowsPerChunk, end = std::min(n_, begin + kRowsPerChunk);
    double* x = cg_.x_.data();
    double* r = cg_.r_.data();
    double* z = cg_.z_.data();
    double* s = cg_.s_.data();
    switch (kind) {
      case Kind::Check:
        partial_[chunk] = !CheckRows(begin, end)                                                  ? 2.0
                          : compareValues_ && SameFactorInput(cg_.fixed_, cg_.factor_, cg_.factoredInput_.data(),
                                                              begin, end) ? 0.0
                                                                          : 1.0;
        return;
      case Kind::Fill: return FillRows(begin, end);
      case Kind::Factor: return FactorLevel(level, chunk);
      case Kind::Forward: return Forward(level, chunk);
      case Kind::Backward: return Backward(level, chunk);
      case Kind::Dot: {
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) sum += z[i] * r[i];
        partial_[chunk] = sum;
        return;
      }
      case Kind::CopyS:
        std::copy(z + begin, z + end, s + begin);
        return;
      case Kind::Product:
        // z = A s and s . z in one pass.
        partial_[chunk] = MultiplyRowsDot(cg_.fixed_, s, z, begin, end);
        return;
      case Kind::Update: {
        if (serial_) return UpdateAndForward();
        const double alpha = alpha_;
        double residual = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
          x[i] += alpha * s[i];
          r[i] -= alpha * z[i];
          residual = std::max(residual, std::fabs(r[i]));
        }
        partial_[chunk] = residual;
        return;
      }
      case Kind::Direction: {
        const double beta = beta_;
        for (std::size_t i = begin; i < end; ++i) s[i] = z[i] + beta * s[i];
        return;
      }
    }
  }

  // Whether rows [begin, end) have the kept pattern; a row-wise matrix's values go to the kept
  // compressed one on the way.
  bool CheckRows(std::size_t begin, std::size_t end) {
    FixedSparseMatrix& a = cg_.fixed_;
    if (cg_.compressedInput_) {
      const std::vector<std::size_t>& start = cg_.patternRowStart_;
      return std::equal(a.rowStart.begin() + std::ptrdiff_t(begin), a.rowStart.begin() + std::ptrdiff_t(end + 1),
                        start.begin() + std::ptrdiff_t(begin)) &&
             std::equal(a.column.begin() + std::ptrdiff_t(a.rowStart[begin]), a.column.begin() + std::ptrdiff_t(a.rowStart[end]),
                        cg_.patternColumn_.begin() + std::ptrdiff_t(start[begin]));
    }
    const SparseMatrix& m = cg_.matrix_;
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<std::uint32_t>& index = m.index[i];
      const std::size_t at = a.rowStart[i];
      if (a.rowStart[i + 1] - at != index.size() || m.value[i].size() != index.size() ||
          !std::equal(index.begin(), index.end(), a.column.begin() + std::ptrdiff_t(at)))
        return false;
      std::copy(m.value[i].begin(), m.value[i].end(), a.value.begin() + std::ptrdiff_t(at));
    }
    return true;
  }

  void FillRows(std::size_t begin, std::size_t end) {
    FillFactorRows(cg_.fixed_, cg_.factor_, cg_.m_, cg_.factoredInput_.data(), begin, end);
  }

  void FactorLevel(std::size_t level, std::uint32_t chunk) {
    const Wavefronts& w = cg_.waves_;
    if (serial_) {
      for (std::size_t j = 0; j < n_; ++j) FactorColumn(j);
      return;
    }
    std::size_t first, last;
    ChunkOfLevel(w.forwardLevels, level, chunk, first, last);
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t b = w.forwardBlocks[k];
      for (std::size_t j = w.blockStart[b]; j < w.blockStart[b + 1]; ++j) FactorColumn(j);
    }
  }

  // Column j of the factor, gathering what the one-loop factor (BuildPreconditioner) scatters into
  // it from each earlier column k, in rising k and with the same expressions, so the bits agree.
  // Column k is final once its row's wavefront has run, as the forward substitution needs too.
  void FactorColumn(std::size_t j) {
    const FixedSparseMatrix& a = cg_.fixed_;
    Factor& f = cg_.factor_;
    Wavefronts& w = cg_.waves_;
    const double modification = cg_.modification_;
    double diagonal = cg_.m_[j];
    const std::size_t qBegin = f.colStart[j], qEnd = f.colStart[j + 1];
    for (std::size_t r = w.lowerStart[j]; r < w.lowerStart[j + 1]; ++r) {
      const std::size_t k = w.lowerColumn[r];
      if (f.matrixDiagonal[k] == 0.0) continue;
      const std::size_t begin = f.colStart[k], end = f.colStart[k + 1], p = w.lowerPosition[r];
      const double e = f.value[p];
      double missing = 0.0;
      std::size_t b = a.rowStart[j];
      const std::size_t bEnd = a.rowStart[j + 1];
      for (std::size_t q = begin; q < p && modification != 0.0; ++q) {
        while (b < bEnd && a.column[b] < f.row[q]) ++b;
        if (b == bEnd || a.column[b] != f.row[q]) missing += f.value[q];
      }
      diagonal -= e * e;
      std::size_t q = qBegin;
      for (std::size_t t = p + 1; t < end; ++t) {
        const std::uint32_t m = f.row[t];
        while (q < qEnd && f.row[q] < m) ++q;
        if (q < qEnd && f.row[q] == m)
          f.value[q] -= e * f.value[t];
        else
          missing += f.value[t];
      }
      if (modification != 0.0) diagonal -= modification * e * missing;
    }
    cg_.m_[j] = diagonal;
    const double d0 = f.matrixDiagonal[j];
    if (d0 != 0.0) {
      double d = diagonal;
      if (d < cg_.minDiagonalRatio_ * d0) d = d0;
      const double inv = 1.0 / std::sqrt(d);
      f.invDiagonal[j] = inv;
      for (std::size_t p = qBegin; p < qEnd; ++p) f.value[p] *= inv;
    }
    for (std::size_t p = qBegin; p < qEnd; ++p) w.lowerValue[w.rowPosition[p]] = f.value[p];
  }

  // Rows of the chunk's blocks, each the serial substitution's expression in its order.
  void Forward(std::size_t level, std::uint32_t chunk) {
    const Wavefronts& w = cg_.waves_;
    const Factor& f = cg_.factor_;
    const double* r = cg_.r_.data();
    double* z = cg_.z_.data();
    std::size_t first, last;
    if (serial_) {
      for (std::size_t j = 0; j < n_; ++j) {
        double zj = r[j];
        for (std::size_t p = w.lowerStart[j]; p < w.lowerStart[j + 1]; ++p) zj -= w.lowerValue[p] * z[w.lowerColumn[p]];
        z[j] = zj * f.invDiagonal[j];
      }
      return;
    }
    ChunkOfLevel(w.forwardLevels, level, chunk, first, last);
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t b = w.forwardBlocks[k];
      for (std::size_t j = w.blockStart[b]; j < w.blockStart[b + 1]; ++j) {
        double zj = r[j];
        for (std::size_t p = w.lowerStart[j]; p < w.lowerStart[j + 1]; ++p) zj -= w.lowerValue[p] * z[w.lowerColumn[p]];
        z[j] = zj * f.invDiagonal[j];
      }
    }
  }

  // One worker: the update of x and r, each row followed by its forward substitution, which reads
  // only rows before it (already substituted) and the row's own updated r; the same expressions as
  // the two phases apart. The substitution is wasted on the last iteration.
  void UpdateAndForward() {
    const Wavefronts& w = cg_.waves_;
    const Factor& f = cg_.factor_;
    const double alpha = alpha_;
    double* x = cg_.x_.data();
    double* r = cg_.r_.data();
    double* z = cg_.z_.data();
    const double* s = cg_.s_.data();
    for (std::size_t chunk = 0; chunk < partial_.size(); ++chunk) {
      const std::size_t begin = chunk * kRowsPerChunk, end = std::min(n_, begin + kRowsPerChunk);
      double residual = 0.0;
      for (std::size_t j = begin; j < end; ++j) {
        x[j] += alpha * s[j];
        r[j] -= alpha * z[j];
        residual = std::max(residual, std::fabs(r[j]));
        double zj = r[j];
        for (std::size_t p = w.lowerStart[j]; p < w.lowerStart[j + 1]; ++p) zj -= w.lowerValue[p] * z[w.lowerColumn[p]];
        z[j] = zj * f.invDiagonal[j];
      }
      partial_[chunk] = residual;
    }
  }

  void Backward(std::size_t level, std::uint32_t chunk) {
    const Wavefronts& w = cg_.waves_;
    const Factor& f = cg_.factor_;
    double* z = cg_.z_.data();
    std::size_t first, last;
    if (serial_) {
      // A sum chunk's z is final once the substitution has passed below it: its share of z . r is
      // summed then, in the Dot phase's order, while the chunk is still in cache.
      const double* r = cg_.r_.data();
      for (std::size_t c = partial_.size(); c-- > 0;) {
        const std::size_t begin = c * kRowsPerChunk, end = std::min(n_, begin + kRowsPerChunk);
        for (std::size_t i = end; i-- > begin;) BackwardRow(f, z, i);
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) sum += z[i] * r[i];
        partial_[c] = sum;
      }
      return;
    }
    ChunkOfLevel(w.backwardLevels, level, chunk, first, last);
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t b = w.backwardBlocks[k];
      for (std::size_t i = w.blockStart[b + 1]; i-- > w.blockStart[b];) BackwardRow(f, z, i);
    }
  }

  // Row i of the backward substitution. Its column's first entry is usually the row just done, so
  // summing from the far end leaves only the last product waiting for it; the near-first order is
  // the one-loop substitution's (ApplyPreconditioner) bit for bit.
  void BackwardRow(const Factor& f, double* z, std::size_t i) const {
    double zi = z[i];
    if (cg_.farFirst_)
      for (std::size_t p = f.colStart[i + 1]; p-- > f.colStart[i];) zi -= f.value[p] * z[f.row[p]];
    else
      for (std::size_t p = f.colStart[i]; p < f.colStart[i + 1]; ++p) zi -= f.value[p] * z[f.row[p]];
    z[i] = zi * f.invDiagonal[i];
  }

  Grid_CGSolver& cg_;
  const double tol_;
  const std::size_t n_;
  const bool serial_;
  // Whether the kept factor's record may be compared with the matrix's values.
  bool compareValues_ = false;
  std::vector<double> partial_;  // per chunk: a sum or a maximum
  std::atomic<std::uint64_t> word_{0};
  struct Phase {
    std::atomic<Kind> kind{Kind::Forward};
    std::atomic<std::size_t> level{0};
    std::atomic<std::uint32_t> chunks{0};
  };
  Phase phases_[2];
  // Written by the worker that advances, read after the phase word's release.
  bool started_ = false;
  bool converged_ = false;
  LONG iteration_ = 0;
  double rho_ = 0.0, alpha_ = 0.0, beta_ = 0.0;
};

namespace {

class SolveWorker : public C4DThread {
 public:
  Bool TestDBreak() override { return FALSE; }  // a solve is never left half done
  void Main() override {
    if (work_) work_();
  }
  const CHAR* GetThreadName() override { return "CG Solve"; }
  EvaluationThreadData& GetThreadData() { return data_; }
  void SetWork(std::function<void()> work) { work_ = std::move(work); }

 private:
  EvaluationThreadData data_;
  std::function<void()> work_;
};

}  // namespace

bool Grid_CGSolver::Solve() {
  const std::size_t n = b_.size();
  lastIterations_ = 0;
  factorKept_ = false;
  for (auto* v : {&m_, &z_, &s_, &r_})
    if (v->size() != n) v->resize(n);
  if (x_.size() != n) x_.assign(n, 0.0);
  r_ = b_;
  if (n == 0) return true;
  const double largest = std::fabs(r_[VectorMaxAbsIndex(n, r_.data())]);
  if (largest == 0.0) return true;
  // A system of another size than the right-hand side cannot be solved.
  if (compressedInput_ ? fixed_.rows != n || fixed_.rowStart.size() != n + 1 || fixed_.rowStart[n] > fixed_.column.size() ||
                             fixed_.column.size() != fixed_.value.size()
                       : matrix_.RowCount() != n)
    return false;
  const double tol = largest * toleranceFactor_;
  LONG workers = std::min(workerCount_, MAX_WORKER_THREADS);
  if (workers < 1) {
    workers = GetScene() ? GetScene()->GetThreadCount() : GeGetCPUCount();
    workers = std::clamp<LONG>(workers, 1, std::max<LONG>(1, LONG(std::min<std::size_t>(n / kRowsPerWorker, MAX_WORKER_THREADS))));
  }
  Team team(*this, tol, workers <= 1);
  if (workers > 1) {
    auto pool = std::make_unique<CustomControlThread<SolveWorker, EvaluationThreadData>>();
    for (LONG i = 0; i < workers; ++i) pool->GetWorker(i).SetWork([&team] { team.Work(); });
    if (pool->Start(EvaluationThreadData{}, workers)) pool->StartAndWait();
  }
  // Whatever the workers left (all of it when none could start).
  team.Work();
  if (!fused_) return team.Converged();
  FactoredSymmetric a;
  a.n = n;
  a.start = factor_.colStart.data();
  a.index = factor_.row.data();
  a.upper = factoredInput_.data() + n;  // the factor's input, in its order
  a.diagonal = factor_.matrixDiagonal.data();
  a.factor = factor_.value.data();
  a.invDiagonal = factor_.invDiagonal.data();
  const SolveOutcome outcome = SolveFactoredSymmetric(a, b_.data(), x_.data(), tol, iterationLimit_, fusedWork_);
  lastIterations_ = LONG(outcome.iterations);
  return outcome.converged;
}

bool Grid_CGSolver::PatternMayHold() const {
  const std::size_t n = b_.size();
  if (!patternValid_ || factor_.n != n || waves_.lowerStart.size() != n + 1) return false;
  if (compressedInput_)
    return patternRowStart_.size() == n + 1 && patternRowStart_[n] == patternColumn_.size() &&
           fixed_.rowStart[n] == patternColumn_.size();
  return fixed_.rows == n && fixed_.rowStart.size() == n + 1 && fixed_.column.size() == fixed_.rowStart[n] &&
         fixed_.value.size() == fixed_.column.size();
}

void Grid_CGSolver::BuildPattern() {
  ++patternBuilds_;
  if (compressedInput_) {
    patternRowStart_ = fixed_.rowStart;
    patternColumn_.assign(fixed_.column.begin(), fixed_.column.begin() + std::ptrdiff_t(fixed_.rowStart[fixed_.rows]));
  } else {
    fixed_.ConstructFrom(matrix_);
  }
  LayOutFactorColumns(fixed_, factor_);
  factorKnown_ = false;
  factoredInput_.resize(factor_.n + factor_.colStart[factor_.n]);
  BuildWavefronts(false);
  patternValid_ = true;
}

void Grid_CGSolver::BuildPreconditioner(double minDiagonalRatio, double modification) {
  // The compressed copy serves the products of the solve as well; its rows are contiguous.
  if (!compressedInput_) fixed_.ConstructFrom(matrix_);
  // What the solve kept may no longer match the factor built here.
  patternValid_ = false;
  factorKnown_ = false;
  const FixedSparseMatrix& a = fixed_;
  const std::size_t n = a.rows;
  Factor& f = factor_;
  LayOutFactorColumns(a, f);
  std::vector<double>& diagonal = m_;
  diagonal.resize(n);
  FillFactorRows(a, f, diagonal, nullptr, 0, n);
  for (std::size_t k = 0; k < n; ++k) {
    const double d0 = f.matrixDiagonal[k];
    if (d0 == 0.0) continue;
    double d = diagonal[k];
    if (d < minDiagonalRatio * d0) d = d0;
    const double inv = 1.0 / std::sqrt(d);
    f.invDiagonal[k] = inv;
    const std::size_t begin = f.colStart[k], end = f.colStart[k + 1];
    for (std::size_t p = begin; p < end; ++p) f.value[p] *= inv;
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint32_t j = f.row[p];
      const double e = f.value[p];
      double missing = 0.0;
      // Earlier entries of column k whose row has no entry in row j of the matrix: dropped fill.
      // Unmodified, the dropped fill is never read.
      std::size_t b = a.rowStart[j];
      const std::size_t bEnd = a.rowStart[j + 1];
      for (std::size_t q = begin; q < p && modification != 0.0; ++q) {
        while (b < bEnd && a.column[b] < f.row[q]) ++b;
        if (b == bEnd || a.column[b] != f.row[q]) missing += f.value[q];
      }
      diagonal[j] -= e * e;
      // Later entries eliminate into column j where its pattern has them, else they are dropped.
      std::size_t q = f.colStart[j];
      const std::size_t qEnd = f.colStart[j + 1];
      for (std::size_t t = p + 1; t < end; ++t) {
        const std::uint32_t m = f.row[t];
        while (q < qEnd && f.row[q] < m) ++q;
        if (q < qEnd && f.row[q] == m)
          f.value[q] -= e * f.value[t];
        else
          missing += f.value[t];
      }
      if (modification != 0.0) diagonal[j] -= modification * e * missing;
    }
  }
}

void Grid_CGSolver::ApplyPreconditioner(const std::vector<double>& r, std::vector<double>& z) const {
  const Factor& f = factor_;
  const std::size_t n = f.n;
  if (r.size() != n || f.invDiagonal.size() != n) return;
  z = r;
  for (std::size_t i = 0; i < n; ++i) {
    z[i] *= f.invDiagonal[i];
    const double zi = z[i];
    for (std::size_t p = f.colStart[i]; p < f.colStart[i + 1]; ++p) z[f.row[p]] -= f.value[p] * zi;
  }
  for (std::size_t i = n; i-- > 0;) {
    double zi = z[i];
    for (std::size_t p = f.colStart[i]; p < f.colStart[i + 1]; ++p) zi -= f.value[p] * z[f.row[p]];
    z[i] = zi * f.invDiagonal[i];
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
