#include "fluids/grid_sand.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "constraints/clone_object_list.h"
#include "constraints/constraint.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "fluids/water_solver.h"
#include "host/console.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

const double kSqrt3 = std::sqrt(3.0);

// Union-find over cells, the parents kept in the labels: a cell's parent is an earlier cell of its
// set, so a root is the set's first cell.
std::int64_t RootOf(std::int32_t* parent, std::int64_t c) {
  while (parent[c] != c) {
    parent[c] = parent[parent[c]];
    c = parent[c];
  }
  return c;
}

void Join(std::int32_t* parent, std::int64_t a, std::int64_t b) {
  a = RootOf(parent, a);
  b = RootOf(parent, b);
  if (a != b) parent[std::max(a, b)] = std::int32_t(std::min(a, b));
}

// A prefetch the optimiser keeps: it dropped the builtin's from the region loops.
inline void FetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

template <class T>
std::unique_ptr<Grid<T>> CopyOf(const std::unique_ptr<Grid<T>>& g) {
  return g ? std::make_unique<Grid<T>>(*g) : nullptr;
}

Vec3D<double> Cross(const Vec3D<double>& a, const Vec3D<double>& b) {
  return Vec3D<double>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Solves the symmetric system m w = b (m: xx, yy, zz, xy, xz, yz) by Cramer's rule; (0, 0, 0)
// when it is singular.
Vec3D<double> SolveSymmetric(const double m[6], const Vec3D<double>& b) {
  const double a = m[0], e = m[1], i = m[2], bb = m[3], c = m[4], f = m[5];
  const double c00 = e * i - f * f, c01 = c * f - bb * i, c02 = bb * f - c * e;
  const double det = a * c00 + bb * c01 + c * c02;
  if (!(std::abs(det) > 0.0) || !std::isfinite(det)) return {};
  const double c11 = a * i - c * c, c12 = bb * c - a * f, c22 = a * e - bb * bb;
  return Vec3D<double>((c00 * b.x + c01 * b.y + c02 * b.z) / det, (c01 * b.x + c11 * b.y + c12 * b.z) / det,
                       (c02 * b.x + c12 * b.y + c22 * b.z) / det);
}

}  // namespace

// ---- SandPortData

Grid_Sand::SandPortData& Grid_Sand::SandPortData::operator=(const SandPortData& other) {
  if (this == &other) return *this;
  Clear();
  iPortData::operator=(other);
  return *this;
}

void Grid_Sand::SandPortData::Clear() {
  for (LONG port : {kVelocity, kSolver, kDensity}) RemovePort(port);
  FinishConstraints(constraints);
  DeleteObjects(constraints);
}

// ---- Grid_Sand

Grid_Sand::Grid_Sand(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStage, kPriority);
  SetIterationCount(kPhaseCount);
}

Grid_Sand::Grid_Sand(const Grid_Sand& other) : iObject(other) { CopyFields(other); }

Grid_Sand& Grid_Sand::operator=(const Grid_Sand& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

void Grid_Sand::CopyFields(const Grid_Sand& other) {
  ports_ = other.ports_;
  friction_ = other.friction_;
  yieldScale_ = other.yieldScale_;
  wallFriction_ = other.wallFriction_;
  cohesion_ = other.cohesion_;
  density_ = other.density_;
  std::copy(std::begin(other.slabStart_), std::end(other.slabStart_), slabStart_);
  std::copy(std::begin(other.slabEnd_), std::end(other.slabEnd_), slabEnd_);
  slabCount_ = other.slabCount_;
  regions_ = other.regions_;
  for (std::size_t c = 0; c < stress_.size(); ++c) stress_[c] = CopyOf(other.stress_[c]);
  states_ = CopyOf(other.states_);
  labels_ = CopyOf(other.labels_);
  rigidCount_ = other.rigidCount_;
  slidingCount_ = other.slidingCount_;
  rigidPerWorker_ = other.rigidPerWorker_;
  slidingPerWorker_ = other.slidingPerWorker_;
  wallAxis_ = other.wallAxis_;
  ranRigidWork_ = other.ranRigidWork_;
  passCount_ = other.passCount_;
  toldGas_ = other.toldGas_;
  view_ = other.view_;
}

Grid_Sand::~Grid_Sand() {
  Grid_Sand::FreeData(false);
  ports_.Clear();
}

void Grid_Sand::DeleteGrids() {
  for (auto& g : stress_) g.reset();
  states_.reset();
  labels_.reset();
}

void Grid_Sand::Reset() {
  if (states_) states_->FillCells(kNoSand);
  if (labels_) labels_->FillCells(-1);
  for (auto& g : stress_)
    if (g) g->FillCells(0.0);
}

void Grid_Sand::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  DeleteGrids();
  regions_.clear();
  regions_.shrink_to_fit();
  std::vector<std::int32_t>().swap(sweep_);
  for (std::vector<std::int64_t>& b : bucket_) std::vector<std::int64_t>().swap(b);
  std::vector<std::int32_t>().swap(sweepStart_);
  Region().swap(ordered_);
}

