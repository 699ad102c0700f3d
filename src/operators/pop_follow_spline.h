// @brief The follow-spline operator ("POP::Follow Spline", `Pop_FollowSpline`, type 126): particles
// of the listed groups pick an anchor on a host spline (nearest chord point or vertex within the
// capture radius, a vertex, a spline position or a random one), offset radially by random angles,
// steer to it, and once there travel along the spline at a chosen speed and direction until an
// end, where they stop, loop or finish. Their progress lives in the particles:
//
//   vector 42  the anchor;  vector 43  (spline offset, segment + 0.1, travel speed);
//   vector 44  (first angle, second angle, radial offset);  flags 0x2000 captured,
//   0x4000 travelling, 0x8000 finished (ignored from then on).
//
// Stage "Operators", priority 20, on the pool: each worker runs a range of whole chunks of every
// group; a chunk draws from a random state seeded from the scene seed, the frame, the substep, the
// group and the chunk, so that the particles move alike for any worker count.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"

class LineObject;
class SplineEvaluator;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class TolumParticle;

class Pop_FollowSpline : public iObject {
 public:
  enum : LONG {
    kParamSpline = 1000,
    kParamTimeWindow = 1002,
    kParamCaptureRadius = 1004,
    kParamAnchorMode = 1005,
    kParamApproachSpeed = 1006,
    kParamSteeringWeight = 1007,
    kParamSegmentChoice = 1008,
    kParamSegment = 1009,
    kParamVertex = 1010,
    kParamPosition = 1011,
    kParamMaxForce = 1012,
    kParamOffset = 1013,
    kParamDirection = 1014,
    kParamSpeedFactor = 1015,
    kParamGroups = 1016,
    kParamProperty = 1018,
    kParamAtEnd = 1020,
    kParamOwnSpeed = 1021,
    kParamOffsetVariation = 1022,
    kParamAngle = 1023,
    kParamAngleVariation = 1024,
    kParamSecondAngle = 1025,
    kParamSecondAngleVariation = 1026,
    kParamTravelSpeed = 1027,
    kParamRotation = 1028,
    kParamRotationVariation = 1029,
    kParamSpeedValue = 1030,
    kParamSteps = 1031,
    kParamBlend = 1032,
    kParamBlendVariation = 1033,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortTimeWindow = 0, kPortProperty = 1 };
  enum : std::int32_t { kNearestPoint = 0, kNearestVertex = 1, kVertex = 2, kPosition = 3, kRandomPosition = 4 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  static constexpr std::uint16_t kFlagCaptured = 0x2000;
  static constexpr std::uint16_t kFlagTravelling = 0x4000;
  static constexpr std::uint16_t kFlagFinished = 0x8000;
  static constexpr std::int32_t kAnchorVector = 42;
  static constexpr std::int32_t kSplineVector = 43;
  static constexpr std::int32_t kOffsetVector = 44;

  class PopFollowSplinePortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;
    std::vector<ParticleGroup*> groups;
    std::vector<LONG> types;
  };

  struct Anchor {
    bool found = false;
    double offset = 0.0;
    std::int32_t segment = 0;
  };

  Pop_FollowSpline(BaseObject* host, TolumScene* scene);
  // The working spline is cloned; random states and index runs start empty.
  Pop_FollowSpline(const Pop_FollowSpline& other);
  Pop_FollowSpline& operator=(const Pop_FollowSpline&) = delete;
  ~Pop_FollowSpline() override;

  int GetTypeId() const override { return kTypePop_FollowSpline; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False without entries in the group list 1016.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  // Index runs per group and worker, random states, constraints.
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The anchor for a particle; draws from `random` only in the random modes.
  Anchor FindAnchor(const Vec3D<double>& position, std::int32_t index, std::mt19937& random) const;
  // value - value x u x variation; a negative angle maps into [0, 2 pi).
  static double RandomAngle(double value, double variation, std::mt19937& random);
  // The frame's origin moved by `radius` along its first axis turned by `a` about its third axis and
  // then by `b` about its second; the origin itself for a radius not above 0.
  static Vec3D<double> OffsetFromSpline(const Matrix& frame, double a, double b, double radius);

  const PopFollowSplinePortData& GetPortData() const { return ports_; }
  const SplineEvaluator* GetEvaluator() const { return evaluator_; }
  double GetCaptureRadius() const { return captureRadius_; }
  double GetApproachSpeed() const { return approachSpeed_; }
  double GetMaxForce() const { return maxForce_; }
  double GetOffset() const { return offset_; }
  std::int32_t GetAnchorMode() const { return mode_; }

 private:
  void FreeSpline();
  void Move(TolumParticle* p, std::int32_t index, std::mt19937& random, double dt, double cell) const;

  PopFollowSplinePortData ports_;
  std::vector<std::array<std::int32_t, 2 * kMaxWorkers>> ranges_;
  std::vector<std::mt19937> random_;  // one per worker, seeded anew for each chunk it takes
  std::uint32_t drawKey_ = 0;         // scene seed, type, frame and substep mixed
  BaseObject* splineCopy_ = nullptr;
  LineObject* line_ = nullptr;
  SplineEvaluator* evaluator_ = nullptr;
  double timeFactor_ = 1.0;

  double captureRadius_ = 0.0;
  std::int32_t mode_ = kNearestPoint;
  double approachSpeed_ = 0.0;
  double weight_ = 1.0;
  double maxForce_ = 0.0;
  std::int32_t segmentChoice_ = 0;
  std::int32_t segment_ = 0;
  std::int32_t vertex_ = 0;
  double position_ = 0.0;
  bool ownSpeed_ = false;
  double offset_ = 0.0, offsetVariation_ = 0.0;
  double angle_ = 1.0, angleVariation_ = 1.0;
  double secondAngle_ = 1.0, secondAngleVariation_ = 0.0;
  std::int32_t direction_ = 0;
  double speedFactor_ = 1.0;
  std::int32_t atEnd_ = 0;
  std::int32_t travelSpeed_ = 0;
  double speedValue_ = 0.0;
  std::int32_t steps_ = 1;
  double rotation_ = 0.0, rotationVariation_ = 0.0;
  double blend_ = 1.0, blendVariation_ = 0.0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
