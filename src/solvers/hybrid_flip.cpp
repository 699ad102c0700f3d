/*
 * Carries velocity from liquid particles to a staggered face grid and back, in stages numbered by
 * iterationIndex_. Stage 0 sorts the particles, 1 sums them onto faces, 2 divides by the weights,
 * 3 stores the grid velocity, 4 turns that store into the change made since, and 5 updates the
 * particles. For each stage Prepare sets up a queue of chunks, workers drain it in Execute, and
 * Finish does the closing work after they have joined. The step pauses between stages 3 and 4 so
 * that the owner can change the grid. The velocity grids and the particle sort belong to that
 * owner and are looked up through port_.
 */
#include "solvers/hybrid_flip.h"

#include <algorithm>
#include <cmath>

#include "core/grid_budget.h"
#include "core/grid_sampling.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using FaceGrid = EGrid<double, double>;

// One axis of the scatter's stencil: the lower sample and the fraction towards the next one,
// both kept inside [0, n - 1].
void StencilAxis(double x, std::int32_t n, std::int32_t& i, double& f) {
  // With n = 10, x = 3.25 gives sample 3 and fraction 0.25, while x = 9.5 gives sample 8 and
  // fraction 1, which is all of sample 9. The negated comparison also sends NaN to sample 0. With
  // a single sample the caller must not step to i + 1.
  const double lower = std::floor(x);
  if (n < 2 || !(lower >= 0.0)) {
    i = 0;
    f = 0.0;
  } else if (lower > double(n - 2)) {
    i = n - 2;
    f = 1.0;
  } else {
    i = std::int32_t(lower);
    f = x - lower;
  }
}

// Converts a position to units of cells from the grid origin: 0.35 past the origin with an inverse
// spacing of 10 is 3.5.
Vec3D<double> GridCoordinates(const GridSpace& s, const Vec3D<double>& position) {
  return Mul(position - s.origin, s.invSpacing);
}

// Component c of a staggered field at grid coordinates g (c's samples sit half a cell up on the
// two other axes). Below the first sample the trilinear border rule would blend towards the
// second one (fraction x + 1); a particle there takes the first sample, as the scatter's stencil
// puts it there.
double SampleFace(const FaceGrid& face, int c, const Vec3D<double>& g) {
  // For c = 0 the offset is (0, 0.5, 0.5), so a particle at y = 0.3 would sit at -0.2 and is
  // raised to 0.
  const Vec3D<double> o = GetSampleOffsetByCode(c);
  return face.SampleSmooth(std::max(g.x - o.x, 0.0), std::max(g.y - o.y, 0.0), std::max(g.z - o.z, 0.0));
}

// Null for an entry without a group, with a negative index or without a factory of this type;
// callers skip such entries.
TolumParticle* EntryParticle(const ParticleSortEntry& e, std::int32_t type) {
  const ParticleFactory* f = e.group && e.index >= 0 ? e.group->GetFactoryConst(type) : nullptr;
  return f ? f->GetParticle(e.index) : nullptr;
}

bool Stops(const EvaluationThreadData& data) { return data.parentThread && data.parentThread->TestBreak(); }

}  // namespace

HybridFlip::HybridFlip() { SetIterationCount(kIterations); }

HybridFlip::HybridFlip(BaseObject* host, TolumScene* scene) : iObject(host, scene) { SetIterationCount(kIterations); }

// Copies links and settings only. weights_ holds owned raw pointers, so copying them would delete
// the grids twice; the copy builds its own scratch when it runs. A new setting has to be added to
// this list by hand.
HybridFlip::HybridFlip(const HybridFlip& other)
    : iObject(other),
      port_(other.port_),
      gather_(other.gather_),
      flipRatio_(other.flipRatio_),
      kernelRadius_(other.kernelRadius_),
      rangeBegin_(other.rangeBegin_),
      rangeEnd_(other.rangeEnd_),
      secondHalf_(other.secondHalf_) {}

HybridFlip::~HybridFlip() { FreeWeights(); }

// Counting from -1, the calls give 0, 1, 2 and 3 and then false once, with the index put back to
// 3. The next call resumes at 4, and when the index reaches kIterations the state returns to -1
// for a new step. The caller therefore loops twice per step and changes the grid between the
// loops.
bool HybridFlip::NextIteration() {
  ++iterationIndex_;
  if (iterationIndex_ == 4 && !secondHalf_) {
    secondHalf_ = true;
    iterationIndex_ = 3;
    return false;
  }
  if (iterationIndex_ >= kIterations) {
    secondHalf_ = false;
    iterationIndex_ = -1;
    return false;
  }
  return true;
}

