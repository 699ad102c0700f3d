/*
 * Keeps a triangle mesh in step with a linked host object and works out how it moved. Parameters,
 * obstacle settings and the link are read first, SyncDirtyState then decides whether the mesh is
 * out of date, and Prepare refills it from the host or lets its Bullet body place it. Motion is
 * the difference between `mesh_` and `previous_`, so it has to be measured before `previous_` is
 * overwritten. Matrices and points cross between host units and simulation space through the
 * scene's domain, and clones take their matrix from their generator instead of the object.
 */
#include "geometry/mesh_node.h"

#include <btBulletDynamicsCommon.h>

#include <cfloat>
#include <new>

#include "core/frame_failures.h"
#include "geometry/bullet_convert.h"
#include "geometry/mesh_import.h"
#include "geometry/multi_mesh.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr ULONG kStageMaskVolumes = 1u << kStageVolumes;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

bool IsZero(const Vec3D<double>& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

// Both a missing scene and a failed allocation give null, so code that uses `body_` has to allow
// for a mesh without one.
RigidBody_Variational* NewBody(TolumScene* scene) {
  return scene ? new (std::nothrow) RigidBody_Variational(scene) : nullptr;
}

}  // namespace

Mesh::Mesh() { SetClassDefaults(kStageMaskVolumes, -5); }

Mesh::Mesh(BaseObject* host, TolumScene* scene) : iObject(host, scene), body_(NewBody(scene)) {
  SetClassDefaults(kStageMaskVolumes, -5);
}

// The fields are copied by hand, so a new member has to be added to CopyFields or copies will
// silently lack it.
Mesh::Mesh(const Mesh& other) : iObject(other) { CopyFields(other); }

Mesh& Mesh::operator=(const Mesh& other) {
  // Without this stop, a self-assignment would replace `body_` with a copy of its settings and
  // lose the live Bullet body.
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

Mesh::~Mesh() = default;

void Mesh::CopyFields(const Mesh& o) {
  geometry_ = o.geometry_;
  obstacleSource_ = o.obstacleSource_;
  mesh_ = o.mesh_;
  previous_ = o.previous_;
  geometryDirty_ = o.geometryDirty_;
  hierarchyDirty_ = o.hierarchyDirty_;
  startMatrix_ = o.startMatrix_;
  currentMatrix_ = o.currentMatrix_;
  cloneScale_ = o.cloneScale_;
  vertexVelocities_ = o.vertexVelocities_;
  rigidDisplacement_ = o.rigidDisplacement_;
  rigidRotation_ = o.rigidRotation_;
  rigidAngle_ = o.rigidAngle_;
  // The settings, never the Bullet objects: those belong to the source and its world.
  body_.reset(o.body_ ? new (std::nothrow) RigidBody_Variational(*o.body_) : nullptr);
  matrixCache_ = o.matrixCache_;
  hasObstacleTag_ = o.hasObstacleTag_;
  cloneId_ = o.cloneId_;
  cloneGenerator_ = o.cloneGenerator_;
  rebuildBody_ = o.rebuildBody_;
  rebuildKinematic_ = o.rebuildKinematic_;
  rebuildLinearVelocity_ = o.rebuildLinearVelocity_;
  rebuildAngularVelocity_ = o.rebuildAngularVelocity_;
  // A live source body overrides the pending values copied just above with its present kind and
  // velocities, for Prepare to build from. A source that is itself still waiting to build passes
  // its request on, so a copy of a copy also gets a body.
  if (o.body_ && o.body_->body) {
    rebuildBody_ = true;
    rebuildKinematic_ = o.body_->kind == kRigidKinematic;
    rebuildLinearVelocity_ = BulletToHostVec(o.body_->body->getLinearVelocity());
    rebuildAngularVelocity_ = BulletToHostVec(o.body_->body->getAngularVelocity());
  }
}

// A copied or assigned mesh can carry a body bound to another scene, so the binding is checked
// before the body is used.
void Mesh::BindBody() {
  if (body_ && body_->scene != scene_) body_->BindScene(scene_);
}

void Mesh::GetDataFlags(ULONG& mask) const {
  mask |= 1u << kDataBitMesh;
  if (hasObstacleTag_) mask |= 1u << kDataBitExtraData;
}

bool Mesh::ReadParameters(int flags) {
  // The class's own priority counts as 0 from the first reading on.
  SetClassDefaults(kStageMaskVolumes, 0);
  if (!iBase::ReadParameters(flags)) return false;
  vertexVelocities_ = handle_.GetBool(kParamVertexVelocities, false);
  return true;
}

// Looks for the obstacle tag on the node's own host object first and on `obstacleSource_` only
// when that has none. The flag is cleared beforehand so that a removed tag takes effect; the
// body's settings then stay as last read.
bool Mesh::UpdateDerived(int flags) {
  BindBody();
  hasObstacleTag_ = false;
  BaseObject* host = GetHostObject();
  BaseTag* tag = host ? host->GetTag(kObstacleTagType) : nullptr;
  if (!tag && obstacleSource_) tag = obstacleSource_->GetTag(kObstacleTagType);
  if (!tag) return true;
  hasObstacleTag_ = true;
  if (body_) body_->ReadSettings(tag->GetDataInstance());
  return true;
}

bool Mesh::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* op = handle_.GetObjectLink(kParamGeometry, nullptr);
  if (!op) {
    // SyncDirtyState answers a null geometry with a Reset, so an emptied link also removes the
    // mesh and its body.
    geometry_ = nullptr;
    return false;
  }
  const bool running = frameTime_ && frameTime_->simulatedTime != 0.0;
  // The start matrix is frozen while the simulation runs, unless the link changes. Prepare may
  // move the object each frame, and Reset needs the place it had before that.
  if (op != geometry_ || !running) startMatrix_ = op->GetMg();
  geometry_ = op;
  // Both fields go back to the plain object's values here, so SetCloneMember has to be called
  // after this for a clone to keep its place.
  currentMatrix_ = op->GetMg();
  cloneScale_ = Vec3D<double>(1.0, 1.0, 1.0);
  return true;
}

