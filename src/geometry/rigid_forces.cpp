/*
 * Turns particle forces into pushes on rigid mesh bodies by sampling them at points taken from
 * distance-grid volumes. ResolveLinks gathers the forces and numbers the volumes as ports, Prepare
 * sets the ready state that later steps test, and PrepareExecute deals ports to workers for the
 * modes above 0. Execute then builds a fresh sample per point, lets the enabled forces add to its
 * accumulator and hands the sum to the mesh behind the volume. Finish empties the worker lists, so
 * PrepareExecute has to deal them again before the next parallel run.
 */
#include "geometry/rigid_forces.h"

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/volume_access.h"
#include "geometry/mesh_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The volume's distance grid when it has cells.
const EGrid<double, double>* GridOf(const iVolumeAccess* v) {
  // A null `v` gives null, so callers can pass the result of a failed dynamic_cast straight in.
  const EGrid<double, double>* g = v ? v->GetDistanceGrid() : nullptr;
  return g && g->HasCells() && g->count > 0 ? g : nullptr;
}

// The Mesh node a volume was built from (its port 0), or null.
Mesh* MeshOf(const iVolumeAccess* v) {
  // `v` is dereferenced unchecked: callers must have got a grid from GridOf first, which proves it
  // is not null.
  auto* source = static_cast<iBase*>(v->GetPorts().GetPort(0));
  return source && source->GetTypeId() == kTypeMesh ? dynamic_cast<Mesh*>(source) : nullptr;
}

// Null, disabled and non-iObject entries are skipped at every call; the IsObject test is what
// makes the static_cast valid.
template <class Op>
void EachEnabled(const std::vector<iBase*>& forces, Op op) {
  for (iBase* f : forces)
    if (f && f->IsEnabledState() && f->IsObject()) op(static_cast<iObject*>(f));
}

}  // namespace

// The first argument is a mask with the emitter stage's bit, the second the priority.
Bullet_VelocityEmitter::Bullet_VelocityEmitter() { SetClassDefaults(1u << kStageEmitters, 20); }

Bullet_VelocityEmitter::Bullet_VelocityEmitter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageEmitters, 20);
}

bool Bullet_VelocityEmitter::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  // 1 and 2 select the parallel modes. For a value other than 0, 1 or 2 no branch in Execute
  // matches and nothing is applied.
  mode_ = handle_.GetLong(kParamMode, 0);
  return true;
}

bool Bullet_VelocityEmitter::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  // Starting from empty port data keeps a repeated resolve from appending to the old forces or
  // numbering on from the old volumeCount.
  ports_ = BulletVelocityEmitterPortData();
  CollectParticleForces(scene_, handle_.GetInExclude(kParamForces), ports_.forces);
  if (scene_) {
    std::vector<iBase*> found;
    const bool include = handle_.GetLong(kParamExclude, 0) == 0;
    CollectSceneObjects(scene_, handle_.GetInExclude(kParamVolumes), found, kCategoryGeometry, ULONG(kDataBitAny),
                        kTypeAny, kDataBitExtraData, include, kDataBitAny);
    // The count grows only for accepted objects, so ports have no gaps: if the second of three
    // found objects lacks the volume flag, the first and third get ports 0 and 1.
    for (iBase* obj : found)
      if (obj->HasDataFlag(kDataBitVolume)) ports_.SetPort(ports_.volumeCount++, obj);
  }
  return true;
}

void Bullet_VelocityEmitter::ReleaseLinks() {
  ports_ = BulletVelocityEmitterPortData();
  iBase::ReleaseLinks();
}

void Bullet_VelocityEmitter::SyncDirtyState() {
  iBase::SyncDirtyState();
  const bool simulating =
      scene_ && scene_->HasSceneState(kSceneTimeChanged) && frameTime_ && frameTime_->simulatedTime > 0.0;
  if (simulating) {
    // Asks the base class directly and marks only when it is still clean.
    if (!iBase::IsDirty()) MarkDirty(false);
  } else {
    state_ &= ~(kStateDirty | kStateMarked);
  }
}

void Bullet_VelocityEmitter::Prepare(int flags) {
  // Without the ready state both PrepareExecute and Execute return at once, so the forces are not
  // prepared either.
  if (ports_.HasNoPorts() || ports_.forces.empty()) {
    state_ &= ~kStateDataReady;
    return;
  }
  EachEnabled(ports_.forces, [](iObject* f) { f->Prepare(0); });
  state_ |= kStateDataReady;
}

void Bullet_VelocityEmitter::PrepareExecute(int flags) {
  if (!IsDirty() || !(state_ & kStateDataReady)) return;
  if (mode_ > 0) {
    const LONG threads = scene_ ? std::max<LONG>(1, scene_->GetThreadCount()) : 1;
    threadLists_.resize(std::size_t(threads));
    for (auto& list : threadLists_) list.clear();
    // `t` advances only after a port is dealt, so null ports leave no worker short. With four
    // volumes and two threads the lists become {0, 2} and {1, 3}.
    LONG t = 0;
    for (LONG port = 0; port < ports_.volumeCount; ++port) {
      if (!ports_.GetPort(port)) continue;
      threadLists_[std::size_t(t)].push_back(port);
      t = t + 1 < threads ? t + 1 : 0;
    }
  }
  EachEnabled(ports_.forces, [](iObject* f) { f->PrepareExecute(0); });
}

