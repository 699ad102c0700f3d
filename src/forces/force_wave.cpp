/*
 * Moves cells and particles by a travelling wave evaluated in the host object's frame.
 * ReadParameters turns host lengths into simulation lengths, and Prepare fixes the wave time,
 * matrices and window factor that Execute relies on. For each accepted record, Execute takes the
 * point into the local frame, asks Displacement for the offset and carries it back to simulation
 * units. Displacement derives a phase and two directions from the wave type and leaves the mixing
 * of the two to Profile. The ready state set by Prepare and cleared by Finish gates Execute.
 */
#include "forces/force_wave.h"

#include <cmath>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/trig_tables.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using V = Vec3D<double>;

constexpr double kTwoPi = 6.283185307179586;
const V kX{1.0, 0.0, 0.0}, kY{0.0, 1.0, 0.0};

double Dot(const V& a, const V& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const V& a) { return std::sqrt(Dot(a, a)); }
bool Finite(const V& a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

// The wave's shape: s the value, phi the phase, A and B the two directions, c the amplitude
// coefficient, b the spiral's taper; `ring` selects which direction takes the amplitude.
V Profile(std::int32_t mode, double s, double phi, const V& A, const V& B, double c, bool ring, double b) {
  // Maps a sine from -1..1 to 0..1, so mode 0 pushes one way only (0 to c) and mode 1 the other
  // way (-c to 0).
  const double h = (s + 1.0) * 0.5;
  // Callers pass one direction already as long as the amplitude and the other as a unit vector or
  // similar. With `ring` the long one is A, so B takes c; otherwise B is long and A takes c.
  // Swapping the flag would apply the amplitude twice to one direction and not at all to the
  // other.
  const double cB = ring ? c * b : b;
  const double cA = ring ? 1.0 : c;
  const double cA2 = ring ? b : c * b;
  switch (mode) {
    case 0: return B * (h * cB);
    case 1: return B * ((h - 1.0) * cB);
    case 2: return A * (h * cA2);
    case 3: return A * ((h - 1.0) * cA2);
    case 4: return B * (s * cB);
    case 5: return A * ((1.0 - h) * cA) + B * (h * cB);
    case 6: return A * ((h - 1.0) * cA) + B * (h * cB);
    case 7: return A * (s * cA2);
    case 8: return A * ((0.5 - 0.5 * b * FastCos(2.0 * phi)) * cA) + B * (FastCos(phi) * cB);
    case 9: return A * (b * FastCos(phi) * cA) + B * ((0.5 - 0.5 * FastCos(2.0 * phi)) * cB);
    case 10: return A * (b * FastCos(phi) * cA) + B * (s * cB);
    default: return V{};
  }
}

// Modes 8 and 9 shape the phase itself; the others its sine.
double Value(std::int32_t mode, double phi) { return mode == 8 || mode == 9 || mode > 10 ? phi : FastSin(phi); }

}  // namespace

