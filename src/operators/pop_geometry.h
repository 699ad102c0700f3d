// @brief The geometry operator (`POP_Geometry`, type 127, host "Particle Geometry"): once per frame,
// in "Visual Stage Post", one placement record per particle of one type of a group, for the host
// node to place copies of its child object at. The particles come from an engine group or, through
// the same link, from a host particle source read into the node's own group for the step.
//
//   offset: the position source 1021 (0 position, 1 property 29, 2 property 48) in host units;
//   axes: orientation 1006 (0 X, 1 Y, 2 Z, 3 velocity, 4 facing the camera), stretched by 1009;
//   scale 1007 (0 means 1) with variations 1008 / 1019 / 1020; rotations 1011 about axes 3, 2, 1.
//
// Random variations come from properties 46 (scale) and 47 (orientation, rotation), drawn once per
// particle and kept for the particle's life. The draws depend on the particle's id, the frame it is
// first placed in and the scene's seed alone, so any worker count places the same copies.
//
// A frame a cache plays is drawn as it was recorded: where a node later in the frame writes the
// particles (foam moves in the visual pass), the file holds them as that node left them, and the
// copies are placed on the particles as the play found them (particles/played_replacements.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class POP_Geometry : public iObject {
 public:
  enum : LONG {
    kParamSource = 1000,
    kParamTimeWindow = 1002,
    kParamType = 1004,
    kParamDisplay = 1005,
    kParamOrientation = 1006,
    kParamScale = 1007,
    kParamScaleVariationX = 1008,
    kParamStretch = 1009,
    kParamStretchVariation = 1010,
    kParamRotation = 1011,
    kParamRotationVariation = 1012,
    kParamScaleConstraints = 1013,
    kParamRotationConstraints = 1015,
    kParamReserved = 1017,
    kParamUniform = 1018,
    kParamScaleVariationY = 1019,
    kParamScaleVariationZ = 1020,
    kParamPositionSource = 1021,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortGroup = 0, kPortTimeWindow = 1 };
  enum : LONG { kAxisX = 0, kAxisY = 1, kAxisZ = 2, kAlongVelocity = 3, kFaceCamera = 4 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  static constexpr std::int32_t kScaleRandom = 46, kRotationRandom = 47;

  class POPGeometryPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> selection;  // 2502
    std::vector<iBase*> scale;      // 1013
    std::vector<iBase*> rotation;   // 1015
  };

  // A placement in the host's matrix layout (offset, then the three axes) and the particle's id;
  // -1 while the particle is not placed.
  struct InstanceRecord {
    Matrix m;
    std::int32_t id = -1;
  };

  POP_Geometry(BaseObject* host, TolumScene* scene);
  POP_Geometry(const POP_Geometry& other);
  POP_Geometry& operator=(const POP_Geometry& other);

  int GetTypeId() const override { return kTypePOP_Geometry; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool RunsOnCachedFrame() const override { return true; }
  bool ResetOnChange() const override { return true; }
  bool ReadParameters(int flags) override;
  // False without a link in 1000; a link that is no engine group is read as a host source.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Empties the records; needs a child under the host node, an open window and particles.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // The records stay for the host node; particles read from a host source are let go.
  void Finish() override;

  // v times the scale vector 1007 component by component; a component of 1007 that is 0 leaves
  // v's component as it is.
  Vec3D<double> ApplyScaleVector(const Vec3D<double>& v) const;

  const std::vector<InstanceRecord>& GetInstanceRecords() const { return records_; }
  const POPGeometryPortData& GetPortData() const { return ports_; }
  double GetTimeFactor() const { return timeFactor_; }

 private:
  void Place(TolumParticle* p, InstanceRecord& r, LONG thread);

  POPGeometryPortData ports_;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  LONG type_ = 0;
  LONG display_ = 2;
  LONG orientation_ = 0;
  LONG positionSource_ = 0;
  bool reserved_ = false;
  bool uniform_ = false;
  Vec3D<double> scale_, stretch_, rotation_;
  Vec3D<double> scaleVariation_;  // 1008, 1019, 1020
  double stretchVariation_ = 0.0;
  double rotationVariation_ = 0.0;
  double timeFactor_ = 1.0;
  // Host units per simulation unit, and the camera position (host units) for facing.
  Vec3D<double> toHost_{1.0, 1.0, 1.0};
  Vector camera_;
  bool readSource_ = false;
  bool played_ = false;  // a cache's file of the frame played the particles as recorded
  // The particles as the play found them, where a later node of the frame wrote them (the group's).
  const std::vector<std::unique_ptr<TolumParticle>>* replaced_ = nullptr;
  std::int32_t workers_ = 0;
  LONG seed_ = 0;
  LONG frame_ = 0;
  std::vector<InstanceRecord> records_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