bool Grid_Sand::ReadParameters(int flags) {
  SetClassDefaults(1u << kStage, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  friction_ = handle_.GetDouble(kParamFriction, 0.0);
  yieldScale_ = handle_.GetDouble(kParamYieldSlope, 0.0) * friction_;
  wallFriction_ = handle_.GetDouble(kParamWallFriction, 0.0);
  cohesion_ = handle_.GetDouble(kParamCohesion, 0.0);
  density_ = 1.0;
  return true;
}

bool Grid_Sand::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  ports_.Clear();
  if (!scene_) return true;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* container = handle_.GetObjectLink(kParamSolver, doc);
  iBase* solver = container ? FindInScene(scene_, container, kCategorySolver) : nullptr;
  // A gas container has no surface and no free-surface pressure: Prepare tells, once.
  ports_.SetPort(SandPortData::kSolver, solver);
  if (auto* liquid = dynamic_cast<WaterSolver*>(solver)) {
    ports_.SetPort(SandPortData::kVelocity, liquid->GetVelocityChannel());
    density_ = liquid->GetProjection().GetDensity();
  }
  iBase* channel = nullptr;
  if (BaseObject* op = handle_.GetObjectLink(kParamDensityChannel, doc))
    channel = FindInScene(scene_, op, kCategoryChannel, kDataBitScalar);
  if (!channel && container) {
    // The liquid's own density channel, as its projection links it.
    C4D_InterfaceHandler link(container);
    if (BaseObject* op = link.GetObjectLink(Grid_Incompressibility::kParamDensityChannel, doc))
      channel = FindInScene(scene_, op, kCategoryChannel, kDataBitScalar);
  }
  ports_.SetPort(SandPortData::kDensity, dynamic_cast<ScalarChannelD*>(channel));
  return true;
}

void Grid_Sand::ReleaseLinks() {
  ports_.Clear();
  iObject::ReleaseLinks();
}

void Grid_Sand::SyncDirtyState() {
  iObject::SyncDirtyState();
  const FrameTimeRecord* time = GetFrameTime();
  if (scene_ && scene_->HasSceneState(kSceneTimeChanged) && time && time->simulatedTime > 0.0) MarkDirty(false);
}

WaterSolver* Grid_Sand::Solver() const {
  return dynamic_cast<WaterSolver*>(static_cast<iBase*>(ports_.GetPort(SandPortData::kSolver)));
}

void Grid_Sand::TellNeedsLiquid() {
  if (toldGas_) return;
  toldGas_ = true;
  String name;
  handle_.GetName(name);
  GePrint("Tolum: " + name + ": sand needs a liquid container; the linked gas container is left as it is");
}

Grid_Sand::View Grid_Sand::MakeView() {
  View v;
  WaterSolver* solver = Solver();
  auto* velocity = static_cast<VelocityChannel*>(ports_.GetPort(SandPortData::kVelocity));
  if (!solver || !velocity) return v;
  for (int c = 0; c < 3; ++c) {
    v.face[c] = velocity->GetGrid(c);
    if (!v.face[c] || !v.face[c]->HasCells()) return v;
  }
  v.cells = v.face[0]->Resolution() - VecInt3D(1, 0, 0);
  if (v.face[1]->Resolution() != v.cells + VecInt3D(0, 1, 0) || v.face[2]->Resolution() != v.cells + VecInt3D(0, 0, 1))
    return v;
  if (v.cells.x < 1 || v.cells.y < 1 || v.cells.z < 1) return v;
  if (Grid_VolumeFractions* fractions = solver->GetSolidFractions()) {
    bool all = true;
    for (int c = 0; c < 3; ++c) {
      v.open[c] = fractions->GetFractionGrid(c, Grid_VolumeFractions::kKindFace);
      all = all && v.open[c] && v.open[c]->HasCells() && v.open[c]->Resolution() == v.face[c]->Resolution();
    }
    if (!all) std::fill(std::begin(v.open), std::end(v.open), nullptr);
  }
  const FaceGrid* phi = solver->GetSurfaceGrid();
  v.surface = phi && phi->HasCells() && phi->Resolution() == v.cells ? phi : nullptr;
  const std::int64_t count = std::int64_t(v.cells.x) * v.cells.y * v.cells.z;
  Grid_Incompressibility_FreeSurface& projection = solver->GetFreeSurfaceProjection();
  if (projection.GetSolverChoice() == Grid_Incompressibility::kGaussSeidel) {
    const Grid<double>* p = projection.GetGaussSolver().GetPressure();
    if (p && p->HasCells() && p->count == count) v.pressure = p->cells;
  } else {
    const std::vector<double>& x = projection.GetCGSolver().GetSolution();
    if (std::int64_t(x.size()) == count) v.pressure = x.data();
  }
  if (auto* channel = static_cast<ScalarChannelD*>(ports_.GetPort(SandPortData::kDensity))) {
    const FaceGrid* g = channel->GetGrid(0);
    const GridSpace& s = v.face[0]->placement;
    // Another placement is sampled at the cell centres; it is never indexed by our cells.
    if (g && g->HasCells() && g->Resolution() == v.cells && g->placement.scaledOrigin == s.scaledOrigin &&
        g->placement.cellSizeAxis == s.cellSizeAxis && GetCellSampleOffset(*g) == Vec3D<double>(0.5, 0.5, 0.5))
      v.densityGrid = g;
    else if (g && g->HasCells())
      v.densityChannel = channel;
  }
  const GridSpace& s = v.face[0]->placement;
  v.origin = s.scaledOrigin;
  v.h = s.cellSizeAxis;
  const GridSpace* scene = GetSceneSettings();
  v.dx = static_cast<double>(scene ? scene->cellSize : s.cellSize);
  v.dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  v.valid = v.dx > 0.0 && v.dt > 0.0;
  return v;
}

