/*
 * Multiplies a constraint value by a factor made from the host's procedural noise. ReadParameters
 * or the setters store the settings, Prepare builds one owner's generators and the reciprocal
 * scale from them, and Evaluate samples, shapes and multiplies. Generators are kept per owner and
 * worker, while the reference and the reciprocal scale are shared by the owners. Prepare and
 * Finish change the map that Evaluate looks up, so neither may run while workers evaluate.
 */
#include "constraints/constraint_noise.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/frame_failures.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The first test comes before hi == lo, so x at lo, or an x that is no number, gives 0 even with
// equal clips. Crossed clips make a step at lo: with lo 2 and hi 1, 2 gives 0 and 2.5 gives 1.
double LinearRamp(double x, double hi, double lo) {
  if (!(x > lo)) return 0.0;
  if (x >= hi || hi == lo) return 1.0;
  if (x - lo == 0.0) return 0.0;
  return (x - lo) / (hi - lo);
}

// 1 / v per axis; an axis of scale 0 keeps the noise constant along it.
Vec3D<double> ReciprocalScale(const Vec3D<double>& v) {
  // A tiny scale such as 1e-320 overflows to infinity here; the limit in SampleNoise then turns
  // the sample into 0.
  return Vec3D<double>(v.x != 0.0 ? 1.0 / v.x : 0.0, v.y != 0.0 ? 1.0 / v.y : 0.0, v.z != 0.0 ? 1.0 / v.z : 0.0);
}

double SampleNoise(const C4DNoise& noise, const NoiseShape& s, bool twoD, const Vec3D<double>& p) {
  // The lattice cell of a coordinate must fit an integer: beyond that, and for a coordinate that
  // is no number, there is no noise.
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  const double time = s.time;
  if (!(std::abs(p.x) < kLimit && std::abs(p.y) < kLimit && (twoD || std::abs(p.z) < kLimit) &&
        std::abs(time) < kLimit))
    return 0.0;
  return noise.Noise(s.type, twoD ? TRUE : FALSE, Vector(p.x, p.y, p.z), time, s.octaves, s.absolute ? TRUE : FALSE,
                     s.sampleRadius, s.detailAttenuation, s.repeat);
}

double ShapeNoise(const NoiseShape& s, double n) {
  double r = LinearRamp(n, s.highClip, s.lowClip) + s.brightness;
  r = r > 0.0 ? std::min(r, 1.0) : 0.0;  // NaN too
  return (std::abs(r) - 0.5) * s.contrast + 0.5;
}

bool IsFractalNoise(LONG type) { return type == 3 || type == 8 || type == 15 || type == 25 || type == 30; }

void SetUpNoise(C4DNoise& noise, LONG type) {
  if (IsFractalNoise(type)) noise.InitFbm(50, 0.77, 1.0);
}

NoiseConstraint::NoiseConstraint(const NoiseConstraint& other) : Constraint(other) { CopyFields(other); }

NoiseConstraint& NoiseConstraint::operator=(const NoiseConstraint& other) {
  if (this != &other) {
    Constraint::operator=(other);
    CopyFields(other);
  }
  return *this;
}

NoiseConstraint::~NoiseConstraint() { Finish(); }

void NoiseConstraint::CopyFields(const NoiseConstraint& other) {
  shape_ = other.shape_;
  speed_ = other.speed_;
  scale_ = other.scale_;
  seed_ = other.seed_;
  scaleVector_ = other.scaleVector_;
  reference_ = other.reference_;
  // The target's generators were made for its old seed and type, so it needs a new Prepare.
  generators_.clear();
}

void NoiseConstraint::SetScale(double scale, const Vec3D<double>& axisScale) {
  scale_ = scale;
  // NoisePoint uses the reciprocal, which Prepare derives from this product.
  scaleVector_ = axisScale * scale;
}