// The weight grids go in either case; the shared buffer goes only with all, where the swap gives
// back its capacity, which clear() would keep.
void HybridFlip::FreeData(bool all) {
  FreeWeights();
  if (all) {
    std::vector<double>().swap(shared_);
    iObject::FreeData(all);
  }
}

bool HybridFlip::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  // A radius no float holds would weigh particles infinitely: the fallback instead.
  const float radius = float(handle_.GetDouble(kParamKernelRadius, 1.0));
  kernelRadius_ = std::isfinite(radius) ? radius : 1.0f;
  gather_ = handle_.GetBool(kParamGather, false);
  flipRatio_ = float(handle_.GetDouble(kParamFlipRatio, 0.0));
  // Forgets a step that paused halfway, so the pause after stage 3 happens again.
  secondHalf_ = false;
  return true;
}

bool HybridFlip::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  std::vector<iBase*> found;
  CollectParticleGroups(scene_, handle_.GetInExclude(kParamGroups), found);
  port_.groups.clear();
  for (iBase* obj : found)
    if (auto* group = dynamic_cast<ParticleGroup*>(obj)) port_.groups.push_back(group);
  // Removed before the lookup, so a link that was cleared or no longer resolves does not leave the
  // old kernel in use.
  port_.RemovePort(kPortKernel);
  if (scene_) {
    const BaseObject* link = handle_.GetObjectLink(kParamKernel, scene_->GetDocument());
    if (iBase* kernel = FindSettingsObject(scene_, link)) port_.SetPort(kPortKernel, kernel);
  }
  // Without a particle group there is nothing to transfer, so resolving fails even if a kernel was
  // found.
  return !port_.groups.empty();
}

void HybridFlip::ReleaseLinks() {
  port_.RemovePort(kPortKernel);
  port_.owner = nullptr;
  port_.linked.clear();
  port_.groups.clear();
  iObject::ReleaseLinks();
}

// Looked up on each call instead of being cached, since ReleaseLinks clears the owner. A null
// owner, or one without this interface, gives null, and the stages then do nothing.
VelocityChannel* HybridFlip::Velocity() const {
  auto* access = dynamic_cast<iGridSolverAccess*>(port_.owner);
  return access ? access->GetVelocityChannel() : nullptr;
}

ParticleSort* HybridFlip::Sort() const {
  auto* owner = dynamic_cast<iFlipTransferOwner*>(port_.owner);
  return owner ? owner->GetParticleSort() : nullptr;
}

// Needs the stored grid of all three components in matching size. KeepPrevious uses the grids
// without checking them again, so it may run only after this has returned true.
bool HybridFlip::UsesPrevious() const {
  VelocityChannel* v = Velocity();
  if (!v || !v->KeepsPrevious()) return false;
  for (int c = 0; c < 3; ++c) {
    const FaceGrid* cur = v->GetGrid(c);
    const FaceGrid* prev = v->GetPreviousGrid(c);
    if (!cur || !prev || !cur->cells || !prev->cells || prev->count != cur->count) return false;
  }
  return true;
}

void HybridFlip::FreeWeights() {
  // Taken by reference because each slot has to end up null: ReadyWeights tests the slots, and
  // this method can run again from the destructor.
  for (FaceGrid*& g : weights_) gDelete(g);
}

