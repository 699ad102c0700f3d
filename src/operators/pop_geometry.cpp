/*
 * Turns the particles of one type into placement records, a matrix and an id for each, which stay
 * readable after the step. Prepare finds the particles, sizes the record list and fixes the seed,
 * frame and camera. Execute then runs per worker and hands the particles of that worker's range to
 * Place, and Finish drops what was borrowed. The data-ready state ties them together: Prepare sets
 * it last, Execute does nothing without it, and Finish clears it. Workers fill the shared record
 * list in place, each within its own index range.
 */
#include "operators/pop_geometry.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "constraints/constraint.h"
#include "core/carried_state.h"
#include "core/duration.h"
#include "core/keyed_draws.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "core/worker_threads.h"
#include "emitters/particle_source_readers.h"
#include "host/base_draw.h"
#include "particles/particle_group.h"
#include "particles/played_replacements.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Scales a 32-bit draw into [0, 1): 2147483648 becomes 0.5 and 4294967295 lands just below 1.
constexpr double kToUnit = 2.3283064365386963e-10;  // 2^-32

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }
Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }

// The particle's stored random vector, drawn and kept on first use. The draws are the particle's
// own (its id, the frame it is first placed in, the scene's seed, the property), never a worker's.
Vec3D<double> StableRandom(TolumParticle* p, std::int32_t id, LONG seed, LONG frame) {
  Vec3D<double> r;
  // A stored vector wins over a new draw, so the frame in the key matters just once, when the
  // particle is first placed.
  if (p->GetVectorIfPresent(id, r)) return r;
  // Seed, particle id and frame pass through 32 bits before widening, so -1 enters the key as
  // 4294967295 whatever the width of LONG. The property id in the key keeps the scale and rotation
  // vectors apart.
  KeyedDraws random({std::uint64_t(std::uint32_t(seed)), std::uint64_t(kTypePOP_Geometry),
                     std::uint64_t(std::uint32_t(p->id)), std::uint64_t(std::uint32_t(frame)), std::uint64_t(id)});
  r.x = double(random()) * kToUnit;
  r.y = double(random()) * kToUnit;
  r.z = double(random()) * kToUnit;
  p->SetVector(r, id);
  return r;
}

// The chain's weight from 1.0; the weight reached is used even when a constraint ends the chain.
double ChainWeight(void* owner, const std::vector<iBase*>& list, const Vec3D<double>& at, LONG thread,
                   TolumParticle* p) {
  double w = 1.0;
  EvaluateParticleConstraints(owner, list, at, w, thread, p);
  return w;
}

// Axis 3 from the particle towards the camera, axis 1 across it with world Y as the reference
// (world X when the camera lies straight above or below).
void FaceCamera(const Vector& from, const Vector& camera, Matrix& m) {
  const Vec3D<double> z = Normalize(ToVec(camera - from));
  // A particle exactly at the camera has no facing direction, so m keeps the axes it came in with.
  if (z == Vec3D<double>{}) return;
  // With the camera along +Z, z is (0, 0, 1) and x becomes Y cross Z = (1, 0, 0); y below is then
  // (0, 1, 0), upright.
  Vec3D<double> x = Normalize(Cross(Vec3D<double>{0, 1, 0}, z));
  if (x == Vec3D<double>{}) x = Normalize(Cross(Vec3D<double>{1, 0, 0}, z));
  // z and x are perpendicular unit vectors, so their cross product already has length 1 and
  // completes a right-handed set.
  const Vec3D<double> y = Cross(z, x);
  m.v1 = ToVector(x);
  m.v2 = ToVector(y);
  m.v3 = ToVector(z);
}

}  // namespace

POP_Geometry::POP_Geometry(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageVisualPost, kPriority);
}

// Goes through the assignment operator so that the member list and the re-pointing of the group
// port are written once.
POP_Geometry::POP_Geometry(const POP_Geometry& other) : iObject(other) { *this = other; }

POP_Geometry& POP_Geometry::operator=(const POP_Geometry& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  ports_ = other.ports_;
  // A source read into the other node's own group stays that node's.
  if (other.readSource_) {
    // The copied port still points at the particles_ member inside other. It is swapped for this
    // object's own member, whose lifetime matches the port's.
    ports_.RemovePort(kPortGroup);
    ports_.SetPort(kPortGroup, static_cast<iBase*>(&particles_));
  }
  starts_ = other.starts_;
  ends_ = other.ends_;
  type_ = other.type_;
  display_ = other.display_;
  orientation_ = other.orientation_;
  positionSource_ = other.positionSource_;
  reserved_ = other.reserved_;
  uniform_ = other.uniform_;
  scale_ = other.scale_;
  stretch_ = other.stretch_;
  rotation_ = other.rotation_;
  scaleVariation_ = other.scaleVariation_;
  stretchVariation_ = other.stretchVariation_;
  rotationVariation_ = other.rotationVariation_;
  timeFactor_ = other.timeFactor_;
  toHost_ = other.toHost_;
  camera_ = other.camera_;
  // Copied together with the port swap above, so this node's Finish also removes the port.
  readSource_ = other.readSource_;
  workers_ = other.workers_;
  seed_ = other.seed_;
  frame_ = other.frame_;
  records_ = other.records_;
  return *this;
}

