// @brief Alignment vectors: settings nodes (category 11, type 58) that answer, for any position,
// the direction things should align with there: a fixed axis or vector of a frame, a radial or
// cylindrical offset from a centre, the axis nearest to a vector, a volume's surface normal, a
// random direction, or the velocity of the rigid motion that drives a volume.
//
// `AlignmentVector2D` answers in the frame's XY plane, `AlignmentVector3D` in space. Users find them
// through `CollectAlignmentVectors` and ask from any worker, naming what asks:
//
//   auto* dir = static_cast<AlignmentVector3D<double>*>(found);
//   Vec3D<double> d = dir->GetDirectionAt(p, particle.id);
//
// The node only reads while it answers. The random mode (8) draws from what asks, the position, the
// scene's seed, the frame and the substep, so any worker count and order give the same directions.
#pragma once

#include <cstdint>

#include "core/direction_source.h"
#include "core/engine_object.h"
#include "host/vector_math.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class VolumeBase;
class MultiVolume;

template <class T>
class AlignmentVector2D : public iObject, public iDirectionSource {
 public:
  // Host node parameters.
  enum : LONG { kParamMode = 1000, kParamInvert = 1001, kParamDirection = 1002, kParamSource = 1003 };
  // Direction modes.
  enum : LONG {
    kModeAxisX = 0,
    kModeAxisY = 1,
    kModeAxisZ = 2,
    kModeRadial = 3,
    kModeNearestAxis = 4,
    kModeCylindrical = 5,
    kModeVolumeNormal = 6,
    kModeRandom = 8,
    kModeRigidMotion = 9,
  };
  // Mixed into the key of the random mode's draws.
  static constexpr std::uint32_t kSeedBase = 234145;

  AlignmentVector2D();
  AlignmentVector2D(BaseObject* host, TolumScene* scene);
  AlignmentVector2D(const AlignmentVector2D& other) = default;
  AlignmentVector2D& operator=(const AlignmentVector2D& other) = default;
  ~AlignmentVector2D() override = default;

  int GetTypeId() const override { return kTypeAlignmentVector; }
  int GetCategory() const override { return kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Direction (1002), mode (1000, whose axis modes override 1002), invert (1001) and the host
  // object's global matrix as frame. Needs no host object: always true.
  bool ReadParameters(int flags) override;

  // The direction at `position` for the given frame and centre, asked for `key`.
  virtual Vec3D<double> GetDirection(const Vec3D<double>& position, const Matrix& frame, const Vec3D<double>& centre,
                                     std::int64_t key) const;
  // With the node's own frame and centre.
  Vec3D<double> GetDirectionAt(const Vec3D<double>& position, std::int64_t key) override;
  // Stores the mode; modes 0 to 2 also set the direction to the X, Y or Z axis.
  virtual void SetAxisMode(LONG mode);
  virtual void SetDirectionVector(const Vec3D<double>& v) { SetDirection(v.x, v.y, v.z); }
  // The plane form keeps x and y only.
  virtual void SetDirection(T x, T y, T z);
  virtual void SetCentreVector(const Vec3D<double>& v) { SetCentre(v.x, v.y, v.z); }
  virtual void SetCentre(T x, T y, T z);

  LONG GetMode() const { return mode_; }
  bool IsInverted() const { return HasState(kStateClassFlag); }
  void SetInverted(bool on) { SetState(kStateClassFlag, on); }
  const Vec3D<T>& GetStoredDirection() const { return direction_; }
  const Vec3D<T>& GetCentre() const { return centre_; }
  const Matrix& GetFrame() const { return frame_; }
  void SetFrame(const Matrix& frame) { frame_ = frame; }

 protected:
  // -1 with the invert switch on, else +1.
  double Sign() const { return IsInverted() ? -1.0 : 1.0; }
  // The random direction for `key` at `position` in the current frame and substep.
  Vec3D<double> RandomFor(const Vec3D<double>& position, std::int64_t key) const;
  // The node's own host position in simulation space; the origin without host or scene.
  Vec3D<double> ScaledHostPosition(const Vec3D<double>& hostPosition) const;

  Vec3D<T> direction_{T(0), T(1), T(0)};
  Vec3D<T> centre_;
  Matrix frame_;
  LONG mode_ = kModeAxisX;
};

template <class T>
class AlignmentVector3D : public AlignmentVector2D<T> {
 public:
  using Base = AlignmentVector2D<T>;

  AlignmentVector3D() = default;
  AlignmentVector3D(BaseObject* host, TolumScene* scene) : Base(host, scene) {}
  AlignmentVector3D(const AlignmentVector3D& other) = default;
  AlignmentVector3D& operator=(const AlignmentVector3D& other) = default;
  ~AlignmentVector3D() override = default;

  iBase* Clone() const override { return iBase::CloneAs(*this); }
  // The plane reading, then the source of link 1003: a volume's bounds centre and its mesh's
  // placement, else the linked object's position and matrix, else the node's own position.
  bool ReadParameters(int flags) override;
  // A multi-volume becomes the source multi-volume, any other object the source volume; centre
  // and frame follow the source.
  void SetInput(iBase* source) override;
  Vec3D<double> GetDirection(const Vec3D<double>& position, const Matrix& frame, const Vec3D<double>& centre,
                             std::int64_t key) const override;
  void SetDirection(T x, T y, T z) override;

  iBase* GetSourceVolume() const { return volume_; }
  iBase* GetSourceMultiVolume() const { return multiVolume_; }

 private:
  Vec3D<double> VolumeNormal(const Vec3D<double>& position) const;
  Vec3D<double> RigidMotion(const Vec3D<double>& position, const Matrix& frame) const;

  iBase* volume_ = nullptr;       // not owned
  iBase* multiVolume_ = nullptr;  // not owned
};

extern template class AlignmentVector2D<double>;
extern template class AlignmentVector3D<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
