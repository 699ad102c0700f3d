/*
 * Keeps a signed distance grid in step with one linked mesh. Reading the parameters and resolving
 * the link fix the settings and place the source on port 0; the sync step decides whether a
 * rebuild is due, Prepare sizes the grid and loads the voxeliser's settings, and Execute voxelises
 * the mesh and may pass the enclosed volume on to its rigid body. The dirty flag and the
 * data-ready state gate the later steps, so Prepare has to run before Execute. Face normals are
 * looked up through the closest triangles the last voxelisation stored.
 */
#include "geometry/volume_mesh.h"

#include <algorithm>
#include <cmath>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "geometry/mesh_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr ULONG kStageMaskVolumes = 1u << kStageVolumes;

}  // namespace

VolumeMesh::VolumeMesh() { SetClassDefaults(kStageMaskVolumes, 0); }

VolumeMesh::VolumeMesh(BaseObject* host, TolumScene* scene) : VolumeBase(host, scene) {
  SetClassDefaults(kStageMaskVolumes, 0);
}

void VolumeMesh::GetDataFlags(ULONG& mask) const {
  VolumeBase::GetDataFlags(mask);
  mask |= 1u << kDataBitMesh;
}

bool VolumeMesh::ReadParameters(int flags) {
  SetClassDefaults(kStageMaskVolumes, 0);
  if (!VolumeBase::ReadParameters(flags)) return false;
  band_ = kBand;
  shellFraction_ = handle_.GetFloat(kParamShellFraction, 0.0f);
  threadLimit_ = handle_.GetLong(kParamThreads, 0);
  return true;
}

bool VolumeMesh::ResolveLinks(int flags) {
  if (!VolumeBase::ResolveLinks(flags)) return false;
  BaseObject* link = handle_.GetObjectLink(kParamSource, nullptr);
  // The port is emptied before the link is judged, so a cleared or unresolvable link cannot leave
  // the former source in place.
  ports_.RemovePort(0);
  // An empty link fails, while a link without a mesh behind it succeeds with port 0 empty; Execute
  // then stops at its port check.
  if (!link) return false;
  iBase* source = FindMeshOrMultiMesh(scene_, link, false);
  if (!source) return true;
  if (source->GetTypeId() == kTypeMultiMesh) {
    // The clone of this volume's clone index; a volume of its own (-1) gets none.
    const auto* group = dynamic_cast<const iMemberGroup*>(source);
    source = group ? group->GetMember(tag_) : nullptr;
  }
  if (source) ports_.SetPort(0, source);
  return true;
}

void VolumeMesh::SyncDirtyState() {
  iBase::SyncDirtyState();
  if (!(state_ & kStateEnabled)) return;
  bool rebuild = false;
  if (scene_) {
    const FrameController& fc = scene_->GetFrameController();
    // With start frame 0 and last simulated frame 40, a return to frame 0 is a rewind; while the
    // last simulated frame is still 0 it is not.
    const bool rewind = fc.GetCurrentFrame() <= fc.GetStartFrame() && fc.GetLastSimulatedFrame() > fc.GetStartFrame();
    rebuild = scene_->HasSceneState(kSceneDomainChanged) || rewind;
  }
  if (!rebuild) {
    auto* source = static_cast<iBase*>(ports_.GetPort(0));
    rebuild = source && source->IsDirty();
  }
  if (rebuild) MarkDirty(false);
}

void VolumeMesh::Prepare(int flags) {
  if (!IsDirty()) return;
  if (scene_) {
    const GridSpace& domain = scene_->GetDomain();
    voxelSize_ = static_cast<double>(domain.cellSize);
    cellSpacing_ = domain.spacing;
  }
  // Bounds come after the voxel size they are rounded to and before the grid that is sized from
  // them.
  UpdateBounds();
  AllocateGrid();
  // Data is ready only with a grid to hold it.
  SetState(kStateDataReady, grid_ != nullptr);
}

void VolumeMesh::UpdateBounds() {
  const Mesh* mesh = GetSourceMesh();
  if (!mesh) return;
  const TriMesh& tris = mesh->GetMesh();
  boundsMin_ = tris.GetBoundsMin();
  boundsMax_ = tris.GetBoundsMax();
  boundsCenter_ = tris.GetCenter();
  VolumeBase::UpdateBounds();
}

LONG VolumeMesh::GetVoxeliserThreadCount() const {
  // A limit below 1, negative included, defers to the scene: 12 gives 8, 3 gives 3, and -2 with
  // two scene threads gives 2.
  if (threadLimit_ >= 1) return std::min(threadLimit_, kMaxVoxeliserThreads);
  const LONG sceneThreads = scene_ ? scene_->GetThreadCount() : 1;
  return std::min(sceneThreads, kMaxVoxeliserThreads);
}