bool POP_Geometry::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageVisualPost, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  reserved_ = handle_.GetBool(kParamReserved, false);
  type_ = handle_.GetLong(kParamType, 0);
  orientation_ = handle_.GetLong(kParamOrientation, 0);
  display_ = handle_.GetLong(kParamDisplay, 2);
  positionSource_ = handle_.GetLong(kParamPositionSource, 0);
  rotation_ = handle_.GetVector(kParamRotation, Vec3D<double>{});
  rotationVariation_ = handle_.GetDouble(kParamRotationVariation, 0.0);
  uniform_ = handle_.GetBool(kParamUniform, false);
  // A missing scale reads as zero, which Place takes as 1 on that axis rather than as a collapsed
  // copy.
  scale_ = handle_.GetVector(kParamScale, Vec3D<double>{});
  scaleVariation_.x = handle_.GetDouble(kParamScaleVariationX, 0.0);
  scaleVariation_.y = handle_.GetDouble(kParamScaleVariationY, 0.0);
  scaleVariation_.z = handle_.GetDouble(kParamScaleVariationZ, 0.0);
  stretch_ = handle_.GetVector(kParamStretch, Vec3D<double>{});
  stretchVariation_ = handle_.GetDouble(kParamStretchVariation, 0.0);
  return true;
}

// Fills the ports that the other steps read. When the source is not an engine group the group port
// stays empty, and that empty port is what tells Prepare to read the source itself.
bool POP_Geometry::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
  if (!source) return false;
  if (auto* group = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, source)))
    ports_.SetPort(kPortGroup, static_cast<iBase*>(group));
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, FindSettingsObject(scene_, op));
  // Emptied before collecting, so nothing from an earlier resolve stays in the lists.
  ports_.selection.clear();
  ports_.scale.clear();
  ports_.rotation.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.selection);
  CollectConstraints(scene_, handle_.GetInExclude(kParamScaleConstraints), ports_.scale);
  CollectConstraints(scene_, handle_.GetInExclude(kParamRotationConstraints), ports_.rotation);
  return true;
}

void POP_Geometry::ReleaseLinks() {
  ports_ = POPGeometryPortData();
  // The flag describes the group port that was just reset, so the two are cleared together.
  readSource_ = false;
  iObject::ReleaseLinks();
}

void POP_Geometry::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  // Gathers what this node depends on. Its own particles_ group is left out, because this node
  // fills it and it says nothing about a change upstream.
  std::map<LONG, iBase*> linked;
  for (LONG port : {kPortGroup, kPortTimeWindow})
    if (void* p = ports_.GetPort(port); p && p != static_cast<iBase*>(&particles_)) linked[port] = static_cast<iBase*>(p);
  std::vector<iBase*> lists = ports_.selection;
  lists.insert(lists.end(), ports_.scale.begin(), ports_.scale.end());
  lists.insert(lists.end(), ports_.rotation.begin(), ports_.rotation.end());
  // A moved scene time is enough on its own to place again, even when nothing linked is dirty.
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, lists)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, lists);
  }
}