void Grid_Sand::Prepare(int flags) {
  SetState(kStateDataReady, false);
  iBase* linked = static_cast<iBase*>(ports_.GetPort(SandPortData::kSolver));
  if (linked && !Solver()) TellNeedsLiquid();
  const FrameTimeRecord* time = GetFrameTime();
  if (!Solver() || !ports_.GetPort(SandPortData::kVelocity) || !time || time->simulatedTime <= 0.0) return;
  density_ = Solver()->GetProjection().GetDensity();
  view_ = MakeView();
  if (!view_.valid) return;
  const VecInt3D& n = view_.cells;
  bool fresh = false;
  for (auto& g : stress_)
    if (!g || g->Resolution() != n) {
      g = std::make_unique<Grid<double>>(n, 60);
      fresh = true;
    }
  if (!states_ || states_->Resolution() != n) {
    states_ = std::make_unique<Grid<std::int32_t>>(n, 60);
    fresh = true;
  }
  if (!labels_ || labels_->Resolution() != n) {
    labels_ = std::make_unique<Grid<std::int32_t>>(n, 60);
    fresh = true;
  }
  for (auto& g : stress_)
    if (!g->HasCells()) return DeleteGrids();
  if (!states_->HasCells() || !labels_->HasCells()) return DeleteGrids();
  if (fresh) Reset();
  // Phase 0 writes every interior cell (air and gated cells included) and nothing writes the
  // border, so grids kept from the last step need no reset.
  regions_.clear();
  rigidCount_ = slidingCount_ = 0;
  passCount_ = 0;
  ranRigidWork_ = false;
  FinishConstraints(ports_.constraints);
  DeleteObjects(ports_.constraints);
  if (scene_) CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  CloneObjectList(ports_.constraints);
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

void Grid_Sand::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  slabCount_ = 0;
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  if (!states_ || !view_.valid || !SplitGridSlabs(slabStart_, slabEnd_, view_.cells, false, threads, &slabCount_))
    SetState(kStateDataReady, false);
}

bool Grid_Sand::NextIteration() {
  const bool ready = HasState(kStateDataReady) && states_;
  if (iterationIndex_ == kPhaseWall && wallAxis_ < 2 && ready) {
    ++wallAxis_;
    ++passCount_;
    return true;
  }
  if (!iObject::NextIteration()) return false;
  if (iterationIndex_ == kPhaseStress) {
    rigidPerWorker_.fill(0);
    slidingPerWorker_.fill(0);
    rigidCount_ = slidingCount_ = 0;
    ranRigidWork_ = false;
  } else if (iterationIndex_ == kPhaseRigid) {
    rigidCount_ = slidingCount_ = 0;
    for (std::int32_t w = 0; w < kMaxGridSlabs; ++w) {
      rigidCount_ += rigidPerWorker_[std::size_t(w)];
      slidingCount_ += slidingPerWorker_[std::size_t(w)];
    }
    if (ready && rigidCount_ > 0) {
      ranRigidWork_ = true;
      LabelRigidRegions();
      ApplyRigidMotion();
    }
    iterationIndex_ = SWORD(slidingCount_ < 1 ? kPhaseWall : kPhaseSliding);
  }
  if (iterationIndex_ == kPhaseWall) wallAxis_ = 0;
  ++passCount_;
  return true;
}

void Grid_Sand::Execute(EvaluationThreadData& data) {
  const LONG w = data.threadIndex;
  if (!HasState(kStateDataReady) || !IsDirty() || !states_ || w < 0 || w >= slabCount_) return;
  const VecInt3D& start = slabStart_[w];
  const VecInt3D& end = slabEnd_[w];
  switch (iterationIndex_) {
    case kPhaseStress: ComputeSandStress(start, end, w); break;
    case kPhaseSliding: ApplySlidingFriction(start, end); break;
    case kPhaseWall: ApplyWallFriction(wallAxis_, start, end, w == slabCount_ - 1); break;
    default: break;
  }
}

// The step's grids stay for the next substep (fresh pages every substep cost more than the step's
// own passes); FreeData frees them.
void Grid_Sand::Finish() {
  FinishConstraints(ports_.constraints);
  DeleteObjects(ports_.constraints);
  regions_.clear();
  SetState(kStateDataReady, false);
}

Vec3D<double> Grid_Sand::CellCentre(std::int32_t i, std::int32_t j, std::int32_t k) const {
  return Vec3D<double>(view_.origin.x + (i + 0.5) * view_.h.x, view_.origin.y + (j + 0.5) * view_.h.y,
                       view_.origin.z + (k + 0.5) * view_.h.z);
}

