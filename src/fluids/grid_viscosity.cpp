/*
 * Solves viscosity for a staggered velocity grid implicitly: the velocities after the step are the
 * unknowns of one sparse linear system. Prepare, Execute and Finish run once per phase, selected
 * by iterationIndex_; Prepare sizes the shared arrays, the workers in Execute fill disjoint parts
 * of them, and Finish joins what they made. Data runs from face states, solid velocities and cell
 * viscosities through a row numbering into per-worker matrix pieces, then into one compressed
 * matrix, the solve and back into the velocity grids. view_ carries the grid pointers and dt /
 * dx^2 that the phases share. A failure sets failed_, which holds until phase 0 of the next step,
 * so the later phases do nothing and the velocities stay as they were.
 */
#include "fluids/grid_viscosity.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "geometry/volume_fractions.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/grid_boundary.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using FloatGrid = EGrid<float, double>;

// Added to an index it steps to the next cell or face along the axis; added to a cell count it
// gives the size of that axis's face grid, so 64 x 64 x 64 cells have 65 x 64 x 64 u faces.
VecInt3D Unit(int axis) {
  VecInt3D e;
  e[axis] = 1;
  return e;
}

bool Inside(const VecInt3D& p, const VecInt3D& n) {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < n.x && p.y < n.y && p.z < n.z;
}

// A fraction at p; a missing grid, or a p outside it, reads 1.
double Fraction(const FloatGrid* g, const VecInt3D& p) {
  return g && Inside(p, g->Resolution()) ? static_cast<double>(g->At(p.x, p.y, p.z)) : 1.0;
}

// Viscosities below 0 would make the system indefinite; NaN says nothing.
double Admissible(double mu) { return mu > 0.0 && std::isfinite(mu) ? mu : 0.0; }

}  // namespace

Grid_Viscosity::Grid_Viscosity(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), cg_(host, scene), states_(host, scene) {
  SetIterationCount(kPhases);
}

// The solid velocity grids are cloned because each object deletes its own in the destructor; a
// shared pointer would be deleted twice. The view, the row numbering and the pieces start empty,
// since they belong to a running step.
Grid_Viscosity::Grid_Viscosity(const Grid_Viscosity& other)
    : iObject(other),
      owner_(other.owner_),
      channel_(other.channel_),
      mu_(other.mu_),
      cg_(other.cg_),
      states_(other.states_),
      toldNegative_(other.toldNegative_) {
  for (std::size_t c = 0; c < 3; ++c)
    solidVelocity_[c] = other.solidVelocity_[c] ? EGrid<double, double>::Clone(*other.solidVelocity_[c]) : nullptr;
  offsets_[0] = other.offsets_[0];
  offsets_[1] = other.offsets_[1];
}

Grid_Viscosity& Grid_Viscosity::operator=(const Grid_Viscosity& other) {
  if (this == &other) return *this;
  // The clones are made before this object changes. The old grids must go before the swap, because
  // a DeleteGrids after it would delete the new clones.
  Grid_Viscosity copy(other);
  iObject::operator=(other);
  owner_ = other.owner_;
  channel_ = other.channel_;
  fractions_ = nullptr;  // the other solver's set; the owner hands its own before every step
  mu_ = other.mu_;
  cg_ = other.cg_;
  states_ = other.states_;
  toldNegative_ = other.toldNegative_;
  DeleteGrids();
  std::swap(solidVelocity_, copy.solidVelocity_);
  offsets_[0] = other.offsets_[0];
  offsets_[1] = other.offsets_[1];
  // The old view holds raw pointers into the grids just deleted.
  view_ = View{};
  return *this;
}

Grid_Viscosity::~Grid_Viscosity() { DeleteGrids(); }

// Loops by reference so that gDelete clears the member itself and not a local copy; this is called
// repeatedly, from FreeData, assignment and the destructor.
void Grid_Viscosity::DeleteGrids() {
  for (EGrid<double, double>*& g : solidVelocity_) gDelete(g);
}

void Grid_Viscosity::Reset() {
  cg_.Reset();
  states_.Reset();
  for (EGrid<double, double>* g : solidVelocity_)
    if (g) g->Fill(0.0);
}

