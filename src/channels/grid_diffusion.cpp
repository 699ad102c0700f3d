/*
 * Runs the diffusion as a sequence of passes, each reading one grid and writing another.
 * NextIteration steps through axis passes, vector components and repetitions; Prepare then picks
 * the source and target for that step, and Execute fills one worker's slab of the target. The
 * Gaussian passes go from the channel through two working grids and back into it, while the other
 * modes read a copy and write the channel directly. Finish must follow each pass, as it withdraws
 * the ready state and frees the working grids after the last pass of a component.
 */
#include "channels/grid_diffusion.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "channels/channel_links.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "host/spline_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {
constexpr std::int32_t kIntermediateLayout = 60;

// Asks the kernel to back the whole 2 MiB pages of a fresh, untouched block with large pages, so
// that filling it takes a fault per 2 MiB rather than per 4 KiB. Only a hint.
void AdviseLargePages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t kPage = std::uintptr_t(1) << 21;
  // Rounds the start up and the end down, so only 2 MiB pages lying wholly inside the block are
  // advised. A 6 MiB block at address 3 MiB gives 4 to 8 MiB, two pages; a 1 MiB block at 2.5 MiB
  // gives an end below its start and is skipped.
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

GridDiffusion::GridDiffusion(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStage, kPriority);
  SetIterationCount(3);
}

// The pass grids stay out because both objects would otherwise delete them. The slab count starts
// at 0, so Execute on a copy returns at once until the copy has had its own Prepare.
GridDiffusion::GridDiffusion(const GridDiffusion& other)
    : iObject(other),
      curve_(other.curve_),
      scalar_(other.scalar_),
      vector_(other.vector_),
      mode_(other.mode_),
      strength_(other.strength_),
      repetitions_(other.repetitions_),
      lower_(other.lower_),
      upper_(other.upper_),
      kernel_(other.kernel_),
      radius_(other.radius_) {}

GridDiffusion::~GridDiffusion() { FreePassGrids(); }

// Deletes just the grids this node owns; the channel's grid, borrowed as source or target, is left
// alone. Clearing the pointers and flags makes a second call do nothing.
void GridDiffusion::FreePassGrids() {
  if (sourceOwned_) gDelete(source_);
  if (targetOwned_) gDelete(target_);
  source_ = target_ = nullptr;
  sourceOwned_ = targetOwned_ = false;
}

// Counts on iterationIndex_ being -1 before the first pass. A Gaussian scalar run yields indices
// 0, 1, 2; a vector run yields them for components 0, 1 and 2 in turn. A smoothing vector run with
// two repetitions gives six passes, all with index 0, and then false.
bool GridDiffusion::NextIteration() {
  ++iterationIndex_;
  // These modes need a single pass, so index 1 jumps to 3, the value that ends a component.
  if (mode_ != kModeGaussian && iterationIndex_ >= 1) iterationIndex_ = 3;
  if (IsVector() && iterationIndex_ == 3) {
    ++component_;
    iterationIndex_ = 0;
  }
  if (component_ < 3 && iterationIndex_ < 3) return true;
  ++repetition_;
  component_ = 0;
  // The next substep's first call raises this to 0. A further repetition within this run sets 0
  // itself below, since its first pass is the one being returned now.
  iterationIndex_ = -1;
  // Compared only after a repetition ran: a count of 0 or less still gives one.
  if (repetition_ >= repetitions_) {
    repetition_ = 0;
    return false;
  }
  iterationIndex_ = 0;
  return true;
}