// Marks the mesh dirty when the object's position, its change counters, the domain or a jump back
// calls for it. The counters are compared with those seen last time, so only a difference matters,
// not the value.
void Mesh::SyncDirtyState() {
  iBase::SyncDirtyState();
  if (!(state_ & kStateEnabled)) return;
  if (!geometry_) {
    Reset();
    return;
  }
  const ULONG sceneState = scene_ ? scene_->GetSceneState() : 0;
  const bool timeChanged = (sceneState & kSceneTimeChanged) != 0;
  const bool polygonObject = geometry_->GetType() == Opolygon;
  if (polygonObject || (geometry_->GetInfo() & OBJECT_GENERATOR)) {
    // Its motion this frame is measured from the frame before, which a jump did not run.
    if (scene_ && scene_->GetFrameController().JumpedOverFrameBefore()) StandWhereTheFrameBeforeLeft();
    const Vec3D<double> toSim = scene_ ? scene_->GetDomain().extentOverSize : Vec3D<double>(1.0, 1.0, 1.0);
    // A clone stands where its generator puts it, not where its source object stands.
    const Vec3D<double> p = Mul(ToVec(tag_ >= 0 ? currentMatrix_.off : geometry_->GetMg().off), toSim);
    // Compares offsets alone, in simulation space: a host x of 100 at 100 units to one equals a
    // placement x of 1. A turn on the spot passes this test and is left to the change counters
    // below.
    if (p == GetPivot()) {
      // A dynamic body can move the mesh while its host object rests, so a change of time alone
      // asks for an update.
      if (hasObstacleTag_ && IsDynamicRigidBody() && timeChanged) {
        MarkDirty(false);
        SetForceUpdate(true);
      } else {
        // At rest the previous placement is moved up to the present one, so the last motion does
        // not live on.
        previous_.SetPlacement(mesh_.GetPlacement());
        rigidDisplacement_ = Vec3D<double>();
        rigidRotation_ = Vec3D<double>();
        SetForceUpdate(false);
      }
    } else {
      MarkDirty(false);
      SetForceUpdate(true);
    }
    // A polygon object can change its points without moving, so its cache counter is watched as
    // well.
    const ULONG d = geometry_->GetDirty(polygonObject ? DIRTYFLAGS_MATRIX | DIRTYFLAGS_CACHE : DIRTYFLAGS_MATRIX);
    if (d != geometryDirty_) MarkDirty(false);
    geometryDirty_ = d;
    const ULONG h = geometry_->GetHDirty(HDIRTYFLAGS_OBJECT | HDIRTYFLAGS_OBJECT_MATRIX);
    if (h != hierarchyDirty_) MarkDirty(false);
    hierarchyDirty_ = h;
  }
  // With start frame 0 and frame 10 simulated last, a return to frame 0 reaches the mark at the
  // end, while frame 5 leaves here. A changed domain marks the mesh at any frame, since the
  // vertices are stored in its scale.
  if (!(sceneState & kSceneDomainChanged) && scene_) {
    const FrameController& fc = scene_->GetFrameController();
    // A jump back to the start frame marks the mesh dirty.
    if (fc.GetCurrentFrame() > fc.GetStartFrame() || fc.GetLastSimulatedFrame() <= fc.GetStartFrame()) return;
  }
  MarkDirty(false);
}