// Without all, the row numbering, the pieces and the entry counts survive, so GetRow still answers
// after the step and the next one can reuse their memory. volumes_ only lists the scene's objects,
// so clearing it deletes none of them.
void Grid_Viscosity::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  cg_.FreeData(all);
  states_.FreeData(all);
  DeleteGrids();
  cellMu_.clear();
  cellMu_.shrink_to_fit();
  volumes_.clear();
  view_ = View{};
  if (all) {
    for (int c = 0; c < 3; ++c) {
      // Swapping with an empty vector gives the memory back, which clear() alone would not do.
      std::vector<std::int32_t>().swap(rowInLayer_[std::size_t(c)]);
      std::vector<std::int64_t>().swap(layerStart_[std::size_t(c)]);
      std::vector<std::int32_t>().swap(layerRows_[std::size_t(c)]);
    }
    std::vector<Piece>().swap(pieces_);
    std::vector<std::uint8_t>().swap(rowEntries_);
  }
}

bool Grid_Viscosity::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  states_.ReadParameters(flags);
  // The solver reads the container's settings first; the three calls that follow override some of
  // them and would be lost if they came earlier.
  cg_.ReadParameters(flags);
  // Unmodified IC(0), whatever 1046 says: the shear cross terms are positive, so this is no
  // M-matrix and the modification's dropped-fill compensation misleads (three times the iterations
  // at 64^3). The pressure solve keeps the container's value.
  cg_.SetPreconditioner(cg_.GetMinDiagonalRatio(), 0.0);
  cg_.SetFarFirstBackward(true);
  // One worker's fused iterations read about half the memory of the split ones: at the 64^3 dam
  // break faster than the split ones on three workers.
  cg_.SetFusedProduct(true);
  const double value = handle_.GetDouble(kParamViscosity, 0.0);
  mu_ = kScale * value;
  // Written as a negated comparison so that NaN fails it too, while the second test catches
  // infinity. A value of 5 gives mu_ = 0.5. A valid value clears the flag, so a later bad one is
  // reported again.
  if (!(value >= 0.0) || !std::isfinite(mu_)) {
    mu_ = 0.0;
    if (!toldNegative_) {
      String name;
      handle_.GetName(name);
      GePrint("Tolum: " + name + ": a viscosity below 0 counts as 0");
    }
    toldNegative_ = true;
  } else {
    toldNegative_ = false;
  }
  return true;
}

// SetOwner must come first: the owner is passed on here to the face states, as an iFluidStepOwner
// or null, and to the solver. Without a scene the channel link is looked up with a null document.
bool Grid_Viscosity::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  states_.SetSolver(dynamic_cast<iFluidStepOwner*>(owner_));
  states_.ResolveLinks(flags);
  cg_.SetOwner(owner_);
  cg_.ResolveLinks(flags);
  BaseDocument* doc = GetScene() ? GetScene()->GetDocument() : nullptr;
  channel_ = FindScalarChannel(GetScene(), handle_.GetLink(kParamViscosityChannel, doc));
  return true;
}

// Afterwards Prepare reports not ready until SetOwner has been called again.
void Grid_Viscosity::ReleaseLinks() {
  owner_ = nullptr;
  channel_ = nullptr;
  states_.ReleaseLinks();
  iObject::ReleaseLinks();
}

// valid is set last, so each early return hands back a view that Prepare rejects. Missing velocity
// grids are fatal here; missing state or solid grids only leave null pointers, which the phases
// from 2 on refuse.
Grid_Viscosity::View Grid_Viscosity::MakeView() const {
  View v;
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  if (!velocity) return v;
  for (int c = 0; c < 3; ++c) {
    v.face[c] = velocity->GetGrid(c);
    v.state[c] = states_.GetStateGrid(c);
    v.solid[c] = solidVelocity_[std::size_t(c)];
    if (!v.face[c] || !v.face[c]->cells) return v;
  }
  // The cell count comes from the u faces, which have one more layer along x: 65 x 64 x 64 faces
  // mean 64 x 64 x 64 cells. The loop below holds all three face grids to that count.
  v.cells = v.face[0]->Resolution() - Unit(0);
  for (int c = 0; c < 3; ++c) {
    const VecInt3D n = v.cells + Unit(c);
    if (v.face[c]->Resolution() != n) return v;
    if (v.state[c] && v.state[c]->Resolution() != n) v.state[c] = nullptr;
    if (v.solid[c] && v.solid[c]->Resolution() != n) v.solid[c] = nullptr;
  }
  // Fractions on other cells than the velocity's would be read at the wrong faces: such a grid
  // counts as missing.
  auto matching = [](const FloatGrid* g, const VecInt3D& n) { return g && g->cells && g->Resolution() == n ? g : nullptr; };
  if (fractions_) {
    v.cellFraction = matching(fractions_->GetFractionGrid(0, Grid_VolumeFractions::kKindCell), v.cells);
    for (int a = 0; a < 3; ++a) {
      v.faceVolume[a] = matching(fractions_->GetFractionGrid(a, Grid_VolumeFractions::kKindFaceVolume), v.cells + Unit(a));
      // Key 0: edges along z (between x and y faces), 1 along y, 2 along x.
      const VecInt3D stagger = a == 0 ? VecInt3D(1, 1, 0) : a == 1 ? VecInt3D(1, 0, 1) : VecInt3D(0, 1, 1);
      v.edge[a] = matching(fractions_->GetFractionGrid(a, Grid_VolumeFractions::kKindEdge), v.cells + stagger);
    }
  }
  const double dx = static_cast<double>(v.face[0]->placement.cellSize);
  const double dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  // A step of 0.04 with cells of size 2 gives 0.04 / 4 = 0.01. With a zero step all viscous
  // coefficients vanish and each equation just returns the old velocity.
  v.c = dx > 0.0 ? dt / (dx * dx) : 0.0;
  v.valid = dx > 0.0;
  return v;
}