void HybridFlip::Prepare(int flags) {
  VelocityChannel* velocity = Velocity();
  const FaceGrid* u = velocity ? velocity->GetSourceGrid(0) : nullptr;
  if (!u || !u->cells) {
    SetState(kStateDataReady, false);
    return;
  }
  switch (iterationIndex_) {
    case 0: {
      ParticleSort* sort = Sort();
      if (!sort) {
        SetState(kStateDataReady, false);
        return;
      }
      // The order matters: both splits read the result of the sort, and the velocity is reset
      // before stage 1 because the scatter adds to the cells without clearing them.
      sort->Setup(kLiquidType, sort->grid, kSortCapacity);
      sort->SortParticles(&port_.groups);
      velocity->Reset();
      SplitParticles(*sort);
      SplitCellLayers(*sort);
      break;
    }
    case 1: {
      // Gathering writes finished velocities straight to the faces, so it needs neither weight
      // grids nor shared layers.
      if (gather_ || !HasState(kStateDataReady)) break;
      if (!ReadyWeights(*velocity)) {
        SetState(kStateDataReady, false);
        break;
      }
      // One buffer holds, for each component, two face layers of sums followed by two of weights,
      // hence 4 slices. Slices of 110, 110 and 100 faces give offsets 0, 440 and 880 and a stride
      // of 1280.
      sharedStride_ = 0;
      for (int c = 0; c < 3; ++c) {
        sharedOffset_[std::size_t(c)] = sharedStride_;
        sharedStride_ += 4 * velocity->GetSourceGrid(c)->slice;
      }
      // The lowest chunk writes straight to the grid, so there is one buffer fewer than there are
      // chunks.
      const std::size_t need = std::size_t(std::max(ScatterChunkCount() - 1, 0)) * std::size_t(sharedStride_);
      // What an interrupted step left behind is cleared whole, once.
      if (!scratchClean_) std::fill(shared_.begin(), shared_.end(), 0.0);
      try {
        if (shared_.size() < need) shared_.resize(need);
      } catch (const std::bad_alloc&) {
        // On failure the step is marked not ready, so Execute returns at once instead of
        // scattering into buffers that are too small.
        FreeWeights();
        SetState(kStateDataReady, false);
        ReportAllocationFailure(*this, "shared face layers", GridRequestOf(u->Resolution(), 0, sizeof(double), 3));
        break;
      }
      // Set before any worker adds to the scratch. Only a complete stage 2 sets it back, so an
      // interrupted step makes the next one clear everything.
      scratchClean_ = false;
      break;
    }
    case 2: normalised_.store(0, std::memory_order_relaxed); break;
    default: break;
  }
  ResetChunks();
}

// Keeps the weight grids while they match the velocity grids in size and placement, and otherwise
// builds new ones. Scatter only adds to them, so they have to be zero on return; kept grids
// normally are, since Normalise clears them as it divides.
bool HybridFlip::ReadyWeights(VelocityChannel& velocity) {
  bool kept = true;
  for (int c = 0; c < 3; ++c) {
    const FaceGrid* source = velocity.GetSourceGrid(c);
    const FaceGrid* w = weights_[std::size_t(c)];
    kept = kept && source && w && w->cells && w->count == source->count && w->nx == source->nx && w->ny == source->ny &&
           w->nz == source->nz && FaceGrid::SamePlacement(*w, *source);
  }
  if (kept) {
    if (!scratchClean_)
      for (FaceGrid* w : weights_) std::fill(w->cells, w->cells + w->count, 0.0);
    return true;
  }
  FreeWeights();
  for (int c = 0; c < 3; ++c)
    if (!(weights_[std::size_t(c)] = FaceGrid::NewScratch(velocity.GetSourceGrid(c), kChannelKindDefault))) {
      FreeWeights();
      return false;
    }
  return true;
}

// Sizes the chunks and refills the queue for the current stage. The face layer count is the
// largest of the three components, as their z sizes can differ, so the face stages clamp each
// chunk to the component's own nz.
void HybridFlip::ResetChunks() {
  VelocityChannel* velocity = Velocity();
  std::int32_t nz = 0;
  for (int c = 0; c < 3; ++c)
    if (const FaceGrid* f = velocity ? velocity->GetSourceGrid(c) : nullptr) nz = std::max(nz, f->nz);
  // A face layer is thousands of faces: one or two layers a chunk.
  faceChunks_ = FixedChunks{nz, ChunkGrain(nz, 64)};
  const ParticleSort* sort = Sort();
  const std::int32_t total = sort ? sort->GetTotal() : 0;
  particleChunks_ = FixedChunks{total, ChunkGrain(total, 256, 2048)};
  const std::int32_t layers = std::int32_t(layerParticles_.size());
  layerChunks_ = FixedChunks{layers, ChunkGrain(layers, 64)};
  switch (iterationIndex_) {
    case 0: queue_.Reset(layerChunks_.Chunks()); break;
    case 1: queue_.Reset(gather_ ? faceChunks_.Chunks() : std::max(ScatterChunkCount(), 0)); break;
    case 2:
    case 3:
    case 4: queue_.Reset(faceChunks_.Chunks()); break;
    case 5: queue_.Reset(particleChunks_.Chunks()); break;
    default: queue_.Reset(0); break;
  }
}