bool NoiseConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  NoiseShape s;
  s.type = handle_.GetLong(kParamType, 0);
  const double scale = handle_.GetDouble(kParamScale, 0.0);
  s.contrast = handle_.GetDouble(kParamContrast, 0.0);
  speed_ = handle_.GetDouble(kParamSpeed, 0.0);
  s.octaves = double(handle_.GetLong(kParamOctaves, 0));
  SetScale(scale, handle_.GetVector(kParamAxisScale, Vec3D<double>(1.0, 1.0, 1.0)));
  s.brightness = handle_.GetDouble(kParamBrightness, 1.0);
  seed_ = handle_.GetLong(kParamSeed, 0);
  s.repeat = handle_.GetLong(kParamRepeat, 0);
  s.lowClip = handle_.GetDouble(kParamLowClip, 0.0);
  s.highClip = handle_.GetDouble(kParamHighClip, 1.0);
  s.detailAttenuation = handle_.GetDouble(kParamDetailAttenuation, 1.0);
  s.sampleRadius = handle_.GetDouble(kParamSampleRadius, 1.0);
  s.absolute = handle_.GetBool(kParamAbsolute, true);
  shape_ = s;
  // Prepare sets both again, but returns early for an owner that still has generators, so Finish
  // must come before the next Prepare.
  reference_ = Vec3D<double>();
  reciprocal_ = Vec3D<double>(1.0, 1.0, 1.0);
  return true;
}

void NoiseConstraint::Prepare(void* owner) {
  if (generators_.count(owner)) return;
  const LONG threads = std::max<LONG>(GeGetCPUCount(), scene_ ? scene_->GetThreadCount() : 1);
  Generators made;
  made.reserve(std::size_t(std::max<LONG>(threads, 1)));
  for (LONG t = 0; t < threads; ++t) {
    std::unique_ptr<C4DNoise> noise(new (std::nothrow) C4DNoise(seed_ + kSeedOffset));
    if (!noise) {
      NoteMemoryRanOut("a noise constraint's generator", std::int64_t(sizeof(C4DNoise)));
      return;  // neutral for this owner in this step
    }
    SetUpNoise(*noise, shape_.type);
    made.push_back(std::move(noise));
  }
  // Stored only when complete: after a failed allocation the owner has no entry and Evaluate
  // leaves its value alone.
  generators_.emplace(owner, std::move(made));
  reciprocal_ = ReciprocalScale(scaleVector_);
  if (const BaseObject* host = GetHostObject()) {
    const Vector off = host->GetMg().off;
    reference_ = Vec3D<double>(off.x, off.y, off.z);
  }
}

void NoiseConstraint::Finish() { generators_.clear(); }

LONG NoiseConstraint::GetGeneratorCount(void* owner) const {
  const auto it = generators_.find(owner);
  return it == generators_.end() ? 0 : LONG(it->second.size());
}

Vec3D<double> NoiseConstraint::NoisePoint(const Vec3D<double>& p) const {
  const GridSpace* domain = GetSceneSettings();
  // With sizeOverExtent 0.5, origin 0, scale 2 and reference 3, an x of 0.3 becomes 0.15, then
  // 0.075, then 3.075.
  const Vec3D<double> host = domain ? Mul(p, domain->sizeOverExtent) + domain->origin : p;
  return Mul(host, reciprocal_) + reference_;
}

bool NoiseConstraint::Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) {
  if (generators_.empty() || !(scale_ > 0.0)) return true;
  const auto it = generators_.find(owner);
  if (it == generators_.end() || thread < 0 || std::size_t(thread) >= it->second.size()) return true;
  const C4DNoise& noise = *it->second[std::size_t(thread)];
  // A local copy takes the time, because the workers share shape_.
  NoiseShape s = shape_;
  s.time = (frameTime_ ? frameTime_->simulatedTime : 0.0) * speed_;
  const double n = SampleNoise(noise, s, false, NoisePoint(position));
  // A sample of 0 stops the chain even where the brightness would have lifted it.
  if (n > 0.0) {
    const double r = ShapeNoise(shape_, n);
    if (r > 0.0) return MultiplyInto(r, value);
  }
  value = 0.0;
  return false;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