bool GridDiffusion::ReadParameters(int flags) {
  SetClassDefaults(1u << kStage, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  const double cell = domain ? static_cast<double>(domain->cellSize) : 0.0;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const double rate = handle_.GetDouble(kParamRate, 0.0);
  // Rate 1 with cells of 0.1 and a step of 0.04 gives 0.4 cells per substep. Without a cell size
  // the strength is 0, which leaves the values unchanged in each mode and avoids the division.
  strength_ = cell > 0.0 ? rate / cell * dt : 0.0;
  repetitions_ = handle_.GetLong(kParamRepetitions, 1);
  curve_ = handle_.GetSpline(kParamCurve);
  mode_ = handle_.GetLong(kParamMode, kModeSmooth);
  // Placeholders until Prepare reads the bounds of the channel's grid.
  upper_ = 1.0;
  lower_ = 0.0;
  repetition_ = 0;
  return true;
}

double GridDiffusion::RepetitionStrength(std::int32_t repetition) const {
  if (!curve_) return strength_;
  // One repetition has no span to spread over: it takes the curve's start.
  const double x = repetitions_ > 1 ? double(repetition) / double(repetitions_ - 1) : 0.0;
  return curve_->GetPoint(x).y * strength_;
}

// Leaves the channel links and the grids of a running pass as they are.
void GridDiffusion::ResetSettings() {
  mode_ = kModeSmooth;
  strength_ = 0.5;
  repetitions_ = 1;
  curve_ = nullptr;
  lower_ = 0.0;
  upper_ = 1.0;
  component_ = 0;
  kernel_.clear();
  radius_ = 0;
}

iBase* GridDiffusion::FindConstraintObject(const BaseList2D* host) const {
  return scene_ && host ? scene_->FindObject(host, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny)
                        : nullptr;
}

bool GridDiffusion::ResolveLinks(int flags) {
  if (!FindLinkedChannel(*this, kParamChannel, scalar_, vector_)) return false;
  return iObject::ResolveLinks(flags);
}

void GridDiffusion::ReleaseLinks() {
  iObject::ReleaseLinks();
  scalar_ = nullptr;
  vector_ = nullptr;
}

void GridDiffusion::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (scene_ && scene_->HasSceneState(kSceneTimeChanged)) {
    if (!IsDirty()) MarkDirty(false);
    return;
  }
  // The cast gives both branches a common pointer type; the two channel types have none of their
  // own.
  iBase* channel = scalar_ ? static_cast<iBase*>(scalar_) : vector_;
  if (channel && channel->IsDirty()) {
    if (!IsDirty()) MarkDirty(false);
    return;
  }
  // Clears both flags whatever the base call above left in them, so the node is clean unless time
  // or its channel moved.
  state_ &= ~(kStateDirty | kStateMarked);
}

// Uses component_ as an index, which is in 0 to 2 whenever NextIteration has returned true.
GridDiffusion::Grid* GridDiffusion::ChannelGrid() const {
  if (scalar_) return scalar_->GetGrid(0);
  return vector_ ? vector_->GetGrid(component_) : nullptr;
}

void GridDiffusion::BuildKernel() {
  const double k = strength_;
  // Reaches three strengths to each side, cut to whole cells: 0.8 gives trunc(-2.4) = -2, so width
  // 5 and radius 2. Below a strength of 1/3 a single tap remains.
  const std::int32_t width = 1 - 2 * static_cast<std::int32_t>(std::trunc(-3.0 * k));
  radius_ = width / 2;
  kernel_.assign(static_cast<std::size_t>(width), 0.0);
  double sum = 0.0;
  for (std::int32_t d = -radius_; d <= radius_; ++d) {
    // Strength 0 would divide 0 by 0 at the centre, so it gets the identity kernel. For 0.8 the
    // weights are about 1, 0.21 and 0.002 outwards, or 0.703, 0.147 and 0.001 once normalised.
    const double w = k != 0.0 ? std::exp(-double(d) * double(d) / (k * k)) : (d == 0 ? 1.0 : 0.0);
    kernel_[static_cast<std::size_t>(d + radius_)] = w;
    sum += w;
  }
  for (double& w : kernel_) w /= sum;
}

GridDiffusion::Grid* GridDiffusion::NewIntermediate(const Grid& like) {
  const GridSpace& p = like.placement;
  Grid* g = Grid::Create(like.Resolution(), p.size, p.cellSize, kIntermediateLayout, p.origin);
  if (!g) return nullptr;
  g->CopyPlacement(like);
  g->CopyCells(like);
  g->minValue = like.minValue;
  g->maxValue = like.maxValue;
  return g;
}

// A copy of the channel grid as Clone makes it, but on large pages where the system has them: the
// copy is fresh memory every repetition, and its page faults cost more than the pass itself.
GridDiffusion::Grid* GridDiffusion::CopyOf(const Grid& like) {
  Grid* g = Grid::NewScratch(&like, like.layout);
  if (!g) return nullptr;
  // Has to come before CopyCells, whose first writes bring the pages in.
  AdviseLargePages(g->cells, static_cast<std::size_t>(g->count) * sizeof(*g->cells));
  g->CopyCells(like);
  g->minValue = like.minValue;
  g->maxValue = like.maxValue;
  return g;
}