// The mesh is updated in the first substep only, unless an update is forced, in which case each
// substep may refill it. Without frame time the substep counts as 1.
bool Mesh::IsDirty() const {
  const LONG substep = frameTime_ ? frameTime_->substepNumber : 1;
  if (substep == 0 || substep == 1 || (state_ & kStateForcedUpdate)) return (state_ & kStateDirty) != 0;
  return false;
}

bool Mesh::CarriesState() const {
  if (IsDynamicRigidBody() || (body_ && body_->body)) return true;
  // The start's motion is measured from no placement at all and is never read on.
  const bool started = frameTime_ && frameTime_->simulatedTime > 0.0;
  return started && mesh_.GetVertexCount() > 0 &&
         (rigidDisplacement_ != Vec3D<double>() || rigidRotation_ != Vec3D<double>());
}

void Mesh::Reset() {
  // The object goes back to its start before the body is destroyed. The conditions match those
  // under which Prepare moves it, so an object this node did not move is left where the user put
  // it.
  if (geometry_ && hasObstacleTag_ && tag_ == -1 && body_ && body_->writeBack && IsDynamicRigidBody())
    geometry_->SetMg(startMatrix_);
  iBase::Reset();
  if (body_) body_->Destroy();
  rebuildBody_ = false;
  state_ &= ~kStateDataReady;
  mesh_.Clear();
  // An empty previous mesh tells UpdateRigidMotion that there is nothing to measure from.
  previous_.Clear();
}