bool Force_TrigoWave::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  toSimulation_ = domain ? domain->extentOverSize : V{1.0, 1.0, 1.0};
  toHost_ = domain ? domain->sizeOverExtent : V{1.0, 1.0, 1.0};
  const double f = toSimulation_.x;
  Settings& w = settings_;
  w.amplitude = handle_.GetDouble(kParamAmplitude, 80.0) * f;
  w.speed = handle_.GetDouble(kParamSpeed, 50.0) * f;
  // A host wavelength of 200 with factor 0.01 is 2 simulation units, hence frequency 0.5. A
  // wavelength of 0 gives infinity, which Displacement rejects.
  w.frequency = 1.0 / (handle_.GetDouble(kParamWavelength, 200.0) * f);
  // Stored as integers by the host object, read as reals and truncated toward zero.
  auto whole = [](double v) {
    // Casting NaN or an out-of-range double to an integer is undefined, so such input becomes -1,
    // which matches no type or mode and yields no displacement.
    return std::isfinite(v) && std::fabs(v) < 2147483647.0 ? static_cast<std::int32_t>(v) : std::int32_t(-1);
  };
  w.type = whole(handle_.GetDouble(kParamType, 4.0));
  w.mode = whole(handle_.GetDouble(kParamMode, 0.0));
  w.phase = handle_.GetDouble(kParamPhase, 0.0);
  w.fixedTime = handle_.GetDouble(kParamFixedTime, 0.0);
  // Off when the host object has none; the host object's own Init stores true.
  w.animate = handle_.GetBool(kParamAnimate, false);
  const V scale = handle_.GetVector(kParamScale, V{1.0, 1.0, 1.0});
  // 1 / 0 would make that axis's part of the wave input infinite (and NaN on the object's planes).
  for (int a = 0; a < 3; ++a) {
    const double inverse = 1.0 / scale[a];
    w.inverseScale[a] = std::isfinite(inverse) ? inverse : 0.0;
  }
  // Infinite for a zero amplitude; the spiral's range test on sigma then fails, even for the NaN
  // that arises on the axis.
  w.inverseAmplitude = 1.0 / w.amplitude;
  return true;
}

bool Force_TrigoWave::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  // The cast leaves window_ null when the link leads to something other than a Duration.
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

