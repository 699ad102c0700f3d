/*
 * Answers which way something at a given position should point, choosing by mode between frame
 * axes, offsets from a centre, surface normals, keyed random vectors and mesh velocity.
 * ReadParameters or the setters first store direction, mode, centre and frame; GetDirectionAt then
 * hands the stored frame and centre to the virtual GetDirection, where the plane and space forms
 * each have their own switch. The space form can also hold a source volume or multi-volume, found
 * through a link or given to SetInput, and takes its centre and frame from there.
 */
#include "emitters/alignment_vector.h"

#include <cmath>

#include "core/keyed_draws.h"
#include "core/scene.h"
#include "core/vector_utils.h"
#include "geometry/mesh_node.h"
#include "geometry/multi_volume.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

bool IsMultiVolume(const iBase* obj) { return obj && obj->GetTypeId() == kTypeMultiVolume; }

const iVolumeAccess* VolumeAccess(const iBase* obj) { return dynamic_cast<const iVolumeAccess*>(obj); }

// The mesh node a volume was built from (its port 0), or none.
const Mesh* SourceMesh(const iBase* volume) {
  const iVolumeAccess* access = VolumeAccess(volume);
  if (!access) return nullptr;
  // A port 0 object that is not a Mesh becomes null here, so callers need only one null test.
  return dynamic_cast<const Mesh*>(static_cast<iBase*>(access->GetPorts().GetPort(0)));
}

// The placement of the mesh behind a volume, the identity without one.
Matrix SourceMatrix(const iBase* volume) {
  const Mesh* mesh = SourceMesh(volume);
  return mesh ? mesh->GetMesh().GetPlacement() : Matrix();
}

}  // namespace

// ---- plane form

template <class T>
AlignmentVector2D<T>::AlignmentVector2D() = default;