// Works in two ways: a running dynamic body places the mesh, otherwise the geometry is imported
// and a body is built or moved to match. Both end by measuring motion, except where a path returns
// early.
void Mesh::Prepare(int flags) {
  BindBody();
  if (!IsDirty()) return;
  const double simulated = frameTime_ ? frameTime_->simulatedTime : 0.0;
  const bool timeChanged = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  const bool forced = (state_ & kStateForcedUpdate) != 0;
  bool motion = true;  // step 7, the rigid motion, runs

  if (simulated > 0.0 && hasObstacleTag_ && IsDynamicRigidBody() && !rebuildBody_) {
    // The body moves the mesh.
    if (!forced) {
      // An unforced update does not read the body, so the rigid motion stays as last measured.
      motion = false;
    } else if (!timeChanged) {
      // Time stood still, so the mesh already stands where the body left it and only the flags
      // need settling.
      state_ &= ~(kStateDirty | kStateMarked);
      state_ |= kStateDataReady;
      return;
    } else {
      // The mesh has to follow the body before StoreMatrix, which records the mesh's placement.
      body_->SyncMeshFromBody(mesh_);
      StoreMatrix();
      if (body_->writeBack && tag_ == -1 && geometry_) {
        Matrix m = body_->GetHostMatrix();
        const Vec3D<double> toHost = scene_ ? scene_->GetDomain().sizeOverExtent : Vec3D<double>(1.0, 1.0, 1.0);
        // The object takes host units: an offset of 1 becomes 100 at 100 units to one.
        m.off = ToVector(Mul(ToVec(m.off), toHost));
        geometry_->SetMg(m);
        geometry_->Message(MSG_UPDATE);
      }
    }
  } else {
    Matrix matrix = currentMatrix_;
    const bool playBack = body_ && body_->playBack;
    if (playBack && !matrixCache_.IsEmpty()) PlayBackMatrix(matrix);
    // A clone or a played-back body uses `matrix`; otherwise the matrix of the imported state
    // counts. When the cache has nothing for the frame, `matrix` is still the current one.
    const bool useGiven = tag_ >= 0 || playBack;
    // Mode 1 evaluates the object at the substep's own time, which matters only when time advances
    // under a forced update.
    const int mode = forced && timeChanged ? 1 : 0;
    int result = kImportNone;
    if (scene_) {
      try {
        result = ImportGeometry(scene_->GetDomain(), scene_->GetDocument(), scene_->GetFrameController(),
                                float(frameTime_ ? frameTime_->elapsed : 0.0), mode, scene_->GetExecutingThread(),
                                cloneScale_, useGiven, matrix);
      } catch (const std::bad_alloc&) {
        // A mesh too large for memory is no mesh, and the frame that needs it is given up.
        NoteMemoryRanOut("a mesh of its geometry", -1);
        result = kImportNone;
      }
    }
    if (result == kImportNone) {
      // The dirty bit is left set, so a later call tries the import again.
      state_ &= ~kStateDataReady;
      return;
    }
    // Nothing moved and no body waits, so bounds, body and rigid motion can stay. Vertex
    // velocities are still renewed, because they would otherwise keep the last step's values.
    if (result == kImportUnchanged && simulated > 0.0 && !(state_ & kStateMarked) && !rebuildBody_) {
      UpdateVertexVelocities();
      previous_.CopyFrom(mesh_);
      state_ &= ~(kStateDirty | kStateMarked);
      state_ |= kStateDataReady;
      return;
    }
    if (hasObstacleTag_ && body_) {
      // A static body does not follow its mesh, so changed geometry means building it anew.
      const bool rebuildStatic = IsStaticRigidBody() && ((state_ & kStateMarked) || result == kImportChanged);
      if (rebuildBody_) {
        // A copy builds its own body where the source's stood, moving as it moved.
        if (body_->Create(mesh_, rebuildKinematic_) && body_->body) {
          body_->body->setLinearVelocity(HostToBulletVector(rebuildLinearVelocity_));
          body_->body->setAngularVelocity(HostToBulletVector(rebuildAngularVelocity_));
        }
        rebuildBody_ = false;
      } else if (simulated != 0.0 && !rebuildStatic) {
        // While running, a kinematic body is led to the imported placement. A dynamic body is not
        // touched here.
        if (simulated > 0.0 && IsKinematicRigidBody()) body_->SetKinematicTransform(mesh_.GetPlacement());
      } else {
        // Reached at simulated time 0 and for a static body that must be rebuilt.
        body_->Create(mesh_, forced);
        StoreMatrix();
      }
    }
  }
  // Both measurements read `previous_`, so they have to come before the copy below.
  if (motion) UpdateRigidMotion();
  UpdateVertexVelocities();
  previous_.CopyFrom(mesh_);
  UpdateBounds();
  state_ |= kStateDataReady;
}

int Mesh::ImportGeometry(const GridSpace& placement, BaseDocument* doc, const FrameController& frames, float timeOffset,
                         int mode, BaseThread* thread, const Vec3D<double>& scale, bool useGivenMatrix,
                         const Matrix& matrix) {
  if (!geometry_) return kImportNone;
  BaseObject* state = nullptr;
  if (mode == 1) {
    state = EvaluateObjectAtTime(doc, frames.GetTime(double(timeOffset)), geometry_);
    if (!state) return kImportNone;
    const bool last = frameTime_ && frameTime_->lastSubstep;
    // Equal matrices mean that no key moved the object at this time. The last substep is left out
    // because the object then stands at its final place anyway.
    if (MatricesEqual(state->GetMg(), geometry_->GetMg()) && !last) {
      // Not moved by its animation: it moves from where the mesh stood to where it stands now.
      Matrix start = previous_.GetPlacement();
      start.off = ToVector(Mul(ToVec(start.off), placement.sizeOverExtent) + placement.origin);
      const float remaining = frameTime_ ? float(frameTime_->remainingFraction) : 0.0f;
      // With 0.75 of the frame remaining, the state lies three quarters of the way back to the
      // start: an object dragged from x 0 to 100 is placed at 25.
      state->SetMg(LerpMatrix(state->GetMg(), start, remaining));
      state->Message(MSG_UPDATE);
    }
  } else {
    state = CurrentStateToObject(geometry_, doc);
    if (!state) return kImportNone;
    state->SetMg(geometry_->GetMg());
  }
  const int result = FillFromState(state, placement, scale, useGivenMatrix, matrix);
  BaseObject::Free(state);
  return result;
}