// Counts particles per cell layer, lists the occupied cells by row and cuts the layers into
// scatter chunks. Keys run along x, then y, then z: on a grid of 10 by 8 cells per layer, key 345
// is layer 4 (345 / 80) and row 34 (345 / 10).
void HybridFlip::SplitCellLayers(const ParticleSort& sort) {
  const VecInt3D res = sort.grid.resolution;
  const std::int32_t layers = std::max<std::int32_t>(res.z, 0);
  layerParticles_.assign(std::size_t(layers), 0);
  const std::int64_t perLayer = std::int64_t(std::max<std::int32_t>(res.x, 1)) * std::max<std::int32_t>(res.y, 1);
  const ParticleCellHash& cells = sort.cells;
  const std::int64_t rowLength = std::max<std::int32_t>(res.x, 1);
  const std::size_t rows = std::size_t(layers) * std::size_t(std::max<std::int32_t>(res.y, 0));
  // Counts go in one slot higher, so the running sum turns them into start offsets: rows with 2, 0
  // and 3 cells give 0, 2, 2, 5, and row r spans rowStart_[r] to rowStart_[r + 1].
  rowStart_.assign(rows + 1, 0);
  std::int64_t total = 0;
  for (const std::int32_t head : cells.buckets)
    for (std::int32_t e = head; e != -1; e = cells.pool[std::size_t(e)].next) {
      const ParticleCellHash::Entry& entry = cells.pool[std::size_t(e)];
      const std::int64_t z = std::int64_t(entry.key) / perLayer;
      if (z < layers) {
        layerParticles_[std::size_t(z)] += std::int32_t(entry.list.size());
        total += std::int64_t(entry.list.size());
        if (const std::size_t row = std::size_t(std::int64_t(entry.key) / rowLength); row < rows) ++rowStart_[row + 1];
      }
    }
  // The cells by rows (counting sort); each row is put in key order by the sort pass.
  for (std::size_t r = 0; r < rows; ++r) rowStart_[r + 1] += rowStart_[r];
  cellOrder_.resize(std::size_t(rowStart_[rows]));
  {
    std::vector<std::int64_t> next(rowStart_.begin(), rowStart_.end() - 1);
    for (const std::int32_t head : cells.buckets)
      for (std::int32_t e = head; e != -1; e = cells.pool[std::size_t(e)].next) {
        const std::uint32_t key = cells.pool[std::size_t(e)].key;
        // Has to reject the same keys as the counting pass above, or cells would be written
        // outside their row's span.
        if (std::int64_t(key) / perLayer >= layers) continue;
        if (const std::size_t row = std::size_t(std::int64_t(key) / rowLength); row < rows)
          cellOrder_[std::size_t(next[row]++)] = e;
      }
  }
  // A chunk ends once it holds an equal share and particles are left above, every chunk (the last
  // one too) at least two layers deep: a cell layer reaches one face layer either side, so chunks
  // two apart never share a face.
  cellChunks_.assign(1, 0);
  // Rounded up. The cuts depend on particle counts and not on the number of workers, so sums are
  // grouped the same way on any machine. With ten layers of 10 particles and a share of 25, cuts
  // fall at 3 and 6; 9 is refused because one layer would be left, giving 0, 3, 6, 10.
  const std::int64_t share = (total + kScatterChunks - 1) / kScatterChunks;
  std::int64_t running = 0, inChunk = 0;
  for (std::int32_t z = 0; z < layers; ++z) {
    running += layerParticles_[std::size_t(z)];
    inChunk += layerParticles_[std::size_t(z)];
    const std::int32_t cut = z + 1;
    if (std::int32_t(cellChunks_.size()) < kScatterChunks && cut - cellChunks_.back() >= 2 && layers - cut >= 2 &&
        running < total && inChunk >= share) {
      cellChunks_.push_back(cut);
      inChunk = 0;
    }
  }
  cellChunks_.push_back(layers);
}

// Runs on the workers in stage 0. Rows of different layers are disjoint spans of cellOrder_, so no
// locking is needed. The key order fixes the order in which cells are added to the faces, whatever
// order the hash chains had.
void HybridFlip::SortRows(std::int32_t begin, std::int32_t end) {
  const ParticleSort* sort = Sort();
  if (!sort) return;
  const std::int64_t ny = std::max<std::int32_t>(sort->grid.resolution.y, 0);
  const std::vector<ParticleCellHash::Entry>& pool = sort->cells.pool;
  for (std::int64_t row = begin * ny; row < end * ny && row + 1 < std::int64_t(rowStart_.size()); ++row)
    std::sort(cellOrder_.begin() + rowStart_[std::size_t(row)], cellOrder_.begin() + rowStart_[std::size_t(row) + 1],
              [&pool](std::int32_t a, std::int32_t b) { return pool[std::size_t(a)].key < pool[std::size_t(b)].key; });
}

