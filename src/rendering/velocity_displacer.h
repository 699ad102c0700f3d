// Lookup displacers: move a sample position before a volume or texture lookup so that what is
// rendered looks carried along a velocity field. VelocityGridDisplacer takes one first-order step
// against a velocity channel; positions are in the channel's placement units from its lower corner.
//
//   VelocityGridDisplacer d;
//   d.Setup(velocityChannel, &materialSettings);   // amounts from 2202 and 2553
//   d.Displace(p);                                 // p - amount x u(p)
#pragma once

#include "core/channel.h"
#include "host/base_container.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

using RenderVelocityChannel = VelocityGridChannel<Vec3D<double>, EGrid<double, double>>;

class Displacer {
 public:
  virtual ~Displacer() = default;
  virtual void Setup(RenderVelocityChannel* source, const BaseContainer* settings) = 0;
  // Two positions, six consecutive doubles.
  virtual void DisplacePair(Vec3D<double>* pair) const = 0;
};

class VelocityGridDisplacer : public Displacer {
 public:
  static constexpr LONG kParamFirstAmount = 2202;
  static constexpr LONG kParamSecondAmount = 2553;

  // Without a source the displacer is disabled (the old source pointer stays); with one it is
  // enabled, and a container sets both amounts (single when they are equal or either is 0).
  void Setup(RenderVelocityChannel* source, const BaseContainer* settings) override;
  // Single: the first moves by the first amount and is copied over the second; else each by its own.
  void DisplacePair(Vec3D<double>* pair) const override;
  virtual void DisplaceBy(Vec3D<double>& position, double amount) const;
  virtual void Displace(Vec3D<double>& position) const { DisplaceBy(position, firstAmount_); }

  bool IsEnabled() const { return enabled_; }
  bool IsSingle() const { return single_; }
  RenderVelocityChannel* GetSource() const { return source_; }
  float GetFirstAmount() const { return firstAmount_; }
  float GetSecondAmount() const { return secondAmount_; }

 private:
  bool enabled_ = true;
  RenderVelocityChannel* source_ = nullptr;  // not owned
  float firstAmount_ = 0.0f;
  float secondAmount_ = 0.0f;
  bool single_ = true;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