// Runs before each phase's workers and does all the resizing, so that they only write into slots
// that already exist. The ready state set at the end is what Execute tests.
void Grid_Viscosity::Prepare(int flags) {
  if (!owner_ || !IsPositiveOrLinked()) {
    SetState(kStateDataReady, false);
    return;
  }
  switch (iterationIndex_) {
    case 0:
      // Also drops what a step left behind that did not reach its last phase. failed_ is cleared
      // only here; the later phases can set it but not take it back.
      FreeData(false);
      failed_ = false;
      states_.Prepare(0);
      failed_ = !states_.HasState(kStateDataReady);
      break;
    case 1: {
      auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
      VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
      for (int c = 0; c < 3 && !failed_; ++c) {
        const EGrid<double, double>* face = velocity ? velocity->GetGrid(c) : nullptr;
        EGrid<double, double>*& g = solidVelocity_[std::size_t(c)];
        gDelete(g);
        g = face && face->HasCells() ? EGrid<double, double>::NewScratch(face, c) : nullptr;
        failed_ = !g;
      }
      if (failed_) break;
      // Must follow the allocation above, because the view records the pointers of the new solid
      // grids.
      view_ = MakeView();
      failed_ = !view_.valid;
      if (failed_) break;
      // For 64 x 64 x 64 cells the u grid has 65 * 64 * 64 = 266240 faces, so the offsets are
      // 266240 and 532480. They count all faces, not the rows of the system.
      offsets_[0] = solidVelocity_[0]->count;
      offsets_[1] = offsets_[0] + solidVelocity_[1]->count;
      for (int c = 0; c < 3; ++c) {
        rowInLayer_[std::size_t(c)].resize(std::size_t(view_.face[c]->count));
        // One slot more than there are layers, so that the entry after the last layer marks the
        // end of the component's rows.
        layerStart_[std::size_t(c)].assign(std::size_t(view_.face[c]->nz) + 1, 0);
        layerRows_[std::size_t(c)].assign(std::size_t(view_.face[c]->nz), 0);
      }
      cellMu_.assign(std::size_t(std::int64_t(view_.cells.x) * view_.cells.y * view_.cells.z), 0.0);
      volumes_.clear();
      CollectLinkedVolumes(GetScene(), nullptr, volumes_, true);
      break;
    }
    default:
      if (!failed_) {
        view_ = MakeView();
        failed_ = !view_.valid || !view_.state[0] || !view_.state[1] || !view_.state[2] || !view_.solid[0] ||
                  !view_.solid[1] || !view_.solid[2];
      }
      if (iterationIndex_ == 2 && !failed_) {
        // Phase 1 counted each layer's rows: u rows first, then v, then w, each by z.
        std::int64_t rows = 0;
        // A running sum over layers and components. Layer counts 0, 3, 2 for u give starts 0, 0,
        // 3, 5, and the first v layer then starts at 5 too.
        for (int c = 0; c < 3; ++c) {
          std::vector<std::int64_t>& start = layerStart_[std::size_t(c)];
          const std::vector<std::int32_t>& count = layerRows_[std::size_t(c)];
          for (std::size_t k = 0; k < start.size(); ++k) {
            start[k] = rows;
            if (k < count.size()) rows += count[k];
          }
        }
        rowEntries_.assign(std::size_t(rows), 0);
        pieces_.resize(std::size_t(MAX_WORKER_THREADS));
        // A worker that does not take part this step leaves its piece unused, and the merge then
        // ignores the old entries still in it.
        for (Piece& piece : pieces_) piece.used = false;
        cg_.SetCompressedInput(true);
        // The assembly writes the right-hand side by row number, so the solver has to know the row
        // count and be prepared before the workers start.
        cg_.SetRequestedRows(std::size_t(rows));
        cg_.Prepare(0);
        failed_ = !cg_.HasState(kStateDataReady);
      }
      break;
  }
  SetState(kStateDataReady, !failed_);
}