void VolumeMesh::AllocateGrid() {
  VolumeBase::AllocateGrid();
  const LONG threads = GetVoxeliserThreadCount();
  if (!(state_ & kStateDataReady)) return;
  voxeliser_.invert = invert_;
  voxeliser_.band = kBand;
  voxeliser_.shellFraction = shellFraction_;
  voxeliser_.word = 1;
  // Overwrites the range of an earlier run, so a voxelisation that stops early cannot leave a
  // stale one behind.
  voxeliser_.distanceRange = -1e7;
  // One slot per worker, from the same count that Execute hands to the voxeliser; the two must
  // agree. The clamp keeps a negative count from becoming a huge unsigned size.
  voxeliser_.workerValues.assign(std::size_t(std::max<LONG>(threads, 0)), 0.0);
}

Mesh* VolumeMesh::GetSourceMesh() const { return dynamic_cast<Mesh*>(static_cast<iBase*>(ports_.GetPort(0))); }

void VolumeMesh::Execute(EvaluationThreadData& data) {
  if (ports_.HasNoPorts() || !IsDirty() || !(state_ & kStateDataReady)) return;
  Mesh* mesh = GetSourceMesh();
  if (!mesh) return;
  if (!VolumeVoxeliser::Voxelise(&mesh->GetMesh(), &voxeliser_, grid_, true, GetVoxeliserThreadCount())) return;
  // The frame driver adds a substep's step to the elapsed time before the substep runs, so the
  // frame's first substep is the one that started at elapsed time 0.
  const bool firstSubstep = frameTime_ && frameTime_->elapsed - frameTime_->step == 0.0;
  if (mesh->HasObstacleTag() && massFromVolume_ && mesh->IsDynamicRigidBody() && firstSubstep)
    UpdateRigidBodyMass(*mesh);
}

// Counts the cells whose eight corner samples average to zero or less and multiplies by the cell
// volume. With 80 such cells of size 0.5 the volume is 10: in mode 1 a density of 2 gives mass 20,
// otherwise a mass of 5 gives density 0.5.
void VolumeMesh::UpdateRigidBodyMass(Mesh& mesh) {
  RigidBody_Variational* body = mesh.GetRigidBody();
  if (!body || !grid_ || !grid_->cells) return;
  const EGrid<double, double>& g = *grid_;
  const std::int64_t sx = 1, sy = g.nx, sz = g.slice;
  std::int64_t inside = 0;
  // Ending at n - 2 keeps the +1 neighbours within the samples: for nx = 17, i stops at 15 and
  // reads up to 16.
  for (std::int32_t k = 1; k <= g.nz - 2; ++k)
    for (std::int32_t j = 1; j <= g.ny - 2; ++j)
      for (std::int32_t i = 1; i <= g.nx - 2; ++i) {
        const double* c = g.cells + g.Index(i, j, k);
        const double sum = c[0] + c[sx] + c[sy] + c[sx + sy] + c[sz] + c[sz + sx] + c[sz + sy] + c[sz + sy + sx];
        if (static_cast<float>(sum * 0.125) <= 0.0f) ++inside;
      }
  const float h = g.placement.cellSize;
  const float volume = static_cast<float>(inside) * h * h * h;
  // A source that encloses no cell has no volume to derive from: the body keeps its mass and
  // density rather than taking an infinite density or a zero mass.
  if (!(volume > 0.0f)) return;
  if (body->massMode == 1) {
    const float m = static_cast<float>(mesh.GetRigidDensity() * volume);
    body->effectiveMass = m;
    body->mass = m;
  } else {
    body->density = body->GetMass() / volume;
  }
  body->ApplySettings(false, false);
}

// The cross product of two triangle edges gives the direction, so the vertex order decides the
// side: (0,0,0), (1,0,0), (0,1,0) yields (0,0,1).
Vec3D<double> VolumeMesh::GetFaceNormal(std::int64_t cell) const {
  const Vec3D<double> up(0.0, 1.0, 0.0);
  const Mesh* mesh = GetSourceMesh();
  if (!mesh) return up;
  const std::int32_t t = voxeliser_.GetClosestTriangle(cell);
  const TriMesh& tris = mesh->GetMesh();
  // The index dates from the last voxelisation but the mesh is read as it is now, so an index past
  // the current triangle count is possible and falls back to up.
  if (t < 0 || t >= tris.GetTriangleCount()) return up;
  const VecInt3D& tri = tris.GetTriangles()[std::size_t(t)];
  const auto& v = tris.GetVertices();
  const std::int32_t n = tris.GetVertexCount();
  if (tri.x < 0 || tri.y < 0 || tri.z < 0 || tri.x >= n || tri.y >= n || tri.z >= n) return up;
  const Vec3D<double> a = v[std::size_t(tri.x)];
  const Vec3D<double> normal = Cross(v[std::size_t(tri.y)] - a, v[std::size_t(tri.z)] - a);
  const double length = Length(normal);
  // A triangle without area has no direction of its own.
  return length > 0.0 ? normal / length : up;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
