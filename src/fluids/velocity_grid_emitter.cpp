/*
 * Turns grid forces, and gravity for a liquid owner, into velocity changes on the staggered faces
 * of the owner's velocity channel. Prepare readies the forces and makes three zeroed cell grids,
 * NextIteration hands out z layers for the coming pass, and Execute, run by the workers, first
 * fills the cell grids and then averages them onto the faces. Finish ends the forces and drops the
 * grids. The owner must be set and ready before Prepare; otherwise the ready state is cleared and
 * Execute does nothing.
 */
#include "fluids/velocity_grid_emitter.h"

#include "core/scene.h"
#include "core/worker_threads.h"
#include "forces/grid_force_cells.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Appends to `out` without clearing it, so a caller that wants a fresh list empties it first.
// Objects found that are not an iObject are skipped.
void CollectGridForces(TolumScene* scene, const InExcludeData* list, std::vector<iObject*>& out) {
  std::vector<iBase*> found;
  CollectObjects(scene, list, found, kCategoryForce, ULONG(kDataBitAny), kTypeAny, kDataBitGrid, true, kDataBitAny);
  for (iBase* obj : found)
    if (iObject* force = dynamic_cast<iObject*>(obj)) out.push_back(force);
}

VelocityGridEmitter::VelocityGridEmitter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetIterationCount(2);
}

VelocityGridEmitter::VelocityGridEmitter(const VelocityGridEmitter& other)
    : iObject(other), forces_(other.forces_), owner_(other.owner_) {}

// Unlike the copy constructor, assignment clones the force grids. The clones are made before the
// old grids are deleted, and a null grid stays null.
VelocityGridEmitter& VelocityGridEmitter::operator=(const VelocityGridEmitter& other) {
  if (this == &other) return *this;
  std::array<EGrid<double, double>*, 3> copies{};
  for (std::size_t a = 0; a < 3; ++a)
    copies[a] = other.force_[a] ? EGrid<double, double>::Clone(*other.force_[a]) : nullptr;
  iObject::operator=(other);
  forces_ = other.forces_;
  owner_ = other.owner_;
  DeleteGrids();
  force_ = copies;
  return *this;
}

VelocityGridEmitter::~VelocityGridEmitter() { DeleteGrids(); }

void VelocityGridEmitter::DeleteGrids() {
  for (EGrid<double, double>*& g : force_) gDelete(g);
}

void VelocityGridEmitter::Reset() {
  for (EGrid<double, double>* g : force_)
    if (g) g->Fill(0.0);
}

// The force grids go whatever `all` says; the flag only decides whether the base frees its data
// too.
void VelocityGridEmitter::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  DeleteGrids();
}

bool VelocityGridEmitter::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  forces_.clear();
  CollectGridForces(GetScene(), handle_.GetInExclude(kParamForces), forces_);
  return true;
}

// The owner is forgotten along with the forces, so SetOwner has to be called again before the next
// Prepare can succeed.
void VelocityGridEmitter::ReleaseLinks() {
  owner_ = nullptr;
  forces_.clear();
  iObject::ReleaseLinks();
}

// A missing scene or frame time, or a simulated time of 0, counts as unchanged and clears both
// state bits. An object already dirty is not marked a second time.
void SyncChangedWhileSimulating(iBase& object) {
  const TolumScene* scene = object.GetScene();
  const FrameTimeRecord* time = object.GetFrameTime();
  if (scene && scene->HasSceneState(kSceneTimeChanged) && time && time->simulatedTime > 0.0) {
    if (!object.HasState(kStateDirty)) object.MarkDirty(false);
  } else {
    object.SetState(kStateDirty | kStateMarked, false);
  }
}

void VelocityGridEmitter::SyncDirtyState() {
  iObject::SyncDirtyState();
  SyncChangedWhileSimulating(*this);
}

// Any owner whose type is not kTypeFluidSolver counts as a liquid; no owner gives false.
bool VelocityGridEmitter::IsLiquidOwner() const { return owner_ && owner_->GetTypeId() != kTypeFluidSolver; }

void VelocityGridEmitter::Prepare(int flags) {
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  const EGrid<double, double>* u = velocity ? velocity->GetGrid(0) : nullptr;
  // The cast of a null owner is null, so testing `access` first guards the use of `owner_`. With
  // an empty force list a gas stops here, while a liquid goes on for its gravity.
  if (!access || !owner_->HasState(kStateDataReady) || (forces_.empty() && !IsLiquidOwner()) || !u) {
    SetState(kStateDataReady, false);
    return;
  }
  for (iObject* force : forces_) {
    if (!force->IsEnabledState()) continue;
    force->SetInput(velocity);
    force->SetInput(access->GetGridBoundary());
    force->Prepare(0);
  }
  FreeData(false);
  // One value per cell of the solver grid, placed as its cells.
  const VecInt3D cells = u->Resolution() - VecInt3D{1, 0, 0};
  // The u grid has one face more than cells along x: 17 x 16 x 16 faces give 16 x 16 x 16 cells.
  const GridSpace& s = u->placement;
  bool ok = true;
  for (EGrid<double, double>*& g : force_) {
    g = EGrid<double, double>::Create(cells, s.size, s.cellSize, kChannelKindDefault, s.origin);
    ok = ok && g && g->HasCells();
  }
  // One failed grid is enough to drop all three, so Execute never meets a partial set.
  if (!ok) {
    FreeData(false);
    SetState(kStateDataReady, false);
    return;
  }
  Reset();
  SetState(kStateDataReady, true);
}

