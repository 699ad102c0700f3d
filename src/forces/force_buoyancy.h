// @brief Buoyancy ("DF::Buoyancy"): pushes gas along a direction in proportion to how hot and how
// dense it is: direction x 0.5 x dt x (temperature coefficient x (T - the temperature grid's
// stored minimum) + density coefficient x (density + fuel)). Grid cells read the channels at the
// cell, particles sample them trilinearly at their position.
#pragma once

#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_Buoyancy : public iObject {
 public:
  enum : LONG {
    kParamTemperature = 1000,
    kParamFuel = 1001,
    kParamDensity = 1002,
    kParamDirection = 1003,
    kParamTemperatureCoefficient = 1004,
    kParamDensityCoefficient = 1005,
    kParamTimeWindow = 1009,
  };
  using Grid = EGrid<double, double>;

  Force_Buoyancy(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_Buoyancy(const Force_Buoyancy& other) = default;

  int GetTypeId() const override { return kTypeForce_Buoyancy; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0xc0; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // The temperature channel is required: without it nothing else is resolved and the answer is
  // false.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const Vec3D<double>& GetWorkingDirection() const { return working_; }

 private:
  void ExecuteCell(ForceEvaluationRecord& r);
  void ExecuteParticle(ForceEvaluationRecord& r);
  // b x factor along the working direction, after the constraint chain; nothing when it ends at 0.
  void Add(ForceEvaluationRecord& r, double b, double factor);

  ScalarChannelD* density_ = nullptr;
  ScalarChannelD* temperature_ = nullptr;
  ScalarChannelD* fuel_ = nullptr;
  Duration* window_ = nullptr;
  std::vector<iBase*> constraints_;
  Vec3D<double> direction_;
  Vec3D<double> working_;
  double temperatureCoefficient_ = 0.0;
  double densityCoefficient_ = 0.0;
  double windowFactor_ = 1.0;
  bool sampleByPosition_ = false;
  const Grid* densityGrid_ = nullptr;
  const Grid* temperatureGrid_ = nullptr;
  const Grid* fuelGrid_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