// Refills `mesh_` from a state it does not own. A state without triangles or points gives
// kImportNone and leaves the mesh as it was.
int Mesh::FillFromState(BaseObject* state, const GridSpace& placement, const Vec3D<double>& scale,
                        bool useGivenMatrix, const Matrix& matrix) {
  auto* poly = dynamic_cast<PolygonObject*>(state);
  const std::int32_t triangles = CountTriangles(poly);
  const std::int32_t points = poly ? poly->GetPointCount() : 0;
  int result = kImportNone;
  if (triangles > 0 && points > 0) {
    const bool sized = mesh_.Resize(triangles, points);
    if (const auto* uvw = static_cast<const UVWTag*>(poly->GetTag(Tuvw)); uvw && uvw->GetDataCount() > 0)
      mesh_.ResizeCornerUVs();
    const Matrix M = useGivenMatrix ? matrix : poly->GetMg();
    // New polygons over unmoved points must still give new triangles.
    const bool rebuild = sized || !TrianglesMatch(poly, mesh_);
    // The answer of Resize serves twice, as the request to read normals and as a reason to
    // rebuild.
    result = FillTriangleMesh(poly, M, scale, mesh_, placement, sized, rebuild) ? kImportChanged : kImportUnchanged;
  }
  return result;
}

// After a jump, refills the mesh at the time the frame starts from, so the coming update measures
// one frame's motion and not the whole jump. If the clone matrix or the state cannot be had, the
// old placement stays.
void Mesh::StandWhereTheFrameBeforeLeft() {
  // A body moves as the physics world moved it.
  if (!scene_ || !geometry_ || mesh_.GetVertexCount() == 0 || (body_ && (body_->body || body_->playBack))) return;
  const BaseTime before = scene_->GetFrameController().GetTime(0.0);
  // A clone stands where its generator puts it at that time, as the frame before placed it.
  Matrix clone;
  if (tag_ >= 0 && !CloneMatrixAtTime(cloneGenerator_, cloneId_, before, clone)) return;
  BaseObject* state = EvaluateObjectAtTime(scene_->GetDocument(), before, geometry_);
  if (!state) return;
  const int result = FillFromState(state, scene_->GetDomain(), cloneScale_, tag_ >= 0, clone);
  BaseObject::Free(state);
  if (result == kImportNone) return;
  // Bounds come first so that the copy in `previous_` has them too.
  UpdateBounds();
  previous_.CopyFrom(mesh_);
  rigidDisplacement_ = rigidRotation_ = Vec3D<double>();
  rigidAngle_ = 0.0;
}

void Mesh::UpdateBounds() {
  // Starting from the extremes lets the first vertex set both corners. A mesh without vertices
  // stores the box inverted.
  Vec3D<double> lo(DBL_MAX, DBL_MAX, DBL_MAX), hi(-DBL_MAX, -DBL_MAX, -DBL_MAX);
  for (const Vec3D<double>& v : mesh_.GetVertices())
    for (int i = 0; i < 3; ++i) {
      if (v[i] < lo[i]) lo[i] = v[i];
      if (v[i] > hi[i]) hi[i] = v[i];
    }
  mesh_.SetBounds(lo, hi);
}