void POP_Geometry::Prepare(int flags) {
  // A node that is not dirty keeps the records of its last run.
  if (!IsDirty()) return;
  // Cleared before the checks below, so every early return after this leaves an empty list and not
  // the copies of an earlier frame.
  records_.clear();
  BaseObject* host = GetHostObject();
  if (!host || !host->GetDown() || !scene_) {
    SetState(kStateDataReady, false);
    return;
  }
  timeFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    // Outside the window the factor is set to 0 and the step ends before the particles are looked
    // up.
    if (!window->Factor(now, timeFactor_)) {
      timeFactor_ = 0.0;
      SetState(kStateDataReady, false);
      return;
    }
  }
  BaseDocument* doc = scene_->GetDocument();
  if (!ports_.GetPort(kPortGroup)) {
    BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
    particles_.FreeData(false);
    const double fps = doc ? double(doc->GetFps()) : 0.0;
    if (!source || !ReadParticlesFromSource(doc, fps, source, type_, particles_, true, nullptr)) {
      particles_.FreeData(false);
      SetState(kStateDataReady, false);
      return;
    }
    // The group's contents were just replaced, so a neighbour tree built from earlier particles
    // would no longer match.
    particles_.MarkNeighbourTreeDirty(type_);
    particles_.UpdateValueRange();
    // From here on Execute finds the particles through the same port for both kinds of source.
    // readSource_ remembers that Finish has to take the port away again.
    ports_.SetPort(kPortGroup, static_cast<iBase*>(&particles_));
    readSource_ = true;
  }
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  // All of these must hold: an engine group rather than the node's own, a type marked as coming
  // from a cache, and a cache that lists this group and type as held.
  played_ = group && group != &particles_ && group->IsTypeFromCache(type_) &&
            HoldsState(HeldStatesOf(*scene_), group, type_);
  // A node that writes the particles after this one changed them before the file was written: the
  // recorded frame drew them as the play found them.
  replaced_ = played_ && WrittenLaterThan(*group, type_, *this) ? ReplacedParticles(*group, type_) : nullptr;
  const std::int32_t n = replaced_ ? std::int32_t(replaced_->size()) : factory ? factory->GetLiveCount(0) : 0;
  if (n < 1) {
    SetState(kStateDataReady, false);
    return;
  }
  // Limited to 64 because starts_ and ends_ have that many entries, and to at least 1 so the split
  // has a worker.
  const std::int32_t threads = std::clamp<std::int32_t>(scene_->GetThreadCount(), 1, kMaxWorkers);
  starts_.fill(0);
  ends_.fill(0);
  SplitRange(starts_.data(), ends_.data(), n, 0, threads);
  // Each particle gets its slot before the workers start, so none of them resizes the list. A slot
  // that is not written keeps id -1.
  records_.assign(std::size_t(n), InstanceRecord());
  workers_ = threads;
  // Seed and frame are read once here, so every worker builds its draws from the same keys.
  seed_ = scene_->GetRandomSeed();
  frame_ = frameTime_ ? frameTime_->frame : 0;
  toHost_ = scene_->GetDomain().sizeOverExtent;
  // Without a document or a camera this stays at the origin, and camera-facing copies turn towards
  // that point.
  camera_ = Vector();
  if (orientation_ == kFaceCamera && doc)
    if (BaseDraw* view = doc->GetRenderBaseDraw()) {
      BaseObject* camera = view->GetSceneCamera(doc);
      if (!camera) camera = view->GetEditorCamera();
      if (camera) camera_ = camera->GetMg().off;
    }
  for (const auto* list : {&ports_.selection, &ports_.scale, &ports_.rotation}) PrepareConstraints(*list, this);
  // Set last, after ranges, records and constraints are in place, because Execute starts from this
  // state.
  SetState(kStateDataReady, true);
}

void POP_Geometry::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  // A worker index beyond the prepared count has no range of its own.
  if (t < 0 || t >= workers_) return;
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  if (!factory) return;
  const std::int32_t count = replaced_ ? std::int32_t(replaced_->size()) : factory->GetLiveCount(0);
  // Also bounded by the current particle count and the record count, so a list that became shorter
  // since Prepare is not read past its end.
  const std::int32_t end = std::min({ends_[std::size_t(t)], count, std::int32_t(records_.size())});
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i)
    if (TolumParticle* p = replaced_ ? (*replaced_)[std::size_t(i)].get() : factory->GetParticle(i))
      Place(p, records_[std::size_t(i)], t);
}