void Bullet_VelocityEmitter::RunForces(RigidForceSample& sample) {
  EachEnabled(ports_.forces, [&sample](iObject* f) { f->Execute(sample); });
}

void Bullet_VelocityEmitter::Execute(EvaluationThreadData& data) {
  if (!(state_ & kStateDataReady)) return;
  if (mode_ == 0) {
    // Mode 0 scales to host units with the scene's domain, or by 1 without a scene; the other
    // modes use the placement of the volume's own grid.
    const Vec3D<double> toHost = scene_ ? scene_->GetDomain().sizeOverExtent : Vec3D<double>(1.0, 1.0, 1.0);
    for (LONG port = 0; port < ports_.volumeCount; ++port) {
      auto* volume = dynamic_cast<iVolumeAccess*>(static_cast<iBase*>(ports_.GetPort(port)));
      if (!GridOf(volume)) continue;
      RigidForceSample sample = RigidForceSample::ForBody(data);
      sample.particle.position = volume->GetBoundsCenter();
      sample.particle.hostPosition = Mul(sample.particle.position, toHost);
      RunForces(sample);
      if (Mesh* mesh = MeshOf(volume)) mesh->ApplyRigidForce(sample.particle.accumulator, false);
    }
    return;
  }
  const std::size_t t = std::size_t(data.threadIndex);
  if (t >= threadLists_.size()) return;
  for (LONG port : threadLists_[t]) {
    auto* volume = static_cast<iBase*>(ports_.GetPort(port));
    if (mode_ == 1)
      ApplyAtVertices(volume, data);
    else if (mode_ == 2)
      ApplyAtSurfaceCells(volume, data);
  }
}

void Bullet_VelocityEmitter::ApplyAtVertices(iBase* obj, const EvaluationThreadData& data) {
  auto* volume = dynamic_cast<iVolumeAccess*>(obj);
  const EGrid<double, double>* grid = GridOf(volume);
  Mesh* mesh = grid ? MeshOf(volume) : nullptr;
  if (!mesh) return;
  const std::vector<Vec3D<double>>& vertices = mesh->GetMesh().GetVertices();
  // Dividing by the vertex count makes the result independent of mesh resolution: a constant force
  // of 4 on 8 vertices adds 0.5 at each, 4 in total.
  const double n = double(vertices.size());
  for (const Vec3D<double>& v : vertices) {
    RigidForceSample sample = RigidForceSample::ForBody(data);
    sample.particle.position = v;
    sample.particle.hostPosition = Mul(v, grid->placement.sizeOverExtent);
    RunForces(sample);
    mesh->ApplyRigidForceAtPoint(sample.particle.accumulator / n, v);
  }
}

void Bullet_VelocityEmitter::ApplyAtSurfaceCells(iBase* obj, const EvaluationThreadData& data) {
  auto* volume = dynamic_cast<iVolumeAccess*>(obj);
  const EGrid<double, double>* grid = GridOf(volume);
  Mesh* mesh = grid ? MeshOf(volume) : nullptr;
  if (!mesh) return;
  const GridSpace& place = grid->placement;
  const double c = double(place.cellSize);
  const Vec3D<double> offset = GetSampleOffsetByCode(grid->layout);
  // `d` steps in the innermost loop header, so it stays in line with i, j, k even when a cell is
  // skipped; x runs fastest.
  const double* d = grid->cells;
  for (std::int32_t k = 0; k < grid->nz; ++k)
    for (std::int32_t j = 0; j < grid->ny; ++j)
      for (std::int32_t i = 0; i < grid->nx; ++i, ++d) {
        // The band includes both ends. Written as a negated range test, it also skips a NaN
        // distance.
        if (!(*d >= -c && *d <= c)) continue;
        RigidForceSample sample = RigidForceSample::ForBody(data);
        const Vec3D<double> cell(double(i) + offset.x, double(j) + offset.y, double(k) + offset.z);
        Vec3D<double>& p = sample.particle.position;
        p = place.scaledOrigin + Mul(cell, place.cellSizeAxis);
        sample.particle.hostPosition = Mul(p, place.sizeOverExtent);
        RunForces(sample);
        // Weighted by cell size, not averaged: ten surface cells of size 0.5 under a constant
        // force of 2 add up to 10.
        mesh->ApplyRigidForceAtPoint(sample.particle.accumulator * c, p);
      }
}

void Bullet_VelocityEmitter::Finish() {
  EachEnabled(ports_.forces, [](iObject* f) { f->Finish(); });
  for (auto& list : threadLists_) list.clear();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