void Force_TrigoWave::ReleaseLinks() {
  constraints_.clear();
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void Force_TrigoWave::Prepare(int flags) {
  const BaseObject* op = GetHostObject();
  matrix_ = op ? op->GetMg() : Matrix();
  inverse_ = Invert(matrix_);
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  // The phase is an offset in time and applies to both clocks: fixed time 0.25 with phase 0.5
  // gives 0.75.
  waveTime_ = (settings_.animate ? time : settings_.fixedTime) + settings_.phase;
  if (!TimeWindowFactor(window_, time, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

V Force_TrigoWave::Displacement(const V& q) const {
  const Settings& w = settings_;
  const double k = w.frequency;
  // Written as a negated comparison so that a NaN frequency is rejected along with those that are
  // too large.
  if (!(std::fabs(k) <= kMaxFrequency)) return V{};
  const double a = w.amplitude;
  const double T = w.speed * waveTime_;
  const V O{0.0, 0.0, a};
  const V u{q.x, q.y, 0.0};
  const double rho = Length(u);
  // u / rho, or nothing on the axis.
  const V radial = rho > 0.0 ? u / rho : V{};
  const std::int32_t mode = w.mode;
  switch (w.type) {
    case 0: {
      // T is the distance the wave has travelled, so a positive speed moves it towards +z. With T
      // = 0.5, phase 0 lies at z = 0.5.
      const double phi = (T - q.z) * kTwoPi * k;
      return Profile(mode, Value(mode, phi), phi, kY, O, a, false, 1.0);
    }
    case 1: {
      const double phi = (T - q.z) * kTwoPi * k;
      const V A = mode == 0 || mode == 1 || mode == 4 ? V{} : radial;
      return Profile(mode, FastSin(phi), phi, A, O, a, false, 1.0);
    }
    case 2: {
      // Points at equal distance from the axis share a phase, which makes the crests rings that
      // widen as T grows.
      const double phi = (T - rho) * kTwoPi * k;
      V B = radial;
      if (mode == 2 || mode == 3)
        B = V{};
      else if (mode == 8)
        B = phi != 0.0 ? radial / phi : V{};
      else if (mode == 9)
        B = phi > 0.0 ? u / phi : V{};
      return Profile(mode, FastSin(phi), phi, O, B, a, true, 1.0);
    }
    case 3: {
      if (!(rho > 0.0)) return V{};
      // t = Z x u-hat: the tangent, whose angle against Y runs once round the axis.
      const V t{-radial.y, radial.x, 0.0};
      // The arccosine covers only half a turn; the sign against X picks the other half. Radial (0,
      // 1, 0) gives tangent (-1, 0, 0) and a quarter turn, while (0, -1, 0) gives (1, 0, 0) and
      // three quarters.
      double theta = FastAcos(Dot(t, kY));
      if (Dot(t, kX) > 0.0) theta = kTwoPi - theta;
      // The angle times the amplitude is an arc length, so it can be subtracted from the distance
      // T.
      const double phi = (T - theta * a) * kTwoPi * k;
      return Profile(mode, Value(mode, phi), phi, O, radial, a, true, 1.0);
    }
    case 4: {
      // Counts amplitudes beyond the inner radius: with amplitude 2, rho = 6 gives sigma = 2.
      const double sigma = rho * w.inverseAmplitude - 1.0;
      if (!(sigma > 0.0 && sigma < 100.0)) return V{};
      const V along = kY * Dot(kX, radial) - kX * Dot(kY, radial);
      // Near the inner radius the tangent part dominates, far out the radial part does; at sigma =
      // 4 both weigh 16 and the direction stands at 45 degrees.
      const V g = radial * (sigma * sigma) + along * (4.0 * sigma);
      const double gl = Length(g);
      if (!(gl > 0.0)) return V{};
      const V wh = g / gl;
      double theta = FastAcos(Dot(kY, wh));
      if (Dot(kX, wh) > 0.0) theta = kTwoPi - theta;
      // The taper goes to 0 at both ends of the sigma range, so the spiral fades out at its
      // limits; at sigma = 1 it is 99 / 9 = 11.
      const double b = (100.0 - sigma) / (5.0 / sigma + 4.0 * sigma);
      const double phi = (T - theta * a) * kTwoPi * k;
      const V B = kY * Dot(kX, wh) - kX * Dot(kY, wh);
      return Profile(mode, Value(mode, phi), phi, O, B, a, true, b);
    }
    default:
      return V{};
  }
}

void Force_TrigoWave::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  V point;
  double factor = 0.0;
  if (r->kind == ForceEvaluationRecord::kCell) {
    factor = dt * windowFactor_ * r->cell.weight;
    if (!constraints_.empty()) EvaluateConstraints(this, constraints_, r->cell.position, factor, r->threadIndex);
    point = r->cell.hostPosition;
  } else {
    if (!r->group) return;
    ParticleFactory* factory = r->group->GetFactory(r->particle.type);
    TolumParticle* particle = factory ? factory->GetParticle(r->particle.index) : nullptr;
    if (!particle) return;
    factor = dt * windowFactor_ * r->particle.weight;
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, r->particle.position, factor,
                                                              r->threadIndex, particle))
      return;
    point = r->particle.hostPosition;
  }
  // A NaN factor compares unequal to 0 and needs its own test.
  if (factor == 0.0 || std::isnan(factor)) return;
  const Vector l = inverse_ * Vector(point.x, point.y, point.z);
  // The wave's lengths are in simulation units, so the local host point is converted before the
  // wave scale divides it. That scale stretches the input alone; the resulting displacement is not
  // multiplied back by it.
  const V local = Mul(V{l.x, l.y, l.z}, toSimulation_);
  const V shift = Displacement(Mul(local, settings_.inverseScale)) * factor;
  // Back through the object's axes; its offset cancels against the sample's own position.
  const Vector d = matrix_.TransformVector(Vector(shift.x * toHost_.x, shift.y * toHost_.y, shift.z * toHost_.z));
  const V world = Mul(V{d.x, d.y, d.z}, toSimulation_);
  // A NaN or infinity added to the accumulator would remain through later additions, so the whole
  // sample is dropped if one component is not finite.
  if (!Finite(world)) return;
  r->Accumulator() += world;
}

void Force_TrigoWave::Finish() {
  FinishConstraints(constraints_);
  // From here until the next successful Prepare, Execute returns without touching a record.
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