void HybridFlip::SplitParticles(const ParticleSort& sort) {
  rangeBegin_.fill(0);
  rangeEnd_.fill(0);
  // One part without a scene, and at most kMaxRanges, the limit for the range arrays.
  const std::int32_t parts = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxRanges);
  SplitRange(rangeBegin_.data(), rangeEnd_.data(), sort.GetTotal(), 0, parts);
  // This flag gates Execute: with no particles the workers return without touching the grid.
  SetState(kStateDataReady, sort.GetTotal() > 0 && rangeEnd_[0] > rangeBegin_[0]);
}

// Readies the particle update without Prepare and without sorting again, so the existing sort has
// to fit the particles still. ResetChunks picks the queue by iterationIndex_, so particle chunks
// are queued only when the index is 5.
bool HybridFlip::PrepareParticleUpdate() {
  VelocityChannel* velocity = Velocity();
  const FaceGrid* u = velocity ? velocity->GetSourceGrid(0) : nullptr;
  const ParticleSort* sort = Sort();
  if (!u || !u->cells || !sort) {
    SetState(kStateDataReady, false);
    return false;
  }
  SplitParticles(*sort);
  ResetChunks();
  return HasState(kStateDataReady);
}

void HybridFlip::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  // Worked out once per worker, because it holds for the whole stage.
  const bool change = flipRatio_ > 0.0f && UsesPrevious();
  if (iterationIndex_ == 1 && !gather_) {
    Scatter(data);
    return;
  }
  for (std::int32_t chunk = queue_.Next(); chunk >= 0; chunk = queue_.Next()) {
    if (Stops(data)) return;
    switch (iterationIndex_) {
      case 0: SortRows(layerChunks_.Begin(chunk), layerChunks_.End(chunk)); break;
      case 1: Gather(faceChunks_.Begin(chunk), faceChunks_.End(chunk)); break;
      case 2:
        if (!gather_) {
          Normalise(faceChunks_.Begin(chunk), faceChunks_.End(chunk));
          // Counted only after the whole chunk is divided and cleared; a worker that stops early
          // leaves the count short, and Finish then reports the scratch as not clean.
          normalised_.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      case 3:
        if (change) KeepPrevious(faceChunks_.Begin(chunk), faceChunks_.End(chunk), false);
        break;
      case 4:
        if (change) KeepPrevious(faceChunks_.Begin(chunk), faceChunks_.End(chunk), true);
        break;
      case 5: UpdateParticles(particleChunks_.Begin(chunk), particleChunks_.End(chunk), data); break;
      default: break;
    }
  }
}

// Calls the base FreeData on purpose: the override would also free the weights and the shared
// buffer that the next step reuses.
void HybridFlip::Finish() {
  // The pool has joined its workers: the count is complete.
  if (iterationIndex_ == 2 && !gather_) scratchClean_ = normalised_.load(std::memory_order_relaxed) == faceChunks_.Chunks();
  // The step is over; the scratch stays for the next one.
  if (iterationIndex_ == 5) iObject::FreeData(true);
}

void HybridFlip::Scatter(const EvaluationThreadData& data) {
  for (std::int32_t chunk = queue_.Next(); chunk >= 0; chunk = queue_.Next()) {
    if (Stops(data)) return;
    ScatterChunk(chunk, data);
  }
}