void GridDiffusion::Prepare(int flags) {
  // Withdrawn first, so that each early return below leaves Execute with nothing to do.
  SetState(kStateDataReady, false);
  Channel_Dynamic<double, Grid>* scalarBase = scalar_;
  const Grid* sourceGrid = scalar_ ? scalarBase->GetSourceGrid(0) : vector_ ? vector_->GetSourceGrid(0) : nullptr;
  Grid* channel = ChannelGrid();
  if (!sourceGrid || !sourceGrid->HasCells() || !channel || !channel->HasCells()) {
    FreePassGrids();
    return;
  }
  lower_ = channel->minValue;
  upper_ = channel->maxValue;
  const LONG index = iterationIndex_;
  // Index 0 opens each component and repetition, so leftovers go and the kernel follows the
  // current strength.
  if (index == 0) {
    FreePassGrids();
    BuildKernel();
    if (mode_ == kModeGaussian) {
      source_ = channel;
      target_ = NewIntermediate(*channel);
      targetOwned_ = true;
    } else {
      target_ = channel;
      // The pass must read the old neighbours while it overwrites the channel, hence a copy as its
      // source.
      source_ = CopyOf(*channel);
      sourceOwned_ = true;
    }
  } else if (index == 1 && mode_ == kModeGaussian) {
    // The source here is normally the channel, which is not owned; the first working grid then
    // becomes the source, and its ownership flag moves with it.
    if (sourceOwned_) gDelete(source_);
    source_ = target_;
    sourceOwned_ = targetOwned_;
    target_ = source_ ? NewIntermediate(*source_) : nullptr;
    targetOwned_ = true;
  } else if (index == 2 && mode_ == kModeGaussian) {
    if (sourceOwned_) gDelete(source_);
    source_ = target_;
    sourceOwned_ = targetOwned_;
    // The channel is written in this last pass alone, so a blur that fails earlier leaves it
    // unchanged.
    target_ = channel;
    targetOwned_ = false;
  }
  // A pass without both grids (one could not be had) leaves the node not ready.
  if (!source_ || !target_) {
    FreePassGrids();
    return;
  }
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  slabCount_ = 0;
  if (!SplitGridSlabs(slabBegin_, slabEnd_, target_->Resolution(), false, threads, &slabCount_)) return;
  SetState(kStateDataReady, true);
}

void GridDiffusion::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || data.threadIndex < 0 || data.threadIndex >= slabCount_) return;
  const VecInt3D b = slabBegin_[data.threadIndex], e = slabEnd_[data.threadIndex];
  const Grid& src = *source_;
  Grid& dst = *target_;
  const std::int64_t sx = 1, sy = src.nx, sz = src.slice;
  if (mode_ != kModeGaussian) {
    // Dividing by 1 + 6k keeps a constant field constant. With k = 0.4 a lone 1 among zeros
    // becomes 1 / 3.4, about 0.29, and each face neighbour gets 0.4 / 3.4, about 0.12.
    const double k = strength_, norm = 1.0 + 6.0 * k;
    const bool raise = mode_ == kModeRaise;
    for (std::int32_t z = b.z; z < e.z; ++z)
      for (std::int32_t y = b.y; y < e.y; ++y) {
        const std::int64_t first = src.Index(b.x, y, z);
        // The restrict promise holds because source and target are different grids: the copy and
        // the channel.
        const double* __restrict s = src.cells + first;
        double* __restrict d = dst.cells + first;
        for (std::int32_t x = 0, n = e.x - b.x; x < n; ++x) {
          const double v = (s[x] + k * (s[x - sx] + s[x + sx] + s[x - sy] + s[x + sy] + s[x - sz] + s[x + sz])) / norm;
          // d[x] still holds the value from before the pass, so a peak keeps its height while its
          // neighbours rise.
          d[x] = raise ? std::max(d[x], v) : v;
        }
      }
    return;
  }
  const int axis = iterationIndex_;
  const std::int64_t stride = axis == 0 ? sx : (axis == 1 ? sy : sz);
  const std::int32_t n = axis == 0 ? src.nx : (axis == 1 ? src.ny : src.nz);
  // The channel's lower bound is the base: taps are taken relative to it and the mean is put
  // back on it, so a constant field stays constant whatever the bound.
  const double base = lower_;
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      std::int64_t c = src.Index(b.x, y, z);
      for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
        const std::int32_t at = axis == 0 ? x : (axis == 1 ? y : z);
        double S = 0.0, V = 0.0;
        for (std::int32_t d = -radius_; d <= radius_; ++d) {
          // Taps outside the grid are dropped from S as well as V, so V / S is a mean over the
          // taps that remain. At position 1 with radius 2 those are cells 0 to 3.
          if (at + d < 0 || at + d >= n) continue;
          const double w = kernel_[static_cast<std::size_t>(d + radius_)];
          S += w;
          V += w * (src.cells[c + d * stride] - base);
        }
        // A one-tap kernel is the identity: copy rather than round through the base.
        dst.cells[c] = radius_ > 0 && S > 0.0 && V != 0.0 ? std::min(V / S + base, upper_) : src.cells[c];
      }
    }
}

void GridDiffusion::Finish() {
  // Between Gaussian passes the grids must survive, because this pass's target is the next one's
  // source.
  const bool lastPass = mode_ == kModeGaussian ? iterationIndex_ == 2 : iterationIndex_ == 0;
  if (lastPass) FreePassGrids();
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