double Grid_Sand::CellDensity(std::int32_t i, std::int32_t j, std::int32_t k, std::int64_t c) const {
  if (view_.densityGrid) return view_.densityGrid->cells[c];
  if (view_.densityChannel) return view_.densityChannel->Sample(CellCentre(i, j, k));
  return density_;
}

namespace {

// Inlined into the stress pass: called, it read the strain rate back in pairs the pass had just
// stored one by one, a store-forwarding stall on every cell.
[[gnu::always_inline]] inline std::int32_t ClassifyStress(const double D[6], double s, double p, double factor,
                                                          double friction, double yieldScale, double cohesion,
                                                          double stress[6]) {
  enum : int { kXX = Grid_Sand::kXX, kYY = Grid_Sand::kYY, kZZ = Grid_Sand::kZZ };
  enum : int { kXY = Grid_Sand::kXY, kXZ = Grid_Sand::kXZ, kYZ = Grid_Sand::kYZ };
  double sigma[6];
  for (int c = 0; c < 6; ++c) sigma[c] = s * D[c];
  const double m = s * (D[kXX] + D[kYY] + D[kZZ]) / 3.0;
  const double dev = (sigma[kXX] - m) * (sigma[kXX] - m) + (sigma[kYY] - m) * (sigma[kYY] - m) +
                     (sigma[kZZ] - m) * (sigma[kZZ] - m) +
                     2.0 * (sigma[kXY] * sigma[kXY] + sigma[kXZ] * sigma[kXZ] + sigma[kYZ] * sigma[kYZ]);
  const double tau = std::sqrt(dev) / std::sqrt(2.0) * factor;
  if (kSqrt3 * tau >= yieldScale * m + cohesion && p != 0.0) {
    const double norm = std::sqrt(D[kXX] * D[kXX] + D[kYY] * D[kYY] + D[kZZ] * D[kZZ] +
                                  2.0 * (D[kXY] * D[kXY] + D[kXZ] * D[kXZ] + D[kYZ] * D[kYZ]));
    // Without a strain rate there is no direction to slide in: no sliding stress.
    const double scale = norm > 0.0 ? -kSqrt3 * friction * p / norm : 0.0;
    for (int c = 0; c < 6; ++c) stress[c] = scale * D[c];
    return Grid_Sand::kSliding;
  }
  for (int c = 0; c < 6; ++c) stress[c] = sigma[c];
  return Grid_Sand::kRigid;
}

}  // namespace

std::int32_t Grid_Sand::ClassifyCell(const double D[6], double s, double p, double factor, double friction,
                                     double yieldScale, double cohesion, double stress[6]) {
  return ClassifyStress(D, s, p, factor, friction, yieldScale, cohesion, stress);
}

void Grid_Sand::ComputeSandStress(const VecInt3D& start, const VecInt3D& end, LONG thread) {
  const View& v = view_;
  const std::int64_t nx = v.cells.x, ny = v.cells.y;
  const std::int64_t uy = nx + 1, uz = (nx + 1) * ny;
  const std::int64_t vy = nx, vz = nx * (ny + 1);
  const std::int64_t cy = nx, cz = nx * ny;
  const double* U = v.face[0]->cells;
  const double* V = v.face[1]->cells;
  const double* W = v.face[2]->cells;
  double* S[6];
  for (int c = 0; c < 6; ++c) S[c] = stress_[std::size_t(c)]->cells;
  std::int32_t* state = states_->cells;
  std::int32_t* label = labels_->cells;
  const double dx = v.dx, inv = 1.0 / dx, inv8 = 0.5 / (4.0 * dx);
  const double sFactor = -dx * dx / v.dt;
  std::int32_t rigid = 0, sliding = 0;
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      std::int64_t c = (k * ny + j) * nx + start.x;
      std::int64_t u0 = (k * ny + j) * uy + start.x;
      std::int64_t v0 = (k * (ny + 1) + j) * vy + start.x;
      for (std::int32_t i = start.x; i < end.x; ++i, ++c, ++u0, ++v0) {
        if (v.surface && static_cast<float>(v.surface->cells[c]) >= 0.0f) {
          // Air stays air from step to step: only what changed is written, so its cache lines
          // need not go back to memory.
          if (label[c] != -1) label[c] = -1;
          if (state[c] != kNoSand) state[c] = kNoSand;
          for (int q = 0; q < 6; ++q)
            if (std::bit_cast<std::uint64_t>(S[q][c]) != 0) S[q][c] = 0.0;
          continue;
        }
        label[c] = -1;
        state[c] = kNoSand;
        const std::int64_t w0 = c;  // w shares the cells' layout below its extra top layer
        double D[6];
        D[kXX] = (U[u0 + 1] - U[u0]) * inv;
        D[kYY] = (V[v0 + vy] - V[v0]) * inv;
        D[kZZ] = (W[w0 + cz] - W[w0]) * inv;
        D[kXY] = (V[v0 + 1] + V[v0 + 1 + vy] - V[v0 - 1] - V[v0 - 1 + vy] + U[u0 + uy] + U[u0 + 1 + uy] - U[u0 - uy] -
                  U[u0 + 1 - uy]) * inv8;
        D[kXZ] = (W[w0 + 1] + W[w0 + 1 + cz] - W[w0 - 1] - W[w0 - 1 + cz] + U[u0 + uz] + U[u0 + 1 + uz] - U[u0 - uz] -
                  U[u0 + 1 - uz]) * inv8;
        D[kYZ] = (W[w0 + cy] + W[w0 + cy + cz] - W[w0 - cy] - W[w0 - cy + cz] + V[v0 + vz] + V[v0 + vy + vz] -
                  V[v0 - vz] - V[v0 + vy - vz]) * inv8;
        double factor = 1.0;
        if (!ports_.constraints.empty()) {
          EvaluateConstraints(this, ports_.constraints, CellCentre(i, j, k), factor, thread);
          // A cell the constraints leave alone keeps its strain rate as its stress.
          if (factor == 0.0) {
            for (int q = 0; q < 6; ++q) S[q][c] = D[q];
            continue;
          }
        }
        const double rho = CellDensity(i, j, k, c);
        const double p = v.pressure ? v.pressure[c] : 0.0;
        double out[6];
        const std::int32_t st =
            ClassifyStress(D, rho * sFactor, p, factor, friction_, yieldScale_, cohesion_, out);
        for (int q = 0; q < 6; ++q) S[q][c] = out[q];
        state[c] = st;
        (st == kSliding ? sliding : rigid) += 1;
      }
    }
  if (rigid > 0 && HasOpenFractions()) JoinRigidCells(start, end);
  rigidPerWorker_[std::size_t(thread)] = rigid;
  slidingPerWorker_[std::size_t(thread)] = sliding;
}