void HybridFlip::ScatterChunk(std::int32_t chunk, const EvaluationThreadData& data) {
  VelocityChannel* velocity = Velocity();
  const ParticleSort* sort = Sort();
  if (!velocity || !sort || chunk + 1 >= std::int32_t(cellChunks_.size())) return;
  FaceGrid* face[3];
  for (int c = 0; c < 3; ++c) {
    face[c] = velocity->GetSourceGrid(c);
    const FaceGrid* w = weights_[std::size_t(c)];
    if (!face[c] || !face[c]->cells || !w || w->count != face[c]->count) return;
  }
  // A particle in cell layer z reaches face layers z - 1 to z + 1. The two lowest face layers of
  // a chunk above the first are shared with the chunk below: their sums go to the buffer.
  const std::int32_t zBegin = cellChunks_[std::size_t(chunk)], zEnd = cellChunks_[std::size_t(chunk) + 1];
  // For a chunk starting at cell layer 3, face layers 2 and 3 go to the buffer and layer 4 upwards
  // to the grid. The chunk below writes 2 and 3 directly, so no two workers add to the same
  // memory. INT32_MIN switches the buffer off for chunk 0.
  const std::int32_t sharedBegin = chunk > 0 ? zBegin - 1 : INT32_MIN, sharedEnd = chunk > 0 ? zBegin + 1 : INT32_MIN;
  double* shared = nullptr;
  if (chunk > 0) {
    const std::size_t at = std::size_t(chunk - 1) * std::size_t(sharedStride_);
    if (shared_.size() < at + std::size_t(sharedStride_)) return;
    shared = shared_.data() + at;  // zero: the last division cleared it
  }
  const std::int64_t ny = std::max<std::int32_t>(sort->grid.resolution.y, 0);
  const std::vector<ParticleCellHash::Entry>& pool = sort->cells.pool;
  if (rowStart_.size() < std::size_t(zEnd) * std::size_t(ny) + 1) return;
  for (std::int32_t z = zBegin; z < zEnd; ++z) {
    if (layerParticles_[std::size_t(z)] == 0) continue;
    // The layer's occupied cells in key order, as a walk over every cell would meet them.
    for (std::int64_t n = rowStart_[std::size_t(z * ny)]; n < rowStart_[std::size_t((z + 1) * ny)]; ++n) {
      const ParticleCellHash::Entry* cell = &pool[std::size_t(cellOrder_[std::size_t(n)])];
      if (Stops(data)) return;
      for (const ParticleSortEntry& e : cell->list) {
        const TolumParticle* p = EntryParticle(e, sort->particleType);
        if (!p || !(p->flags & ParticleFlag::Sorted)) continue;
        const Vec3D<double> g = GridCoordinates(sort->grid, p->position);
        for (int c = 0; c < 3; ++c) {
          FaceGrid& f = *face[c];
          const Vec3D<double> at = g - GetSampleOffsetByCode(c);
          std::int32_t i, j, k;
          double fx, fy, fz;
          StencilAxis(at.x, f.nx, i, fx);
          StencilAxis(at.y, f.ny, j, fy);
          StencilAxis(at.z, f.nz, k, fz);
          // An axis with a single sample gets stride 0: both neighbours are then the same face,
          // and the fraction of 0 adds nothing twice.
          const std::int64_t sx = f.nx > 1 ? 1 : 0, sy = f.ny > 1 ? f.nx : 0;
          const double value = p->velocity[c];
          const std::int32_t zs[2] = {k, f.nz > 1 ? k + 1 : k};
          const double wz[2] = {1.0 - fz, fz};
          for (int a = 0; a < 2; ++a) {
            double* sums = f.cells;
            double* weights = weights_[std::size_t(c)]->cells;
            std::int64_t base = f.Index(i, j, zs[a]);
            if (zs[a] < sharedEnd) {
              if (zs[a] < sharedBegin) continue;  // beyond a cell layer's reach: never
              sums = shared + sharedOffset_[std::size_t(c)];
              // Moves from grid to buffer indexing: weights follow the two layers of sums, and
              // base is counted from sharedBegin, so with sharedBegin = 2 face layer 3 lands in
              // the buffer's second layer.
              weights = sums + 2 * f.slice;
              base -= std::int64_t(sharedBegin) * f.slice;
            }
            const std::int64_t idx[4] = {base, base + sx, base + sy, base + sy + sx};
            const double wy0 = wz[a] * (1.0 - fy), wy1 = wz[a] * fy;
            // Across both z layers the eight weights add up to 1. With fx = 0.25, fy = 0.5 and fz
            // = 0 the lower layer gets 0.375, 0.125, 0.375, 0.125 and the upper one nothing. Mass
            // plays no part here, unlike in Gather.
            const double wt[4] = {wy0 * (1.0 - fx), wy0 * fx, wy1 * (1.0 - fx), wy1 * fx};
            for (int q = 0; q < 4; ++q) {
              sums[idx[q]] += value * wt[q];
              weights[idx[q]] += wt[q];
            }
          }
        }
      }
    }
  }
}