void Mesh::StoreMatrix() {
  if (!body_ || !body_->record || body_->playBack || !frameTime_) return;
  // Clearing at the first substep keeps a frame that is simulated again from piling up samples.
  if (frameTime_->substepNumber == 1) matrixCache_.ClearFrame(frameTime_->frame);
  // The sample time is the part of the frame already done: four equal substeps give 0.25, 0.5,
  // 0.75 and 1. Without recording of substeps only the one at 1 is stored.
  if (body_->recordEverySubstep || frameTime_->lastSubstep)
    matrixCache_.AddSample(frameTime_->frame, mesh_.GetPlacement(), float(1.0 - frameTime_->remainingFraction));
}

// Finds the recorded matrix for the present point of the frame. On failure `out` is untouched, so
// the caller's matrix stands.
bool Mesh::PlayBackMatrix(Matrix& out) {
  if (!frameTime_ || !body_) return false;
  const std::int32_t f = frameTime_->frame + std::int32_t(body_->frameOffset);
  if (matrixCache_.IsFrameEmpty(f)) return false;
  const float remaining = float(frameTime_->remainingFraction);
  Matrix m;
  if (remaining != 0.0f) {
    const float at = 1.0f - remaining;
    const std::size_t i = matrixCache_.FindSampleIndex(f, at);
    const std::vector<MatrixSample>& samples = matrixCache_.GetFrameSamples(f);
    // Between two samples the matrix is blended; past the last one it is held.
    if (i + 1 < samples.size())
      m = LerpMatrix(samples[i].matrix, samples[i + 1].matrix,
                     SampleBlendFactor(at, samples[i + 1].time, samples[i].time));
    else
      m = samples[i].matrix;
  } else {
    m = matrixCache_.FindSample(f, 1.0f).matrix;
  }
  const GridSpace& domain = scene_->GetDomain();
  // Samples are stored in simulation space, but the import expects host units and scales them down
  // again.
  m.off = ToVector(Mul(ToVec(m.off), domain.sizeOverExtent) + domain.origin);
  out = m;
  return true;
}

void Mesh::UpdateRigidMotion() {
  // The first update after a reset has no placement to measure from: the mesh has not moved, so a
  // frame played after the start leaves the motion its simulation left.
  if (previous_.GetVertexCount() == 0) {
    rigidDisplacement_ = rigidRotation_ = Vec3D<double>();
    rigidAngle_ = 0.0;
    return;
  }
  const Matrix& now = mesh_.GetPlacement();
  const Matrix& before = previous_.GetPlacement();
  // This is the turn that leads from the old placement to the new: from 30 to 50 degrees about one
  // axis it is 20 degrees. The offset is dropped below because the displacement is kept
  // separately.
  Matrix r = now * Invert(before);
  rigidDisplacement_ = ToVec(now.off - before.off);
  r.off = Vector();
  Vector axis;
  Real angle = 0.0;
  MatrixToRotAxis(r, &axis, &angle);
  // The vector's direction is the axis and its length the angle in radians for this update, not
  // per second.
  rigidRotation_ = ToVec(axis * angle);
  rigidAngle_ = angle;
}

void Mesh::UpdateVertexVelocities() {
  if (!vertexVelocities_) return;
  std::vector<MeshProperty>& props = mesh_.GetProperties();
  const std::vector<Vec3D<double>>& now = mesh_.GetVertices();
  const std::vector<Vec3D<double>>& before = previous_.GetVertices();
  const double step = frameTime_ ? frameTime_->step : 0.0;
  // Vertices are paired by index, so a changed count leaves nothing to compare, and a zero step
  // would divide by zero. Velocities become zero in both cases.
  if (before.size() != now.size() || step == 0.0) {
    for (MeshProperty& p : props) p.SetVelocity(Vec3D<double>());
    return;
  }
  // A vertex that moved 0.02 in a step of 0.04 gets a velocity of 0.5.
  for (std::size_t i = 0; i < now.size() && i < props.size(); ++i) props[i].SetVelocity((now[i] - before[i]) / step);
}

// ---- reading

Vec3D<double> Mesh::GetPivot() const { return ToVec(mesh_.GetPlacement().off); }

// Hands out the motion of the last update, scaled by the body's factors. It is not divided by the
// step, unlike the vertex velocities.
void Mesh::GetRigidVelocities(Vec3D<double>& linear, Vec3D<double>& angular) const {
  linear = rigidDisplacement_;
  angular = rigidRotation_;
  if (body_ && (!IsZero(linear) || !IsZero(angular))) {
    linear *= body_->linearVelocityFactor;
    angular *= body_->angularVelocityFactor;
  }
}