void POP_Geometry::Place(TolumParticle* p, InstanceRecord& r, LONG thread) {
  Vec3D<double> at = p->position;
  // A particle without the chosen property falls back to its position.
  if (positionSource_ == 1) p->GetVector(at, p->position, 29);
  if (positionSource_ == 2) p->GetVector(at, p->position, 48);
  // Set before the checks, so each early return below leaves the record marked as not placed.
  r.id = -1;
  // A particle played as recorded without its random vectors came after this operator in the frame
  // recorded (made later in the frame, or left out by the selection): that frame placed no copy of
  // it, and the frame after draws its vectors as the recording's next frame did.
  Vec3D<double> kept;
  if (played_ && !replaced_ && !(p->GetVectorIfPresent(kScaleRandom, kept) && p->GetVectorIfPresent(kRotationRandom, kept)))
    return;
  // Starts from the time factor and passes through the selection chain. The result is only
  // compared with 0: a weight of 0.3 still places the copy at full size.
  double w = timeFactor_;
  if (!ports_.selection.empty() && !EvaluateParticleConstraints(this, ports_.selection, at, w, thread, p)) return;
  if (w == 0.0) return;

  // Drawn after the selection, so a rejected particle stores no numbers. Both vectors are drawn
  // even when no variation is set, because their presence is what marks a placed particle when a
  // cache plays the frame.
  Vec3D<double> r1 = StableRandom(p, kScaleRandom, seed_, frame_);
  // Changes the local copy alone; the particle keeps its three separate numbers.
  if (uniform_) r1.y = r1.z = r1.x;
  const Vec3D<double> r2 = StableRandom(p, kRotationRandom, seed_, frame_);

  Vec3D<double> a;
  switch (orientation_) {
    case kAxisX: a = Vec3D<double>{1, 0, 0}; break;
    case kAxisY: a = Vec3D<double>{0, 1, 0}; break;
    case kAxisZ: a = Vec3D<double>{0, 0, 1}; break;
    case kAlongVelocity: {
      a = Normalize(p->velocity);
      if (a == Vec3D<double>{}) a = Vec3D<double>{0, 1, 0};
      break;
    }
    // Camera facing and unknown modes leave a at zero, so the basis below gives no axes;
    // FaceCamera then supplies them for the camera mode.
    default: break;
  }
  // The basis gives (b, a x b); (a x b, a, b) is the right-handed order, so a placement turns its
  // object and never mirrors it.
  Vec3D<double> b, ab;
  OrthonormalBasis(a, b, ab);
  Matrix m(ToVector(Mul(at, toHost_)), ToVector(ab), ToVector(a), ToVector(b));
  if (orientation_ == kFaceCamera) {
    // m.off is passed by reference into a function that also writes m, which works because
    // FaceCamera writes just the three axes.
    FaceCamera(m.off, camera_, m);
  } else {
    Vec3D<double> stretch = stretch_;
    if (stretchVariation_ != 0.0) stretch = stretch_ - stretch_ * (r2.x * stretchVariation_);
    // Stretch adds to axis 2 component by component: with a = (0, 1, 0) and a stretch of (0, 2, 0)
    // the axis becomes (0, 3, 0). Unequal components also tilt a slanted axis.
    m.v2 = ToVector(a + Mul(stretch, a));
  }

  Vec3D<double> s{1, 1, 1};
  for (int c = 0; c < 3; ++c) {
    if (scale_[c] != 0.0) s[c] = scale_[c];
    // Variation shrinks a positive scale: scale 2, draw 0.4 and variation 0.5 give 2 - 2 * 0.4 *
    // 0.5 = 1.6.
    if (scaleVariation_[c] > 0.0) s[c] = s[c] - s[c] * r1[c] * scaleVariation_[c];
  }
  if (!ports_.scale.empty()) s = s * ChainWeight(this, ports_.scale, at, thread, p);
  // Multiplying on the right works in the record's own axes, so s.x scales axis 1 and not the
  // world X direction.
  m = m * MatrixScale(ToVector(s));
  r.id = p->id;

  // Uses the same r2 as the stretch variation. An angle of 0.6 with draw 0.5 and variation 1
  // becomes 0.3.
  Vec3D<double> o = rotation_;
  if (rotationVariation_ != 0.0)
    for (int c = 0; c < 3; ++c) o[c] = o[c] - o[c] * r2[c] * rotationVariation_;
  if (!ports_.rotation.empty()) o = o * ChainWeight(this, ports_.rotation, at, thread, p);
  // An axis whose angle parameter is 0 is never turned, whatever the variation or weight.
  if (rotation_.x != 0.0) m = m * MatrixRotZ(o.x);
  if (rotation_.y != 0.0) m = m * MatrixRotY(o.y);
  if (rotation_.z != 0.0) m = m * MatrixRotX(o.z);
  r.m = m;
}

void POP_Geometry::Finish() {
  particles_.FreeData(false);
  // Removed only if this node put it there. The next Prepare then finds the port empty and reads
  // the host source again, while a linked engine group stays connected.
  if (readSource_) ports_.RemovePort(kPortGroup);
  readSource_ = false;
  // The list belongs to the group, so the pointer is not kept beyond the step.
  replaced_ = nullptr;
  for (const auto* list : {&ports_.selection, &ports_.scale, &ports_.rotation}) FinishConstraints(*list);
  SetState(kStateDataReady, false);
}

Vec3D<double> POP_Geometry::ApplyScaleVector(const Vec3D<double>& v) const {
  return {scale_.x != 0.0 ? v.x * scale_.x : v.x, scale_.y != 0.0 ? v.y * scale_.y : v.y,
          scale_.z != 0.0 ? v.z * scale_.z : v.z};
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