// The rigid cells of a slab, just classified, joined with their rigid neighbours below them in the
// slab, in cell order.
void Grid_Sand::JoinRigidCells(const VecInt3D& start, const VecInt3D& end) {
  const std::int64_t nx = view_.cells.x, ny = view_.cells.y, slice = nx * ny;
  const std::int32_t* state = states_->cells;
  std::int32_t* label = labels_->cells;
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      std::int64_t c = (k * ny + j) * nx + start.x;
      for (std::int32_t i = start.x; i < end.x; ++i, ++c) {
        if (state[c] != kRigid) continue;
        label[c] = std::int32_t(c);
        // The root of c's set so far, which no other join moves meanwhile.
        std::int64_t root = c;
        auto join = [&](std::int64_t n) {
          const std::int64_t other = RootOf(label, n);
          if (other < root) {
            label[root] = std::int32_t(other);
            root = other;
          } else if (other > root) {
            label[other] = std::int32_t(root);
          }
        };
        if (i > start.x && state[c - 1] == kRigid) join(c - 1);
        if (j > start.y && state[c - nx] == kRigid) join(c - nx);
        if (k > start.z && state[c - slice] == kRigid) join(c - slice);
      }
    }
}

// Regions grow in the order of repeated full sweeps (x fastest, a cell joining when a face
// neighbour already belongs, within the same sweep too), which fixes the order of the sums and of
// the face writes of the rigid motion. Regions are numbered by their first cell, which seeds them.
// When every cell of a region is reached from its seed by steps to later cells, the first sweep
// takes them all and the region's order is the cell order: that is the case exactly when the seed
// is its only cell without a rigid neighbour below it (a cell's neighbours below lead, step by
// step, down to such a cell). The cells are joined by union-find, each slab's in the stress pass
// and across slabs here, the parent of a cell always an earlier cell of its region, so one pass in
// cell order labels them whatever the slabs were.
void Grid_Sand::LabelRigidRegions() {
  regions_.clear();
  if (!HasOpenFractions()) return;
  const std::int64_t nx = view_.cells.x, ny = view_.cells.y, nz = view_.cells.z;
  if (nz < 3) return;
  const std::int64_t slice = nx * ny;
  const std::int32_t* state = states_->cells;
  std::int32_t* label = labels_->cells;
  // The slabs joined their own cells in the stress pass; the cells on a slab's lower face join
  // those below them here.
  for (std::int32_t w = 1; w < slabCount_; ++w)
    for (std::int32_t y = slabStart_[w].y; y < slabEnd_[w].y; ++y) {
      std::int64_t c = (std::int64_t(slabStart_[w].z) * ny + y) * nx + slabStart_[w].x;
      for (std::int32_t x = slabStart_[w].x; x < slabEnd_[w].x; ++x, ++c)
        if (state[c] == kRigid && state[c - slice] == kRigid) Join(label, c, c - slice);
    }
  std::vector<std::int32_t> swept;  // regions that need the sweeps' order
  std::vector<bool> isSwept;
  for (std::int64_t z = 1; z + 1 < nz; ++z)
    for (std::int64_t y = 0; y < ny; ++y) {
      std::int64_t c = (z * ny + y) * nx;
      for (std::int64_t x = 0; x < nx; ++x, ++c) {
        if (state[c] != kRigid) continue;
        // The parent is earlier, so it holds its region already.
        const std::int32_t parent = label[c];
        std::int32_t L;
        if (parent == c) {
          L = std::int32_t(regions_.size());
          regions_.emplace_back();
          isSwept.push_back(false);
        } else {
          L = label[parent];
          if (!isSwept[std::size_t(L)] && state[c - 1] != kRigid && state[c - nx] != kRigid &&
              state[c - slice] != kRigid) {
            isSwept[std::size_t(L)] = true;
            swept.push_back(L);
          }
        }
        label[c] = L;
        regions_[std::size_t(L)].push_back(RegionCell{std::int32_t(x), std::int32_t(y), std::int32_t(z), std::int32_t(c)});
      }
    }
  for (const std::int32_t L : swept) SweepOrder(regions_[std::size_t(L)]);
}