Vec3D<double> Mesh::GetPointVelocity(const Vec3D<double>& point) const {
  Vec3D<double> d, r;
  GetRigidVelocities(d, r);
  // For a rotation of 0.1 about z and a point 2 along x from the pivot, the turn adds 0.2 along y.
  return d + Cross(r, point - GetPivot());
}

bool Mesh::GetRigidMotionAtPoint(const Vec3D<double>& point, Vec3D<double>& linear, Vec3D<double>& angular,
                                 Vec3D<double>& tangential, Vec3D<double>& copy) const {
  GetRigidVelocities(linear, angular);
  tangential = Cross(angular, point - GetPivot());
  copy = tangential;
  return true;
}

// Without a live body the answer is 1, not 0, so the mesh does not read as immovable.
double Mesh::GetInverseMass() const { return body_ && body_->body ? double(body_->body->getInvMass()) : 1.0; }

Vec3D<double> Mesh::GetInverseInertiaLocal() const {
  if (!body_) return Vec3D<double>(1.0, 1.0, 1.0);
  return body_->GetInverseInertiaLocal();
}

// Calls for a body that is not dynamic are dropped without notice, as in the other force and
// torque methods below.
void Mesh::ApplyRigidForce(const Vec3D<double>& v, bool impulse) {
  if (!IsDynamicRigidBody()) return;
  if (impulse)
    body_->ApplyCentralImpulse(v);
  else
    body_->ApplyCentralForce(v);
}

void Mesh::ApplyRigidTorque(const Vec3D<double>& v, bool impulse) {
  if (!IsDynamicRigidBody()) return;
  if (impulse)
    body_->ApplyTorqueImpulse(v);
  else
    body_->ApplyTorque(v);
}

void Mesh::ApplyRigidForceAtPoint(const Vec3D<double>& force, const Vec3D<double>& point) {
  if (IsDynamicRigidBody()) body_->ApplyForceAtPoint(force, point);
}

void Mesh::ApplyRigidImpulseAtOffset(const Vec3D<double>& impulse, const Vec3D<double>& offset) {
  if (IsDynamicRigidBody()) body_->ApplyImpulseAtOffset(impulse, offset);
}

// Unlike forces, records are passed to a body of any kind.
void Mesh::AddRigidContactRecord(const RigidBodyContact& record) {
  if (body_) body_->AddContactRecord(record);
}

void Mesh::AddRigidImpulseRecord(const RigidBodyImpulse& record) {
  if (body_) body_->AddImpulseRecord(record);
}

void Mesh::ClearRigidPendingRecords() {
  if (body_) body_->ClearPendingRecords();
}

// Stores where the generator puts this clone. The id and generator are kept so that the matrix at
// an earlier time can be asked for after a jump.
void Mesh::SetCloneMember(LONG cloneId, BaseObject* generator, const Matrix& matrix, const Vec3D<double>& scale) {
  cloneId_ = cloneId;
  cloneGenerator_ = generator;
  currentMatrix_ = matrix;
  cloneScale_ = scale;
}

void Mesh::DigestKept(StateDigest& digest) const {
  // A mesh at rest without a body keeps nothing the next update reads: it measures its motion from
  // where the mesh stands then. The previous mesh is replaced by this one before anything reads it.
  const bool carries = CarriesState();
  digest.Add(carries);
  if (!carries) return;
  // The count goes in before the vertices, so meshes of different sizes differ from the first
  // value on.
  digest.Add(std::uint64_t(mesh_.GetVertexCount()));
  for (const auto& v : mesh_.GetVertices()) digest.Add(v);
  digest.Add(rigidDisplacement_);
  digest.Add(rigidRotation_);
  digest.Add(rigidAngle_);
  // Whether a body exists is recorded before its matrix, so a mesh without one cannot be mistaken
  // for a mesh whose body rests.
  digest.Add(body_ && body_->body);
  if (body_ && body_->body) digest.Add(body_->GetHostMatrix());
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