void Grid_Viscosity::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || failed_) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  switch (iterationIndex_) {
    case 0: states_.Execute(data); break;
    case 1:
      SolidVelocities(slab);
      CellViscosities(slab);
      NumberRows(slab);
      break;
    case 2: {
      if (slab.threadIndex < 0 || std::size_t(slab.threadIndex) >= pieces_.size()) break;
      Piece& piece = pieces_[std::size_t(slab.threadIndex)];
      // Clearing keeps the capacity. The components must then be appended in the order 0, 1, 2,
      // because the merge finds each one's entries by adding up the counts before it.
      piece.column.clear();
      piece.value.clear();
      piece.used = true;
      for (std::int32_t a = 0; a < 3; ++a) {
        const OwnedZLayers own = OwnedLayers(slab, view_.face[a]->nz);
        Assemble(a, own.begin, own.end, piece);
      }
      break;
    }
    case 3:
      if (slab.threadIndex == 0) cg_.Execute(data);
      break;
    case 4: WriteBack(slab); break;
    default: break;
  }
}

// The merge waits until the assembly pass is over, since it needs every worker's piece, and has to
// be done before phase 3 solves. The last phase frees the step's data even if the step failed.
void Grid_Viscosity::Finish() {
  if (iterationIndex_ == 2 && !failed_ && HasState(kStateDataReady)) failed_ = !MergePieces();
  if (iterationIndex_ == kPhases - 1) FreeData(false);
}

// The checked lookup for callers outside, by flat face index. With 65 * 64 = 4160 u faces per
// layer, face 8390 lies in layer 2, so its row is that layer's start plus its number within the
// layer.
std::int64_t Grid_Viscosity::GetRow(int component, std::int64_t face) const {
  if (component < 0 || component > 2) return -1;
  const std::vector<std::int32_t>& local = rowInLayer_[std::size_t(component)];
  const std::vector<std::int64_t>& start = layerStart_[std::size_t(component)];
  if (face < 0 || std::size_t(face) >= local.size() || local[std::size_t(face)] < 0 || start.size() < 2) return -1;
  // Faces lie x fastest, then y, then z: a layer holds count / nz of them.
  const std::int64_t perLayer = std::int64_t(local.size() / (start.size() - 1));
  return start[std::size_t(face / perLayer)] + local[std::size_t(face)];
}

// Unchecked: q must lie inside the component's face grid, and layerStart_ holds usable starts only
// once phase 2 has been prepared.
std::int64_t Grid_Viscosity::RowAt(int c, const VecInt3D& q) const {
  const std::int32_t local = rowInLayer_[std::size_t(c)][std::size_t(view_.face[c]->Index(q.x, q.y, q.z))];
  return local < 0 ? -1 : layerStart_[std::size_t(c)][std::size_t(q.z)] + local;
}

// Numbers the rows from 0 within each z layer, so workers need not know each other's counts;
// Prepare turns the counts into global starts afterwards. Three liquid faces in a layer get 0, 1,
// 2, and its count becomes 3.
void Grid_Viscosity::NumberRows(const MPdata& slab) {
  const View& v = view_;
  for (int a = 0; a < 3; ++a) {
    const Grid<unsigned char>* state = v.state[a];
    std::vector<std::int32_t>& local = rowInLayer_[std::size_t(a)];
    std::vector<std::int32_t>& rows = layerRows_[std::size_t(a)];
    if (!state || local.size() != std::size_t(v.face[a]->count) || rows.size() != std::size_t(v.face[a]->nz)) continue;
    const VecInt3D n = v.face[a]->Resolution();
    const OwnedZLayers own = OwnedLayers(slab, n.z);
    for (std::int32_t k = own.begin; k < own.end; ++k) {
      // The faces the assembly reaches.
      std::int32_t count = 0;
      for (std::int32_t j = 0; j < n.y; ++j)
        for (std::int32_t i = 0; i < n.x; ++i) {
          // The same faces Assemble visits: liquid, with all indices at least 1, so that the
          // neighbour one step back exists. The two must stay in step, because Assemble uses the
          // number as an array index without testing for -1.
          const bool row = k >= 1 && j >= 1 && i >= 1 && state->At(i, j, k) == Grid_Cellstates::kFluid;
          // The -1 has to be written too, as the vector still holds the numbers of the step
          // before.
          local[std::size_t(v.face[a]->Index(i, j, k))] = row ? count++ : -1;
        }
      rows[std::size_t(k)] = count;
    }
  }
}