// A 0-1 breadth-first search from the seed: the sweep a cell joins in is a shortest path, a step
// to a later cell costing nothing, to an earlier one a sweep. The seed is the region's first cell,
// so it and every cell it reaches by later steps join in the first sweep. The cells come in cell
// order; counted out by sweep they stay in it, which gives the sweeps' order without a sort.
void Grid_Sand::SweepOrder(Region& region) {
  const std::int64_t nx = view_.cells.x, ny = view_.cells.y, nz = view_.cells.z;
  const std::int64_t slice = nx * ny, count = slice * nz;
  // -1 outside a search: no neighbour outside the region ever takes a sweep.
  if (sweep_.size() != std::size_t(count)) sweep_.assign(std::size_t(count), -1);
  std::int32_t* sweep = sweep_.data();
  constexpr std::int32_t kUnswept = std::numeric_limits<std::int32_t>::max();
  for (const RegionCell& cell : region) sweep[cell.index] = kUnswept;
  // A cell is pushed at most once as it gets a later sweep and once as it gets its final one, so
  // the lists never outgrow twice the region; pushes are stores whose end moves only when taken.
  const std::size_t room = 2 * region.size() + 8;
  for (std::vector<std::int64_t>& b : bucket_)
    if (b.size() < room) b.resize(room);
  std::int64_t* now = bucket_[0].data();
  std::int64_t* later = bucket_[1].data();
  const std::int64_t seed = region.front().index;
  sweep[seed] = 0;
  std::size_t nowCount = 1, laterCount = 0;
  now[0] = seed;
  std::int32_t last = 0;
  for (std::int32_t t = 0; nowCount > 0; ++t) {
    // A sweep is done before the next starts, in any order within it, so each cell leaves with its
    // final sweep.
    while (nowCount > 0) {
      const std::int64_t c = now[--nowCount];
      if (sweep[c] != t) continue;  // joined an earlier sweep since
      last = t;
      const std::int32_t back = t + 1;
      for (const std::int64_t d : {slice, nx, std::int64_t(1)}) {
        const std::int64_t n = c + d;
        const std::int32_t s = sweep[n];
        now[nowCount] = n;
        nowCount += s > t;
        sweep[n] = std::min(s, t);
      }
      for (const std::int64_t d : {slice, nx, std::int64_t(1)}) {
        const std::int64_t n = c - d;
        const std::int32_t s = sweep[n];
        later[laterCount] = n;
        laterCount += s > back;
        sweep[n] = std::min(s, back);
      }
    }
    std::swap(now, later);
    std::swap(nowCount, laterCount);
  }
  std::vector<std::int32_t>& start = sweepStart_;
  start.assign(std::size_t(last) + 2, 0);
  for (const RegionCell& cell : region) ++start[std::size_t(sweep[cell.index]) + 1];
  for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
  Region& ordered = ordered_;
  ordered.resize(region.size());
  for (const RegionCell& cell : region) ordered[std::size_t(start[std::size_t(sweep[cell.index])]++)] = cell;
  for (const RegionCell& cell : region) sweep[cell.index] = -1;
  std::swap(region, ordered);
}