// The alternative to the scatter: each face collects the particles around it and stores their
// weighted mean. A face is written by the one worker that holds its layer, so no shared layers are
// needed and stage 2 has nothing to divide.
void HybridFlip::Gather(std::int32_t begin, std::int32_t end) {
  VelocityChannel* velocity = Velocity();
  const ParticleSort* sort = Sort();
  if (!velocity || !sort) return;
  // A missing link, or an object that is not a Kernel<double>, gives null and selects the built-in
  // falloff below.
  const auto* kernel = dynamic_cast<const Kernel<double>*>(static_cast<iBase*>(port_.GetPort(kPortKernel)));
  const double radius = kernelRadius_, r2 = radius * radius;
  // Whole cells of the box around each face; a radius below one still looks at the face's own cell.
  const std::int32_t reach =
      std::isfinite(radius) && radius >= 1.0 ? std::int32_t(std::min(radius, double(1 << 20))) : 0;
  // The radius is cut to whole cells, so 2.7 looks 2 cells each way; the cap of 2^20 keeps the
  // conversion to int within range.
  const std::int32_t half[3] = {reach, reach, reach};
  std::vector<std::vector<ParticleSortEntry>> lists;
  for (int c = 0; c < 3; ++c) {
    FaceGrid* face = velocity->GetSourceGrid(c);
    if (!face || !face->cells) continue;
    const Vec3D<double> offset = GetSampleOffsetByCode(c);
    for (std::int32_t k = std::min(begin, face->nz); k < std::min(end, face->nz); ++k)
      for (std::int32_t j = 0; j < face->ny; ++j)
        for (std::int32_t i = 0; i < face->nx; ++i) {
          const std::int32_t centre[3] = {i, j, k};
          const Vec3D<double> at = Vec3D<double>(i, j, k) + offset;
          sort->CollectParticlesInBox(lists, centre, half, false);
          double sumWV = 0.0, sumW = 0.0;
          for (const auto& list : lists)
            for (const ParticleSortEntry& e : list) {
              const TolumParticle* p = EntryParticle(e, sort->particleType);
              if (!p || !(p->flags & ParticleFlag::Sorted)) continue;
              const Vec3D<double> g = GridCoordinates(sort->grid, p->position);
              double weight;
              if (kernel) {
                weight = kernel->EvaluatePositions(g, at, radius);
              } else {
                const Vec3D<double> d = at - g;
                const double d2 = Dot(d, d);
                // Distances are in cells. With radius 1, a particle 0.5 away weighs 1 / 0.25 - 1 =
                // 3, and the weight falls to 0 at the radius. The lower bound on d2 keeps a
                // particle right on the face at a finite weight.
                weight = d2 < r2 ? r2 / std::max(d2, 0.00001) - 1.0 : 0.0;
              }
              const double w = p->GetScalar(1.0, ParticlePropertyId::Mass) * std::max(weight, 0.0);
              // Negative kernel values count as 0, so the weights cannot cancel and the mean stays
              // within the velocities gathered.
              if (w > 0.0) {
                sumWV += w * p->velocity[c];
                sumW += w;
              }
            }
          face->At(i, j, k) = sumW != 0.0 ? sumWV / sumW : 0.0;
        }
  }
}

void HybridFlip::Normalise(std::int32_t begin, std::int32_t end) {
  VelocityChannel* velocity = Velocity();
  if (!velocity) return;
  for (int c = 0; c < 3; ++c) {
    FaceGrid* face = velocity->GetSourceGrid(c);
    FaceGrid* w = weights_[std::size_t(c)];
    if (!face || !face->cells || !w || w->count != face->count) continue;
    for (std::int32_t k = std::min(begin, face->nz); k < std::min(end, face->nz); ++k) {
      double* sums = face->cells + std::int64_t(k) * face->slice;
      double* weights = w->cells + std::int64_t(k) * face->slice;
      // The layer's share from the scatter chunk that holds it in its buffer, added in first.
      std::int32_t owner = 0;
      // Finds the one chunk whose buffer can hold face layer k. With cuts 0, 3, 6, 10, layers 2
      // and 3 give chunk 1 with start 2, and layer 5 gives chunk 2 with start 5. Layer 4 also
      // gives chunk 1 but lies past its two layers, so nothing is added.
      if (cellChunks_.size() > 2)
        owner = std::int32_t(std::upper_bound(cellChunks_.begin() + 1, cellChunks_.end() - 1, k + 1) -
                             cellChunks_.begin()) - 1;
      const std::int32_t start = owner > 0 ? cellChunks_[std::size_t(owner)] - 1 : -1;
      if (owner > 0 && k >= start && k < start + 2 && !shared_.empty()) {
        double* from = shared_.data() + std::size_t(owner - 1) * std::size_t(sharedStride_) +
                             sharedOffset_[std::size_t(c)] + std::int64_t(k - start) * face->slice;
        for (std::int64_t n = 0; n < face->slice; ++n) {
          sums[n] += from[n];
          weights[n] += from[n + 2 * face->slice];
          // Emptied as soon as it is added, since the next step's scatter expects a buffer of
          // zeros.
          from[n] = from[n + 2 * face->slice] = 0.0;
        }
      }
      // The weights are read once: cleared here, they are ready for the next step's scatter.
      for (std::int64_t n = 0; n < face->slice; ++n)
        if (weights[n] != 0.0) {
          sums[n] /= weights[n];
          weights[n] = 0.0;
        }
    }
  }
}