namespace {

// A merge worker: runs the function it is given.
class MergeWorker : public C4DThread {
 public:
  Bool TestDBreak() override { return FALSE; }  // a merge is never left half done
  void Main() override {
    if (work_) work_();
  }
  const CHAR* GetThreadName() override { return "Viscosity Merge"; }
  EvaluationThreadData& GetThreadData() { return data_; }
  void SetWork(std::function<void()> work) { work_ = std::move(work); }

 private:
  EvaluationThreadData data_;
  std::function<void()> work_;
};

// Rows per merge chunk: the bounds depend on the system alone.
constexpr std::size_t kMergeRows = 1024;
// Below this many entries per thread, starting it costs more than it saves.
constexpr std::size_t kMergeEntriesPerWorker = std::size_t(1) << 14;

}  // namespace

// Checks the pieces against rowEntries_, fixes where each run goes, then copies in chunks that can
// be done in any order. On false, Finish marks the step failed, so neither the solve nor the
// write-back runs.
bool Grid_Viscosity::MergePieces() {
  FixedSparseMatrix& m = cg_.GetFixedMatrix();
  const std::size_t rows = rowEntries_.size();
  // Each piece holds, per component, the rows [rowBegin, rowEnd) in row order: a run of the matrix.
  struct Run {
    std::size_t rowBegin, rowEnd, entries, base;
    const std::uint32_t* column;
    const double* value;
  };
  std::vector<Run> runs;
  for (const Piece& piece : pieces_) {
    if (!piece.used) continue;
    // Start of the current component's entries within the piece, which holds u, v and w one after
    // the other.
    std::size_t from = 0;
    for (int a = 0; a < 3; ++a) {
      const std::size_t count = piece.entries[a];
      if (piece.rowBegin[a] < 0 || piece.rowEnd[a] < piece.rowBegin[a] || std::size_t(piece.rowEnd[a]) > rows ||
          from + count > piece.column.size() || piece.value.size() != piece.column.size())
        return false;
      if (piece.rowEnd[a] > piece.rowBegin[a] || count > 0)
        runs.push_back({std::size_t(piece.rowBegin[a]), std::size_t(piece.rowEnd[a]), count, 0,
                        piece.column.data() + from, piece.value.data() + from});
      from += count;
    }
  }
  // Workers finish u, v and w for their own layers, so their runs interleave: the first worker's v
  // rows come after the last worker's u rows.
  std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.rowBegin < y.rowBegin; });
  // Every row has exactly one writer, and a run's rows count its entries; anything else leaves the
  // system unsolved.
  const std::size_t chunks = (rows + kMergeRows - 1) / kMergeRows;
  // The running sum tells each chunk where its entries begin, so it can be filled without waiting
  // for the one before.
  std::vector<std::size_t> chunkBase(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    std::size_t sum = 0;
    for (std::size_t r = c * kMergeRows, end = std::min(rows, r + kMergeRows); r < end; ++r) sum += rowEntries_[r];
    chunkBase[c + 1] = chunkBase[c] + sum;
  }
  std::size_t placed = 0, lastRow = 0;
  for (Run& run : runs) {
    if (run.rowBegin < lastRow) return false;
    std::size_t sum = 0;
    for (std::size_t r = run.rowBegin; r < run.rowEnd; ++r) sum += rowEntries_[r];
    if (sum != run.entries) return false;
    run.base = placed;  // rows between runs have no entries, so the runs' entries lie back to back
    placed += run.entries;
    lastRow = run.rowEnd;
  }
  const std::size_t total = chunkBase[chunks];
  if (placed != total) return false;
  // Rows outside every run have no entries (placed == total), so a run's first entry sits at the
  // sum of the runs before it.
  m.rows = rows;
  m.rowStart.resize(rows + 1);
  m.column.resize(total);
  m.value.resize(total);
  // Row starts and entries of chunk c: only data movement, so the result is the same whoever does it.
  auto merge = [&](std::size_t c) {
    const std::size_t rBegin = c * kMergeRows, rEnd = std::min(rows, rBegin + kMergeRows);
    std::size_t at = chunkBase[c];
    for (std::size_t r = rBegin; r < rEnd; ++r) {
      m.rowStart[r] = at;
      at += rowEntries_[r];
    }
    const std::size_t eBegin = chunkBase[c], eEnd = chunkBase[c + 1];
    // The first run that ends after eBegin. Runs of 100 and 50 entries end at 100 and 150, so a
    // chunk starting at entry 100 begins with the second run.
    auto run = std::upper_bound(runs.begin(), runs.end(), eBegin,
                                [](std::size_t e, const Run& x) { return e < x.base + x.entries; });
    for (; run != runs.end() && run->base < eEnd; ++run) {
      // Clips the run to the chunk, since either can span several of the other. For a run at base
      // 100 with 50 entries and a chunk of 120 to 140, the run's entries 20 to 39 are copied.
      const std::size_t lo = std::max(eBegin, run->base), hi = std::min(eEnd, run->base + run->entries);
      if (lo >= hi) continue;
      std::copy(run->column + (lo - run->base), run->column + (hi - run->base), m.column.begin() + std::ptrdiff_t(lo));
      std::copy(run->value + (lo - run->base), run->value + (hi - run->base), m.value.begin() + std::ptrdiff_t(lo));
    }
  };
  // No chunk writes this closing entry, yet the end of the last row is read from it.
  m.rowStart[rows] = total;
  LONG workers = GetScene() ? GetScene()->GetThreadCount() : 1;
  // The entry count caps the threads as well: 40000 entries allow 40000 / 16384 + 1 = 3.
  workers = std::clamp<LONG>(workers, 1, LONG(std::min<std::size_t>({std::size_t(MAX_WORKER_THREADS), chunks,
                                                                        total / kMergeEntriesPerWorker + 1})));
  if (workers <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) merge(c);
    return true;
  }
  // Each fetch_add hands a chunk number to exactly one thread. Relaxed order is enough, because
  // the counter only deals out numbers and the chunks write separate ranges.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) merge(c);
  };
  auto pool = std::make_unique<CustomControlThread<MergeWorker, EvaluationThreadData>>();
  for (LONG i = 0; i < workers; ++i) pool->GetWorker(i).SetWork(work);
  if (pool->Start(EvaluationThreadData{}, workers)) pool->StartAndWait();
  work();  // whatever the workers left, all of it when none could start
  return true;
}