// Each region moves as a rigid body: the velocity of its centre of mass plus the rotation its
// angular momentum gives through its inertia about that centre.
void Grid_Sand::ApplyRigidMotion() {
  if (!HasOpenFractions()) return;
  const View& v = view_;
  const std::int64_t nx = v.cells.x, ny = v.cells.y;
  const std::int64_t uy = nx + 1, vy = nx, cz = nx * ny;
  FaceGrid &U = *v.face[0], &V = *v.face[1], &W = *v.face[2];
  const OpenGrid &OU = *v.open[0], &OV = *v.open[1], &OW = *v.open[2];
  auto uIndex = [&](const RegionCell& c) { return (std::int64_t(c.z) * ny + c.y) * uy + c.x; };
  auto vIndex = [&](const RegionCell& c) { return (std::int64_t(c.z) * (ny + 1) + c.y) * vy + c.x; };
  auto centreVelocity = [&](const RegionCell& c) {
    const std::int64_t u0 = uIndex(c), v0 = vIndex(c), w0 = c.index;
    return Vec3D<double>(0.5 * (U.cells[u0] + U.cells[u0 + 1]), 0.5 * (V.cells[v0] + V.cells[v0 + vy]),
                         0.5 * (W.cells[w0] + W.cells[w0 + cz]));
  };
  // A swept region jumps about the grid: what a cell reads is fetched some cells ahead.
  constexpr std::size_t kAhead = 12;
  const double* density = v.densityGrid ? v.densityGrid->cells : nullptr;
  auto fetchAhead = [&](const RegionCell& c, bool faces, bool open) {
    if (density) FetchLine(density + c.index);
    if (!faces) return;
    const std::int64_t u0 = uIndex(c), v0 = vIndex(c), w0 = c.index;
    for (const double* f : {U.cells + u0, V.cells + v0, V.cells + v0 + vy, W.cells + w0, W.cells + w0 + cz})
      FetchLine(f);
    if (open)
      for (const float* f : {OU.cells + u0, OV.cells + v0, OV.cells + v0 + vy, OW.cells + w0, OW.cells + w0 + cz})
        FetchLine(f);
  };
  const double h2 = v.h.x * v.h.x;
  for (const Region& region : regions_) {
    double M = 0.0;
    Vec3D<double> X;
    const std::size_t n = region.size();
    for (std::size_t at = 0; at < n; ++at) {
      if (density && at + kAhead < n) fetchAhead(region[at + kAhead], false, false);
      const RegionCell& c = region[at];
      const double rho = CellDensity(c.x, c.y, c.z, c.index);
      M += rho;
      X = X + CellCentre(c.x, c.y, c.z) * rho;
    }
    if (M == 0.0) continue;
    X = X / M;
    Vec3D<double> P, L;
    double inertia[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t at = 0; at < n; ++at) {
      if (at + kAhead < n) fetchAhead(region[at + kAhead], true, false);
      const RegionCell& c = region[at];
      const double rho = CellDensity(c.x, c.y, c.z, c.index);
      const Vec3D<double> r = CellCentre(c.x, c.y, c.z) - X;
      const Vec3D<double> vc = centreVelocity(c);
      P = P + vc * rho;
      L = L + Cross(r, vc) * rho;
      const double rr = r.x * r.x + r.y * r.y + r.z * r.z;
      inertia[0] += rho * (rr - r.x * r.x);
      inertia[1] += rho * (rr - r.y * r.y);
      inertia[2] += rho * (rr - r.z * r.z);
      inertia[3] -= rho * r.x * r.y;
      inertia[4] -= rho * r.x * r.z;
      inertia[5] -= rho * r.y * r.z;
    }
    // A row of cells cannot turn about its own line; the tiny shift keeps the system solvable
    // there and leaves every other answer as it is.
    const double shift = 1e-12 * M * h2;
    for (int a = 0; a < 3; ++a) inertia[a] += shift;
    const Vec3D<double> Vc = P / M;
    const Vec3D<double> omega = SolveSymmetric(inertia, L);
    for (std::size_t at = 0; at < n; ++at) {
      if (at + kAhead < n) fetchAhead(region[at + kAhead], true, true);
      const RegionCell& c = region[at];
      const Vec3D<double> q = Vc + Cross(omega, CellCentre(c.x, c.y, c.z) - X);
      const std::int64_t u0 = uIndex(c), v0 = vIndex(c), w0 = c.index;
      U.cells[u0] = OU.cells[u0] * q.x;
      U.cells[u0 + 1] = OU.cells[u0 + 1] * q.x;
      V.cells[v0] = OV.cells[v0] * q.y;
      V.cells[v0 + vy] = OV.cells[v0 + vy] * q.y;
      W.cells[w0] = OW.cells[w0] * q.z;
      W.cells[w0 + cz] = OW.cells[w0 + cz] * q.z;
    }
  }
}

