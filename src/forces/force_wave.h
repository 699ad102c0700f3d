// @brief The trigonometric wave force ("DF::TrigoWave"): moves gas and particles as if they rode
// a travelling wave fixed to the host object: planar (type 0), planar with a radial swing (1),
// ring (2), circular (3) or spiral (4). A sample's point in the object's frame, divided by the
// wave scale, gives a phase (distance along or around the wave minus speed x time); one of eleven
// profile modes shapes it into a displacement that is carried back through the object's axes.
//
//   Force_TrigoWave w(host, scene);   // built by the scene's factory for 1300089
//   w.ReadParameters(0); w.ResolveLinks(0);
//   w.Prepare(0);                     // time window, wave time, the object's matrix, constraints
//   w.Execute(record);                // accumulator += axes(displacement at L / scale) * factor
//   w.Finish();
//
// Sines and cosines come from the start-up tables (core/trig_tables.h).
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_TrigoWave : public iObject {
 public:
  enum : LONG {
    kParamAmplitude = 1000,
    kParamSpeed = 1001,
    kParamWavelength = 1002,
    kParamType = 1003,
    kParamMode = 1004,
    kParamPhase = 1005,
    kParamTimeWindow = 1006,
    kParamScale = 1008,
    kParamAnimate = 1009,
    kParamFixedTime = 1010,
  };
  // A frequency beyond this magnitude switches the wave off.
  static constexpr double kMaxFrequency = 1000.0;

  // The wave in simulation units, as read from the host object.
  struct Settings {
    double amplitude = 1.0;
    double speed = 50.0;
    double frequency = 200.0;  // until the first read: the construction values
    std::int32_t type = 4;
    std::int32_t mode = 0;
    double phase = 0.0;
    double fixedTime = 0.0;
    bool animate = false;
    Vec3D<double> inverseScale;  // 0 on an axis whose scale is 0: that axis takes no part
    double inverseAmplitude = 0.0;
  };

  Force_TrigoWave(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_TrigoWave(const Force_TrigoWave& other) = default;

  int GetTypeId() const override { return kTypeForce_TrigoWave; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0xc0; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Reads the host matrix here, once: workers never touch the document.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The displacement (local frame, simulation units) at a wave input point q for the prepared
  // wave time; zero where the wave is off or a term would divide by zero.
  Vec3D<double> Displacement(const Vec3D<double>& q) const;

  const Settings& GetSettings() const { return settings_; }
  double GetWaveTime() const { return waveTime_; }

 private:
  std::vector<iBase*> constraints_;
  Duration* window_ = nullptr;
  Settings settings_;
  double waveTime_ = 0.0;
  double windowFactor_ = 1.0;
  Matrix matrix_;
  Matrix inverse_;
  Vec3D<double> toSimulation_{1.0, 1.0, 1.0};
  Vec3D<double> toHost_{1.0, 1.0, 1.0};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