// For each cell with a closed face at its index, takes the motion of a nearby moving volume at the
// cell's centre and stores one component on each of the three faces. Assemble and WriteBack later
// read these values at closed faces.
void Grid_Viscosity::SolidVelocities(const MPdata& slab) {
  const View& v = view_;
  const Grid<unsigned char>* const* st = v.state;
  if (!st[0] || !st[1] || !st[2]) return;
  const GridSpace& s = v.face[0]->placement;
  const double dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  const double cell = static_cast<double>(s.cellSize);
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    // Leaves out the two lowest layers and the highest along each axis: with 64 cells, indices 2
    // to 62 are visited.
    lo[a] = std::max(slab.slabStart[a], 2);
    hi[a] = std::min(slab.slabEnd[a], v.cells[a] - 1);
  }
  for (std::int32_t k = lo.z; k < hi.z; ++k) {
    if (slab.parentThread && slab.parentThread->TestBreak()) return;
    for (std::int32_t j = lo.y; j < hi.y; ++j)
      for (std::int32_t i = lo.x; i < hi.x; ++i) {
        if (st[0]->At(i, j, k) != Grid_Cellstates::kClosed && st[1]->At(i, j, k) != Grid_Cellstates::kClosed &&
            st[2]->At(i, j, k) != Grid_Cellstates::kClosed)
          continue;
        const Vec3D<double> p(s.scaledOrigin.x + (i + 0.5) * s.cellSizeAxis.x,
                              s.scaledOrigin.y + (j + 0.5) * s.cellSizeAxis.y,
                              s.scaledOrigin.z + (k + 0.5) * s.cellSizeAxis.z);
        Vec3D<double> velocity;
        if (dt > 0.0)
          for (const VolumeBase* volume : volumes_) {
            const Mesh* mesh = VolumeSourceMesh(volume);
            if (!volume->IsEnabledState() || !mesh || mesh->IsStaticRigidBody()) continue;
            // The negated form skips a volume whose distance is NaN as well as one a cell or more
            // away.
            if (!(volume->SampleDistance(p) < cell)) continue;
            Vec3D<double> linear, angular, tangential, copy;
            mesh->GetRigidMotionAtPoint(p, linear, angular, tangential, copy);
            // The motion covers the whole step, so dividing by its length makes it a velocity: 3
            // units in 0.04 s give 75 per second.
            velocity = (linear + tangential) / dt;  // the last such volume wins
          }
        for (int c = 0; c < 3; ++c) v.solid[c]->At(i, j, k) = velocity[c];
      }
  }
}