template <class T>
AlignmentVector2D<T>::AlignmentVector2D(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

template <class T>
bool AlignmentVector2D<T>::ReadParameters(int /*flags*/) {
  // The direction goes in before the mode because SetAxisMode overwrites it for modes 0 to 2: 1002
  // at (0, 5, 0) with mode 0 ends as (1, 0, 0).
  SetDirectionVector(handle_.GetVector(kParamDirection, Vec3D<double>{}));
  SetAxisMode(handle_.GetLong(kParamMode, kModeAxisX));
  SetInverted(handle_.GetBool(kParamInvert, false));
  if (BaseObject* op = GetHostObject()) frame_ = op->GetMg();
  return true;
}

// SetDirection is virtual, so mode 2 stores (0, 0, 1) in the space form but a zero vector in the
// plane form, which drops z.
template <class T>
void AlignmentVector2D<T>::SetAxisMode(LONG mode) {
  mode_ = mode;
  switch (mode) {
    case kModeAxisX:
      SetDirection(T(1), T(0), T(0));
      break;
    case kModeAxisY:
      SetDirection(T(0), T(1), T(0));
      break;
    case kModeAxisZ:
      SetDirection(T(0), T(0), T(1));
      break;
    default:
      break;
  }
}

template <class T>
void AlignmentVector2D<T>::SetDirection(T x, T y, T /*z*/) {
  direction_ = Vec3D<T>{x, y, T(0)};
}

template <class T>
void AlignmentVector2D<T>::SetCentre(T x, T y, T z) {
  centre_ = Vec3D<T>{x, y, z};
}

template <class T>
Vec3D<double> AlignmentVector2D<T>::RandomFor(const Vec3D<double>& position, std::int64_t key) const {
  const LONG frame = scene_ ? scene_->GetFrameController().GetCurrentFrame() : 0;
  const LONG substep = frameTime_ ? frameTime_->substepNumber : 0;
  const LONG seed = scene_ ? scene_->GetRandomSeed() : 0;
  // Going through uint32 stops sign extension, so a frame of -1 enters the key as 0xFFFFFFFF.
  KeyedDraws draws({std::uint64_t(std::uint32_t(seed)), kSeedBase, std::uint64_t(std::uint32_t(frame)),
                    std::uint64_t(std::uint32_t(substep)), std::uint64_t(key), KeyedDraws::PositionKey(position)});
  return RandomDirection(draws);
}

template <class T>
Vec3D<double> AlignmentVector2D<T>::ScaledHostPosition(const Vec3D<double>& hostPosition) const {
  const Vec3D<double> toSim = scene_ ? scene_->GetDomain().extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
  return Mul(hostPosition, toSim);
}

template <class T>
Vec3D<double> AlignmentVector2D<T>::GetDirectionAt(const Vec3D<double>& position, std::int64_t key) {
  const Vec3D<double> centre{double(centre_.x), double(centre_.y), double(centre_.z)};
  return GetDirection(position, frame_, centre, key);
}

template <class T>
Vec3D<double> AlignmentVector2D<T>::GetDirection(const Vec3D<double>& p, const Matrix& frame, const Vec3D<double>& c,
                                                 std::int64_t key) const {
  const Vec3D<double> X = ToVec(frame.v1), Y = ToVec(frame.v2);
  switch (mode_) {
    case kModeRadial:
    case kModeCylindrical:
      // The offset is taken in world x and y, without the frame or Sign(): from centre (1, 1) to
      // (4, 5) it is (3, 4), giving (0.6, 0.8, 0).
      return Normalize(Vec3D<double>{p.x - c.x, p.y - c.y, 0.0});
    case kModeNearestAxis: {
      const Vec3D<double> d = Normalize(Vec3D<double>{p.x - c.x, p.y - c.y, 0.0});
      // The strict comparison sends ties to Y, so (2, 2) gives +Y.
      if (std::abs(d.x) > std::abs(d.y)) return d.x < 0.0 ? -X : X;
      return d.y < 0.0 ? -Y : Y;
    }
    case kModeRandom:
      return RandomFor(p, key);
    default:
      return Sign() * (double(direction_.x) * X + double(direction_.y) * Y);
  }
}

// ---- space form

template <class T>
void AlignmentVector3D<T>::SetDirection(T x, T y, T z) {
  this->direction_ = Vec3D<T>{x, y, z};
}

template <class T>
bool AlignmentVector3D<T>::ReadParameters(int flags) {
  // The base runs first and sets the frame to the host's own matrix, which stands unless a link
  // replaces it below.
  Base::ReadParameters(flags);
  // Cleared on each read, so a removed link leaves no pointer to its old source.
  volume_ = nullptr;
  multiVolume_ = nullptr;
  TolumScene* scene = this->scene_;
  BaseObject* linked = scene ? this->handle_.GetObjectLink(Base::kParamSource, scene->GetDocument()) : nullptr;
  if (linked) {
    iBase* obj = TolumScene::FindInContainer(linked, scene->GetContainer(kCategoryGeometry));
    // A linked multi-volume is not taken as a source here; it only lends its position and matrix.
    if (obj && obj->HasDataFlag(kDataBitVolume) && !IsMultiVolume(obj)) {
      volume_ = obj;
      const iVolumeAccess* access = VolumeAccess(obj);
      // Without a distance grid volume_ stays set, yet centre and frame come from the linked
      // object. The bounds centre is used unscaled, unlike host positions.
      if (access && access->GetDistanceGrid()) {
        this->SetCentreVector(access->GetBoundsCenter());
        this->frame_ = SourceMatrix(obj);
        return true;
      }
    }
    this->SetCentreVector(this->ScaledHostPosition(ToVec(linked->GetMg().off)));
    this->frame_ = linked->GetMg();
    return true;
  }
  if (BaseObject* op = this->GetHostObject()) this->SetCentreVector(this->ScaledHostPosition(ToVec(op->GetMg().off)));
  return true;
}

template <class T>
void AlignmentVector3D<T>::SetInput(iBase* source) {
  // A null source fails this cast and clears volume_ below, while centre and frame stay as they
  // were.
  if (auto* multi = dynamic_cast<MultiVolume*>(source)) {
    multiVolume_ = multi;
    this->SetCentreVector(multi->GetBoundsCenter());
    std::vector<iBase*> members;
    multi->AppendMembers(members);
    this->frame_ = members.empty() ? Matrix() : SourceMatrix(members.front());
    return;
  }
  volume_ = source;
  if (!source) return;
  if (const auto* volume = dynamic_cast<const iVolume*>(source)) this->SetCentreVector(volume->GetBoundsCenter());
  this->frame_ = SourceMatrix(source);
}

template <class T>
Vec3D<double> AlignmentVector3D<T>::VolumeNormal(const Vec3D<double>& p) const {
  if (volume_) {
    const auto* volume = dynamic_cast<const VolumeBase*>(volume_);
    return volume ? volume->GetNormal(p) : Vec3D<double>{};
  }
  Vec3D<double> normal;
  if (const auto* multi = dynamic_cast<const MultiVolume*>(multiVolume_)) multi->GetNormal(normal, p, nullptr);
  return normal;
}

template <class T>
Vec3D<double> AlignmentVector3D<T>::RigidMotion(const Vec3D<double>& p, const Matrix& frame) const {
  const Mesh* mesh = SourceMesh(volume_);
  const FrameTimeRecord* time = this->frameTime_;
  // Written as a negated comparison so that a NaN step is refused along with zero and negative
  // ones.
  if (!mesh || !time || !(time->step > 0.0)) return Vec3D<double>{};
  Vec3D<double> linear, angular;
  mesh->GetRigidMotion(linear, angular);
  if (linear == Vec3D<double>{} && angular == Vec3D<double>{}) return Vec3D<double>{};
  const Vec3D<double> r = p - ToVec(frame.off);
  // The motion is a displacement over one step, so the division makes it a velocity: 0.3 in 0.02
  // gives 15. The arm r starts at the frame's origin, not at the centre.
  return (linear + Cross(angular, r)) / time->step * this->Sign();
}

template <class T>
Vec3D<double> AlignmentVector3D<T>::GetDirection(const Vec3D<double>& p, const Matrix& frame, const Vec3D<double>& c,
                                                 std::int64_t key) const {
  const Vec3D<double> X = ToVec(frame.v1), Y = ToVec(frame.v2), Z = ToVec(frame.v3);
  const double s = this->Sign();
  const Vec3D<double> d{double(this->direction_.x), double(this->direction_.y), double(this->direction_.z)};
  switch (this->mode_) {
    case Base::kModeRadial:
      return s * Normalize(p - c);
    case Base::kModeNearestAxis: {
      // Unlike the plane form, this compares the stored direction with the centre and ignores the
      // position.
      const Vec3D<double> o = d - c;
      const double ax = std::abs(o.x), ay = std::abs(o.y), az = std::abs(o.z);
      Vec3D<double> axis;
      // Y wins a tie with x, and z wins a tie with either: (1, 1, 0) gives Y, (0, 1, 1) gives Z,
      // and a zero offset gives +Z.
      if (ax > ay && ax > az)
        axis = o.x < 0.0 ? -X : X;
      else if (ay > az && !(ax > ay))
        axis = o.y < 0.0 ? -Y : Y;
      else
        axis = o.z < 0.0 ? -Z : Z;
      return s * axis;
    }
    case Base::kModeCylindrical: {
      // Both points go into the frame, so its origin cancels out. Dropping local y leaves the
      // offset from the frame's Y axis through the centre, at full length rather than normalized.
      const Matrix inverse = Invert(frame);
      const Vec3D<double> local = ToVec(inverse * ToVector(p)) - ToVec(inverse * ToVector(c));
      return s * (local.x * X + local.z * Z);
    }
    case Base::kModeVolumeNormal:
      if (volume_ || multiVolume_) return s * VolumeNormal(p);
      break;
    case Base::kModeRandom:
      return this->RandomFor(p, key);
    case Base::kModeRigidMotion: {
      // With a usable source a mesh at rest answers zero; only a missing, gridless or disabled
      // volume falls back to the stored direction.
      const iVolumeAccess* access = VolumeAccess(volume_);
      if (access && access->GetDistanceGrid() && volume_->IsEnabledState()) return RigidMotion(p, frame);
      break;
    }
    default:
      break;
  }
  return s * (d.x * X + d.y * Y + d.z * Z);
}

// The member templates are defined only in this source file, so a user of another T would need a
// matching instantiation here.
template class AlignmentVector2D<double>;
template class AlignmentVector3D<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