bool VelocityGridEmitter::NextIteration() {
  if (!iObject::NextIteration()) return false;
  // The solver's pool spans the u grid's z layers.
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  const EGrid<double, double>* u = velocity ? velocity->GetGrid(0) : nullptr;
  // The layers are set anew for each pass, since the workers use them up; without a u grid there
  // are none to take.
  layers_.Set(0, u ? std::int32_t(u->nz) : 0);
  return true;
}

void VelocityGridEmitter::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  layers_.TakeBoxes(slab, [&](const VecInt3D& begin, const VecInt3D& end) {
    if (GetIterationIndex() == 0)
      CollectForces(data, begin, end);
    else if (GetIterationIndex() == 1)
      ApplyForces(begin, end);
  });
}

void VelocityGridEmitter::CollectForces(const EvaluationThreadData& data, const VecInt3D& begin, const VecInt3D& end) {
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  EGrid<double, double>* u = velocity ? velocity->GetGrid(0) : nullptr;
  if (!u || !force_[0]) return;
  const GridSpace& s = u->placement;
  GridForceCells pass;
  pass.forces = &forces_;
  pass.resolution = force_[0]->Resolution();
  pass.origin = s.scaledOrigin;
  pass.cellSize = static_cast<double>(s.cellSize);
  pass.hostFactor = s.sizeOverExtent;
  pass.anyFaceOpen = true;
  Grid_VolumeFractions* fractions = access->GetSolidFractions();
  for (int a = 0; a < 3; ++a) {
    pass.fractions[a] = fractions ? fractions->GetFractionGrid(a, Grid_VolumeFractions::kKindFace) : nullptr;
    pass.force[a] = force_[std::size_t(a)];
    pass.faceVelocity[a] = velocity->GetGrid(a);
  }
  if (IsLiquidOwner()) {
    pass.addGravity = true;
    const double dt = frameTime_ ? frameTime_->step : 0.0;
    // ApplyForces adds the cell values to the velocity with no time factor, so gravity is
    // multiplied by the step here. Gravity of -10 with a step of 0.04 gives -0.4 a cell, and a
    // face between two such cells gains 0.5 * (-0.4 - 0.4) = -0.4.
    pass.gravityStep = (scene_ ? scene_->GetGravity() : Vec3D<double>{}) * dt;
  }
  EvaluateGridForceCells(pass, data, begin, end);
}

// Reads the cell on the lower side of a face, which may lie in another worker's chunk, so the
// collecting pass must be complete before this one starts. Writes stay inside the box given.
void VelocityGridEmitter::ApplyForces(const VecInt3D& begin, const VecInt3D& end) {
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  Grid_VolumeFractions* fractions = access ? access->GetSolidFractions() : nullptr;
  if (!velocity) return;
  for (int a = 0; a < 3; ++a) {
    EGrid<double, double>* face = velocity->GetGrid(a);
    const EGrid<double, double>* g = force_[std::size_t(a)];
    if (!face || !g) continue;
    const EGrid<float, double>* open =
        fractions ? fractions->GetFractionGrid(a, Grid_VolumeFractions::kKindFace) : nullptr;
    // Fractions of another size cannot be indexed by face, so they are ignored and the faces count
    // as open.
    if (open && open->Resolution() != face->Resolution()) open = nullptr;
    const VecInt3D n = face->Resolution(), cells = g->Resolution();
    VecInt3D step;
    step[a] = 1;
    // A force value outside the cell grid counts as 0.
    auto force = [&](LONG i, LONG j, LONG k) {
      return i < cells.x && j < cells.y && k < cells.z ? g->At(i, j, k) : 0.0;
    };
    VecInt3D lo, hi;
    for (int b = 0; b < 3; ++b) {
      // Starting at 1 keeps `i - step.x` and its like from going below 0, which `force` does not
      // test. It holds on all three axes, so faces in layer 0 of any axis get nothing.
      lo[b] = std::max(LONG(1), begin[b]);
      hi[b] = std::min(n[b], end[b]);
    }
    for (LONG k = lo.z; k < hi.z; ++k) {
      if (ControlThread::TestBreak()) return;
      for (LONG j = lo.y; j < hi.y; ++j)
        for (LONG i = lo.x; i < hi.x; ++i) {
          // Every open face takes the whole force: the projection subtracts its pressure gradient
          // unweighted, so a force scaled by a partial fraction would never balance (a gas at rest
          // under gravity would stir along its walls).
          if (open && !(open->At(i, j, k) > 0.0f)) continue;
          face->At(i, j, k) += 0.5 * (force(i - step.x, j - step.y, k - step.z) + force(i, j, k));
        }
    }
  }
}

void VelocityGridEmitter::Finish() {
  // The same enabled test as in Prepare pairs each Finish with a prepared force, provided the
  // enabled states do not change in between.
  for (iObject* force : forces_)
    if (force->IsEnabledState()) force->Finish();
  FreeData(false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