// A linked channel replaces the constant entirely and is not scaled by kScale. If it is no
// ScalarChannelD the cells get 0, not mu_.
void Grid_Viscosity::CellViscosities(const MPdata& slab) {
  const View& v = view_;
  const OwnedZLayers own = OwnedLayers(slab, v.cells.z);
  auto* channel = dynamic_cast<ScalarChannelD*>(channel_);
  const GridSpace& s = v.face[0]->placement;
  const double mu = Admissible(mu_);
  for (std::int32_t k = own.begin; k < own.end; ++k)
    for (std::int32_t j = 0; j < v.cells.y; ++j)
      for (std::int32_t i = 0; i < v.cells.x; ++i) {
        double value = mu;
        if (channel_) {
          // Another grid may lie on other cells: sampled at this cell's centre, clamped to it.
          const Vec3D<double> p(s.scaledOrigin.x + (i + 0.5) * s.cellSizeAxis.x,
                                s.scaledOrigin.y + (j + 0.5) * s.cellSizeAxis.y,
                                s.scaledOrigin.z + (k + 0.5) * s.cellSizeAxis.z);
          value = Admissible(channel ? channel->Sample(p) : 0.0);
        }
        // x runs fastest, and Assemble reads with the same formula: in 64 x 64 x 64 cells, (3, 2,
        // 1) is (1 * 64 + 2) * 64 + 3 = 4227.
        cellMu_[std::size_t((std::int64_t(k) * v.cells.y + j) * v.cells.x + i)] = value;
      }
}

// Builds one equation per liquid face: face volume times new velocity, minus the viscous terms,
// equals face volume times old velocity. Two coupled faces use the same cell or edge weight in
// both their rows, which keeps the matrix symmetric, as conjugate gradients require; a change to
// one coefficient needs its counterpart.
void Grid_Viscosity::Assemble(std::int32_t a, std::int32_t zBegin, std::int32_t zEnd, Piece& piece) {
  const View& v = view_;
  const EGrid<double, double>& face = *v.face[a];
  const Grid<unsigned char>& state = *v.state[a];
  const VecInt3D n = face.Resolution();
  const VecInt3D cells = v.cells;
  std::vector<double>& rhs = cg_.GetRhs();
  const VecInt3D ea = Unit(a);
  const std::vector<std::int64_t>& start = layerStart_[std::size_t(a)];
  piece.rowBegin[a] = start[std::size_t(zBegin)];
  piece.rowEnd[a] = start[std::size_t(zEnd)];
  const std::size_t first = piece.column.size();

  auto cellMu = [&](VecInt3D p) {
    // The last face along an axis has a cell index beyond the grid, which takes the viscosity of
    // the nearest border cell: with 64 cells, index 64 reads 63.
    for (int d = 0; d < 3; ++d) p[d] = std::clamp(p[d], 0, cells[d] - 1);
    return cellMu_[std::size_t((std::int64_t(p.z) * cells.y + p.y) * cells.x + p.x)];
  };
  // (column, value) pairs of one row, sorted and stored once the row is complete.
  struct Entry {
    std::uint32_t column;
    double value;
  };
  // Room for the largest row: 2 normal neighbours, 6 shear neighbours for each of the 2 other axes
  // and the diagonal make 15.
  Entry row[16];

  for (std::int32_t k = std::max(zBegin, 1); k < zEnd; ++k)
    for (std::int32_t j = 1; j < n.y; ++j)
      for (std::int32_t i = 1; i < n.x; ++i) {
        if (state.At(i, j, k) != Grid_Cellstates::kFluid) continue;
        const VecInt3D p(i, j, k);
        const std::int64_t r = RowAt(a, p);
        int count = 0;
        double diagonal = Fraction(v.faceVolume[a], p);
        double b = diagonal * face.At(i, j, k);
        // A neighbour of component c at q with coefficient s * gamma in this row's equation.
        auto couple = [&](int c, const VecInt3D& q, double entry) {
          if (entry == 0.0) return;
          const Grid<unsigned char>* st = v.state[c];
          if (!Inside(q, st->Resolution())) return;
          switch (st->At(q.x, q.y, q.z)) {
            case Grid_Cellstates::kFluid:
              // A face the assembly does not reach has no unknown: it holds still like air.
              if (const std::int64_t column = RowAt(c, q); column >= 0) row[count++] = {std::uint32_t(column), entry};
              break;
            // A known velocity is no unknown, so its term moves to the right-hand side: a
            // coefficient of -0.2 and a solid velocity of 3 raise b by 0.6.
            case Grid_Cellstates::kClosed: b -= entry * v.solid[c]->At(q.x, q.y, q.z); break;
            default: break;  // air: stress free
          }
        };
        // Normal stress at the cells on either side of the face.
        const double plus = 2.0 * v.c * cellMu(p) * Fraction(v.cellFraction, p);
        const double minus = 2.0 * v.c * cellMu(p - ea) * Fraction(v.cellFraction, p - ea);
        diagonal += plus + minus;
        couple(a, p + ea, -plus);
        couple(a, p - ea, -minus);
        // Shear on the four edges of the face, toward each other axis o.
        for (int o = 0; o < 3; ++o) {
          if (o == a) continue;
          const VecInt3D eo = Unit(o);
          // The sum is the same whichever of the two axes is a, so both components read the same
          // edge grid: x and y give 0, x and z 1, y and z 2.
          const FloatGrid* edges = v.edge[a + o - 1];
          auto edgeMu = [&](const VecInt3D& q) {
            // The mean of the four cells that meet at the edge: one of viscosity 2 among three of
            // 0 gives 0.5.
            return 0.25 * (cellMu(q) + cellMu(q - ea) + cellMu(q - eo) + cellMu(q - ea - eo));
          };
          const double up = v.c * edgeMu(p + eo) * Fraction(edges, p + eo);
          const double down = v.c * edgeMu(p) * Fraction(edges, p);
          diagonal += up + down;
          couple(a, p + eo, -up);
          couple(a, p - eo, -down);
          // The stress at an edge also contains the change of component o along a. The faces of o
          // on either side of the edge therefore enter with opposite signs, and the signs flip
          // between the upper and the lower edge.
          couple(o, p + eo, -up);
          couple(o, p + eo - ea, up);
          couple(o, p, down);
          couple(o, p - ea, -down);
        }
        // Stored even when it is 0, because WriteBack searches for it to recognise an empty
        // equation.
        row[count++] = {std::uint32_t(r), diagonal};
        std::sort(row, row + count, [](const Entry& x, const Entry& y) { return x.column < y.column; });
        for (int e = 0; e < count; ++e) {
          piece.column.push_back(row[e].column);
          piece.value.push_back(row[e].value);
        }
        rowEntries_[std::size_t(r)] = std::uint8_t(count);
        rhs[std::size_t(r)] = b;
      }
  // Only this component's share, as the piece already holds the entries of the components before
  // it.
  piece.entries[a] = piece.column.size() - first;
}

