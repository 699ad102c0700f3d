// @brief The noise constraint: the host's procedural noise at the position (in host units, over a
// per-axis scale, moving with the scene time), shaped by a ramp between two clip values, a
// brightness offset and a contrast. Where the shaped noise is not positive the chain stops. Each
// owner that prepares the constraint gets a generator per worker, so workers never share one:
//
//   NoiseConstraint c(op, scene);
//   c.ReadParameters(0);
//   c.Prepare(owner);                  // the owner's generators, seeded 1008 + 920111
//   c.Evaluate(p, k, owner, thread);   // an owner that did not prepare: neutral
//   c.Finish();                        // frees every owner's generators
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "constraints/constraint.h"
#include "host/c4d_noise.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// 0 up to lo, 1 from hi on (and whenever hi equals lo), linear between.
double LinearRamp(double x, double hi, double lo);

// The noise settings the constraint and its preview share.
struct NoiseShape {
  LONG type = 0;
  double octaves = 2.0;
  double time = 0.0;
  bool absolute = true;
  double sampleRadius = 1.0;
  double detailAttenuation = 1.0;
  LONG repeat = 0;
  double lowClip = 0.0;
  double highClip = 1.0;
  double brightness = 1.0;
  double contrast = 0.0;
};

// 1 / v per axis, 0 for an axis of 0.
Vec3D<double> ReciprocalScale(const Vec3D<double>& v);
// The host noise at p with the shape's settings (its time included); 0 where a coordinate is no
// number or too large for the noise lattice.
double SampleNoise(const C4DNoise& noise, const NoiseShape& s, bool twoD, const Vec3D<double>& p);
// The ramp, the brightness (limited to [0, 1], a value that is no number becomes 0), then the
// contrast around 0.5; not limited afterwards.
double ShapeNoise(const NoiseShape& s, double n);
// Whether noise type `type` takes the fractal set-up.
bool IsFractalNoise(LONG type);
// A generator as the constraint and the preview make them.
void SetUpNoise(C4DNoise& noise, LONG type);

class NoiseConstraint : public Constraint {
 public:
  enum : LONG {
    kParamPreview = 1000,
    kParamScale = 1001,
    kParamAxisScale = 1002,
    kParamOctaves = 1003,
    kParamType = 1004,
    kParamContrast = 1005,
    kParamSpeed = 1006,
    kParamBrightness = 1007,
    kParamSeed = 1008,
    kParamRepeat = 1009,
    kParamLowClip = 1010,
    kParamHighClip = 1011,
    kParamAbsolute = 1012,
    kParamDetailAttenuation = 1013,
    kParamSampleRadius = 1014,
  };
  // Added to the seed of the simulation's generators (the preview uses the seed itself).
  static constexpr LONG kSeedOffset = 920111;

  NoiseConstraint() = default;
  NoiseConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  // The settings and the reference position; generators are never shared, so the copy starts
  // without any.
  NoiseConstraint(const NoiseConstraint& other);
  NoiseConstraint& operator=(const NoiseConstraint& other);
  ~NoiseConstraint() override;

  int GetTypeId() const override { return kTypeNoiseConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // The owner's generators, one per worker (at least the host's processor count); nothing when
  // the owner has them already.
  void Prepare(void* owner) override;
  // Frees the generators of every owner.
  void Finish() override;
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // For owners without a host object.
  void SetShape(const NoiseShape& shape) { shape_ = shape; }
  void SetScale(double scale, const Vec3D<double>& axisScale);
  void SetSeed(LONG seed) { seed_ = seed; }
  void SetSpeed(double speed) { speed_ = speed; }

  const NoiseShape& GetShape() const { return shape_; }
  LONG GetSeed() const { return seed_; }
  double GetScale() const { return scale_; }
  const Vec3D<double>& GetScaleVector() const { return scaleVector_; }
  const Vec3D<double>& GetReferencePosition() const { return reference_; }
  // The generators of an owner; none when it did not prepare.
  LONG GetGeneratorCount(void* owner) const;
  // Where the noise of a simulation position is taken (host units, scaled, moved by the reference).
  Vec3D<double> NoisePoint(const Vec3D<double>& position) const;

 private:
  using Generators = std::vector<std::unique_ptr<C4DNoise>>;
  using NoiseGeneratorMap = std::map<void*, Generators>;
  void CopyFields(const NoiseConstraint& other);

  NoiseShape shape_;
  double speed_ = 0.0;
  double scale_ = 1.0;
  LONG seed_ = 0;
  Vec3D<double> scaleVector_{1.0, 1.0, 1.0};
  Vec3D<double> reference_;
  Vec3D<double> reciprocal_;
  NoiseGeneratorMap generators_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