// Stage 3 copies the grid velocity; stage 4 replaces the copy with the new velocity minus the
// copy. A face stored at 2.0 that the solver raised to 2.5 ends up holding 0.5, the change that
// stage 5 adds to the particles.
void HybridFlip::KeepPrevious(std::int32_t begin, std::int32_t end, bool difference) {
  VelocityChannel* velocity = Velocity();
  if (!velocity) return;
  for (int c = 0; c < 3; ++c) {
    const FaceGrid* face = velocity->GetGrid(c);
    FaceGrid* previous = velocity->GetPreviousGrid(c);
    const std::int64_t from = std::int64_t(std::min(begin, face->nz)) * face->slice;
    const std::int64_t to = std::int64_t(std::min(end, face->nz)) * face->slice;
    for (std::int64_t n = from; n < to; ++n)
      previous->cells[n] = difference ? face->cells[n] - previous->cells[n] : face->cells[n];
  }
}

void HybridFlip::UpdateParticles(std::int32_t begin, std::int32_t end, const EvaluationThreadData& data) {
  VelocityChannel* velocity = Velocity();
  const ParticleSort* sort = Sort();
  if (!velocity || !sort || !sort->sortedList || begin >= end) return;
  const FaceGrid* face[3];
  const FaceGrid* change[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < 3; ++c) {
    face[c] = velocity->GetSourceGrid(c);
    if (!face[c] || !face[c]->cells) return;
  }
  const double r = flipRatio_;
  // Without previous grids there is no change to add: the grid velocity alone.
  const bool flip = r > 0.0 && UsesPrevious();
  if (flip)
    for (int c = 0; c < 3; ++c) change[c] = velocity->GetPreviousGrid(c);
  // The flat index runs through each group's sorted range in turn.
  const std::vector<ParticleGroup*>& groups = *sort->sortedList;
  // Maps the flat chunk range onto the groups. With groups of 100 and 50 particles, chunk 90 to
  // 120 takes the last 10 of the first group and the first 20 of the second.
  std::int64_t before = 0;
  for (std::size_t n = 0; n < sort->ranges.size() && n < groups.size(); ++n) {
    const ParticleSortRange& range = sort->ranges[n];
    const std::int64_t lo = std::max<std::int64_t>(begin, before), hi = std::min<std::int64_t>(end, before + range.count);
    const ParticleFactory* f = groups[n] ? groups[n]->GetFactoryConst(sort->particleType) : nullptr;
    for (std::int64_t gIndex = lo; f && gIndex < hi; ++gIndex) {
      TolumParticle* p = f->GetParticle(std::int32_t(range.first + (gIndex - before)));
      if (!p || !(p->flags & ParticleFlag::Sorted)) continue;
      if (Stops(data)) return;
      const Vec3D<double> g = GridCoordinates(sort->grid, p->position);
      Vec3D<double> u;
      for (int c = 0; c < 3; ++c) u[c] = SampleFace(*face[c], c, g);
      if (!flip) {
        p->SetVelocity(u);
        continue;
      }
      Vec3D<double> d;
      for (int c = 0; c < 3; ++c) d[c] = SampleFace(*change[c], c, g);
      const Vec3D<double> v = p->GetVelocity() + d;
      // A ratio of 1 or more keeps the particle's own velocity plus the grid's change; below 1 the
      // grid velocity is blended in. With r = 0.95, an old velocity of 1.0, a change of 0.5 and a
      // grid velocity of 1.4, the result is 1.5 * 0.95 + 1.4 * 0.05 = 1.495.
      p->SetVelocity(r < 1.0 ? v * r + u * (1.0 - r) : v);
    }
    // Advanced even when the group has no factory, because the flat index counts its range as
    // well.
    before += range.count;
    if (before >= end) return;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