// Each worker writes only the faces inside its own slab, for all three components, and reads the
// shared solution.
void Grid_Viscosity::WriteBack(const MPdata& slab) {
  const View& v = view_;
  const std::vector<double>& x = cg_.GetSolution();
  const FixedSparseMatrix& matrix = cg_.GetFixedMatrix();
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    // The outermost layers are left alone: with 64 cells, indices 1 to 62 are written, and faces
    // beyond them keep their velocity even where the system had a row for them.
    lo[a] = std::max(slab.slabStart[a], 1);
    hi[a] = std::min(slab.slabEnd[a], v.cells[a] - 1);
  }
  for (int c = 0; c < 3; ++c) {
    EGrid<double, double>& face = *v.face[c];
    const Grid<unsigned char>& state = *v.state[c];
    for (std::int32_t k = lo.z; k < hi.z; ++k)
      for (std::int32_t j = lo.y; j < hi.y; ++j)
        for (std::int32_t i = lo.x; i < hi.x; ++i) {
          double& u = face.At(i, j, k);
          switch (state.At(i, j, k)) {
            case Grid_Cellstates::kFluid: {
              // A face with no liquid around it has an empty equation: it keeps its velocity.
              const std::int64_t row = RowAt(c, VecInt3D(i, j, k));
              if (row < 0 || std::size_t(row) >= x.size() || std::size_t(row) >= matrix.rows) break;
              const std::size_t r = std::size_t(row);
              // Looks for the diagonal among the row's few entries and stops there; the solution
              // is taken over only if it is not 0.
              for (std::size_t p = matrix.rowStart[r]; p < matrix.rowStart[r + 1]; ++p)
                if (matrix.column[p] == r) {
                  if (matrix.value[p] != 0.0) u = x[r];
                  break;
                }
              break;
            }
            case Grid_Cellstates::kClosed: u = v.solid[c]->At(i, j, k); break;
            default: break;
          }
        }
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