void Grid_Sand::ApplySlidingFriction(const VecInt3D& start, const VecInt3D& end) {
  if (!HasOpenFractions()) return;
  const View& v = view_;
  const std::int64_t nx = v.cells.x, ny = v.cells.y;
  const std::int64_t uy = nx + 1, vy = nx, cy = nx, cz = nx * ny;
  double* F[3] = {v.face[0]->cells, v.face[1]->cells, v.face[2]->cells};
  const float* O[3] = {v.open[0]->cells, v.open[1]->cells, v.open[2]->cells};
  const double* S[6];
  for (int c = 0; c < 6; ++c) S[c] = stress_[std::size_t(c)]->cells;
  const std::int32_t* state = states_->cells;
  const double inv = 1.0 / v.dx, inv4 = 1.0 / (4.0 * v.dx), dt = v.dt;
  const std::int64_t below[3] = {1, cy, cz};
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      std::int64_t c = (k * ny + j) * nx + start.x;
      for (std::int32_t i = start.x; i < end.x; ++i, ++c) {
        if (state[c] != kSliding) continue;
        const std::int64_t faces[3] = {(k * ny + j) * uy + i, (k * (ny + 1) + j) * vy + i, c};
        const double rho = CellDensity(i, j, k, c);
        for (int a = 0; a < 3; ++a) {
          const std::int64_t f = faces[a];
          const double value = double(O[a][f]) * F[a][f];
          if (value == 0.0) continue;
          const std::int64_t b = c - below[a];
          const double rhoBelow =
              a == 0 ? CellDensity(i - 1, j, k, b) : a == 1 ? CellDensity(i, j - 1, k, b) : CellDensity(i, j, k - 1, b);
          const double rhoF = 0.5 * (rho + rhoBelow);
          double g = 0.0;
          if (a == 0)
            g = (S[kXX][c] - S[kXX][c - 1]) * inv +
                (S[kXY][c - 1 + cy] + S[kXY][c + cy] - S[kXY][c - cy] - S[kXY][c - 1 - cy]) * inv4 +
                (S[kXZ][c - 1 + cz] + S[kXZ][c + cz] - S[kXZ][c - cz] - S[kXZ][c - 1 - cz]) * inv4;
          else if (a == 1)
            g = (S[kYY][c] - S[kYY][c - cy]) * inv +
                (S[kXY][c + 1 - cy] + S[kXY][c + 1] - S[kXY][c - 1] - S[kXY][c - 1 - cy]) * inv4 +
                (S[kYZ][c - cy + cz] + S[kYZ][c + cz] - S[kYZ][c - cz] - S[kYZ][c - cy - cz]) * inv4;
          else
            g = (S[kZZ][c] - S[kZZ][c - cz]) * inv +
                (S[kXZ][c + 1 - cz] + S[kXZ][c + 1] - S[kXZ][c - 1] - S[kXZ][c - 1 - cz]) * inv4 +
                (S[kYZ][c + cy - cz] + S[kYZ][c + cy] - S[kYZ][c - cy] - S[kYZ][c - cy - cz]) * inv4;
          // Friction takes speed away, down to a stop, never past it.
          F[a][f] = std::max(0.0, 1.0 - std::abs(g) * dt / rhoF / std::abs(value)) * value;
        }
      }
    }
}

// The faces of one axis: a face closed by a solid loses speed in proportion to the tangential
// speed of the open faces around it (the mean over the components that take part).
void Grid_Sand::ApplyWallFriction(int axis, const VecInt3D& start, const VecInt3D& end, bool lastSlab) {
  if (!HasOpenFractions()) return;
  const View& v = view_;
  const std::int64_t nx = v.cells.x, ny = v.cells.y, nz = v.cells.z;
  // Face strides of u, v, w.
  const std::int64_t sy[3] = {nx + 1, nx, nx}, sz[3] = {(nx + 1) * ny, nx * (ny + 1), nx * ny};
  double* F[3] = {v.face[0]->cells, v.face[1]->cells, v.face[2]->cells};
  const float* O[3] = {v.open[0]->cells, v.open[1]->cells, v.open[2]->cells};
  auto at = [&](int c, std::int64_t i, std::int64_t j, std::int64_t k) { return k * sz[c] + j * sy[c] + i; };
  // The two other components in the order they are asked, and the offsets of the four faces of
  // each around the face: along the face's own axis down by one, along the component's axis up.
  const int others[3][2] = {{1, 2}, {0, 2}, {1, 0}};
  // Faces of position k of each slab; the last slab also owns its end layer.
  const std::int32_t kEnd = lastSlab ? end.z + 1 : end.z;
  // Every stencil stays inside the grids: a face needs index - 1 on its own axis and index + 1 on
  // the neighbour's axis, so positions reach n - 1 on every axis and no further.
  const std::int32_t iEnd = std::min<std::int32_t>(end.x + 1, std::int32_t(nx));
  const std::int32_t jEnd = std::min<std::int32_t>(end.y + 1, std::int32_t(ny));
  const std::int32_t kStop = std::min<std::int32_t>(kEnd, std::int32_t(nz));
  const double mu = wallFriction_;
  for (std::int32_t k = std::max(start.z, 1); k < kStop; ++k)
    for (std::int32_t j = std::max(start.y, 1); j < jEnd; ++j)
      for (std::int32_t i = std::max(start.x, 1); i < iEnd; ++i) {
        const std::int64_t f = at(axis, i, j, k);
        if (!(O[axis][f] < 0.5f)) continue;
        double A = 0.0;
        int n = 0;
        for (int q = 0; q < 2; ++q) {
          const int c = others[axis][q];
          if (!(O[c][at(c, i, j, k)] > 0.5f)) continue;
          // Offsets: -1 along the face's axis, +1 along the neighbour component's axis.
          std::int64_t p[3] = {i, j, k};
          std::int64_t down[3] = {0, 0, 0}, up[3] = {0, 0, 0};
          down[axis] = -1;
          up[c] = 1;
          const double a = F[c][at(c, p[0], p[1], p[2])];
          const double b = F[c][at(c, p[0] + down[0], p[1] + down[1], p[2] + down[2])];
          const double d = F[c][at(c, p[0] + up[0], p[1] + up[1], p[2] + up[2])];
          const double e = F[c][at(c, p[0] + down[0] + up[0], p[1] + down[1] + up[1], p[2] + down[2] + up[2])];
          A += 0.25 * (a + b + d + e);
          ++n;
        }
        if (n > 1) A /= n;
        double& u = F[axis][f];
        u = std::max(0.0, 1.0 - std::abs(A) * mu / std::abs(u)) * u;
      }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
